/*
 * Tests a per-document store of samples used to draw rows that balance across documents. fill
 * gives each sample an index that encodes its document, so docCounts can both count the rows drawn
 * from each document and check that every row belongs to the document it is labelled with. The
 * tests cover how draws spread across documents, that draws repeat for equal contents, the
 * document and per-document caps, and an archive round trip.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "archive/serialize.hpp"
#include "automl/qvm/balancing_samples.hpp"
#include "data/columns.hpp"
#include "support/test_support.hpp"

namespace velmora::automl::qvm {
namespace {

using testing::expectThrowWithMessage;

// Default caps are 10 documents and 3 samples per document.
BalancingSamples makeStore(uint64_t max_docs = 10, uint64_t per_doc = 3) {
  return BalancingSamples("idx", "val", "lab", "doc", 100, 10, max_docs, per_doc);
}

// Document d's k-th sample has input index 10 * d + k.
void fill(BalancingSamples& store, uint32_t docs, uint32_t per_doc) {
  for (uint32_t d = 0; d < docs; d++) {
    for (uint32_t k = 0; k < per_doc; k++) {
      // Each sample holds its index, a value of 1.0 and its document as the label.
      store.addSample(d, {{10 * d + k}, {1.0F}, {d}});
    }
  }
}

std::map<uint32_t, int> docCounts(const data::ColumnMap& columns) {
  std::map<uint32_t, int> counts;
  auto docs = columns.getArrayColumn<uint32_t>("doc");
  auto indices = columns.getArrayColumn<uint32_t>("idx");
  for (size_t row = 0; row < columns.numRows(); row++) {
    uint32_t doc = docs->row(row)[0];
    EXPECT_EQ(indices->row(row)[0] / 10, doc);  // the row is one of its document's samples
    counts[doc]++;
  }
  return counts;
}

TEST(BalancingSamplesTest, DrawsSpreadOverDocuments) {
  auto store = makeStore();
  // Asking for zero samples succeeds even on an empty store, but asking for one or more throws
  // until samples exist.
  EXPECT_EQ(store.getBalancingSamples(0).numRows(), 0U);  // also when empty
  expectThrowWithMessage<std::runtime_error>(
      [&] { store.getBalancingSamples(1); },
      "Cannot call associate before training, coldstarting, or introducing documents.");
  fill(store, 3, 3);
  // Nine samples across three documents, seven drawn: the counts come out as 3, 2, 2, so exactly
  // one document gives an extra sample.
  auto drawn = store.getBalancingSamples(7);
  ASSERT_EQ(drawn.numRows(), 7U);
  auto counts = docCounts(drawn);
  ASSERT_EQ(counts.size(), 3U);
  int threes = 0;
  for (const auto& [doc, count] : counts) {
    EXPECT_TRUE(count == 2 || count == 3) << doc;
    threes += count == 3;
  }
  EXPECT_EQ(threes, 1);

  auto wide = makeStore();
  fill(wide, 5, 1);
  // Five one-sample documents, two drawn: the two come from different documents.
  EXPECT_EQ(docCounts(wide.getBalancingSamples(2)).size(), 2U);  // two different documents
}

TEST(BalancingSamplesTest, SameStoreContentsDrawIdentically) {
  auto first = makeStore();
  auto second = makeStore();
  fill(first, 4, 3);
  fill(second, 4, 3);
  // Repeated rounds on two stores with equal contents give the same indices row by row, so the
  // draws depend only on the stored contents.
  for (int round = 0; round < 3; round++) {
    auto a = first.getBalancingSamples(6);
    auto b = second.getBalancingSamples(6);
    auto ia = a.getArrayColumn<uint32_t>("idx");
    auto ib = b.getArrayColumn<uint32_t>("idx");
    for (size_t row = 0; row < 6; row++) {
      EXPECT_EQ(ia->row(row)[0], ib->row(row)[0]);
    }
  }
}

TEST(BalancingSamplesTest, CapsAndReplacement) {
  auto store = makeStore(/*max_docs=*/1, /*per_doc=*/2);
  // With a cap of one document, document 1 is not stored at all, and document 0 keeps only 2 of
  // its 5 samples.
  fill(store, 2, 5);  // the second document arrives after the cap
  ASSERT_EQ(store.samples().size(), 1U);
  EXPECT_EQ(store.samples().at(0).size(), 2U);
  EXPECT_EQ(store.numSamples(), 2U);
  auto all = store.allSamples();
  EXPECT_EQ(all.numRows(), 2U);
  store.clear();
  EXPECT_EQ(store.allSamples().numRows(), 0U);

  // A per-document cap of zero stores nothing.
  auto none = makeStore(10, 0);
  fill(none, 2, 2);
  EXPECT_EQ(none.numSamples(), 0U);
}

TEST(BalancingSamplesTest, ArchiveRoundTrip) {
  auto store = makeStore();
  fill(store, 3, 2);
  std::stringstream bytes;
  ar::serialize(store.toArchive(), bytes);
  BalancingSamples loaded(*ar::deserialize(bytes));
  // The loaded store keeps its caps and, for every document, the same samples in the same order.
  EXPECT_EQ(loaded.numSamples(), 6U);
  EXPECT_EQ(loaded.maxDocs(), 10U);
  EXPECT_EQ(loaded.maxSamplesPerDoc(), 3U);
  for (const auto& [doc, list] : store.samples()) {
    ASSERT_EQ(loaded.samples().at(doc).size(), list.size());
    for (size_t i = 0; i < list.size(); i++) {
      EXPECT_EQ(loaded.samples().at(doc)[i].indices, list[i].indices);
    }
  }
  // A token at or above a dimension fails in the column.
  auto bad = makeStore();
  bad.addSample(1, {{100}, {1.0F}, {0}});
  EXPECT_ANY_THROW(bad.allSamples());
}

}  // namespace
}  // namespace velmora::automl::qvm
