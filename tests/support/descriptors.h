// Descriptor bookkeeping for tests that pass file descriptors.
//
// Every test executable links descriptor_guard.cpp, which checks each test as a whole: every
// descriptor duplicated during it (by the platform or anyone else, with dup or F_DUPFD) is
// closed by its end, no descriptor open before it is closed in it, and no close during it
// fails with EBADF (a descriptor closed twice, or closed by a party that did not own it). A
// test that means to close a bad descriptor says so with an ExpectFailedCloses in scope.
//
// Example:
//   const int before = test_support::openFdCount();
//   ... send a descriptor ...
//   EXPECT_EQ(test_support::openFdCount(), before);
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <vector>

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

// While one lives, closes that fail with EBADF are the test's intent and not reported.
// Not nestable across threads: meant for the test's own thread.
class ExpectFailedCloses {
 public:
  ExpectFailedCloses();
  ~ExpectFailedCloses();
  ExpectFailedCloses(const ExpectFailedCloses&) = delete;
  ExpectFailedCloses& operator=(const ExpectFailedCloses&) = delete;
};

// Records every descriptor passed to close, in order, while it lives (any thread).
class CloseRecorder {
 public:
  CloseRecorder();
  ~CloseRecorder();
  CloseRecorder(const CloseRecorder&) = delete;
  CloseRecorder& operator=(const CloseRecorder&) = delete;
  std::vector<int> closes() const;
  void clear();
};

}  // namespace test_support
