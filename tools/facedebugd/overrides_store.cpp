// OverridesStore: changes under one lock, each saved before it is reported.
#include "facedebugd/overrides_store.h"

#include <utility>

namespace facedebugd {

// Holds the overrides in memory and passes the whole state to the saver after each change, all
// under one mutex. A change goes through the same steps: copy the old state, alter the live one,
// save it, and put the copy back if the save fails. Since readers take the same mutex, they never
// see a change that is later undone.
OverridesStore::OverridesStore(OverridesState initial, Saver saver, uint64_t max_payload)
    : state_(std::move(initial)), saver_(std::move(saver)), max_payload_(max_payload) {}

bool OverridesStore::set(Family family, int32_t id, const Blob& blob, std::string* error,
                         Refusal* refusal) {
  std::lock_guard<std::mutex> lock(mutex_);
  Refusal ignored;
  // Binds to a local when the caller passes no pointer, so the code below can write the reason
  // without testing for null.
  Refusal& why = refusal != nullptr ? *refusal : ignored;
  why = Refusal::kNone;
  // The size after the change, from the size now and the entry it replaces.
  uint64_t size = encodedPayloadSize(state_) + blob.size();
  const std::map<int32_t, Blob>* entries = nullptr;
  switch (family) {
    case Family::kGlobal:
      if (state_.global) {
        size -= state_.global->size();
      } else {
        size += 4;  // its length
      }
      break;
    case Family::kUser: entries = &state_.user; break;
    case Family::kCombined: entries = &state_.combined; break;
  }
  if (entries != nullptr) {
    const auto it = entries->find(id);
    // A new entry costs 8 bytes besides its blob; a replaced one gives back its old blob only.
    // With a state of 1000 bytes, a 40-byte blob makes 1048 when new, and 940 when it replaces one
    // of 100 bytes. The new size was added first, so the unsigned subtraction cannot wrap.
    size = it != entries->end() ? size - it->second.size() : size + 8;
  }
  // A state of exactly max_payload_ bytes is still accepted.
  if (size > max_payload_) {
    why = Refusal::kTooLarge;
    *error = "the overrides would grow the state to " + std::to_string(size) +
             " bytes, past the " + std::to_string(max_payload_) + " bytes it may hold";
    return false;
  }
  // The copy serves the rollback alone, so a store without a saver skips its cost.
  OverridesState before = saver_ ? state_ : OverridesState{};
  switch (family) {
    case Family::kGlobal: state_.global = blob; break;
    case Family::kUser: state_.user[id] = blob; break;
    case Family::kCombined: state_.combined[id] = blob; break;
  }
  if (saver_) {
    if (std::string failure = saver_(state_); !failure.empty()) {
      state_ = std::move(before);
      why = Refusal::kNotSaved;
      *error = std::move(failure);
      return false;
    }
  }
  return true;
}

bool OverridesStore::clear(Family family, int32_t id, bool* cleared, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  OverridesState before = saver_ ? state_ : OverridesState{};
  switch (family) {
    case Family::kGlobal:
      *cleared = state_.global.has_value();
      state_.global.reset();
      break;
    case Family::kUser: *cleared = state_.user.erase(id) != 0; break;
    case Family::kCombined: *cleared = state_.combined.erase(id) != 0; break;
  }
  // Nothing removed means nothing changed, so the saver is not called.
  if (*cleared && saver_) {
    if (std::string failure = saver_(state_); !failure.empty()) {
      state_ = std::move(before);
      *cleared = false;
      *error = std::move(failure);
      return false;
    }
  }
  return true;
}

std::optional<Blob> OverridesStore::get(Family family, int32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (family) {
    case Family::kGlobal: return state_.global;
    case Family::kUser:
      if (auto it = state_.user.find(id); it != state_.user.end()) return it->second;
      return std::nullopt;
    case Family::kCombined:
      if (auto it = state_.combined.find(id); it != state_.combined.end()) return it->second;
      return std::nullopt;
  }
  return std::nullopt;
}

OverridesState OverridesStore::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

// Unlike a change, a failure here undoes nothing: the state in memory stays and only the message
// is returned.
std::string OverridesStore::save() {
  std::lock_guard<std::mutex> lock(mutex_);
  return saver_ ? saver_(state_) : std::string();
}

}  // namespace facedebugd
