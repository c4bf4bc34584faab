// facedebug: the command-line client of facedebugd. Parses the command line and runs one
// subcommand; exit codes in exit_codes.h.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/version_text.h"
#include "facedebug/command_line.h"
#include "facedebug/commands.h"
#include "facedebug/exit_codes.h"

using facedebug_cli::Lookup;

// Options are bound to the locals below by reference, so nothing has its final value until
// app.parse returns. Only then are the environment and the context settled, and the one parsed
// subcommand run with them.
int main(int argc, char** argv) {
  CLI::App app{"facedebug: talks to facedebugd, the face debug service.\n"
               "Global options go anywhere on the line; 'help [SUBCOMMAND]' is --help.\n"
               "Exit codes: 0 success, 1 a failed call, 2 bad usage, 3 absent, "
               "69 service unavailable.",
               "facedebug"};
  // Exactly one subcommand: none at all is a parse error and ends in exit code 2.
  app.require_subcommand(1);
  // Inherited by every subcommand made below: their unknown options go up to the parents,
  // so the global options are taken after a subcommand too.
  app.fallthrough();
  app.set_version_flag("--version", facedebug_tools::versionText("facedebug"),
                       "print the package version and the interface version and hash");
  bool trace = false;
  bool wait = false;
  bool json = false;
  std::string instance;
  facedebug_cli::Context context;
  app.add_flag("--trace", trace,
               "trace every transaction (to BINDER_TRACE if set, else to standard error)");
  std::string trace_to;
  app.add_option("--trace-to", trace_to,
                 "trace every transaction into FILE (a name ending in .json: the Trace Event "
                 "format, for Perfetto or chrome://tracing)")
      ->type_name("FILE");
  app.add_flag("--wait", wait,
               "wait for the services to appear, up to BINDER_SERVICE_WAIT_MS (default 5000) "
               "for the whole command");
  app.add_flag("--json", json,
               "machine-readable output: one JSON object per line (info, dump, list, "
               "overrides get, listen)");
  CLI::Option* instance_option =
      app.add_option("--instance", instance,
                     "speak to the services published as <descriptor>/NAME (default: default)")
          ->type_name("NAME");
  // Written straight into the context, which starts with the default instances, so naming only the
  // manager leaves the host at its default. Excluded with --instance because that replaces both
  // names after parsing and would discard this one.
  app.add_option("--manager-instance", context.instances.manager,
                 "the IDebugManager instance's full name")
      ->type_name("NAME")
      ->excludes(instance_option);
  app.add_option("--host-instance", context.instances.host, "the IDebugHost instance's full name")
      ->type_name("NAME")
      ->excludes(instance_option);

  // One struct serves get, set and clear. They can share it because just one of them is accepted
  // per run.
  facedebug_cli::OverridesCommand overrides;
  CLI::App* overrides_app =
      app.add_subcommand("overrides", "get, set or clear the global, user or combined overrides");
  overrides_app->require_subcommand(1);
  // Adds the choice of family to one subcommand. --user and --combined exclude each other, and
  // with neither given both optionals stay empty, which leaves the global overrides.
  const auto add_family = [&](CLI::App* sub) {
    CLI::Option* user = sub->add_option("--user", overrides.user, "the overrides of user ID")
                            ->type_name("ID");
    sub->add_option("--combined", overrides.combined, "the combined overrides of user ID")
        ->type_name("ID")
        ->excludes(user);
  };
  CLI::App* get_app = overrides_app->add_subcommand(
      "get", "write the blob to FILE or standard output (exit 3 when absent)");
  add_family(get_app);
  get_app->add_option("file", overrides.file, "where to write it; '-' for standard output")
      ->type_name("FILE|-");
  // Runs inside app.parse, so the action is set before runOverrides reads it.
  get_app->callback([&] { overrides.action = facedebug_cli::OverridesAction::kGet; });
  CLI::App* set_app =
      overrides_app->add_subcommand("set", "set the blob from FILE or standard input");
  add_family(set_app);
  set_app->add_option("file", overrides.file, "where to read it; '-' for standard input")
      ->type_name("FILE|-");
  set_app->callback([&] { overrides.action = facedebug_cli::OverridesAction::kSet; });
  CLI::App* clear_app =
      overrides_app->add_subcommand("clear", "clear the blob (exit 3 when there was none)");
  add_family(clear_app);
  // No file argument is added for clear, so giving one is a usage error.
  clear_app->callback([&] { overrides.action = facedebug_cli::OverridesAction::kClear; });

  // Shared by listen and drain, of which at most one is parsed.
  std::string out_dir;
  // Zero stands for no limit. The range check below starts at 1, so zero can only mean that
  // --count was not given; `--count 0` is a usage error.
  uint64_t count = 0;
  CLI::App* listen_app = app.add_subcommand(
      "listen", "register a callback and save every stream it receives into DIR");
  listen_app->add_option("--out", out_dir, "directory for the streams (created if missing)")
      ->type_name("DIR")
      ->required();
  listen_app->add_option("--count", count, "stop after N streams (default: until Ctrl-C)")
      ->type_name("N")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40));
  bool reconnect = false;
  listen_app->add_flag("--reconnect", reconnect,
                       "when the service goes away, wait for it to come back and listen again");

  // The default is repeated in the help text of --quiet-ms; change both together.
  int quiet_ms = 1000;
  CLI::App* drain_app =
      app.add_subcommand("drain", "ask for the streams that wait for a callback and save them");
  drain_app->add_option("--out", out_dir, "directory for the streams (created if missing)")
      ->type_name("DIR")
      ->required();
  drain_app->add_option("--quiet-ms", quiet_ms,
                        "done once no stream came for this long (default 1000)")
      ->type_name("MS")
      ->check(CLI::Range(1, 600000));

  CLI::App* info_app = app.add_subcommand(
      "info", "whether each service runs, its descriptor, interface version and hash");
  CLI::App* dump_app = app.add_subcommand("dump", "the services' dump output");
  std::vector<std::string> trace_files;
  std::string merged = "-";
  CLI::App* trace_app = app.add_subcommand("trace", "work with the trace files of BINDER_TRACE");
  // A bare `trace` is rejected here, so the dispatch at the end only needs to ask about merge.
  trace_app->require_subcommand(1);
  CLI::App* merge_app = trace_app->add_subcommand(
      "merge", "join .json trace files into one trace, with a flow from each send to its serve");
  merge_app->add_option("files", trace_files, "the files BINDER_TRACE=NAME.json wrote")
      ->type_name("FILE")
      ->required();
  merge_app->add_option("-o,--output", merged, "where to write the trace (default: standard output)")
      ->type_name("FILE");
  CLI::App* list_app = app.add_subcommand(
      "list", "every service in the service directory: name, live or stale, pid, uid");

  std::vector<std::string> args(argv + 1, argv + argc);
  // Done before the check for unknown subcommands, because `help` is not registered as a
  // subcommand above and would not be recognised there.
  args = facedebug_cli::expandHelpAlias(app, std::move(args));
  if (const std::string unknown = facedebug_cli::unknownSubcommand(app, args); !unknown.empty()) {
    fprintf(stderr, "facedebug: %s\nRun with --help for more information.\n", unknown.c_str());
    return facedebug_cli::kExitUsage;
  }
  try {
    // CLI11 takes a vector of arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    // Called for its message only. The library's own code for the error is dropped, so that
    // scripts see 2 for every kind of bad usage.
    app.exit(error);
    return facedebug_cli::kExitUsage;
  }
  // Before the first transaction, which is when the platform reads it.
  if (!trace_to.empty()) {
    // An explicit file wins over both --trace and the environment. Plain --trace keeps a
    // BINDER_TRACE that is already set: with BINDER_TRACE=a.json, --trace still writes a.json,
    // while --trace-to b.json writes b.json.
    setenv("BINDER_TRACE", trace_to.c_str(), /*overwrite=*/1);
  } else if (trace) {
    setenv("BINDER_TRACE", "-", /*overwrite=*/0);
  }
  // The wait starts counting here, after parsing, and the single deadline travels in the context
  // to each lookup of the command.
  context.lookup = wait ? Lookup::waitFromNow() : Lookup::now();
  context.output = json ? facedebug_cli::Output::kJson : facedebug_cli::Output::kText;
  if (!instance.empty()) context.instances = facedebug_cli::Instances::named(instance);

  // Asks the parent, since the action already tells get, set and clear apart. Each run function's
  // result becomes the process's exit code.
  if (overrides_app->parsed()) return facedebug_cli::runOverrides(overrides, context);
  if (listen_app->parsed()) return facedebug_cli::runListen(
        out_dir, count,
        reconnect ? facedebug_cli::Reconnect::kYes : facedebug_cli::Reconnect::kNo, context);
  if (drain_app->parsed()) return facedebug_cli::runDrain(out_dir, quiet_ms, context);
  if (info_app->parsed()) return facedebug_cli::runInfo(context);
  if (dump_app->parsed()) return facedebug_cli::runDump(context);
  if (list_app->parsed()) return facedebug_cli::runList(context);
  // Works on files alone and gets no context, so --wait, --json and the instance options have no
  // effect on it.
  if (merge_app->parsed()) return facedebug_cli::runTraceMerge(trace_files, merged);
  // Not reached after a successful parse, since the subcommand requirements above guarantee that
  // one of these branches was taken.
  return facedebug_cli::kExitUsage;
}
