// What a local binder does with a call: its class's callbacks, on the calling thread.
#include <new>
#include <utility>

#include "base/lock_order.h"
#include "binder/binder.h"
#include "parcel/parcel.h"

namespace binder_host {

binder_status_t LocalBinder::transact(transaction_code_t code, std::unique_ptr<AParcel> in,
                                      binder_flags_t flags, std::unique_ptr<AParcel>* out) {
  const AIBinder_Class* cls = clazz.load(std::memory_order_acquire);
  in->position = 0;
  // A request without this class's token is meant for another interface: its bytes would
  // be misread, so the handler never sees it.
  if (checkInterfaceToken(in.get(), cls->descriptor.c_str()) != STATUS_OK) {
    return STATUS_BAD_TYPE;
  }
  std::unique_ptr<AParcel> reply(new (std::nothrow) AParcel);
  if (reply == nullptr) return STATUS_NO_MEMORY;
  // The reply travels back the way the request came.
  reply->source = in->source;
  expectNoLockHeld("a transaction handler");
  const binder_status_t rc = cls->on_transact(this, code, in.get(), reply.get());
  if ((flags & FLAG_ONEWAY) != 0 || rc != STATUS_OK) return rc;
  reply->position = 0;
  if (out != nullptr) *out = std::move(reply);
  return STATUS_OK;
}

binder_status_t LocalBinder::dump(int fd, const char** args, uint32_t num_args) {
  const AIBinder_Class* cls = clazz.load(std::memory_order_acquire);
  AIBinder_onDump on_dump = cls->on_dump.load(std::memory_order_acquire);
  expectNoLockHeld("a dump handler");
  return on_dump != nullptr ? on_dump(this, fd, args, num_args) : STATUS_OK;
}

binder_status_t LocalBinder::shellCommand(int in, int out, int err, const char** argv,
                                          uint32_t argc) {
  const AIBinder_Class* cls = clazz.load(std::memory_order_acquire);
  AIBinder_handleShellCommand handler = cls->on_shell_command.load(std::memory_order_acquire);
  expectNoLockHeld("a shell command handler");
  return handler != nullptr ? handler(this, in, out, err, argv, argc) : STATUS_INVALID_OPERATION;
}

bool SerialQueue::push(std::function<void()> task) {
  MutexLock lock(mutex_);
  queued_.push_back(std::move(task));
  if (running_) return false;
  running_ = true;
  busy_.store(true, std::memory_order_release);
  return true;
}

void SerialQueue::drain() {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(mutex_);
      if (queued_.empty()) {
        running_ = false;
        busy_.store(false, std::memory_order_release);
        return;
      }
      task = std::move(queued_.front());
      queued_.pop_front();
    }
    task();
  }
}

}  // namespace binder_host
