// The state file: what it keeps, how a damaged file is refused, and that saving leaves only
// the finished file behind.
#include "facedebugd/state_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "tools/process_support.h"

namespace facedebugd {
namespace {

using ::testing::HasSubstr;

// Writes real state files into a temporary directory made afresh for each fixture test, loads them
// back and compares the result, the message and the state. Sound states go out through
// saveStateFile, where an empty string means success and other text describes the failure. Damaged
// ones are built in memory by encodeState or withPayload and put in place by writeBytes. The
// directory listing then shows whether a save or a cleanup left anything it should not have.
Blob everyByte() {
  Blob blob(256);
  for (int i = 0; i < 256; ++i) blob[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  return blob;
}

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tools_test::makeTempDir("state_file_test");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/state";
  }
  void TearDown() override {
    DIR* dir = opendir(dir_.c_str());
    // gtest runs TearDown even after a fatal failure in SetUp, so the directory may never have
    // opened; the null check then ends the loop at once.
    while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
      // unlink does not remove directories, so a test that makes one has to remove it itself, or
      // the rmdir below fails.
      if (entry->d_name[0] != '.') unlink((dir_ + "/" + entry->d_name).c_str());
    }
    if (dir != nullptr) closedir(dir);
    rmdir(dir_.c_str());
  }
  // Names come in readdir order, which is unspecified, so a caller expecting several must sort
  // them. Hidden files are listed too.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    DIR* dir = opendir(dir_.c_str());
    while (dirent* entry = readdir(dir)) {
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") {
        names.push_back(entry->d_name);
      }
    }
    closedir(dir);
    return names;
  }
  // Truncation lets one case replace the last, and the stream closes on return, so the bytes are
  // on file before a load.
  void writeBytes(const std::vector<uint8_t>& bytes) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  std::string dir_;
  // Only a name after SetUp: no file exists there until a test makes one.
  std::string path_;
};

TEST_F(StateFileTest, EveryKindOfStateSurvivesASaveAndALoad) {
  OverridesState with_all;
  with_all.global = everyByte();
  // The ids reach the ends of the int32 range, and id 0 holds an empty blob that must come back as
  // an entry, not vanish.
  with_all.user = {{-1, {1}}, {0, {}}, {INT32_MAX, everyByte()}};
  with_all.combined = {{INT32_MIN, {9, 9}}, {10, {}}};
  OverridesState empty_global;
  empty_global.global = Blob{};  // present and empty, which differs from absent
  for (const OverridesState& state : {OverridesState{}, with_all, empty_global}) {
    ASSERT_EQ(saveStateFile(path_, state), "");
    OverridesState loaded;
    loaded.user[5] = {5};  // replaced whole by the load
    std::string error;
    ASSERT_EQ(loadStateFile(path_, &loaded, &error), LoadResult::kLoaded) << error;
    EXPECT_EQ(loaded, state);
  }
}

TEST_F(StateFileTest, SavingLeavesOnlyThePrivateTargetFile) {
  OverridesState state;
  state.global = Blob{1, 2, 3};
  ASSERT_EQ(saveStateFile(path_, state), "");
  // The second save has an existing target to replace, which the first did not.
  ASSERT_EQ(saveStateFile(path_, state), "");
  EXPECT_THAT(files(), ::testing::ElementsAre("state"));
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(StateFileTest, AMissingFileIsAnEmptyStart) {
  OverridesState state;
  // Filled beforehand so that the comparison shows the load clearing it.
  state.global = Blob{1};
  std::string error;
  EXPECT_EQ(loadStateFile(path_, &state, &error), LoadResult::kMissing);
  EXPECT_EQ(state, OverridesState{});
}

TEST_F(StateFileTest, ASaveIntoAMissingDirectoryNamesTheFailedCall) {
  const std::string error = saveStateFile(dir_ + "/absent/state", OverridesState{});
  EXPECT_THAT(error, HasSubstr("mkostemp"));
  EXPECT_THAT(error, HasSubstr(dir_ + "/absent/state"));
}

// Rewrites the payload and fixes the length and checksum, so that only the payload's own
// structure is wrong.
std::vector<uint8_t> withPayload(std::vector<uint8_t> payload) {
  std::vector<uint8_t> bytes = encodeState(OverridesState{});
  // Keeps the 20-byte header, with the length at 12 and the checksum at 16, and cuts off the empty
  // state's payload.
  bytes.resize(20);
  const auto put = [&](size_t at, uint32_t value) {
    // Little-endian: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
  };
  put(12, static_cast<uint32_t>(payload.size()));
  put(16, crc32(payload.data(), payload.size()));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// The damage function takes its bytes by value, so each case starts from the same good encoding;
// the reason need only be part of the message.
struct DamageCase {
  const char* name;
  std::function<std::vector<uint8_t>(std::vector<uint8_t>)> damage;
  const char* reason;
};

TEST_F(StateFileTest, ADamagedFileIsRefusedWithItsNameAndLeftAsItIs) {
  OverridesState state;
  state.global = Blob{1, 2, 3};
  state.user = {{4, {5, 6}}};
  const std::vector<uint8_t> good = encodeState(state);
  // Cases up to the flipped bit spoil the file around or within a valid payload. Later ones use
  // withPayload, because a wrong length or checksum would be reported before the payload's
  // structure.
  const DamageCase cases[] = {
      {"empty", [](auto) { return std::vector<uint8_t>{}; }, "bad magic"},
      {"magic", [](auto b) { b[0] ^= 1; return b; }, "bad magic"},
      {"version", [](auto b) { b[8] = 2; return b; }, "unsupported format version 2"},
      {"truncated", [](auto b) { b.pop_back(); return b; }, "truncated"},
      {"padded", [](auto b) { b.push_back(0); return b; }, "truncated or padded"},
      {"flipped bit", [](auto b) { b[b.size() - 1] ^= 0x10; return b; }, "checksum mismatch"},
      {"global flag 2", [](auto) { return withPayload({2, 0, 0, 0, 0, 0, 0, 0, 0}); }, "global flag"},
      {"blob past the end", [](auto) { return withPayload({1, 9, 0, 0, 0}); }, "global blob"},
      {"ids out of order",
       [](auto) {
         // Global flag 0, a count of 2, then id 5 and id 4, each with blob length 0, and a zero
         // count for the combined overrides. Only the descending ids are wrong.
         return withPayload({0, 2, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,
                             0, 0, 0, 0});
       },
       "user overrides"},
      {"trailing payload", [](auto) { return withPayload({0, 0, 0, 0, 0, 0, 0, 0, 0, 7}); },
       "trailing bytes"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> damaged = c.damage(good);
    writeBytes(damaged);
    OverridesState loaded;
    std::string error;
    EXPECT_EQ(loadStateFile(path_, &loaded, &error), LoadResult::kRefused);
    EXPECT_THAT(error, HasSubstr(path_));
    EXPECT_THAT(error, HasSubstr(c.reason));
    std::ifstream in(path_, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, damaged);
  }
}

TEST_F(StateFileTest, WhatIsNotARegularFileIsRefusedWithoutReadingIt) {
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir_ + "/directory").c_str(), 0700), 0);
  // A blocking open of a FIFO with no writer waits, and /dev/zero never ends, so a loader that
  // read them would hang.
  for (const std::string& target : {dir_ + "/fifo", std::string("/dev/zero"), dir_ + "/directory"}) {
    SCOPED_TRACE(target);
    // symlink fails if the name is taken, so the previous round's link goes first.
    unlink(path_.c_str());
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    OverridesState loaded;
    std::string error;
    EXPECT_EQ(loadStateFile(path_, &loaded, &error), LoadResult::kRefused);
    EXPECT_THAT(error, HasSubstr(path_ + " is not a regular file"));
  }
  unlink(path_.c_str());
  rmdir((dir_ + "/directory").c_str());
}

TEST_F(StateFileTest, AFailedWriteLeavesTheOldFileLoadable) {
  OverridesState old_state;
  old_state.global = Blob{1, 2, 3};
  ASSERT_EQ(saveStateFile(path_, old_state), "");
  OverridesState bigger;
  bigger.global = Blob(4096, 9);
  // Files may not grow past 1 KiB: the new state's write fails with EFBIG, as on a full disk.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process; ignored, it lets write return the error
  // instead.
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit drops, so raising it again needs no privilege.
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string error = saveStateFile(path_, bigger);
  // The limit and the handler are process-wide, so both are restored before any check can leave
  // the test.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_THAT(error, HasSubstr("write"));
  OverridesState loaded;
  std::string load_error;
  ASSERT_EQ(loadStateFile(path_, &loaded, &load_error), LoadResult::kLoaded) << load_error;
  EXPECT_EQ(loaded, old_state);
  EXPECT_THAT(files(), ::testing::ElementsAre("state"));
}

TEST_F(StateFileTest, AtStartOnlyTheLeftoversOfOurOwnSavesAreRemoved) {
  // Only the first name has exactly six characters after "state.tmp.", as mkostemp fills in; the
  // others have seven, none, another base name or no suffix.
  for (const char* name : {"state.tmp.Ab3xYz", "state.tmp.Ab3xYz7", "state.tmp.", "other.tmp.Ab3xYz",
                           "state"}) {
    tools_test::writeFile(dir_ + "/" + name, "x");
  }
  // This suffix also has six characters, so being a directory is all that spares it.
  ASSERT_EQ(mkdir((dir_ + "/state.tmp.DIRxyz").c_str(), 0700), 0);
  EXPECT_EQ(removeStaleTemporaries(path_), 1u);
  std::vector<std::string> left = files();
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ::testing::ElementsAre("other.tmp.Ab3xYz", "state", "state.tmp.",
                                           "state.tmp.Ab3xYz7", "state.tmp.DIRxyz"));
  rmdir((dir_ + "/state.tmp.DIRxyz").c_str());
}

TEST(Crc32Test, MatchesTheStandardCheckValue) {
  const char text[] = "123456789";
  // The length 9 leaves out the terminating null, which would change the checksum.
  EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
}

}  // namespace
}  // namespace facedebugd
