// OverridesStore: the service's overrides behind one lock, saved through a Saver after every
// change and before the change is reported, so that a caller that saw "true" finds the change
// again after a restart.
//
// A change whose save fails is undone, and the caller gets the saver's message: memory never
// runs ahead of the disk. A change that would grow the state past what a state file may hold
// (kMaxStatePayload) is refused before it is made, so the service never saves a state that
// its next start would refuse as damaged.
//
// Example:
//   OverridesStore store(loaded_state, [&](const OverridesState& s) { return saveStateFile(path, s); });
//   std::string error;
//   if (!store.set(Family::kUser, 10, blob, &error)) report(error);
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "facedebugd/overrides_state.h"
#include "facedebugd/state_file.h"

namespace facedebugd {

class OverridesStore {
 public:
  // Returns an empty string when saved, else what went wrong. Called with the store's lock
  // held, so saves happen one at a time and in the order of the changes.
  using Saver = std::function<std::string(const OverridesState&)>;

  enum class Refusal { kNone, kTooLarge, kNotSaved };

  // A null saver keeps the overrides in memory only. `max_payload` is the bound on the
  // encoded state (see encodedPayloadSize).
  explicit OverridesStore(OverridesState initial = {}, Saver saver = nullptr,
                          uint64_t max_payload = kMaxStatePayload);

  // `id` is ignored for Family::kGlobal. Each returns false with `*error` set when the change
  // was refused (and is then not made); `*refusal`, when given, says why.
  [[nodiscard]] bool set(Family family, int32_t id, const Blob& blob, std::string* error,
                         Refusal* refusal = nullptr);
  // Sets `*cleared` to whether there was something to clear.
  [[nodiscard]] bool clear(Family family, int32_t id, bool* cleared, std::string* error);
  std::optional<Blob> get(Family family, int32_t id) const;

  OverridesState snapshot() const;
  // Saves the current state once more (at shutdown); empty string on success.
  std::string save();

 private:

  mutable std::mutex mutex_;
  OverridesState state_;  // guarded by mutex_
  const Saver saver_;
  const uint64_t max_payload_;
};

}  // namespace facedebugd
