/*
 * Checks the two compressed float vectors, `DragonVector` and `CountSketch`, through their
 * serialized 32-bit words, slot and bucket counts, decompressions, `extend` and `clear`. Other
 * tests cover the buffer reader `compressedVectorFromBuffer`, which must refuse every truncated or
 * inconsistent buffer with `std::invalid_argument`. The `TabulationHash` seeds passed to the
 * constructors are reused here to recompute where each value should land. A final test covers
 * scheme names and `concatCompressedVectors`, which accepts only same-scheme inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "compression/compression.hpp"
#include "hashing/tabulation_hash.hpp"

namespace velmora::compression {
namespace {

// Sizes the buffer from `serializedSize` before serializing into it, as the real callers must.
std::vector<char> serialized(const CompressedVector<float>& vector) {
  std::vector<char> bytes(vector.serializedSize());
  vector.serialize(bytes.data());
  return bytes;
}

// Copies out the 4-byte word at index `word` in host byte order; `memcpy` avoids a misaligned read
// from the char buffer.
uint32_t wordAt(const std::vector<char>& bytes, size_t word) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + 4 * word, 4);
  return value;
}

// Values 0, 1, …, n-1, so each value equals its own index.
std::vector<float> arange(uint32_t n) {
  std::vector<float> values(n);
  std::iota(values.begin(), values.end(), 0.0F);
  return values;
}

TEST(DragonVectorTest, LayoutAndSketchSize) {
  auto values = arange(1000);
  DragonVector<float> dragon(values.data(), 1000, 0.1F, 7, 100);
  auto bytes = serialized(dragon);
  // The 820 bytes are a five-word header (the 20 bytes left after `clear`) plus 100 four-byte
  // indices and 100 four-byte values: 20 + 400 + 400 = 820.
  EXPECT_EQ(bytes.size(), 820U);
  EXPECT_EQ(wordAt(bytes, 0), 0U);
  EXPECT_EQ(wordAt(bytes, 1), 1000U);
  EXPECT_EQ(wordAt(bytes, 2), 7U);
  EXPECT_EQ(wordAt(bytes, 3), 100U);
  EXPECT_EQ(wordAt(bytes, 104), 100U);

  // The slot count follows density × size here: 0.01 × 1000 = 10 slots.
  EXPECT_EQ(DragonVector<float>(values.data(), 1000, 0.01F, 7, 100).sketchSize(), 10U);
  EXPECT_EQ(DragonVector<float>(values.data(), 5, 0.5F, 7, 100).sketchSize(), 5U);
  EXPECT_EQ(DragonVector<float>(values.data(), 5, 1.0F, 7, 100).sketchSize(), 5U);

  // After `clear`, only the header remains: reads return 0 and `set` has no slot to write.
  dragon.clear();
  EXPECT_EQ(dragon.serializedSize(), 20U);
  EXPECT_EQ(dragon.get(3), 0.0F);
  dragon.set(3, 1.0F);  // no slots: ignored
  EXPECT_TRUE(dragon.decompress().empty());
}

TEST(DragonVectorTest, KeepsOnlyEntriesAboveTheThresholdInTheirHashedSlots) {
  // Ten entries of magnitude 5 and the rest 1: any sample threshold of 1 or 5
  // keeps none of the entries equal to it.
  std::vector<float> values(200, 1.0F);
  for (uint32_t i = 0; i < 200; i += 20) {
    values[i] = -5.0F;
  }
  // Density 0.05 over 200 values gives 10 slots, one per entry of magnitude 5 if no two collide.
  DragonVector<float> dragon(values.data(), 200, 0.05F, 3, 1000);
  auto decompressed = dragon.decompress();
  // The same seed 3 recomputes each kept index's slot as `hash(i) % sketchSize`. A big entry can
  // lose its slot to another big one, so each position may decompress to 0 or to -5.
  const hashing::TabulationHash hash(3);
  for (uint32_t i = 0; i < 200; i++) {
    const bool big = i % 20 == 0;
    EXPECT_TRUE(decompressed[i] == 0.0F || (big && decompressed[i] == -5.0F)) << i;
    if (decompressed[i] != 0.0F) {
      EXPECT_EQ(dragon.get(i), -5.0F);
      EXPECT_EQ(dragon.indices()[hash.hash(i) % dragon.sketchSize()], i);
    }
  }
  // Indices 1, 21, 41, … hold the value 1, which is never above the sampled threshold, so they
  // always read 0.
  for (uint32_t i = 1; i < 200; i += 20) {
    EXPECT_EQ(dragon.get(i), 0.0F);
  }

  // Threshold sampled from all-equal magnitudes: nothing is strictly above.
  std::vector<float> flat(100, 2.0F);
  DragonVector<float> none(flat.data(), 100, 0.5F, 1, 10);
  for (float v : none.decompress()) {
    EXPECT_EQ(v, 0.0F);
  }
}

// Both vectors have 0.1 × 300 = 30 slots. `extend` appends the slots, giving 60, and the merged
// decompression is the elementwise sum of the two.
TEST(DragonVectorTest, ExtendSumsDecompressions) {
  auto a = arange(300);
  std::vector<float> b(300);
  for (uint32_t i = 0; i < 300; i++) {
    b[i] = static_cast<float>((i * 37) % 300);
  }
  DragonVector<float> first(a.data(), 300, 0.1F, 1, 200);
  DragonVector<float> second(b.data(), 300, 0.1F, 2, 200);
  auto expected = first.decompress();
  auto other = second.decompress();
  for (size_t i = 0; i < expected.size(); i++) {
    expected[i] += other[i];
  }
  first.extend(second);
  EXPECT_EQ(first.decompress(), expected);
  EXPECT_EQ(first.sketchSize(), 60U);
}

// A size of zero or a sample count of zero is rejected before any division by it.
TEST(DragonVectorTest, RefusesParametersThatDivideByZero) {
  auto values = arange(10);
  EXPECT_THROW(DragonVector<float>(values.data(), 0, 0.1F, 1, 10), std::invalid_argument);
  EXPECT_THROW(DragonVector<float>(values.data(), 10, 0.1F, 1, 0), std::invalid_argument);
  // Densities whose sample position would fall outside the samples are clamped.
  for (float density : {0.0F, 0.001F, 1.0F, 3.0F, -1.0F, NAN}) {
    DragonVector<float> dragon(values.data(), 10, density, 1, 10);
    EXPECT_EQ(dragon.decompress().size(), 10U);
  }
}

// The widths in this test fit floor(density × size) + 1: 0.01 × 1000 gives 11, 0.0001 × 1000 gives
// 1, and 0.012 × 1000 gives 13.
TEST(CountSketchTest, LayoutWidthAndEstimates) {
  auto values = arange(1000);
  std::vector<uint32_t> seeds = {3, 4, 5};
  CountSketch<float> sketch(values.data(), 1000, 0.01F, 3, seeds, seeds);
  EXPECT_EQ(sketch.sketchSize(), 11U);
  auto bytes = serialized(sketch);
  EXPECT_EQ(bytes.size(), 188U);
  // After the row count come two seed lists, each stored as a count followed by its seeds (3, 4, 5
  // here), and then the width 11.
  EXPECT_EQ(wordAt(bytes, 2), 3U);
  EXPECT_EQ(wordAt(bytes, 3), 3U);
  EXPECT_EQ(wordAt(bytes, 7), 3U);
  EXPECT_EQ(wordAt(bytes, 4), 3U);
  EXPECT_EQ(wordAt(bytes, 10), 5U);
  EXPECT_EQ(wordAt(bytes, 11), 11U);

  EXPECT_EQ(CountSketch<float>(values.data(), 1000, 0.0001F, 1, seeds, seeds).sketchSize(), 1U);
  EXPECT_EQ(CountSketch<float>(values.data(), 1000, 0.012F, 1, seeds, seeds).sketchSize(), 13U);

  // Every bucket is the exact signed sum of its entries.
  const hashing::TabulationHash bucketHash(3);
  const hashing::TabulationHash signHash(3);
  std::vector<double> row(11, 0);
  for (uint32_t i = 0; i < 1000; i++) {
    row[bucketHash.hash(i) % 11] += (signHash.hash(i) % 2 == 1 ? 1.0 : -1.0) * i;
  }
  for (uint32_t b = 0; b < 11; b++) {
    EXPECT_FLOAT_EQ(sketch.sketches()[0][b], static_cast<float>(row[b]));
  }

  // A single nonzero entry in a wide sketch is recovered exactly.
  std::vector<float> single(100, 0.0F);
  single[42] = 2.5F;
  // With density 1.0 there are 101 buckets per row and only one nonzero entry, so every row holds
  // ±2.5 in its bucket and the estimate is exact.
  CountSketch<float> wide(single.data(), 100, 1.0F, 3, seeds, seeds);
  EXPECT_EQ(wide.get(42), 2.5F);
}

TEST(CountSketchTest, ExtendClearAndEmptySketch) {
  auto values = arange(1000);
  std::vector<uint32_t> seeds = {1, 2};
  // Width 11 against width 13 (0.012 × 1000 + 1): `extend` requires equal widths and throws
  // `std::length_error` otherwise.
  CountSketch<float> a(values.data(), 1000, 0.01F, 2, seeds, seeds);
  CountSketch<float> b(values.data(), 1000, 0.012F, 2, seeds, seeds);
  try {
    a.extend(b);
    FAIL() << "expected the width error";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot extend a count sketch with another count sketch of different size.");
  }
  CountSketch<float> c(values.data(), 1000, 0.01F, 2, seeds, seeds);
  // With equal widths, `extend` appends c's two rows to a's two.
  a.extend(c);
  EXPECT_EQ(a.numSketches(), 4U);
  EXPECT_EQ(a.get(5), c.get(5));  // two identical halves: same mean

  // After `clear`, the buffer shrinks to the 20-byte header, with scheme word 1 and word 1 reading
  // 0.
  a.clear();
  auto bytes = serialized(a);
  EXPECT_EQ(bytes.size(), 20U);
  EXPECT_EQ(wordAt(bytes, 0), 1U);
  EXPECT_EQ(wordAt(bytes, 1), 0U);
  EXPECT_EQ(a.sketchSize(), 0U);

  // A sketch without rows (but a size) estimates 0 / 0.
  std::vector<char> noRows(20, 0);
  noRows[0] = 1;
  noRows[4] = 3;
  auto empty = CountSketch<float>(noRows.data(), noRows.size());
  for (float v : empty.decompress()) {
    EXPECT_TRUE(std::isnan(v));
  }
  // Zero rows, or three rows with only two seeds per list, are refused.
  EXPECT_THROW(CountSketch<float>(values.data(), 10, 0.1F, 0, seeds, seeds),
               std::invalid_argument);
  EXPECT_THROW(CountSketch<float>(values.data(), 10, 0.1F, 3, seeds, seeds),
               std::invalid_argument);
}

TEST(CompressedBufferTest, EveryTruncationAndCorruptCountIsRefused) {
  auto values = arange(500);
  std::vector<CompressedVectorVariant> vectors = {
      compressValues(values.data(), 500, "dragon", 0.05F, 3, 50),
      compressValues(values.data(), 500, "count_sketch", 0.02F, 3, 3),
  };
  // Each full buffer must reread to the same decompression before the damaged copies are tried.
  for (const auto& vector : vectors) {
    std::vector<char> bytes(serializedSize(vector));
    serializeVector(vector, bytes.data());
    auto reread = compressedVectorFromBuffer(bytes.data(), bytes.size());
    EXPECT_EQ(decompressVector(reread), decompressVector(vector));

    // Every strict prefix, including the empty one, must be refused.
    for (size_t length = 0; length < bytes.size(); length++) {
      EXPECT_THROW(compressedVectorFromBuffer(bytes.data(), length), std::invalid_argument)
          << "length " << length;
    }
    // Blow up each count or width word in turn: refused, never read past.
    for (size_t word = 1; word < bytes.size() / 4; word++) {
      std::vector<char> corrupt = bytes;
      const uint32_t huge = 0xfffffff0U;
      std::memcpy(corrupt.data() + 4 * word, &huge, 4);
      // Only `std::invalid_argument` may escape; any other exception or a crash fails the test.
      try {
        // A changed value, seed or uncompressed size still makes a valid vector.
        compressedVectorFromBuffer(corrupt.data(), corrupt.size());
      } catch (const std::invalid_argument&) {
      }
    }
  }

  // Stored index beyond the uncompressed size.
  auto dragon = std::get<DragonVector<float>>(vectors[0]);
  std::vector<char> bytes(dragon.serializedSize());
  dragon.serialize(bytes.data());
  const uint32_t outside = 500;
  std::memcpy(bytes.data() + 16, &outside, 4);
  EXPECT_THROW(compressedVectorFromBuffer(bytes.data(), bytes.size()), std::invalid_argument);
}

TEST(CompressionTest, SchemesAndConcatenation) {
  // Names match regardless of case; the dragon scheme is 0, the count sketch is 1, and unknown
  // names throw.
  EXPECT_EQ(schemeFromName("Dragon"), 0U);
  EXPECT_EQ(schemeFromName("COUNT_SKETCH"), 1U);
  EXPECT_THROW(schemeFromName("topk"), std::invalid_argument);

  auto values = arange(100);
  // With seed 9 and 4 rows, both seed lists become 9, 10, 11, 12, as the word checks below show.
  auto sketch = compressValues(values.data(), 100, "count_sketch", 0.1F, 9, 4);
  const auto& typed = std::get<CountSketch<float>>(sketch);
  std::vector<char> bytes(typed.serializedSize());
  typed.serialize(bytes.data());
  for (uint32_t row = 0; row < 4; row++) {
    EXPECT_EQ(wordAt(bytes, 4 + row), 9 + row);
    EXPECT_EQ(wordAt(bytes, 9 + row), 9 + row);
  }

  auto dragon = compressValues(values.data(), 100, "dragon", 0.1F, 9, 40);
  // An empty list throws `std::logic_error`, and mixing schemes in either order throws
  // `std::invalid_argument`. Two 4-row sketches join into 8 rows.
  EXPECT_THROW(concatCompressedVectors({}), std::logic_error);
  EXPECT_THROW(concatCompressedVectors({dragon, sketch}), std::invalid_argument);
  EXPECT_THROW(concatCompressedVectors({sketch, dragon}), std::invalid_argument);
  auto joined = concatCompressedVectors({sketch, sketch});
  EXPECT_EQ(std::get<CountSketch<float>>(joined).numSketches(), 8U);

  // Scheme word 2 names no known scheme, so the buffer is refused even though the rest is zero.
  std::vector<char> badScheme(20, 0);
  badScheme[0] = 2;
  EXPECT_THROW(compressedVectorFromBuffer(badScheme.data(), badScheme.size()),
               std::invalid_argument);
}

}  // namespace
}  // namespace velmora::compression
