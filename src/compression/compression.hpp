#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "compression/count_sketch.hpp"
#include "compression/dragon_vector.hpp"

namespace velmora::compression {

// A compressed vector tagged by its scheme code: index 0 DragonVector, index 1
// CountSketch.
using CompressedVectorVariant = std::variant<DragonVector<float>, CountSketch<float>>;

// "dragon" gives 0 and "count_sketch" 1, in any letter case.
uint32_t schemeFromName(const std::string& name);

// Compresses `size` floats with the named scheme. For count_sketch,
// samplePopulationSize is the number of rows and row j hashes with seed
// seedForHashing + j for both its bucket and its sign.
CompressedVectorVariant compressValues(const float* values, uint32_t size,
                                       const std::string& schemeName, float compressionDensity,
                                       uint32_t seedForHashing, uint32_t samplePopulationSize);

// Reads a byte layout of `size` bytes; its first word names the scheme.
CompressedVectorVariant compressedVectorFromBuffer(const char* buffer, size_t size);

// Appends every vector to a copy of the first; all must share one scheme.
CompressedVectorVariant concatCompressedVectors(const std::vector<CompressedVectorVariant>& vectors);

std::vector<float> decompressVector(const CompressedVectorVariant& vector);
uint32_t serializedSize(const CompressedVectorVariant& vector);
void serializeVector(const CompressedVectorVariant& vector, char* buffer);

}  // namespace velmora::compression
