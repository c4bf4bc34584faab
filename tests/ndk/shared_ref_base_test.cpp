#include <ndk/binder_interface_utils.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

// Replaced global allocation functions record the addresses they hand out and take back
// while recording is on, so a test can tell the objects' class-specific malloc/free from the
// general allocator (which the shared-reference bookkeeping is expected to use).
namespace {
std::atomic<bool> g_recording{false};
std::mutex g_mutex;
std::vector<void*> g_global_news;
std::vector<void*> g_global_deletes;

void note(std::vector<void*>& list, void* p) {
  if (!g_recording.load() || p == nullptr) return;
  g_recording = false;  // the vector's own growth must not be recorded
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    list.push_back(p);
  }
  g_recording = true;
}
}  // namespace

// The executable's own references to the global operator new and delete are redirected here
// at link time (--wrap, see tests/CMakeLists.txt) rather than replaced: a sanitizer runtime
// that clang links in whole brings replacements of its own, which would clash.
extern "C" {
void* __real__Znwm(std::size_t size);
void __real__ZdlPv(void* p) noexcept;
void __real__ZdlPvm(void* p, std::size_t size) noexcept;

void* __wrap__Znwm(std::size_t size) {
  void* p = __real__Znwm(size);
  note(g_global_news, p);
  return p;
}
void __wrap__ZdlPv(void* p) noexcept {
  note(g_global_deletes, p);
  __real__ZdlPv(p);
}
void __wrap__ZdlPvm(void* p, std::size_t size) noexcept {
  note(g_global_deletes, p);
  __real__ZdlPvm(p, size);
}
}

namespace {

struct Lifecycle {
  int constructed = 0;
  int destroyed = 0;
};

class Counted : public ndk::SharedRefBase {
 public:
  explicit Counted(Lifecycle* observed, int payload = 0) : lifecycle(observed), value(payload) {
    ++lifecycle->constructed;
  }
  ~Counted() override { ++lifecycle->destroyed; }
  Lifecycle* const lifecycle;
  const int value;
};

class SharedRefBaseAllocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_global_news.clear();
    g_global_deletes.clear();
  }
  static void record(bool on) { g_recording = on; }
  static bool contains(const std::vector<void*>& list, const void* p) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::find(list.begin(), list.end(), p) != list.end();
  }
};

TEST_F(SharedRefBaseAllocationTest, CreateOwnsFromTheStartAndTheLastOwnerDestroysOnceWithFree) {
  Lifecycle lifecycle;
  record(true);
  std::shared_ptr<Counted> owner = ndk::SharedRefBase::create<Counted>(&lifecycle, 7);
  record(false);
  void* const object = owner.get();
  EXPECT_EQ(owner->value, 7);
  EXPECT_EQ(lifecycle.constructed, 1);
  EXPECT_EQ(owner.use_count(), 1);
  // The object itself is malloc'd, not taken from the general allocator; the shared
  // reference's bookkeeping is.
  EXPECT_FALSE(contains(g_global_news, object));
  EXPECT_FALSE(g_global_news.empty());

  record(true);
  owner.reset();
  record(false);
  EXPECT_EQ(lifecycle.destroyed, 1);
  EXPECT_FALSE(contains(g_global_deletes, object));
}

TEST(SharedRefBaseTest, RefsShareOneFamily) {
  Lifecycle lifecycle;
  std::shared_ptr<Counted> owner = ndk::SharedRefBase::create<Counted>(&lifecycle);
  std::shared_ptr<ndk::SharedRefBase> first = owner->ref();
  std::shared_ptr<Counted> second = owner->ref<Counted>();
  EXPECT_EQ(first, owner);
  EXPECT_EQ(second, owner);
  EXPECT_EQ(owner.use_count(), 3);

  owner.reset();
  first.reset();
  EXPECT_EQ(lifecycle.destroyed, 0);
  EXPECT_EQ(second.use_count(), 1);
  second.reset();
  EXPECT_EQ(lifecycle.destroyed, 1);
}

TEST(SharedRefBaseTest, FirstRefOfAPlainNewObjectBecomesItsOwner) {
  // This is how a binder's user data record takes an object that nobody owned yet.
  Lifecycle lifecycle;
  Counted* object = new Counted(&lifecycle);
  std::shared_ptr<Counted> owner = object->ref<Counted>();
  EXPECT_EQ(owner.get(), object);
  EXPECT_EQ(owner.use_count(), 1);
  owner.reset();
  EXPECT_EQ(lifecycle.destroyed, 1);
}

TEST(SharedRefBaseDeathTest, DestroyedWithoutAnyRef) {
  EXPECT_DEATH(
      {
        Lifecycle lifecycle;
        Counted unowned(&lifecycle);
      },
      "binder_interface_utils.*SharedRefBase: no ref created during lifetime");
}

TEST(SharedRefBaseDeathTest, DestroyedWhileStillOwned) {
  constexpr const char* kDoubleOwned =
      "binder_interface_utils.*SharedRefBase: destructed but still able to lock weak_ptr\\. "
      "Is this object double-owned\\?";
  EXPECT_DEATH(
      {
        Lifecycle lifecycle;
        std::shared_ptr<Counted> owner = ndk::SharedRefBase::create<Counted>(&lifecycle);
        delete owner.get();
      },
      kDoubleOwned);
  EXPECT_DEATH(
      {
        Lifecycle lifecycle;
        std::shared_ptr<Counted> owner = ndk::SharedRefBase::create<Counted>(&lifecycle);
        std::shared_ptr<Counted> unrelated(owner.get());
        unrelated.reset();
      },
      kDoubleOwned);
}

// Objects that the class's operator new did not allocate cannot be owned by a reference that
// deletes them: their first ref() (which asBinder() makes) stops the process and names the
// call to use instead.
TEST(SharedRefBaseDeathTest, FirstRefOfAnObjectNotMadeByCreate) {
  constexpr const char* kNotCreated =
      "binder_interface_utils.*make it with ndk::SharedRefBase::create";
  struct Case {
    const char* name;
    void (*misuse)();
  };
  const Case cases[] = {
      {"std::make_shared",
       [] {
         Lifecycle lifecycle;
         auto object = std::make_shared<Counted>(&lifecycle);
         (void)object->ref();
       }},
      {"stack object",
       [] {
         Lifecycle lifecycle;
         Counted object(&lifecycle);
         (void)object.ref();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.misuse(), kNotCreated);
  }
}

}  // namespace
