// Strong references to binders as the platform itself holds them (in parcels, tables and
// frames). These do not go through the public, observed AIBinder_incStrong/decStrong.
#pragma once

#include <android/binder_ibinder.h>

#include <utility>

namespace binder_host {

// Defined with the binder object. Null: no-op.
void incStrong(AIBinder* binder) noexcept;
void decStrong(AIBinder* binder) noexcept;

// Owns one strong reference, or none.
class StrongRef {
 public:
  StrongRef() = default;
  // Takes over a reference the caller already owns.
  static StrongRef adopt(AIBinder* binder) { return StrongRef(binder); }
  // Takes a new reference of its own.
  static StrongRef retain(AIBinder* binder) {
    incStrong(binder);
    return StrongRef(binder);
  }
  StrongRef(StrongRef&& other) noexcept : binder_(other.release()) {}
  StrongRef& operator=(StrongRef&& other) noexcept {
    reset(other.release());
    return *this;
  }
  StrongRef(const StrongRef&) = delete;
  StrongRef& operator=(const StrongRef&) = delete;
  ~StrongRef() { reset(); }

  AIBinder* get() const { return binder_; }
  explicit operator bool() const { return binder_ != nullptr; }
  // Gives up the reference to the caller.
  [[nodiscard]] AIBinder* release() { return std::exchange(binder_, nullptr); }
  void reset(AIBinder* binder = nullptr) {
    AIBinder* old = std::exchange(binder_, binder);
    decStrong(old);
  }

 private:
  explicit StrongRef(AIBinder* binder) : binder_(binder) {}
  AIBinder* binder_ = nullptr;
};

}  // namespace binder_host
