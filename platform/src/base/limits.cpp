// The process's frame limits, and the reading of BINDER_TRANSACTION_LIMIT.
#include "base/limits.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>

#include "base/printable.h"

namespace binder_host {
namespace {

// Turns the environment setting into the process-wide limits: the first call of process() reads
// and parses it, reports a refused value to stderr and syslog, and keeps the result for every
// later call.
constexpr const char* kVariable = "BINDER_TRANSACTION_LIMIT";

uint64_t readTransactionLimit() {
  std::string refusal;
  const uint64_t limit = transactionLimitFrom(std::getenv(kVariable), &refusal);
  if (!refusal.empty()) {
    std::fprintf(stderr, "binder: %s\n", refusal.c_str());
    syslog(LOG_WARNING, "binder: %s", refusal.c_str());
  }
  return limit;
}

}  // namespace

// Writes *refusal only when it refuses, so the caller can take a non-empty string as the signal;
// unset and empty text give the default silently.
uint64_t transactionLimitFrom(const char* text, std::string* refusal) {
  if (text == nullptr || *text == '\0') return kDefaultTransactionLimit;
  // Digits only: strtoull would take a sign (reading -1 as 2^64 - 1) and leading blanks.
  uint64_t value = 0;
  bool fits = true;
  const char* c = text;
  for (; *c >= '0' && *c <= '9'; ++c) {
    // Adding stops once the limit is passed, so value never exceeds 10 * 2^30 + 9 and cannot wrap
    // back into range.
    if (!fits) continue;
    value = value * 10 + static_cast<uint64_t>(*c - '0');
    fits = value <= kMaxTransactionLimit;
  }
  // Refuses "12k" (stops at k), "0" and "000"; "007" gives 7.
  if (*c == '\0' && fits && value != 0) return value;
  *refusal = std::string(kVariable) + "=" + printable(text) +
             " is not a number of bytes from 1 to " + std::to_string(kMaxTransactionLimit) +
             "; using the default, " + std::to_string(kDefaultTransactionLimit);
  return kDefaultTransactionLimit;
}

const FrameLimits& FrameLimits::process() {
  static const FrameLimits limits = [] {
    FrameLimits l;
    l.max_data = readTransactionLimit();
    return l;
  }();
  return limits;
}

}  // namespace binder_host
