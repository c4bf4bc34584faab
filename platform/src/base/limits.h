// Every bound the platform keeps, in one place: for each its unit, its default, the setting
// that changes it (if any) and who enforces it. A bound here is one a peer or a user can run
// into; tuning that no one can hit (buffer sizes, spin counts) stays beside its code.
//
// Example:
//   if (parcel.data.size() > FrameLimits::process().max_data) return STATUS_FAILED_TRANSACTION;
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace binder_host {

// ---- One transaction ------------------------------------------------------------------------

// Bytes of one parcel: sizes and positions are reported as int32_t, so a parcel never grows
// past this. Fixed; enforced by the parcel's writers (STATUS_BAD_VALUE) and unmarshal.
inline constexpr uint64_t kMaxParcelBytes = 0x7fffffff;

// Bytes of parcel data in one transaction or reply, by default: room for a 64 MiB blob and the
// parcel around it. Setting: BINDER_TRANSACTION_LIMIT (a plain decimal number of bytes, 1 to
// kMaxTransactionLimit; anything else is refused with a message and the default kept).
// Enforced by the sender before anything is exported (STATUS_FAILED_TRANSACTION) and by the
// receiver's frame codec (the link closes).
inline constexpr uint64_t kDefaultTransactionLimit = uint64_t{96} << 20;
// The most BINDER_TRANSACTION_LIMIT may say, in bytes: a receiver must be able to hold a frame
// of that size, and one link lends its peer up to twice it in shared memory.
inline constexpr uint64_t kMaxTransactionLimit = uint64_t{1} << 30;

// Descriptors in one message: the kernel's SCM_RIGHTS limit (SCM_MAX_FD). A frame's
// descriptors (its segment's included) travel in one message. Fixed; enforced by the frame
// codec on both ends and by the socket's receive, which closes any beyond it.
inline constexpr uint32_t kMaxFdsPerMessage = 253;

// What one frame may hold. Fixed but max_data. Enforced by the frame codec before it allocates
// anything (transport/frame_codec.cpp), and by the sender, so that it refuses what the
// receiver would.
struct FrameLimits {
  // Bytes of parcel data: BINDER_TRANSACTION_LIMIT, else kDefaultTransactionLimit.
  uint64_t max_data = kDefaultTransactionLimit;
  // Bytes of the object and argument table: 1 MiB, ample for max_objects short descriptors.
  uint32_t max_table = 1u << 20;
  // Descriptors: one message's worth.
  uint32_t max_fds = kMaxFdsPerMessage;
  // Binder objects in one parcel: each costs the receiver a table entry and perhaps a binder.
  uint32_t max_objects = 4096;
  // Bytes of one object's interface descriptor (a class name).
  uint32_t max_descriptor = 1024;
  // Arguments of a dump or shell command, and bytes of each.
  uint32_t max_args = 256;
  uint32_t max_arg = 64u << 10;

  // This process's limits: BINDER_TRANSACTION_LIMIT read once, at the first call.
  static const FrameLimits& process();
};

// The transaction limit that `text` (the variable's value, null when unset) asks for; on a
// refusal, kDefaultTransactionLimit, with *refusal saying why and naming the value.
[[nodiscard]] uint64_t transactionLimitFrom(const char* text, std::string* refusal);

// ---- One connection -------------------------------------------------------------------------

// Milliseconds that a peer may leave what we write to it unread (the socket taking nothing),
// and that it may take to send one whole frame once its first bytes have come, before the link
// is closed as faulty. A whole frame, not each byte: a peer that trickles cannot stretch it.
// Fixed; enforced by the socket link (its deadline timer and its reads).
inline constexpr int kStallTimeoutMs = 10'000;

// What may wait to be written to a peer that does not read: as many frames as any honest burst
// of notices and one-way calls, and their bytes: the largest frame the limits allow and this
// many beside it. A peer past either is cut off as stalled. Fixed; enforced by the socket link.
inline constexpr size_t kMaxQueuedFrames = 4096;
inline constexpr uint64_t kMaxQueuedExtraBytes = uint64_t{16} << 20;

// One-way calls of one peer waiting for their binders (one-way calls to a binder run one at a
// time), their parcel bytes and their descriptors. A peer past any of them is cut off rather
// than queued for ever; a single call of any size may always wait. Fixed; enforced by the
// session.
inline constexpr int32_t kMaxWaitingOneWayCalls = 4096;
inline constexpr uint64_t kMaxWaitingOneWayBytes = uint64_t{8} << 20;
inline constexpr size_t kMaxWaitingOneWayFds = 1024;

// Shared segments one end lends its peer at once (the bytes are bounded by twice max_data).
// Fixed; enforced by both ends' segment tables (a peer past it is faulty).
inline constexpr size_t kMaxSegments = 16;

// Lanes (transport/lane.h) one connection may have at once: this end opens no more, and a peer
// that asks for more is refused one (not cut off). Fixed.
inline constexpr size_t kMaxLanesPerLink = 16;
// The largest frame a lane carries, head and data; larger calls and replies take the main
// socket. Fixed; a peer that sends more on a lane is faulty.
inline constexpr size_t kMaxLaneFrameBytes = 4096;

// ---- The process ----------------------------------------------------------------------------

// Sessions one process serves at once; a connection beyond it is closed at once. Fixed;
// enforced by the listener of each published service.
inline constexpr size_t kMaxServedSessions = 1024;
// Of those, the most that the peers of one uid may hold (the service's own uid and root are
// not bound by it), so that one user's connections cannot lock every other user out. Fixed;
// enforced by the listener.
inline constexpr size_t kMaxServedSessionsPerUid = kMaxServedSessions / 4;
// How long a listener that can neither accept a waiting connection nor turn it away (no
// descriptor free, not even its spare) waits before it looks again; rearmed at once, it would
// be woken at once, for as long as the table stays full. Fixed; enforced by the listener.
inline constexpr std::chrono::milliseconds kAcceptRetryAfter{100};
// A served peer that sends no whole frame within this time of connecting is dropped, so that
// idle connections cannot hold the bounds above. As long as the stall bound of a frame
// (kStallTimeoutMs), so that a peer slow to send its first frame is not judged sooner than one
// stalled in a later frame. A client that looks a service up and calls only later than this
// finds its binder dead (STATUS_DEAD_OBJECT) and looks it up again. Fixed; enforced by the
// listener.
inline constexpr std::chrono::seconds kFirstCallTimeout{10};

// Threads the pool starts by itself. Setting: ABinderProcess_setThreadPoolMaxThreadCount.
// Enforced by the thread pool.
inline constexpr uint32_t kDefaultMaxThreads = 15;

// Milliseconds that memory kept for reuse may stay unused before it is given back: recycled
// large buffers (then the heap is trimmed) and shared segments. Fixed; enforced by the buffer
// pool and the segment sweeper, on pool threads.
inline constexpr int kIdleMs = 1000;

// Recycled buffers: only those of at least kMinPooledBuffer bytes (the allocator serves
// smaller ones well), at most kMaxPooledBuffers of them and kMaxPooledBytes in all. Fixed;
// enforced by the buffer pool.
inline constexpr size_t kMinPooledBuffer = size_t{256} << 10;
inline constexpr size_t kMaxPooledBuffers = 8;
inline constexpr size_t kMaxPooledBytes = size_t{256} << 20;

// How long a parked socket waits before the resume timer hands it back to the pool, and how
// long calls read along with another wait for the pool thread that read them before the timer
// posts them to the pool: nothing that arrives meanwhile waits longer than about twice this.
// Fixed; enforced by the timer.
inline constexpr std::chrono::microseconds kParkedFor{1000};

// ---- Services by name -----------------------------------------------------------------------

// Bytes of an instance name; a name too long for one socket file name gets a shortened one.
// Fixed; enforced by the service directory.
inline constexpr size_t kMaxInstanceLength = 1024;
// How long connecting waits by default for a service whose backlog is full. Fixed; enforced by
// the service directory.
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};
// Milliseconds that AServiceManager_getService and _waitForService wait for a service to
// appear. Setting: BINDER_SERVICE_WAIT_MS (a number of milliseconds; anything else keeps the
// default). Enforced by the C entry points.
inline constexpr long kDefaultServiceWaitMs = 5000;

}  // namespace binder_host
