// Call tracing: the sink named by BINDER_TRACE and the formatting of one line per transaction.
#include "trace/trace.h"

#include <android/binder_status.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
thread_local CallTrace* t_open_trace = nullptr;  // the thread's innermost active CallTrace
std::atomic<int> g_trace_fd{-1};  // set once under g_init_once, before the state turns kOn
TraceFormat g_format = TraceFormat::kText;  // likewise

bool endsWith(const char* text, const char* suffix) noexcept {
  const size_t length = strlen(text);
  const size_t suffix_length = strlen(suffix);
  return length >= suffix_length && strcmp(text + length - suffix_length, suffix) == 0;
}

// The array's opening and this process's name, once per file and process. The lock keeps two
// processes that open one new file at once from both writing the "[".
void startJsonFile(int fd) noexcept {
  const bool locked = flock(fd, LOCK_EX) == 0;
  struct stat info {};
  if (fstat(fd, &info) == 0 && info.st_size == 0) (void)!::write(fd, "[\n", 2);
  char line[256];
  const int length = snprintf(line, sizeof line,
                              "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":%d,\"tid\":%d,"
                              "\"args\":{\"name\":\"%s\"}},\n",
                              getpid(), getpid(), program_invocation_short_name);
  if (length > 0 && static_cast<size_t>(length) < sizeof line) {
    (void)!::write(fd, line, static_cast<size_t>(length));
  }
  if (locked) flock(fd, LOCK_UN);
}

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
    if (endsWith(target, ".json")) {
      g_format = TraceFormat::kJson;
      startJsonFile(fd);
    }
  }
  g_trace_state.store(TraceState::kOn, std::memory_order_release);
}

int64_t clockNs(clockid_t clock) noexcept {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t monotonicNs() noexcept { return clockNs(CLOCK_MONOTONIC); }

// The meta methods that every interface answers, below LAST_CALL_TRANSACTION; no class's
// method table names them.
const char* metaMethodName(transaction_code_t code) noexcept {
  switch (code) {
    case LAST_CALL_TRANSACTION: return "getInterfaceVersion";
    case LAST_CALL_TRANSACTION - 1: return "getInterfaceHash";
    default: return nullptr;
  }
}

// JSON's string escapes for what goes between quotes: names and descriptors.
void appendJsonText(char* out, size_t capacity, const char* text) noexcept {
  size_t used = strlen(out);
  for (const char* c = text; *c != '\0' && used + 7 < capacity; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte == '"' || byte == '\\') {
      out[used++] = '\\';
      out[used++] = *c;
    } else if (byte < 0x20) {
      used += static_cast<size_t>(snprintf(out + used, capacity - used, "\\u%04x", byte));
    } else {
      out[used++] = *c;
    }
  }
  out[used] = '\0';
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

void CallTrace::takeTransactionId(uint64_t id) noexcept {
  CallTrace* open = internal::t_open_trace;
  if (open != nullptr && open->transaction_id_ == 0) open->transaction_id_ = id;
}

void CallTrace::leave() noexcept {
  active_ = false;
  if (internal::t_open_trace == this) internal::t_open_trace = outer_;
}

void CallTrace::start(TraceDirection direction, const AIBinder* target, transaction_code_t code,
                      binder_flags_t flags, const AParcel* request,
                      uint64_t transaction_id) noexcept {
  // Only what crosses a link is traced: a call on a local binder is a plain function call.
  if (target == nullptr) return;
  const internal::TraceTarget traced = internal::traceTargetOf(target);
  if (direction == TraceDirection::kSend && !traced.remote) return;
  active_ = true;
  outer_ = internal::t_open_trace;
  internal::t_open_trace = this;
  transaction_id_ = transaction_id;
  direction_ = direction;
  clazz_ = traced.clazz;
  code_ = code;
  flags_ = flags;
  if (request != nullptr) {
    request_bytes_ = request->data.size();
    request_fds_ = request->fds.size();
  }
  if (direction == TraceDirection::kServe) {
    // Asked here, while the call's identity is set, and only with tracing on: the
    // credentials cost the link a system call the first time.
    caller_pid_ = AIBinder_getCallingPid();
    caller_uid_ = AIBinder_getCallingUid();
  }
  start_ns_ = internal::monotonicNs();
  start_realtime_ns_ = internal::clockNs(CLOCK_REALTIME);
}

void CallTrace::write(binder_status_t result, const AParcel* reply) noexcept {
  leave();
  // Pairs with the release store that turned tracing on, which published the descriptor and
  // the format.
  (void)internal::g_trace_state.load(std::memory_order_acquire);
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
  if (const char* meta = internal::metaMethodName(code_); meta != nullptr) {
    snprintf(method, sizeof method, "%s", meta);
  }
  if (command_ != nullptr) snprintf(method, sizeof method, "%s", command_);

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

  const bool serve = direction_ == TraceDirection::kServe;
  char caller[64] = "";
  if (serve) {
    snprintf(caller, sizeof caller, " caller_pid=%d caller_uid=%u", static_cast<int>(caller_pid_),
             static_cast<unsigned>(caller_uid_));
  }
  // The sender's pid: this process's for a send, the caller's for a serve.
  const int sender_pid = serve ? static_cast<int>(caller_pid_) : static_cast<int>(getpid());
  char txn[48] = "";
  char txn_json[64] = "";
  if (transaction_id_ != 0) {
    snprintf(txn, sizeof txn, " txn=%d:%" PRIu64, sender_pid, transaction_id_);
    snprintf(txn_json, sizeof txn_json, ",\"txn\":\"%d:%" PRIu64 "\"", sender_pid,
             transaction_id_);
  }
  const long tid = syscall(SYS_gettid);
  char line[1024];
  int length = 0;
  if (internal::g_format == internal::TraceFormat::kJson) {
    char name[160] = "";
    internal::appendJsonText(name, sizeof name, method);
    char quoted_descriptor[320] = "";
    internal::appendJsonText(quoted_descriptor, sizeof quoted_descriptor, descriptor);
    // Microseconds with three decimals: the format's unit, at the clock's nanoseconds.
    const int64_t ts_ns = start_realtime_ns_;
    char caller_json[64] = "";
    if (serve) {
      snprintf(caller_json, sizeof caller_json, ",\"caller_pid\":%d,\"caller_uid\":%u",
               static_cast<int>(caller_pid_), static_cast<unsigned>(caller_uid_));
    }
    char command_json[64] = "";
    if (command_ != nullptr) {
      snprintf(command_json, sizeof command_json, ",\"command\":\"%s\",\"args\":%u", command_,
               num_args_);
    }
    length = snprintf(
        line, sizeof line,
        "{\"name\":\"%s\",\"cat\":\"binder\",\"ph\":\"X\",\"ts\":%" PRId64 ".%03d,"
        "\"dur\":%" PRId64 ".%03d,\"pid\":%d,\"tid\":%ld,\"args\":{\"direction\":\"%s\","
        "\"descriptor\":\"%s\",\"code\":%u,\"flags\":\"0x%08x\",\"oneway\":%s,"
        "\"request_bytes\":%zu,\"reply_bytes\":%s,\"request_fds\":%zu,\"reply_fds\":%s,"
        "\"status\":\"%s\"%s%s%s}},\n",
        name, ts_ns / 1000, static_cast<int>(ts_ns % 1000), elapsed_ns / 1000,
        static_cast<int>(elapsed_ns % 1000), getpid(), tid, serve ? "serve" : "send",
        quoted_descriptor, code_, flags_, (flags_ & FLAG_ONEWAY) != 0 ? "true" : "false",
        request_bytes_, reply != nullptr ? reply_bytes : "null", request_fds_,
        reply != nullptr ? reply_fds : "null", status, txn_json, caller_json, command_json);
    // A line cut short would break the array: none is written rather than half of one.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof line) return;
  } else if (command_ != nullptr) {
    length = snprintf(line, sizeof line,
                      "%s.%06ldZ %s[%d:%ld] %s %s %s args=%u status=%s %.3fms%s%s\n", when,
                      now.tv_nsec / 1000, program_invocation_short_name, getpid(), tid,
                      serve ? "serve" : "send", descriptor, method, num_args_, status,
                      static_cast<double>(elapsed_ns) / 1e6, caller, txn);
  } else {
    length = snprintf(
        line, sizeof line,
        "%s.%06ldZ %s[%d:%ld] %s %s %s code=%u flags=0x%08x bytes=%zu/%s fds=%zu/%s status=%s "
        "%.3fms%s%s\n",
        when, now.tv_nsec / 1000, program_invocation_short_name, getpid(), tid,
        serve ? "serve" : "send", descriptor, method, code_, flags_, request_bytes_, reply_bytes,
        request_fds_, reply_fds, status, static_cast<double>(elapsed_ns) / 1e6, caller, txn);
  }
  if (length <= 0) return;
  size_t size = static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length)
                                                          : sizeof line - 1;
  line[size - 1] = '\n';
  // One write per line; a short write to a full disk loses the rest of the line, nothing else.
  ssize_t ignored = ::write(internal::g_trace_fd.load(std::memory_order_relaxed), line, size);
  (void)ignored;
}

}  // namespace binder_host
