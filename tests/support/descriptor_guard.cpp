// Linked into every test executable: an interposed `close` (the shared libraries' calls bind
// to the executable's definition) that notes failed closes, and a test listener that compares
// the open descriptors before and after each test. See descriptors.h.
#include <dirent.h>
#include <dlfcn.h>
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

// With clang's static sanitizer runtimes the interceptor lives in the executable under this
// name; calling it keeps the sanitizer's own descriptor tracking right.
extern "C" int __interceptor_close(int fd) __attribute__((weak));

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
  static std::vector<int> v;
  return v;
}

CloseFunction nextClose() {
  static std::atomic<CloseFunction> next{nullptr};
  CloseFunction f = next.load(std::memory_order_acquire);
  if (f != nullptr) return f;
  if (__interceptor_close != nullptr) {
    f = __interceptor_close;
  } else {
    f = reinterpret_cast<CloseFunction>(dlsym(RTLD_NEXT, "close"));
  }
  next.store(f, std::memory_order_release);
  return f;
}

int forwardClose(int fd) {
  CloseFunction f = nextClose();
  return f != nullptr ? f(fd) : static_cast<int>(syscall(SYS_close, fd));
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
    const std::set<int> after = openDescriptors();
    for (int fd : after) {
      if (before_.count(fd) == 0) ADD_FAILURE() << "descriptor left open by the test: " << describe(fd);
    }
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
  if (g_recording.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(recordMutex());
    recorded().push_back(fd);
  }
  const int rc = forwardClose(fd);
  if (rc != 0 && errno == EBADF && g_expected_failures.load() == 0) {
    const int saved = errno;
    int none = -1;
    g_first_bad_fd.compare_exchange_strong(none, fd);
    ++g_unexpected_failures;
    errno = saved;
  }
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
