// The MACH memory: limits, balancing draws and its saved form.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "data/column_map.hpp"
#include "data/mach_memory.hpp"
#include "data_test_helpers.hpp"
#include "support/test_support.hpp"

namespace velmora::data {
namespace {

using testing::rowsOf;
using testing::valuesOf;
using velmora::testing::expectThrowWithMessage;
using velmora::testing::roundTrip;

// Each sample's only input index is its marker, with value 1.0 and bucket marker % 7. A drawn
// row's index therefore shows which stored sample it copies.
MachMemorySample sampleOf(uint32_t marker) { return {{marker}, {1.0F}, {marker % 7}}; }

// The column names idx, val, id and bkt match the ones batch() builds and the checks read. Only
// the two limits vary.
MachMemory memory(uint64_t maxIds, uint64_t maxSamplesPerId) {
  return MachMemory("idx", "val", "id", "bkt", maxIds, maxSamplesPerId);
}

// How many rows each id gave.
std::map<uint32_t, size_t> rowsPerId(const ColumnMap& columns) {
  std::map<uint32_t, size_t> counts;
  for (uint32_t id : valuesOf<uint32_t>(columns, "id")) {
    counts[id]++;
  }
  return counts;
}

// Id 1 holds one sample and id 2 holds two. Asking for 5 rows must split them as 2 and 3. The draw
// is random, so it is repeated five times.
TEST(MachMemoryTest, BalancingSamplesSpreadOverTheIds) {
  MachMemory twoIds = memory(10, 10);
  twoIds.addSample(1, sampleOf(10));
  twoIds.addSample(2, sampleOf(20));
  twoIds.addSample(2, sampleOf(21));
  for (int repeat = 0; repeat < 5; repeat++) {
    auto rows = twoIds.getBalancingSamples(5);
    ASSERT_TRUE(rows);
    std::multiset<size_t> counts;
    for (const auto& [id, count] : rowsPerId(*rows)) {
      counts.insert(count);
    }
    // A multiset of counts is used because which id gets 3 rows may differ between draws.
    EXPECT_EQ(counts, (std::multiset<size_t>{2, 3}));
    // Each row is a stored sample of its own id, and an id's rows are
    // consecutive.
    auto ids = valuesOf<uint32_t>(*rows, "id");
    auto indices = rowsOf<uint32_t>(*rows, "idx");
    for (size_t i = 0; i < ids.size(); i++) {
      // Markers are id * 10 + k, so integer division recovers the id. For example, marker 21 gives
      // 2.
      EXPECT_EQ(indices[i][0] / 10, ids[i]);
      // Once the id changes, the previous id must not occur later, which is what keeps each id's
      // rows in one block.
      if (i > 0 && ids[i] != ids[i - 1]) {
        EXPECT_EQ(std::count(ids.begin() + static_cast<std::ptrdiff_t>(i), ids.end(), ids[i - 1]),
                  0);
      }
    }
    // The id column reports the uint32 maximum as its dimension.
    EXPECT_EQ(rows->getColumn("id")->dim(), 4294967295U);
  }

  MachMemory fiveIds = memory(10, 10);
  for (uint32_t id = 1; id <= 5; id++) {
    fiveIds.addSample(id, sampleOf(id * 10));
  }
  // With five ids and only 3 rows asked, the rows come from three different ids, one each.
  auto rows = fiveIds.getBalancingSamples(3);
  EXPECT_EQ(rowsPerId(*rows).size(), 3U);  // three distinct ids, one row each
  EXPECT_EQ(rows->numRows(), 3U);
}

// Asking for zero rows gives an empty optional before the stored samples are checked. A positive
// count on an empty memory throws.
TEST(MachMemoryTest, NothingAskedOrNothingStored) {
  MachMemory empty = memory(10, 10);
  EXPECT_FALSE(empty.getBalancingSamples(0));
  expectThrowWithMessage<std::runtime_error>(
      [&] { empty.getBalancingSamples(5); },
      "Cannot call associate before training, coldstarting, or introducing documents.");
}

TEST(MachMemoryTest, Limits) {
  MachMemory fewIds = memory(2, 10);
  fewIds.addSample(1, sampleOf(10));
  fewIds.addSample(2, sampleOf(20));
  fewIds.addSample(1, sampleOf(11));  // dropped: the id limit holds for stored ids too
  fewIds.addSample(3, sampleOf(30));
  // Id 1 keeps only its first sample and id 3 is never admitted, because the two-id limit was
  // reached first.
  EXPECT_EQ(fewIds.samples().at(1).size(), 1U);
  EXPECT_EQ(fewIds.samples().count(3), 0U);

  // With a cap of 2 per id, the third sample still enters and an older one leaves. Which one
  // leaves is not pinned, hence the set.
  MachMemory fewSamples = memory(10, 2);
  for (uint32_t marker : {10, 11, 12}) {
    fewSamples.addSample(1, sampleOf(marker));
  }
  const auto& list = fewSamples.samples().at(1);
  ASSERT_EQ(list.size(), 2U);
  std::set<uint32_t> kept = {list[0].inputIndices[0], list[1].inputIndices[0]};
  EXPECT_EQ(kept.count(12), 1U);  // the newest sample entered

  // No room per id keeps nothing, so no id without samples is ever drawn
  // from.
  MachMemory noRoom = memory(10, 0);
  // With a cap of 0 the id is not even created. A draw then fails exactly as it does on an empty
  // memory.
  noRoom.addSample(1, sampleOf(10));
  EXPECT_TRUE(noRoom.samples().empty());
  EXPECT_THROW(noRoom.getBalancingSamples(1), std::runtime_error);
}

// An indices dimension of 0 stands for none.
ColumnMap batch(std::vector<std::vector<uint32_t>> ids, size_t indicesDim, size_t buckets) {
  // Each row's id cell is a list of ids. Every row carries the same indices {1, 2}, values {1, 1}
  // and bucket {0}.
  const size_t rows = ids.size();
  std::optional<size_t> dim;
  if (indicesDim != 0) {
    dim = indicesDim;
  }
  return ColumnMap({{"id", ArrayColumn<uint32_t>::make(std::move(ids))},
                    {"idx", ArrayColumn<uint32_t>::make(
                                std::vector<std::vector<uint32_t>>(rows, {1, 2}), dim)},
                    {"val", ArrayColumn<float>::make(std::vector<std::vector<float>>(rows, {1, 1}))},
                    {"bkt", ArrayColumn<uint32_t>::make(
                                std::vector<std::vector<uint32_t>>(rows, {0}), buckets)}});
}

TEST(MachMemoryTest, AddSamplesFromColumns) {
  MachMemory stored = memory(10, 10);
  // Row {4, 9} is stored only under its first id, the empty row stores nothing, and {5} adds id 5.
  // The first batch also fixes the dimension at 200 and the bucket count at 8.
  stored.addSamples(batch({{4, 9}, {}, {5}}, 200, 8));
  EXPECT_EQ(stored.samples().size(), 2U);  // id 4 (not 9) and id 5
  EXPECT_EQ(stored.samples().count(4), 1U);
  EXPECT_EQ(stored.inputIndicesDim(), 200U);
  EXPECT_EQ(stored.numMachBuckets(), 8U);

  // A batch whose dimension or bucket count differs is refused whole: id 6 never appears after
  // either attempt.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { stored.addSamples(batch({{6}}, 100, 8)); },
      "Input indices dimension is inconsistent with RLHF samples.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { stored.addSamples(batch({{6}}, 200, 9)); },
      "Number of mach buckets is inconsistent with RLHF samples.");
  EXPECT_EQ(stored.samples().count(6), 0U);

  // Indices without a dimension leave it unset; a later batch refused for
  // its bucket count does not set it either.
  MachMemory undimensioned = memory(10, 10);
  // A dimension of 0 leaves the indices dimension unset. The batch with dimension 100 is refused
  // for its 9 buckets before it can set that dimension. The later batch with 8 buckets and no
  // dimension is accepted.
  undimensioned.addSamples(batch({{1}}, 0, 8));
  EXPECT_FALSE(undimensioned.inputIndicesDim());
  EXPECT_THROW(undimensioned.addSamples(batch({{6}}, 100, 9)), std::invalid_argument);
  EXPECT_FALSE(undimensioned.inputIndicesDim());
  undimensioned.addSamples(batch({{6}}, 0, 8));
  EXPECT_EQ(undimensioned.samples().size(), 2U);

  // Drawn rows carry the stored dimension 200 and bucket count 8 on their columns.
  auto rows = stored.getBalancingSamples(4);
  EXPECT_EQ(rows->getColumn("idx")->dim(), 200U);
  EXPECT_EQ(rows->getColumn("bkt")->dim(), 8U);
}

TEST(MachMemoryTest, SavedFormKeepsSamplesInOrderAndRestartsTheGenerator) {
  // Id 4 gets two samples from the batch plus marker 43. That fills the cap of 3 exactly, so
  // nothing is evicted and insertion order stays visible.
  MachMemory original = memory(5, 3);
  original.addSamples(batch({{4}, {4}, {7}}, 200, 8));
  original.addSample(4, sampleOf(43));

  std::shared_ptr<MachMemory> loaded = MachMemory::fromArchive(*roundTrip(original.toArchive()));
  EXPECT_EQ(loaded->maxIds(), 5U);
  EXPECT_EQ(loaded->maxSamplesPerId(), 3U);
  EXPECT_EQ(loaded->inputIndicesDim(), 200U);
  EXPECT_EQ(loaded->ids(), (std::unordered_set<uint32_t>{4, 7}));
  ASSERT_EQ(loaded->samples().at(4).size(), 3U);
  EXPECT_EQ(loaded->samples().at(4)[2].inputIndices, (std::vector<uint32_t>{43}));

  // Two loads draw alike: the generator starts from its seed every time.
  std::shared_ptr<MachMemory> again = MachMemory::fromArchive(*roundTrip(original.toArchive()));
  // Two loads of the same archive draw identical rows for the same request.
  EXPECT_EQ(rowsOf<uint32_t>(*loaded->getBalancingSamples(7), "idx"),
            rowsOf<uint32_t>(*again->getBalancingSamples(7), "idx"));

  MachMemory unset = memory(1, 1);
  auto unsetArchive = unset.toArchive();
  // An unset dimension is left out of the archive entirely, and the archive constructor restores
  // an unset bucket count.
  EXPECT_FALSE(unsetArchive->contains("input_indices_dim"));
  EXPECT_FALSE(MachMemory(*unsetArchive).numMachBuckets());
}

ar::ArchivePtr archiveWithEntry(std::vector<std::vector<uint32_t>> indices,
                                std::vector<std::vector<float>> values) {
  // Copies the archive of an empty memory and swaps its balancing_samples for one entry for id 3.
  // The entry has the given indices and values and a single bucket list.
  auto archive = memory(10, 10).toArchive();
  auto entry = ar::Map::make();
  entry->set("id", ar::Value<uint64_t>::make(3));
  entry->set("input_indices",
             ar::Value<std::vector<std::vector<uint32_t>>>::make(std::move(indices)));
  entry->set("input_values", ar::Value<std::vector<std::vector<float>>>::make(std::move(values)));
  entry->set("mach_buckets", ar::Value<std::vector<std::vector<uint32_t>>>::make({{1}}));
  auto copy = ar::Map::make();
  for (const auto& [key, child] : archive->map()) {
    if (key != "balancing_samples") {
      copy->set(key, child);
    }
  }
  copy->set("balancing_samples", ar::List::make({entry}));
  return copy;
}

TEST(MachMemoryTest, SavedEntriesWithoutSamplesAreSkippedAndShortOnesRefused) {
  // An entry whose indices list is empty yields neither a sample nor an id.
  MachMemory withoutSamples(*archiveWithEntry({}, {}));
  EXPECT_TRUE(withoutSamples.samples().empty());
  EXPECT_TRUE(withoutSamples.ids().empty());

  // Two index rows with only one bucket row, or one index row with no value rows, throw
  // std::out_of_range.
  EXPECT_THROW(MachMemory(*archiveWithEntry({{1}, {2}}, {{1}, {2}})), std::out_of_range);
  EXPECT_THROW(MachMemory(*archiveWithEntry({{1}}, {})), std::out_of_range);
}

}  // namespace
}  // namespace velmora::data
