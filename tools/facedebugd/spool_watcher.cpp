// SpoolWatcher: inotify on the spool directory, plus a scan at start and after an overflow.
#include "facedebugd/spool_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/log.h"

namespace facedebugd {

using facedebug_tools::logError;
using facedebug_tools::logWarning;

SpoolWatcher::~SpoolWatcher() { stop(); }

std::string SpoolWatcher::start(int spool_fd, OnStream on_stream) {
  spool_fd_ = spool_fd;
  on_stream_ = std::move(on_stream);
  inotify_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_fd_ < 0) return std::string("inotify_init1: ") + strerror(errno);
  // Through the descriptor, not the spool's path: the watch is then on the very directory
  // that was checked and opened, even if something else was renamed over the path since.
  const std::string watched = "/proc/self/fd/" + std::to_string(spool_fd);
  if (inotify_add_watch(inotify_fd_, watched.c_str(),
                        IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
    std::string error = std::string("cannot watch the spool: ") + strerror(errno);
    close(inotify_fd_);
    inotify_fd_ = -1;
    return error;
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    close(inotify_fd_);
    inotify_fd_ = -1;
    return std::string("eventfd: ") + strerror(errno);
  }
  // The watch is in place before the scan, so a file that arrives in between is seen by both;
  // the receiver of on_stream drops the second report (the name is already known). The scan
  // ends before start() returns, so whatever arrives afterwards is reported by the watch, in
  // arrival order, and never sorted in with the files that were already there.
  scanExisting();
  thread_ = std::thread([this] { run(); });
  return {};
}

void SpoolWatcher::stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof one);
    (void)ignored;
    thread_.join();
  }
  if (inotify_fd_ >= 0) close(inotify_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  inotify_fd_ = wake_fd_ = -1;
}

void SpoolWatcher::reportIfStream(const std::string& name) {
  if (name.empty() || name[0] == '.') return;
  struct stat info {};
  if (fstatat(spool_fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
    return;
  }
  on_stream_(name);
}

void SpoolWatcher::scanExisting() {
  // A descriptor of its own for the directory stream, read from the start each time.
  const int own = openat(spool_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = own >= 0 ? fdopendir(own) : nullptr;
  if (dir == nullptr) {
    logError("cannot read the spool: %s", strerror(errno));
    if (own >= 0) close(own);
    return;
  }
  struct Found {
    timespec mtime;
    std::string name;
  };
  std::vector<Found> found;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    struct stat info {};
    if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    found.push_back({info.st_mtim, entry->d_name});
  }
  closedir(dir);
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.name < b.name;
  });
  for (const Found& file : found) on_stream_(file.name);
}

void SpoolWatcher::run() {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logError("spool watcher: poll: %s", strerror(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t got = read(inotify_fd_, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      logError("spool watcher: read: %s", strerror(errno));
      return;
    }
    for (ssize_t offset = 0; offset < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        // Events were lost: the directory itself says what is there.
        logWarning("spool watcher: event queue overflowed; rescanning the spool");
        scanExisting();
        continue;
      }
      if ((event->mask & IN_IGNORED) != 0) {
        logError("the spool is gone; no more streams will be found");
        return;
      }
      if (event->len > 0) reportIfStream(event->name);
    }
  }
}

}  // namespace facedebugd
