// The tools' log: syslog, echoed to standard error through LOG_PERROR when asked.
#include "common/log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

namespace facedebug_tools {

void openLog(const char* ident, LogEcho echo) {
  openlog(ident, LOG_PID | LOG_NDELAY | (echo == LogEcho::kStderr ? LOG_PERROR : 0), LOG_DAEMON);
}

namespace {

// Formatted here and handed over as one "%s" line: the text is never a format string again.
void logAt(int priority, const char* format, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  syslog(priority, "%s", text);
}

}  // namespace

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
