/*
 * Picks one of the two compression schemes either by name or by the first word of a byte layout,
 * and forwards decompression and serialisation to whichever alternative a variant holds. Scheme
 * codes 0 and 1 match both the variant's alternative order and the layout's first word, which lets
 * compressedVectorFromBuffer dispatch on that word alone. Concatenation works on a copy of the
 * first vector and requires every later vector to share its scheme.
 */
#include "compression/compression.hpp"

#include <stdexcept>

#include "compression/impl/byte_buffer.hpp"

namespace velmora::compression {

uint32_t schemeFromName(const std::string& name) {
  std::string lower = name;
  // Only ASCII capitals are folded, so "Dragon" and "COUNT_SKETCH" match; other bytes are compared
  // as they are.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (lower == "dragon") {
    return 0;
  }
  if (lower == "count_sketch") {
    return 1;
  }
  throw std::invalid_argument("Invalid compression scheme specified.");
}

CompressedVectorVariant compressValues(const float* values, uint32_t size,
                                       const std::string& schemeName, float compressionDensity,
                                       uint32_t seedForHashing, uint32_t samplePopulationSize) {
  if (schemeFromName(schemeName) == 0) {
    return DragonVector<float>(values, size, compressionDensity, seedForHashing,
                               samplePopulationSize);
  }
  // Each row uses one seed for both bucket and sign, so seed 7 with 3 rows gives rows seeded 7, 8
  // and 9. A population of 0 gives no seeds, and CountSketch then refuses 0 sketches.
  std::vector<uint32_t> seeds(samplePopulationSize);
  for (uint32_t row = 0; row < samplePopulationSize; row++) {
    seeds[row] = seedForHashing + row;
  }
  return CountSketch<float>(values, size, compressionDensity, samplePopulationSize, seeds, seeds);
}

CompressedVectorVariant compressedVectorFromBuffer(const char* buffer, size_t size) {
  impl::WordReader reader(buffer, size);
  switch (reader.word("the scheme code")) {
    case 0:
      return DragonVector<float>(buffer, size);
    case 1:
      return CountSketch<float>(buffer, size);
    default:
      throw std::invalid_argument(
          "Compression Scheme not supported. Only supports dragon and count_sketch");
  }
}

CompressedVectorVariant concatCompressedVectors(
    const std::vector<CompressedVectorVariant>& vectors) {
  if (vectors.empty()) {
    throw std::logic_error("No compressed vectors provided for concatenating.");
  }
  CompressedVectorVariant result = vectors.front();
  for (size_t i = 1; i < vectors.size(); i++) {
    const auto& next = vectors[i];
    // The first vector's scheme picks the branch for every later vector; a mismatch throws, and
    // the inputs are left untouched because result is a copy.
    if (auto* dragon = std::get_if<DragonVector<float>>(&result)) {
      const auto* other = std::get_if<DragonVector<float>>(&next);
      if (!other) {
        throw std::invalid_argument("Cannot extend a DragonVector with a CountSketch");
      }
      dragon->extend(*other);
    } else {
      auto& sketch = std::get<CountSketch<float>>(result);
      const auto* other = std::get_if<CountSketch<float>>(&next);
      if (!other) {
        throw std::invalid_argument("Cannot extend a CountSketch with a DragonVector");
      }
      sketch.extend(*other);
    }
  }
  return result;
}

std::vector<float> decompressVector(const CompressedVectorVariant& vector) {
  return std::visit([](const auto& v) { return v.decompress(); }, vector);
}

uint32_t serializedSize(const CompressedVectorVariant& vector) {
  return std::visit([](const auto& v) { return v.serializedSize(); }, vector);
}

void serializeVector(const CompressedVectorVariant& vector, char* buffer) {
  std::visit([buffer](const auto& v) { v.serialize(buffer); }, vector);
}

}  // namespace velmora::compression
