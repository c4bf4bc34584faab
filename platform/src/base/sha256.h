// SHA-256 of a byte string, for names that must be shortened without two of them ever sharing
// the short form (a file name of a long service instance, for example).
//
// Example:
//   std::array<uint8_t, 32> digest = sha256("com.example.IFoo/default");
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace binder_host {

std::array<uint8_t, 32> sha256(std::string_view bytes);

}  // namespace binder_host
