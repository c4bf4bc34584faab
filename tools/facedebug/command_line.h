// What facedebug's command line does before CLI11 parses it: `help [SUBCOMMAND...]` as an
// alias of `SUBCOMMAND... --help`, and a misspelt subcommand named with the closest real one
// ("unknown subcommand 'overides'; did you mean 'overrides'?"), which CLI11 2.1 would only
// report as a missing subcommand or an unexpected argument.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

namespace facedebug_cli {

// The closest of `names` to `word` (a typo away: edit distance at most 2, or a prefix), if any.
std::optional<std::string> closestName(const std::string& word,
                                       const std::vector<std::string>& names);

// `args` (without the program name) with a leading `help` word turned into a trailing
// `--help`: "help overrides get" becomes "overrides get --help".
std::vector<std::string> expandHelpAlias(const CLI::App& app, std::vector<std::string> args);

// Walks the subcommand words of `args` through `app`'s tree; the message for the first word
// that names no subcommand where one is expected, or empty.
std::string unknownSubcommand(const CLI::App& app, const std::vector<std::string>& args);

}  // namespace facedebug_cli
