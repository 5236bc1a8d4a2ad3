/*
 * Tests Tensor, which holds a batch of rows in flat buffers of neuron ids and activations, with a
 * KeshVector view for each row. It also tests the functions that turn batches and datasets into
 * tensors. A tensor is sparse when nonzeros is below dim; otherwise it is dense and has no id
 * buffer. Rows come from fixed-size allocation, flat arrays, per-row lengths, or a KeshBatch that
 * is either copied or moved in. Moving takes over rows that own their data and copies rows that
 * only view outside memory. Further tests cover top-k extraction, heap release when a tensor is
 * dropped, and each path's validation messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataset/in_memory_dataset.hpp"
#include "kesh/nn/tensor.hpp"
#include "support/test_support.hpp"

namespace velmora::kesh {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Runs `action` and checks that it throws std::invalid_argument with exactly
// `message`.
template <typename Action>
void expectInvalid(Action&& action, const std::string& message) {
  velmora::testing::expectThrowWithMessage<std::invalid_argument>(action, message);
}

// Copies len ids from the row's id buffer, which only sparse rows have.
std::vector<uint32_t> ids(const KeshVector& vector) {
  return {vector.active_neurons, vector.active_neurons + vector.len};
}

// Copies len activations, which sparse and dense rows both have.
std::vector<float> values(const KeshVector& vector) {
  return {vector.activations, vector.activations + vector.len};
}

// Takes the vectors by value and moves them into the batch.
KeshBatch batchOf(std::vector<KeshVector> vectors) { return KeshBatch(std::move(vectors)); }

TEST(TensorTest, AllocationMakesSparseOrDenseRowViews) {
  // 2 rows, dim 10, 3 nonzeros: having fewer nonzeros than dim makes the tensor sparse.
  auto sparse = Tensor::make(2, 10, 3);
  EXPECT_EQ(sparse->batchSize(), 2U);
  EXPECT_EQ(sparse->dim(), 10U);
  EXPECT_EQ(sparse->nonzeros(), std::optional<size_t>(3));
  ASSERT_NE(sparse->activeNeuronsPtr(), nullptr);
  for (size_t row = 0; row < 2; row++) {
    const KeshVector& vector = sparse->getVector(row);
    EXPECT_FALSE(vector.isDense());
    EXPECT_FALSE(vector.owns_data);
    EXPECT_TRUE(vector.hasGradients());
    EXPECT_EQ(vector.len, 3U);
    // Fresh ids are zero, so each row starts as neuron 0 repeated.
    EXPECT_THAT(ids(vector), ElementsAre(0, 0, 0));
    // Rows are back to back in the flat buffers.
    EXPECT_EQ(vector.active_neurons, sparse->activeNeuronsPtr() + row * 3);
    EXPECT_EQ(vector.activations, sparse->activationsPtr() + row * 3);
  }

  // Nonzeros equal to dim makes a dense tensor with no id buffer.
  auto dense = Tensor::make(2, 10, 10);
  EXPECT_EQ(dense->activeNeuronsPtr(), nullptr);
  EXPECT_TRUE(dense->getVector(1).isDense());
  EXPECT_EQ(dense->getVector(1).len, 10U);

  // The fourth argument turns off gradient storage for every row.
  auto noGradients = std::make_shared<Tensor>(2, 10, 3, /*withGradients=*/false);
  EXPECT_FALSE(noGradients->getVector(0).hasGradients());

  EXPECT_EQ(Tensor::dense(4, 7)->nonzeros(), std::optional<size_t>(7));
  // Zero nonzeros is refused in both the sparse and the dense form.
  expectInvalid([] { Tensor::make(2, 10, 0); }, "Cannot allocate tensor with 0 nonzeros.");
  expectInvalid([] { Tensor::dense(2, 0); }, "Cannot allocate tensor with 0 nonzeros.");
}

TEST(TensorTest, GetVectorIsAWritableView) {
  auto tensor = Tensor::make(2, 10, 2);
  // This is a reference, so writes through it land in the tensor's flat buffers.
  KeshVector& row = tensor->getVector(1);
  row.active_neurons[0] = 7;
  row.activations[1] = 2.5F;
  // Row 1 of a two-nonzero tensor starts at offset 2, so its id 0 is flat id 2 and its activation
  // 1 is flat activation 3.
  EXPECT_EQ(tensor->activeNeuronsPtr()[2], 7U);
  EXPECT_EQ(tensor->activationsPtr()[3], 2.5F);
}

TEST(TensorTest, FromArrayCopiesAndValidates) {
  const std::vector<uint32_t> indices = {1, 9, 0, 4};
  const std::vector<float> vals = {0.5, 1.5, 2.5, 3.5};
  // Two rows of 2 nonzeros in dim 10, so row 1 takes the second pair: ids 0 and 4 with values 2.5
  // and 3.5. The final false leaves the rows without gradients.
  auto tensor = Tensor::fromArray(indices.data(), vals.data(), 2, 10, 2, false);
  EXPECT_THAT(ids(tensor->getVector(1)), ElementsAre(0, 4));
  EXPECT_THAT(values(tensor->getVector(1)), ElementsAre(2.5, 3.5));
  EXPECT_FALSE(tensor->getVector(0).hasGradients());

  // Nonzeros 2 equals dim 2, so the indices must be null and the rows are dense.
  auto dense = Tensor::fromArray(nullptr, vals.data(), 2, 2, 2, true);
  EXPECT_TRUE(dense->getVector(0).isDense());
  EXPECT_THAT(values(dense->getVector(1)), ElementsAre(2.5, 3.5));

  const std::vector<uint32_t> outOfRange = {1, 10, 0, 4};
  // Index 10 equals dim 10, one past the last valid id.
  expectInvalid([&] { Tensor::fromArray(outOfRange.data(), vals.data(), 2, 10, 2, false); },
                "Invalid index 10 for tensor with dimension 10.");
  // A sparse shape with no indices is refused.
  expectInvalid([&] { Tensor::fromArray(nullptr, vals.data(), 2, 10, 2, false); },
                "Must specify tensor indices if nonzeros is less than the last dimension.");
  // A dense shape given indices is refused as well.
  expectInvalid([&] { Tensor::fromArray(indices.data(), vals.data(), 2, 2, 2, false); },
                "Cannot specify indices for a dense tensor.");
}

TEST(TensorTest, SparseRowsFollowTheirLengths) {
  // Lengths 2, 0 and 3 split the five ids in order into rows {3,1}, {} and {4,1,5}.
  auto tensor = Tensor::sparse({3, 1, 4, 1, 5}, {0.1, 0.2, 0.3, 0.4, 0.5}, {2, 0, 3}, 6);
  EXPECT_EQ(tensor->batchSize(), 3U);
  // Rows of differing length have no single nonzeros count.
  EXPECT_EQ(tensor->nonzeros(), std::nullopt);
  EXPECT_THAT(ids(tensor->getVector(0)), ElementsAre(3, 1));
  EXPECT_EQ(tensor->getVector(1).len, 0U);
  EXPECT_THAT(ids(tensor->getVector(2)), ElementsAre(4, 1, 5));
  EXPECT_THAT(values(tensor->getVector(2)), ElementsAre(0.3F, 0.4F, 0.5F));
  // Tensors made this way carry no gradients.
  EXPECT_FALSE(tensor->getVector(2).hasGradients());
}

TEST(TensorTest, SparseRefusesInputThatWouldReadOutOfBounds) {
  expectInvalid([] { Tensor::sparse({3, 6}, {0.1, 0.2}, {2}, 6); },
                "Invalid index 6 for tensor with dimension 6.");
  // Only one value is given for two ids.
  EXPECT_THROW(Tensor::sparse({3, 1}, {0.1}, {2}, 6), std::invalid_argument);
  // The lengths sum to 3, but only two ids are given.
  EXPECT_THROW(Tensor::sparse({3, 1}, {0.1, 0.2}, {1, 2}, 6), std::invalid_argument);
  // The lengths sum to 1, leaving one id unused.
  EXPECT_THROW(Tensor::sparse({3, 1}, {0.1, 0.2}, {1}, 6), std::invalid_argument);
}

TEST(TensorTest, ConvertByMoveAndByCopy) {
  std::vector<uint32_t> viewIds = {2, 5};
  std::vector<float> viewValues = {1.0, 2.0};
  // One row owns its data and one only views viewIds and viewValues, so both kinds go through each
  // conversion.
  auto makeBatch = [&] {
    return batchOf({KeshVector::makeSparseVector({0, 9, 4}, {0.5, 0.25, 0.125}),
                    KeshVector::wrapExternal(viewIds.data(), viewValues.data(), nullptr, 2)});
  };

  KeshBatch copied = makeBatch();
  auto byCopy = Tensor::convertCopy(copied, 10);
  // convertCopy leaves the batch holding its two rows.
  EXPECT_EQ(copied.size(), 2U);
  EXPECT_THAT(ids(byCopy->getVector(0)), ElementsAre(0, 9, 4));
  EXPECT_THAT(ids(byCopy->getVector(1)), ElementsAre(2, 5));
  EXPECT_THAT(values(byCopy->getVector(1)), ElementsAre(1.0, 2.0));
  // Row 0 had three entries, so row 1 starts at flat offset 3.
  EXPECT_EQ(byCopy->getVector(1).active_neurons, byCopy->activeNeuronsPtr() + 3);
  // Rows of 3 and 2 entries share no single nonzeros count.
  EXPECT_EQ(byCopy->nonzeros(), std::nullopt);

  KeshBatch moved = makeBatch();
  const float* firstActivations = moved[0].activations;
  auto byMove = Tensor::convert(std::move(moved), 10);
  // The batch that was moved from is left empty.
  EXPECT_EQ(moved.size(), 0U);
  // A moved tensor keeps each row's storage separately, with no flat activation buffer.
  EXPECT_EQ(byMove->activationsPtr(), nullptr);
  // The owning row is taken over; the view becomes an owning copy.
  EXPECT_EQ(byMove->getVector(0).activations, firstActivations);
  EXPECT_TRUE(byMove->getVector(1).owns_data);
  EXPECT_NE(byMove->getVector(1).active_neurons, viewIds.data());
  EXPECT_THAT(ids(byMove->getVector(1)), ElementsAre(2, 5));

  auto denseCopy =
      Tensor::convertCopy(batchOf({KeshVector::makeDenseVector({1, 2}),
                                   KeshVector::makeDenseVector({3, 4})}),
                          2);
  EXPECT_EQ(denseCopy->activeNeuronsPtr(), nullptr);
  EXPECT_TRUE(denseCopy->getVector(1).isDense());
  EXPECT_THAT(values(denseCopy->getVector(1)), ElementsAre(3, 4));

  // A single vector becomes a batch of one row.
  auto single = Tensor::convertVector(KeshVector::singleElementSparseVector(3, 1.0), 4);
  EXPECT_EQ(single->batchSize(), 1U);
  EXPECT_THAT(ids(single->getVector(0)), ElementsAre(3));
}

// Bytes the heap holds in use, over all arenas.
size_t heapInUse() { return mallinfo2().uordblks; }

TEST(TensorTest, DroppingATensorReleasesTheRowsItOwns) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer replaces the allocator; mallinfo2 then reports nothing.";
#endif
  // A tensor made from a moved batch owns its rows (taken over or copied
  // from views): dropping it frees them, as dropping a tensor of views frees
  // its buffers. 20 rounds of 4 MB each would show as 80 MB held.
  constexpr size_t kRows = 1000;
  constexpr uint32_t kEntries = 1000;
  std::vector<uint32_t> viewIds(kEntries, 1);
  std::vector<float> viewValues(kEntries, 0.5);
  // Even rows own buffers filled with id 3 and value 1.0. Odd rows view the shared vectors, so the
  // moved tensor both takes over rows and copies them.
  const auto makeBatch = [&] {
    std::vector<KeshVector> rows;
    for (size_t r = 0; r < kRows; r++) {
      if (r % 2 == 0) {
        rows.emplace_back(kEntries, /*is_dense=*/false, /*has_gradients=*/false);
        std::fill_n(rows.back().active_neurons, kEntries, 3);
        std::fill_n(rows.back().activations, kEntries, 1.0F);
      } else {
        rows.push_back(KeshVector::wrapExternal(viewIds.data(), viewValues.data(), nullptr,
                                                kEntries));
      }
    }
    return KeshBatch(std::move(rows));
  };
  // A flat sparse tensor of the same size, whose rows are views into its own buffers.
  const auto flatTensor = [] {
    return Tensor::sparse(std::vector<uint32_t>(kRows * kEntries, 2),
                          std::vector<float>(kRows * kEntries, 1.0F),
                          std::vector<size_t>(kRows, kEntries), 10);
  };
  // Warm the heap up first, so that what it keeps for reuse is in the baseline.
  Tensor::convert(makeBatch(), 10);
  flatTensor();
  const size_t before = heapInUse();
  // Both tensors go out of scope at the end of each round.
  for (int round = 0; round < 20; round++) {
    auto owning = Tensor::convert(makeBatch(), 10);
    ASSERT_TRUE(owning->getVector(1).owns_data);
    auto views = flatTensor();
    ASSERT_FALSE(views->getVector(1).owns_data);
  }
  // The 8 MB margin allows for allocator slack while staying well below what 20 retained rounds
  // would hold.
  EXPECT_LT(heapInUse(), before + size_t{8} * 1024 * 1024);
}

TEST(TensorTest, BatchValidation) {
  // A vector that carries gradients, which conversion must refuse.
  KeshVector withGradients(2, /*is_dense=*/true, /*has_gradients=*/true);
  struct Case {
    std::string name;
    std::function<KeshBatch()> batch;
    std::string message;
  };
  // Each case must fail with the same message through both convert and convertCopy.
  const std::vector<Case> cases = {
      {"empty", [] { return KeshBatch(); }, "Cannot convert empty batch to tensor."},
      {"mixed",
       [] {
         return batchOf({KeshVector::makeDenseVector({1, 2}),
                         KeshVector::makeSparseVector({1}, {1})});
       },
       "All vectors in batch must have same sparsity to convert to tensor."},
      {"gradients", [&] { return batchOf({withGradients}); },
       "Cannot convert vector with gradients to tensor."},
      {"dense length",
       [] {
         return batchOf({KeshVector::makeDenseVector({1, 2}), KeshVector::makeDenseVector({1})});
       },
       "All dense vectors must have the same length to convert to tensor."},
      {"sparse index",
       [] { return batchOf({KeshVector::makeSparseVector({1, 2}, {1, 1})}); },
       "Found sparse index 2 that exceeded dimension 2."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c.batch() builds a fresh batch for each call, because convert consumes the one it is given.
    expectInvalid([&] { Tensor::convert(c.batch(), 2); }, c.message);
    expectInvalid([&] { Tensor::convertCopy(c.batch(), 2); }, c.message);
  }
}

TEST(TensorTest, TopKIndexValuePairsDescendingPerRow) {
  auto tensor = Tensor::convertCopy(
      batchOf({KeshVector::makeSparseVector({10, 11, 12, 13}, {1, 3, 3, 2}),
               KeshVector::makeSparseVector({4}, {0.5})}),
      20);
  // Three pairs per row, laid out one row after another.
  auto [topIds, topValues] = tensor->topKIndexValuePairs(3);
  // Row 0 keeps the three largest of 1, 3, 3, 2: ids 12 and 11 at 3, then 13 at 2. Row 1 has only
  // one entry, so its first two slots hold id 0 with value 0 and its real entry comes last.
  EXPECT_THAT(topIds, ElementsAre(12, 11, 13, 0, 0, 4));
  EXPECT_THAT(topValues, ElementsAre(3, 3, 2, 0, 0, 0.5));

  auto dense = Tensor::convertCopy(batchOf({KeshVector::makeDenseVector({0.1, 0.9, 0.5})}), 3);
  auto [denseIds, denseValues] = dense->topKIndexValuePairs(2);
  // For dense rows the ids are positions: 0.9 is at 1 and 0.5 is at 2.
  EXPECT_THAT(denseIds, ElementsAre(1, 2));
  EXPECT_THAT(denseValues, ElementsAre(0.9F, 0.5F));
}

// Makes numBatches batches of one row each; the row's single id is firstId plus the batch number.
std::vector<KeshBatch> dataset(size_t numBatches, uint32_t firstId) {
  std::vector<KeshBatch> batches;
  for (size_t b = 0; b < numBatches; b++) {
    batches.push_back(batchOf({KeshVector::singleElementSparseVector(firstId + b, 1.0)}));
  }
  return batches;
}

// A minimal dataset for the converters. batches() returns the stored vector by reference, so a
// moving conversion empties the batches in place.
struct Dataset {
  std::vector<KeshBatch> data;
  std::vector<KeshBatch>& batches() { return data; }
};

TEST(TensorTest, ConvertDatasets) {
  auto first = std::make_shared<Dataset>(Dataset{dataset(3, 0)});
  auto second = std::make_shared<Dataset>(Dataset{dataset(3, 10)});
  std::vector<std::shared_ptr<Dataset>> datasets = {first, second};

  // One dim per dataset; the result is indexed by batch first, then by dataset.
  auto copied = convertDatasets(datasets, {5, 20}, /*copy=*/true);
  ASSERT_EQ(copied.size(), 3U);
  for (size_t b = 0; b < 3; b++) {
    ASSERT_EQ(copied[b].size(), 2U);
    EXPECT_EQ(copied[b][0]->dim(), 5U);
    EXPECT_THAT(ids(copied[b][0]->getVector(0)), ElementsAre(b));
    EXPECT_THAT(ids(copied[b][1]->getVector(0)), ElementsAre(10 + b));
  }
  // Copying leaves the source batches intact.
  EXPECT_EQ(first->data[2].size(), 1U);

  auto moved = convertDatasets(datasets, {5, 20}, /*copy=*/false);
  EXPECT_THAT(ids(moved[2][1]->getVector(0)), ElementsAre(12));
  // Moving empties the source batches.
  EXPECT_EQ(first->data[2].size(), 0U);

  // convertDataset takes one dataset, so each batch yields a list of one tensor.
  auto single = convertDataset(std::make_shared<Dataset>(Dataset{dataset(3, 0)}), 20, true);
  ASSERT_EQ(single.size(), 3U);
  EXPECT_EQ(single[0].size(), 1U);

  // An empty dataset list gives an empty result rather than an error.
  EXPECT_TRUE(convertDatasets(std::vector<std::shared_ptr<Dataset>>{}, {}, true).empty());
  expectInvalid([&] { convertDatasets(datasets, {5}, true); },
                "Expected number of dimensions to match the number of datasets, but found 1 dims "
                "and 2 datasets.");
  auto longer = std::make_shared<Dataset>(Dataset{dataset(4, 0)});
  // Datasets with 3 and 4 batches cannot be paired batch by batch.
  expectInvalid(
      [&] { convertDatasets(std::vector<std::shared_ptr<Dataset>>{first, longer}, {5, 5}, true); },
      "Expected all datasets to have the same number of batches for conversion.");

  // A bad batch fails the whole call with its own message.
  auto bad = std::make_shared<Dataset>(Dataset{dataset(3, 0)});
  // Id 99 in batch 1 is past dim 5.
  bad->data[1] = batchOf({KeshVector::singleElementSparseVector(99, 1.0)});
  expectInvalid([&] { convertDatasets(std::vector<std::shared_ptr<Dataset>>{bad}, {5}, true); },
                "Found sparse index 99 that exceeded dimension 5.");
}

// The block layer's datasets convert directly.
TEST(TensorTest, ConvertInMemoryDatasets) {
  // Batch b holds id 3 + b for the inputs and 7 + b for the labels.
  auto inputs = dataset::InMemoryDataset::make(dataset(2, 3));
  auto labels = dataset::InMemoryDataset::make(dataset(2, 7));
  auto batches = convertDatasets(std::vector<dataset::InMemoryDatasetPtr>{inputs, labels},
                                 {10, 10}, /*copy=*/true);
  ASSERT_EQ(batches.size(), 2U);
  // Batch 1 of the labels holds id 7 + 1 = 8.
  EXPECT_THAT(ids(batches[1][1]->getVector(0)), ElementsAre(8));
  // The copy above left the labels intact, so this moving conversion still sees id 7.
  EXPECT_THAT(ids(convertDataset(labels, 10, false)[0][0]->getVector(0)), ElementsAre(7));
}

TEST(TensorTest, ConvertBatchAndVectorsCheckCounts) {
  std::vector<KeshBatch> batches;
  batches.push_back(batchOf({KeshVector::makeDenseVector({1, 2})}));
  // One batch but two dims.
  expectInvalid([&] { convertBatch(std::move(batches), {2, 3}); },
                "Expected number of dimensions to match the number of batches.");
  std::vector<KeshBatch> good;
  good.push_back(batchOf({KeshVector::makeDenseVector({1, 2})}));
  // The batches are moved in; one batch with one dim gives one tensor list.
  EXPECT_EQ(convertBatch(std::move(good), {2}).size(), 1U);

  std::vector<KeshVector> vectors;
  vectors.push_back(KeshVector::makeDenseVector({1, 2}));
  // One vector but no dims.
  expectInvalid([&] { convertVectors(vectors, {}); },
                "Expected number of dimensions to match the number of vectors.");
  // Each vector becomes its own one-row tensor.
  EXPECT_EQ(convertVectors(vectors, {2})[0]->batchSize(), 1U);
}

}  // namespace
}  // namespace velmora::kesh
