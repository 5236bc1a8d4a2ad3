#pragma once

// Private to compression/: little-endian word access to the byte layout of
// compressed vectors, with every read checked against the real buffer length.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velmora::compression::impl {

class WordReader {
 public:
  WordReader(const char* buffer, size_t size) : _buffer(buffer), _size(size) {}

  // Refuses the buffer unless `words` more words follow the current position.
  void require(uint64_t words, const char* what) const {
    const uint64_t needed = _position + 4 * words;
    if (words > _size || needed > _size) {
      throw std::invalid_argument("Compressed vector buffer of " + std::to_string(_size) +
                                  " bytes is too short for " + what + ": it needs " +
                                  std::to_string(words) + " more 4-byte words after byte " +
                                  std::to_string(_position) + ".");
    }
  }

  uint32_t word(const char* what) {
    require(1, what);
    const auto* bytes = reinterpret_cast<const unsigned char*>(_buffer + _position);
    _position += 4;
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  }

  float floatWord(const char* what) {
    const uint32_t bits = word(what);
    float value = 0;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
  }

 private:
  const char* _buffer;
  size_t _size;
  uint64_t _position = 0;
};

class WordWriter {
 public:
  explicit WordWriter(char* buffer) : _buffer(buffer) {}

  void word(uint32_t value) {
    auto* bytes = reinterpret_cast<unsigned char*>(_buffer + _position);
    bytes[0] = static_cast<unsigned char>(value);
    bytes[1] = static_cast<unsigned char>(value >> 8);
    bytes[2] = static_cast<unsigned char>(value >> 16);
    bytes[3] = static_cast<unsigned char>(value >> 24);
    _position += 4;
  }

  void floatWord(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    word(bits);
  }

 private:
  char* _buffer;
  uint64_t _position = 0;
};

// float(count) * density in single precision, truncated toward zero and
// kept to its low 32 bits; negative and NaN products give 0.
inline uint32_t truncatedProduct(uint32_t count, float density) {
  const float product = static_cast<float>(count) * density;
  if (!(product >= 1.0F)) {
    return 0;
  }
  if (product >= 18446744073709551616.0F) {
    return 0;
  }
  return static_cast<uint32_t>(static_cast<uint64_t>(product));
}

// Byte sizes are reported as 32-bit counts; larger layouts are refused.
inline uint32_t checkedLayoutSize(uint64_t bytes) {
  if (bytes > UINT32_MAX) {
    throw std::length_error("Compressed vector layout of " + std::to_string(bytes) +
                            " bytes exceeds the 32-bit size limit.");
  }
  return static_cast<uint32_t>(bytes);
}

}  // namespace velmora::compression::impl
