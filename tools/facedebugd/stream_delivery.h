// Delivery of one stream to one callback: onStart, onData with a descriptor open on the
// stream's file, then onComplete. A step that fails ends the delivery with onStop(kError), and
// so does a file that shrank while the callback read it (the stream ended short);
// a delivery that is asked to stop (the service is shutting down) ends with onStop(kCancelled)
// instead of onComplete.
#pragma once

#include <atomic>
#include <string>

#include <aidl/com/orvane/face/debug/IStreamCallback.h>

namespace facedebugd {

enum class DeliveryOutcome {
  kDelivered,  // onComplete was accepted: the callback has the stream
  kFailed,     // a step failed; onStop(kError) was sent (if the callback could still take it)
  kDead,       // the callback's process is gone
  kCancelled,  // `stop` was set; onStop(kCancelled) was sent
};

struct DeliveryResult {
  DeliveryOutcome outcome;
  std::string reason;  // for kFailed and kDead: which call failed and with what status
};

// `fd` is lent: the caller keeps and closes it. Blocks while the callback's onData runs.
DeliveryResult deliverStream(::aidl::com::orvane::face::debug::IStreamCallback& callback,
                             int fd, const std::atomic<bool>& stop);

const char* outcomeName(DeliveryOutcome outcome);

}  // namespace facedebugd
