// facedebugd: the reference service of the face debug channel. Parses its options and runs
// the daemon.
#include <CLI/CLI.hpp>

#include <cstdlib>

#include "common/log.h"
#include "common/version_text.h"
#include "facedebugd/daemon.h"

// Turns the command line into DaemonOptions plus a few environment variables and a log target,
// then hands control to the daemon, whose result becomes the exit code. The order matters: parsing
// fills the variables bound to the options, the environment is set while the process still has one
// thread, and the log is opened before the daemon can write to it.
int main(int argc, char** argv) {
  facedebugd::DaemonOptions options;
  bool trace = false;
  CLI::App app{
      "facedebugd: serves IDebugManager and IDebugHost of com.orvane.face.debug (version 4).\n"
      "Streams are files renamed into the spool directory; overrides persist in the state file.",
      "facedebugd"};
  app.set_version_flag("--version", facedebug_tools::versionText("facedebugd"),
                       "print the package version and the interface version and hash");
  app.add_option("--state", options.state_file,
                 "keep the overrides in FILE (written atomically on every change)")
      ->type_name("FILE");
  app.add_option("--spool", options.spool_dir,
                 "deliver the files that appear in DIR as streams (rename a finished file in; "
                 "names starting with '.' are ignored)")
      ->type_name("DIR");
  app.add_option("--allow-uid", options.allow_uids,
                 "also serve callers with this uid (repeatable); the service's own uid and "
                 "root are always served")
      ->type_name("UID");
  app.add_option("--instance", options.instance,
                 "publish the services as <descriptor>/NAME (default: default), e.g. a second "
                 "daemon beside the first")
      ->type_name("NAME");
  bool use_syslog = false;
  app.add_flag("--syslog", use_syslog,
               "log to the system log instead of standard error (standard error, with a "
               "warning, when the system log is missing)");
  app.add_flag("--foreground", options.foreground,
               "with --syslog, log to standard error as well (the daemon never forks: under "
               "systemd it runs as Type=notify)");
  app.add_flag("--trace", trace,
               "trace every transaction (to BINDER_TRACE if set, else to standard error)");
  std::string trace_to;
  app.add_option("--trace-to", trace_to,
                 "trace every transaction into FILE, apart from the log (a name ending in "
                 ".json: the Trace Event format)")
      ->type_name("FILE");
  try {
    // CLI11 reports --help and --version by throwing as well, so only a plain run gets past this
    // block. Both types derive from ParseError and must be caught before it, or they would end
    // with status 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    // Called to print the message; CLI11's own exit code is dropped, so that every usage error
    // ends with 2.
    app.exit(error);
    return 2;
  }
  // Before the first transaction, which is when the platform reads it.
  if (!trace_to.empty()) {
    // A file named on the command line replaces a BINDER_TRACE from the environment, and wins over
    // --trace when both are given.
    setenv("BINDER_TRACE", trace_to.c_str(), /*overwrite=*/1);
  } else if (trace) {
    // Keeps a BINDER_TRACE that is already set: with BINDER_TRACE=/tmp/t, --trace still writes to
    // /tmp/t, and "-" applies only when the variable is missing.
    setenv("BINDER_TRACE", "-", /*overwrite=*/0);
  }
  // Other users can only reach shared sockets; the access policy still checks each caller.
  if (!options.allow_uids.empty()) setenv("BINDER_SERVICE_MODE", "shared", /*overwrite=*/0);
  using facedebug_tools::LogTarget;
  // Without --syslog the target is standard error whatever --foreground says; --foreground only
  // chooses between the two system log targets.
  facedebug_tools::openLog("facedebugd", !use_syslog            ? LogTarget::kStderr
                                         : options.foreground ? LogTarget::kSyslogAndStderr
                                                              : LogTarget::kSyslog);
  return facedebugd::runDaemon(options);
}
