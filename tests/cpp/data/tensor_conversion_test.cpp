#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/tensor_conversion.hpp"
#include "data_test_helpers.hpp"
#include "support/test_support.hpp"

namespace velmora::data {
namespace {

using velmora::testing::messageOf;

struct Row {
  std::vector<uint32_t> indices;
  std::vector<float> values;
  bool operator==(const Row&) const = default;
};

std::vector<Row> rowsOf(const kesh::Tensor& tensor) {
  std::vector<Row> rows;
  for (size_t i = 0; i < tensor.batchSize(); i++) {
    const kesh::KeshVector& vector = tensor.getVector(i);
    rows.push_back({std::vector<uint32_t>(vector.active_neurons, vector.active_neurons + vector.len),
                    std::vector<float>(vector.activations, vector.activations + vector.len)});
  }
  return rows;
}

ColumnMap tokens(size_t rows, size_t dim) {
  std::vector<uint32_t> values(rows);
  std::iota(values.begin(), values.end(), 0);
  return ColumnMap({{"t", TokenColumn::make(values, dim)}});
}

TEST(TensorConversionTest, BatchesOfConsecutiveRows) {
  auto batches = toTensors(tokens(10, 10), {OutputColumns("t")}, 4);
  ASSERT_EQ(batches.size(), 3U);
  std::vector<size_t> sizes;
  for (const auto& batch : batches) {
    ASSERT_EQ(batch.size(), 1U);
    sizes.push_back(batch[0]->batchSize());
    EXPECT_EQ(batch[0]->dim(), 10U);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
  EXPECT_EQ(rowsOf(*batches[2][0]), (std::vector<Row>{{{8}, {1}}, {{9}, {1}}}));
  EXPECT_EQ(toTensors(tokens(8, 8), {OutputColumns("t")}, 4).size(), 2U);
  EXPECT_TRUE(toTensors(tokens(0, 8), {OutputColumns("t")}, 4).empty());

  // Entries without outputs still give one (empty) list per batch.
  auto noOutputs = toTensors(tokens(7, 7), {}, 3);
  EXPECT_EQ(noOutputs.size(), 3U);
  EXPECT_TRUE(noOutputs[0].empty());
}

TEST(TensorConversionTest, FillTypesAndValueColumns) {
  ColumnMap columns({{"ids", TokenArrayColumn::make({{1, 2, 3, 4}, {}}, 5)},
                     {"weights", DecimalArrayColumn::make({{0.5, 1, 2, 3}, {}})}});
  auto sumToOne = toTensorBatch(columns, {OutputColumns("ids", ValueFillType::SumToOne)});
  EXPECT_EQ(rowsOf(*sumToOne[0]),
            (std::vector<Row>{{{1, 2, 3, 4}, {0.25, 0.25, 0.25, 0.25}}, {{}, {}}}));

  auto weighted = toTensorBatch(columns, {OutputColumns("ids", "weights"), OutputColumns("ids")});
  ASSERT_EQ(weighted.size(), 2U);
  EXPECT_EQ(rowsOf(*weighted[0]), (std::vector<Row>{{{1, 2, 3, 4}, {0.5, 1, 2, 3}}, {{}, {}}}));
  EXPECT_EQ(rowsOf(*weighted[1]), (std::vector<Row>{{{1, 2, 3, 4}, {1, 1, 1, 1}}, {{}, {}}}));
}

TEST(TensorConversionTest, Errors) {
  std::vector<std::vector<uint32_t>> indices(10, {1, 2});
  std::vector<std::vector<float>> values(10, {1, 1});
  values[7] = {1, 1, 1};
  ColumnMap mismatched({{"i", TokenArrayColumn::make(indices, 3)},
                        {"v", DecimalArrayColumn::make(values)}});
  for (size_t batchSize : {4, 10}) {
    EXPECT_EQ(messageOf([&] { toTensors(mismatched, {OutputColumns("i", "v")}, batchSize); }),
              "Indices size does not batch values size in row 7.");
  }

  ColumnMap noDim({{"t", TokenColumn::make({})}});
  EXPECT_EQ(messageOf([&] { toTensors(noDim, {OutputColumns("t")}, 4); }),
            "No dimension found for column 't'. Indices must have dimension to convert to "
            "tensor.");
  EXPECT_EQ(messageOf([&] { toTensors(tokens(3, 3), {OutputColumns("t", "missing")}, 4); })
                .rfind("Unable to find column with name 'missing'.", 0),
            0U);
  EXPECT_EQ(messageOf([&] { toTensors(tokens(3, 3), {OutputColumns("t")}, 0); }),
            "Invalid batch size 0: the batch size must be at least 1.");

  // All rows as one batch: a map without rows has none.
  EXPECT_EQ(toTensorBatch(tokens(3, 3), {OutputColumns("t")})[0]->batchSize(), 3U);
  EXPECT_THROW(toTensorBatch(tokens(0, 3), {OutputColumns("t")}), std::out_of_range);
  EXPECT_EQ(messageOf([&] { toTensorBatch(noDim, {OutputColumns("t")}); }).rfind("No dimension", 0),
            0U);
}

TEST(TensorConversionTest, LabeledDatasetCoversTheSameRows) {
  ColumnMap columns = tokens(7, 7);
  columns.setColumn("label", TokenColumn::make({6, 5, 4, 3, 2, 1, 0}, 7));
  auto [inputs, labels] =
      toLabeledDataset(columns, {OutputColumns("t")}, {OutputColumns("label")}, 3);
  ASSERT_EQ(inputs.size(), 3U);
  ASSERT_EQ(labels.size(), 3U);
  EXPECT_EQ(rowsOf(*inputs[2][0]), (std::vector<Row>{{{6}, {1}}}));
  EXPECT_EQ(rowsOf(*labels[2][0]), (std::vector<Row>{{{0}, {1}}}));
}

TEST(TensorConversionTest, OutputColumnsArchive) {
  std::vector<OutputColumns> outputs = {OutputColumns("a", "b"),
                                        OutputColumns("c", ValueFillType::SumToOne),
                                        OutputColumns("d")};
  ar::ArchivePtr archive = outputColumnsToArchive(outputs);
  const ar::List& list = archive->list();
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list.children()[0]->getAs<std::string>("values"), "b");
  EXPECT_FALSE(list.children()[0]->contains("value_fill_type"));
  EXPECT_EQ(list.children()[1]->getAs<std::string>("value_fill_type"), "sum_to_one");
  EXPECT_EQ(list.children()[2]->getAs<std::string>("value_fill_type"), "ones");

  auto loaded = outputColumnsFromArchive(*archive);
  ASSERT_EQ(loaded.size(), 3U);
  EXPECT_EQ(loaded[0].values(), "b");
  EXPECT_EQ(loaded[1].indices(), "c");
  EXPECT_EQ(loaded[1].fillType(), ValueFillType::SumToOne);
  EXPECT_FALSE(loaded[2].values());

  auto zeros = ar::Map::make();
  zeros->set("indices", ar::Value<std::string>::make("a"));
  zeros->set("value_fill_type", ar::Value<std::string>::make("zeros"));
  EXPECT_EQ(messageOf([&] { outputColumnsFromArchive(*ar::List::make({zeros})); }),
            "Unsupported ValueFillType 'zeros' encountered in fromArchive.");
  EXPECT_EQ(messageOf([&] {
              outputColumnsToArchive({OutputColumns("a", static_cast<ValueFillType>(7))});
            }),
            "Unsupported ValueFillType encountered in toArchive.");
}

}  // namespace
}  // namespace velmora::data
