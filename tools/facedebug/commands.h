// The subcommands of facedebug. Each prints what it did (data on standard output, messages on
// standard error) and returns the process's exit code (exit_codes.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "facedebug/connection.h"

namespace facedebug_cli {

enum class Output { kText, kJson };  // kJson: one JSON object per line on standard output

// What every subcommand shares: the global options.
struct Context {
  Lookup lookup;
  Instances instances = Instances::defaults();
  Output output = Output::kText;
};

enum class OverridesAction { kGet, kSet, kClear };

struct OverridesCommand {
  OverridesAction action = OverridesAction::kGet;
  std::optional<int32_t> user;      // --user ID
  std::optional<int32_t> combined;  // --combined ID
  std::string file = "-";           // where set reads and get writes; "-" is stdin/stdout
};

int runOverrides(const OverridesCommand& command, const Context& context);
// What listen does when the service goes away: exit 69, or wait for it to come back and
// register again.
enum class Reconnect { kNo, kYes };
// Registers a StreamSaver and saves streams into `out_dir` until `count` have been saved
// (0: until SIGINT or SIGTERM), then unregisters.
int runListen(const std::string& out_dir, uint64_t count, Reconnect reconnect,
              const Context& context);
// Asks for the waiting streams and saves them; done once no stream has come for `quiet_ms`.
int runDrain(const std::string& out_dir, int quiet_ms, const Context& context);
// Each service: running or not, and its descriptor, version and hash. Exit 69 only when none
// runs: what is there is reported either way.
int runInfo(const Context& context);
// Every service of the service directory: name, live or stale, pid and uid.
int runList(const Context& context);
// Joins trace files (trace_merge.h) into `output` ("-": standard output).
int runTraceMerge(const std::vector<std::string>& files, const std::string& output);
// Each service's own account (AIBinder_dump), as info reports absent ones.
int runDump(const Context& context);

}  // namespace facedebug_cli
