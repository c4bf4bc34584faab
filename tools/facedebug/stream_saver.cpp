// StreamSaver: streams into files, one line per stream, progress on a terminal.
#include "facedebug/stream_saver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/json_line.h"
#include "facedebug/stream_name.h"

namespace facedebug_cli {

using ::aidl::com::orvane::face::debug::Status;

namespace {

// Streams this large show progress on a terminal.
constexpr uint64_t kProgressThreshold = 1u << 20;
constexpr size_t kChunk = 1u << 20;

ndk::ScopedStatus ok() { return ndk::ScopedStatus(AStatus_newOk()); }

ndk::ScopedStatus failed(const std::string& message) {
  fprintf(stderr, "facedebug: %s\n", message.c_str());
  return ndk::ScopedStatus(AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, message.c_str()));
}

const char* statusName(Status status) {
  switch (status) {
    case Status::kOk: return "ok";
    case Status::kCancelled: return "cancelled";
    case Status::kTimeout: return "timeout";
    case Status::kError: return "error";
  }
  return "unknown";
}

// "NAME.1" to "NAME.999" before falling back to a numbered name.
constexpr unsigned kMaxNameSuffix = 1000;

constexpr std::string_view kPartialPrefix = ".partial-";

// A name that openPartial makes: the prefix and mkostemp's six letters or digits.
bool isPartialName(std::string_view name) {
  if (name.size() != kPartialPrefix.size() + 6 || name.substr(0, kPartialPrefix.size()) != kPartialPrefix) {
    return false;
  }
  for (const char c : name.substr(kPartialPrefix.size())) {
    if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

StreamSaver::~StreamSaver() {
  // A stream whose data is in stays: the service may already have removed its own copy.
  if (published_) {
    close(partial_fd_);
  } else {
    discardPartial();
  }
}

bool StreamSaver::openPartial(std::string* error) {
  std::string path = directory_ + "/.partial-XXXXXX";
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot create a file in " + directory_ + ": " + strerror(errno);
    return false;
  }
  // Held while the file is ours to write: a listener starting on the same directory leaves
  // it alone.
  (void)flock(fd, LOCK_EX | LOCK_NB);
  partial_fd_ = fd;
  partial_path_ = path;
  partial_bytes_ = 0;
  stream_name_.clear();
  published_ = false;
  return true;
}

void StreamSaver::discardPartial() {
  if (partial_fd_ < 0) return;
  close(partial_fd_);
  unlink(partial_path_.c_str());
  partial_fd_ = -1;
}

ndk::ScopedStatus StreamSaver::onStart() {
  std::lock_guard<std::mutex> lock(mutex_);
  last_event_ = std::chrono::steady_clock::now();
  if (published_ && partial_fd_ >= 0) {
    // The last stream's data is in but its completion never came: keep it as it is.
    close(partial_fd_);
    partial_fd_ = -1;
  }
  discardPartial();  // a stream whose data never came is given up for the new one
  std::string error;
  if (!openPartial(&error)) return failed(error);
  changed_.notify_all();
  return ok();
}

ndk::ScopedStatus StreamSaver::onData(const ndk::ScopedFileDescriptor& fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_event_ = std::chrono::steady_clock::now();
  if (partial_fd_ < 0) {
    // Data without a start: take it as the start of a stream.
    std::string error;
    if (!openPartial(&error)) return failed(error);
  }
  if (!published_ && partial_bytes_ == 0) stream_name_ = streamNameOf(fd.get());
  struct stat info {};
  const uint64_t total = fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)
                             ? static_cast<uint64_t>(info.st_size)
                             : 0;
  const bool progress = total >= kProgressThreshold && isatty(STDERR_FILENO) == 1;
  std::vector<char> buffer(kChunk);
  auto shown = std::chrono::steady_clock::time_point{};
  for (;;) {
    const ssize_t got = read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(std::string("reading the stream: ") + strerror(errno));
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t written = write(partial_fd_, buffer.data() + done, static_cast<size_t>(got - done));
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return failed("writing " + partial_path_ + ": " + strerror(errno));
      done += written;
    }
    partial_bytes_ += static_cast<uint64_t>(got);
    // A few updates a second: enough to watch, little enough not to slow the copy.
    if (progress && std::chrono::steady_clock::now() - shown > std::chrono::milliseconds(100)) {
      shown = std::chrono::steady_clock::now();
      fprintf(stderr, "\rreceiving: %.1f / %.1f MiB", static_cast<double>(partial_bytes_) / 1048576.0,
              static_cast<double>(total) / 1048576.0);
    }
  }
  if (progress) fprintf(stderr, "\r\033[K");
  last_event_ = std::chrono::steady_clock::now();
  // Saved under its final name before the answer: once the service hears OK it may remove
  // its copy, so a listener killed after this point has lost nothing.
  std::string error;
  if (!published_ && !publish(&error)) return failed(error);
  return ok();
}

ndk::ScopedStatus StreamSaver::onComplete() {
  std::lock_guard<std::mutex> lock(mutex_);
  last_event_ = std::chrono::steady_clock::now();
  if (partial_fd_ < 0) return ok();  // a completion without a stream: nothing to save
  if (!published_) {
    // No data came: an empty stream is still a stream.
    std::string error;
    if (!publish(&error)) return failed(error);
  }
  close(partial_fd_);
  partial_fd_ = -1;
  ++saved_;
  if (events_ == Events::kJson) {
    printf("%s\n", facedebug_tools::JsonLine()
                       .add("event", "saved")
                       .add("path", partial_path_)
                       .add("bytes", static_cast<int64_t>(partial_bytes_))
                       .str()
                       .c_str());
  } else {
    printf("%s: %llu bytes\n", partial_path_.c_str(),
           static_cast<unsigned long long>(partial_bytes_));
  }
  fflush(stdout);
  changed_.notify_all();
  return ok();
}

bool StreamSaver::publish(std::string* error) {
  if (fsync(partial_fd_) != 0) {
    *error = "saving " + partial_path_ + ": " + strerror(errno);
    discardPartial();
    return false;
  }
  // The spool's name, then "NAME.1", "NAME.2", ...; "stream-NNNN" when the name is unusable.
  // RENAME_NOREPLACE: nothing already in the directory is replaced or written through.
  for (unsigned attempt = 0;; ++attempt) {
    std::string name;
    if (!stream_name_.empty() && attempt < kMaxNameSuffix) {
      name = attempt == 0 ? stream_name_ : stream_name_ + "." + std::to_string(attempt);
    } else {
      char numbered[32];
      snprintf(numbered, sizeof numbered, "stream-%04u", next_index_++);
      name = numbered;
    }
    const std::string path = directory_ + "/" + name;
    if (renameat2(AT_FDCWD, partial_path_.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      partial_path_ = path;
      published_ = true;
      return true;
    }
    if (errno != EEXIST) {
      *error = "saving " + path + ": " + strerror(errno);
      discardPartial();
      return false;
    }
  }
}

ndk::ScopedStatus StreamSaver::onStop(Status status) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_event_ = std::chrono::steady_clock::now();
  const bool under_way = partial_fd_ >= 0;
  // An error once the data was taken, before onComplete: the service found the file cut short
  // while it was being read, so what came is not the stream.
  const bool ended_short = under_way && published_ && status == Status::kError;
  const std::string name = stream_name_.empty() ? "(unnamed)" : stream_name_;
  const uint64_t received = partial_bytes_;
  // A stopped stream was not delivered: the service keeps it, and hands it out again.
  discardPartial();
  if (ended_short) {
    ++ended_short_;
    fprintf(stderr,
            "facedebug: stream %s ended short: its file shrank while it was read (%llu bytes "
            "received); stopped by the service (error), its data discarded\n",
            name.c_str(), static_cast<unsigned long long>(received));
  } else {
    fprintf(stderr, "facedebug: stream stopped by the service: %s (%d)%s\n", statusName(status),
            static_cast<int>(status), under_way ? "; its data discarded" : "");
  }
  if (events_ == Events::kJson) {
    printf("%s\n", facedebug_tools::JsonLine()
                       .add("event", "stopped")
                       .add("status", statusName(status))
                       .add("code", int64_t{static_cast<int>(status)})
                       .add("discarded", under_way)
                       .add("ended_short", ended_short)
                       .str()
                       .c_str());
    fflush(stdout);
  }
  changed_.notify_all();
  return ok();
}

bool StreamSaver::waitForSaved(uint64_t count, std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, until, [&] { return saved_ >= count; });
}

void StreamSaver::waitQuiet(std::chrono::milliseconds quiet,
                            std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    if (partial_fd_ < 0 && now - last_event_ >= quiet) return;
    changed_.wait_until(lock, std::min(until, now + std::chrono::milliseconds(50)));
  }
}

uint64_t StreamSaver::saved() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return saved_;
}

uint64_t StreamSaver::endedShort() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_short_;
}

size_t StreamSaver::removeLeftovers(const std::string& directory) {
  const int dir_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    close(dir_fd);
    return 0;
  }
  size_t removed = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (!isPartialName(name)) continue;
    // Opened without following a link and without blocking on a FIFO; then checked, locked
    // and removed only while the name still means the file that was checked.
    const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    struct stat again {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(dir_fd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
        again.st_dev == info.st_dev && again.st_ino == info.st_ino &&
        unlinkat(dir_fd, name.c_str(), 0) == 0) {
      ++removed;
    }
    close(fd);
  }
  closedir(dir);
  return removed;
}

}  // namespace facedebug_cli
