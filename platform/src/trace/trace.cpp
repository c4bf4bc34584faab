// Call tracing: the sink named by BINDER_TRACE and the formatting of one line per transaction.
#include "trace/trace.h"

#include <android/binder_status.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "parcel/parcel.h"

namespace binder_host {
namespace internal {

std::atomic<TraceState> g_trace_state{TraceState::kUnknown};

namespace {

std::once_flag g_init_once;
std::atomic<int> g_trace_fd{-1};  // set once under g_init_once, before the state turns kOn

void openSink() noexcept {
  const char* target = getenv("BINDER_TRACE");
  if (target == nullptr || target[0] == '\0') {
    g_trace_state.store(TraceState::kOff, std::memory_order_release);
    return;
  }
  if (strcmp(target, "-") == 0) {
    g_trace_fd.store(STDERR_FILENO, std::memory_order_relaxed);
  } else {
    const int fd = open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Tracing was asked for, so say why it is off rather than failing calls.
      dprintf(STDERR_FILENO, "BINDER_TRACE: cannot open %s: %s; tracing off\n", target,
              strerror(errno));
      g_trace_state.store(TraceState::kOff, std::memory_order_release);
      return;
    }
    g_trace_fd.store(fd, std::memory_order_relaxed);
  }
  g_trace_state.store(TraceState::kOn, std::memory_order_release);
}

int64_t monotonicNs() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

const char* statusName(binder_status_t status) noexcept {
  switch (status) {
    case STATUS_OK: return "OK";
    case STATUS_UNKNOWN_ERROR: return "UNKNOWN_ERROR";
    case STATUS_NO_MEMORY: return "NO_MEMORY";
    case STATUS_INVALID_OPERATION: return "INVALID_OPERATION";
    case STATUS_BAD_VALUE: return "BAD_VALUE";
    case STATUS_BAD_TYPE: return "BAD_TYPE";
    case STATUS_NAME_NOT_FOUND: return "NAME_NOT_FOUND";
    case STATUS_PERMISSION_DENIED: return "PERMISSION_DENIED";
    case STATUS_NO_INIT: return "NO_INIT";
    case STATUS_ALREADY_EXISTS: return "ALREADY_EXISTS";
    case STATUS_DEAD_OBJECT: return "DEAD_OBJECT";
    case STATUS_FAILED_TRANSACTION: return "FAILED_TRANSACTION";
    case STATUS_BAD_INDEX: return "BAD_INDEX";
    case STATUS_NOT_ENOUGH_DATA: return "NOT_ENOUGH_DATA";
    case STATUS_WOULD_BLOCK: return "WOULD_BLOCK";
    case STATUS_TIMED_OUT: return "TIMED_OUT";
    case STATUS_UNKNOWN_TRANSACTION: return "UNKNOWN_TRANSACTION";
    case STATUS_FDS_NOT_ALLOWED: return "FDS_NOT_ALLOWED";
    case STATUS_UNEXPECTED_NULL: return "UNEXPECTED_NULL";
    default: return nullptr;
  }
}

}  // namespace

TraceState initTrace() noexcept {
  std::call_once(g_init_once, openSink);
  return g_trace_state.load(std::memory_order_acquire);
}

}  // namespace internal

void CallTrace::start(TraceDirection direction, const AIBinder* target, transaction_code_t code,
                      binder_flags_t flags, const AParcel* request) noexcept {
  // Only what crosses a link is traced: a call on a local binder is a plain function call.
  if (target == nullptr) return;
  const internal::TraceTarget traced = internal::traceTargetOf(target);
  if (direction == TraceDirection::kSend && !traced.remote) return;
  active_ = true;
  direction_ = direction;
  clazz_ = traced.clazz;
  code_ = code;
  flags_ = flags;
  if (request != nullptr) {
    request_bytes_ = request->data.size();
    request_fds_ = request->fds.size();
  }
  start_ns_ = internal::monotonicNs();
}

void CallTrace::write(binder_status_t result, const AParcel* reply) noexcept {
  active_ = false;
  const int64_t elapsed_ns = internal::monotonicNs() - start_ns_;

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char when[32];
  strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);

  char method[128] = "?";
  const char* descriptor =
      clazz_ != nullptr ? internal::describeCode(clazz_, code_, method, sizeof method) : "?";

  char reply_bytes[24] = "-";
  char reply_fds[24] = "-";
  if (reply != nullptr) {
    snprintf(reply_bytes, sizeof reply_bytes, "%zu", reply->data.size());
    snprintf(reply_fds, sizeof reply_fds, "%zu", reply->fds.size());
  }
  char status[32];
  if (const char* name = internal::statusName(result)) {
    snprintf(status, sizeof status, "%s", name);
  } else {
    snprintf(status, sizeof status, "%d", result);
  }

  char line[512];
  const int length = snprintf(
      line, sizeof line,
      "%s.%06ldZ %s[%d:%ld] %s %s %s code=%u flags=0x%08x bytes=%zu/%s fds=%zu/%s status=%s "
      "%.3fms\n",
      when, now.tv_nsec / 1000, program_invocation_short_name, getpid(), syscall(SYS_gettid),
      direction_ == TraceDirection::kSend ? "send" : "serve", descriptor, method, code_, flags_,
      request_bytes_, reply_bytes, request_fds_, reply_fds, status,
      static_cast<double>(elapsed_ns) / 1e6);
  if (length <= 0) return;
  size_t size = static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length)
                                                          : sizeof line - 1;
  line[size - 1] = '\n';
  // Pairs with the release store that turned tracing on, which published the descriptor.
  (void)internal::g_trace_state.load(std::memory_order_acquire);
  // One write per line; a short write to a full disk loses the rest of the line, nothing else.
  ssize_t ignored = ::write(internal::g_trace_fd.load(std::memory_order_relaxed), line, size);
  (void)ignored;
}

}  // namespace binder_host
