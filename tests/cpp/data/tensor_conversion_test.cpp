/*
 * Tests the conversion of column maps into batches of sparse tensors. Rows are cut into
 * consecutive batches, and each batch holds one tensor per requested output, whose values come
 * from a paired value column, from ones, or from equal shares summing to one. rowsOf turns a
 * tensor into per-row index and value lists so batches compare with ==. outcomeOf renders a
 * labeled dataset, or the exception it threw, as text so two conversion paths can be compared
 * string for string. The tests cover batch counts, fill types, error messages, labeled datasets,
 * listed rows against the permuted map on 1 and 8 threads, and archiving of output specs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "data/tensor_conversion.hpp"
#include "data_test_helpers.hpp"
#include "support/test_support.hpp"
#include "support/threads.hpp"

namespace velmora::data {
namespace {

using velmora::testing::messageOf;

// One tensor row as its active indices and their values in stored order; the defaulted == lets a
// whole batch be checked against a literal list of rows.
struct Row {
  std::vector<uint32_t> indices;
  std::vector<float> values;
  bool operator==(const Row&) const = default;
};

// Reads each of the tensor's batchSize vectors and copies len entries from active_neurons and from
// activations, so row i of the result is row i of the batch.
std::vector<Row> rowsOf(const kesh::Tensor& tensor) {
  std::vector<Row> rows;
  for (size_t i = 0; i < tensor.batchSize(); i++) {
    const kesh::KeshVector& vector = tensor.getVector(i);
    rows.push_back({std::vector<uint32_t>(vector.active_neurons, vector.active_neurons + vector.len),
                    std::vector<float>(vector.activations, vector.activations + vector.len)});
  }
  return rows;
}

// Row r of column "t" holds token r, so with no value column each row converts to the single entry
// r with value 1; row 8, for example, becomes {{8}, {1}}.
ColumnMap tokens(size_t rows, size_t dim) {
  std::vector<uint32_t> values(rows);
  std::iota(values.begin(), values.end(), 0);
  return ColumnMap({{"t", TokenColumn::make(values, dim)}});
}

TEST(TensorConversionTest, BatchesOfConsecutiveRows) {
  // Ten rows in batches of 4 give three batches of 4, 4 and 2 rows, the last holding rows 8 and 9;
  // each batch has one tensor because one output was asked for.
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
  // An exact multiple adds no empty batch: 8 rows make 2 batches, and 0 rows make none.
  EXPECT_EQ(toTensors(tokens(8, 8), {OutputColumns("t")}, 4).size(), 2U);
  EXPECT_TRUE(toTensors(tokens(0, 8), {OutputColumns("t")}, 4).empty());

  // Entries without outputs still give one (empty) list per batch.
  auto noOutputs = toTensors(tokens(7, 7), {}, 3);
  // Seven rows in batches of 3 make 3 batches, as with any outputs.
  EXPECT_EQ(noOutputs.size(), 3U);
  EXPECT_TRUE(noOutputs[0].empty());
}

TEST(TensorConversionTest, FillTypesAndValueColumns) {
  ColumnMap columns({{"ids", TokenArrayColumn::make({{1, 2, 3, 4}, {}}, 5)},
                     {"weights", DecimalArrayColumn::make({{0.5, 1, 2, 3}, {}})}});
  // ids row 0 holds four indices and row 1 none; with SumToOne each of the four gets 1/4 = 0.25,
  // and the empty row stays empty.
  auto sumToOne = toTensorBatch(columns, {OutputColumns("ids", ValueFillType::SumToOne)});
  EXPECT_EQ(rowsOf(*sumToOne[0]),
            (std::vector<Row>{{{1, 2, 3, 4}, {0.25, 0.25, 0.25, 0.25}}, {{}, {}}}));

  // A named value column supplies the values entry by entry, while the same indices with no value
  // column get 1 each; tensors come back in the order the outputs were asked.
  auto weighted = toTensorBatch(columns, {OutputColumns("ids", "weights"), OutputColumns("ids")});
  ASSERT_EQ(weighted.size(), 2U);
  EXPECT_EQ(rowsOf(*weighted[0]), (std::vector<Row>{{{1, 2, 3, 4}, {0.5, 1, 2, 3}}, {{}, {}}}));
  EXPECT_EQ(rowsOf(*weighted[1]), (std::vector<Row>{{{1, 2, 3, 4}, {1, 1, 1, 1}}, {{}, {}}}));
}

TEST(TensorConversionTest, Errors) {
  std::vector<std::vector<uint32_t>> indices(10, {1, 2});
  std::vector<std::vector<float>> values(10, {1, 1});
  // Row 7 gets three values for two indices. With batches of 4 it lies in the second batch and
  // with 10 in the first, yet the message names row 7 both times, so the row number counts from
  // the start of the map, not of the batch.
  values[7] = {1, 1, 1};
  ColumnMap mismatched({{"i", TokenArrayColumn::make(indices, 3)},
                        {"v", DecimalArrayColumn::make(values)}});
  for (size_t batchSize : {4, 10}) {
    EXPECT_EQ(messageOf([&] { toTensors(mismatched, {OutputColumns("i", "v")}, batchSize); }),
              "Indices size does not batch values size in row 7.");
  }

  // A token column made without a dimension cannot size a tensor, even with no rows to convert.
  ColumnMap noDim({{"t", TokenColumn::make({})}});
  EXPECT_EQ(messageOf([&] { toTensors(noDim, {OutputColumns("t")}, 4); }),
            "No dimension found for column 't'. Indices must have dimension to convert to "
            "tensor.");
  // Only the start of the message is pinned: rfind at position 0 returns 0 exactly when the text
  // begins with the given words.
  EXPECT_EQ(messageOf([&] { toTensors(tokens(3, 3), {OutputColumns("t", "missing")}, 4); })
                .rfind("Unable to find column with name 'missing'.", 0),
            0U);
  EXPECT_EQ(messageOf([&] { toTensors(tokens(3, 3), {OutputColumns("t")}, 0); }),
            "Invalid batch size 0: the batch size must be at least 1.");

  // All rows as one batch: a map without rows has none.
  EXPECT_EQ(toTensorBatch(tokens(3, 3), {OutputColumns("t")})[0]->batchSize(), 3U);
  // A map without rows makes toTensorBatch itself throw std::out_of_range instead of returning a
  // list.
  EXPECT_THROW(toTensorBatch(tokens(0, 3), {OutputColumns("t")}), std::out_of_range);
  EXPECT_EQ(messageOf([&] { toTensorBatch(noDim, {OutputColumns("t")}); }).rfind("No dimension", 0),
            0U);
}

// Labels run in reverse, so row r has label 6 - r. With 7 rows in batches of 3, the third batch
// holds only row 6, with input token 6 and label 0, so inputs and labels are cut at the same rows.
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

// What a conversion gives, as text: every tensor (dim, then each row's
// entries), or the error's type and message.
template <typename Convert>
std::string outcomeOf(Convert&& convert) {
  std::ostringstream out;
  try {
    const LabeledDataset dataset = convert();
    // Inputs and then labels are written, each headed by its batch count, so a different batch
    // split or an extra empty list changes the text.
    for (const auto* list : {&dataset.first, &dataset.second}) {
      out << "list of " << list->size() << "\n";
      for (const auto& batch : *list) {
        for (const auto& tensor : batch) {
          out << "dim " << tensor->dim() << ":";
          for (const Row& row : rowsOf(*tensor)) {
            out << " (";
            for (size_t i = 0; i < row.indices.size(); i++) {
              // Rows are written in their place inside each tensor, so reordered rows or values
              // give different text.
              out << row.indices[i] << ":" << row.values[i] << " ";
            }
            out << ")";
          }
          out << "\n";
        }
      }
    }
  } catch (const std::exception& error) {
    // typeid names are implementation-defined, so the expected outcomes below build their prefixes
    // with the same typeid call instead of spelling out a name.
    out << "error " << typeid(error).name() << ": " << error.what();
  }
  return out.str();
}

TEST(TensorConversionTest, ConvertingListedRowsEqualsConvertingThePermutedMap) {
  // Value and array columns of tokens and decimals, rows of 0 to 6 entries;
  // source row 1234 has one value too many in "short_weights".
  constexpr size_t kRows = 3000;
  // Row r gets token r*7 % 50 and r*5 % 7 array entries, 0 to 6; row 3, for instance, gets token
  // 21 and one id, (3 + 0) % 50 = 3, weighted 3/4.
  std::vector<uint32_t> tokens(kRows);
  std::vector<float> decimals(kRows);
  std::vector<std::vector<uint32_t>> ids(kRows);
  std::vector<std::vector<float>> weights(kRows);
  for (size_t r = 0; r < kRows; r++) {
    tokens[r] = static_cast<uint32_t>(r * 7 % 50);
    decimals[r] = static_cast<float>(r) / 8;
    for (size_t k = 0; k < r * 5 % 7; k++) {
      ids[r].push_back(static_cast<uint32_t>((r + k * 13) % 50));
      weights[r].push_back(static_cast<float>(r + k) / 4);
    }
  }
  std::vector<std::vector<float>> shortWeights = weights;
  // Only row 1234 of "short_weights" has one more value than ids, so only outputs pairing ids with
  // that column can fail this way.
  shortWeights[1234].push_back(1);
  // "no_dim" holds the same tokens as "token" but no dimension, and "text" holds strings; each one
  // is there to raise its own error.
  ColumnMap columns({{"token", TokenColumn::make(tokens, 50)},
                     {"decimal", DecimalColumn::make(decimals)},
                     {"ids", TokenArrayColumn::make(ids, 50)},
                     {"weights", DecimalArrayColumn::make(weights)},
                     {"short_weights", DecimalArrayColumn::make(shortWeights)},
                     {"no_dim", TokenColumn::make(tokens)},
                     {"text", StringColumn::make(std::vector<std::string>(kRows, "a"))}});

  // Rows out of order, some twice, some left out; row 1234 lands at 1913.
  std::vector<size_t> rows;
  // 1009 and 3000 share no factor, so (k*1009 + 17) % 3000 visits every row once in scrambled
  // order. Cutting to 2600 leaves 400 rows out, and appending positions 100 to 399 repeats 300
  // rows, for 2900 listed rows.
  for (size_t k = 0; k < kRows; k++) {
    rows.push_back((k * 1009 + 17) % kRows);
  }
  rows.resize(2600);
  rows.insert(rows.end(), rows.begin() + 100, rows.begin() + 400);
  const size_t badPosition = std::find(rows.begin(), rows.end(), 1234) - rows.begin();
  // Errors report the position in the listed rows, so the mismatch of source row 1234 is expected
  // at 1913.
  ASSERT_EQ(badPosition, 1913U);

  using Outputs = std::vector<OutputColumns>;
  // Each case names the input and label outputs and the text its outcome must start with.
  struct Case {
    Outputs inputs;
    Outputs labels;
    std::string startOfOutcome;
  };
  // Two cases succeed, one of them with no outputs at all. The failing ones show input errors
  // raised before label errors, since the mismatch wins over the missing label column, and a bad
  // output found after good ones in the same list. Cases with a bare "error" pin only that some
  // exception is thrown.
  const std::vector<Case> cases = {
      {{OutputColumns("ids"), OutputColumns("token", ValueFillType::SumToOne),
        OutputColumns("ids", "weights"), OutputColumns("token", "decimal")},
       {OutputColumns("ids", ValueFillType::SumToOne), OutputColumns("token")},
       "list of"},
      {{}, {}, "list of"},
      {{OutputColumns("ids"), OutputColumns("ids", "short_weights")},
       {OutputColumns("missing")},
       "error " + std::string(typeid(std::invalid_argument).name()) +
           ": Indices size does not batch values size in row 1913."},
      {{OutputColumns("ids")}, {OutputColumns("token"), OutputColumns("no_dim")},
       "error " + std::string(typeid(std::invalid_argument).name()) +
           ": No dimension found for column 'no_dim'."},
      {{OutputColumns("token"), OutputColumns("text")}, {}, "error"},
      {{OutputColumns("ids", "decimal")}, {}, "error"},
      {{OutputColumns("missing")}, {OutputColumns("ids", "short_weights")},
       "error " + std::string(typeid(std::invalid_argument).name()) +
           ": Unable to find column with name 'missing'."},
  };
  // Each case runs on 1 and 8 threads with batches of 7, 1000 and 5000; the last exceeds the 2900
  // listed rows, so everything lands in one batch.
  for (int threads : {1, 8}) {
    velmora::testing::Threads use(threads);
    for (const auto& [inputs, labels, startOfOutcome] : cases) {
      for (size_t batchSize : {size_t{7}, size_t{1000}, size_t{5000}}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, batches of " +
                     std::to_string(batchSize) + ", " + startOfOutcome);
        // Converting the permuted map is the reference, and the overload that takes the row list
        // must match it exactly, including the error type and message.
        const std::string permuted = outcomeOf(
            [&] { return toLabeledDataset(columns.permute(rows), inputs, labels, batchSize); });
        EXPECT_EQ(permuted.rfind(startOfOutcome, 0), 0U) << permuted.substr(0, 200);
        EXPECT_EQ(outcomeOf([&] {
                    return toLabeledDataset(columns, rows, inputs, labels, batchSize);
                  }),
                  permuted);
      }
    }
  }

  // No rows listed, all rows in order, and a map without columns (which
  // permutes to no rows at all).
  const Outputs both = {OutputColumns("ids", "weights"), OutputColumns("token")};
  std::vector<size_t> all(kRows);
  std::iota(all.begin(), all.end(), 0);
  for (const auto& listed : {std::vector<size_t>{}, all}) {
    EXPECT_EQ(outcomeOf([&] { return toLabeledDataset(columns, listed, both, {}, 64); }),
              outcomeOf([&] { return toLabeledDataset(columns.permute(listed), both, {}, 64); }));
  }
  // Dropping its only column leaves the map with its 5 rows but nothing to convert; both paths
  // must still agree on 3 listed rows in batches of 2.
  ColumnMap noColumns({{"t", TokenColumn::make({1, 2, 3, 4, 5}, 9)}});
  noColumns.dropColumn("t");
  ASSERT_EQ(noColumns.numRows(), 5U);
  const std::vector<size_t> three = {0, 1, 2};
  EXPECT_EQ(outcomeOf([&] { return toLabeledDataset(noColumns, three, {}, {}, 2); }),
            outcomeOf([&] { return toLabeledDataset(noColumns.permute(three), {}, {}, 2); }));
}

TEST(TensorConversionTest, OutputColumnsArchive) {
  std::vector<OutputColumns> outputs = {OutputColumns("a", "b"),
                                        OutputColumns("c", ValueFillType::SumToOne),
                                        OutputColumns("d")};
  // A fill type is stored only for outputs without a value column: "b" goes under "values",
  // SumToOne is written as "sum_to_one" and the default as "ones".
  ar::ArchivePtr archive = outputColumnsToArchive(outputs);
  const ar::List& list = archive->list();
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list.at(0)->getAs<std::string>("values"), "b");
  EXPECT_FALSE(list.at(0)->contains("value_fill_type"));
  EXPECT_EQ(list.at(1)->getAs<std::string>("value_fill_type"), "sum_to_one");
  EXPECT_EQ(list.at(2)->getAs<std::string>("value_fill_type"), "ones");

  // Loading returns indices, values and fill type for each entry in order; the output without a
  // value column has an empty values().
  auto loaded = outputColumnsFromArchive(*archive);
  ASSERT_EQ(loaded.size(), 3U);
  EXPECT_EQ(loaded[0].values(), "b");
  EXPECT_EQ(loaded[1].indices(), "c");
  EXPECT_EQ(loaded[1].fillType(), ValueFillType::SumToOne);
  EXPECT_FALSE(loaded[2].values());

  // A fill type name the loader does not know is refused with a message that quotes it.
  auto zeros = ar::Map::make();
  zeros->set("indices", ar::Value<std::string>::make("a"));
  zeros->set("value_fill_type", ar::Value<std::string>::make("zeros"));
  EXPECT_EQ(messageOf([&] { outputColumnsFromArchive(*ar::List::make({zeros})); }),
            "Unsupported ValueFillType 'zeros' encountered in fromArchive.");
  // A fill type made by casting an integer is refused on writing, and the message carries no name.
  EXPECT_EQ(messageOf([&] {
              outputColumnsToArchive({OutputColumns("a", static_cast<ValueFillType>(7))});
            }),
            "Unsupported ValueFillType encountered in toArchive.");
}

}  // namespace
}  // namespace velmora::data
