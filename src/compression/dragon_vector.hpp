#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compression/compressed_vector.hpp"

namespace velmora::compression {

// Keeps the entries whose magnitude exceeds a sampled threshold, each in a
// slot chosen by a tabulation hash of its index. Layout (32-bit words): 0,
// uncompressedSize, seed, k, k indices, m (= k), m values.
template <typename T>
class DragonVector final : public CompressedVector<T> {
 public:
  // Keeps about size * compressionDensity entries (at least min(size, 10)
  // slots); the threshold is estimated from samplePopulationSize random
  // entries. Refuses size 0 and a sample population of 0.
  DragonVector(const T* values, uint32_t size, float compressionDensity, uint32_t seedForHashing,
               uint32_t samplePopulationSize);

  // Reads the byte layout (word 0 is not read). Counts, lengths and stored
  // indices are checked against `size` bytes and the uncompressed size.
  DragonVector(const char* buffer, size_t size);

  T get(uint32_t index) const final;
  void set(uint32_t index, T value) final;
  void clear() final;
  std::vector<T> decompress() const final;
  uint32_t schemeType() const final { return 0; }
  uint32_t uncompressedSize() const final { return _uncompressedSize; }
  uint32_t sketchSize() const final { return static_cast<uint32_t>(_indices.size()); }
  void serialize(char* buffer) const final;
  uint32_t serializedSize() const final;

  // Appends other's slots; this vector's size and seed stay.
  void extend(const DragonVector& other);

  const std::vector<uint32_t>& indices() const { return _indices; }
  const std::vector<T>& values() const { return _values; }
  uint32_t seedForHashing() const { return _seedForHashing; }

 private:
  std::vector<uint32_t> _indices;
  std::vector<T> _values;
  uint32_t _minSketchSize = 10;
  uint32_t _uncompressedSize = 0;
  uint32_t _seedForHashing = 0;
};

}  // namespace velmora::compression
