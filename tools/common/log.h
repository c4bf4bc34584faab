// Logging of the tools: the system log, and standard error as well when asked (a daemon in the
// foreground, or a client). Thread-safe (syslog is).
//
// Example:
//   openLog("facedebugd", LogEcho::kStderr);
//   logInfo("serving %s", name);
#pragma once

namespace facedebug_tools {

enum class LogEcho { kNone, kStderr };

// Opens the system log under `ident` (borrowed for the life of the process).
void openLog(const char* ident, LogEcho echo);

void logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace facedebug_tools
