// SpoolWatcher: finds the streams that producers drop into the spool directory.
//
// A stream is a regular file in the spool whose name does not start with '.'. It counts once
// it is complete: when it is renamed into the spool (the way a producer should hand one over:
// write "DIR/.name" or a file elsewhere on the same file system, then rename it to "DIR/name"),
// or when a writer that created it in place closes it. Names starting with '.' are never
// streams, so a half-written ".name" is left alone.
//
// Files already in the spool when the watcher starts are reported first, oldest first (by
// modification time, then name), so streams that waited across a restart keep their order.
//
// Runs one thread that blocks in poll(); `on_stream` is called on it, once per stream name.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace facedebugd {

class SpoolWatcher {
 public:
  using OnStream = std::function<void(const std::string& name)>;

  SpoolWatcher() = default;
  ~SpoolWatcher();
  SpoolWatcher(const SpoolWatcher&) = delete;
  SpoolWatcher& operator=(const SpoolWatcher&) = delete;

  // Watches the directory open on `spool_fd` (borrowed: it must stay open until stop()).
  // Empty string on success, else what failed.
  std::string start(int spool_fd, OnStream on_stream);
  // Stops the thread and waits for it; idempotent.
  void stop();

 private:
  void run();
  void scanExisting();
  void reportIfStream(const std::string& name);

  int spool_fd_ = -1;
  OnStream on_stream_;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that stop() signals
  std::thread thread_;
};

}  // namespace facedebugd
