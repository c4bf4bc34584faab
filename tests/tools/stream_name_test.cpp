// The spool name a saved stream keeps, and every name that must not leave the output
// directory or break an output line.
#include <gtest/gtest.h>

#include "facedebug/stream_name.h"

namespace {

TEST(StreamNameTest, OnlyAPlainFileNameIsKept) {
  struct Case {
    const char* link_target;
    const char* name;
  };
  const Case cases[] = {
      {"/var/spool/facedebug/capture-7.bin", "capture-7.bin"},
      {"/spool/a (deleted)", "a"},       // removed since it was opened: still its name
      {"/spool/with space", "with space"},
      {"/spool/.hidden", ""},            // the listener's own partial files are hidden
      {"/spool/..", ""},
      {"/spool/.", ""},
      {"/spool/", ""},
      {"/spool/line\nbreak", ""},
      {"/spool/tab\there", ""},
      {"/spool/del\x7f", ""},
      {"pipe:[4242]", ""},
      {"socket:[7]", ""},
      {"relative/name", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link_target);
    EXPECT_EQ(facedebug_cli::safeStreamName(c.link_target), c.name);
  }
  EXPECT_EQ(facedebug_cli::safeStreamName("/s/" + std::string(255, 'n')), std::string(255, 'n'));
  EXPECT_EQ(facedebug_cli::safeStreamName("/s/" + std::string(256, 'n')), "");
}

}  // namespace
