// Logging of the tools: standard error by default (which systemd's journal takes as it is),
// or the system log when it is asked for and there, with standard error as well when asked.
// Thread-safe: each line leaves in one write.
//
// Example:
//   openLog("facedebugd", LogTarget::kStderr);
//   logInfo("serving %s", name);
#pragma once

namespace facedebug_tools {

enum class LogTarget {
  kStderr,           // "facedebugd[812]: message" lines on standard error
  kSyslog,           // the system log only
  kSyslogAndStderr,  // both
};

// Opens the log under `ident` (borrowed for the life of the process). A syslog target falls
// back to standard error, with a warning there, when the system log's socket is missing: logs
// that go nowhere help nobody. Returns the target in use.
LogTarget openLog(const char* ident, LogTarget target);

void logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace facedebug_tools
