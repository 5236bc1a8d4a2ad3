#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "automl/qvm/balancing_samples.hpp"
#include "automl/qvm/label_balancing_store.hpp"
#include "data/columns.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::automl::qvm {
namespace {

using kesh::KeshVector;
using testing::Bytes;
using testing::expectThrowWithMessage;

// Document d's k-th pair: input neuron 10 * d + k, label neuron d.
KeshVector input(uint32_t d, uint32_t k) {
  return KeshVector::makeSparseVector({10 * d + k}, {0.5F});
}
KeshVector label(uint32_t d) { return KeshVector::makeSparseVector({d}, {1.0F}); }

void add(LabelBalancingStore& store, uint32_t d, uint32_t k) {
  store.addSample(d, input(d, k), label(d));
}

// Input neurons of every document's list, in list order.
std::map<uint32_t, std::vector<uint32_t>> contents(const LabelBalancingStore& store) {
  std::map<uint32_t, std::vector<uint32_t>> lists;
  for (const auto& [doc, pairs] : store.samples()) {
    for (const auto& [in, out] : pairs) {
      lists[doc].push_back(in.active_neurons[0]);
    }
  }
  return lists;
}

std::map<uint32_t, int> docCounts(const std::vector<LabelBalancingStore::Pair>& pairs) {
  std::map<uint32_t, int> counts;
  for (const auto& [in, out] : pairs) {
    uint32_t doc = out.active_neurons[0];
    EXPECT_EQ(in.active_neurons[0] / 10, doc);  // a pair of that document
    counts[doc]++;
  }
  return counts;
}

TEST(LabelBalancingStoreTest, DocumentCapFreezesTheWholeStore) {
  LabelBalancingStore store(2, 5);
  add(store, 1, 0);
  add(store, 2, 0);
  // Once two documents are held, pairs of held documents are ignored too.
  add(store, 1, 1);
  add(store, 3, 0);
  EXPECT_EQ(contents(store), (std::map<uint32_t, std::vector<uint32_t>>{{1, {10}}, {2, {20}}}));
  EXPECT_EQ(store.docIds(), (std::unordered_set<uint32_t>{1, 2}));
}

TEST(LabelBalancingStoreTest, FullListHasARandomSlotReplaced) {
  LabelBalancingStore store(3, 2);
  add(store, 1, 0);
  add(store, 1, 1);
  add(store, 1, 2);
  auto list = contents(store).at(1);
  ASSERT_EQ(list.size(), 2U);
  auto count = [&](uint32_t value) { return std::count(list.begin(), list.end(), value); };
  EXPECT_EQ(count(12), 1);
  EXPECT_EQ(count(10) + count(11), 1);

  // No slot at all: nothing is kept and nothing is written out of bounds.
  LabelBalancingStore none(3, 0);
  add(none, 1, 0);
  EXPECT_TRUE(none.samples().empty());
}

TEST(LabelBalancingStoreTest, DrawsSpreadOverDocuments) {
  LabelBalancingStore store(10, 3);
  EXPECT_TRUE(store.getBalancingSamples(0).empty());  // also when empty
  expectThrowWithMessage<std::runtime_error>(
      [&] { store.getBalancingSamples(1); },
      "Cannot call associate before training, coldstarting, or introducing documents.");
  for (uint32_t d = 0; d < 2; d++) {
    for (uint32_t k = 0; k < 3; k++) {
      add(store, d, k);
    }
  }
  // Two passes over both documents, then one document from the id set.
  auto counts = docCounts(store.getBalancingSamples(5));
  ASSERT_EQ(counts.size(), 2U);
  EXPECT_EQ(counts[0] + counts[1], 5);
  EXPECT_TRUE((counts[0] == 2 && counts[1] == 3) || (counts[0] == 3 && counts[1] == 2));

  LabelBalancingStore wide(10, 1);
  for (uint32_t d = 0; d < 5; d++) {
    add(wide, d, 0);
  }
  EXPECT_EQ(docCounts(wide.getBalancingSamples(2)).size(), 2U);  // two different documents

  // Stores of equal contents draw identically; the drawn pairs are copies.
  LabelBalancingStore one(10, 1);
  LabelBalancingStore twin(10, 1);
  for (uint32_t d = 0; d < 5; d++) {
    add(one, d, 0);
    add(twin, d, 0);
  }
  auto a = one.getBalancingSamples(3);
  auto b = twin.getBalancingSamples(3);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(a[i].first.active_neurons[0], b[i].first.active_neurons[0]);
    EXPECT_NE(a[i].first.active_neurons, b[i].first.active_neurons);
  }
}

TEST(LabelBalancingStoreTest, LegacyFormRoundTripsAndReadsHandBuiltBytes) {
  LabelBalancingStore store(7, 3);
  add(store, 4, 0);
  add(store, 4, 1);
  add(store, 9, 0);
  store.clear();
  EXPECT_TRUE(store.samples().empty() && store.docIds().empty());
  add(store, 4, 0);
  add(store, 4, 1);
  add(store, 9, 0);

  LabelBalancingStore loaded(0, 0);
  testing::loadLegacyInto(testing::legacyBytes(store), loaded);
  EXPECT_EQ(contents(loaded), contents(store));
  EXPECT_EQ(loaded.docIds(), store.docIds());
  EXPECT_EQ(loaded.maxDocs(), 7U);
  EXPECT_EQ(loaded.maxSamplesPerDoc(), 3U);
  // The generator restarts: a loaded store draws as a fresh one would.
  LabelBalancingStore fresh(7, 3);
  testing::loadLegacyInto(testing::legacyBytes(store), fresh);
  EXPECT_EQ(docCounts(loaded.getBalancingSamples(5)), docCounts(fresh.getBalancingSamples(5)));

  // One document (id 6) with one pair (sparse input {3: 0.25}, sparse label
  // {1: 1}), the id set {6}, caps 2 and 4.
  Bytes b;
  b.u64(1).u32(6).u64(1);
  b.u32(1).u8(1).u8(0).u32(3).f32(0.25F);
  b.u32(1).u8(1).u8(0).u32(1).f32(1.0F);
  b.u64(1).u32(6).u64(2).u64(4);
  LabelBalancingStore hand(0, 0);
  testing::loadLegacyInto(b.bytes(), hand);
  ASSERT_EQ(hand.samples().at(6).size(), 1U);
  EXPECT_EQ(hand.samples().at(6)[0].first.activations[0], 0.25F);
  EXPECT_EQ(hand.maxDocs(), 2U);
  EXPECT_EQ(hand.maxSamplesPerDoc(), 4U);

  // A pair count beyond the bytes left fails before anything is allocated.
  Bytes huge;
  huge.u64(1).u32(6).u64(uint64_t{1} << 60);
  LabelBalancingStore refused(0, 0);
  EXPECT_ANY_THROW(testing::loadLegacyInto(huge.bytes(), refused));
  EXPECT_TRUE(refused.samples().empty());
}

TEST(LabelBalancingStoreTest, ConvertsIntoColumnBalancingSamples) {
  LabelBalancingStore store(5, 2);
  store.addSample(3, KeshVector::makeSparseVector({1, 7}, {0.5F, 2.0F}),
                  KeshVector::makeSparseVector({4, 9}, {0.3F, 0.3F}));
  BalancingSamples converted(store, "idx", "val", "lab", "doc", 100, 10);
  EXPECT_EQ(converted.maxDocs(), 5U);
  EXPECT_EQ(converted.maxSamplesPerDoc(), 2U);
  const auto& sample = converted.samples().at(3).at(0);
  EXPECT_EQ(sample.indices, (std::vector<uint32_t>{1, 7}));
  EXPECT_EQ(sample.values, (std::vector<float>{0.5F, 2.0F}));
  EXPECT_EQ(sample.labels, (std::vector<uint32_t>{4, 9}));  // label activations dropped
  EXPECT_EQ(converted.getBalancingSamples(1).numRows(), 1U);

  LabelBalancingStore dense(5, 2);
  dense.addSample(1, KeshVector::makeDenseVector({1, 2}), label(1));
  expectThrowWithMessage<std::invalid_argument>(
      [&] { BalancingSamples(dense, "idx", "val", "lab", "doc", 100, 10); },
      "Cannot convert balancing samples.");
}

}  // namespace
}  // namespace velmora::automl::qvm
