// The facedebugd daemon: its options, and the run from start to a clean stop.
//
// runDaemon() loads the state file, publishes IDebugManager and IDebugHost, watches the spool,
// tells a service manager it is ready (NOTIFY_SOCKET), and serves until SIGTERM, SIGINT or
// SIGHUP; then it stops the watcher, ends a running delivery with onStop, saves the state, and
// removes its sockets. The mains stay thin: parse, call, exit.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace facedebugd {

struct DaemonOptions {
  std::string state_file;  // empty: overrides in memory only
  std::string spool_dir;   // empty: no streams from a spool
  std::vector<uid_t> allow_uids;
  std::string instance = "default";  // published as <descriptor>/instance
  bool foreground = false;  // with --syslog: log to standard error as well
};

// Exit codes of the daemon (sysexits.h values).
inline constexpr int kExitOk = 0;
inline constexpr int kExitConfig = 78;     // EX_CONFIG: a damaged state file, a bad spool
inline constexpr int kExitUnavailable = 69;  // EX_UNAVAILABLE: the services cannot be published

// Must be called before any other thread starts (it blocks the stop signals for all threads).
int runDaemon(const DaemonOptions& options);

}  // namespace facedebugd
