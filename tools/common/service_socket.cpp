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
  // The registry's file name: '/', '@' and ':' become %2F, %40 and %3A.
  std::string name;
  for (const char* c = instance; *c != '\0'; ++c) {
    switch (*c) {
      case '/': name += "%2F"; break;
      case '@': name += "%40"; break;
      case ':': name += "%3A"; break;
      default: name += *c; break;
    }
  }
  return serviceDirectory() + "/" + name;
}

}  // namespace facedebug_tools
