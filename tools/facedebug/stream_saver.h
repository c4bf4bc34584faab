// StreamSaver: the client's stream callback. Saves each stream that it is handed into a file
// of the output directory under the spool file's own name when it is safe (stream_name.h;
// "NAME.1" and on when taken), else "stream-0001", "stream-0002", ... (never replacing a file
// already there), and prints one line per stream with its size.
//
// A stream is written to a hidden ".partial-*" file and renamed to its final name once its
// data is in, before onData answers: the service removes its copy only after that answer, so
// no stream is lost when the listener dies (one may come twice, if it dies before the answer
// left). onStop takes the stream's file away again, since the service keeps such a stream.
// onComplete prints the stream's line (or, with Events::kJson, a JSON object per stream saved
// and per stream stopped). On a terminal, streams of 1 MiB and more show their
// progress on standard error.
//
// A stream under way keeps an flock on its ".partial-*" file, so that the next listener on the
// directory can tell the leftovers of one that was killed (removeLeftovers) from the files of
// one still running.
//
// A stream that the service stops with kError after its data was taken (the service found
// that its file shrank meanwhile) is reported as ended short, and counted.
//
// Thread-safe: the platform's threads call it; the command's thread waits on it.
#pragma once

#include <aidl/com/orvane/face/debug/IStreamCallback.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace facedebug_cli {

class StreamSaver : public ::aidl::com::orvane::face::debug::BnStreamCallback {
 public:
  enum class Events { kText, kJson };  // kJson: one JSON object per event on standard output

  explicit StreamSaver(std::string directory, Events events = Events::kText)
      : directory_(std::move(directory)), events_(events) {}
  ~StreamSaver() override;

  ::ndk::ScopedStatus onStart() override;
  ::ndk::ScopedStatus onData(const ::ndk::ScopedFileDescriptor& fd) override;
  ::ndk::ScopedStatus onComplete() override;
  ::ndk::ScopedStatus onStop(::aidl::com::orvane::face::debug::Status status) override;

  // Waits until `count` streams are saved, or until `until` passes. True when they are.
  bool waitForSaved(uint64_t count, std::chrono::steady_clock::time_point until);
  // Waits until nothing has happened for `quiet` and no stream is under way, or `until`.
  void waitQuiet(std::chrono::milliseconds quiet, std::chrono::steady_clock::time_point until);
  uint64_t saved() const;
  uint64_t endedShort() const;

  // Removes from `directory` the ".partial-XXXXXX" files that a listener killed mid-stream
  // left: plain files of this user that no running listener holds. Returns how many; a
  // failure to read the directory is left for the saving to report.
  static size_t removeLeftovers(const std::string& directory);

 private:
  // With mutex_ held.
  bool openPartial(std::string* error);
  void discardPartial();
  // Renames the stream's file to its final name; false with *error on failure.
  bool publish(std::string* error);

  const std::string directory_;
  const Events events_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int partial_fd_ = -1;        // guarded by mutex_; the stream under way, if any
  std::string partial_path_;   // guarded by mutex_
  uint64_t partial_bytes_ = 0; // guarded by mutex_
  bool published_ = false;     // guarded by mutex_; partial_path_ is the final name
  std::string stream_name_;    // guarded by mutex_; the spool's name of the stream, or empty
  uint64_t saved_ = 0;         // guarded by mutex_
  uint64_t ended_short_ = 0;   // guarded by mutex_
  unsigned next_index_ = 1;    // guarded by mutex_
  std::chrono::steady_clock::time_point last_event_ = std::chrono::steady_clock::now();
};

}  // namespace facedebug_cli
