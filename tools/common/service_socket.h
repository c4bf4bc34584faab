// Where the platform's service registry keeps the socket of a published instance on this
// host, so that a daemon that stops can take its sockets away rather than leave them for the
// next start to find stale.
#pragma once

#include <string>

namespace facedebug_tools {

// The registry's directory: BINDER_SERVICE_DIR, else "$XDG_RUNTIME_DIR/binder", else
// "/tmp/binder-<uid>".
std::string serviceDirectory();
// The socket of `instance` in that directory, its name encoded as the registry encodes it.
std::string serviceSocketPath(const char* instance);

}  // namespace facedebug_tools
