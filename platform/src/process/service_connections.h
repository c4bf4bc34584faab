// Services between processes: publishing a local binder under a name (a listening socket in
// the service directory, each accepted connection a session of its own that starts with a
// hello carrying the root object), and connecting to one.
//
// A process that already has a session with the serving process (the hello names the process
// by a random identity, checked against the socket's peer pid) asks for the new service over
// that session, so that one remote object is always one AIBinder* in this process.
#pragma once

#include <android/binder_status.h>

#include <chrono>
#include <string>

#include "base/binder_ref.h"
#include "base/limits.h"

namespace binder_host {

[[nodiscard]] binder_exception_t publishService(AIBinder* binder, const std::string& instance);
// Empty when nothing serves `instance` (or the directory is refused, which is logged).
[[nodiscard]] StrongRef connectToService(const std::string& instance);
// Unlinks the socket of every name this process published; a forked child removes nothing.
// The names stay registered and locked. Thread-safe; also run at exit.
void removePublishedSockets();
// This process's identity in hellos: random, fixed for the process.
const std::string& processNonce();

}  // namespace binder_host
