/*
 * Builds a count sketch of a dense vector in parallel, reads and writes its word layout, and
 * estimates entries by hashing each index to one signed bucket per row. Each row owns a bucket
 * hash and a sign hash built from seeds; serialize writes those seeds back, so a sketch read from
 * bytes hashes every index to the same buckets as the sketch that was written. Both bucket and
 * extend rely on rows sharing one width.
 */
#include "compression/count_sketch.hpp"

#include <atomic>
#include <stdexcept>
#include <string>

#include "compression/impl/byte_buffer.hpp"
#include "module/parallel.hpp"

namespace velmora::compression {

template <typename T>
CountSketch<T>::CountSketch(const T* values, uint32_t size, float compressionDensity,
                            uint32_t numSketches, const std::vector<uint32_t>& hashSeeds,
                            const std::vector<uint32_t>& signSeeds)
    : _uncompressedSize(size) {
  if (numSketches == 0) {
    throw std::invalid_argument("CountSketch needs at least one sketch, but got 0.");
  }
  if (hashSeeds.size() < numSketches || signSeeds.size() < numSketches) {
    throw std::invalid_argument("CountSketch of " + std::to_string(numSketches) +
                                " sketches needs as many seeds, but got " +
                                std::to_string(hashSeeds.size()) + " bucket seeds and " +
                                std::to_string(signSeeds.size()) + " sign seeds.");
  }
  // For example, 1000 entries at density 0.25 give 250, which is made odd as 251; density 0 gives
  // 1.
  uint32_t width = impl::truncatedProduct(size, compressionDensity);
  if (width == 0) {
    width = 1;
  }
  if (width % 2 == 0) {
    width++;
  }
  _sketches.assign(numSketches, std::vector<T>(width, 0));
  _bucketHashes.reserve(numSketches);
  _signHashes.reserve(numSketches);
  for (uint32_t row = 0; row < numSketches; row++) {
    _bucketHashes.emplace_back(hashSeeds[row]);
    _signHashes.emplace_back(signSeeds[row]);
  }

  // Distinct indices can land in the same bucket from different threads, so each add goes through
  // atomic_ref; relaxed order is enough because the adds only need to sum, not to be ordered.
  parallelFor<int64_t>(0, size, [&](int64_t i) {
    const auto index = static_cast<uint32_t>(i);
    for (uint32_t row = 0; row < numSketches; row++) {
      std::atomic_ref<T>(_sketches[row][bucket(row, index)])
          .fetch_add(sign(row, index) * values[i], std::memory_order_relaxed);
    }
  });
}

template <typename T>
CountSketch<T>::CountSketch(const char* buffer, size_t size) {
  impl::WordReader reader(buffer, size);
  // The scheme code is skipped, not checked; compressedVectorFromBuffer has already dispatched on
  // it.
  reader.word("the scheme code");
  _uncompressedSize = reader.word("the uncompressed size");
  const uint32_t numRows = reader.word("the row count");

  // A seed count above numRows is accepted, and all of its seeds are read, but only the first
  // numRows are turned into hashes; serialize always writes a count equal to the row count.
  auto readSeeds = [&](const char* what) {
    const uint32_t count = reader.word(what);
    if (count < numRows) {
      throw std::invalid_argument("Compressed vector has " + std::to_string(numRows) +
                                  " rows but only " + std::to_string(count) + " " + what + ".");
    }
    // The count is checked against the bytes left before the seed vector is allocated, so a huge
    // count fails on size instead of allocating.
    reader.require(count, what);
    std::vector<uint32_t> seeds(count);
    for (uint32_t& seed : seeds) {
      seed = reader.word(what);
    }
    return seeds;
  };
  const std::vector<uint32_t> bucketSeeds = readSeeds("bucket seeds");
  const std::vector<uint32_t> signSeeds = readSeeds("sign seeds");

  // Every row needs at least its width word and one float, so the row count
  // is bounded by the bytes present before anything is allocated for rows.
  reader.require(2 * static_cast<uint64_t>(numRows), "the rows");
  _sketches.resize(numRows);
  for (uint32_t row = 0; row < numRows; row++) {
    const uint32_t width = reader.word("a row width");
    // Every row is compared with row 0. A zero width would make the modulo in bucket divide by
    // zero.
    if (width == 0 || (row > 0 && width != _sketches[0].size())) {
      throw std::invalid_argument("Compressed vector row " + std::to_string(row) +
                                  " has width " + std::to_string(width) +
                                  "; rows must share one nonzero width.");
    }
    reader.require(width, "a row");
    _sketches[row].resize(width);
    for (T& value : _sketches[row]) {
      value = reader.floatWord("a row");
    }
  }
  _bucketHashes.reserve(numRows);
  _signHashes.reserve(numRows);
  for (uint32_t row = 0; row < numRows; row++) {
    _bucketHashes.emplace_back(bucketSeeds[row]);
    _signHashes.emplace_back(signSeeds[row]);
  }
}

template <typename T>
uint64_t CountSketch<T>::bucket(uint32_t row, uint32_t index) const {
  return _bucketHashes[row].hash(index) % _sketches[row].size();
}

template <typename T>
T CountSketch<T>::sign(uint32_t row, uint32_t index) const {
  // An odd hash gives +1 and an even hash gives -1.
  return (_signHashes[row].hash(index) % 2 == 1) ? T(1) : T(-1);
}

template <typename T>
T CountSketch<T>::get(uint32_t index) const {
  T sum = 0;
  for (uint32_t row = 0; row < _sketches.size(); row++) {
    sum += sign(row, index) * _sketches[row][bucket(row, index)];
  }
  // Without rows this is 0 / 0: every estimate is NaN.
  return sum / static_cast<T>(_sketches.size());
}

template <typename T>
void CountSketch<T>::set(uint32_t index, T value) {
  for (uint32_t row = 0; row < _sketches.size(); row++) {
    // Adds rather than overwrites, so calling set(i, v) twice puts 2v into each of i's buckets.
    _sketches[row][bucket(row, index)] += sign(row, index) * value;
  }
}

template <typename T>
void CountSketch<T>::clear() {
  _sketches.clear();
  _bucketHashes.clear();
  _signHashes.clear();
  _uncompressedSize = 0;
}

template <typename T>
std::vector<T> CountSketch<T>::decompress() const {
  std::vector<T> result(_uncompressedSize);
  // Each index is estimated on its own and written to its own slot, so the parallel writes never
  // overlap.
  parallelFor<int64_t>(0, _uncompressedSize,
                       [&](int64_t i) { result[i] = get(static_cast<uint32_t>(i)); });
  return result;
}

template <typename T>
uint32_t CountSketch<T>::sketchSize() const {
  return _sketches.empty() ? 0 : static_cast<uint32_t>(_sketches[0].size());
}

template <typename T>
uint32_t CountSketch<T>::serializedSize() const {
  // The layout has 5 + r(w + 3) words: five fixed words, two seeds per row, and a width word plus
  // w floats per row. For example, 2 rows of width 101 give 20 + 8 * 104 = 852 bytes.
  return impl::checkedLayoutSize(20 + 4 * static_cast<uint64_t>(_sketches.size()) *
                                          (static_cast<uint64_t>(sketchSize()) + 3));
}

template <typename T>
void CountSketch<T>::serialize(char* buffer) const {
  impl::WordWriter writer(buffer);
  const auto numRows = static_cast<uint32_t>(_sketches.size());
  writer.word(schemeType());
  writer.word(_uncompressedSize);
  writer.word(numRows);
  // The seed count equals the row count, which satisfies readSeeds on the way back in.
  writer.word(numRows);
  for (const auto& hash : _bucketHashes) {
    writer.word(hash.seed());
  }
  writer.word(numRows);
  for (const auto& hash : _signHashes) {
    writer.word(hash.seed());
  }
  for (const auto& row : _sketches) {
    writer.word(static_cast<uint32_t>(row.size()));
    for (T value : row) {
      writer.floatWord(value);
    }
  }
}

template <typename T>
void CountSketch<T>::extend(const CountSketch& other) {
  if (sketchSize() != other.sketchSize()) {
    throw std::length_error(
        "Cannot extend a count sketch with another count sketch of different size.");
  }
  // The combined sketch averages over every row, so extending a 3-row sketch by 2 rows makes get
  // divide by 5; _uncompressedSize stays this sketch's own.
  _sketches.insert(_sketches.end(), other._sketches.begin(), other._sketches.end());
  _bucketHashes.insert(_bucketHashes.end(), other._bucketHashes.begin(),
                       other._bucketHashes.end());
  _signHashes.insert(_signHashes.end(), other._signHashes.begin(), other._signHashes.end());
}

template class CountSketch<float>;

}  // namespace velmora::compression
