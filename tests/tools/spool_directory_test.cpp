// The spool's checks at start: what is refused, and that the directory checked is the one
// used afterwards. Names of the log come out escaped.
#include "facedebugd/spool_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "facedebugd/printable_name.h"
#include "tools/process_support.h"

namespace facedebugd {
namespace {

using ::testing::HasSubstr;

class SpoolDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tools_test::makeTempDir("spool_directory_test");
    // makeTempDir() returns an empty string on failure, and the test's paths would then start at
    // the file system root. A fatal failure here keeps the test body from running.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    // Gives the owner full access again in case a test took it away, since removeTree() must list
    // the directory and unlink its entries.
    chmod(dir_.c_str(), 0700);
    tools_test::removeTree(dir_);
  }
  std::string dir_;
};

TEST_F(SpoolDirectoryTest, ALinkAFileAndAnUnstickyShareableParentAreRefused) {
  mkdir((dir_ + "/real").c_str(), 0755);
  // The target is relative to the link's own directory, so the link leads to a valid directory and
  // is refused for being a link, not for dangling.
  ASSERT_EQ(symlink("real", (dir_ + "/link").c_str()), 0);
  tools_test::writeFile(dir_ + "/file", "x");
  mkdir((dir_ + "/open").c_str(), 0777);
  // mkdir() applies the umask, which would turn 0777 into 0755 under 022; chmod() does not.
  chmod((dir_ + "/open").c_str(), 0777);
  mkdir((dir_ + "/open/spool").c_str(), 0755);
  mkdir((dir_ + "/sticky").c_str(), 0777);
  chmod((dir_ + "/sticky").c_str(), 01777);
  mkdir((dir_ + "/sticky/spool").c_str(), 0755);
  struct Case {
    const char* path;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"/real", ""},
      {"/sticky/spool", ""},
      {"/link", "is a symbolic link"},
      {"/file", "is not a directory"},
      {"/absent", "No such file"},
      {"/open/spool", "writable by group or others without the sticky bit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A new descriptor for each case, so one opened by an earlier case cannot satisfy or spoil the
    // checks.
    ndk::ScopedFileDescriptor spool;
    const std::string error = openSpoolDirectory(dir_ + c.path, &spool);
    if (c.error[0] == '\0') {
      EXPECT_EQ(error, "");
      EXPECT_TRUE((spool.get() >= 0));
    } else {
      EXPECT_THAT(error, HasSubstr(c.error));
      EXPECT_FALSE((spool.get() >= 0));
    }
  }
}

TEST(PrintableNameTest, ControlBytesAndThePercentSignAreEscaped) {
  EXPECT_EQ(printableName("plain name-1.bin"), "plain name-1.bin");
  // Left raw, the newline would make the rest of the name look like a separate log line.
  EXPECT_EQ(printableName("a\nstream b delivered"), "a%0Astream b delivered");
  EXPECT_EQ(printableName("\x1b[2J\a%"), "%1B[2J%07%25");
  // The explicit length is needed because the string starts with a NUL, where a plain C string
  // would end.
  EXPECT_EQ(printableName(std::string("\0\x7f\xff", 3)), "%00%7F%FF");
}

}  // namespace
}  // namespace facedebugd
