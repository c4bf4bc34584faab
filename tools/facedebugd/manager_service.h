// ManagerService: facedebugd's IDebugManager. Keeps the overrides in an OverridesStore;
// set answers true, get the blob or absent, clear whether there was something to clear.
//
// Every call is checked against the AccessPolicy first: a refused caller gets EX_SECURITY
// ("permission denied ...") and the refusal is logged with its uid, at a bounded rate; the call
// that takes a caller past RefusalBound's limit is answered so, then its connection is closed.
// A change that cannot be saved gets EX_SERVICE_SPECIFIC kStateNotSaved with the reason, one
// that would grow the state past its bound kStateTooLarge; neither is made.
//
// Thread-safe: calls may run on several binder threads at once.
#pragma once

#include <aidl/com/orvane/face/debug/IDebugManager.h>

#include "facedebugd/access_policy.h"
#include "facedebugd/overrides_store.h"
#include "facedebugd/refusal_bound.h"
#include "facedebugd/refusal_log.h"

namespace facedebugd {

// The service-specific error of a change that could not be written to the state file.
inline constexpr int32_t kStateNotSaved = 1;
// The service-specific error of a change that would make the state larger than it may be.
inline constexpr int32_t kStateTooLarge = 2;

class ManagerService : public ::aidl::com::orvane::face::debug::BnDebugManager {
 public:
  // Borrows `store`, which must outlive the service.
  ManagerService(OverridesStore& store, AccessPolicy policy)
      : store_(store), policy_(std::move(policy)) {}

  ::ndk::ScopedStatus setOverrides(const std::vector<uint8_t>& overrides, bool* result) override;
  ::ndk::ScopedStatus getOverrides(std::optional<std::vector<uint8_t>>* result) override;
  ::ndk::ScopedStatus clearOverrides(bool* result) override;
  ::ndk::ScopedStatus setUserOverrides(int32_t userId, const std::vector<uint8_t>& overrides,
                                       bool* result) override;
  ::ndk::ScopedStatus getUserOverrides(int32_t userId,
                                       std::optional<std::vector<uint8_t>>* result) override;
  ::ndk::ScopedStatus clearUserOverrides(int32_t userId, bool* result) override;
  ::ndk::ScopedStatus setCombinedOverrides(int32_t userId, const std::vector<uint8_t>& overrides,
                                           bool* result) override;
  ::ndk::ScopedStatus getCombinedOverrides(int32_t userId,
                                           std::optional<std::vector<uint8_t>>* result) override;
  ::ndk::ScopedStatus clearCombinedOverrides(int32_t userId, bool* result) override;
  binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;

 private:
  // An error status for a refused caller, or null when the caller may go on.
  ::ndk::ScopedStatus refuse(const char* method) const;
  ::ndk::ScopedStatus set(const char* method, Family family, int32_t id, const Blob& blob,
                          bool* result);
  ::ndk::ScopedStatus get(const char* method, Family family, int32_t id,
                          std::optional<Blob>* result);
  ::ndk::ScopedStatus clear(const char* method, Family family, int32_t id, bool* result);

  OverridesStore& store_;
  const AccessPolicy policy_;
  mutable RefusalLog refusals_;
  mutable RefusalBound bound_;
};

}  // namespace facedebugd
