/*
 * Keeps the largest-magnitude entries of a vector in a fixed table of index/value slots chosen by
 * a seeded hash of each index, and reads, writes and merges that table. A random sample of
 * absolute values sets the magnitude threshold. get and set recompute the slot from
 * _seedForHashing, so the seed travels with the layout. Slots never written hold index 0 and value
 * 0.
 */
#include "compression/dragon_vector.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include "compression/impl/byte_buffer.hpp"
#include "hashing/tabulation_hash.hpp"
#include "module/parallel.hpp"

namespace velmora::compression {

namespace {

// Uniform in 0 .. size - 1 by multiply-and-reject on 32-bit draws.
uint32_t boundedDraw(std::mt19937& generator, uint32_t size) {
  // The high 32 bits of draw * size fall in 0 .. size - 1. Draws whose low word is below 2^32 mod
  // size are rejected to remove bias; for size 3 that threshold is 1.
  uint64_t product = static_cast<uint64_t>(static_cast<uint32_t>(generator())) * size;
  auto low = static_cast<uint32_t>(product);
  // The threshold is below size, so the modulo is computed only when low < size.
  if (low < size) {
    const uint32_t threshold = (0U - size) % size;
    while (low < threshold) {
      product = static_cast<uint64_t>(static_cast<uint32_t>(generator())) * size;
      low = static_cast<uint32_t>(product);
    }
  }
  return static_cast<uint32_t>(product >> 32);
}

}  // namespace

template <typename T>
DragonVector<T>::DragonVector(const T* values, uint32_t size, float compressionDensity,
                              uint32_t seedForHashing, uint32_t samplePopulationSize)
    : _uncompressedSize(size), _seedForHashing(seedForHashing) {
  if (size == 0) {
    throw std::invalid_argument("Cannot compress an empty vector with DragonVector.");
  }
  if (samplePopulationSize == 0) {
    throw std::invalid_argument(
        "DragonVector needs a sample population size of at least 1 to estimate its threshold.");
  }
  // Small densities still get at least min(size, _minSketchSize) slots.
  const uint32_t k =
      std::max(impl::truncatedProduct(size, compressionDensity), std::min(size, _minSketchSize));
  _indices.assign(k, 0);
  _values.assign(k, 0);

  // Seeding with the hash seed makes the sampled threshold repeatable for a given seed and input.
  std::mt19937 generator(seedForHashing);
  std::vector<T> samples(samplePopulationSize);
  for (T& sample : samples) {
    sample = std::abs(values[boundedDraw(generator, size)]);
  }
  // The c-th largest sample; c is kept within 1 .. n so that densities outside
  // (0, 1] and tiny populations still select a sample.
  const uint32_t n = samplePopulationSize;
  // For example, n = 100 at density 0.25 gives c = 25, and nth_element puts the 25th largest
  // sample at index 75. Density 0 gives c = 1, the largest sample.
  const uint32_t c = std::clamp<uint32_t>(impl::truncatedProduct(n, compressionDensity), 1, n);
  std::nth_element(samples.begin(), samples.begin() + (n - c), samples.end());
  const T threshold = samples[n - c];

  // Each kept entry writes its index and value as one 64-bit word, so a slot
  // shared by several entries ends up with one whole pair.
  static_assert(sizeof(T) == 4, "DragonVector packs 32-bit values");
  std::vector<uint64_t> packed(k, 0);
  const hashing::TabulationHash hash(seedForHashing);
  parallelFor<int64_t>(0, size, [&](int64_t i) {
    // The comparison is strict, so an all-zero input, whose threshold is 0, keeps no entry.
    if (std::abs(values[i]) > threshold) {
      // Several kept entries can share a slot, and which one remains depends on thread timing.
      const uint64_t slot = hash.hash(static_cast<uint64_t>(i)) % k;
      uint32_t valueBits = 0;
      std::memcpy(&valueBits, &values[i], sizeof(valueBits));
      // The index goes in the low 32 bits and the float's bits in the high 32 bits.
      const uint64_t word = static_cast<uint64_t>(i) | (static_cast<uint64_t>(valueBits) << 32);
      std::atomic_ref<uint64_t>(packed[slot]).store(word, std::memory_order_relaxed);
    }
  });
  // An unwritten slot unpacks to index 0 and value +0.0, because the all-zero bits are +0.0.
  for (uint32_t slot = 0; slot < k; slot++) {
    _indices[slot] = static_cast<uint32_t>(packed[slot]);
    const auto valueBits = static_cast<uint32_t>(packed[slot] >> 32);
    std::memcpy(&_values[slot], &valueBits, sizeof(valueBits));
  }
}

template <typename T>
DragonVector<T>::DragonVector(const char* buffer, size_t size) {
  impl::WordReader reader(buffer, size);
  reader.word("the scheme code");
  _uncompressedSize = reader.word("the uncompressed size");
  _seedForHashing = reader.word("the seed");
  const uint32_t numIndices = reader.word("the index count");
  // The +1 covers the value-count word that follows the indices.
  reader.require(static_cast<uint64_t>(numIndices) + 1, "the indices");
  _indices.resize(numIndices);
  for (uint32_t& index : _indices) {
    index = reader.word("an index");
    if (index >= _uncompressedSize) {
      throw std::invalid_argument("Compressed vector stores index " + std::to_string(index) +
                                  " but its uncompressed size is " +
                                  std::to_string(_uncompressedSize) + ".");
    }
  }
  const uint32_t numValues = reader.word("the value count");
  if (numValues != numIndices) {
    throw std::invalid_argument("Compressed vector has " + std::to_string(numIndices) +
                                " indices but " + std::to_string(numValues) + " values.");
  }
  reader.require(numValues, "the values");
  _values.resize(numValues);
  for (T& value : _values) {
    value = reader.floatWord("a value");
  }
}

template <typename T>
T DragonVector<T>::get(uint32_t index) const {
  if (_indices.empty()) {
    return 0;
  }
  const uint64_t slot = hashing::TabulationHash(_seedForHashing).hash(index) % _indices.size();
  // A slot holding another index means this index lost its slot or was never kept, so get returns
  // 0.
  return _indices[slot] == index ? _values[slot] : 0;
}

template <typename T>
void DragonVector<T>::set(uint32_t index, T value) {
  // set overwrites the slot's pair, evicting the index that was there; after clear, set does
  // nothing.
  if (_indices.empty()) {
    return;
  }
  const uint64_t slot = hashing::TabulationHash(_seedForHashing).hash(index) % _indices.size();
  _indices[slot] = index;
  _values[slot] = value;
}

template <typename T>
void DragonVector<T>::clear() {
  _uncompressedSize = 0;
  _indices.clear();
  _values.clear();
}

template <typename T>
std::vector<T> DragonVector<T>::decompress() const {
  // Slots may come from vectors of other sizes (extend, set), so every index
  // is checked before anything is written.
  for (uint32_t index : _indices) {
    if (index >= _uncompressedSize) {
      throw std::invalid_argument("Cannot decompress: index " + std::to_string(index) +
                                  " is outside the uncompressed size " +
                                  std::to_string(_uncompressedSize) + ".");
    }
  }
  std::vector<T> result(_uncompressedSize, 0);
  for (size_t slot = 0; slot < _indices.size(); slot++) {
    // The values are summed, so indices repeated by extend add up, and unwritten slots add 0 to
    // entry 0.
    result[_indices[slot]] += _values[slot];
  }
  return result;
}

template <typename T>
uint32_t DragonVector<T>::serializedSize() const {
  // The 20 bytes are five words: code, size, seed, index count and value count. For example, 100
  // slots take 820 bytes.
  return impl::checkedLayoutSize(4 * static_cast<uint64_t>(_indices.size()) +
                                 4 * static_cast<uint64_t>(_values.size()) + 20);
}

template <typename T>
void DragonVector<T>::serialize(char* buffer) const {
  impl::WordWriter writer(buffer);
  writer.word(schemeType());
  writer.word(_uncompressedSize);
  writer.word(_seedForHashing);
  writer.word(static_cast<uint32_t>(_indices.size()));
  for (uint32_t index : _indices) {
    writer.word(index);
  }
  writer.word(static_cast<uint32_t>(_values.size()));
  for (T value : _values) {
    writer.floatWord(value);
  }
}

template <typename T>
void DragonVector<T>::extend(const DragonVector& other) {
  // Slots are appended without rehashing; get and set then take the slot modulo the combined
  // count, while decompress reads every slot directly. The seed and size stay this vector's own.
  _indices.insert(_indices.end(), other._indices.begin(), other._indices.end());
  _values.insert(_values.end(), other._values.begin(), other._values.end());
}

template class DragonVector<float>;

}  // namespace velmora::compression
