// The state file of facedebugd: the overrides on disk, in a versioned format with a checksum.
//
// Format (all integers little-endian):
//   magic     8 bytes  "FDBGSTAT"
//   version   u32      1
//   length    u32      bytes of the payload that follows the header
//   crc32     u32      CRC-32 (IEEE 802.3, as zlib computes it) of the payload
//   payload:
//     global   u8 present (0 or 1); when 1: u32 length, the bytes
//     user     u32 count; per entry in ascending id order: i32 id, u32 length, the bytes
//     combined the same as user
// Nothing may follow the payload. A file that breaks any of this is damaged, and is refused
// rather than dropped or overwritten: the operator decides what to do with it.
//
// Saving is atomic: a temporary file beside the target, written and fsync'd, renamed over the
// target, and the directory fsync'd, so a crash leaves either the old file or the new one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "facedebugd/overrides_state.h"

namespace facedebugd {

inline constexpr char kStateMagic[8] = {'F', 'D', 'B', 'G', 'S', 'T', 'A', 'T'};
inline constexpr uint32_t kStateVersion = 1;
// Bounds what a load reads and allocates, and so what the service may keep: a change that
// would grow the payload past it is refused before it is made.
inline constexpr uint32_t kMaxStatePayload = 256u << 20;

std::vector<uint8_t> encodeState(const OverridesState& state);
// The payload's size once encoded, without encoding it.
uint64_t encodedPayloadSize(const OverridesState& state);
// Empty string on success; else why the bytes are not a state file of this version.
[[nodiscard]] std::string decodeState(const std::vector<uint8_t>& bytes, OverridesState* state);

uint32_t crc32(const uint8_t* data, size_t size);

enum class LoadResult { kLoaded, kMissing, kRefused };
// kMissing (and an empty state) when there is no file yet; kRefused with `*error` naming the
// file and the reason for a damaged or unreadable one, and for anything but a regular file
// (a FIFO or a device would block the start, or never end).
LoadResult loadStateFile(const std::string& path, OverridesState* state, std::string* error);
// Empty string on success, else a message naming the file and the failed call.
std::string saveStateFile(const std::string& path, const OverridesState& state);
// Removes the temporary files that saves to `path` left when the process was killed in the
// middle of one ("<path>.tmp.XXXXXX"); call before the first save. How many it removed.
size_t removeStaleTemporaries(const std::string& path);

}  // namespace facedebugd
