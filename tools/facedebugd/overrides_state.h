// The overrides that facedebugd keeps: one global blob, one blob per user id, one combined blob
// per user id. Plain data; OverridesStore guards it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace facedebugd {

using Blob = std::vector<uint8_t>;

enum class Family { kGlobal, kUser, kCombined };

struct OverridesState {
  std::optional<Blob> global;
  std::map<int32_t, Blob> user;
  std::map<int32_t, Blob> combined;

  bool operator==(const OverridesState&) const = default;
};

}  // namespace facedebugd
