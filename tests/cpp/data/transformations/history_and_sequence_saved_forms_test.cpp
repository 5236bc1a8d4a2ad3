// The saved forms of the history, MACH, graph, sequence, position and dyadic
// transformations: archive trees through the registry, and old binary
// bodies written out byte by byte.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "archive/cereal_archives.hpp"
#include "data/transformations/dyadic_interval.hpp"
#include "data/transformations/graph.hpp"
#include "data/transformations/mach_label.hpp"
#include "data/transformations/positions.hpp"
#include "data/transformations/sequences.hpp"
#include "data/transformations/temporal.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::data {
namespace {

using velmora::testing::Bytes;
using velmora::testing::legacyBytes;
using velmora::testing::loadLegacy;
using velmora::testing::loadLegacyInto;
using velmora::testing::messageOf;

// The DyadicInterval is built only through its archive constructor. The context and prompt keys
// are set only when asked for, so their absence can be tested.
std::shared_ptr<DyadicInterval> dyadicFrom(bool withContext, bool withPrompt) {
  auto archive = ar::Map::make();
  archive->set("input_column", ar::Value<std::string>::make("seq"));
  if (withContext) archive->set("context_column", ar::Value<std::string>::make("ctx"));
  if (withPrompt) archive->set("prompt_column", ar::Value<std::string>::make("prompt"));
  archive->set("output_interval_prefix", ar::Value<std::string>::make("w_"));
  archive->set("target_column", ar::Value<std::string>::make("next"));
  archive->set("is_bidirectional", ar::Value<bool>::make(false));
  archive->set("n_intervals", ar::Value<uint64_t>::make(2));
  return std::make_shared<DyadicInterval>(*archive);
}

std::shared_ptr<NextWordPrediction> nextWord() {
  auto archive = ar::Map::make();
  archive->set("input_column", ar::Value<std::string>::make("seq"));
  archive->set("context_column", ar::Value<std::string>::make("ctx"));
  archive->set("target_column", ar::Value<std::string>::make("next"));
  return std::make_shared<NextWordPrediction>(*archive);
}

// The classes with an old registered form.
std::vector<TransformationPtr> registeredOldForms() {
  // These eight objects appear in both the archive round trip and OldFormRoundTrip.
  return {
      std::make_shared<CategoricalTemporal>("u", "i", "t", "o", "k", 3, true, false, -5),
      std::make_shared<MachLabel>("ids", "buckets"),
      std::make_shared<GraphBuilder>("node", "nbrs", std::vector<std::string>{"f0", "f1"}),
      std::make_shared<NeighborIds>("node", "nbr"),
      std::make_shared<NeighborFeatures>("node", "feat"),
      std::make_shared<Recurrence>("s", "t", "so", "to", 5, 4),
      std::make_shared<HashPositionTransform>("tok", "pos", 4294967295U),
      std::make_shared<OffsetPositionTransform>("tok", "pos", 3),
  };
}

TEST(HistoryAndSequenceSavedFormTest, ArchiveRoundTripThroughTheRegistry) {
  std::vector<TransformationPtr> all = registeredOldForms();
  // The objects appended here join only the archive round trip, not the old binary form.
  all.push_back(
      std::make_shared<NumericalTemporal>("u", "v", "t", "o", "k", 4, 86400, false, true, 0));
  all.push_back(std::make_shared<AddMachMemorySamples>());
  all.push_back(std::make_shared<StringConcat>(std::vector<std::string>{"a", "b"}, "ab", ""));
  all.push_back(nextWord());
  all.push_back(dyadicFrom(false, false));
  all.push_back(dyadicFrom(true, true));
  for (const auto& original : all) {
    const std::string bytes = original->serialize();
    // A loaded object must have the same dynamic type and must serialize to exactly the original
    // bytes.
    TransformationPtr loaded = Transformation::deserialize(bytes);
    EXPECT_EQ(typeid(*loaded), typeid(*original));
    // If this fails, the "type" key of the archive names the class.
    EXPECT_EQ(loaded->serialize(), bytes) << original->toArchive()->getAs<std::string>("type");
  }
}

TEST(HistoryAndSequenceSavedFormTest, ArchiveKeys) {
  auto temporal =
      CategoricalTemporal("u", "i", "t", "o", "k", 3, true, false, -5).toArchive();
  // The archive has ten keys, "type" included, and the negative time lag is kept as a signed
  // value.
  EXPECT_EQ(temporal->map().size(), 10U);
  EXPECT_EQ(temporal->getAs<int64_t>("time_lag"), -5);
  EXPECT_EQ(temporal->getAs<std::string>("type"), "categorical_temporal");

  // The archive holds only "type". On loading, the unknown key "anything" is ignored rather than
  // refused.
  EXPECT_EQ(AddMachMemorySamples().toArchive()->map().size(), 1U);
  auto extra = ar::Map::make();
  extra->set("type", ar::Value<std::string>::make("add_mach_memory_samples"));
  extra->set("anything", ar::Value<uint64_t>::make(1));
  EXPECT_TRUE(std::dynamic_pointer_cast<AddMachMemorySamples>(Transformation::fromArchive(*extra)));

  // Absent optional columns are omitted from the archive instead of being stored as empty strings.
  auto plain = dyadicFrom(false, false)->toArchive();
  EXPECT_FALSE(plain->contains("context_column"));
  EXPECT_FALSE(plain->contains("prompt_column"));
  auto full = dyadicFrom(true, true)->toArchive();
  EXPECT_EQ(full->getAs<std::string>("prompt_column"), "prompt");
  EXPECT_EQ(full->getAs<std::string>("context_column"), "ctx");
  // Seven keys come from dyadicFrom with both options set, plus "type", which makes eight.
  EXPECT_EQ(full->map().size(), 8U);
}

TransformationPtr readLegacy(const std::string& bytes) {
  return loadLegacy<TransformationPtr>(bytes);
}

TEST(HistoryAndSequenceSavedFormTest, OldFormRoundTrip) {
  for (const auto& original : registeredOldForms()) {
    // legacyBytes writes the old binary body, and reading it back must give the same archive
    // bytes.
    EXPECT_EQ(readLegacy(legacyBytes(original))->serialize(), original->serialize());
  }
}

TEST(HistoryAndSequenceSavedFormTest, HandBuiltOldBodies) {
  Bytes temporal;
  // The header is followed by the fields in stored order: five column names, the count 3, two
  // one-byte flags, and the time lag.
  temporal.newTypeNewNode(1, "velmora::data::CategoricalTemporal", 1)
      .str("u")
      .str("i")
      .str("t")
      .str("o")
      .str("k")
      .u64(3)
      .u8(1)  // include_current_row
      .u8(0)  // should_update_history
      .u64(0);
  // The expected object passes false, true for the body's flags 1, 0, so the constructor does not
  // list the two flags in the body's order.
  EXPECT_EQ(readLegacy(temporal)->serialize(),
            CategoricalTemporal("u", "i", "t", "o", "k", 3, false, true, 0).serialize());

  Bytes label;
  label.newTypeNewNode(1, "velmora::data::MachLabel", 1).str("ids").str("b");
  EXPECT_EQ(readLegacy(label)->serialize(), MachLabel("ids", "b").serialize());

  Bytes builder;
  // The list of feature columns is stored as its length, 2, followed by each name.
  builder.newTypeNewNode(1, "velmora::data::GraphBuilder", 1)
      .str("n")
      .str("m")
      .u64(2)
      .str("f0")
      .str("f1");
  EXPECT_EQ(readLegacy(builder)->serialize(), GraphBuilder("n", "m", {"f0", "f1"}).serialize());

  Bytes ids;
  ids.newTypeNewNode(1, "velmora::data::NeighborIds", 1).str("n").str("o");
  EXPECT_EQ(readLegacy(ids)->serialize(), NeighborIds("n", "o").serialize());

  Bytes features;
  features.newTypeNewNode(1, "velmora::data::NeighborFeatures", 1).str("n").str("o");
  EXPECT_EQ(readLegacy(features)->serialize(), NeighborFeatures("n", "o").serialize());

  Bytes recurrence;
  recurrence.newTypeNewNode(1, "velmora::data::Recurrence", 1)
      .str("s")
      .str("t")
      .str("so")
      .str("to")
      .u64(5)
      .u64(4);
  EXPECT_EQ(readLegacy(recurrence)->serialize(), Recurrence("s", "t", "so", "to", 5, 4).serialize());

  Bytes hashed;
  hashed.newTypeNewNode(1, "velmora::data::HashPositionTransform", 1).str("a").str("b").u64(77);
  EXPECT_EQ(readLegacy(hashed)->serialize(), HashPositionTransform("a", "b", 77).serialize());

  Bytes offset;
  offset.newTypeNewNode(1, "velmora::data::OffsetPositionTransform", 1).str("a").str("b").u64(6);
  EXPECT_EQ(readLegacy(offset)->serialize(), OffsetPositionTransform("a", "b", 6).serialize());
}

TEST(HistoryAndSequenceSavedFormTest, DamagedOldBodiesAreRefused) {
  Bytes wrapping;
  // The product 65536 × 65536 is 2^32, one past the largest 32-bit value; loading refuses it with
  // invalid_argument.
  wrapping.newTypeNewNode(1, "velmora::data::Recurrence", 1)
      .str("s")
      .str("t")
      .str("so")
      .str("to")
      .u64(65536)
      .u64(65536);
  EXPECT_THROW(readLegacy(wrapping), std::invalid_argument);

  Bytes zeroDim;
  zeroDim.newTypeNewNode(1, "velmora::data::HashPositionTransform", 1).str("a").str("b").u64(0);
  // The old body goes through the same dim check as the constructor, with the same message.
  EXPECT_EQ(messageOf([&] { readLegacy(zeroDim); }),
            "Invalid dim 0 for HashPositionTransform: it must be between 1 and 4294967295.");

  Bytes truncated;
  // The body claims 1000 names but ends after the count, so reading runs out of bytes and throws
  // runtime_error.
  truncated.newTypeNewNode(1, "velmora::data::GraphBuilder", 1).str("n").str("m").u64(1000);
  EXPECT_THROW(readLegacy(truncated), std::runtime_error);
}

TEST(HistoryAndSequenceSavedFormTest, DyadicIntervalBodyOrder) {
  // No context, a prompt: the absent flag 1 after the input column, the
  // present flag 0 before the prompt.
  const auto original = dyadicFrom(false, true);
  Bytes expected;
  // The bytes are: the input column, flag 1 for the absent context, the prefix, the target, 2
  // intervals, the is_bidirectional byte 0, flag 0 for the present prompt, and then the prompt.
  expected.str("seq").u8(1).str("w_").str("next").u64(2).u8(0).u8(0).str("prompt");
  EXPECT_EQ(legacyBytes(*original), expected.bytes());

  DyadicInterval loaded;
  // loadLegacyInto fills an existing, default-constructed object instead of creating one through
  // the registry.
  loadLegacyInto(expected, loaded);
  EXPECT_EQ(loaded.serialize(), original->serialize());

  // Held as a pointer to exactly this class, as the dyadic model keeps it.
  auto held = loadLegacy<std::shared_ptr<DyadicInterval>>(legacyBytes(dyadicFrom(true, false)));
  EXPECT_EQ(held->serialize(), dyadicFrom(true, false)->serialize());

  Bytes zeroIntervals;
  // The same layout with 0 intervals and flag 1 (prompt absent) is refused with invalid_argument.
  zeroIntervals.str("seq").u8(1).str("w_").str("next").u64(0).u8(0).u8(1);
  EXPECT_THROW(loadLegacyInto(zeroIntervals, loaded), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::data
