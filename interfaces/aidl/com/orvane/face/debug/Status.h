// Status: why a debug stream stopped, the argument of IStreamCallback::onStop.
//
// One signed byte on the wire. Neither side checks it against the enumerators below: a
// producer may send any byte, and a receiver gets exactly the byte that was sent, so code that
// switches over a Status needs a default case. It is unrelated to the platform's status codes
// and to ndk::ScopedStatus.
//
// Example:
//   callback->onStop(Status::kCancelled);
//   ...
//   ndk::ScopedStatus onStop(Status status) override {
//     if (status != Status::kOk) log("stream stopped early: %d", static_cast<int>(status));
//     ...
//   }
#pragma once

#include <cstdint>

namespace aidl::com::orvane::face::debug {

enum class Status : int8_t {
  kOk = 0,         // the producer ended the stream normally
  kCancelled = 1,  // the consumer or the host asked for the stream to stop
  kTimeout = 2,    // no data arrived in time
  kError = 3,      // the producer failed; what was delivered may be incomplete
};

}  // namespace aidl::com::orvane::face::debug
