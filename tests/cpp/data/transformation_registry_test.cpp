// The registry (archive tree form) and the old binary forms of the
// transformations of the data core.

#include <gtest/gtest.h>

#include "archive/cereal_archives.hpp"

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "data/transformations/binning.hpp"
#include "data/transformations/cast.hpp"
#include "data/transformations/pipeline.hpp"
#include "data/transformations/string_hash.hpp"
#include "data/transformations/string_split_whitespace.hpp"
#include "data_test_helpers.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::data {
namespace {

using testing::valuesOf;
using velmora::testing::Bytes;
using velmora::testing::legacyBytes;
using velmora::testing::loadLegacy;
using velmora::testing::messageOf;

// One instance of each registered kind, with optional settings both set and unset: casts with and
// without dim, hashes with and without range and delimiter, and a pipeline nesting another
// pipeline, a hash and an empty pipeline.
std::vector<TransformationPtr> everyRegisteredClass() {
  auto casts = Pipeline::make({std::make_shared<CastToValue<uint32_t>>("a", "b", 10),
                               std::make_shared<CastToValue<float>>("a", "c")});
  return {
      std::make_shared<BinningTransformation>("x", "y", -1.5F, 2, 0.5F, 7),
      Pipeline::make({casts, std::make_shared<StringHash>("a", "h", std::nullopt, ',', 3),
                      Pipeline::make()}),
      std::make_shared<CastToValue<uint32_t>>("a", "b"),
      std::make_shared<CastToValue<float>>("a", "b"),
      std::make_shared<CastToValue<int64_t>>("a", "b", "%d/%m/%Y"),
      std::make_shared<CastToArray<uint32_t>>("a", "b", ';', 99),
      std::make_shared<CastToArray<float>>("a", "b", ' '),
      std::make_shared<CastToArray<std::string>>("a", "b", '|', 4),
      std::make_shared<StringHash>("a", "b", 100, '\t', 42),
      std::make_shared<StringHash>("a", "b", std::nullopt, std::nullopt, 0),
  };
}

TEST(TransformationRegistryTest, EveryRegisteredClassRoundTrips) {
  // Each must deserialize to the same dynamic type and serialize back to the same bytes, so a
  // field lost or added in the round trip shows.
  for (const auto& original : everyRegisteredClass()) {
    const std::string bytes = original->serialize();
    TransformationPtr loaded = Transformation::deserialize(bytes);
    EXPECT_EQ(typeid(*loaded), typeid(*original));
    EXPECT_EQ(loaded->serialize(), bytes);
  }
}

TEST(TransformationRegistryTest, PipelinesKeepTheirStepOrder) {
  auto pipeline = Pipeline::make({std::make_shared<CastToValue<float>>("a", "1"),
                                  std::make_shared<CastToValue<int64_t>>("a", "2", "%Y"),
                                  std::make_shared<CastToArray<float>>("a", "3", ',')});
  // Steps are compared one by one through their serialized form, so a reordering fails even when
  // the set of steps is unchanged.
  auto loaded = std::dynamic_pointer_cast<Pipeline>(Transformation::deserialize(pipeline->serialize()));
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->transformations().size(), 3U);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(loaded->transformations()[i]->serialize(),
              pipeline->transformations()[i]->serialize());
  }
}

TEST(TransformationRegistryTest, ArchiveKeys) {
  // Unset optional settings leave their key out of the archive: there is no "dim" for a cast
  // without one and no "delimiter" for a hash given nullopt.
  auto cast = CastToValue<uint32_t>("a", "b").toArchive();
  EXPECT_FALSE(cast->contains("dim"));
  EXPECT_EQ(cast->getAs<std::string>("type"), "cast_to_value_u32");
  auto hash = StringHash("a", "b", 5, std::nullopt, 9).toArchive();
  EXPECT_EQ(hash->getAs<uint64_t>("output_range"), 5U);
  EXPECT_FALSE(hash->contains("delimiter"));
  EXPECT_EQ(hash->getAs<uint64_t>("seed"), 9U);
  EXPECT_EQ(BinningTransformation("x", "y", 0, 1, 1, 3).toArchive()->getAs<uint64_t>("num_bins"),
            3U);
}

TEST(TransformationRegistryTest, RefusesUnknownTypesAndBadSettings) {
  // Type names must match exactly, so case and a trailing space matter; string_split_whitespace
  // and cast element types outside the registered ones are not in the registry.
  for (const std::string& type :
       {"Binning", "binning ", "cast_to_value_str", "cast_to_array_i64", "string_split_whitespace"}) {
    auto archive = ar::Map::make();
    archive->set("type", ar::Value<std::string>::make(type));
    EXPECT_EQ(messageOf([&] { Transformation::fromArchive(*archive); }),
              "Invalid transformation type '" + type + "' in fromArchive.");
  }
  // The same refusal reaches a step nested inside a pipeline.
  auto nested = Pipeline::make({std::make_shared<StringSplitOnWhiteSpace>("a", "b")});
  EXPECT_EQ(messageOf([&] { Transformation::deserialize(nested->serialize()); }),
            "Invalid transformation type 'string_split_whitespace' in fromArchive.");

  // Divisors read from an archive are refused when 0.
  auto hash = StringHash("a", "b", 5, std::nullopt, 9).toArchive();
  auto zeroRange = ar::Map::make();
  for (const auto& [key, value] : hash->map()) {
    // Every key is copied and only output_range is replaced, by 2^32; the expected message reports
    // 0, so the stored 64-bit value reaches the check narrowed to 32 bits.
    zeroRange->set(key, key == "output_range" ? ar::Value<uint64_t>::make(1ULL << 32) : value);
  }
  EXPECT_EQ(messageOf([&] { Transformation::fromArchive(*zeroRange); }),
            "Invalid output range 0 for StringHash: it must be at least 1.");
}

// --- old binary form -------------------------------------------------------

TransformationPtr readLegacy(const std::string& bytes) {
  // Reads bytes in the old binary form into a TransformationPtr.
  return loadLegacy<TransformationPtr>(bytes);
}

TEST(TransformationLegacyTest, HandBuiltBytes) {
  // A pipeline of a token cast (with dim 10) and a string hash (range 100,
  // no delimiter, seed 42).
  Bytes bytes;
  // StringToToken is the old class name of what loads as CastToValue<uint32_t>, as the serialize
  // comparison below checks; the dimensions the steps carry appear on their output columns.
  bytes.newTypeNewNode(1, "velmora::data::Pipeline", 1)
      .u64(2)
      .newTypeNewNode(2, "velmora::data::StringToToken", 2)
      .str("a")
      .str("t")
      .u8(0)
      .u64(10)
      .newTypeNewNode(3, "velmora::data::StringHash", 3)
      .str("a")
      .str("h")
      .u8(0)
      .u32(100)
      .u8(1)
      .u32(42);
  TransformationPtr loaded = readLegacy(bytes);
  // Applying the loaded pipeline to the string "7" puts token 7 in "t".
  ColumnMap out = loaded->applyStateless(testing::stringMap("a", {"7"}));
  EXPECT_EQ(valuesOf<uint32_t>(out, "t"), std::vector<uint32_t>{7});
  EXPECT_EQ(out.getColumn("t")->dim(), 10U);
  EXPECT_EQ(out.getColumn("h")->dim(), 100U);
  EXPECT_EQ(loaded->serialize(),
            Pipeline::make({std::make_shared<CastToValue<uint32_t>>("a", "t", 10),
                            std::make_shared<StringHash>("a", "h", 100, std::nullopt, 42)})
                ->serialize());

  Bytes binning;
  // The old binning fields are read in order and must equal a BinningTransformation built from the
  // same values.
  binning.newTypeNewNode(1, "velmora::data::BinningTransformation", 1)
      .str("x")
      .str("y")
      .f32(0)
      .f32(10)
      .f32(2.5F)
      .u32(4);
  EXPECT_EQ(readLegacy(binning)->serialize(),
            BinningTransformation("x", "y", 0, 10, 2.5F, 4).serialize());

  Bytes timestamps;
  // The old StringToTimestamp loads as an int64 cast that keeps its time format.
  timestamps.newTypeNewNode(1, "velmora::data::StringToTimestamp", 1)
      .str("a")
      .str("b")
      .u8(1)
      .str("%Y");
  EXPECT_EQ(readLegacy(timestamps)->serialize(), CastToValue<int64_t>("a", "b", "%Y").serialize());

  Bytes arrays;
  // The old StringToDecimalArray loads as a float array cast that keeps its ';' delimiter.
  arrays.newTypeNewNode(1, "velmora::data::StringToDecimalArray", 1)
      .str("a")
      .str("b")
      .u8(';')
      .u8(1);
  EXPECT_EQ(readLegacy(arrays)->serialize(), CastToArray<float>("a", "b", ';').serialize());
}

TEST(TransformationLegacyTest, RoundTripsAndHostileBytes) {
  // Each class with an old form is written by legacyBytes and read back, and the result must
  // serialize exactly as the original does.
  for (const auto& original : everyRegisteredClass()) {
    if (std::dynamic_pointer_cast<CastToArray<std::string>>(original)) {
      continue;  // never had an old binary form
    }
    EXPECT_EQ(readLegacy(legacyBytes(original))->serialize(), original->serialize());
  }

  Bytes hugeCount;
  // A step count of 2^40 with no steps behind it must fail as a cereal::Exception.
  hugeCount.newTypeNewNode(1, "velmora::data::Pipeline", 1).u64(1ULL << 40);
  EXPECT_THROW(readLegacy(hugeCount), cereal::Exception);

  Bytes zeroRange;
  // The zero-range check also applies to the old form and gives the same message as the archive
  // path.
  zeroRange.newTypeNewNode(1, "velmora::data::StringHash", 1)
      .str("a")
      .str("h")
      .u8(0)
      .u32(0)
      .u8(1)
      .u32(1);
  EXPECT_EQ(messageOf([&] { readLegacy(zeroRange); }),
            "Invalid output range 0 for StringHash: it must be at least 1.");

  Bytes nullStep;
  nullStep.newTypeNewNode(1, "velmora::data::Pipeline", 1).u64(1).u32(0);  // a null pointer
  EXPECT_EQ(messageOf([&] { readLegacy(nullStep); }),
            "Invalid saved Pipeline: a transformation is empty.");

  Bytes truncated;
  // A string length of 1000 with no bytes behind it must fail as a cereal::Exception.
  truncated.newTypeNewNode(1, "velmora::data::StringToToken", 1).str("a").u64(1000);
  EXPECT_THROW(readLegacy(truncated), cereal::Exception);
}

}  // namespace
}  // namespace velmora::data
