// The only code that calls sendmsg and recvmsg: frames' bytes and descriptors on a blocking
// Unix-domain stream socket. A send never blocks in sendmsg (MSG_DONTWAIT; it waits in poll,
// bounded by kStallTimeoutMs); a receive blocks only when `wait` says so.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "base/limits.h"
#include "base/unique_fd.h"
#include "transport/fault.h"

namespace binder_host {

// Writes `head`, then `data`, with `first_fd` (unless negative) and `fds` attached to the
// first byte. Waits while the socket is full, up to kStallTimeoutMs each time it makes no
// progress.
[[nodiscard]] Fault sendFrameBytes(int socket, std::span<const uint8_t> head,
                                   std::span<const uint8_t> data, std::span<const UniqueFd> fds,
                                   int first_fd = -1);

// kLinger waits as long as the socket's receive timeout (set by its link), then finds nothing.
enum class Wait { kNo, kStall, kLinger, kForever };

// Reads at most `length` bytes into `buffer`, waiting for them as `wait` says. Descriptors
// that come along are wrapped at once and appended to *fds, before anything else can fail, so
// none is ever lost. Returns the number of bytes read; 0 with *fault set on failure, and 0 with
// kNone when nothing was there and `wait` is kNo.
[[nodiscard]] size_t receiveBytes(int socket, uint8_t* buffer, size_t length, Wait wait,
                                  std::deque<UniqueFd>* fds, Fault* fault);

}  // namespace binder_host
