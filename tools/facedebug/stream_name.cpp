// The spool name of a stream, checked before it names a file in the output directory.
#include "facedebug/stream_name.h"

#include <unistd.h>

#include <string_view>

namespace facedebug_cli {

namespace {

constexpr size_t kMaxNameBytes = 255;  // NAME_MAX of Linux file systems
constexpr std::string_view kDeleted = " (deleted)";

}  // namespace

std::string safeStreamName(const std::string& link_target) {
  std::string_view path = link_target;
  // Only a path names a file; "pipe:[42]", "socket:[7]" and their kin do not.
  if (path.empty() || path[0] != '/') return {};
  if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
    path.remove_suffix(kDeleted.size());
  }
  const std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.empty() || name.size() > kMaxNameBytes || name[0] == '.') return {};
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  }
  return std::string(name);
}

std::string streamNameOf(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[4096];
  const ssize_t length = readlink(link.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return {};
  return safeStreamName(std::string(target, static_cast<size_t>(length)));
}

}  // namespace facedebug_cli
