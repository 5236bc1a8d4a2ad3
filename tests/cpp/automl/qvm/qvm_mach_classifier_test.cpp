#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/cereal_archives.hpp"
#include "automl/qvm/qvm.hpp"
#include "automl/qvm/qvm_mach.hpp"
#include "automl/qvm/qvm_mach_classifier.hpp"
#include "dataset/data_sources.hpp"
#include "kesh/train/model_cereal.hpp"
#include "module/seeding.hpp"
#include "module/version.hpp"
#include "support/bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::automl::qvm {
namespace {

using testing::expectThrowWithMessage;
using testing::TempFile;

// Twenty documents, each a bag of 12 words out of 400; a sample of a
// document is 6 of its words.
std::vector<std::vector<std::string>> documents() {
  std::mt19937 rng(3);
  std::vector<std::vector<std::string>> docs(20);
  for (auto& words : docs) {
    std::set<uint32_t> chosen;
    while (chosen.size() < 12) {
      chosen.insert(rng() % 400);
    }
    for (uint32_t word : chosen) {
      words.push_back("w" + std::to_string(word));
    }
  }
  return docs;
}

const std::vector<std::vector<std::string>>& docs() {
  static const auto all = documents();
  return all;
}

std::string sampleOf(uint32_t doc, std::mt19937& rng) {
  auto words = docs()[doc];
  std::shuffle(words.begin(), words.end(), rng);
  std::string text;
  for (size_t i = 0; i < 6; i++) {
    text += (i ? " " : "") + words[i];
  }
  return text;
}

std::string docText(uint32_t doc) {
  std::string text;
  for (size_t i = 0; i < 6; i++) {
    text += (i ? " " : "") + docs()[doc][i];
  }
  return text;
}

std::string samplesCsv(uint32_t repeats, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string csv = "text,label\n";
  for (uint32_t r = 0; r < repeats; r++) {
    for (uint32_t d = 0; d < 20; d++) {
      csv += sampleOf(d, rng) + "," + std::to_string(d) + "\n";
    }
  }
  return csv;
}

DataSourcePtr source(const TempFile& file) {
  return std::make_shared<dataset::FileDataSource>(file.path());
}

ColumnDataTypes textTypes(uint32_t n_classes) {
  return {{"text", std::make_shared<TextDataType>()},
          {"label", std::make_shared<CategoricalDataType>(n_classes, "int")}};
}

std::unique_ptr<QVMMachClassifier> makeV1(uint32_t n_classes, ParameterMap options,
                                          ColumnDataTypes types = {}, bool integer = true) {
  if (types.empty()) {
    types = textTypes(n_classes);
  }
  if (!options.contains("embedding_dimension")) {
    options.set("embedding_dimension", uint32_t{8});
  }
  TabularOptions tabular;
  tabular.feature_hash_range = 1000;
  auto target = std::dynamic_pointer_cast<CategoricalDataType>(types.at("label"));
  return std::make_unique<QVMMachClassifier>(types, UserTemporalRelationships{}, "label", target,
                                             n_classes, integer, tabular, std::nullopt, options);
}

TrainOptions quiet() {
  TrainOptions options;
  options.verbose = false;
  options.batch_size = 64;
  return options;
}

struct Trained {
  std::unique_ptr<QVMMachClassifier> model;
  kesh::History history;
};

// 100 classes, of which the twenty documents are 0..19.
Trained trainedModel(bool rlhf = false) {
  static const TempFile train(samplesCsv(30, 1));
  static const TempFile test(samplesCsv(3, 2));
  seeding::setGlobalSeed(1);
  ParameterMap options;
  options.set("extreme_output_dim", uint32_t{50});
  options.set("extreme_num_hashes", uint32_t{4});
  options.set("embedding_dimension", uint32_t{256});
  options.set("rlhf", rlhf);
  auto model = makeV1(100, options);
  auto history = model->train(source(train), 0.01F, 5, {"precision@1", "loss"}, source(test),
                              {"precision@1"}, {}, quiet(), nullptr, ExtraArguments());
  return {std::move(model), history};
}

MapInputBatch docBatch() {
  MapInputBatch batch;
  for (uint32_t d = 0; d < 20; d++) {
    batch.push_back({{"text", docText(d)}});
  }
  return batch;
}

TEST(QVMMachClassifierTest, BucketCountFollowsClassCount) {
  for (const auto& [classes, buckets] :
       std::vector<std::pair<uint32_t, uint32_t>>{{4999, 4999}, {5000, 200}, {100000, 4000}}) {
    auto model = makeV1(classes, ParameterMap());
    EXPECT_EQ(model->getIndex()->numBuckets(), buckets) << classes;
    EXPECT_EQ(model->getIndex()->numHashes(), 7U);
    EXPECT_EQ(model->getIndex()->numEntities(), classes);
    EXPECT_EQ(model->model()->outputs().at(0)->dim(), buckets);
  }
  // The index's buckets come from a generator seeded with 341, whatever the
  // process-wide seed.
  seeding::setGlobalSeed(5);
  auto first = makeV1(30, ParameterMap());
  seeding::setGlobalSeed(6);
  auto second = makeV1(30, ParameterMap());
  EXPECT_EQ(first->getIndex()->getHashes(17), second->getIndex()->getHashes(17));
}

TEST(QVMMachClassifierTest, ConstructionAndSettingsAreChecked) {
  expectThrowWithMessage<std::invalid_argument>(
      [] { makeV1(20, ParameterMap(), {}, /*integer=*/false); },
      "Option 'integer_target=True' must be specified when using extreme classification "
      "options.");

  ParameterMap options;
  options.set("extreme_output_dim", uint32_t{30});
  auto model = makeV1(20, options);
  expectThrowWithMessage<std::invalid_argument>([&] { model->toArchive(false); },
                                                "To archive is not supported for v1 mach.");
  expectThrowWithMessage<std::invalid_argument>([&] { model->setDecodeParams(5, 0); },
                                                "Params must not be 0.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->setDecodeParams(5, 31); },
      "Cannot eval with num_buckets_to_eval greater than 30.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->setDecodeParams(21, 5); },
      "Cannot return more results than the model is trained to predict. Model currently can "
      "predict one of 20 classes.");
  model->setDecodeParams(3, 10);
  EXPECT_EQ(model->defaultTopKToReturn(), 3U);
  EXPECT_EQ(model->numBucketsToEval(), 10U);

  // An index of another bucket count is refused; one of the same count is
  // seen by the label block (and so by training) from then on.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->setIndex(dataset::mach::MachIndex::make(31, 7, 20)); },
      "Output range mismatch in new index. Index output range should be 30 but provided an "
      "index with range = 31.");
  auto replacement = dataset::mach::MachIndex::make(30, 7, 5);
  model->setIndex(replacement);
  EXPECT_EQ(model->machLabelBlock()->index(), replacement);

  EXPECT_EQ(model->textDatasetConfig().textColumn(), "text");
  EXPECT_EQ(model->textDatasetConfig().labelColumn(), "label");
  model->verifyCanDistribute();
}

TEST(QVMMachClassifierTest, LearnsTheDocumentsAndDecodes) {
  auto [model, history] = trainedModel();
  ASSERT_TRUE(history.count("val_precision@1"));
  EXPECT_GE(history.at("val_precision@1").back(), 0.9);
  EXPECT_TRUE(history.count("train_loss"));

  auto batch = docBatch();
  auto predictions = model->predictImpl(batch, false, std::nullopt);
  size_t right = 0;
  for (uint32_t d = 0; d < 20; d++) {
    EXPECT_LE(predictions[d].size(), 5U);
    right += !predictions[d].empty() && predictions[d][0].first == d;
  }
  EXPECT_GE(right, 18U);

  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->predict(batch[0], false, true, std::nullopt); },
      "QVM Extreme Classification does not support the return_predicted_class flag.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->predict(batch[0], false, false, 101); },
      "Cannot return more results than the model is trained to predict. Model currently can "
      "predict one of 100 classes.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->scoreBatch({batch[0]}, {{Label(uint32_t{3}), Label(std::string("x"))}}, {}); },
      "Must use integer label.");
  auto scored = model->scoreBatch({batch[4]}, {{Label(uint32_t{4}), Label(uint32_t{9})}}, {});
  ASSERT_EQ(scored[0].size(), 2U);
  EXPECT_EQ(scored[0][0].first, 4U);

  // Buckets come best first; every bucket of a well-learned document is
  // among its num_hashes best.
  auto hashes = model->predictHashesBatch({batch[2]}, false, false, std::nullopt);
  EXPECT_EQ(hashes[0].size(), 4U);
  auto counts = model->outputCorrectness({batch[2]}, {2}, false, std::nullopt);
  EXPECT_GE(counts[0], 3U);
  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->outputCorrectness({batch[2], batch[3]}, {2, 150}, false, std::nullopt); },
      "Invalid entity in index: 150.");

  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->train(nullptr, 0.01F, 1, {"precision@0"}, nullptr, {}, {}, quiet(), nullptr,
                         ExtraArguments()); },
      "Invalid metric 'precision@0'. Please use precision@k, recall@k, or loss.");
  EXPECT_EQ(model->entityEmbedding(uint32_t{3}).size(), 256U);
}

TEST(QVMMachClassifierTest, TrainsOnBatchesAndBucketIds) {
  ParameterMap options;
  options.set("extreme_output_dim", uint32_t{20});
  options.set("extreme_num_hashes", uint32_t{2});
  auto model = makeV1(10, options);
  model->trainBatch({{{"text", "a b"}, {"label", "3"}}}, 0.01F);
  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->trainBatch({{{"text", "a b"}, {"label", "10"}}}, 0.01F); },
      "Invalid entity in index: 10.");
  model->trainWithHashes({{{"text", "a b"}, {"label", "3 17"}}}, 0.01F);
  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->trainWithHashes({{{"text", "a b"}, {"label", "20"}}}, 0.01F); },
      "Received label 20 larger than or equal to n_classes");
}

TEST(QVMMachClassifierTest, IntroducesAndForgetsDocuments) {
  auto [model, history] = trainedModel();
  const TempFile catalogue("text,label\n" + docText(3) + ",150\n");
  seeding::setGlobalSeed(2);
  model->introduceDocuments(source(catalogue), {"text"}, {}, std::nullopt, 0, false,
                            /*fast_approximation=*/true, false, false);
  ASSERT_TRUE(model->getIndex()->contains(150));
  auto top = model->predictImpl({{{"text", docText(3)}}}, false, std::nullopt)[0];
  std::set<uint32_t> ids;
  for (const auto& [id, score] : top) {
    ids.insert(id);
  }
  EXPECT_TRUE(ids.count(3) && ids.count(150));

  // An id already known refuses the whole call; ids must be whole numbers
  // below 2^32.
  const TempFile again("text,label\n" + docText(5) + ",160\n" + docText(3) + ",3\n");
  expectThrowWithMessage<std::invalid_argument>(
      [&] {
        model->introduceDocuments(source(again), {"text"}, {}, std::nullopt, 0, false, true,
                                  false, false);
      },
      "Manually adding a previously seen label: 3. Please use a new label for any new "
      "insertions.");
  EXPECT_FALSE(model->getIndex()->contains(160));
  for (const std::string id : {"12abc", "4294967296", "-1", ""}) {
    const TempFile bad("text,label\n" + docText(5) + "," + id + "\n");
    EXPECT_NE(testing::messageOf([&] {
                model->introduceDocuments(source(bad), {"text"}, {}, std::nullopt, 0, false,
                                          true, false, false);
              }).find("Invalid document id"),
              std::string::npos)
        << id;
  }

  model->introduceLabel({{{"text", docText(7)}}}, uint32_t{170}, std::nullopt, 1, false, false);
  EXPECT_EQ(model->getIndex()->getHashes(170).size(), 4U);
  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->introduceLabel({{{"text", "x"}}}, uint32_t{171}, 2, 0, false, false); },
      "Sampling from fewer buckets than num_hashes is not supported. If you'd like to "
      "introduce using fewer hashes, please reset the number of hashes for the index.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->introduceLabel({{{"text", "x"}}}, uint32_t{171}, 51, 0, false, false); },
      "Cannot sample more buckets than there are in the index.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->introduceLabel({{{"text", "x"}}}, uint32_t{171}, 4, 5, false, false); },
      "num_random_hashes cannot be greater than num hashes.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->forget(uint32_t{555}); }, "Invalid entity in index: 555.");
  model->forget(uint32_t{170});
  EXPECT_FALSE(model->getIndex()->contains(170));
}

TEST(QVMMachClassifierTest, NoDocumentGetsABucketTwice) {
  ParameterMap options;
  options.set("extreme_output_dim", uint32_t{12});
  options.set("extreme_num_hashes", uint32_t{4});
  auto model = makeV1(1, options);
  seeding::setGlobalSeed(5);
  for (uint32_t id = 1; id <= 1000; id++) {
    QVMMachClassifier::BucketTally tally;
    tally[0] = {1, 0.9F};
    tally[1] = {1, 0.8F};
    // From the model's two best plus random ones, and random ones only.
    auto hashes = model->topHashesForDoc(tally, 4, id % 2 ? 2 : 4, id % 3 == 0);
    ASSERT_EQ(std::set<uint32_t>(hashes.begin(), hashes.end()).size(), 4U) << id;
  }
}

TEST(QVMMachClassifierTest, FeedbackNeedsRlhf) {
  auto [plain, unused] = trainedModel();
  testing::expectThrowWithMessage<std::runtime_error>(
      [&] { plain->upvote({{docText(5), 7}}, 3, 2, 0.01F, 1, 16); },
      "This model was not configured to support rlhf. Please pass {'rlhf': True} in the model "
      "options or call enable_rlhf().");

  auto [model, history] = trainedModel(/*rlhf=*/true);
  ASSERT_TRUE(model->rlhfSampler());
  EXPECT_EQ(model->rlhfSampler()->samples().size(), 20U);
  ::testing::internal::CaptureStdout();
  model->enableRlhf(1, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "rlhf already enabled.\n");
  EXPECT_EQ(model->rlhfSampler()->maxDocs(), 1000U);

  model->upvote({{docText(5), 7}}, 10, 5, 0.05F, 10, 16);
  auto top = model->predictImpl({{{"text", docText(5)}}}, false, std::nullopt)[0];
  ASSERT_FALSE(top.empty());
  EXPECT_EQ(top[0].first, 7U);
  model->associate({{docText(6), docText(8)}}, 4, 5, 5, 0.01F, 1, true, 16);
}

// The predictions of two backends on the twenty documents, ids and scores.
void expectSamePredictions(QVMBackend& expected, QVMBackend& actual) {
  auto batch = docBatch();
  auto a = expected.predictBatch(batch, false, false, 5).ranked.value();
  auto b = actual.predictBatch(batch, false, false, 5).ranked.value();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); i++) {
    ASSERT_EQ(a[i].size(), b[i].size()) << i;
    for (size_t j = 0; j < a[i].size(); j++) {
      EXPECT_EQ(a[i][j].first, b[i][j].first) << i;
      EXPECT_EQ(a[i][j].second, b[i][j].second) << i;
    }
  }
}

TEST(QVMMachClassifierTest, MigratesWithIdenticalPredictions) {
  auto [model, history] = trainedModel(/*rlhf=*/true);
  model->setDecodeParams(4, 20);
  auto info = model->getMachInfo();
  EXPECT_EQ(info.classifier, model->classifier());
  EXPECT_EQ(info.mach_index, model->getIndex());
  EXPECT_EQ(info.text_column, "text");
  EXPECT_EQ(info.feature_hash_range, 1000U);
  ::testing::internal::CaptureStdout();
  QVMMach migrated(info);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(migrated.defaultTopKToReturn(), 4U);
  EXPECT_EQ(migrated.numBucketsToEval(), 20U);
  expectSamePredictions(*model, migrated);
  ASSERT_TRUE(migrated.balancingSamples());
  EXPECT_EQ(migrated.balancingSamples()->numSamples(), model->rlhfSampler()->numSamples());
  EXPECT_GT(migrated.balancingSamples()->numSamples(), 0U);
}

TEST(QVMMachClassifierTest, OnlyTextModelsConvert) {
  ColumnDataTypes dated{{"when", std::make_shared<DateDataType>()},
                        {"label", std::make_shared<CategoricalDataType>(20, "int")}};
  expectThrowWithMessage<std::invalid_argument>(
      [&] { makeV1(20, ParameterMap(), dated)->getMachInfo(); },
      "Cannot convert non text based models.");
  ColumnDataTypes two_texts{{"a", std::make_shared<TextDataType>()},
                            {"b", std::make_shared<TextDataType>()},
                            {"label", std::make_shared<CategoricalDataType>(20, "int")}};
  auto model = makeV1(20, ParameterMap(), two_texts);
  ::testing::internal::CaptureStderr();
  expectThrowWithMessage<std::invalid_argument>([&] { model->getMachInfo(); },
                                                "Unexpected number of blocks in featurizer.");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "n block lists: 3\nblocks in first list: 3\n");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->textDatasetConfig(); },
      "Introducing documents can only be used when QVM is configured with a single text input "
      "column and target column. The current model is configured with 2 input columns.");
}

// A version-2 model file holding `backend` as its old binary form.
std::string versionTwoFile(const QVMBackend& backend, uint32_t /*unused*/ = 0) {
  std::ostringstream out;
  {
    cereal::BinaryOutputArchive archive(out);
    archive(uint32_t{2}, std::string(buildVersion()));
    std::unique_ptr<QVMBackend> pointer(const_cast<QVMBackend*>(&backend));
    try {
      archive(pointer);
    } catch (...) {
      pointer.release();
      throw;
    }
    pointer.release();
  }
  return out.str();
}

TEST(QVMMachClassifierTest, OldFilesLoadMigratedWithIdenticalPredictions) {
  auto [model, history] = trainedModel(/*rlhf=*/true);
  std::string bytes = versionTwoFile(*model);
  std::istringstream in(bytes);
  auto loaded = QVM::load(in);
  EXPECT_FALSE(loaded->isV1());
  auto* migrated = dynamic_cast<const QVMMach*>(&loaded->backend());
  ASSERT_TRUE(migrated);
  expectSamePredictions(*model, loaded->mutableBackend());
  ASSERT_TRUE(migrated->balancingSamples());
  EXPECT_EQ(migrated->balancingSamples()->numSamples(), model->rlhfSampler()->numSamples());

  // The body of another class version is refused, whatever its build.
  std::string name = "velmora::automl::qvm::QVMMachClassifier";
  size_t at = bytes.find(name);
  ASSERT_NE(at, std::string::npos);
  std::string old = bytes;
  old.replace(at + name.size() + 1, 4, testing::Bytes().u32(4).bytes());
  std::istringstream refused(old);
  EXPECT_EQ(testing::messageOf([&] { QVM::load(refused); })
                .rfind("The model you are loading is not compatible with the current version "
                       "of velmora (v",
                       0),
            0U);
}

}  // namespace
}  // namespace velmora::automl::qvm
