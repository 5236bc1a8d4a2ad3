/*
 * Checks that data types load from hand-built legacy byte strings and from the legacy writer's own
 * output. The `Bytes` builder lays out a record: a header naming the class, then the class's
 * fields in order. `testing::loadLegacy` reads that record back as a `DataTypePtr`, and
 * `testing::legacyBytes` writes one. One test feeds the loaded object back to the writer to show
 * the two agree byte for byte. Damaged records must throw rather than yield an object.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "archive/cereal_archives.hpp"
#include "automl/types/data_types.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::automl {
namespace {

using testing::Bytes;

// Writes the type with the legacy writer and loads the result, so only the saved fields survive.
DataTypePtr roundTrip(const DataTypePtr& type) {
  return testing::loadLegacy<DataTypePtr>(testing::legacyBytes(type));
}

// A categorical body holds a delimiter flag byte, the delimiter and a metadata map count of zero.
TEST(LegacyDataTypesTest, HandBuiltCategoricalBody) {
  const std::string bytes = Bytes()
                                .newTypeNewNode(1, "velmora::automl::data::CategoricalDataType", 1)
                                .u8(0)    // delimiter present
                                .u8(';')  // the delimiter
                                .u32(0)   // no metadata
                                .bytes();
  // The cast gives null if the record loaded as another subclass, and the `ASSERT_NE` stops the
  // test before any dereference.
  auto type = std::dynamic_pointer_cast<CategoricalDataType>(testing::loadLegacy<DataTypePtr>(bytes));
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->delimiter, ';');
  EXPECT_EQ(type->metadata, nullptr);
  // The `type` field is not in the bytes, so it keeps its default "str".
  EXPECT_EQ(type->type, "str");
  // The writer produces the same bytes.
  EXPECT_EQ(testing::legacyBytes(DataTypePtr(type)), bytes);
}

TEST(LegacyDataTypesTest, HandBuiltNumericalAndSequenceBodies) {
  // A numerical body is two doubles for the range, then the granularity string. Nothing records an
  // explicit granularity, so that optional must stay empty.
  const std::string numerical = Bytes()
                                    .newTypeNewNode(1, "velmora::automl::data::NumericalDataType", 1)
                                    .f64(-1.5)
                                    .f64(25.0)
                                    .str("xs")
                                    .bytes();
  auto type = std::dynamic_pointer_cast<NumericalDataType>(
      testing::loadLegacy<DataTypePtr>(numerical));
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->range, std::make_pair(-1.5, 25.0));
  EXPECT_EQ(type->granularity, "xs");
  EXPECT_FALSE(type->explicit_granularity.has_value());

  // A sequence body is the delimiter byte, a zero byte, then the maximum length as a 32-bit word
  // (12 here).
  const std::string sequence = Bytes()
                                   .newTypeNewNode(1, "velmora::automl::data::SequenceDataType", 1)
                                   .u8('|')
                                   .u8(0)
                                   .u32(12)
                                   .bytes();
  auto seq = std::dynamic_pointer_cast<SequenceDataType>(testing::loadLegacy<DataTypePtr>(sequence));
  ASSERT_NE(seq, nullptr);
  EXPECT_EQ(seq->delimiter, '|');
  EXPECT_EQ(seq->max_length, 12U);
}

// The metadata holds one column of each of seven registered types, so one round trip exercises
// every one of them nested inside a categorical type.
TEST(LegacyDataTypesTest, EveryRegisteredTypeRoundTrips) {
  auto metadata = std::make_shared<CategoricalMetadataConfig>(
      "meta.csv", "id",
      ColumnDataTypes{{"brand", std::make_shared<CategoricalDataType>()},
                      {"price", std::make_shared<NumericalDataType>(std::make_pair(0.0, 9.5), "l")},
                      {"title", std::make_shared<TextDataType>("char-3", "global", false)},
                      {"when", std::make_shared<DateDataType>()},
                      {"seq", std::make_shared<SequenceDataType>(std::nullopt, ',', 4)},
                      {"nbrs", std::make_shared<NeighborsDataType>()},
                      {"node", std::make_shared<NodeIDDataType>()}},
      ';');
  // `n_classes` 10 and `type` "int" differ from the defaults, which shows that neither is written.
  auto categorical = std::make_shared<CategoricalDataType>(10, "int", '|', metadata);

  auto loaded = std::dynamic_pointer_cast<CategoricalDataType>(roundTrip(categorical));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->delimiter, '|');
  // Not saved: back at the defaults.
  EXPECT_FALSE(loaded->n_classes.has_value());
  EXPECT_EQ(loaded->type, "str");
  ASSERT_NE(loaded->metadata, nullptr);
  EXPECT_EQ(loaded->metadata->filename, "meta.csv");
  EXPECT_EQ(loaded->metadata->key_column_name, "id");
  EXPECT_EQ(loaded->metadata->delimiter, ';');
  // The count of 7, plus one lookup per original name, proves the loaded map has exactly the same
  // keys.
  ASSERT_EQ(loaded->metadata->data_types.size(), 7U);
  for (const auto& [name, type] : metadata->data_types) {
    SCOPED_TRACE(name);
    ASSERT_EQ(loaded->metadata->data_types.count(name), 1U);
    // Comparing `toString` output checks each column's kind and settings without knowing its
    // subclass.
    EXPECT_EQ(loaded->metadata->data_types.at(name)->toString(), type->toString());
  }
  // The text column is also checked field by field: lowercase false, a char k-gram tokenizer with
  // k = 3 (from "char-3"), and a pair-gram encoder (from "global").
  auto text = std::dynamic_pointer_cast<TextDataType>(loaded->metadata->data_types.at("title"));
  ASSERT_NE(text, nullptr);
  EXPECT_FALSE(text->lowercase);
  auto charK = std::dynamic_pointer_cast<dataset::CharKGramTokenizer>(text->tokenizer);
  ASSERT_NE(charK, nullptr);
  EXPECT_EQ(charK->k(), 3U);
  EXPECT_NE(std::dynamic_pointer_cast<dataset::PairGramEncoder>(text->contextual_encoding),
            nullptr);
  // The third constructor argument, 4, must come back as `max_length`.
  auto seq = std::dynamic_pointer_cast<SequenceDataType>(loaded->metadata->data_types.at("seq"));
  EXPECT_EQ(seq->max_length, 4U);
}

// Each record below is malformed in one way, and loading must throw instead of building a
// half-filled object.
TEST(LegacyDataTypesTest, DamagedBodiesAreRefused) {
  // A text type without tokenizer or encoder.
  const std::string noTokenizer = Bytes()
                                      .newTypeNewNode(1, "velmora::automl::data::TextDataType", 1)
                                      .append(testing::legacyBytes(dataset::TextTokenizerPtr()))
                                      .append(testing::legacyBytes(dataset::TextEncoderPtr()))
                                      .u8(1)
                                      .bytes();
  // `messageOf` runs the load and returns the text of what it throws, so the exact wording is
  // checked.
  EXPECT_EQ(testing::messageOf([&] { testing::loadLegacy<DataTypePtr>(noTokenizer); }),
            "Invalid saved text column type: it has no tokenizer or no contextual encoding.");

  // A metadata map claiming more entries than there are bytes.
  const std::string hugeMap = Bytes()
                                  .newTypeNewNode(1, "velmora::automl::data::CategoricalDataType", 1)
                                  .u8(1)
                                  .u32(0x80000002u)
                                  .str("f")
                                  .str("k")
                                  .u64(1ULL << 40)
                                  .bytes();
  // Any `std::exception` is accepted, since the failure may come from the size check or from
  // running out of input.
  EXPECT_THROW(testing::loadLegacy<DataTypePtr>(hugeMap), std::exception);

  // A metadata entry whose type is null.
  const std::string nullType = Bytes()
                                   .newTypeNewNode(1, "velmora::automl::data::CategoricalDataType", 1)
                                   .u8(1)
                                   .u32(0x80000002u)
                                   .str("f")
                                   .str("k")
                                   .u64(1)
                                   .str("col")
                                   .u32(0)
                                   .u8(',')
                                   .bytes();
  // Unlike the cases above, this one must throw `std::invalid_argument` specifically.
  EXPECT_THROW(testing::loadLegacy<DataTypePtr>(nullType), std::invalid_argument);

  // Truncated numerical body.
  const std::string truncated = Bytes()
                                    .newTypeNewNode(1, "velmora::automl::data::NumericalDataType", 1)
                                    .u32(7)
                                    .bytes();
  EXPECT_THROW(testing::loadLegacy<DataTypePtr>(truncated), std::exception);
}

}  // namespace
}  // namespace velmora::automl
