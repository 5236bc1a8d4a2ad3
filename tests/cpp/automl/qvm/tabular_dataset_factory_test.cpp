/*
 * Tests TabularDatasetFactory, which turns a map of column data types, optional user-to-item
 * relationships, label block lists and options into featurizers and dataset loaders. The tests
 * check which input blocks each column type yields. They check that training, inference,
 * single-row and CSV-loader featurization give the same vectors, and how loaders shuffle and draw
 * seeds. They check that a row with an unknown column refuses the whole batch before any history
 * is recorded, how metadata files become vectors by key, and that legacy serialization keeps both
 * features and shared histories. Vectors are compared as index-to-value maps, so sparse and dense
 * forms of one row compare equal.
 */
#include "automl/qvm/tabular_dataset_factory.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataset/blocks/categorical_blocks.hpp"
#include "dataset/blocks/sequence_block.hpp"
#include "dataset/blocks/simple_blocks.hpp"
#include "dataset/blocks/tabular_hash_features.hpp"
#include "module/seeding.hpp"
#include "support/legacy_bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::automl {
namespace {

using dataset::BlockList;
using dataset::BlockPtr;
using testing::TempFile;

// Dense vectors have no active_neurons, so position i is its own index; sparse vectors name their
// indices. Values at a repeated index are summed with +=, so two vectors compare equal whatever
// the order or splitting of their entries.
std::map<uint32_t, float> entries(const KeshVector& vector) {
  std::map<uint32_t, float> out;
  for (uint32_t i = 0; i < vector.len; i++) {
    out[vector.active_neurons ? vector.active_neurons[i] : i] += vector.activations[i];
  }
  return out;
}

// Row i of a tensor as such a map, the first row by default.
std::map<uint32_t, float> row(const kesh::TensorPtr& tensor, size_t i = 0) {
  return entries(tensor->getVector(i));
}

// The label block list of class ids 0..2 in column y.
std::vector<BlockList> labelLists() {
  // A single label list, so the factory reports one label dataset and blockLists() holds the input
  // list followed by this one.
  return {BlockList({std::make_shared<dataset::NumericalCategoricalBlock>(
      dataset::ColumnIdentifier("y"), 3)})};
}

// Column a is categorical, b free text, c numerical over 0 to 10 and y the label; the first test
// shows c split into 10 bins of width 1.
ColumnDataTypes mixedColumns() {
  return {{"a", std::make_shared<CategoricalDataType>()},
          {"b", std::make_shared<TextDataType>()},
          {"c", std::make_shared<NumericalDataType>(std::make_pair(0.0, 10.0), "xs")},
          {"y", std::make_shared<CategoricalDataType>()}};
}

// No user-to-item relationships, and y is the only label column. The final false leaves parallel
// featurisation to the factory; the unknown-column test shows true forcing it on.
TabularDatasetFactoryPtr mixedFactory(TabularOptions options = {}) {
  return TabularDatasetFactory::make(mixedColumns(), {}, labelLists(), {"y"}, options, false);
}

// The input blocks are the first block list; the label list comes after it.
const std::vector<BlockPtr>& inputBlocks(const TabularDatasetFactory& factory) {
  return factory.blockLists().at(0).blocks();
}

// Both rows carry the label y, so they serve training and, with y ignored, inference.
const dataset::MapInputBatch kMixedRows{
    {{"a", "x"}, {"b", "hello world"}, {"c", "3"}, {"y", "2"}},
    {{"a", "w"}, {"b", "good bye"}, {"c", "9.5"}, {"y", "0"}}};

// The text column gets a TextBlock of its own, while the categorical a and the numerical c share
// one TabularHashFeatures block, in that order, with pairgrams off by default.
TEST(TabularDatasetFactoryTest, ColumnTypesChooseTheBlocks) {
  auto factory = mixedFactory();
  const auto& blocks = inputBlocks(*factory);
  ASSERT_EQ(blocks.size(), 2U);
  auto text = std::dynamic_pointer_cast<dataset::TextBlock>(blocks[0]);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->column().name(), "b");
  auto tabular = std::dynamic_pointer_cast<dataset::TabularHashFeatures>(blocks[1]);
  ASSERT_NE(tabular, nullptr);
  EXPECT_FALSE(tabular->withPairgrams());
  ASSERT_EQ(tabular->columns().size(), 2U);
  const auto& a = tabular->columns()[0];
  EXPECT_EQ(a.identifier.name(), "a");
  EXPECT_EQ(a.type, dataset::TabularDataType::Categorical);
  EXPECT_FALSE(a.range || a.num_bins || a.binsize);
  const auto& c = tabular->columns()[1];
  EXPECT_EQ(c.identifier.name(), "c");
  EXPECT_EQ(c.type, dataset::TabularDataType::Numeric);
  EXPECT_EQ(c.range, std::make_pair(0.0, 10.0));
  // The range 0 to 10 in 10 bins gives a bin size of (10 - 0) / 10 = 1.0.
  EXPECT_EQ(c.num_bins, 10U);
  EXPECT_EQ(c.binsize, 1.0);

  // 100000 is the default feature hash range, which is also the dimension of the input tensors in
  // the next test.
  EXPECT_EQ(factory->blockLists().at(0).hashRange(), 100000U);
  EXPECT_EQ(factory->blockLists().size(), 2U);
  // The inference featurizer holds only the input list, since prediction rows carry no label.
  EXPECT_EQ(factory->inferenceFeaturizer()->blockLists().size(), 1U);
  EXPECT_TRUE(factory->labeledFeaturizer()->parallel());
  EXPECT_TRUE(factory->inferenceFeaturizer()->parallel());
  EXPECT_FALSE(factory->hasTemporalTracking());
  EXPECT_EQ(factory->numLabelDatasets(), 1U);

  auto inputs = factory->inputDataTypes();
  EXPECT_EQ(inputs.size(), 3U);
  // inputDataTypes drops the label column y, leaving a, b and c, and shares the type objects with
  // dataTypes.
  EXPECT_FALSE(inputs.count("y"));
  EXPECT_EQ(inputs.at("b"), factory->dataTypes().at("b"));
}

// A categorical column with the ';' delimiter is split into tokens like text, keeping case. The
// sequence and date columns get blocks of their own. contextual_columns turns on pairgrams in the
// tabular block even though no column is left for it.
TEST(TabularDatasetFactoryTest, DelimitedCategoriesDatesAndSequences) {
  TabularOptions options;
  options.contextual_columns = true;
  ColumnDataTypes columns{
      {"tags", std::make_shared<CategoricalDataType>(std::nullopt, "str", ';')},
      {"when", std::make_shared<DateDataType>()},
      {"visits", std::make_shared<SequenceDataType>(std::nullopt, ' ')},
      {"y", std::make_shared<CategoricalDataType>()}};
  auto factory = TabularDatasetFactory::make(columns, {}, labelLists(), {"y"}, options, false);
  const auto& blocks = inputBlocks(*factory);
  // The blocks come in the order tags, visits, when, then the tabular block.
  ASSERT_EQ(blocks.size(), 4U);
  auto tags = std::dynamic_pointer_cast<dataset::TextBlock>(blocks[0]);
  ASSERT_NE(tags, nullptr);
  EXPECT_FALSE(tags->lowercase());
  EXPECT_EQ(tags->tokenizer()->tokenize("a;B;c").size(), 3U);
  EXPECT_NE(std::dynamic_pointer_cast<dataset::NGramEncoder>(tags->encoder()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<dataset::SequenceBlock>(blocks[1]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<dataset::DateBlock>(blocks[2]), nullptr);
  auto tabular = std::dynamic_pointer_cast<dataset::TabularHashFeatures>(blocks[3]);
  ASSERT_NE(tabular, nullptr);
  EXPECT_TRUE(tabular->columns().empty());
  EXPECT_TRUE(tabular->withPairgrams());
}

// featurizeTrainingBatch returns one input and one label tensor per batch; each label row is
// one-hot over the 3 classes at its y value.
TEST(TabularDatasetFactoryTest, TrainingAndInputBatchesAgreeWithTheCsvLoaders) {
  auto factory = mixedFactory();
  auto [inputs, labels] = factory->featurizeTrainingBatch(kMixedRows);
  ASSERT_EQ(inputs.size(), 1U);
  ASSERT_EQ(labels.size(), 1U);
  EXPECT_EQ(inputs[0]->dim(), 100000U);
  EXPECT_EQ(labels[0]->dim(), 3U);
  EXPECT_EQ(row(labels[0], 0), (std::map<uint32_t, float>{{2, 1.0F}}));
  EXPECT_EQ(row(labels[0], 1), (std::map<uint32_t, float>{{0, 1.0F}}));

  auto predicted = factory->featurizeInputBatch(kMixedRows);
  ASSERT_EQ(predicted.size(), 1U);
  // Predicting from rows that still hold y gives the same input as training, so the label column
  // is not featurized as input.
  EXPECT_EQ(row(predicted[0], 1), row(inputs[0], 1));
  EXPECT_FALSE(row(predicted[0], 0).empty());
  // Without the label the input is the same.
  auto single = factory->featurizeInput({{"a", "x"}, {"b", "hello world"}, {"c", "3"}});
  EXPECT_EQ(row(single.at(0)), row(inputs[0], 0));

  // The same rows as a CSV file (columns in another order), read by name.
  TempFile file("y,c,b,a\n2,3,hello world,x\n0,9.5,\"good\nbye\",w\n");
  // The quoted second value of b spans a line break yet stays one record, so the second label row
  // is still class 0. The false argument turns shuffling off, so rows keep file order.
  auto loader = factory->getLabeledDatasetLoader(dataset::FileDataSource::make(file.path()), false);
  // A batch size of 10 holds both rows in batch 0; the loader returns the input dataset first and
  // the label dataset second.
  auto datasets = loader->loadAll(10, /*verbose=*/false);
  ASSERT_EQ(datasets.size(), 2U);
  EXPECT_EQ(entries(datasets[0]->at(0)[0]), row(inputs[0], 0));
  EXPECT_EQ(entries(datasets[1]->at(0)[1]), row(labels[0], 1));
  // The unlabeled loader reads the same file but returns only the input dataset.
  auto unlabeled = factory->getUnlabeledDatasetLoader(dataset::FileDataSource::make(file.path()));
  auto unlabeled_sets = unlabeled->loadAll(10, false);
  ASSERT_EQ(unlabeled_sets.size(), 1U);
  EXPECT_EQ(entries(unlabeled_sets[0]->at(0)[0]), row(inputs[0], 0));
}

// The global seed is set to 11 and two seeds are drawn to learn the second. After resetting to 11,
// building the unlabeled loader must draw exactly one seed, so the next draw equals that second
// one.
TEST(TabularDatasetFactoryTest, LoadersShuffleOnlyForTrainingAndDrawOneSeedEach) {
  auto factory = mixedFactory();
  TempFile file("a,b,c,y\nx,hi,1,0\n");
  auto source = [&] { return dataset::FileDataSource::make(file.path()); };

  seeding::setGlobalSeed(11);
  seeding::drawSeed();
  const uint32_t second = seeding::drawSeed();
  seeding::setGlobalSeed(11);
  auto unlabeled = factory->getUnlabeledDatasetLoader(source());
  EXPECT_FALSE(unlabeled->shuffles());
  EXPECT_EQ(seeding::drawSeed(), second);

  auto labeled = factory->getLabeledDatasetLoader(source(), true);
  EXPECT_TRUE(labeled->shuffles());
  // A shuffling loader keeps at least 64000 vectors in its buffer by default; an explicit
  // DatasetShuffleConfig sets the minimum to 10 here.
  EXPECT_EQ(labeled->minVecsInBuffer(), 64000U);
  auto configured =
      factory->getLabeledDatasetLoader(source(), false, dataset::DatasetShuffleConfig{10, 3});
  EXPECT_FALSE(configured->shuffles());
  EXPECT_EQ(configured->minVecsInBuffer(), 10U);
}

// Relating user to item, together with a date column, turns on temporal tracking. That makes the
// labeled featurizer serial unless the last argument forces it parallel.
TEST(TabularDatasetFactoryTest, UnknownColumnRefusesTheWholeBatch) {
  ColumnDataTypes columns{{"user", std::make_shared<CategoricalDataType>()},
                          {"item", std::make_shared<CategoricalDataType>()},
                          {"date", std::make_shared<DateDataType>()},
                          {"y", std::make_shared<CategoricalDataType>()}};
  auto factory = TabularDatasetFactory::make(columns, {{"user", {std::string("item")}}},
                                             labelLists(), {"y"}, {}, false);
  EXPECT_FALSE(factory->labeledFeaturizer()->parallel());
  EXPECT_TRUE(factory->hasTemporalTracking());
  // The first row is valid; the second names column z, which is not among the data types.
  const dataset::MapInputBatch rows{
      {{"user", "u1"}, {"item", "i1"}, {"date", "2024-01-02"}, {"y", "1"}},
      {{"user", "u1"}, {"z", "?"}}};
  testing::expectThrowWithMessage<std::invalid_argument>(
      [&] { factory->featurizeTrainingBatch(rows); },
      "Input column name 'z' not found in data_types.");
  testing::expectThrowWithMessage<std::invalid_argument>(
      [&] { factory->featurizeInputBatch(rows); },
      "Input column name 'z' not found in data_types.");
  // Because the whole batch was refused, no user from the valid first row reaches any item
  // history.
  for (const auto& [id, history] : factory->temporalContext().item_histories) {
    EXPECT_EQ(history->numUsers(), 0U);
  }
  // Forcing parallel featurisation is the caller's choice.
  auto forced = TabularDatasetFactory::make(columns, {{"user", {std::string("item")}}},
                                            labelLists(), {"y"}, {}, true);
  EXPECT_TRUE(forced->labeledFeaturizer()->parallel());
}

// A CategoricalMetadataConfig reads a '|'-delimited file keyed by id and gives each key one
// vector. When a key repeats, the later row's vector replaces the earlier one. So p1 matches a
// file holding only its last row and differs from a file holding only its first.
TEST(TabularDatasetFactoryTest, MetadataFilesGiveVectorsByKeyTheLaterRowWins) {
  ColumnDataTypes metadata_columns{
      {"id", std::make_shared<CategoricalDataType>()},
      {"colour", std::make_shared<CategoricalDataType>()},
      {"size", std::make_shared<NumericalDataType>(std::make_pair(0.0, 10.0), "xs")}};
  auto factoryOver = [&](const TempFile& file) {
    auto config = std::make_shared<CategoricalMetadataConfig>(file.path(), "id", metadata_columns,
                                                              '|');
    ColumnDataTypes columns{
        {"product", std::make_shared<CategoricalDataType>(std::nullopt, "str", std::nullopt,
                                                          config)},
        {"y", std::make_shared<CategoricalDataType>()}};
    return TabularDatasetFactory::make(columns, {}, labelLists(), {"y"}, {}, false);
  };

  TempFile twice("id|colour|size\np1|red|3\np2|blue|5\np1|green|7\n");
  auto factory = factoryOver(twice);
  const auto& vectors = factory->metadataVectors().at("product");
  // Three data rows but only two keys, p1 and p2.
  EXPECT_EQ(vectors->vectors.size(), 2U);
  EXPECT_EQ(vectors->dim, 100000U);
  EXPECT_EQ(factory->metadataFeaturizers().size(), 1U);
  TempFile later("id|colour|size\np1|green|7\n");
  auto expected = factoryOver(later)->metadataVectors().at("product")->vectors.at("p1");
  EXPECT_EQ(entries(vectors->vectors.at("p1")), entries(expected));
  TempFile earlier("id|colour|size\np1|red|3\n");
  EXPECT_NE(entries(vectors->vectors.at("p1")),
            entries(factoryOver(earlier)->metadataVectors().at("product")->vectors.at("p1")));

  // The metadata column yields a MetadataCategoricalBlock that holds the very same vectors object,
  // and product also appears as a plain categorical column in the tabular block.
  const auto& blocks = inputBlocks(*factory);
  ASSERT_EQ(blocks.size(), 2U);
  auto metadata = std::dynamic_pointer_cast<dataset::MetadataCategoricalBlock>(blocks[0]);
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->metadata(), vectors);
  EXPECT_EQ(metadata->featureDim(), 100000U);
  auto tabular = std::dynamic_pointer_cast<dataset::TabularHashFeatures>(blocks[1]);
  ASSERT_NE(tabular, nullptr);
  EXPECT_EQ(tabular->columns().size(), 1U);

  // A file with only a header holds no data and is refused while the factory is built.
  TempFile header_only("id|colour|size\n");
  testing::expectThrowWithMessage<std::invalid_argument>(
      [&] { factoryOver(header_only); }, "Did not find any data to load from the data source.");
}

// Rows from two users pass through training to fill the temporal histories. A probe featurized
// before saving must come out the same after loading, which needs the histories themselves saved
// along with the options read back below.
TEST(TabularDatasetFactoryTest, LegacyFormRoundTripKeepsFeaturesAndSharedHistories) {
  ColumnDataTypes columns{{"user", std::make_shared<CategoricalDataType>()},
                          {"item", std::make_shared<CategoricalDataType>()},
                          {"date", std::make_shared<DateDataType>()},
                          {"y", std::make_shared<CategoricalDataType>()}};
  TabularOptions options;
  options.max_categories_per_column = 21;
  options.time_granularity = "w";
  options.lookahead = 1;
  options.feature_hash_range = 5000;
  options.delimiter = ';';
  auto factory = TabularDatasetFactory::make(columns, {{"user", {std::string("item")}}},
                                             labelLists(), {"y"}, options, false);
  const dataset::MapInputBatch history{
      {{"user", "u1"}, {"item", "i1"}, {"date", "2024-01-02"}, {"y", "1"}},
      {{"user", "u2"}, {"item", "i2"}, {"date", "2024-01-03"}, {"y", "0"}}};
  factory->featurizeTrainingBatch(history);
  const dataset::MapInputBatch probe{{{"user", "u1"}, {"item", "i3"}, {"date", "2024-03-01"}}};
  auto before = factory->featurizeInputBatch(probe);

  const std::string bytes = testing::legacyBytes(factory);
  auto loaded = testing::loadLegacy<TabularDatasetFactoryPtr>(bytes);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(row(loaded->featurizeInputBatch(probe).at(0)), row(before.at(0)));
  EXPECT_EQ(loaded->numLabelDatasets(), 1U);
  EXPECT_EQ(loaded->labelColumns(), (std::set<std::string>{"y"}));
  EXPECT_EQ(loaded->dataTypes().size(), 4U);
  EXPECT_EQ(loaded->options().max_categories_per_column, 21U);
  EXPECT_EQ(loaded->options().time_granularity, "w");
  EXPECT_EQ(loaded->options().lookahead, 1U);
  EXPECT_EQ(loaded->options().feature_hash_range, 5000U);
  EXPECT_EQ(loaded->delimiter(), ';');
  // Featurizing the history again after loading still yields one input and one label tensor.
  auto [inputs, labels] = loaded->featurizeTrainingBatch(history);
  EXPECT_EQ(inputs.size(), 1U);
  EXPECT_EQ(labels.size(), 1U);

  // The history objects are one set again: context, training and prediction
  // blocks.
  const auto& context = loaded->temporalContext();
  // Each history block in the training list must sit at the same position in the prediction list,
  // use the same history object, and find that object among the context's histories.
  ASSERT_EQ(context.item_histories.size(), 5U);
  const auto& training = loaded->labeledFeaturizer()->blockLists().at(0).blocks();
  const auto& prediction = loaded->inferenceFeaturizer()->blockLists().at(0).blocks();
  ASSERT_EQ(training.size(), prediction.size());
  size_t shared = 0;
  for (size_t i = 0; i < training.size(); i++) {
    auto trained = std::dynamic_pointer_cast<dataset::UserItemHistoryBlock>(training[i]);
    auto predicting = std::dynamic_pointer_cast<dataset::UserItemHistoryBlock>(prediction[i]);
    if (trained) {
      ASSERT_NE(predicting, nullptr);
      EXPECT_EQ(trained->itemHistory(), predicting->itemHistory());
      bool in_context = false;
      for (const auto& [id, collection] : context.item_histories) {
        in_context = in_context || collection == trained->itemHistory();
      }
      EXPECT_TRUE(in_context);
      // Users u1 and u2; feeding the same two rows again after loading adds no third user.
      EXPECT_EQ(trained->itemHistory()->numUsers(), 2U);
      shared++;
    }
  }
  // Five categorical views of the tracked column, the one with the last 5
  // values twice when metadata exists (here: none).
  EXPECT_EQ(shared, 5U);
}

// Each prefix, from 3 bytes up to one short of the whole, must make loading throw rather than
// yield a partial factory.
TEST(TabularDatasetFactoryTest, TruncatedLegacyBytesAreRefused) {
  const std::string bytes = testing::legacyBytes(mixedFactory());
  for (size_t cut : {size_t{3}, bytes.size() / 3, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_ANY_THROW(testing::loadLegacy<TabularDatasetFactoryPtr>(bytes.substr(0, cut)))
        << "cut at " << cut;
  }
}

}  // namespace
}  // namespace velmora::automl
