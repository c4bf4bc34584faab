// What the session's files share of an incoming frame: the frame decoded into this end's terms,
// and a one-way call waiting for its binder. Internal to the session.
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/binder_ref.h"
#include "base/recycled_per_thread.h"
#include "base/unique_fd.h"
#include "parcel/parcel.h"
#include "transport/frame.h"
#include "transport/link.h"

namespace binder_host {

// A frame of the other end, decoded into this end's terms: a call to run, or a reply. One per
// call, so a thread keeps the memory of the last few for its next ones.
struct DecodedFrame final : IncomingCall, RecycledPerThread<DecodedFrame> {
  FrameKind kind = FrameKind::kTransaction;
  uint64_t reply_tag = 0;
  uint64_t route_tag = 0;
  transaction_code_t code = 0;
  binder_flags_t flags = 0;
  binder_status_t status = STATUS_OK;  // kReply; or a decode failure of a request
  StrongRef target;
  std::unique_ptr<AParcel> parcel;
  std::vector<std::string> args;
  uint64_t fd_slots = 0;
  std::vector<UniqueFd> fds;
  // Not a call: run the queue of `target`, which the reader found idle.
  bool drain_queue = false;
};

// A one-way call waiting for its binder: what it counts against its peer's bounds, and whether
// it has been taken, either to be served or to be dropped with a closed link.
struct WaitingCall {
  explicit WaitingCall(std::unique_ptr<DecodedFrame> c) : call(std::move(c)) {}
  std::unique_ptr<DecodedFrame> call;
  uint64_t bytes = 0;
  size_t fds = 0;
  std::atomic<bool> taken{false};
};

}  // namespace binder_host
