// The files that ship beside the binaries agree with them: bash completion and the man pages
// name every subcommand and option that --help lists, and the systemd unit passes
// systemd-analyze verify (where it is installed).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tools/process_support.h"

namespace {

using tools_test::Child;
using tools_test::Sandbox;

// The first element of args is the binary and the rest a subcommand path, so {binary, "overrides",
// "get"} runs "overrides get --help". A non-zero exit is recorded as a failure, but the text is
// still returned.
std::string helpOf(Sandbox& sandbox, const std::vector<std::string>& args) {
  std::vector<std::string> argv = args;
  argv.push_back("--help");
  Child child(argv, sandbox.dir() + "/help", {});
  EXPECT_EQ(child.wait(), 0);
  return child.out();
}

// The long options of a --help text ("  --state FILE   ...", "  -h,--help ...").
std::set<std::string> optionsOf(const std::string& help) {
  std::set<std::string> options;
  // Anchored at exactly two spaces, so an option mentioned inside a description is not picked up.
  // The short form is matched but not captured: "  -h,--help" yields "--help".
  const std::regex option(R"(^  (?:-\w,)?(--[\w-]+))");
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, option)) options.insert(match[1]);
  }
  return options;
}

// The names under "Subcommands:".
std::set<std::string> subcommandsOf(const std::string& help) {
  std::set<std::string> names;
  const size_t start = help.find("Subcommands:\n");
  // Without the heading the set is empty; the caller has to check for that, or its loops would
  // pass without comparing anything.
  if (start == std::string::npos) return names;
  std::istringstream lines(help.substr(start));
  // More deeply indented continuation lines do not match, and neither does the heading, which has
  // no indent.
  const std::regex name(R"(^  ([a-z]+) )");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, name)) names.insert(match[1]);
  }
  return names;
}

// What the completion script offers for `words` (the last one being completed).
std::set<std::string> completions(Sandbox& sandbox, const std::vector<std::string>& words) {
  std::string array;
  // Quoting keeps an empty last word as an element: {"facedebug", ""} becomes ( 'facedebug' '')
  // with COMP_CWORD=1. A word must not contain a single quote itself.
  for (const std::string& word : words) array += " '" + word + "'";
  const std::string function = words[0] == "facedebugd" ? "_facedebugd" : "_facedebug";
  // Does by hand what bash does on Tab: fills COMP_WORDS and COMP_CWORD, calls the completion
  // function, then reads COMPREPLY, printed here one entry per line.
  const std::string script = "source '" FACEDEBUG_DIST_DIR "/facedebug.bash'; COMP_WORDS=(" +
                             array + "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; " +
                             function + "; printf '%s\\n' \"${COMPREPLY[@]}\"";
  Child child({"/bin/bash", "-c", script}, sandbox.dir() + "/complete", {});
  EXPECT_EQ(child.wait(), 0) << child.err();
  std::set<std::string> offered;
  std::istringstream lines(child.out());
  for (std::string line; std::getline(lines, line);) {
    // With an empty COMPREPLY, printf still prints one newline, which must not count as an offer.
    if (!line.empty()) offered.insert(line);
  }
  return offered;
}

TEST(DistFilesTest, CompletionAndManPagesNameEverySubcommandAndOption) {
  Sandbox sandbox;
  const std::string client_help = helpOf(sandbox, {FACEDEBUG_BINARY});
  const std::set<std::string> subcommands = subcommandsOf(client_help);
  // Two names known to exist prove that the help text was parsed; an empty set would make the loop
  // below pass unseen.
  ASSERT_TRUE(subcommands.count("overrides") && subcommands.count("list"));
  const std::set<std::string> top = completions(sandbox, {"facedebug", ""});
  const std::string client_page = tools_test::readFile(FACEDEBUG_DIST_DIR "/facedebug.1");
  // The closing \b in the pattern keeps a longer name from standing in for a shorter one: an entry
  // for "listen" does not satisfy "list".
  for (const std::string& name : subcommands) {
    EXPECT_TRUE(top.count(name)) << "completion lacks " << name;
    // An entry of its own: ".TP" then the name in bold.
    EXPECT_TRUE(std::regex_search(client_page, std::regex("\\.TP\n\\.B[IR]? \"?" + name + "\\b")))
        << "facedebug.1 lacks " << name;
  }
  const std::set<std::string> global = completions(sandbox, {"facedebug", "--"});
  for (const std::string& option : optionsOf(client_help)) {
    EXPECT_TRUE(global.count(option)) << "completion lacks " << option;
    // The page is searched as roff source, where hyphens are written escaped, so "--out" is looked
    // up as "\-\-out".
    const std::string roff = std::regex_replace(option, std::regex("-"), "\\-");
    EXPECT_NE(client_page.find(roff), std::string::npos) << "facedebug.1 lacks " << option;
  }
  // Each subcommand's own options, where the completion knows the subcommand.
  for (const std::vector<std::string>& path : std::vector<std::vector<std::string>>{
           {"listen"}, {"drain"}, {"overrides", "get"}, {"overrides", "set"}, {"trace", "merge"}}) {
    // The same path is built twice, once to run the real binary and once as the words on a command
    // line. For {"overrides", "get"} the words are facedebug, overrides, get and "--", with the
    // last one, index 3, being completed.
    std::vector<std::string> args = {FACEDEBUG_BINARY};
    args.insert(args.end(), path.begin(), path.end());
    std::vector<std::string> words = {"facedebug"};
    words.insert(words.end(), path.begin(), path.end());
    words.push_back("--");
    const std::set<std::string> offered = completions(sandbox, words);
    // Checked in one direction: what --help lists must be offered, while extra offers are
    // accepted.
    for (const std::string& option : optionsOf(helpOf(sandbox, args))) {
      EXPECT_TRUE(offered.count(option)) << "completion of " << path.back() << " lacks " << option;
    }
  }

  const std::string daemon_page = tools_test::readFile(FACEDEBUG_DIST_DIR "/facedebugd.8");
  // The first word selects the daemon's completion function instead of the client's.
  const std::set<std::string> daemon_offered = completions(sandbox, {"facedebugd", "--"});
  for (const std::string& option : optionsOf(helpOf(sandbox, {FACEDEBUGD_BINARY}))) {
    EXPECT_TRUE(daemon_offered.count(option)) << "completion lacks " << option;
    const std::string roff = std::regex_replace(option, std::regex("-"), "\\-");
    EXPECT_NE(daemon_page.find(roff), std::string::npos) << "facedebugd.8 lacks " << option;
  }
}

TEST(DistFilesTest, TheSystemdUnitVerifies) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  Sandbox sandbox;
  // --man=no: the man pages are not installed where man would look during a build.
  Child verify({"/usr/bin/systemd-analyze", "verify", "--man=no", FACEDEBUGD_UNIT_FOR_TESTS},
               sandbox.dir() + "/verify", {});
  EXPECT_EQ(verify.wait(), 0) << verify.err();
  // Standard error must be empty too, so a warning printed along with a zero exit status still
  // fails the test.
  EXPECT_EQ(verify.err(), "");
  const std::string unit = tools_test::readFile(FACEDEBUGD_UNIT_FOR_TESTS);
  // The newlines on both sides require a whole line, so a commented-out "#Type=notify" does not
  // match. With this type systemd waits for the daemon's READY=1 before it counts the unit as
  // started.
  EXPECT_THAT(unit, ::testing::HasSubstr("\nType=notify\n"));
}

}  // namespace
