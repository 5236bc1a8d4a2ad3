// The saved forms of the feature transformations: the archive tree through
// serialize/deserialize and the old binary form, hand-built and round-tripped.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "../data_test_helpers.hpp"
#include "archive/cereal_archives.hpp"
#include "data/transformations/cross_column_pairgrams.hpp"
#include "data/transformations/date.hpp"
#include "data/transformations/feature_hash.hpp"
#include "data/transformations/regression_binning.hpp"
#include "data/transformations/sequences.hpp"
#include "data/transformations/string_id_lookup.hpp"
#include "data/transformations/tabular.hpp"
#include "data/transformations/text_compat.hpp"
#include "data/transformations/text_tokenizer.hpp"
#include "data/transformations/token_counts.hpp"
#include "feature_test_helpers.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::data {
namespace {

using testing::expectSameOutputs;
using testing::rowsOf;
using velmora::testing::Bytes;
using velmora::testing::legacyBytes;
using velmora::testing::loadLegacy;
using velmora::testing::messageOf;

// Pairs one transformation to round-trip with hasOldForm. That flag is false for the classes with
// no old binary form, and the old-form test skips those.
struct Case {
  TransformationPtr transformation;
  bool hasOldForm;
};

// One input that every case below can read.
ColumnMap sampleInput() {
  // Each column matches an input name used by some case in everyClass, so every transformation can
  // run on this one map. "num" includes an empty string, and "arr" carries dimension 5 while "wts"
  // has none.
  return ColumnMap(
      {{"text", ValueColumn<std::string>::make({"The cat, the Hat", "", "a b a"})},
       {"date", ValueColumn<std::string>::make({"2024-03-01", "1999-12-31", "1970-01-01"})},
       {"num", ValueColumn<std::string>::make({"3.5", "-1", ""})},
       {"cat", ValueColumn<std::string>::make({"x", "y", "x"})},
       {"tok", ValueColumn<uint32_t>::make({1, 2, 3})},
       {"tok2", ValueColumn<uint32_t>::make({9, 9, 8})},
       {"arr", ArrayColumn<uint32_t>::make({{1, 1, 4}, {}, {2}}, 5)},
       {"wts", ArrayColumn<float>::make({{0.5F, 1, 2}, {}, {3}})},
       {"y", ValueColumn<float>::make({0.2F, 7.5F, 99})}});
}

// Several classes appear twice, once with their optional settings filled and once with them empty.
// Boundary values also appear: a tokenizer dimension of 4294967295 and a FeatureHash range of 1 <<
// 40, which is above 32 bits.
std::vector<Case> everyClass() {
  return {
      {std::make_shared<TextTokenizer>("text", "i", "v", dataset::WordPunctTokenizer::make(),
                                       dataset::NGramEncoder::make(1), true, 1000),
       true},
      {std::make_shared<TextTokenizer>("text", "i", std::nullopt,
                                       dataset::CharKGramTokenizer::make(2),
                                       dataset::PairGramEncoder::make(), false, 4294967295ULL),
       true},
      {std::make_shared<TextCompat>("text", "i", "v", dataset::NaiveSplitTokenizer::make(' '),
                                    dataset::NGramEncoder::make(2), true, 100000, 777),
       true},
      {std::make_shared<StringIDLookup>("cat", "ids", "k", 5, ';'), true},
      {std::make_shared<StringIDLookup>("cat", "ids", "k", std::nullopt, std::nullopt), true},
      {std::make_shared<FeatureHash>(std::vector<std::string>{"tok", "arr", "wts"}, "i", "v",
                                     1ULL << 40),
       true},
      {std::make_shared<CrossColumnPairgrams>(std::vector<std::string>{"tok", "tok2"}, "p",
                                              1 << 20),
       true},
      {std::make_shared<Tabular>(std::vector<NumericalColumn>{{"num", -2, 4, 0.5F, 12, 99}},
                                 std::vector<CategoricalColumn>{{"cat", 3}}, "tab", true),
       true},
      {std::make_shared<Tabular>(std::vector<NumericalColumn>{}, std::vector<CategoricalColumn>{},
                                 "tab", false),
       true},
      {std::make_shared<Date>("date", "d", "%Y-%m-%d"), true},
      {std::make_shared<RegressionBinning>("y", "l", -1, 10, 11, 1), true},
      {std::make_shared<CountTokens>("arr", "n", 2), false},
      {std::make_shared<CountTokens>("arr", "n", std::nullopt), false},
      {std::make_shared<DeduplicateTokens>("arr", "wts", "oi", "ov"), false},
      {std::make_shared<DeduplicateTokens>("arr", std::nullopt, "oi", "ov"), false},
  };
}

TEST(FeatureTransformationSavedFormTest, ArchiveRoundTripComputesTheSame) {
  for (const auto& [original, hasOldForm] : everyClass()) {
    const std::string bytes = original->serialize();
    TransformationPtr loaded = Transformation::deserialize(bytes);
    // The deserialized object must be the same concrete class, not merely some Transformation.
    EXPECT_EQ(typeid(*loaded), typeid(*original));
    // Serializing the loaded copy must reproduce the exact bytes, so no setting is lost or altered
    // on the way through.
    EXPECT_EQ(loaded->serialize(), bytes);
    // The outputs are compared on the shared sample input, so equal settings must also mean equal
    // results.
    expectSameOutputs(*original, *loaded, sampleInput());
  }
}

// Models build these two from their own keys, not through the registry, so
// their archive constructors check the saved type themselves.
TEST(FeatureTransformationSavedFormTest, DirectlyBuiltClassesCheckTheSavedType) {
  // Copies every entry of the archive except "type", then sets "type" to the given node, which may
  // be null.
  const auto withType = [](const ar::ArchivePtr& archive, ar::ArchivePtr type) {
    auto changed = ar::Map::make();
    for (const auto& [key, child] : archive->map()) {
      if (key != "type") {
        changed->set(key, child);
      }
    }
    changed->set("type", std::move(type));
    return changed;
  };
  const auto binning = RegressionBinning("y", "l", -1, 10, 11, 1).toArchive();
  const auto recurrence = Recurrence("s", "t", "so", "to", 5, 4).toArchive();
  // The swapped type name must be reported together with the type that the constructor expected.
  EXPECT_EQ(messageOf([&] {
              RegressionBinning(*withType(binning, ar::Value<std::string>::make("recurrence")));
            }),
            "Expected transformation type 'regression_binning' but received type 'recurrence'.");
  EXPECT_EQ(messageOf([&] {
              Recurrence(*withType(recurrence, ar::Value<std::string>::make("binning")));
            }),
            "Expected transformation type 'recurrence' but received type 'binning'.");
  // A null "type" node is refused by the archive map itself, before any type comparison takes
  // place.
  EXPECT_EQ(messageOf([&] { Recurrence(*withType(recurrence, nullptr)); }),
            "Archive Map holds a null node for key 'type'.");
}

TransformationPtr readLegacy(const std::string& bytes) {
  return loadLegacy<TransformationPtr>(bytes);
}

// legacyBytes writes the old binary form. The loaded object must then serialize to the same
// archive bytes as the original and compute the same outputs.
TEST(FeatureTransformationSavedFormTest, OldFormRoundTripComputesTheSame) {
  for (const auto& [original, hasOldForm] : everyClass()) {
    if (!hasOldForm) {
      continue;
    }
    TransformationPtr loaded = readLegacy(legacyBytes(original));
    EXPECT_EQ(loaded->serialize(), original->serialize());
    expectSameOutputs(*original, *loaded, sampleInput());
  }
}

// One old body per registered class, written out byte by byte.
TEST(FeatureTransformationSavedFormTest, HandBuiltOldBodies) {
  // In these bodies, a flag byte 0 comes before an optional value that is present and 1 stands for
  // an empty one. The lookup body below shows this with 0 before its 3 and 1 for its missing
  // delimiter.
  Bytes tokenizer;
  // The fields are the input column, the index column, the flag and values column, the tokenizer
  // node with its separator byte, the encoder node with its n of 1, and then lowercase, a reserved
  // byte and dimension 500.
  tokenizer.newTypeNewNode(1, "velmora::data::TextTokenizer", 1)
      .str("text")
      .str("i")
      .u8(0)
      .str("v")
      .newTypeNewNode(2, "velmora::dataset::NaiveSplitTokenizer", 2)
      .u8(' ')
      .newTypeNewNode(3, "velmora::dataset::NGramEncoder", 3)
      .u32(1)
      .u8(1)  // lowercase
      .u8(0)  // reserved
      .u64(500);
  // The loaded tokenizer must match one built directly with lowercase set and dimension 500.
  EXPECT_EQ(readLegacy(tokenizer)->serialize(),
            TextTokenizer("text", "i", "v", dataset::NaiveSplitTokenizer::make(' '),
                          dataset::NGramEncoder::make(1), true, 500)
                .serialize());

  Bytes compat;
  // The body holds three column names, tokenizer and encoder nodes with no fields of their own,
  // lowercase flag 0, and then 100000 and 1000, in the order of the constructor's last two
  // arguments.
  compat.newTypeNewNode(1, "velmora::data::TextCompat", 1)
      .str("text")
      .str("i")
      .str("v")
      .newTypeNewNode(2, "velmora::dataset::WordPunctTokenizer", 2)
      .newTypeNewNode(3, "velmora::dataset::PairGramEncoder", 3)
      .u8(0)
      .u64(100000)
      .u64(1000);
  TransformationPtr loadedCompat = readLegacy(compat);
  EXPECT_EQ(loadedCompat->serialize(),
            TextCompat("text", "i", "v", dataset::WordPunctTokenizer::make(),
                       dataset::PairGramEncoder::make(), false, 100000, 1000)
                .serialize());
  // The output "i" takes dimension 1000 from the last field, not 100000. The damaged compat body
  // below shows that this last field is read as the hash range.
  EXPECT_EQ(loadedCompat->applyStateless(sampleInput()).getColumn("i")->dim(), 1000U);

  Bytes lookup;
  // After the three names, flag 0 and the value 3 fill the fourth constructor argument, and flag 1
  // leaves the delimiter empty.
  lookup.newTypeNewNode(1, "velmora::data::StringIDLookup", 1)
      .str("cat")
      .str("ids")
      .str("key")
      .u8(0)
      .u64(3)
      .u8(1);  // no delimiter
  EXPECT_EQ(readLegacy(lookup)->serialize(),
            StringIDLookup("cat", "ids", "key", 3, std::nullopt).serialize());

  Bytes hash;
  // The range 4096 comes first, then a count of 2 with the two input names, then the index and
  // value column names.
  hash.newTypeNewNode(1, "velmora::data::FeatureHash", 1)
      .u64(4096)
      .u64(2)
      .str("tok")
      .str("arr")
      .str("i")
      .str("v");
  EXPECT_EQ(readLegacy(hash)->serialize(), FeatureHash({"tok", "arr"}, "i", "v", 4096).serialize());

  Bytes pairs;
  // The body holds a count of 1, the single input column, the output column, and the hash range
  // 99.
  pairs.newTypeNewNode(1, "velmora::data::CrossColumnPairgrams", 1)
      .u64(1)
      .str("tok")
      .str("p")
      .u64(99);
  TransformationPtr loadedPairs = readLegacy(pairs);
  EXPECT_EQ(loadedPairs->serialize(), CrossColumnPairgrams({"tok"}, "p", 99).serialize());
  // One output row is produced per input row, so there are three.
  EXPECT_EQ(rowsOf<uint32_t>(loadedPairs->applyStateless(sampleInput()), "p").size(), 3U);

  Bytes tabular;
  // One numerical entry (a name, three floats, two integers) and one categorical entry (a name,
  // one integer) are each preceded by a count of 1. The output column and a final flag byte
  // follow, matching the Tabular constructor's arguments in order.
  tabular.newTypeNewNode(1, "velmora::data::Tabular", 1)
      .u64(1)
      .str("num")
      .f32(0)
      .f32(10)
      .f32(2.5F)
      .u32(4)
      .u32(341)
      .u64(1)
      .str("cat")
      .u32(7)
      .str("tab")
      .u8(1);
  EXPECT_EQ(readLegacy(tabular)->serialize(),
            Tabular({{"num", 0, 10, 2.5F, 4, 341}}, {{"cat", 7}}, "tab", true).serialize());

  Bytes date;
  date.newTypeNewNode(1, "velmora::data::Date", 1).str("date").str("d").str("%Y-%m-%d");
  // Row 0 of "date" is "2024-03-01" and must give these four ids.
  EXPECT_EQ(rowsOf<uint32_t>(readLegacy(date)->applyStateless(sampleInput()), "d")[0],
            (std::vector<uint32_t>{1, 9, 19, 32}));

  Bytes binning;
  // The fields read as two names and then 0, 10, 1, 10 and 2. The float 1 has no counterpart among
  // the constructor arguments 0, 10, 10 and 2.
  binning.newTypeNewNode(1, "velmora::data::RegressionBinning", 1)
      .str("y")
      .str("l")
      .f32(0)
      .f32(10)
      .f32(1)
      .u64(10)
      .u32(2);
  TransformationPtr loadedBinning = readLegacy(binning);
  EXPECT_EQ(loadedBinning->serialize(), RegressionBinning("y", "l", 0, 10, 10, 2).serialize());
  // Row 1 of "y" is 7.5. The expected labels 5 to 9 are the five bins centred on bin 7 when ten
  // bins span 0 to 10 and 2 bins are taken on either side.
  EXPECT_EQ(rowsOf<uint32_t>(loadedBinning->applyStateless(sampleInput()), "l")[1],
            (std::vector<uint32_t>{5, 6, 7, 8, 9}));
}

TEST(FeatureTransformationSavedFormTest, DamagedOldBodiesAreRefused) {
  // A null tokenizer pointer.
  Bytes noTokenizer;
  // Flag 1 leaves the values column empty, and the 0 where a tokenizer node belongs reads as a
  // null pointer.
  noTokenizer.newTypeNewNode(1, "velmora::data::TextTokenizer", 1)
      .str("t")
      .str("i")
      .u8(1)
      .u32(0)
      .newTypeNewNode(3, "velmora::dataset::NGramEncoder", 3)
      .u32(1)
      .u8(0)
      .u8(0)
      .u64(10);
  EXPECT_EQ(messageOf([&] { readLegacy(noTokenizer); }),
            "TextTokenizer needs a tokenizer and an encoder.");

  // Divisors of 0.
  Bytes zeroDim;
  // The tokenizer body is well formed except for its final dimension of 0.
  zeroDim.newTypeNewNode(1, "velmora::data::TextTokenizer", 1)
      .str("t")
      .str("i")
      .u8(1)
      .newTypeNewNode(2, "velmora::dataset::WordPunctTokenizer", 2)
      .newTypeNewNode(3, "velmora::dataset::NGramEncoder", 3)
      .u32(1)
      .u8(0)
      .u8(0)
      .u64(0);
  EXPECT_EQ(messageOf([&] { readLegacy(zeroDim); }),
            "Invalid dim 0 for TextTokenizer: it must be between 1 and 4294967295.");

  Bytes zeroRange;
  // The body holds range 0, a column count of 0 and the two output names. FeatureHash only
  // requires a range of at least 1, while the others below also cap theirs at 4294967295, which
  // fits the 1 << 40 range accepted in everyClass.
  zeroRange.newTypeNewNode(1, "velmora::data::FeatureHash", 1).u64(0).u64(0).str("i").str("v");
  EXPECT_EQ(messageOf([&] { readLegacy(zeroRange); }),
            "Invalid hash range 0 for FeatureHash: it must be at least 1.");

  Bytes zeroPairRange;
  zeroPairRange.newTypeNewNode(1, "velmora::data::CrossColumnPairgrams", 1).u64(0).str("p").u64(0);
  EXPECT_EQ(messageOf([&] { readLegacy(zeroPairRange); }),
            "Invalid hash range 0 for CrossColumnPairgrams: it must be between 1 and 4294967295.");

  Bytes zeroCompatRange;
  // The body has the same shape as the compat body above, with 0 as its last field.
  zeroCompatRange.newTypeNewNode(1, "velmora::data::TextCompat", 1)
      .str("t")
      .str("i")
      .str("v")
      .newTypeNewNode(2, "velmora::dataset::WordPunctTokenizer", 2)
      .newTypeNewNode(3, "velmora::dataset::PairGramEncoder", 3)
      .u8(0)
      .u64(10)
      .u64(0);
  EXPECT_EQ(messageOf([&] { readLegacy(zeroCompatRange); }),
            "Invalid hash range 0 for TextCompat: it must be at least 1.");

  // A column list that claims more entries than bytes remain.
  Bytes hugeCount;
  // The Tabular body ends right after claiming 1 << 50 numerical columns, and the read ends in a
  // cereal::Exception.
  hugeCount.newTypeNewNode(1, "velmora::data::Tabular", 1).u64(1ULL << 50);
  EXPECT_THROW(readLegacy(hugeCount), cereal::Exception);

  Bytes truncated;
  // The binning body stops after its first float.
  truncated.newTypeNewNode(1, "velmora::data::RegressionBinning", 1).str("y").str("l").f32(0);
  EXPECT_THROW(readLegacy(truncated), cereal::Exception);
}

}  // namespace
}  // namespace velmora::data
