// The only code that calls sendmsg and recvmsg: frames' bytes and descriptors on a Unix-domain
// stream socket. The socket itself blocks (a caller waiting for its reply sleeps in recvmsg);
// each call here says how long it may wait.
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

// Writes what the socket takes now, never waiting, of `head` then `data`, from byte *done of
// the two on; `first_fd` (unless negative) and `fds` go with the first byte (when *done is 0).
// Advances *done; kNone also when the socket filled before the end.
[[nodiscard]] Fault sendFrameBytesNow(int socket, std::span<const uint8_t> head,
                                      std::span<const uint8_t> data,
                                      std::span<const UniqueFd> fds, int first_fd, size_t* done);

// kLinger waits as long as the socket's receive timeout (set by its link), then finds nothing;
// kStall up to `stall_ms`, then fails with kTimedOut.
enum class Wait { kNo, kStall, kLinger, kForever };

// Reads at most `length` bytes into `buffer`, waiting for them as `wait` says. Descriptors
// that come along are wrapped at once and appended to *fds, before anything else can fail, so
// none is ever lost. Returns the number of bytes read; 0 with *fault set on failure, and 0 with
// kNone when nothing was there and `wait` is kNo.
[[nodiscard]] size_t receiveBytes(int socket, uint8_t* buffer, size_t length, Wait wait,
                                  int stall_ms, std::deque<UniqueFd>* fds, Fault* fault);

// The credentials of the peer of a connected Unix socket (SO_PEERCRED), as they were when the
// connection was made. False, with errno set, when they cannot be read.
[[nodiscard]] bool peerCredentials(int fd, uid_t* uid, pid_t* pid);

}  // namespace binder_host
