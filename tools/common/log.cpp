// The tools' log: standard error, or syslog when wanted and present.
#include "common/log.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace facedebug_tools {

namespace {

// Where syslog(3) sends its messages on Linux.
constexpr char kSyslogSocket[] = "/dev/log";

// Set once by openLog, before any thread starts. Until then lines go to syslog(3) with its own
// defaults, as the library code that the tools share logs when no main has chosen.
const char* g_ident = "facedebug";
LogTarget g_target = LogTarget::kSyslog;

bool syslogPresent() {
  struct stat info {};
  return stat(kSyslogSocket, &info) == 0 && S_ISSOCK(info.st_mode);
}

const char* levelName(int priority) {
  switch (priority) {
    case LOG_ERR: return "error: ";
    case LOG_WARNING: return "warning: ";
    default: return "";
  }
}

// One write per line, so that lines of several threads never interleave.
void toStderr(int priority, const char* text) {
  char line[1200];
  const int length = snprintf(line, sizeof line, "%s[%d]: %s%s\n", g_ident,
                              static_cast<int>(getpid()), levelName(priority), text);
  if (length <= 0) return;
  const size_t size = static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length)
                                                                : sizeof line - 1;
  if (size == sizeof line - 1) line[size - 1] = '\n';
  (void)!write(STDERR_FILENO, line, size);
}

// Formatted here and handed over as one "%s" line: the text is never a format string again.
void logAt(int priority, const char* format, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  if (g_target != LogTarget::kStderr) syslog(priority, "%s", text);
  if (g_target != LogTarget::kSyslog) toStderr(priority, text);
}

}  // namespace

LogTarget openLog(const char* ident, LogTarget target) {
  g_ident = ident;
  if (target != LogTarget::kStderr && !syslogPresent()) {
    g_target = LogTarget::kStderr;
    logWarning("the system log (%s) is missing; logging to standard error", kSyslogSocket);
    return g_target;
  }
  g_target = target;
  if (target != LogTarget::kStderr) openlog(ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
  return g_target;
}

#define FACEDEBUG_LOG_AT(priority) \
  va_list args;                    \
  va_start(args, format);          \
  logAt(priority, format, args);   \
  va_end(args)

void logInfo(const char* format, ...) { FACEDEBUG_LOG_AT(LOG_INFO); }
void logWarning(const char* format, ...) { FACEDEBUG_LOG_AT(LOG_WARNING); }
void logError(const char* format, ...) { FACEDEBUG_LOG_AT(LOG_ERR); }

#undef FACEDEBUG_LOG_AT

}  // namespace facedebug_tools
