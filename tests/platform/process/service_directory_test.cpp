// The service directory: its checks, instance names, who gets to serve a name, connecting.
#include "process/service_directory.h"

#include <android/binder_manager.h>
#include <binder_host/services.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/descriptors.h"
#include "support/syslog_capture.h"

namespace binder_host {
namespace {

namespace fs = std::filesystem;

// A fresh temporary folder per test; the service directory is "services" inside it, not yet
// created.
class ServiceDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short and fixed, so that every socket path fits a Unix socket address.
    std::string pattern = "/tmp/binder-dir-test-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string
    // and is copied to root_ only afterwards. It creates the folder with mode 0700, which lets
    // root_ pass as the parent of the service directory.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    root_ = pattern;
    dir_path_ = root_ + "/services";
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw when something cannot be removed, so a
    // cleanup problem does not fail a test that has passed.
    fs::remove_all(root_, ignored);
  }

  // Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
  // one. A failed prepare is therefore reported, and the caller still gets the object. Two calls
  // give two independent objects on the same path, which the test of a busy name relies on.
  ServiceDirectory preparedDirectory() {
    ServiceDirectory dir(dir_path_);
    std::string why;
    EXPECT_EQ(dir.prepare(&why), ServiceError::kOk) << why;
    return dir;
  }

  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    // lstat reports a symbolic link as the link itself. If the call fails, the zeroed struct
    // yields mode 0, which matches no file type.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
  }

  std::string root_;
  std::string dir_path_;
};

// Sets the umask for one scope.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, and that is what the destructor puts back. The mask
  // belongs to the whole process, so files made by any other thread during the scope are affected
  // too.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; the tests pass
  // literals. The old value is copied, because setenv may invalidate the string that getenv
  // returned. A null value unsets the variable, while "" sets it to an empty text, and the tests
  // tell these two apart.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist before, so it is removed again and not
    // set to an empty text.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A socket bound at `path` and closed without ever having a lock: what a server that died
// leaves behind.
void leaveSocketBehind(const std::string& path) {
  // Closing a bound Unix socket does not remove its path, so the file stays when this descriptor
  // closes at the end of the function. A connect to it is then refused by the kernel.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_TRUE(fd.valid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because the copy below also takes the terminating NUL: a path of n characters
  // needs n + 1 bytes.
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
      << std::strerror(errno);
  ASSERT_EQ(::listen(fd.get(), 1), 0);
}

TEST(ServiceDirectoryPaths, DefaultPathFollowsTheEnvironment) {
  // Root's fallback is where no other user can make it first.
  const std::string fallback =
      ::geteuid() == 0 ? "/run/binder" : "/tmp/binder-" + std::to_string(::geteuid());
  constexpr DirectoryOwner kOwn = DirectoryOwner::kThisUser;
  struct Case {
    const char* service_dir;
    const char* runtime_dir;
    std::string expected;
    DirectoryOwner owner;
  } cases[] = {
      // Only a directory named explicitly may be another user's.
      {"/srv/binder-services", "/run/user/1", "/srv/binder-services", DirectoryOwner::kAnyOneUser},
      {"", "/run/user/1", "/run/user/1/binder", kOwn},
      {nullptr, "/run/user/1", "/run/user/1/binder", kOwn},
      {nullptr, "", fallback, kOwn},
      {nullptr, nullptr, fallback, kOwn},
  };
  // Both variables are set or unset in each round, so the environment the tests run in cannot
  // decide a result. The rows give the order of choice: BINDER_SERVICE_DIR as it stands, then
  // XDG_RUNTIME_DIR with "/binder" added, then the fallback. An empty value counts as unset in
  // both.
  for (const Case& c : cases) {
    ScopedEnv dir("BINDER_SERVICE_DIR", c.service_dir);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime_dir);
    const ServiceDirectory from_environment = ServiceDirectory::fromEnvironment();
    EXPECT_EQ(ServiceDirectory::defaultPath(), c.expected)
        << (c.service_dir ? c.service_dir : "(unset)") << " / "
        << (c.runtime_dir ? c.runtime_dir : "(unset)");
    EXPECT_EQ(from_environment.path(), c.expected);
    EXPECT_EQ(from_environment.owner(), c.owner) << c.expected;
  }
}

// The value is matched exactly. "Shared" and "0666" are not understood, and whatever is not
// understood gives the narrower access, so a typing mistake cannot open the sockets to other
// users.
TEST(ServiceDirectoryPaths, OnlySharedWidensTheSockets) {
  struct Case {
    const char* value;
    SocketAccess expected;
  } cases[] = {
      {nullptr, SocketAccess::kOwner}, {"", SocketAccess::kOwner},
      {"owner", SocketAccess::kOwner}, {"shared", SocketAccess::kShared},
      {"Shared", SocketAccess::kOwner}, {"0666", SocketAccess::kOwner},
  };
  for (const Case& c : cases) {
    ScopedEnv mode("BINDER_SERVICE_MODE", c.value);
    EXPECT_EQ(ServiceDirectory::accessFromEnvironment(), c.expected)
        << (c.value ? c.value : "(unset)");
  }
}

TEST(ServiceDirectoryPaths, TrailingSlashesAreDropped) {
  EXPECT_EQ(ServiceDirectory("/a/b//").path(), "/a/b");
  // The root directory is the exception: dropping its only slash would leave no path at all.
  EXPECT_EQ(ServiceDirectory("/").path(), "/");
}

TEST_F(ServiceDirectoryTest, CreatesTheDirectoryWithMode0700WhateverTheUmask) {
  // 0277 would leave mkdir's 0700 as 0500, where no socket could be made.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    // Declared inside the loop, so the previous mask is back before the next round sets its own.
    ScopedUmask umask(mask);
    ServiceDirectory dir(dir_path_);
    std::string why;
    ASSERT_EQ(dir.prepare(&why), ServiceError::kOk) << why;
    const mode_t mode = modeOf(dir_path_);
    EXPECT_TRUE(S_ISDIR(mode));
    EXPECT_EQ(mode & 07777, 0700u) << "umask " << mask;
    // Preparing again accepts the directory as it is.
    EXPECT_EQ(dir.prepare(&why), ServiceError::kOk) << why;
    // Without this the next mask would meet an existing directory, and prepare would accept it
    // instead of creating one. rmdir needs an empty directory, so it also shows that prepare puts
    // nothing inside.
    ASSERT_EQ(::rmdir(dir_path_.c_str()), 0);
  }
}

TEST_F(ServiceDirectoryTest, AcceptsAnExistingDirectoryOthersCanOnlyRead) {
  ASSERT_EQ(::mkdir(dir_path_.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask and chmod's is not: under a umask of 077 the line above would
  // give 0700. The same pair of calls appears wherever a test needs an exact mode.
  ASSERT_EQ(::chmod(dir_path_.c_str(), 0755), 0);
  ServiceDirectory dir(dir_path_);
  std::string why;
  EXPECT_EQ(dir.prepare(&why), ServiceError::kOk) << why;
  // A directory the user set up is left as it was.
  EXPECT_EQ(modeOf(dir_path_) & 07777, 0755u);
}

// A wait for a service that never comes ends in one log line that names it (escaped) and the
// wait, not in silence.
TEST_F(ServiceDirectoryTest, AWaitThatFindsNothingSaysWhatItWaitedForAndHowLong) {
  // Nothing creates this directory, so the lookup has nowhere to find the service and runs into
  // its time limit.
  ScopedEnv dir("BINDER_SERVICE_DIR", dir_path_.c_str());
  ScopedEnv wait("BINDER_SERVICE_WAIT_MS", "30");
  SyslogCapture log;
  // The name holds a real escape byte. In the expected text below, the doubled backslash stands
  // for the four visible characters \x1b, so a terminal showing the log does not act on the byte.
  EXPECT_EQ(AServiceManager_getService("test.absent/\x1b[1m"), nullptr);
  const std::vector<LogLine> lines = log.lines();
  // Exactly one line: however often the wait looks for the service, only the end of it is logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text,
            "binder: service test.absent/\\x1b[1m did not appear within 30 ms "
            "(BINDER_SERVICE_WAIT_MS)");
}

TEST_F(ServiceDirectoryTest, AClientFindsNothingInAMissingDirectoryAndMakesNone) {
  // Covers a missing last component and a missing parent. With kExistingOnly both are kNotFound,
  // whereas a prepare that may create reports the missing parent as kSystem.
  for (const std::string& path : {dir_path_, root_ + "/missing/services"}) {
    ServiceDirectory dir(path);
    std::string why;
    EXPECT_EQ(dir.prepare(&why, DirectoryCreation::kExistingOnly), ServiceError::kNotFound)
        << why;
    EXPECT_FALSE(fs::exists(path));
  }
  // One that exists is checked as a service would check it.
  ASSERT_EQ(::symlink(root_.c_str(), dir_path_.c_str()), 0);
  ServiceDirectory dir(dir_path_);
  std::string why;
  EXPECT_EQ(dir.prepare(&why, DirectoryCreation::kExistingOnly), ServiceError::kRefusedDirectory);
  EXPECT_NE(why.find("symbolic link"), std::string::npos) << why;
  ASSERT_EQ(::unlink(dir_path_.c_str()), 0);
  ASSERT_EQ(::mkdir(dir_path_.c_str(), 0700), 0);
  // The same object is prepared again after a refusal: an earlier failure does not stick to it.
  EXPECT_EQ(dir.prepare(&why, DirectoryCreation::kExistingOnly), ServiceError::kOk) << why;
}

TEST_F(ServiceDirectoryTest, AMissingParentIsASystemError) {
  ServiceDirectory dir(root_ + "/missing/services");
  std::string why;
  // Cleared first, so that the ENOENT checked below must come from prepare and not from an earlier
  // call.
  errno = 0;
  EXPECT_EQ(dir.prepare(&why), ServiceError::kSystem);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_NE(why.find("mkdir"), std::string::npos) << why;
  EXPECT_NE(why.find(root_ + "/missing/services"), std::string::npos) << why;
  // prepare creates the last component only and never the directories above it.
  EXPECT_FALSE(fs::exists(root_ + "/missing"));
}

TEST_F(ServiceDirectoryTest, RefusesDirectoriesOthersCouldPlantServicesIn) {
  // A directory a link points at is never changed through the link.
  const std::string good = root_ + "/good";
  ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
  // 0755 differs from the 0700 that prepare gives to a directory it makes. If prepare followed the
  // link and set the mode, the check at the end of this test would find 0700 here.
  ASSERT_EQ(::chmod(good.c_str(), 0755), 0);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. An ASSERT inside one
    // leaves only that lambda, and the loop then goes on to prepare whatever is there.
    void (*make)(const std::string& path, const std::string& good);
    const char* reason;
  } cases[] = {
      {"symbolic link to a good directory",
       [](const std::string& path, const std::string& target) {
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
       },
       "symbolic link"},
      {"world-writable",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
       },
       "writable by group or others (mode 0777)"},
      {"sticky and world-writable, as /tmp",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
         // The sticky bit does not excuse the service directory itself, since others could still
         // add sockets of their own. It does excuse the parent, as the test of parent modes shows.
         ASSERT_EQ(::chmod(path.c_str(), 01777), 0);
       },
       "writable by group or others"},
      {"group-writable",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(path.c_str(), 0770), 0);
       },
       "writable by group or others (mode 0770)"},
      {"regular file",
       [](const std::string& path, const std::string&) {
         // Mode 0600 gives group and others no write access, so the type of the file has to be the
         // reason for the refusal.
         UniqueFd fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
         ASSERT_TRUE(fd.valid());
       },
       "not a directory"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a path of its own, such as case0 and case1, so nothing has to be cleaned up
    // between them.
    const std::string path = root_ + "/case" + std::to_string(index++);
    c.make(path, good);
    ServiceDirectory dir(path);
    std::string why;
    EXPECT_EQ(dir.prepare(&why), ServiceError::kRefusedDirectory);
    EXPECT_NE(why.find(path), std::string::npos) << why;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
  EXPECT_EQ(modeOf(good) & 07777, 0755u);
}

TEST_F(ServiceDirectoryTest, RefusesAParentOthersCanWriteWithoutTheStickyBit) {
  // Write access for group or others is the mask 022: 0775 & 022 is 020 and 0757 & 022 is 002, so
  // either one is enough for a refusal. With the sticky bit, as in 01777, users who can write
  // there still cannot rename or remove an entry owned by someone else, so the service directory
  // stays in place.
  struct Case {
    mode_t parent_mode;
    bool refused;
  } cases[] = {
      {0777, true}, {0775, true}, {0757, true}, {01777, false}, {01770, false}, {0755, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "parent mode " << std::oct << c.parent_mode);
    const std::string parent = root_ + "/parent" + std::to_string(index++);
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(parent.c_str(), c.parent_mode), 0);
    ServiceDirectory dir(parent + "/services");
    std::string why;
    if (c.refused) {
      EXPECT_EQ(dir.prepare(&why), ServiceError::kRefusedDirectory);
      EXPECT_NE(why.find("its parent " + parent +
                         " is writable by group or others without the sticky bit"),
                std::string::npos)
          << why;
      // Refused before anything is made in it.
      EXPECT_TRUE(fs::is_empty(parent));
    } else {
      EXPECT_EQ(dir.prepare(&why), ServiceError::kOk) << why;
      EXPECT_EQ(modeOf(parent + "/services") & 07777, 0700u);
    }
  }
  // A path whose last component is not a name would have its parent checked wrongly.
  for (const std::string& path : {root_ + "/parent0/..", root_ + "/."}) {
    // For parent0/.. the text before the last slash names parent0, while the path really leads to
    // root_. The name is therefore refused before its parent matters.
    ServiceDirectory dir(path);
    std::string why;
    EXPECT_EQ(dir.prepare(&why), ServiceError::kRefusedDirectory) << path;
    EXPECT_NE(why.find("must end in a directory's name"), std::string::npos) << why;
  }
}

TEST_F(ServiceDirectoryTest, OnlyANamedDirectoryMayBeAnotherUsersAndThenOnlyItsOwnerMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  ASSERT_EQ(::mkdir(dir_path_.c_str(), 0700), 0);
  // Only root may give a directory to another uid, hence the skip above for other users.
  ASSERT_EQ(::chown(dir_path_.c_str(), 65534, 65534), 0);
  std::string why;
  // kAnyOneUser relaxes the rule about the owner and nothing else. fromEnvironment uses it only
  // for a path taken from BINDER_SERVICE_DIR.
  ServiceDirectory named(dir_path_, DirectoryOwner::kAnyOneUser);
  ASSERT_EQ(named.prepare(&why), ServiceError::kOk) << why;
  // Made by its owner, reached by another user: here root, as a client of that user's service.
  UniqueFd socket, lock, client;
  ASSERT_EQ(named.listen("theirs", SocketAccess::kShared, &socket, &lock, &why),
            ServiceError::kOk)
      << why;
  EXPECT_EQ(named.connect("theirs", &client, &why), ServiceError::kOk) << why;
  // The directory is left as its owner made it.
  EXPECT_EQ(modeOf(dir_path_) & 07777, 0700u);

  // 0730 lets the group write: 0730 & 022 is 020. The object was accepted a moment ago, so this
  // also shows that each prepare looks at the directory afresh.
  ASSERT_EQ(::chmod(dir_path_.c_str(), 0730), 0);
  EXPECT_EQ(named.prepare(&why), ServiceError::kRefusedDirectory);
  EXPECT_NE(why.find("writable by group or others (mode 0730)"), std::string::npos) << why;
}

TEST_F(ServiceDirectoryTest, RefusesADirectoryOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  ASSERT_EQ(::mkdir(dir_path_.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir_path_.c_str(), 65534, 65534), 0);
  // Built without an owner argument, this object demands a directory of the current user. The same
  // directory passes in the test before, where kAnyOneUser is given.
  ServiceDirectory dir(dir_path_);
  std::string why;
  EXPECT_EQ(dir.prepare(&why), ServiceError::kRefusedDirectory);
  // The message names the cause, and what would be accepted.
  EXPECT_NE(why.find("owned by another user (uid 65534); only a directory named in "
                     "BINDER_SERVICE_DIR may be another user's"),
            std::string::npos)
      << why;
}

TEST(ServiceDirectoryNames, RefusesNamesThatCouldLeaveTheDirectory) {
  struct Case {
    const char* name;
    // A std::string and not a C string, because one case has a NUL byte in the middle. A const
    // char* would end there, and "a" would be tested instead.
    std::string instance;
  } cases[] = {
      {"empty", ""},
      {"dot dot", ".."},
      {"dot dot inside", "a/../b"},
      {"dot dot at the end", "a/.."},
      {"dots inside a word", "a..b"},
      {"hidden", ".hidden"},
      {"single dot", "."},
      {"leading slash", "/etc/passwd"},
      {"newline", "a\nb"},
      {"space", "a b"},
      {"percent", "a%2Fb"},
      {"backslash", "a\\b"},
      {"nul byte", std::string("a\0b", 3)},
      {"high byte", "caf\xc3\xa9"},
      {"one byte too long", std::string(kMaxInstanceLength + 1, 'a')},
  };
  for (const Case& c : cases) {
    // The marker shows that a refusal leaves the output alone, so a caller never gets half of an
    // encoded name.
    std::string name = "untouched";
    std::string why;
    EXPECT_EQ(ServiceDirectory::fileNameFor(c.instance, &name, &why), ServiceError::kBadName)
        << c.name;
    EXPECT_EQ(name, "untouched") << c.name;
    EXPECT_NE(why.find("instance name"), std::string::npos) << c.name << ": " << why;
  }
  std::string name;
  // The limit is inclusive: exactly kMaxInstanceLength characters are accepted, and one more is
  // the refused case above. The reason argument may be left out.
  EXPECT_EQ(ServiceDirectory::fileNameFor(std::string(kMaxInstanceLength, 'a'),
                                         &name),
            ServiceError::kOk);
}

TEST(ServiceDirectoryNames, AllowedNamesMapToDistinctFileNamesWithoutSlashes) {
  // Letters, digits, '_', '-' and '.' stay as they are; the other characters here become '%' and
  // two upper-case hex digits, so '/' (0x2F) turns into "%2F". No two names can meet this way,
  // because '%' is refused in an instance name: "a/b" gives "a%2Fb", and nobody can ask for
  // "a%2Fb" directly.
  struct Case {
    const char* instance;
    const char* file_name;
  } cases[] = {
      {"com.example.IFoo/default", "com.example.IFoo%2Fdefault"},
      {"a/b", "a%2Fb"},
      {"a_b", "a_b"},
      {"a-b", "a-b"},
      {"a.b", "a.b"},
      {"a@b", "a%40b"},
      {"a:b", "a%3Ab"},
      {"a/", "a%2F"},
      {"a//b", "a%2F%2Fb"},
      {"AZaz09", "AZaz09"},
  };
  // Collects the names of all rows, so a collision between any two of them is caught, not only one
  // between neighbours.
  std::set<std::string> seen;
  for (const Case& c : cases) {
    std::string name;
    std::string why;
    ASSERT_EQ(ServiceDirectory::fileNameFor(c.instance, &name, &why), ServiceError::kOk)
        << c.instance << ": " << why;
    EXPECT_EQ(name, c.file_name);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_TRUE(seen.insert(name).second) << "two names share " << name;
  }
}

TEST(ServiceDirectoryNames, LongNamesGetStableShortFileNamesThatNeverCollide) {
  // Filler that makes the encoded names long enough to be shortened: 45 + 3 + 70 is 118
  // characters.
  const std::string base(70, 'a');
  // A shortened name keeps at most 47 readable characters, followed by '~' and 32 more. With 45
  // letters before it, "%2F" would end at 48 and is dropped; with 44 it ends at 47 and is kept.
  // The first two rows have the same length and differ only in their last character, so a tail
  // that ignored the cut-off part would give them the same name.
  struct Case {
    const char* name;
    std::string instance;
    std::string readable_prefix;  // what the file name starts with
  } cases[] = {
      {"just too long", std::string(ServiceDirectory::kMaxFileName + 1, 'a'), std::string(47, 'a')},
      {"same prefix, other end", std::string(ServiceDirectory::kMaxFileName, 'a') + "b",
       std::string(47, 'a')},
      {"longest", std::string(kMaxInstanceLength, 'z'), std::string(47, 'z')},
      // A cut that would fall inside "%2F" keeps the escape whole or drops it whole.
      {"escape at the cut", std::string(45, 'c') + "/" + base, std::string(45, 'c') + "~"},
      {"escape just before the cut", std::string(44, 'c') + "/" + base,
       std::string(44, 'c') + "%2F~"},
  };
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name;
    std::string again;
    ASSERT_EQ(ServiceDirectory::fileNameFor(c.instance, &name), ServiceError::kOk);
    // Server and client work out the file name separately, so the same instance must give the same
    // result on every call.
    ASSERT_EQ(ServiceDirectory::fileNameFor(c.instance, &again), ServiceError::kOk);
    EXPECT_EQ(name, again);
    EXPECT_LE(name.size(), ServiceDirectory::kMaxFileName);
    // rfind with position 0 can match only at the start, which makes it a test for a prefix.
    EXPECT_EQ(name.rfind(c.readable_prefix, 0), 0u) << name;
    // 33 is the '~' and the 32 characters after it; together with 47 readable ones that makes 80.
    EXPECT_EQ(name.size() - name.find('~'), 33u) << name;
    EXPECT_TRUE(seen.insert(name).second) << "two names share " << name;
  }
  // The longest name that fits is kept as it is.
  std::string name;
  const std::string fits(ServiceDirectory::kMaxFileName, 'a');
  ASSERT_EQ(ServiceDirectory::fileNameFor(fits, &name), ServiceError::kOk);
  EXPECT_EQ(name, fits);
}

TEST_F(ServiceDirectoryTest, ADeepDirectoryAndALongNameServeAndConnect) {
  // Far past a Unix socket address (107 bytes), directory and name alike.
  std::string deep = root_;
  // root_ has 27 characters and each round adds 41, so five levels give 232. Each level has mode
  // 0700, so the direct parent of the service directory passes the check on parents.
  while (deep.size() < 200) {
    deep += "/" + std::string(40, 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0) << std::strerror(errno);
  }
  const std::string instance = "com.example." + std::string(150, 'L') + "/default";
  ServiceDirectory dir(deep);
  std::string why;
  ASSERT_EQ(dir.prepare(&why), ServiceError::kOk) << why;
  UniqueFd socket, lock;
  ASSERT_EQ(dir.listen(instance, SocketAccess::kOwner, &socket, &lock, &why), ServiceError::kOk)
      << why;
  UniqueFd client;
  ASSERT_EQ(dir.connect(instance, &client, &why), ServiceError::kOk) << why;
  // connect has already succeeded, so a connection is waiting and accept returns at once.
  UniqueFd accepted(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(accepted.valid()) << std::strerror(errno);

  // The socket sits in the directory under its short name, and its lock file names the
  // instance in full.
  std::string file_name;
  ASSERT_EQ(ServiceDirectory::fileNameFor(instance, &file_name), ServiceError::kOk);
  EXPECT_TRUE(S_ISSOCK(modeOf(deep + "/" + file_name)));
  // Twice the expected length, so a record with something extra behind the name would fail the
  // comparison instead of being cut to fit.
  std::string recorded(2 * instance.size(), '\0');
  // The lock file is the socket's file name with a dot in front and ".lock" behind. It keeps the
  // full instance name, which cannot be recovered from a shortened file name.
  UniqueFd record(::open((deep + "/." + file_name + ".lock").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(record.valid());
  const ssize_t got = ::read(record.get(), recorded.data(), recorded.size());
  ASSERT_GE(got, 0);
  recorded.resize(static_cast<size_t>(got));
  EXPECT_EQ(recorded, instance);

  dir.remove(instance);
  EXPECT_FALSE(fs::exists(deep + "/" + file_name));
  // The listening descriptor is still open here. Removing the path is enough to make the service
  // unreachable for new clients.
  EXPECT_EQ(dir.connect(instance, &client), ServiceError::kNotFound);
}

TEST_F(ServiceDirectoryTest, TheCheckedDirectoryIsUsedEvenAfterItsPathIsSwapped) {
  ServiceDirectory dir = preparedDirectory();
  // Whoever could rename the directory away and put another in its place gets nothing from it.
  const std::string other = root_ + "/other";
  // prepare keeps hold of the directory it checked, and a rename does not break that hold. The
  // socket therefore lands in "moved", while the path now leads through a link to "other".
  ASSERT_EQ(::rename(dir_path_.c_str(), (root_ + "/moved").c_str()), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(other.c_str(), dir_path_.c_str()), 0);
  UniqueFd socket, lock;
  std::string why;
  ASSERT_EQ(dir.listen("name", SocketAccess::kOwner, &socket, &lock, &why), ServiceError::kOk)
      << why;
  EXPECT_TRUE(fs::is_empty(other));
  EXPECT_TRUE(fs::exists(root_ + "/moved/name"));
}

TEST_F(ServiceDirectoryTest, EveryUseBeforePrepareIsRefused) {
  ServiceDirectory dir(dir_path_);
  UniqueFd socket, lock;
  std::string why;
  // Cleared so that the EBADF below is known to come from listen.
  errno = 0;
  EXPECT_EQ(dir.listen("name", SocketAccess::kOwner, &socket, &lock, &why), ServiceError::kSystem);
  EXPECT_EQ(errno, EBADF);
  EXPECT_NE(why.find("not prepared"), std::string::npos) << why;
  EXPECT_EQ(dir.connect("name", &socket, &why), ServiceError::kSystem);
  // Starts with one element, so the check for empty shows that list clears its output even when it
  // fails.
  std::vector<ListedService> services(1);
  EXPECT_EQ(dir.list(&services, &why), ServiceError::kSystem);
  EXPECT_TRUE(services.empty());
  // A refused use does not create the directory as a side effect.
  EXPECT_FALSE(fs::exists(dir_path_));
}

TEST_F(ServiceDirectoryTest, SocketModesFollowTheAccessWhateverTheUmask) {
  ServiceDirectory dir = preparedDirectory();
  ScopedUmask umask(022);  // would turn a plain 0666 into 0644
  struct Case {
    const char* instance;
    SocketAccess access;
    mode_t mode;
  } cases[] = {
      {"owner/only", SocketAccess::kOwner, 0600},
      {"shared/one", SocketAccess::kShared, 0666},
  };
  for (const Case& c : cases) {
    UniqueFd socket, lock;
    std::string why;
    ASSERT_EQ(dir.listen(c.instance, c.access, &socket, &lock, &why), ServiceError::kOk) << why;
    std::string file_name;
    ASSERT_EQ(ServiceDirectory::fileNameFor(c.instance, &file_name), ServiceError::kOk);
    const mode_t mode = modeOf(dir_path_ + "/" + file_name);
    EXPECT_TRUE(S_ISSOCK(mode)) << c.instance;
    EXPECT_EQ(mode & 07777, c.mode) << c.instance;
    // The lock file is 0600 even beside a shared socket: clients need the socket, and only a
    // server has to open the lock.
    EXPECT_EQ(modeOf(dir_path_ + "/." + file_name + ".lock") & 07777, 0600u) << c.instance;
    // Close-on-exec keeps both descriptors out of programs that the server starts. An inherited
    // listener would keep the socket open there after the server itself had ended.
    EXPECT_NE(::fcntl(socket.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(lock.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
}

TEST_F(ServiceDirectoryTest, ConnectsToAListeningServiceAndSeesWhoConnected) {
  ServiceDirectory dir = preparedDirectory();
  UniqueFd listener, lock;
  std::string why;
  ASSERT_EQ(dir.listen("com.example.IFoo/default", SocketAccess::kOwner, &listener, &lock, &why),
            ServiceError::kOk)
      << why;

  // A client in another process, so that the credentials cannot be this process's by accident.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    UniqueFd client;
    if (dir.connect("com.example.IFoo/default", &client) != ServiceError::kOk) ::_exit(1);
    uid_t uid = 0;
    pid_t server = 0;
    if (!peerCredentials(client.get(), &uid, &server)) ::_exit(2);
    // Seen from the client, the peer is the process that called listen, which here is the parent
    // of this child.
    if (server != ::getppid() || uid != ::geteuid()) ::_exit(3);
    char byte = 0;
    if (::read(client.get(), &byte, 1) != 1) ::_exit(4);  // wait for the server's check
    ::_exit(0);
  }
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid()) << std::strerror(errno);
  uid_t uid = 0;
  pid_t pid = 0;
  ASSERT_TRUE(peerCredentials(accepted.get(), &uid, &pid));
  EXPECT_EQ(uid, ::getuid());
  EXPECT_EQ(pid, child);
  // Releases the child, which blocks in read until this byte arrives. It has to come before
  // waitpid, or each process would wait for the other.
  ASSERT_EQ(::write(accepted.get(), "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ServiceDirectoryTest, ConnectingToNothingIsNotFound) {
  ServiceDirectory dir = preparedDirectory();
  // Taken before the failing connects and compared at the end, so a descriptor left open on a
  // failure path is noticed.
  const int fds = test_support::openFdCount();
  UniqueFd socket;
  std::string why;
  EXPECT_EQ(dir.connect("nobody/home", &socket, &why), ServiceError::kNotFound);
  EXPECT_FALSE(socket.valid());

  // A socket whose server died is no service either.
  leaveSocketBehind(dir_path_ + "/dead%2Fserver");
  EXPECT_EQ(dir.connect("dead/server", &socket, &why), ServiceError::kNotFound);
  // The reason gives the file name as it stands in the directory, with "%2F" for the slash.
  EXPECT_NE(why.find("dead%2Fserver"), std::string::npos) << why;
  EXPECT_EQ(test_support::openFdCount(), fds);
}

TEST_F(ServiceDirectoryTest, ASocketLeftBehindIsTakenOver) {
  ServiceDirectory dir = preparedDirectory();
  const std::string instance = "left/behind";
  std::string file_name;
  ASSERT_EQ(ServiceDirectory::fileNameFor(instance, &file_name), ServiceError::kOk);
  struct Case {
    const char* name;
    void (*leave)(const ServiceDirectory& dir, const std::string& instance,
                  const std::string& socket_path);
  } cases[] = {
      {"a socket bound without the lock",
       [](const ServiceDirectory&, const std::string&, const std::string& socket_path) {
         leaveSocketBehind(socket_path);
       }},
      {"a server process that exited without cleaning up",
       [](const ServiceDirectory& d, const std::string& name, const std::string&) {
         // _exit skips the destructors, but the kernel still closes the descriptors and thereby
         // gives up the lock. What stays on disk is the socket and the lock file, which nobody
         // holds.
         const pid_t child = ::fork();
         ASSERT_GE(child, 0);
         if (child == 0) {
           UniqueFd socket, lock;
           ::_exit(d.listen(name, SocketAccess::kOwner, &socket, &lock) == ServiceError::kOk
                       ? 0
                       : 1);
         }
         int status = 0;
         // Once the child has been reaped its lock is gone, so the listen that follows cannot find
         // the name still in use.
         ASSERT_EQ(::waitpid(child, &status, 0), child);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
       }},
  };
  const std::string socket_path = dir_path_ + "/" + file_name;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.leave(dir, instance, socket_path);
    // An ASSERT inside the leave functions does not stop this test. Checking here that a socket
    // was really left keeps the round from passing on an empty directory.
    ASSERT_TRUE(fs::exists(fs::symlink_status(socket_path)));

    UniqueFd listener, lock;
    std::string why;
    ASSERT_EQ(dir.listen(instance, SocketAccess::kOwner, &listener, &lock, &why),
              ServiceError::kOk)
        << why;
    // A successful connect alone would not show which socket answered, so the accept on the new
    // listener below settles it.
    UniqueFd client;
    EXPECT_EQ(dir.connect(instance, &client, &why), ServiceError::kOk) << why;
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK));
    EXPECT_TRUE(accepted.valid()) << "the client reached another socket";
    // The service stops: its socket goes, and the next round leaves another behind.
    dir.remove(instance);
    EXPECT_EQ(dir.connect(instance, &client), ServiceError::kNotFound);
  }
}

TEST_F(ServiceDirectoryTest, ALiveServerKeepsItsName) {
  ServiceDirectory dir = preparedDirectory();
  UniqueFd first_socket, first_lock;
  ASSERT_EQ(dir.listen("busy", SocketAccess::kOwner, &first_socket, &first_lock),
            ServiceError::kOk);

  // A second server, here through another open of the lock file, as another process would.
  ServiceDirectory other = preparedDirectory();
  // Counted after the second object is prepared, since that object holds a descriptor of its own.
  const int fds = test_support::openFdCount();
  UniqueFd socket, lock;
  std::string why;
  EXPECT_EQ(other.listen("busy", SocketAccess::kOwner, &socket, &lock, &why),
            ServiceError::kInUse);
  EXPECT_NE(why.find("live process"), std::string::npos) << why;
  // A refused listen hands out neither descriptor, and the count below shows that it keeps none
  // open itself.
  EXPECT_FALSE(socket.valid());
  EXPECT_FALSE(lock.valid());
  EXPECT_EQ(test_support::openFdCount(), fds);

  // The first server's socket is untouched: clients still reach it.
  UniqueFd client;
  ASSERT_EQ(dir.connect("busy", &client), ServiceError::kOk);
  UniqueFd accepted(::accept4(first_socket.get(), nullptr, nullptr, SOCK_NONBLOCK));
  EXPECT_TRUE(accepted.valid());

  // Once the first server is gone, the name is free.
  first_lock.reset();
  first_socket.reset();
  EXPECT_EQ(other.listen("busy", SocketAccess::kOwner, &socket, &lock, &why), ServiceError::kOk)
      << why;
}

TEST_F(ServiceDirectoryTest, ANameServedByAnotherProcessIsInUseUntilItExits) {
  ServiceDirectory dir = preparedDirectory();
  // Two pipes take the place of sleeps: on "ready" the child reports that it has the name, on
  // "release" the parent tells it to exit. Each side closes the ends it does not use. The child
  // must drop its copy of release[1], because read sees the end of the pipe only after the last
  // write end is closed.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    UniqueFd socket, lock;
    const char ok =
        dir.listen("held", SocketAccess::kOwner, &socket, &lock) == ServiceError::kOk ? 1 : 0;
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    char byte;
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);  // no cleanup: the socket stays behind
  }
  ::close(ready[1]);
  ::close(release[0]);
  char ok = 0;
  // Blocks until the child has tried to listen. If the child dies first, read returns 0 instead of
  // hanging, because the parent has closed its own copy of the write end.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);

  UniqueFd socket, lock;
  EXPECT_EQ(dir.listen("held", SocketAccess::kOwner, &socket, &lock), ServiceError::kInUse);

  ::close(release[1]);
  int status = 0;
  // Closing the release pipe only asks the child to leave. Its lock is certain to be gone once
  // waitpid has returned.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  std::string why;
  EXPECT_EQ(dir.listen("held", SocketAccess::kOwner, &socket, &lock, &why), ServiceError::kOk)
      << why;
}

// The name "a" uses the files "a" and ".a.lock", the name "a.lock" uses "a.lock" and
// ".a.lock.lock". They cannot meet, because an instance name may not start with a dot.
TEST_F(ServiceDirectoryTest, SocketAndLockFileNamesNeverCollide) {
  ServiceDirectory dir = preparedDirectory();
  // "a.lock" is the socket of one name and could be mistaken for the lock of "a".
  UniqueFd socket_a, lock_a, socket_b, lock_b;
  std::string why;
  ASSERT_EQ(dir.listen("a", SocketAccess::kOwner, &socket_a, &lock_a, &why), ServiceError::kOk)
      << why;
  EXPECT_EQ(dir.listen("a.lock", SocketAccess::kOwner, &socket_b, &lock_b, &why),
            ServiceError::kOk)
      << why;
  // Both names are still held and both still served.
  UniqueFd socket, lock;
  EXPECT_EQ(dir.listen("a", SocketAccess::kOwner, &socket, &lock), ServiceError::kInUse);
  EXPECT_EQ(dir.listen("a.lock", SocketAccess::kOwner, &socket, &lock), ServiceError::kInUse);
  UniqueFd client;
  EXPECT_EQ(dir.connect("a", &client, &why), ServiceError::kOk) << why;
  EXPECT_EQ(dir.connect("a.lock", &client, &why), ServiceError::kOk) << why;
}

TEST_F(ServiceDirectoryTest, AServerThatDoesNotAcceptCannotHangItsClients) {
  ServiceDirectory dir = preparedDirectory();
  // A hostile server: backlog 0, never accepts. One pending connection fills it.
  UniqueFd server(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir_path_ + "/stuck";
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The socket is bound by hand because the test needs a backlog of 0, and
  // ServiceDirectory::listen has no argument for one.
  ASSERT_EQ(::listen(server.get(), 0), 0);

  std::vector<UniqueFd> pending;
  // Counted with the server socket already open, so only what connect opens can change the number.
  const int fds = test_support::openFdCount();
  ServiceError last = ServiceError::kOk;
  // The kernel admits backlog + 1 connections; the next one waits for the time-out.
  for (int i = 0; i < 4 && last == ServiceError::kOk; ++i) {
    // Closed at the end of each round unless it is moved into pending, so a failed attempt should
    // leave the count as it was.
    UniqueFd client;
    errno = 0;
    last = dir.connect("stuck", &client, nullptr, std::chrono::milliseconds(50));
    if (last == ServiceError::kOk) {
      // A connected socket blocks without limit again, for the transport.
      timeval limit{};
      // On Linux the send time-out also limits how long a Unix socket waits in connect. Zero means
      // no limit, so the 50 ms must not stay on a socket that is handed to the caller.
      socklen_t length = sizeof(limit);
      ASSERT_EQ(::getsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, &length), 0);
      EXPECT_EQ(limit.tv_sec, 0);
      EXPECT_EQ(limit.tv_usec, 0);
      // Kept open until the end, so that the final count can tell these sockets from leaked ones.
      pending.push_back(std::move(client));
    }
  }
  EXPECT_EQ(last, ServiceError::kSystem);
  // The time-out shows up as EAGAIN. It is read before openFdCount runs, since later calls may
  // change errno.
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(test_support::openFdCount(), fds + static_cast<int>(pending.size()));
}

// Publishes `instance` in a child process that then exits without removing anything: the
// socket and the lock file's record stay, as after a crash.
void publishAndDie(const ServiceDirectory& dir, const std::string& instance) {
  // The child inherits the prepared directory across fork and can listen without preparing it
  // again.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    UniqueFd socket, lock;
    ::_exit(dir.listen(instance, SocketAccess::kOwner, &socket, &lock) == ServiceError::kOk ? 0
                                                                                          : 1);
  }
  int status = 0;
  // After this the child no longer holds its lock, so a listing made next finds the service dead
  // and not still closing.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Turns an entry into one line of text, so that whole listings can be compared as strings and a
// mismatch is readable in the test output.
std::string describeListed(const ListedService& s) {
  return s.instance + (s.live ? " live" : " stale") + " pid " + std::to_string(s.pid) + " uid " +
         std::to_string(s.uid);
}

// Keeps the order in which list returned the entries, so the comparisons also check that order.
std::vector<std::string> listed(const ServiceDirectory& dir) {
  std::vector<ListedService> services;
  std::string why;
  EXPECT_EQ(dir.list(&services, &why), ServiceError::kOk) << why;
  std::vector<std::string> lines;
  for (const ListedService& s : services) lines.push_back(describeListed(s));
  return lines;
}

TEST_F(ServiceDirectoryTest, ListsEachServiceByItsFullNameLiveOrStaleInADeepDirectory) {
  // Past a Unix socket address, so that only probes through the held directory reach them.
  std::string deep = root_;
  while (deep.size() < 200) {
    deep += "/" + std::string(40, 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0) << std::strerror(errno);
  }
  ServiceDirectory dir(deep);
  std::string why;
  ASSERT_EQ(dir.prepare(&why), ServiceError::kOk) << why;

  // Over 120 characters each, so these names are shortened on disk, and only the record in the
  // lock file can give them back in full.
  const std::string live_long = "com.example.ILive/" + std::string(120, 'L');
  const std::string dead_long = "com.example.IDead/" + std::string(120, 'D');
  const std::string misrecorded = "com.example.IMis/" + std::string(120, 'M');
  UniqueFd live_socket, live_lock, short_socket, short_lock;
  ASSERT_EQ(dir.listen(live_long, SocketAccess::kOwner, &live_socket, &live_lock, &why),
            ServiceError::kOk)
      << why;
  ASSERT_EQ(dir.listen("a@b:c/default", SocketAccess::kOwner, &short_socket, &short_lock, &why),
            ServiceError::kOk)
      << why;
  publishAndDie(dir, dead_long);
  publishAndDie(dir, "left/behind");
  publishAndDie(dir, misrecorded);
  // A record that does not encode to its socket's file name (torn, or left by something else)
  // is not believed: the shortened file name is all there is to show.
  std::string misrecorded_file;
  ASSERT_EQ(ServiceDirectory::fileNameFor(misrecorded, &misrecorded_file), ServiceError::kOk);
  {
    UniqueFd record(::open((deep + "/." + misrecorded_file + ".lock").c_str(),
                           O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_TRUE(record.valid());
    // The text is a valid instance name, but it encodes to "left%2Fbehind" and not to the file
    // this lock belongs to. Believing it would list "left/behind" twice and hide the real entry.
    ASSERT_EQ(::write(record.get(), "left/behind", 11), 11);
  }
  // The file name with its "%2F" turned back into a slash: the part after the escape starts 3
  // characters past its beginning, and '~' with the 32 characters after it stays visible.
  const std::string shown_misrecorded =
      "com.example.IMis/" + misrecorded_file.substr(misrecorded_file.find("%2F") + 3);

  const std::string me = " pid " + std::to_string(::getpid()) + " uid " +
                         std::to_string(::geteuid());
  // No process answers for a stale socket, so its pid is -1. The uid is still reported.
  const std::string owner = " pid -1 uid " + std::to_string(::geteuid());
  std::vector<std::string> expected = {
      "a@b:c/default live" + me,
      dead_long + " stale" + owner,
      shown_misrecorded + " stale" + owner,
      live_long + " live" + me,
      "left/behind stale" + owner,
  };
  // The rows above are grouped by meaning. The listing comes back in order of name, which for
  // these entries is the order of the text lines as well.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed(dir), expected);
  // Listing connects to each live socket: one connection each, nothing else.
  UniqueFd probe(::accept4(live_socket.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  EXPECT_TRUE(probe.valid());
}

TEST_F(ServiceDirectoryTest, ListingLeavesOutWhatIsNoServiceAndCountsAFullBacklogAsLive) {
  ServiceDirectory dir = preparedDirectory();
  // No instance encodes to any of these.
  for (const char* name : {"lower%2fhex", "two..dots", "a space~0123", "%41"}) {
    // "lower%2fhex" has lower-case hex digits, "two..dots" has a double dot and "a space~0123" a
    // plain space. "%41" would decode to "A", but "A" is stored unescaped, so encoding it again
    // does not give this file name.
    leaveSocketBehind(dir_path_ + "/" + name);
  }
  // Names with a leading dot belong to the lock files, so a socket there is no service.
  leaveSocketBehind(dir_path_ + "/.hidden");
  // The one entry here that is a proper service name, though stale. It shows that the listing
  // skips the others by their names and does not drop everything without a server.
  leaveSocketBehind(dir_path_ + "/plain%2Fname");
  // The folder, the file and the fifo have names that an instance could have, so they must be left
  // out for not being sockets.
  ASSERT_EQ(::mkdir((dir_path_ + "/folder").c_str(), 0700), 0);
  { UniqueFd file(::open((dir_path_ + "/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); }
  ASSERT_EQ(::mkfifo((dir_path_ + "/fifo").c_str(), 0600), 0);

  // A server that never accepts, its backlog full: slow, not gone.
  UniqueFd stuck(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir_path_ + "/stuck";
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(stuck.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(stuck.get(), 0), 0);
  std::vector<UniqueFd> pending;
  // Fills the queue until a connect fails. The probe made by the listing then meets a full backlog
  // too.
  for (int i = 0; i < 4; ++i) {
    UniqueFd client;
    std::string why;
    if (dir.connect("stuck", &client, &why, std::chrono::milliseconds(50)) != ServiceError::kOk) {
      break;
    }
    pending.push_back(std::move(client));
  }

  const std::string uid = std::to_string(::geteuid());
  // The full backlog still proves that somebody listens, so "stuck" is live. The probe never got a
  // connection whose peer it could ask, which leaves the pid at -1.
  EXPECT_EQ(listed(dir), (std::vector<std::string>{"plain/name stale pid -1 uid " + uid,
                                                   "stuck live pid -1 uid " + uid}));
}

void collectListed(const ABinderHost_ListedService* service, void* cookie) {
  // Copies the name into the vector behind the cookie, so nothing of the service entry is needed
  // once the callback has returned.
  static_cast<std::vector<std::string>*>(cookie)->push_back(service->instance);
}

TEST_F(ServiceDirectoryTest, TheCInterfaceListsTheEnvironmentsDirectoryOrSaysWhyNot) {
  // The C function takes no directory, so the environment is the only way to point it at this
  // test's folder.
  ScopedEnv env("BINDER_SERVICE_DIR", dir_path_.c_str());
  std::vector<std::string> names;
  // A null callback is an error even though there is nothing to list yet.
  EXPECT_EQ(ABinderHost_listServices(nullptr, &names), STATUS_UNEXPECTED_NULL);
  // Nothing published yet, and listing makes no directory.
  EXPECT_EQ(ABinderHost_listServices(&collectListed, &names), STATUS_OK);
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(fs::exists(dir_path_));

  // From here on the directory exists. This object is only the server's side;
  // ABinderHost_listServices looks the directory up again on each call.
  ServiceDirectory dir = preparedDirectory();
  UniqueFd socket, lock;
  ASSERT_EQ(dir.listen("x/default", SocketAccess::kOwner, &socket, &lock), ServiceError::kOk);
  EXPECT_EQ(ABinderHost_listServices(&collectListed, &names), STATUS_OK);
  EXPECT_EQ(names, std::vector<std::string>{"x/default"});

  // The server's directory was accepted earlier and its service still runs. The listing does its
  // own check and turns the changed mode into STATUS_PERMISSION_DENIED.
  ASSERT_EQ(::chmod(dir_path_.c_str(), 0777), 0);
  // The callback only appends, so without this "x/default" from the call before would still be
  // there and the check for empty would fail.
  names.clear();
  // Refused, not listed: anyone could have planted a socket there. (The reason is logged, and
  // facedebug's test sees it.)
  EXPECT_EQ(ABinderHost_listServices(&collectListed, &names), STATUS_PERMISSION_DENIED);
  EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace binder_host
