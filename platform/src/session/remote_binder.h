// A binder standing for an object that the other end of a session exported. Its calls cross
// the session's link.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "binder/binder.h"
#include "binder/death_recipient.h"

namespace binder_host {

class Session;

class RemoteBinder final : public AIBinder {
 public:
  RemoteBinder(std::shared_ptr<Session> session_in, uint64_t remote_id_in,
               std::string descriptor_in, bool vintf_stable_in);
  bool isRemote() const override { return true; }
  void onLastStrongRef() noexcept override;
  [[nodiscard]] binder_status_t transact(transaction_code_t code, std::unique_ptr<AParcel> in,
                                         binder_flags_t flags,
                                         std::unique_ptr<AParcel>* out) override;
  [[nodiscard]] binder_status_t dump(int fd, const char** args, uint32_t num_args) override;
  [[nodiscard]] binder_status_t shellCommand(int in, int out, int err, const char** argv,
                                             uint32_t argc) override;
  [[nodiscard]] binder_status_t ping() override;

  // Marks the binder dead (once) and delivers its death notices; calls on it then fail with
  // STATUS_DEAD_OBJECT, and every session that forwards it tells its peer.
  void die() noexcept;
  bool isDead() const { return dead_.load(std::memory_order_acquire); }

  const std::shared_ptr<Session> session;
  const uint64_t remote_id;
  const std::string descriptor;  // as the object announced it
  DeathLinks death_links;

 private:
  std::atomic<bool> dead_{false};
};

inline RemoteBinder* asRemote(AIBinder* binder) {
  return binder != nullptr && binder->isRemote() ? static_cast<RemoteBinder*>(binder) : nullptr;
}

}  // namespace binder_host
