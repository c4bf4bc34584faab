// Binder objects and classes: the shared base of local and remote binders, with strong and
// weak reference counts, and the local binder that AIBinder_new makes.
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

  std::mutex names_mutex;
  std::vector<std::string> function_names;  // guarded by names_mutex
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

  std::atomic<int32_t> strong{1};
  std::atomic<int32_t> weak{1};
  // Set at construction for local binders; by AIBinder_associateClass for remote ones.
  std::atomic<const AIBinder_Class*> clazz;
  std::atomic<bool> vintf_stable{false};
};

namespace binder_host {

class LocalBinder final : public AIBinder {
 public:
  LocalBinder(const AIBinder_Class* clazz_in, void* user_data_in)
      : AIBinder(clazz_in), user_data(user_data_in) {}
  bool isRemote() const override { return false; }
  void onLastStrongRef() noexcept override;

  void* const user_data;
};

inline LocalBinder* asLocal(AIBinder* binder) {
  return binder != nullptr && !binder->isRemote() ? static_cast<LocalBinder*>(binder) : nullptr;
}

// A strong reference from a weak one: false once the strong count has reached zero.
[[nodiscard]] bool tryIncStrong(AIBinder* binder) noexcept;
void incWeak(AIBinder* binder) noexcept;
void decWeak(AIBinder* binder) noexcept;

// What a binder does with a call, local or remote, without the public functions' observation
// and injected failures; the session serves the other end's calls through these too.
// transactBinder() consumes `in` (which starts with the interface token); for a two-way call
// that succeeds, *out is the reply, positioned at its start. For FLAG_ONEWAY there is no reply
// and `out` may be null.
[[nodiscard]] binder_status_t transactBinder(AIBinder* binder, transaction_code_t code,
                                             std::unique_ptr<AParcel> in, binder_flags_t flags,
                                             std::unique_ptr<AParcel>* out);
[[nodiscard]] binder_status_t dumpBinder(AIBinder* binder, int fd, const char** args,
                                         uint32_t num_args);
[[nodiscard]] binder_status_t shellCommandBinder(AIBinder* binder, int in, int out, int err,
                                                 const char** argv, uint32_t argc);

}  // namespace binder_host
