/*
 * Counts calls, logs transactions and injects failures for tests. The first test-side function to
 * reach observation() builds the single instance and publishes it; from then on the platform's
 * calls find it through installedObserver(). Counters are relaxed atomics updated without a lock,
 * while armed failures and the log are guarded by the instance's mutex.
 */
#include "testing/observation.h"

#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "base/mutex.h"

namespace binder_host {
namespace {

constexpr size_t kCallCount = static_cast<size_t>(Call::kCount);

// Built from the same macro list as Call, so callIndex() can use a name's position as the
// enumerator's value.
constexpr std::array<const char*, kCallCount> kCallNames = {
#define BINDER_HOST_NAME(name) #name,
    BINDER_HOST_CALLS(BINDER_HOST_NAME)
#undef BINDER_HOST_NAME
};

struct Injection {
  binder_status_t code = STATUS_OK;
  uint32_t times = 0;
};

}  // namespace

class Observation {
 public:
  std::array<std::atomic<uint64_t>, kCallCount> calls{};
  std::array<std::atomic<uint64_t>, kCallCount> null_calls{};
  // Lets the hot path skip the lock while no failure is armed.
  std::atomic<uint32_t> armed_injections{0};

  Mutex mutex{LockLevel::kObject};
  std::array<Injection, kCallCount> injections BINDER_GUARDED_BY(mutex){};
  std::vector<RecordedTransaction> transactions BINDER_GUARDED_BY(mutex);
};

std::atomic<bool> g_observing{false};

namespace {

// Kept bounded even while a test observes: a soak test must not exhaust memory through it.
constexpr size_t kMaxLoggedTransactions = size_t{1} << 16;

std::atomic<Observation*> g_observer{nullptr};

// Never destroyed: platform calls may still arrive from exit handlers of other libraries.
Observation& observation() {
  // Runs once even if several threads arrive together. The pointer's release store pairs with the
  // acquire in installedObserver(), so whoever gets the pointer sees a built object; a thread that
  // sees the flag but still a null pointer goes on unobserved.
  static Observation* instance = [] {
    auto* o = new Observation;
    g_observer.store(o, std::memory_order_release);
    g_observing.store(true, std::memory_order_release);
    return o;
  }();
  return *instance;
}

std::optional<size_t> callIndex(const char* name) {
  if (name == nullptr) return std::nullopt;
  for (size_t i = 0; i < kCallCount; ++i) {
    if (std::strcmp(kCallNames[i], name) == 0) return i;
  }
  return std::nullopt;
}

}  // namespace

Observation* installedObserver() noexcept { return g_observer.load(std::memory_order_acquire); }

void countCall(Observation& o, Call call, bool first_arg_null) noexcept {
  const auto i = static_cast<size_t>(call);
  o.calls[i].fetch_add(1, std::memory_order_relaxed);
  if (first_arg_null) o.null_calls[i].fetch_add(1, std::memory_order_relaxed);
}

// The unlocked read only allows an early exit; times is checked again under the lock. With times
// 2, two calls return the code, the second also lowers the armed count, and the third gets
// STATUS_OK.
binder_status_t injectedFailure(Observation& o, Call call) noexcept {
  if (o.armed_injections.load(std::memory_order_acquire) == 0) return STATUS_OK;
  MutexLock lock(o.mutex);
  auto& injection = o.injections[static_cast<size_t>(call)];
  if (injection.times == 0) return STATUS_OK;
  if (--injection.times == 0) o.armed_injections.fetch_sub(1, std::memory_order_release);
  return injection.code;
}

void recordTransaction(Observation& o, const AIBinder* target, transaction_code_t code,
                       binder_flags_t flags, binder_status_t result) noexcept {
  MutexLock lock(o.mutex);
  // A full log keeps its earliest entries and drops new ones until resetObservation() clears it.
  if (o.transactions.size() >= kMaxLoggedTransactions) return;
  try {
    o.transactions.push_back({target, code, flags, result});
  } catch (...) {
    // Losing a log entry under memory pressure is acceptable; failing the call is not.
  }
}

// The lock keeps the injections and their armed count in step, but does not hold off countCall():
// a call running meanwhile may still be counted afterwards.
void resetObservation() {
  auto& o = observation();
  MutexLock lock(o.mutex);
  for (auto& c : o.calls) c.store(0, std::memory_order_relaxed);
  for (auto& c : o.null_calls) c.store(0, std::memory_order_relaxed);
  o.injections.fill({});
  o.armed_injections.store(0, std::memory_order_release);
  o.transactions.clear();
}

uint64_t callCount(const char* function) {
  auto i = callIndex(function);
  return i ? observation().calls[*i].load(std::memory_order_relaxed) : 0;
}

uint64_t nullCallCount(const char* function) {
  auto i = callIndex(function);
  return i ? observation().null_calls[*i].load(std::memory_order_relaxed) : 0;
}

size_t transactionCount() {
  auto& o = observation();
  MutexLock lock(o.mutex);
  return o.transactions.size();
}

bool transactionAt(size_t index, RecordedTransaction* out) {
  auto& o = observation();
  MutexLock lock(o.mutex);
  if (out == nullptr || index >= o.transactions.size()) return false;
  *out = o.transactions[index];
  return true;
}

bool failCall(const char* function, binder_status_t code, uint32_t times) {
  auto i = callIndex(function);
  if (!i) return false;
  auto& o = observation();
  MutexLock lock(o.mutex);
  auto& injection = o.injections[*i];
  const bool was_armed = injection.times != 0;
  injection = {code, times};
  const bool is_armed = times != 0;
  // The armed count is of functions, not of failures left, so it moves only between zero and
  // non-zero: rearming from 3 to 5 leaves it alone, and times 0 disarms.
  if (is_armed && !was_armed) o.armed_injections.fetch_add(1, std::memory_order_release);
  if (!is_armed && was_armed) o.armed_injections.fetch_sub(1, std::memory_order_release);
  return true;
}


}  // namespace binder_host
