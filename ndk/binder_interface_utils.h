// The class frame that every binder interface is built in.
//
//   ndk::SharedRefBase            reference-counted base; one family of shared references
//     ndk::ICInterface            asBinder, isRemote, dump, handleShellCommand
//       IFoo                      an interface (abstract)
//         ndk::BnCInterface<IFoo> stub base: makes the object's binder on demand
//         ndk::BpCInterface<IFoo> proxy base: holds the remote binder
//
// Objects are allocated with malloc, released with free and always reached through the
// shared references that SharedRefBase::create hands out.
//
// Example:
//   class MyFoo : public BnFoo { ... };                   // BnFoo : ndk::BnCInterface<IFoo>
//   std::shared_ptr<MyFoo> foo = ndk::SharedRefBase::create<MyFoo>();
//   ndk::SpAIBinder binder = foo->asBinder();             // same binder while it lives
//
// The binders made by a stub carry an ndk::ICInterface::ICInterfaceData as user data; its
// statics are the callbacks each interface registers with AIBinder_Class_define.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include <ndk/binder_auto_utils.h>

namespace ndk {

// Ties an object to exactly one family of shared references, created by its first ref().
//
// Make objects with ndk::SharedRefBase::create, never with std::make_shared. Destroying an
// object that never had ref(), destroying it while a strong reference of its family still
// exists (deleted directly, or owned by an unrelated shared_ptr), or asking an object that
// its class's operator new did not allocate (std::make_shared, the stack) for its first ref()
// (as asBinder() does) is a broken invariant and ends the process with a message naming it.
class SharedRefBase {
 public:
  SharedRefBase() = default;
  SharedRefBase(const SharedRefBase&) = delete;
  SharedRefBase& operator=(const SharedRefBase&) = delete;

  virtual ~SharedRefBase() {
    std::call_once(ref_once, [] {
      internal::fatalInvariant("binder_interface_utils", __LINE__,
                               "SharedRefBase: no ref created during lifetime");
    });
    // ref_once has run, so this only locks weak_self.
    if (ref() != nullptr) {
      internal::fatalInvariant(
          "binder_interface_utils", __LINE__,
          "SharedRefBase: destructed but still able to lock weak_ptr. Is this object "
          "double-owned?");
    }
    weak_self.reset();
  }

  // A strong reference in the object's one family. The first call creates the owning
  // reference. Call it first before the object is shared with other threads (create does):
  // a call racing with the very first one may return an empty reference.
  std::shared_ptr<SharedRefBase> ref() {
    std::shared_ptr<SharedRefBase> self = weak_self.lock();
    std::call_once(ref_once, [&] {
      // The owning reference deletes the object, which only works for memory that this
      // class's operator new handed out. An object made by std::make_shared lives inside the
      // make_shared block, which would then be freed twice; stop at once and say what to use.
      if (!madeByOwnOperatorNew()) {
        internal::fatalInvariant(
            "binder_interface_utils", __LINE__,
            "SharedRefBase: object not allocated by its class's operator new (std::make_shared, "
            "a stack or member object?); make it with ndk::SharedRefBase::create");
      }
      // Runs the virtual deleting destructor, hence the class-specific operator delete.
      self = std::shared_ptr<SharedRefBase>(this, [](SharedRefBase* object) { delete object; });
      weak_self = self;
    });
    return self;
  }

  // ref() converted to `T`, without any check.
  template <typename T>
  std::shared_ptr<T> ref() {
    return std::static_pointer_cast<T>(ref());
  }

  // Allocates and constructs a T and returns its owning reference, so the object is owned
  // from its first moment.
  template <typename T, typename... Args>
  static std::shared_ptr<T> create(Args&&... args) {
// The new-expression's own clean-up (should a constructor throw) pairs the class's operator
// new and delete, which GCC at -O3 takes for built-in ones; see operator delete below.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
    T* object = new T(std::forward<Args>(args)...);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    return object->template ref<T>();
  }

  // Objects live in malloc'd memory, behind a small header that marks the memory as this
  // operator's (what ref() checks). Running out of memory has no error path here: abort
  // rather than hand a null object to a constructor.
  static void* operator new(std::size_t size) {
    void* memory = malloc(kHeaderSize + size);
    if (memory == nullptr) abort();
    void* object = static_cast<char*>(memory) + kHeaderSize;
    const uintptr_t mark = markFor(reinterpret_cast<uintptr_t>(object));
    auto* header = static_cast<unsigned char*>(memory);
    for (std::size_t i = 0; i < sizeof(mark); ++i) {
      header[i] = static_cast<unsigned char>(mark >> (8 * i));
    }
    return object;
  }
// GCC pairs the malloc inside the class's own operator new with the built-in operator new and
// warns on the free below (a false positive); the pair here is malloc and free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
  static void operator delete(void* object) {
    if (object == nullptr) return;
    void* memory = static_cast<char*>(object) - kHeaderSize;
    // Cleared, so that this memory used again later is not taken for ours.
    memset(memory, 0, sizeof(uintptr_t));
    free(memory);
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

 private:
  // A header of malloc's own alignment keeps the object as aligned as malloc's memory.
  static constexpr std::size_t kHeaderSize = alignof(std::max_align_t);
  // Tied to the address, so a mark left in memory used again elsewhere does not match.
  // Takes the address as a number: the memory behind it is not an object yet.
  static uintptr_t markFor(uintptr_t address) { return address ^ uintptr_t{0x5368617265645262}; }
  // Reads the bytes before the object, which for an object that is not ours belong to
  // something else (a make_shared block, a stack frame): a plain byte read, kept out of the
  // address sanitizer's sight so that the misuse gets this message rather than a redzone report.
#if defined(__clang__) || defined(__GNUC__)
  __attribute__((no_sanitize("address")))
#endif
  bool madeByOwnOperatorNew() const {
    // The most derived object starts where operator new's memory did.
    const void* object = dynamic_cast<const void*>(this);
    const auto* header = static_cast<const unsigned char*>(object) - kHeaderSize;
    uintptr_t mark = 0;
    for (std::size_t i = 0; i < sizeof(mark); ++i) {
      mark |= static_cast<uintptr_t>(header[i]) << (8 * i);
    }
    return mark == markFor(reinterpret_cast<uintptr_t>(object));
  }

  std::once_flag ref_once;
  std::weak_ptr<SharedRefBase> weak_self;
};

// The root of every interface class.
class ICInterface : public SharedRefBase {
 public:
  ICInterface() = default;

  // The binder standing for this object: the stub's own (made on demand), a copy of a
  // proxy's remote binder, or an empty holder for an object with none.
  virtual SpAIBinder asBinder() = 0;
  virtual bool isRemote() = 0;
  // Serving implementations may override these; by default they do nothing.
  virtual binder_status_t dump(int /*fd*/, const char** /*args*/, uint32_t /*numArgs*/) {
    return STATUS_OK;
  }
  virtual binder_status_t handleShellCommand(int /*in*/, int /*out*/, int /*err*/,
                                             const char** /*argv*/, uint32_t /*argc*/) {
    return STATUS_OK;
  }

  // The user data of each binder a stub makes: one strong reference to the served object,
  // so the object lives at least as long as any of its binders.
  struct ICInterfaceData {
    std::shared_ptr<ICInterface> implementation;

    // AIBinder_Class_onCreate: `args` is the served object given to AIBinder_new, as an
    // ndk::ICInterface*. Its ref() creates the object's owning reference if it had none.
    static void* onCreate(void* args);
    // AIBinder_Class_onDestroy: deletes the record, releasing its reference.
    static void onDestroy(void* userData);
    // AIBinder_onDump: STATUS_DEAD_OBJECT without a local implementation.
    static binder_status_t onDump(AIBinder* binder, int fd, const char** args,
                                  uint32_t numArgs);
    // AIBinder_handleShellCommand: STATUS_DEAD_OBJECT without a local implementation.
    static binder_status_t handleShellCommand(AIBinder* binder, int in, int out, int err,
                                              const char** argv, uint32_t argc);
    // The local object behind `binder`; null for null, a remote binder or one that no stub
    // made. The reference keeps the object alive while the caller holds it.
    static std::shared_ptr<ICInterface> implementationOf(AIBinder* binder);
  };
};

inline void* ICInterface::ICInterfaceData::onCreate(void* args) {
  ICInterface* object = static_cast<ICInterface*>(args);
  return new ICInterfaceData{object->ref<ICInterface>()};
}

inline void ICInterface::ICInterfaceData::onDestroy(void* userData) {
  delete static_cast<ICInterfaceData*>(userData);
}

inline std::shared_ptr<ICInterface> ICInterface::ICInterfaceData::implementationOf(
    AIBinder* binder) {
  if (binder == nullptr) return nullptr;
  const auto* data = static_cast<const ICInterfaceData*>(AIBinder_getUserData(binder));
  if (data == nullptr) return nullptr;
  return data->implementation;
}

inline binder_status_t ICInterface::ICInterfaceData::onDump(AIBinder* binder, int fd,
                                                            const char** args,
                                                            uint32_t numArgs) {
  std::shared_ptr<ICInterface> object = implementationOf(binder);
  if (object == nullptr) return STATUS_DEAD_OBJECT;
  return object->dump(fd, args, numArgs);
}

inline binder_status_t ICInterface::ICInterfaceData::handleShellCommand(
    AIBinder* binder, int in, int out, int err, const char** argv, uint32_t argc) {
  std::shared_ptr<ICInterface> object = implementationOf(binder);
  if (object == nullptr) return STATUS_DEAD_OBJECT;
  return object->handleShellCommand(in, out, err, argv, argc);
}

// Stub base: the serving side's object. It keeps only a weak reference to its binder and
// makes a new one (through createBinder) once the old one has died, so at most one binder of
// the object is alive at a time.
template <typename INTERFACE>
class BnCInterface : public INTERFACE {
 public:
  BnCInterface() = default;
  ~BnCInterface() override = default;

  // Thread-safe: concurrent callers get one and the same binder.
  SpAIBinder asBinder() override;
  bool isRemote() override { return false; }

 protected:
  // A new binder of the interface's class for this object, one strong reference adopted.
  virtual SpAIBinder createBinder() = 0;

 private:
  std::mutex binder_mutex;
  ScopedWeakBinder weak_binder;  // guarded by binder_mutex
};

template <typename INTERFACE>
SpAIBinder BnCInterface<INTERFACE>::asBinder() {
  // Held through createBinder, so two callers never make two binders.
  std::lock_guard<std::mutex> lock(binder_mutex);
  SpAIBinder binder;
  if (weak_binder.get() != nullptr) {
    binder.reset(AIBinder_Weak_promote(weak_binder.get()));
    if (binder.get() != nullptr) return binder;
  }
  binder = createBinder();
  weak_binder.reset(AIBinder_Weak_new(binder.get()));
  return binder;
}

// Proxy base: stands for an object in another process and holds one strong reference to
// its binder for as long as it lives.
template <typename INTERFACE>
class BpCInterface : public INTERFACE {
 public:
  explicit BpCInterface(const SpAIBinder& binder) : remote_binder(binder) {}
  ~BpCInterface() override = default;

  SpAIBinder asBinder() override { return remote_binder; }
  bool isRemote() override { return AIBinder_isRemote(remote_binder.get()); }
  binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
    // A reference of its own keeps the binder alive for the call.
    SpAIBinder binder = remote_binder;
    return AIBinder_dump(binder.get(), fd, args, numArgs);
  }

 protected:
  // Proxy methods transact on this directly; they take no reference of their own.
  SpAIBinder remote_binder;
};

}  // namespace ndk
