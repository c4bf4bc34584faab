// What `facedebug list` shows: every service socket in the service directory, whether a
// process serves it, and which. Read from the directory itself, so that it lists services of
// any kind, not only facedebugd's.
//
// Example:
//   std::string error;
//   for (const ServiceEntry& entry : listServices(serviceDirectoryPath(), &error)) ...
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace facedebug_cli {

struct ServiceEntry {
  std::string name;  // the instance name, decoded from the socket's file name
  bool live = false;  // a process accepts connections on it; else the socket was left behind
  pid_t pid = -1;     // the serving process (live only)
  uid_t uid = 0;      // the serving process's uid; for a stale socket, the socket's owner
};

// BINDER_SERVICE_DIR, else "$XDG_RUNTIME_DIR/binder", else "/tmp/binder-<uid>", as the
// platform chooses it.
std::string serviceDirectoryPath();

// The entries of `directory`, sorted by name. Empty with *error set when it cannot be read
// (a missing directory is no error: nothing has been published).
std::vector<ServiceEntry> listServices(const std::string& directory, std::string* error);

// "%2F" and its kin back to the bytes they stand for; false for a malformed escape.
bool decodeFileName(const std::string& file_name, std::string* instance);

}  // namespace facedebug_cli
