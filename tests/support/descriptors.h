// Descriptor bookkeeping for tests that pass file descriptors: count what is open before and
// after, so that a leak or a double close shows.
#pragma once

#include <dirent.h>
#include <fcntl.h>

namespace test_support {

// Entries of /proc/self/fd (including the one opendir itself holds); -1 when unreadable.
inline int openFdCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

inline bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

}  // namespace test_support
