// All host-only functions of the binder stand-in: the loopback session (loopback.h), the
// published sockets (services.h) and the seams for tests (testing.h).
#pragma once

#include <binder_host/loopback.h>
#include <binder_host/peers.h>
#include <binder_host/services.h>
#include <binder_host/testing.h>
