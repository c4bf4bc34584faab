// All host-only functions of the binder stand-in: the loopback session (loopback.h), the
// published sockets and the service directory (services.h) and the calling peer (peers.h). The
// seams for tests are not among them: <binder_host/testing.h> belongs to the test library
// binder_ndk_testing, which is not installed.
#pragma once

#include <binder_host/loopback.h>
#include <binder_host/peers.h>
#include <binder_host/services.h>
