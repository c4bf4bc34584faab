// Binder objects and classes: the shared base of local and remote binders, with strong and
// weak reference counts, and the local binder that AIBinder_new makes.
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"

struct AIBinder_Class {
  AIBinder_Class(const char* descriptor_in, AIBinder_Class_onCreate on_create_in,
                 AIBinder_Class_onDestroy on_destroy_in, AIBinder_Class_onTransact on_transact_in)
      : descriptor(descriptor_in),
        on_create(on_create_in),
        on_destroy(on_destroy_in),
        on_transact(on_transact_in) {}

  const std::string descriptor;
  const AIBinder_Class_onCreate on_create;
  const AIBinder_Class_onDestroy on_destroy;
  const AIBinder_Class_onTransact on_transact;
  std::atomic<AIBinder_onDump> on_dump{nullptr};
  std::atomic<AIBinder_handleShellCommand> on_shell_command{nullptr};

  mutable binder_host::Mutex names_mutex{binder_host::LockLevel::kObject};
  std::vector<std::string> function_names BINDER_GUARDED_BY(names_mutex);
};

// The counts follow the usual scheme: `weak` counts weak references plus one for as long as
// any strong reference exists, so the object is freed when `weak` reaches zero and the object
// "dies" (onLastStrongRef) when `strong` reaches zero. A strong count never rises from zero.
struct AIBinder {
  explicit AIBinder(const AIBinder_Class* clazz_in) : clazz(clazz_in) {}
  AIBinder(const AIBinder&) = delete;
  AIBinder& operator=(const AIBinder&) = delete;
  virtual ~AIBinder() = default;

  virtual bool isRemote() const = 0;
  // Runs once, on the thread that released the last strong reference, before the object's
  // memory goes with its last weak reference.
  virtual void onLastStrongRef() noexcept = 0;

  // What the binder does with a call, without the public functions' observation and injected
  // failures. transact() consumes `in` (which starts with the interface token); for a two-way
  // call that succeeds, *out is the reply, positioned at its start. For FLAG_ONEWAY there is
  // no reply and `out` may be null.
  [[nodiscard]] virtual binder_status_t transact(transaction_code_t code,
                                                 std::unique_ptr<AParcel> in,
                                                 binder_flags_t flags,
                                                 std::unique_ptr<AParcel>* out) = 0;
  [[nodiscard]] virtual binder_status_t dump(int fd, const char** args, uint32_t num_args) = 0;
  [[nodiscard]] virtual binder_status_t shellCommand(int in, int out, int err, const char** argv,
                                                     uint32_t argc) = 0;
  // STATUS_OK while the object can answer.
  [[nodiscard]] virtual binder_status_t ping() = 0;

  std::atomic<int32_t> strong{1};
  std::atomic<int32_t> weak{1};
  // Set at construction for local binders; by AIBinder_associateClass for remote ones.
  std::atomic<const AIBinder_Class*> clazz;
  std::atomic<bool> vintf_stable{false};
};

namespace binder_host {

// Runs tasks one at a time in the order they were pushed: the one-way calls that arrive for
// one binder, and the two-way calls that arrive behind them. Tasks are pushed by the thread
// that reads them, in the order they arrive, and run by whichever thread push() names.
class SerialQueue {
 public:
  // Adds `task` at the end. True when the queue was idle: the caller must then drain() it
  // (on this thread or another); false when the thread draining it will run the task.
  [[nodiscard]] bool push(std::function<void()> task);
  // As push(), but only while the queue is in use, with the task that `make()` returns (it
  // runs under the queue's lock); false, and `make` not called, when idle. A call that finds
  // the queue idle, the usual case, so pays nothing for a task it does not need.
  template <typename Make>
  [[nodiscard]] bool pushIfBusy(Make&& make) {
    // Idle without the lock, as a two-way call finds it nearly always. A push that this call
    // must wait behind was made by a reader before this one took over the link, so its store
    // is seen here; one of another link's reader that races with it has no order to keep.
    if (!busy_.load(std::memory_order_acquire)) return false;
    MutexLock lock(mutex_);
    if (!running_) return false;
    queued_.push_back(make());
    return true;
  }
  // Runs the queued tasks in order until none is left.
  void drain();

 private:
  Mutex mutex_{LockLevel::kObject};
  bool running_ BINDER_GUARDED_BY(mutex_) = false;
  std::atomic<bool> busy_{false};  // running_, for pushIfBusy() to read without the lock
  std::deque<std::function<void()>> queued_ BINDER_GUARDED_BY(mutex_);
};

class LocalBinder final : public AIBinder {
 public:
  LocalBinder(const AIBinder_Class* clazz_in, void* user_data_in)
      : AIBinder(clazz_in), user_data(user_data_in) {}
  bool isRemote() const override { return false; }
  void onLastStrongRef() noexcept override;
  [[nodiscard]] binder_status_t transact(transaction_code_t code, std::unique_ptr<AParcel> in,
                                         binder_flags_t flags,
                                         std::unique_ptr<AParcel>* out) override;
  [[nodiscard]] binder_status_t dump(int fd, const char** args, uint32_t num_args) override;
  [[nodiscard]] binder_status_t shellCommand(int in, int out, int err, const char** argv,
                                             uint32_t argc) override;
  [[nodiscard]] binder_status_t ping() override { return STATUS_OK; }

  void* const user_data;
  // One-way calls from other processes run one at a time, in order.
  SerialQueue one_way;
};

inline LocalBinder* asLocal(AIBinder* binder) {
  return binder != nullptr && !binder->isRemote() ? static_cast<LocalBinder*>(binder) : nullptr;
}

// A strong reference from a weak one: false once the strong count has reached zero.
[[nodiscard]] bool tryIncStrong(AIBinder* binder) noexcept;
void incWeak(AIBinder* binder) noexcept;
void decWeak(AIBinder* binder) noexcept;

}  // namespace binder_host
