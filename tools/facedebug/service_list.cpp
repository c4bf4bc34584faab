// Listing the service directory: a connect to each socket tells live from stale, and the
// kernel's credentials of the listening socket name its process.
#include "facedebug/service_list.h"

#include <binder_host/services.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace facedebug_cli {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Connects without waiting: a server whose backlog is full counts as live (EAGAIN), and a
// socket nobody listens on any more refuses at once.
void probe(const std::string& path, ServiceEntry* entry) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    entry->live = true;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
      entry->pid = credentials.pid;
      entry->uid = credentials.uid;
    }
  } else if (errno == EAGAIN) {
    entry->live = true;
  }
  close(fd);
}

}  // namespace

std::string serviceDirectoryPath() {
  std::string path(ABinderHost_serviceDirectoryPath(nullptr, 0), '\0');
  ABinderHost_serviceDirectoryPath(path.data(), path.size() + 1);
  return path;
}

bool decodeFileName(const std::string& file_name, std::string* instance) {
  instance->clear();
  for (size_t i = 0; i < file_name.size(); ++i) {
    if (file_name[i] != '%') {
      *instance += file_name[i];
      continue;
    }
    if (i + 2 >= file_name.size()) return false;
    const int high = hexValue(file_name[i + 1]);
    const int low = hexValue(file_name[i + 2]);
    if (high < 0 || low < 0) return false;
    *instance += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return true;
}

std::vector<ServiceEntry> listServices(const std::string& directory, std::string* error) {
  std::vector<ServiceEntry> entries;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) {
    if (errno != ENOENT) *error = "cannot read " + directory + ": " + strerror(errno);
    return entries;
  }
  while (const dirent* item = readdir(dir)) {
    const std::string file_name = item->d_name;
    // The platform's lock files (and anything else hidden) are not services.
    if (file_name.empty() || file_name[0] == '.') continue;
    const std::string path = directory + "/" + file_name;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    ServiceEntry entry;
    if (!decodeFileName(file_name, &entry.name)) continue;
    entry.uid = info.st_uid;
    probe(path, &entry);
    entries.push_back(std::move(entry));
  }
  closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const ServiceEntry& a, const ServiceEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace facedebug_cli
