// Call tracing: one line per transaction that this process sends on a remote binder or serves
// for a peer, written when the environment variable BINDER_TRACE names a file ("-" for
// standard error).
//
// Line format (one write per line, so lines of concurrent calls never interleave):
//   2026-01-02T03:04:05.678901Z facedebugd[812:815] send com.orvane.face.debug.IDebugManager
//     getUserOverrides code=5 flags=0x10000000 bytes=60/24 fds=0/0 status=OK 0.142ms
// (on one line). The method name comes from the class's method-name table, and the two meta
// methods every interface answers (LAST_CALL_TRANSACTION and the code below it) are named
// getInterfaceVersion and getInterfaceHash; "?" stands for a code nobody names, and the code is
// always printed. bytes and fds are the request's and the reply's; a one-way call has "-" for
// the reply. status is the transaction's result. A serve line then names the caller:
// "caller_pid=901 caller_uid=1000". Last comes the transaction's id, the same on the send line
// and on its serve line in the other process: "txn=812:17", the sender's pid and the number it
// gave the transaction (left out when the call failed before it was sent).
//
// A BINDER_TRACE file whose name ends in ".json" gets the Trace Event format instead (what
// Perfetto's UI and chrome://tracing open): a JSON array, one complete ("X") event per line,
// on one track per thread, and a process_name record per process. Several processes may
// append to the same file: the first one writes the opening "[". The array is left open, as
// the format allows; `facedebug trace merge` joins files and adds the flow from each send to
// its serve, whose id is the transaction's ("txn":"812:17" in the event's args).
//
// Cost: with BINDER_TRACE unset a call pays one relaxed atomic load and a branch per call site;
// nothing is read from the environment after the first call.
//
// The send being traced learns its id from the link, through traceTransactionId() on the
// same thread: the innermost CallTrace of the thread that has none yet takes it. A serve
// comes with its id, so calls made while serving never lend theirs to an outer send.
//
// Example, at a call site:
//   CallTrace trace(TraceDirection::kSend, binder, code, flags, request.get());
//   rc = ...;
//   trace.finish(rc, reply.get());
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <sys/types.h>

namespace binder_host {

enum class TraceDirection : uint8_t { kSend, kServe };
// The calls that are not transactions: AIBinder_dump and the shell command.
enum class TraceCommand : uint8_t { kDump, kShellCommand };

namespace internal {

enum class TraceState : int { kUnknown, kOff, kOn };
enum class TraceFormat : int { kText, kJson };
extern std::atomic<TraceState> g_trace_state;
// Reads BINDER_TRACE once and opens the sink; returns the state it settled on.
TraceState initTrace() noexcept;

// What a line names of a binder, answered by the binder layer (binder/binder_trace_names.cpp),
// so that tracing reads none of a binder's internals. A class lives for the process's life, so
// its descriptor may be kept.
struct TraceTarget {
  bool remote = false;
  const AIBinder_Class* clazz = nullptr;
};
TraceTarget traceTargetOf(const AIBinder* binder) noexcept;
// `clazz`'s descriptor, and the name of `code` in its method table (left as it is when the
// table has none) copied into `method` of `size` bytes.
const char* describeCode(const AIBinder_Class* clazz, transaction_code_t code, char* method,
                         size_t size) noexcept;

}  // namespace internal

// Whether lines are written. Reads the environment on the first call only.
inline bool traceEnabled() noexcept {
  internal::TraceState state = internal::g_trace_state.load(std::memory_order_relaxed);
  if (state == internal::TraceState::kUnknown) [[unlikely]] state = internal::initTrace();
  return state == internal::TraceState::kOn;
}

// One traced transaction, from its start to its result. Copies what it needs from the request
// at construction (the request may be consumed by the call); borrows nothing afterwards.
// Not thread-safe; lives on the stack of the calling or serving thread.
class CallTrace {
 public:
  // `transaction_id`: a serve's, as the frame carried it (a send learns its own later).
  CallTrace(TraceDirection direction, const AIBinder* target, transaction_code_t code,
            binder_flags_t flags, const AParcel* request, uint64_t transaction_id = 0) noexcept {
    if (traceEnabled()) [[unlikely]] start(direction, target, code, flags, request, transaction_id);
  }
  // A dump or shell command with `num_args` arguments; its line reads
  // "send DESCRIPTOR dump args=N status=OK 0.210ms" (in JSON: code 0, and "command").
  CallTrace(TraceDirection direction, const AIBinder* target, TraceCommand command,
            uint32_t num_args, uint64_t transaction_id = 0) noexcept {
    if (traceEnabled()) [[unlikely]] {
      start(direction, target, 0, 0, nullptr, transaction_id);
      command_ = command == TraceCommand::kDump ? "dump" : "shellCommand";
      num_args_ = num_args;
    }
  }
  CallTrace(const CallTrace&) = delete;
  CallTrace& operator=(const CallTrace&) = delete;
  ~CallTrace() {
    if (active_) [[unlikely]] leave();
  }

  // Writes the line; `reply` may be null (one-way calls, failures). Only the first call writes.
  void finish(binder_status_t result, const AParcel* reply) noexcept {
    if (active_) [[unlikely]] write(result, reply);
  }

 private:
  friend void traceTransactionId(uint64_t id) noexcept;
  void start(TraceDirection direction, const AIBinder* target, transaction_code_t code,
             binder_flags_t flags, const AParcel* request, uint64_t transaction_id) noexcept;
  void write(binder_status_t result, const AParcel* reply) noexcept;
  // Takes this trace off the thread's stack of open ones.
  void leave() noexcept;
  static void takeTransactionId(uint64_t id) noexcept;

  bool active_ = false;
  TraceDirection direction_ = TraceDirection::kSend;
  const AIBinder_Class* clazz_ = nullptr;
  transaction_code_t code_ = 0;
  binder_flags_t flags_ = 0;
  size_t request_bytes_ = 0;
  size_t request_fds_ = 0;
  int64_t start_ns_ = 0;
  int64_t start_realtime_ns_ = 0;  // where the event starts on a timeline shared by processes
  const char* command_ = nullptr;   // a dump or shell command, not a transaction
  uint32_t num_args_ = 0;
  pid_t caller_pid_ = 0;            // served calls only
  uid_t caller_uid_ = 0;
  uint64_t transaction_id_ = 0;     // 0: not known (not sent)
  CallTrace* outer_ = nullptr;      // the thread's open trace around this one
};

// Called with the id of each request this process sends, on the sending thread.
inline void traceTransactionId(uint64_t id) noexcept {
  if (internal::g_trace_state.load(std::memory_order_relaxed) == internal::TraceState::kOn)
      [[unlikely]] {
    CallTrace::takeTransactionId(id);
  }
}

}  // namespace binder_host
