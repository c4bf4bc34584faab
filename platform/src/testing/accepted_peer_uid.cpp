/*
 * Keeps a process-wide uid override in one atomic, where -1 means unset, so uid 0 still counts as
 * an override.
 */
#include "testing/accepted_peer_uid.h"

#include <atomic>

namespace binder_host {
namespace {

std::atomic<long long> g_uid{-1};

}  // namespace

void setAcceptedPeerUidForTesting(long long uid) {
  g_uid.store(uid < 0 ? -1 : uid, std::memory_order_relaxed);
}

uid_t acceptedPeerUid(uid_t kernel_uid) {
  const long long uid = g_uid.load(std::memory_order_relaxed);
  return uid < 0 ? kernel_uid : static_cast<uid_t>(uid);
}

}  // namespace binder_host
