// Tells a service manager that the daemon is ready or stopping, by the sd_notify protocol:
// one datagram ("READY=1", "STOPPING=1") to the Unix socket named by NOTIFY_SOCKET, which
// systemd sets for a Type=notify unit. Without NOTIFY_SOCKET it does nothing.
//
// Written here rather than taken from libsystemd: the protocol is one sendto(), and the
// daemon then builds and runs where libsystemd is missing.
#pragma once

#include <string>

namespace facedebugd {

// Sends `state` (e.g. "READY=1\nSTATUS=serving") if NOTIFY_SOCKET is set. Empty on success
// or when there is no socket, else what failed. A name starting with '@' is an abstract
// socket, as systemd writes it.
std::string notifyServiceManager(const std::string& state);

}  // namespace facedebugd
