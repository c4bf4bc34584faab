// Owning holders for the handles of the binder C interface.
//
// Each holder owns exactly one platform resource and releases it with the platform's own
// release function when it is destroyed or reset:
//   ndk::SpAIBinder           one strong reference to an AIBinder   (AIBinder_decStrong)
//   ndk::ScopedStatus         one AStatus                           (AStatus_delete)
//   ndk::ScopedWeakBinder     one AIBinder_Weak                     (AIBinder_Weak_delete)
//   ndk::ScopedFileDescriptor one open file descriptor, -1 if empty (close)
//
// Example:
//   ndk::SpAIBinder binder(AIBinder_new(clazz, object));  // adopts the new reference
//   ndk::SpAIBinder other = binder;                        // AIBinder_incStrong
//   ndk::ScopedStatus status(AStatus_newOk());
//   if (!status.isOk()) { ... }
//   ndk::ScopedFileDescriptor fd(open("/dev/null", O_RDONLY));  // closed when fd goes
//
// The holders are not locked: one holder is used by one thread at a time. A broken
// ownership invariant ends the process through the C library's __assert.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#include <assert.h>
#include <errno.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#if !defined(__BIONIC__)
// glibc declares __assert only when NDEBUG is unset; the holders need it in every build.
extern "C" void __assert(const char* assertion, const char* file, int line) noexcept
    __attribute__((__noreturn__));
#endif

namespace ndk {
namespace internal {

// Ends the process for a broken invariant of our own. `file` is the bare name of the header
// that holds the check; the message shows up in the abort text on either C library.
[[noreturn]] inline void fatalInvariant(const char* file, int line, const char* message) {
#if defined(__BIONIC__)
  __assert(file, line, message);
#else
  __assert(message, file, line);
#endif
}

}  // namespace internal

// Owns one strong reference to a binder, or nothing (null).
//
// There are deliberately no move operations: a temporary is copied (AIBinder_incStrong) and
// then releases its own reference, so each holder always owns exactly the reference it
// counts.
class SpAIBinder {
 public:
  SpAIBinder() = default;
  // Takes over one strong reference that the caller already owns; no AIBinder_incStrong.
  explicit SpAIBinder(AIBinder* adopted) : binder(adopted) {}
  SpAIBinder(const SpAIBinder& other) { *this = other; }
  SpAIBinder& operator=(const SpAIBinder& other) {
    if (this == &other) return *this;
    // Also for null: the platform ignores it, and the copy stays one call regardless.
    AIBinder_incStrong(other.binder);
    reset(other.binder);
    return *this;
  }
  ~SpAIBinder() { reset(); }

  // Releases the held reference and adopts `adopted` (no AIBinder_incStrong).
  //
  // AIBinder_decStrong can run arbitrary code (the binder's destroy callback). If this
  // holder changed meanwhile, someone else used it concurrently and a reference is already
  // lost or doubled: end the process rather than go on with a wrong count.
  void reset(AIBinder* adopted = nullptr) {
    AIBinder* volatile* const fresh = &binder;
    AIBinder* old = *fresh;
    if (old != nullptr) AIBinder_decStrong(old);
    if (old != *fresh) {
      internal::fatalInvariant("binder_auto_utils", __LINE__, "Race detected.");
    }
    binder = adopted;
  }

  // Borrowed; stays owned by the holder.
  AIBinder* get() const { return binder; }
  // For a platform call that stores a new strong reference into an empty holder. Releases
  // nothing: use it on empty holders only.
  AIBinder** outParam() { return &binder; }

  bool operator==(const SpAIBinder& other) const { return binder == other.binder; }

 private:
  AIBinder* binder = nullptr;
};

// Owns one status object, or nothing (null). Move-only; every interface method returns one,
// and dropping it unread is a compiler warning.
class [[nodiscard]] ScopedStatus {
 public:
  ScopedStatus() = default;
  // Adopts `adopted`, e.g. ScopedStatus(AStatus_newOk()).
  explicit ScopedStatus(AStatus* adopted) : status(adopted) {}
  ScopedStatus(ScopedStatus&& other) noexcept { reset(other.release()); }
  ScopedStatus& operator=(ScopedStatus&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ScopedStatus(const ScopedStatus&) = delete;
  ScopedStatus& operator=(const ScopedStatus&) = delete;
  // AStatus_delete is called also for null; the platform ignores it.
  ~ScopedStatus() { AStatus_delete(status); }

  void reset(AStatus* adopted = nullptr) {
    AStatus_delete(status);
    status = adopted;
  }
  // Gives up ownership; the holder is empty afterwards and nothing is deleted.
  [[nodiscard]] AStatus* release() {
    AStatus* held = status;
    status = nullptr;
    return held;
  }

  // Borrowed; stays owned by the holder.
  AStatus* get() const { return status; }
  // For AParcel_readStatusHeader. Releases nothing: use it on empty holders only.
  AStatus** outParam() { return &status; }

  // Conveniences over the platform's readers; an empty holder reads as OK, as the platform
  // answers for null.
  bool isOk() const { return AStatus_isOk(status); }
  binder_exception_t getExceptionCode() const { return AStatus_getExceptionCode(status); }
  binder_status_t getStatus() const { return AStatus_getStatus(status); }
  int32_t getServiceSpecificError() const { return AStatus_getServiceSpecificError(status); }

  // A text that names the status's codes, e.g.
  // "EX_TRANSACTION_FAILED (-129): STATUS_UNKNOWN_TRANSACTION (-74)"; "OK" when it is OK.
  std::string getDescription() const {
    const char* text = AStatus_getDescription(status);
    if (text == nullptr) return "(no memory to describe the status)";
    std::string description(text);
    AStatus_deleteDescription(text);
    return description;
  }

  static ScopedStatus ok() { return ScopedStatus(AStatus_newOk()); }
  static ScopedStatus fromStatus(binder_status_t code) {
    return ScopedStatus(AStatus_fromStatus(code));
  }

 private:
  AStatus* status = nullptr;
};

// Owns one weak binder, or nothing (null). It never keeps the binder alive; turn it into a
// strong reference with AIBinder_Weak_promote and adopt the result into an SpAIBinder.
class ScopedWeakBinder {
 public:
  ScopedWeakBinder() = default;
  explicit ScopedWeakBinder(AIBinder_Weak* adopted) : weak(adopted) {}
  ScopedWeakBinder(ScopedWeakBinder&& other) noexcept { reset(other.release()); }
  ScopedWeakBinder& operator=(ScopedWeakBinder&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ScopedWeakBinder(const ScopedWeakBinder&) = delete;
  ScopedWeakBinder& operator=(const ScopedWeakBinder&) = delete;
  // AIBinder_Weak_delete is called also for null; the platform ignores it.
  ~ScopedWeakBinder() { AIBinder_Weak_delete(weak); }

  void reset(AIBinder_Weak* adopted = nullptr) {
    AIBinder_Weak_delete(weak);
    weak = adopted;
  }
  [[nodiscard]] AIBinder_Weak* release() {
    AIBinder_Weak* held = weak;
    weak = nullptr;
    return held;
  }
  // Borrowed; stays owned by the holder.
  AIBinder_Weak* get() const { return weak; }

 private:
  AIBinder_Weak* weak = nullptr;
};

// Owns one open file descriptor; -1 means empty.
//
// Pass it by const reference to lend the descriptor for the length of a call; it stays
// owned by the holder. Releasing it closes every value except exactly -1; a failed close is
// logged once and otherwise ignored, since there is nothing a caller could do about it.
class ScopedFileDescriptor {
 public:
  ScopedFileDescriptor() = default;
  // Takes ownership of `adopted`.
  explicit ScopedFileDescriptor(int adopted) : fd(adopted) {}
  ScopedFileDescriptor(ScopedFileDescriptor&& other) noexcept { reset(other.release()); }
  ScopedFileDescriptor& operator=(ScopedFileDescriptor&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ScopedFileDescriptor(const ScopedFileDescriptor&) = delete;
  ScopedFileDescriptor& operator=(const ScopedFileDescriptor&) = delete;
  ~ScopedFileDescriptor() { closeHeld(); }

  // Closes the held descriptor (as destruction does), then takes ownership of `adopted`.
  void reset(int adopted = -1) {
    closeHeld();
    fd = adopted;
  }
  // Gives up ownership without closing; the holder is empty afterwards.
  [[nodiscard]] int release() {
    int held = fd;
    fd = -1;
    return held;
  }
  // Borrowed; stays owned by the holder.
  int get() const { return fd; }

 private:
  void closeHeld() {
    if (fd == -1) return;
    if (close(fd) != 0) {
      const int error = errno;
      syslog(LOG_ERR, "Could not close FD %d: %s", fd, strerror(error));
    }
  }

  int fd = -1;
};

}  // namespace ndk
