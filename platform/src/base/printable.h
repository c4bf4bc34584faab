// Text from outside (a setting, a name a caller passed) as a log line may show it: bytes
// outside printable ASCII, and the backslash, become \xNN, so that nobody can forge lines or
// reach the terminal; at most `limit` bytes of the text are shown.
//
// Example:
//   syslog(LOG_WARNING, "binder: no service %s", printable(name).c_str());
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace binder_host {

inline std::string printable(const char* text, size_t limit = 64) {
  std::string out;
  if (text == nullptr) return out;
  for (size_t i = 0; text[i] != '\0' && i < limit; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      out += static_cast<char>(byte);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  return out;
}

}  // namespace binder_host
