/*
 * Checks that a KeshVector read through the bounded binary archive accepts the old byte layout and
 * throws a cereal::Exception when a stored length exceeds the bytes present. append copies each
 * value's in-memory bytes, so the fixtures follow host byte order.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "archive/cereal_archives.hpp"
#include "kesh/nn/kesh_vector.hpp"

namespace velmora::kesh {
namespace {

template <typename T>
void append(std::string& bytes, T value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

KeshVector loadBounded(const std::string& bytes) {
  std::istringstream in(bytes);
  serialization::BoundedBinaryInputArchive archive(in);
  KeshVector vector;
  archive(vector);
  return vector;
}

// Readers of dataset files go through the bounded archive.
TEST(KeshVectorBoundedTest, ReadsTheLegacyFormAndRefusesShortInput) {
  std::string bytes;
  // Length 2, flags 1 and 0, ids 4 and 1, then the activations; the flag 0 leaves no gradient
  // array, as hasGradients shows below.
  append<uint32_t>(bytes, 2);
  append<uint8_t>(bytes, 1);
  append<uint8_t>(bytes, 0);
  append<uint32_t>(bytes, 4);
  append<uint32_t>(bytes, 1);
  append<float>(bytes, 0.5F);
  append<float>(bytes, 2.0F);
  KeshVector vector = loadBounded(bytes);
  EXPECT_EQ(vector.toString(), "[(4, 0.5), (1, 2)]");
  EXPECT_TRUE(vector.owns_data);
  EXPECT_FALSE(vector.hasGradients());

  std::string hostile;
  append<uint32_t>(hostile, 0xfffffff0);
  append<uint8_t>(hostile, 0);
  append<uint8_t>(hostile, 0);
  append<float>(hostile, 1.0F);
  EXPECT_THROW(loadBounded(hostile), cereal::Exception);
}

}  // namespace
}  // namespace velmora::kesh
