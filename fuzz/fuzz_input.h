// The fuzzer's bytes as typed values, consumed from the front; reads past the end give zeros,
// so every input, however short, is a whole sequence of operations. Works without libFuzzer,
// so the replays build with any compiler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t remaining() const { return at_ < size_ ? size_ - at_ : 0; }
  bool consumeBool() { return (byte() & 1) != 0; }

  template <typename T>
  T consumeIntegral() {
    return consumeIntegralInRange<T>(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  }

  // A value in [low, high], reading only as many bytes as the range needs.
  template <typename T>
  T consumeIntegralInRange(T low, T high) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    const uint64_t range = static_cast<uint64_t>(static_cast<U>(high) - static_cast<U>(low));
    uint64_t value = 0;
    for (uint64_t covered = 0; covered < range && remaining() != 0; covered = (covered << 8) | 0xff) {
      value = (value << 8) | byte();
    }
    if (range != std::numeric_limits<uint64_t>::max()) value %= range + 1;
    return static_cast<T>(static_cast<U>(static_cast<U>(low) + static_cast<U>(value)));
  }

  std::vector<uint8_t> consumeBytes(size_t n) {
    std::vector<uint8_t> out;
    while (out.size() < n && remaining() != 0) out.push_back(byte());
    return out;
  }

  std::string consumeString(size_t max_length) {
    const size_t length = consumeIntegralInRange<size_t>(0, max_length);
    std::string out;
    while (out.size() < length && remaining() != 0) out.push_back(static_cast<char>(byte()));
    return out;
  }

 private:
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};
