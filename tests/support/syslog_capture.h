// Captures the system log lines that the code under test writes.
//
// The test executable defines `syslog` itself (and glibc's fortified `__syslog_chk`, in case a
// build turns _FORTIFY_SOURCE on). The ndk helpers are compiled into the executable, so their
// calls bind to this definition at link time: no daemon, no timing, no fork is involved, and
// each line is recorded with its priority exactly as formatted.
//
// Include from exactly one source file of a test executable.
//
// Example:
//   SyslogCapture capture;            // starts empty
//   ... code that logs ...
//   EXPECT_THAT(capture.lines(), ElementsAre(LogLine{LOG_ERR, "Could not close FD 7: ..."}));
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

struct LogLine {
  int priority;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogLine& line) {
  return os << "{priority " << line.priority << ", \"" << line.text << "\"}";
}

namespace syslog_capture_internal {

inline std::mutex& mutex() {
  static std::mutex m;
  return m;
}
inline std::vector<LogLine>& lines() {
  static std::vector<LogLine> v;
  return v;
}

inline void record(int priority, const char* format, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof(text), format, args);
  std::lock_guard<std::mutex> lock(mutex());
  lines().push_back(LogLine{priority, text});
}

}  // namespace syslog_capture_internal

extern "C" void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  syslog_capture_internal::record(priority, format, args);
  va_end(args);
}

extern "C" void __syslog_chk(int priority, int /*flag*/, const char* format, ...) {
  va_list args;
  va_start(args, format);
  syslog_capture_internal::record(priority, format, args);
  va_end(args);
}

// Clears the recorded lines on construction; lines() returns what was logged since.
class SyslogCapture {
 public:
  SyslogCapture() {
    std::lock_guard<std::mutex> lock(syslog_capture_internal::mutex());
    syslog_capture_internal::lines().clear();
  }
  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> lock(syslog_capture_internal::mutex());
    return syslog_capture_internal::lines();
  }
};
