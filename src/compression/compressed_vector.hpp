#pragma once

#include <cstdint>
#include <vector>

namespace velmora::compression {

// A lossy sketch of a dense vector (a gradient exchanged between workers)
// with a flat little-endian byte layout whose first word names the scheme.
template <typename T>
class CompressedVector {
 public:
  // Estimate of one entry of the uncompressed vector.
  virtual T get(uint32_t index) const = 0;
  virtual void set(uint32_t index, T value) = 0;
  virtual void clear() = 0;
  // The dense vector of uncompressedSize() entries.
  virtual std::vector<T> decompress() const = 0;
  // 0 for DragonVector, 1 for CountSketch.
  virtual uint32_t schemeType() const = 0;
  virtual uint32_t uncompressedSize() const = 0;
  virtual uint32_t sketchSize() const = 0;
  virtual ~CompressedVector() = default;
  // Writes serializedSize() bytes of layout to `buffer`.
  virtual void serialize(char* buffer) const = 0;
  virtual uint32_t serializedSize() const = 0;
};

}  // namespace velmora::compression
