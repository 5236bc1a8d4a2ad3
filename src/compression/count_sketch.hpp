#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compression/compressed_vector.hpp"
#include "hashing/tabulation_hash.hpp"

namespace velmora::compression {

// Adds every entry, with a hashed sign, into one hashed bucket of each of
// several rows of equal odd width; an entry is estimated as the mean of its
// signed buckets. Layout (32-bit words): 1, uncompressedSize, r, r, r bucket
// seeds, r, r sign seeds, then per row its width and its floats.
template <typename T>
class CountSketch final : public CompressedVector<T> {
 public:
  // Rows of width max(1, size * compressionDensity) made odd; row j hashes
  // with hashSeeds[j] and signSeeds[j]. Refuses numSketches 0 and seed lists
  // shorter than numSketches.
  CountSketch(const T* values, uint32_t size, float compressionDensity, uint32_t numSketches,
              const std::vector<uint32_t>& hashSeeds, const std::vector<uint32_t>& signSeeds);

  // Reads the byte layout (word 0 is not read). Counts and row widths are
  // checked against `size` bytes; all rows must have the same nonzero width.
  CountSketch(const char* buffer, size_t size);

  T get(uint32_t index) const final;
  void set(uint32_t index, T value) final;
  void clear() final;
  std::vector<T> decompress() const final;
  uint32_t schemeType() const final { return 1; }
  uint32_t uncompressedSize() const final { return _uncompressedSize; }
  uint32_t sketchSize() const final;
  void serialize(char* buffer) const final;
  uint32_t serializedSize() const final;

  // Appends other's rows and hashes; throws std::length_error when the row
  // widths differ.
  void extend(const CountSketch& other);

  uint32_t numSketches() const { return static_cast<uint32_t>(_sketches.size()); }
  const std::vector<std::vector<T>>& sketches() const { return _sketches; }

 private:
  uint64_t bucket(uint32_t row, uint32_t index) const;
  T sign(uint32_t row, uint32_t index) const;

  std::vector<std::vector<T>> _sketches;
  std::vector<hashing::TabulationHash> _bucketHashes;
  std::vector<hashing::TabulationHash> _signHashes;
  uint32_t _uncompressedSize = 0;
};

}  // namespace velmora::compression
