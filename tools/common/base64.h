// Base64 (RFC 4648, with padding) of a blob, for blobs in the tools' JSON output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace facedebug_tools {

std::string base64Encode(const std::vector<uint8_t>& bytes);

}  // namespace facedebug_tools
