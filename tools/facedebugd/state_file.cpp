// The state file: encoding, checksum, and atomic save and load.
#include "facedebugd/state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace facedebugd {
namespace {

constexpr size_t kHeaderSize = sizeof kStateMagic + 3 * sizeof(uint32_t);

void putU32(std::vector<uint8_t>* out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

void putBlob(std::vector<uint8_t>* out, const Blob& blob) {
  putU32(out, static_cast<uint32_t>(blob.size()));
  out->insert(out->end(), blob.begin(), blob.end());
}

void putMap(std::vector<uint8_t>* out, const std::map<int32_t, Blob>& entries) {
  putU32(out, static_cast<uint32_t>(entries.size()));
  for (const auto& [id, blob] : entries) {
    putU32(out, static_cast<uint32_t>(id));
    putBlob(out, blob);
  }
}

// Reads the payload with every length checked against what is left.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool u8(uint8_t* value) {
    if (size_ - position_ < 1) return false;
    *value = data_[position_++];
    return true;
  }
  bool u32(uint32_t* value) {
    if (size_ - position_ < 4) return false;
    *value = 0;
    for (int i = 0; i < 4; ++i) *value |= static_cast<uint32_t>(data_[position_ + static_cast<size_t>(i)]) << (8 * i);
    position_ += 4;
    return true;
  }
  bool blob(Blob* out) {
    uint32_t length = 0;
    if (!u32(&length) || size_ - position_ < length) return false;
    out->assign(data_ + position_, data_ + position_ + length);
    position_ += length;
    return true;
  }
  bool map(std::map<int32_t, Blob>* out) {
    uint32_t count = 0;
    if (!u32(&count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t id = 0;
      Blob value;
      if (!u32(&id) || !blob(&value)) return false;
      // Ids are written in ascending order, once each; anything else was not written by us.
      const auto key = static_cast<int32_t>(id);
      if (!out->empty() && out->rbegin()->first >= key) return false;
      out->emplace_hint(out->end(), key, std::move(value));
    }
    return true;
  }
  bool atEnd() const { return position_ == size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

uint32_t readU32(const uint8_t* data) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(data[i]) << (8 * i);
  return value;
}

std::string systemError(const char* call, const std::string& path) {
  return std::string(call) + " " + path + ": " + strerror(errno);
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

uint32_t crc32(const uint8_t* data, size_t size) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> entries{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
    return entries;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> encodeState(const OverridesState& state) {
  std::vector<uint8_t> payload;
  payload.push_back(state.global.has_value() ? 1 : 0);
  if (state.global) putBlob(&payload, *state.global);
  putMap(&payload, state.user);
  putMap(&payload, state.combined);

  std::vector<uint8_t> bytes(std::begin(kStateMagic), std::end(kStateMagic));
  putU32(&bytes, kStateVersion);
  putU32(&bytes, static_cast<uint32_t>(payload.size()));
  putU32(&bytes, crc32(payload.data(), payload.size()));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

uint64_t encodedPayloadSize(const OverridesState& state) {
  uint64_t size = 1;  // the global flag
  if (state.global) size += 4 + state.global->size();
  for (const auto* entries : {&state.user, &state.combined}) {
    size += 4;
    for (const auto& [id, blob] : *entries) size += 8 + blob.size();
  }
  return size;
}

std::string decodeState(const std::vector<uint8_t>& bytes, OverridesState* state) {
  if (bytes.size() < kHeaderSize || memcmp(bytes.data(), kStateMagic, sizeof kStateMagic) != 0) {
    return "not a facedebugd state file (bad magic)";
  }
  const uint8_t* header = bytes.data() + sizeof kStateMagic;
  if (const uint32_t version = readU32(header); version != kStateVersion) {
    return "unsupported format version " + std::to_string(version) + " (this build reads " +
           std::to_string(kStateVersion) + ")";
  }
  const uint32_t length = readU32(header + 4);
  if (length != bytes.size() - kHeaderSize) {
    return "truncated or padded: header says " + std::to_string(length) + " payload bytes, file has " +
           std::to_string(bytes.size() - kHeaderSize);
  }
  const uint8_t* payload = bytes.data() + kHeaderSize;
  if (crc32(payload, length) != readU32(header + 8)) return "checksum mismatch";

  OverridesState decoded;
  Reader reader(payload, length);
  uint8_t has_global = 0;
  if (!reader.u8(&has_global) || has_global > 1) return "malformed payload (global flag)";
  if (has_global == 1) {
    decoded.global.emplace();
    if (!reader.blob(&*decoded.global)) return "malformed payload (global blob)";
  }
  if (!reader.map(&decoded.user)) return "malformed payload (user overrides)";
  if (!reader.map(&decoded.combined)) return "malformed payload (combined overrides)";
  if (!reader.atEnd()) return "malformed payload (trailing bytes)";
  *state = std::move(decoded);
  return {};
}

LoadResult loadStateFile(const std::string& path, OverridesState* state, std::string* error) {
  // Without blocking: a FIFO under the name must not hold the start in open().
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) {
      *state = {};
      return LoadResult::kMissing;
    }
    *error = "state file " + systemError("open", path);
    return LoadResult::kRefused;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    *error = "state file " + systemError("fstat", path);
    close(fd);
    return LoadResult::kRefused;
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    *error = "state file " + path + " is not a regular file; it is left as it is";
    return LoadResult::kRefused;
  }
  constexpr uint64_t kMaxFile = kHeaderSize + uint64_t{kMaxStatePayload};
  if (static_cast<uint64_t>(info.st_size) > kMaxFile) {
    close(fd);
    *error = "state file " + path + " is damaged: larger than any state this service writes";
    return LoadResult::kRefused;
  }
  bool ok = fcntl(fd, F_SETFL, O_RDONLY) == 0;
  // Never more than a state can hold, whatever the file grows to while it is read.
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  while (ok && bytes.size() <= kMaxFile) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  if (!ok) {
    *error = "state file " + systemError("read", path);
    close(fd);
    return LoadResult::kRefused;
  }
  close(fd);
  if (bytes.size() > kMaxFile) {
    *error = "state file " + path + " is damaged: larger than any state this service writes";
    return LoadResult::kRefused;
  }
  if (std::string reason = decodeState(bytes, state); !reason.empty()) {
    *error = "state file " + path + " is damaged: " + reason +
             "; move it away or restore it, it is left as it is";
    return LoadResult::kRefused;
  }
  return LoadResult::kLoaded;
}

std::string saveStateFile(const std::string& path, const OverridesState& state) {
  const std::vector<uint8_t> bytes = encodeState(state);
  std::string temporary = path + ".tmp.XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return systemError("mkostemp", temporary);
  std::string failure;
  if (!writeAll(fd, bytes.data(), bytes.size())) {
    failure = systemError("write", temporary);
  } else if (fsync(fd) != 0) {
    failure = systemError("fsync", temporary);
  }
  if (close(fd) != 0 && failure.empty()) failure = systemError("close", temporary);
  if (failure.empty() && rename(temporary.c_str(), path.c_str()) != 0) {
    failure = systemError("rename", path);
  }
  if (!failure.empty()) {
    unlink(temporary.c_str());
    return failure;
  }
  // The rename is durable only once the directory entry is on disk too.
  const std::string directory = directoryOf(path);
  const int dir_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return systemError("open", directory);
  if (fsync(dir_fd) != 0) failure = systemError("fsync", directory);
  close(dir_fd);
  return failure;
}

}  // namespace facedebugd

namespace facedebugd {

size_t removeStaleTemporaries(const std::string& path) {
  const std::string directory = directoryOf(path);
  const size_t slash = path.rfind('/');
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return 0;
  size_t removed = 0;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // Exactly mkostemp's six characters after the prefix, and a regular file: nothing else
    // in the directory is ours to remove.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat info {};
    if (fstatat(dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
      continue;
    }
    if (unlinkat(dirfd(dir), name.c_str(), 0) == 0) ++removed;
  }
  closedir(dir);
  return removed;
}

}  // namespace facedebugd
