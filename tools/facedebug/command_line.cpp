// The help alias and the "did you mean" check of facedebug's command line.
#include "facedebug/command_line.h"

#include <algorithm>

namespace facedebug_cli {

namespace {

// Levenshtein distance with adjacent transpositions ("optimal string alignment"): a swapped
// pair of letters is one typo, as people make them.
size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::vector<const CLI::App*> subcommandsOf(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App*) { return true; });
}

const CLI::App* findSubcommand(const CLI::App& app, const std::string& word) {
  for (const CLI::App* sub : subcommandsOf(app)) {
    if (sub->check_name(word)) return sub;
  }
  return nullptr;
}

// Whether `token`, an option seen while `app` is the current subcommand, takes the next
// token as its value. Options of the parents count too: they fall through.
bool takesValue(const CLI::App& app, const std::string& token) {
  if (token.find('=') != std::string::npos || token.rfind("--", 0) != 0) return false;
  for (const CLI::App* level = &app; level != nullptr; level = level->get_parent()) {
    if (const CLI::Option* option = level->get_option_no_throw(token); option != nullptr) {
      return option->get_items_expected_min() > 0;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> closestName(const std::string& word,
                                       const std::vector<std::string>& names) {
  std::optional<std::string> best;
  size_t best_distance = 3;  // a typo is at most two edits away
  for (const std::string& name : names) {
    const size_t distance =
        word.size() >= 2 && name.rfind(word, 0) == 0 ? 1 : editDistance(word, name);
    if (distance < best_distance) {
      best_distance = distance;
      best = name;
    }
  }
  return best;
}

std::vector<std::string> expandHelpAlias(const CLI::App& app, std::vector<std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    if (token == "--") break;
    if (token.rfind('-', 0) == 0) {
      if (takesValue(app, token)) ++i;
      continue;
    }
    if (token == "help") {
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      args.push_back("--help");
    }
    break;  // only the first word can be the alias
  }
  return args;
}

std::string unknownSubcommand(const CLI::App& app, const std::vector<std::string>& args) {
  const CLI::App* current = &app;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    if (token == "--") break;
    if (token.rfind('-', 0) == 0) {
      if (takesValue(*current, token)) ++i;
      continue;
    }
    const std::vector<const CLI::App*> subs = subcommandsOf(*current);
    if (subs.empty()) continue;  // an argument of a leaf subcommand
    if (const CLI::App* sub = findSubcommand(*current, token); sub != nullptr) {
      current = sub;
      continue;
    }
    std::vector<std::string> names;
    for (const CLI::App* sub : subs) names.push_back(sub->get_name());
    std::string message = "unknown subcommand '" + token + "'";
    if (current != &app) message += " of '" + current->get_name() + "'";
    if (std::optional<std::string> close = closestName(token, names)) {
      return message + "; did you mean '" + *close + "'?";
    }
    message += "; the subcommands are:";
    for (const std::string& name : names) message += " " + name;
    return message;
  }
  return {};
}

}  // namespace facedebug_cli
