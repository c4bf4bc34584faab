// Linked into every test executable: interposed `close`, `dup`s and `fcntl` (the shared
// libraries' calls bind to the executable's definitions) that note failed closes and the
// descriptors duplicated, and a test listener that checks both at the end of each test. See
// descriptors.h.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/descriptors.h"

// With clang's static sanitizer runtimes the interceptors live in the executable under these
// names; calling them keeps the sanitizer's own descriptor tracking right.
extern "C" int __interceptor_close(int fd) __attribute__((weak));
extern "C" int __interceptor_fcntl(int fd, int cmd, ...) __attribute__((weak));
extern "C" int __interceptor_dup(int fd) __attribute__((weak));
extern "C" int __interceptor_dup2(int fd, int target) __attribute__((weak));
extern "C" int __interceptor_dup3(int fd, int target, int flags) __attribute__((weak));

namespace {

using CloseFunction = int (*)(int);

std::atomic<int> g_expected_failures{0};
std::atomic<int> g_unexpected_failures{0};
std::atomic<int> g_first_bad_fd{-1};
std::atomic<bool> g_recording{false};

std::mutex& recordMutex() {
  static std::mutex m;
  return m;
}
std::vector<int>& recorded() {
  static auto* v = new std::vector<int>;  // never destroyed, as duplicates() below
  return *v;
}

// The definition these interpose on: the sanitizer's interceptor if linked in, else the next
// in the lookup order (a shared sanitizer runtime's, or the C library's).
template <typename Function>
Function next(Function interceptor, const char* name) {
  return interceptor != nullptr ? interceptor : reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int forwardClose(int fd) {
  static const CloseFunction f = next<CloseFunction>(__interceptor_close, "close");
  return f != nullptr ? f(fd) : static_cast<int>(syscall(SYS_close, fd));
}

// Descriptors made by duplication during the current test and not closed since: a flag per
// number, kept with atomics alone. A sanitizer reporting a race closes the files it symbolizes
// with through this close, with its own view of locks switched off; shared data under a lock
// here would look racy to it, and its report from inside its report waits for ever.
// Never destroyed: pool threads of the platform still close descriptors while the process
// exits. Numbers past the table are not followed.
constexpr int kFollowedDescriptors = 1 << 16;
std::atomic<bool>* duplicates() {
  static auto* flags = new std::atomic<bool>[kFollowedDescriptors]();
  return flags;
}
// Set while this thread records a close: a sanitizer that reports from inside the recording
// (and closes the files it symbolizes with) must not wait for the lock this thread holds.
thread_local bool t_keeping_books = false;

void noteDuplicate(int fd) {
  if (fd >= 0 && fd < kFollowedDescriptors) duplicates()[fd].store(true);
}
void noteClosed(int fd) {
  if (fd >= 0 && fd < kFollowedDescriptors) duplicates()[fd].store(false);
}

std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

bool isOpenNow(int fd) { return syscall(SYS_fcntl, fd, F_GETFD) != -1; }

std::string describe(int fd) {
  char target[256] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
  return std::to_string(fd) + (n > 0 ? " (" + std::string(target, static_cast<size_t>(n)) + ")" : "");
}

class DescriptorGuard : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    g_unexpected_failures = 0;
    g_first_bad_fd = -1;
    for (int fd = 0; fd < kFollowedDescriptors; ++fd) {
      duplicates()[fd].store(false);
    }
    before_ = openDescriptors();
  }

  // Runs before the result printer's OnTestEnd (listeners end in reverse order), so a
  // failure added here fails the test that caused it.
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (const int failed = g_unexpected_failures.exchange(0); failed > 0) {
      ADD_FAILURE() << failed << " close call(s) failed with EBADF during the test (first: fd "
                    << g_first_bad_fd.load()
                    << "): a descriptor closed twice or closed by a party that did not own it";
    }
    // Only duplicates count as leaks: the platform's process-wide state (its thread pool,
    // a registered service) opens descriptors of its own once and keeps them.
    for (int fd = 0; fd < kFollowedDescriptors; ++fd) {
      if (duplicates()[fd].exchange(false) && isOpenNow(fd)) {
        ADD_FAILURE() << "descriptor duplicated during the test and never closed: " << describe(fd);
      }
    }
    const std::set<int> after = openDescriptors();
    for (int fd : before_) {
      if (after.count(fd) == 0) ADD_FAILURE() << "descriptor open before the test was closed in it: " << fd;
    }
  }

 private:
  std::set<int> before_;
};

const bool g_installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new DescriptorGuard);
  return true;
}();

}  // namespace

extern "C" int close(int fd) {
  if (g_recording.load(std::memory_order_relaxed) && !t_keeping_books) {
    t_keeping_books = true;
    {
      std::lock_guard<std::mutex> lock(recordMutex());
      recorded().push_back(fd);
    }
    t_keeping_books = false;
  }
  const int rc = forwardClose(fd);
  if (rc == 0) noteClosed(fd);
  if (rc != 0 && errno == EBADF && g_expected_failures.load() == 0) {
    const int saved = errno;
    int none = -1;
    g_first_bad_fd.compare_exchange_strong(none, fd);
    ++g_unexpected_failures;
    errno = saved;
  }
  return rc;
}

extern "C" int fcntl(int fd, int cmd, ...) {
  using FcntlFunction = int (*)(int, int, ...);
  static const FcntlFunction f = next<FcntlFunction>(__interceptor_fcntl, "fcntl");
  // As the C library does: every command's argument, if any, is read as one word.
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  const int rc = f(fd, cmd, arg);
  if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) noteDuplicate(rc);
  return rc;
}

extern "C" int dup(int fd) {
  using DupFunction = int (*)(int);
  static const DupFunction f = next<DupFunction>(__interceptor_dup, "dup");
  const int rc = f(fd);
  noteDuplicate(rc);
  return rc;
}

extern "C" int dup2(int fd, int target) {
  using Dup2Function = int (*)(int, int);
  static const Dup2Function f = next<Dup2Function>(__interceptor_dup2, "dup2");
  // Onto a descriptor already open is a redirection (as GoogleTest does with stderr), not a
  // new descriptor.
  const bool replaces = isOpenNow(target);
  const int rc = f(fd, target);
  if (!replaces) noteDuplicate(rc);
  return rc;
}

extern "C" int dup3(int fd, int target, int flags) {
  using Dup3Function = int (*)(int, int, int);
  static const Dup3Function f = next<Dup3Function>(__interceptor_dup3, "dup3");
  const bool replaces = isOpenNow(target);
  const int rc = f(fd, target, flags);
  if (!replaces) noteDuplicate(rc);
  return rc;
}

namespace test_support {

ExpectFailedCloses::ExpectFailedCloses() { ++g_expected_failures; }
ExpectFailedCloses::~ExpectFailedCloses() { --g_expected_failures; }

CloseRecorder::CloseRecorder() {
  clear();
  g_recording = true;
}
CloseRecorder::~CloseRecorder() { g_recording = false; }
std::vector<int> CloseRecorder::closes() const {
  std::lock_guard<std::mutex> lock(recordMutex());
  return recorded();
}
void CloseRecorder::clear() {
  std::lock_guard<std::mutex> lock(recordMutex());
  recorded().clear();
}

}  // namespace test_support
