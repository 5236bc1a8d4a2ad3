#pragma once

// Builds little-endian byte fixtures by hand: the old binary forms of
// archives, model files and datasets that the tests read.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velmora::testing {

class Bytes {
 public:
  Bytes& u8(uint8_t value) { return raw(&value, 1); }
  Bytes& u16(uint16_t value) { return raw(&value, 2); }
  Bytes& u32(uint32_t value) { return raw(&value, 4); }
  Bytes& u64(uint64_t value) { return raw(&value, 8); }
  Bytes& f32(float value) { return raw(&value, 4); }
  Bytes& f64(double value) { return raw(&value, 8); }
  // A u64 length, then the bytes.
  Bytes& str(const std::string& text) {
    u64(text.size());
    _bytes += text;
    return *this;
  }
  // A u64 count, then the floats (a vector of floats).
  Bytes& floats(const std::vector<float>& values) {
    u64(values.size());
    for (float value : values) {
      f32(value);
    }
    return *this;
  }
  Bytes& append(const std::string& bytes) {
    _bytes += bytes;
    return *this;
  }
  // A pointer record that introduces a type: type word with bit 31 and the
  // name, then a new node word with bit 31.
  Bytes& newTypeNewNode(uint32_t typeNumber, const std::string& name, uint32_t nodeNumber) {
    return u32(0x80000000u | typeNumber).str(name).u32(0x80000000u | nodeNumber);
  }
  Bytes& knownTypeNewNode(uint32_t typeNumber, uint32_t nodeNumber) {
    return u32(typeNumber).u32(0x80000000u | nodeNumber);
  }

  const std::string& bytes() const { return _bytes; }
  operator const std::string&() const { return _bytes; }

 private:
  Bytes& raw(const void* data, size_t size) {
    _bytes.append(static_cast<const char*>(data), size);
    return *this;
  }
  std::string _bytes;
};

}  // namespace velmora::testing
