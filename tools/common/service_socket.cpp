// The registry's socket paths, computed as the platform's registry computes them.
#include "common/service_socket.h"

#include <unistd.h>

#include <cstdlib>

namespace facedebug_tools {

std::string serviceDirectory() {
  if (const char* dir = getenv("BINDER_SERVICE_DIR"); dir != nullptr && dir[0] != '\0') return dir;
  if (const char* runtime = getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] != '\0') {
    return std::string(runtime) + "/binder";
  }
  return "/tmp/binder-" + std::to_string(getuid());
}

std::string serviceSocketPath(const char* instance) {
  return serviceDirectory() + "/" + instance;
}

}  // namespace facedebug_tools
