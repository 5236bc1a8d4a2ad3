// Old binary forms of the extreme-classification backend, its featurizer and
// its balancing store: hand-built bytes, and files this program writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "automl/qvm/balancing_samples.hpp"
#include "automl/qvm/legacy_qvm.hpp"
#include "automl/qvm/qvm.hpp"
#include "automl/qvm/qvm_mach.hpp"
#include "automl/types/reserved_columns.hpp"
#include "data/columns.hpp"
#include "module/version.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"
#include "support/legacy_model_bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::automl::qvm {
namespace {

using testing::Bytes;
using testing::messageOf;

constexpr const char* kIncompatible =
    "The model you are loading is not compatible with the current version of velmora (v";

// --- the balancing store -------------------------------------------------------

// Two documents: 7 with the samples ({1, 4}, {0.5, 2}, {3}) and ({2}, {1},
// {0, 5}); 9 with ({0}, {1}, {1}). Columns "i", "v", "l", "d"; input dim 8,
// label dim 6, at most 4 documents of 2 samples.
Bytes oldStore() {
  Bytes b;
  b.str("i").str("v").str("l").str("d");
  b.u64(8).u64(6).u64(4).u64(2);
  b.u64(2);
  b.u32(7).u64(2);
  b.u64(2).u32(1).u32(4).u64(2).f32(0.5F).f32(2).u64(1).u32(3);
  b.u64(1).u32(2).u64(1).f32(1).u64(2).u32(0).u32(5);
  b.u32(9).u64(1);
  b.u64(1).u32(0).u64(1).f32(1).u64(1).u32(1);
  b.u64(2).u32(7).u32(9);
  return b;
}

BalancingSamples loadStore(const std::string& bytes) {
  BalancingSamples store;
  testing::loadLegacyInto(bytes, store);
  return store;
}

// Per document, its samples as (indices, values, labels).
using Contents =
    std::map<uint32_t, std::vector<std::tuple<std::vector<uint32_t>, std::vector<float>,
                                              std::vector<uint32_t>>>>;

Contents contentsOf(const BalancingSamples& store) {
  Contents contents;
  for (const auto& [doc, list] : store.samples()) {
    for (const auto& sample : list) {
      contents[doc].emplace_back(sample.indices, sample.values, sample.labels);
    }
  }
  return contents;
}

std::vector<uint32_t> column(const data::ColumnMap& columns, const std::string& name) {
  std::vector<uint32_t> values;
  auto rows = columns.getArrayColumn<uint32_t>(name);
  for (size_t row = 0; row < columns.numRows(); row++) {
    for (uint32_t value : rows->row(row)) {
      values.push_back(value);
    }
  }
  return values;
}

TEST(LegacyBalancingSamplesTest, HandBuiltStoreLoadsAndDraws) {
  BalancingSamples store = loadStore(oldStore());
  const Contents expected{{7, {{{1, 4}, {0.5F, 2}, {3}}, {{2}, {1}, {0, 5}}}},
                          {9, {{{0}, {1}, {1}}}}};
  EXPECT_EQ(contentsOf(store), expected);
  EXPECT_EQ(store.docIds(), (std::unordered_set<uint32_t>{7, 9}));
  EXPECT_EQ(store.maxDocs(), 4U);
  EXPECT_EQ(store.maxSamplesPerDoc(), 2U);
  EXPECT_EQ(store.numSamples(), 3U);

  // The columns carry the stored names and dimensions.
  data::ColumnMap all = store.allSamples();
  EXPECT_EQ(all.numRows(), 3U);
  EXPECT_EQ(all.getColumn("i")->dim(), 8U);
  EXPECT_EQ(all.getColumn("l")->dim(), 6U);

  // Two rows from two documents: one from each.
  data::ColumnMap two = store.getBalancingSamples(2);
  std::vector<uint32_t> docs = column(two, "d");
  EXPECT_EQ(std::multiset<uint32_t>(docs.begin(), docs.end()),
            (std::multiset<uint32_t>{7, 9}));

  // The store keeps its caps: a third sample of document 9 is appended, a
  // third of document 7 replaces one of its two.
  store.addSample(9, {{5}, {1}, {2}});
  store.addSample(7, {{6}, {1}, {4}});
  EXPECT_EQ(store.samples().at(9).size(), 2U);
  EXPECT_EQ(store.samples().at(7).size(), 2U);
}

TEST(LegacyBalancingSamplesTest, RoundTripKeepsContentsAndRestartsTheGenerator) {
  BalancingSamples store = loadStore(oldStore());
  BalancingSamples unused = loadStore(oldStore());
  store.getBalancingSamples(5);  // the generator moves on; it is not saved
  const std::string bytes = testing::legacyBytes(store);
  EXPECT_EQ(bytes, testing::legacyBytes(unused));
  BalancingSamples copy = loadStore(bytes);
  BalancingSamples fresh = loadStore(bytes);
  EXPECT_EQ(contentsOf(copy), contentsOf(store));
  EXPECT_EQ(copy.docIds(), store.docIds());
  EXPECT_EQ(copy.maxDocs(), store.maxDocs());
  EXPECT_EQ(copy.maxSamplesPerDoc(), store.maxSamplesPerDoc());
  data::ColumnMap all = copy.allSamples();
  EXPECT_EQ(all.getColumn("i")->dim(), 8U);
  EXPECT_EQ(all.getColumn("l")->dim(), 6U);
  for (int round = 0; round < 3; round++) {
    EXPECT_EQ(column(copy.getBalancingSamples(5), "i"),
              column(fresh.getBalancingSamples(5), "i"));
  }

  // An empty store saves and loads empty.
  BalancingSamples empty("a", "b", "c", "e", 1, 2, 3, 4);
  BalancingSamples emptyCopy = loadStore(testing::legacyBytes(empty));
  EXPECT_EQ(emptyCopy.numSamples(), 0U);
  EXPECT_TRUE(emptyCopy.docIds().empty());
  EXPECT_EQ(emptyCopy.maxDocs(), 3U);
}

TEST(LegacyBalancingSamplesTest, DamagedStoresAreRefused) {
  const std::string bytes = oldStore();
  for (size_t cut : {size_t{0}, size_t{20}, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_ANY_THROW(loadStore(bytes.substr(0, cut)));
  }
  // Counts far beyond the bytes that remain are refused before anything is
  // sized by them: documents, samples of a document, ids of a sample, ids
  // of the set.
  auto header = [] {
    Bytes b;
    b.str("i").str("v").str("l").str("d").u64(8).u64(6).u64(4).u64(2);
    return b;
  };
  std::vector<Bytes> huge(4, header());
  huge[0].u64(1ULL << 60);
  huge[1].u64(1).u32(7).u64(1ULL << 60);
  huge[2].u64(1).u32(7).u64(1).u64(1ULL << 61).u32(1);
  huge[3].u64(0).u64(1ULL << 62);
  for (const auto& b : huge) {
    EXPECT_NE(messageOf([&] { loadStore(b); }), "<no exception>");
  }
}

// --- the featurizer ------------------------------------------------------------

std::unique_ptr<QVMMach> makeMach(ParameterMap options = {}) {
  ColumnDataTypes types{{"text", std::make_shared<TextDataType>()},
                        {"label", std::make_shared<CategoricalDataType>(20, "int", ':')}};
  options.set("extreme_classification", true);
  options.set("embedding_dimension", uint32_t{8});
  options.set("extreme_output_dim", uint32_t{16});
  options.set("extreme_num_hashes", uint32_t{3});
  TabularOptions tabular;
  tabular.feature_hash_range = 1000;
  return std::make_unique<QVMMach>(types, UserTemporalRelationships{}, "label",
                                   std::make_shared<CategoricalDataType>(20, "int", ':'),
                                   tabular, std::nullopt, options);
}

using Row = std::vector<std::pair<uint32_t, float>>;

Row rowOf(const kesh::TensorPtr& tensor, uint32_t row) {
  Row values;
  const kesh::KeshVector vector = tensor->getVector(row);
  for (uint32_t i = 0; i < vector.len; i++) {
    values.emplace_back(vector.isDense() ? i : vector.active_neurons[i], vector.activations[i]);
  }
  std::sort(values.begin(), values.end());
  return values;
}

TEST(LegacyMachFeaturizerTest, OldFormRoundTripKeepsTransformationsAndIndex) {
  auto mach = makeMach();
  MachFeaturizerPtr featurizer = mach->machFeaturizer();
  featurizer->machIndex()->insertNewEntities({3, 11});

  auto loaded = testing::loadLegacy<MachFeaturizerPtr>(testing::legacyBytes(featurizer));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->docIdTransform()->serialize(), featurizer->docIdTransform()->serialize());
  EXPECT_EQ(loaded->prehashedLabelTransform()->serialize(),
            featurizer->prehashedLabelTransform()->serialize());
  EXPECT_EQ(loaded->machIndex()->entityToHashes(), featurizer->machIndex()->entityToHashes());
  EXPECT_EQ(loaded->textDataset()->labelDelimiter(), ':');

  // The same inputs and, through the loaded index, the same buckets.
  const dataset::MapInputBatch rows{{{"text", "red fox"}, {"label", "3:11"}}};
  auto [inputs, labels] = featurizer->featurizeTrainingBatch(rows);
  auto [loadedInputs, loadedLabels] = loaded->featurizeTrainingBatch(rows);
  EXPECT_EQ(rowOf(loadedInputs.at(0), 0), rowOf(inputs.at(0), 0));
  EXPECT_EQ(rowOf(loadedLabels.at(0), 0), rowOf(labels.at(0), 0));
  std::vector<uint32_t> buckets;  // the two classes' buckets, each listed per class
  for (uint32_t id : {3, 11}) {
    for (uint32_t bucket : loaded->machIndex()->getHashes(id)) {
      buckets.push_back(bucket);
    }
  }
  std::sort(buckets.begin(), buckets.end());
  std::vector<uint32_t> labelled;
  for (const auto& [bucket, value] : rowOf(loadedLabels.at(0), 0)) {
    labelled.push_back(bucket);
  }
  EXPECT_EQ(labelled, buckets);

  // The loaded index is the one the label pipeline reads: a class inserted
  // after loading gets buckets.
  loaded->insertNewDocIds(data::ColumnMap(
      {{"label", data::ValueColumn<std::string>::make({"5"})}}));
  auto [unused, newLabels] = loaded->featurizeTrainingBatch({{{"text", "x"}, {"label", "5"}}});
  EXPECT_EQ(rowOf(newLabels.at(0), 0).size(), 3U);

  // Hash-training rows keep the bucket range of the saved transformation.
  auto hashed = loaded->featurizeHashTrainingBatch({{{"text", "x"}, {"label", "3 15"}}});
  EXPECT_EQ(rowOf(hashed.second.at(0), 0), (Row{{3, 1.0F}, {15, 1.0F}}));
  EXPECT_NE(messageOf([&] {
              loaded->featurizeHashTrainingBatch({{{"text", "x"}, {"label", "1 16"}}});
            }),
            "<no exception>");
}

TEST(LegacyMachFeaturizerTest, OldFormWithoutItsPartsIsRefused) {
  auto featurizer = makeMach()->machFeaturizer();
  const std::string bytes = testing::legacyBytes(featurizer);
  for (size_t cut : {size_t{0}, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_ANY_THROW(testing::loadLegacy<MachFeaturizerPtr>(bytes.substr(0, cut)));
  }

  // The plain featurizer's body followed by two null transformations.
  const std::string nullTransformation = testing::legacyBytes(data::TransformationPtr());
  const std::string plain = testing::legacyBytes(std::static_pointer_cast<Featurizer>(featurizer));
  ASSERT_LT(plain.size(), bytes.size());
  EXPECT_EQ(messageOf([&] {
              testing::loadLegacy<MachFeaturizerPtr>(plain + nullTransformation +
                                                     nullTransformation);
            }),
            "Invalid saved featurizer: the document-id or the prehashed-label transformation is "
            "missing.");

  // A state without a MACH index.
  featurizer->state()->machIndex = nullptr;
  EXPECT_EQ(messageOf([&] {
              testing::loadLegacy<MachFeaturizerPtr>(testing::legacyBytes(featurizer));
            }),
            "Invalid saved featurizer: the state holds no MACH index.");
}

// --- the backend in an old model file ---------------------------------------

struct OldMach {
  uint32_t classVersion = 5;
  uint32_t buckets = 4;   // of the index (the model has 4 outputs)
  uint8_t storeFlag = 0;  // 0: a balancing store follows, 1: none
};

// A class-version-2 model file whose backend is an old extreme classifier.
// The model: a 3-token input feeding a softmax layer of 4 buckets whose
// weights send token 0 to buckets 0 and 1, token 1 to 2 and 3, token 2 to
// 0 and 3. The index (2 hashes): class 10 in buckets {0, 1}, 20 in {2, 3},
// 30 in {0, 3}. The featurizer reads the space-separated token ids of
// "text"; class ids come from "label". Decoding: top 2 of the 2 best
// buckets; sampling threshold 0.5; a store of one sample for class 10.
std::string oldMachFile(const OldMach& old = {}) {
  Bytes b;
  b.u32(2).str(buildVersion());  // the file's version and build version
  // The backend: its type record, present, its class version and body.
  b.u32(0x80000001U).str("velmora::automl::qvm::QVMMach").u8(1).u32(old.classVersion);
  b.str("0.9.0+old");

  // The classifier (pointer 1) and its model (pointer 2, class version 5),
  // numbered after the backend's type.
  const testing::OldLayer layer{.dim = 4, .inputDim = 3, .sparseDim = 4,
                                .weights = {4, 0, 4,   // bucket 0
                                            4, 0, 0,   // bucket 1
                                            0, 4, 0,   // bucket 2
                                            0, 4, 4},  // bucket 3
                                .biases = {0, 0, 0, 0}};
  testing::LegacyGraph classifier(/*typesBefore=*/1);
  testing::LegacyId input;
  classifier.newObject();
  testing::oldModelRecord(testing::oldSoftmaxModel(layer, 3, 4, input))(classifier);
  classifier.ref(input.get());     // the embedding: the input computation
  classifier.bytes().u8(1).u8(1);  // hash tables frozen, no threshold
  b.append(classifier.str());

  // The featurizer (pointer 11): input, constant input (the same object)
  // and label transformations.
  b.u32(0x8000000BU);
  b.newTypeNewNode(5, "velmora::data::StringToTokenArray", 12)
      .str("text")
      .str("__featurized_input_indices__")
      .u8(' ')
      .u8(0)
      .u64(3);
  b.u32(5).u32(12);
  b.newTypeNewNode(6, "velmora::data::Pipeline", 13).u64(2);
  b.newTypeNewNode(7, "velmora::data::StringToToken", 14)
      .str("label")
      .str("__mach_doc_ids__")
      .u8(0)
      .u64(4294967295U);
  b.newTypeNewNode(8, "velmora::data::MachLabel", 15)
      .str("__mach_doc_ids__")
      .str("__mach_labels__");
  b.u64(1).str("__featurized_input_indices__").u8(1).u32(0);  // input tensors: ones
  b.u64(2).str("__mach_labels__").u8(1).u32(1).str("__mach_doc_ids__").u8(1).u32(0);
  b.u8(',');
  // The state (pointer 16) and its MACH index (pointer 17).
  b.u32(0x80000010U).u32(0x80000011U);
  b.u64(3);
  b.u32(10).u64(2).u32(0).u32(1);
  b.u32(20).u64(2).u32(2).u32(3);
  b.u32(30).u64(2).u32(0).u32(3);
  b.u64(old.buckets);
  const std::vector<std::vector<uint32_t>> members{{10, 30}, {10}, {20}, {20, 30}, {}, {}};
  for (uint32_t bucket = 0; bucket < old.buckets; bucket++) {
    b.u64(members[bucket].size());
    for (uint32_t entity : members[bucket]) {
      b.u32(entity);
    }
  }
  b.u32(2);                  // hashes per class
  b.u64(0).u64(0).u32(0);    // no vocabularies, trackers or graph
  b.u8(0).str("text").str("label").u8(1);  // the text dataset, no label delimiter
  b.knownTypeNewNode(7, 18).str("label").str("__mach_doc_ids__").u8(0).u64(4294967295U);
  b.knownTypeNewNode(5, 19).str("label").str("__mach_labels__").u8(' ').u8(0).u64(4);

  b.u32(2).u32(2).f32(0.5F);  // top k, buckets to evaluate, sampling threshold
  b.u8(old.storeFlag);
  if (old.storeFlag == 0) {
    b.str("__featurized_input_indices__")
        .str("__featurized_input_values__")
        .str("__mach_labels__")
        .str("__mach_doc_ids__");
    b.u64(3).u64(4).u64(1000).u64(10);
    b.u64(1).u32(10).u64(1);
    b.u64(1).u32(0).u64(1).f32(1).u64(2).u32(0).u32(1);
    b.u64(1).u32(10);
  }
  return b.bytes();
}

std::shared_ptr<QVM> loadFile(const std::string& bytes) {
  std::istringstream input(bytes);
  return QVM::load(input);
}

std::vector<std::vector<std::pair<uint32_t, double>>> rankedOf(QVM& qvm) {
  return *qvm.predictBatch({{{"text", "0"}}, {{"text", "1"}}, {{"text", "2"}}},
                           /*sparse_inference=*/false, /*return_predicted_class=*/false,
                           std::nullopt)
              .ranked;
}

TEST(LegacyQVMMachTest, HandBuiltOldModelPredictsAsDescribed) {
  auto qvm = loadFile(oldMachFile());
  auto& mach = dynamic_cast<QVMMach&>(qvm->mutableBackend());
  EXPECT_EQ(mach.defaultTopKToReturn(), 2U);
  EXPECT_EQ(mach.numBucketsToEval(), 2U);
  EXPECT_EQ(mach.machSamplingThreshold(), 0.5F);
  EXPECT_EQ(qvm->getIndex()->getHashes(30), (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(qvm->textDatasetConfig().textColumn(), "text");
  ASSERT_TRUE(mach.balancingSamples().has_value());
  EXPECT_EQ(mach.balancingSamples()->numSamples(), 1U);

  // Token 0: buckets 0 and 1 hold softmax(4, 4, 0, 0) = 0.491 each, so
  // class 10 scores 0.491 (the mean over its buckets) and class 30 (buckets
  // 0 and 3) 0.25; class 20 is in neither of the two best buckets.
  const double high = std::exp(4.0) / (2 * std::exp(4.0) + 2);
  const double low = 1 / (2 * std::exp(4.0) + 2);
  auto ranked = rankedOf(*qvm);
  ASSERT_EQ(ranked.size(), 3U);
  ASSERT_EQ(ranked[0].size(), 2U);
  EXPECT_EQ(ranked[0][0].first, 10U);
  EXPECT_NEAR(ranked[0][0].second, high, 1e-5);
  EXPECT_EQ(ranked[0][1].first, 30U);
  EXPECT_NEAR(ranked[0][1].second, (high + low) / 2, 1e-5);
  EXPECT_EQ(ranked[1][0].first, 20U);
  EXPECT_EQ(ranked[2][0].first, 30U);

  // Saved in the current form and loaded again (its classifier embeds with
  // the model's input), it predicts the same and keeps its settings and
  // store.
  std::stringstream saved;
  qvm->save(saved);
  auto again = QVM::load(saved);
  auto reloaded = rankedOf(*again);
  ASSERT_EQ(reloaded.size(), ranked.size());
  for (size_t row = 0; row < ranked.size(); row++) {
    ASSERT_EQ(reloaded[row].size(), ranked[row].size());
    for (size_t i = 0; i < ranked[row].size(); i++) {
      EXPECT_EQ(reloaded[row][i].first, ranked[row][i].first);
      EXPECT_NEAR(reloaded[row][i].second, ranked[row][i].second, 1e-6);
    }
  }
  auto& machAgain = dynamic_cast<QVMMach&>(again->mutableBackend());
  EXPECT_EQ(machAgain.defaultTopKToReturn(), 2U);
  EXPECT_EQ(machAgain.machSamplingThreshold(), 0.5F);
  ASSERT_TRUE(machAgain.balancingSamples().has_value());
  EXPECT_EQ(machAgain.balancingSamples()->numSamples(), 1U);

  // Without a store, RLHF stays off.
  auto plain = loadFile(oldMachFile({.storeFlag = 1}));
  EXPECT_FALSE(dynamic_cast<QVMMach&>(plain->mutableBackend()).balancingSamples().has_value());
  EXPECT_EQ(rankedOf(*plain)[2][0].first, 30U);
}

std::string oldFileOf(const QVMBackend& backend) {
  std::ostringstream file;
  writeLegacyModelFile(file, backend);
  return file.str();
}

void expectSameRanking(const std::vector<std::vector<std::pair<uint32_t, double>>>& actual,
                       const std::vector<std::vector<std::pair<uint32_t, double>>>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t row = 0; row < expected.size(); row++) {
    ASSERT_FALSE(expected[row].empty()) << row;
    ASSERT_EQ(actual[row].size(), expected[row].size()) << row;
    for (size_t i = 0; i < expected[row].size(); i++) {
      EXPECT_EQ(actual[row][i].first, expected[row][i].first) << row;
      EXPECT_EQ(actual[row][i].second, expected[row][i].second) << row;
    }
  }
}

TEST(LegacyQVMMachTest, WrittenOldFilesLoadWithEqualPredictions) {
  // The hand-built model written again, with and without its store.
  for (uint8_t storeFlag : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(storeFlag));
    auto original = loadFile(oldMachFile({.storeFlag = storeFlag}));
    auto again = loadFile(oldFileOf(original->backend()));
    const auto& mach = dynamic_cast<const QVMMach&>(again->backend());
    EXPECT_EQ(mach.defaultTopKToReturn(), 2U);
    EXPECT_EQ(mach.numBucketsToEval(), 2U);
    EXPECT_EQ(mach.machSamplingThreshold(), 0.5F);
    EXPECT_EQ(again->getIndex()->entityToHashes(), original->getIndex()->entityToHashes());
    EXPECT_EQ(again->textDatasetConfig().textColumn(), "text");
    ASSERT_EQ(mach.balancingSamples().has_value(), storeFlag == 0);
    if (storeFlag == 0) {
      EXPECT_EQ(contentsOf(*mach.balancingSamples()),
                contentsOf(*dynamic_cast<const QVMMach&>(original->backend()).balancingSamples()));
    }
    expectSameRanking(rankedOf(*again), rankedOf(*original));
    EXPECT_EQ(rankedOf(*again)[0][0].first, 10U);
  }

  // A model built from options, trained a little, with its own decode
  // settings and an RLHF store.
  ParameterMap rlhf;
  rlhf.set("rlhf", true);
  auto written = makeMach(rlhf);
  const MapInputBatch rows{{{"text", "red fox"}, {"label", "3"}},
                           {{"text", "blue whale"}, {"label", "11"}},
                           {{"text", "red whale"}, {"label", "3:11"}}};
  for (int step = 0; step < 20; step++) {
    written->trainBatch(rows, 0.05F);
  }
  written->setDecodeParams(2, 6);
  written->setMachSamplingThreshold(0.25F);
  auto loaded = loadFile(oldFileOf(*written));
  auto& read = dynamic_cast<QVMMach&>(loaded->mutableBackend());
  EXPECT_EQ(read.defaultTopKToReturn(), 2U);
  EXPECT_EQ(read.numBucketsToEval(), 6U);
  EXPECT_EQ(read.machSamplingThreshold(), 0.25F);
  EXPECT_TRUE(read.balancingSamples().has_value());
  EXPECT_EQ(read.machFeaturizer()->machIndex()->entityToHashes(),
            written->machFeaturizer()->machIndex()->entityToHashes());
  const MapInputBatch queries{{{"text", "red"}}, {{"text", "whale"}}, {{"text", "fox blue"}}};
  expectSameRanking(*read.predictBatch(queries, false, false, std::nullopt).ranked,
                    *written->predictBatch(queries, false, false, std::nullopt).ranked);
}

TEST(LegacyQVMMachTest, DamagedOrOtherVersionFilesAreRefused) {
  for (uint32_t version : {4U, 6U}) {
    const std::string message =
        messageOf([&] { loadFile(oldMachFile({.classVersion = version})); });
    EXPECT_EQ(message.rfind(kIncompatible, 0), 0U) << message;
  }
  // An index of 5 buckets behind a model of 4 outputs, and one of 3 that
  // cannot hold its classes' buckets.
  EXPECT_EQ(messageOf([&] { loadFile(oldMachFile({.buckets = 5})); }),
            "Invalid saved extreme classification model: the model has 4 outputs but the index "
            "has 5 buckets.");
  EXPECT_EQ(messageOf([&] { loadFile(oldMachFile({.buckets = 3})); }),
            "Invalid hash 3 for index with range 3.");
  EXPECT_EQ(messageOf([&] { loadFile(oldMachFile({.storeFlag = 2})); }),
            "Invalid saved extreme classification model: the balancing samples flag is 2.");
  const std::string bytes = oldMachFile();
  for (size_t cut : {size_t{60}, bytes.size() / 3, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_NE(messageOf([&] { loadFile(bytes.substr(0, cut)); }), "<no exception>");
  }
}

TEST(LegacyQVMMachTest, ArchiveFormIsCrossCheckedToo) {
  // The current form of a model whose index has more buckets than the model
  // has outputs is refused on loading, as the old form is.
  auto qvm = loadFile(oldMachFile());
  const auto& featurizer = dynamic_cast<QVMMach&>(qvm->mutableBackend()).machFeaturizer();
  auto saved = qvm->mutableBackend().toArchive(false);
  featurizer->state()->machIndex = dataset::mach::MachIndex::make(5, 2, 0);
  auto entries = ar::Map::make();
  for (const auto& [key, node] : dynamic_cast<const ar::Map&>(*saved)) {
    entries->set(key, key == "featurizer" ? featurizer->toArchive() : node);
  }
  auto bytesBack = testing::roundTrip(entries);
  EXPECT_EQ(messageOf([&] { QVMMach loaded(*bytesBack); }),
            "Invalid saved extreme classification model: the model has 4 outputs but the index "
            "has 5 buckets.");
}

}  // namespace
}  // namespace velmora::automl::qvm
