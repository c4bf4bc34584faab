// ManagerService: IDebugManager over the overrides store, behind the access policy.
#include "facedebugd/manager_service.h"

#include <android/binder_ibinder.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/log.h"

namespace facedebugd {

using facedebug_tools::logError;
using facedebug_tools::logWarning;

namespace {

// Serves nine override calls through three shared helpers, set, get and clear, which take the
// family, the user id and the method name to use in log lines. Each helper asks refuse() first,
// then calls the store, then turns the store's answer into a binder status. The out parameter is
// written only on success; on an error the caller has the status alone to go by. The store does
// its own locking, so the helpers hold no lock.
ndk::ScopedStatus ok() { return ndk::ScopedStatus(AStatus_newOk()); }

}  // namespace

// Returns a ScopedStatus that holds no AStatus when the caller may go on. That is not the same as
// ok(), whose AStatus is non-null: callers test get() against nullptr, so returning ok() here
// would end each permitted call early without touching the store.
ndk::ScopedStatus ManagerService::refuse(const char* method) const {
  const uid_t uid = AIBinder_getCallingUid();
  if (policy_.allows(uid)) return ndk::ScopedStatus();
  const pid_t pid = AIBinder_getCallingPid();
  if (uint64_t left_out = 0; refusals_.admit(RefusalLog::Clock::now(), &left_out)) {
    logWarning("IDebugManager.%s refused: permission denied for uid %u (pid %d)%s", method,
               static_cast<unsigned>(uid), static_cast<int>(pid),
               RefusalLog::leftOutNote(left_out).c_str());
  }
  // Comes after the logging and outside its condition, so refusals that the log leaves out still
  // count towards the bound.
  cutOffIfRepeated(bound_, "IDebugManager");
  const std::string message = "permission denied for uid " + std::to_string(uid);
  return ndk::ScopedStatus(AStatus_fromExceptionCodeWithMessage(EX_SECURITY, message.c_str()));
}

ndk::ScopedStatus ManagerService::set(const char* method, Family family, int32_t id,
                                      const Blob& blob, bool* result) {
  if (ndk::ScopedStatus refused = refuse(method); refused.get() != nullptr) return refused;
  std::string error;
  OverridesStore::Refusal refusal = OverridesStore::Refusal::kNone;
  // The store has already undone or never made the change when this is false, so there is nothing
  // to roll back here.
  if (!store_.set(family, id, blob, &error, &refusal)) {
    if (refusal == OverridesStore::Refusal::kTooLarge) {
      // A warning, since the request was at fault; a failed save below is logged as an error,
      // since the daemon's own storage failed. The two codes let a client tell a blob that is too
      // big from a disk problem.
      logWarning("IDebugManager.%s refused: %s", method, error.c_str());
      return ndk::ScopedStatus(AStatus_fromServiceSpecificErrorWithMessage(
          kStateTooLarge, ("refused: " + error).c_str()));
    }
    logError("IDebugManager.%s: %s", method, error.c_str());
    return ndk::ScopedStatus(AStatus_fromServiceSpecificErrorWithMessage(
        kStateNotSaved, ("state not saved: " + error).c_str()));
  }
  *result = true;
  return ok();
}

// An absent entry is a success with an empty optional, so a client can tell it from a stored blob
// of zero bytes.
ndk::ScopedStatus ManagerService::get(const char* method, Family family, int32_t id,
                                      std::optional<Blob>* result) {
  if (ndk::ScopedStatus refused = refuse(method); refused.get() != nullptr) return refused;
  *result = store_.get(family, id);
  return ok();
}

ndk::ScopedStatus ManagerService::clear(const char* method, Family family, int32_t id,
                                        bool* result) {
  if (ndk::ScopedStatus refused = refuse(method); refused.get() != nullptr) return refused;
  std::string error;
  bool cleared = false;
  // False means only that the save failed. Clearing an entry that does not exist succeeds with
  // cleared left false, and no size refusal can occur, because a removal never grows the state.
  if (!store_.clear(family, id, &cleared, &error)) {
    logError("IDebugManager.%s: %s", method, error.c_str());
    return ndk::ScopedStatus(AStatus_fromServiceSpecificErrorWithMessage(
        kStateNotSaved, ("state not saved: " + error).c_str()));
  }
  *result = cleared;
  return ok();
}

ndk::ScopedStatus ManagerService::setOverrides(const std::vector<uint8_t>& overrides,
                                               bool* result) {
  // The store ignores the id for the global family; 0 only fills the parameter.
  return set("setOverrides", Family::kGlobal, 0, overrides, result);
}
ndk::ScopedStatus ManagerService::getOverrides(std::optional<std::vector<uint8_t>>* result) {
  return get("getOverrides", Family::kGlobal, 0, result);
}
ndk::ScopedStatus ManagerService::clearOverrides(bool* result) {
  return clear("clearOverrides", Family::kGlobal, 0, result);
}
ndk::ScopedStatus ManagerService::setUserOverrides(int32_t userId,
                                                   const std::vector<uint8_t>& overrides,
                                                   bool* result) {
  // The id is used as a plain map key without a range check, so negative ids are accepted and each
  // names an entry of its own.
  return set("setUserOverrides", Family::kUser, userId, overrides, result);
}
ndk::ScopedStatus ManagerService::getUserOverrides(int32_t userId,
                                                   std::optional<std::vector<uint8_t>>* result) {
  return get("getUserOverrides", Family::kUser, userId, result);
}
ndk::ScopedStatus ManagerService::clearUserOverrides(int32_t userId, bool* result) {
  return clear("clearUserOverrides", Family::kUser, userId, result);
}
ndk::ScopedStatus ManagerService::setCombinedOverrides(int32_t userId,
                                                       const std::vector<uint8_t>& overrides,
                                                       bool* result) {
  // Combined blobs live in a map apart from the user blobs: setting one for user 10 leaves that
  // user's plain override as it was.
  return set("setCombinedOverrides", Family::kCombined, userId, overrides, result);
}
ndk::ScopedStatus ManagerService::getCombinedOverrides(
    int32_t userId, std::optional<std::vector<uint8_t>>* result) {
  return get("getCombinedOverrides", Family::kCombined, userId, result);
}
ndk::ScopedStatus ManagerService::clearCombinedOverrides(int32_t userId, bool* result) {
  return clear("clearCombinedOverrides", Family::kCombined, userId, result);
}

binder_status_t ManagerService::dump(int fd, const char** /*args*/, uint32_t /*numArgs*/) {
  // Dumps show sizes only: the blobs are opaque, and may be large or private.
  if (!policy_.allows(AIBinder_getCallingUid())) {
    // The refusal is told through fd and the status stays OK. It bypasses refuse(), so it is
    // neither logged nor counted towards the bound.
    dprintf(fd, "permission denied\n");
    return STATUS_OK;
  }
  // Works on a copy, so a slow reader of fd does not hold the store's lock and block other calls.
  const OverridesState state = store_.snapshot();
  dprintf(fd, "IDebugManager (facedebugd, pid %d)\n", static_cast<int>(getpid()));
  if (state.global) {
    dprintf(fd, "  global: %zu bytes\n", state.global->size());
  } else {
    dprintf(fd, "  global: absent\n");
  }
  dprintf(fd, "  user overrides: %zu\n", state.user.size());
  for (const auto& [id, blob] : state.user) dprintf(fd, "    user %d: %zu bytes\n", id, blob.size());
  dprintf(fd, "  combined overrides: %zu\n", state.combined.size());
  for (const auto& [id, blob] : state.combined) {
    dprintf(fd, "    user %d: %zu bytes\n", id, blob.size());
  }
  return STATUS_OK;
}

}  // namespace facedebugd
