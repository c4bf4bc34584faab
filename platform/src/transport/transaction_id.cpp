/*
 * Draws ids from one process-wide atomic counter; relaxed ordering is enough because only
 * uniqueness matters.
 */
#include "transport/transaction_id.h"

#include <atomic>

#include "trace/trace.h"

namespace binder_host {

uint64_t newTransactionId() noexcept {
  static std::atomic<uint64_t> next{1};
  const uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  traceTransactionId(id);
  return id;
}

}  // namespace binder_host
