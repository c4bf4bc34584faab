// Delivery of one stream to one callback, with a reason for each failure.
#include "facedebugd/stream_delivery.h"

#include <android/binder_status.h>
#include <sys/stat.h>

namespace facedebugd {

using ::aidl::com::orvane::face::debug::Status;

namespace {

std::string describe(const char* call, const ndk::ScopedStatus& status) {
  const char* text = AStatus_getDescription(status.get());
  std::string reason = std::string(call) + ": " + (text != nullptr ? text : "?");
  AStatus_deleteDescription(text);
  return reason;
}

// -1 when it cannot be told, which never counts as shrinking.
off_t fileSize(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 ? info.st_size : -1;
}

bool isDead(const ndk::ScopedStatus& status) {
  return AStatus_getStatus(status.get()) == STATUS_DEAD_OBJECT;
}

DeliveryResult stopWith(::aidl::com::orvane::face::debug::IStreamCallback& callback, Status why,
                        DeliveryOutcome outcome, std::string reason) {
  ndk::ScopedStatus stopped = callback.onStop(why);
  if (isDead(stopped)) return {DeliveryOutcome::kDead, std::move(reason)};
  return {outcome, std::move(reason)};
}

}  // namespace

DeliveryResult deliverStream(::aidl::com::orvane::face::debug::IStreamCallback& callback, int fd,
                             const std::atomic<bool>& stop) {
  const off_t size_at_start = fileSize(fd);
  ndk::ScopedStatus started = callback.onStart();
  if (!AStatus_isOk(started.get())) {
    if (isDead(started)) return {DeliveryOutcome::kDead, describe("onStart", started)};
    return stopWith(callback, Status::kError, DeliveryOutcome::kFailed,
                    describe("onStart", started));
  }
  if (stop.load()) return stopWith(callback, Status::kCancelled, DeliveryOutcome::kCancelled, "");

  // The holder only lends the descriptor: the caller owns it and closes it.
  ndk::ScopedFileDescriptor lent(fd);
  ndk::ScopedStatus data = callback.onData(lent);
  (void)lent.release();
  if (!AStatus_isOk(data.get())) {
    if (isDead(data)) return {DeliveryOutcome::kDead, describe("onData", data)};
    return stopWith(callback, Status::kError, DeliveryOutcome::kFailed, describe("onData", data));
  }
  if (stop.load()) return stopWith(callback, Status::kCancelled, DeliveryOutcome::kCancelled, "");
  // A file cut short while the callback read it (by its producer, say) is not the stream
  // that was handed over: the callback must not take it for complete.
  if (const off_t size_now = fileSize(fd); size_now < size_at_start) {
    return stopWith(callback, Status::kError, DeliveryOutcome::kFailed,
                    "the stream ended short: its file shrank from " +
                        std::to_string(size_at_start) + " to " + std::to_string(size_now) +
                        " bytes during delivery");
  }

  ndk::ScopedStatus completed = callback.onComplete();
  if (!AStatus_isOk(completed.get())) {
    if (isDead(completed)) return {DeliveryOutcome::kDead, describe("onComplete", completed)};
    return stopWith(callback, Status::kError, DeliveryOutcome::kFailed,
                    describe("onComplete", completed));
  }
  return {DeliveryOutcome::kDelivered, ""};
}

const char* outcomeName(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::kDelivered: return "delivered";
    case DeliveryOutcome::kFailed: return "failed";
    case DeliveryOutcome::kDead: return "callback gone";
    case DeliveryOutcome::kCancelled: return "cancelled";
  }
  return "?";
}

}  // namespace facedebugd
