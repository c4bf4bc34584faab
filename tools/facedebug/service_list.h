// What `facedebug list` shows: every service in the service directory, whether a process
// serves it, and which. The platform reads the directory (ABinderHost_listServices), so that
// names, the directory's checks and the way to reach a socket have one home, and services of
// any kind are listed, not only facedebugd's.
//
// Example:
//   std::string error;
//   for (const ServiceEntry& entry : listServices(&error)) ...
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace facedebug_cli {

struct ServiceEntry {
  std::string name;   // the full instance name, also when its socket's file name is shortened
  bool live = false;  // a process accepts connections on it; else the socket was left behind
  pid_t pid = -1;     // the serving process (live only)
  uid_t uid = 0;      // the serving process's uid; for a stale socket, the socket's owner
};

// The service directory the platform uses: BINDER_SERVICE_DIR, else its default.
std::string serviceDirectoryPath();

// The services of the directory, sorted by name. Empty with *error set when it cannot be read
// (a missing directory is no error: nothing has been published).
std::vector<ServiceEntry> listServices(std::string* error);

}  // namespace facedebug_cli
