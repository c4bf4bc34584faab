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

#include "binder/binder_ref.h"

namespace binder_host {

// The most sessions one process serves at once; a connection beyond it is closed at once.
inline constexpr size_t kMaxServedSessions = 1024;
// The most of those that the peers of one uid may hold (the service's own uid and root are not
// bound by it), so that one user's connections cannot lock every other user out.
inline constexpr size_t kMaxServedSessionsPerUid = kMaxServedSessions / 4;
// A served peer that sends no whole frame within this time of connecting is dropped, so that
// idle connections cannot hold the bounds above. As long as the stall bound of a frame
// (kStallTimeoutMs), so that a peer slow to send its first frame is not judged sooner than one
// stalled in a later frame. A client that looks a service up and calls only later than this
// finds its binder dead (STATUS_DEAD_OBJECT) and looks it up again.
inline constexpr std::chrono::seconds kFirstCallTimeout{10};

[[nodiscard]] binder_exception_t publishService(AIBinder* binder, const std::string& instance);
// Empty when nothing serves `instance` (or the directory is refused, which is logged).
[[nodiscard]] StrongRef connectToService(const std::string& instance);
// Unlinks the socket of every name this process published; a forked child removes nothing.
// The names stay registered and locked. Thread-safe; also run at exit.
void removePublishedSockets();
// This process's identity in hellos: random, fixed for the process.
const std::string& processNonce();

}  // namespace binder_host
