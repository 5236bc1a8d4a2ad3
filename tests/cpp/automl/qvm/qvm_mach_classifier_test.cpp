/*
 * Tests the block-based extreme-classification backend, called "v1" here. The tests cover how the
 * bucket count follows the class count and which arguments are refused. Further tests cover
 * training and decoding on synthetic documents, adding and forgetting labels, and feedback with
 * its store of balancing samples. Migration to QVMMach and loading of old model files, whether
 * written by writeLegacyModelFile or laid out byte by byte, are tested last. The data are twenty
 * word-bag documents built from a fixed-seed generator; training rows are random six-word samples
 * of them, and queries are their first six words. trainedModel sets the global seed before
 * building and training a 100-class model. Migration checks demand ids and scores identical to the
 * source model's.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/bounded_input_archive.hpp"
#include "archive/cereal_archives.hpp"
#include "automl/qvm/legacy_qvm.hpp"
#include "automl/qvm/qvm.hpp"
#include "automl/qvm/qvm_mach.hpp"
#include "automl/qvm/qvm_mach_classifier.hpp"
#include "dataset/data_sources.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/model_cereal.hpp"
#include "module/seeding.hpp"
#include "module/version.hpp"
#include "support/bytes.hpp"
#include "support/mach_catalogues.hpp"
#include "support/test_support.hpp"

namespace velmora::automl::qvm {
namespace {

using testing::expectThrowWithMessage;
using testing::TempFile;

// Twenty documents, each a bag of 12 words out of 400; a sample of a
// document is 6 of its words.
std::vector<std::vector<std::string>> documents() {
  // A fixed seed, so the documents are the same on every run.
  std::mt19937 rng(3);
  std::vector<std::vector<std::string>> docs(20);
  for (auto& words : docs) {
    std::set<uint32_t> chosen;
    // The set drops repeats, so each document has 12 distinct words. Iterating the set stores them
    // in ascending numeric order.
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
  // Built once on first use and shared by every test.
  static const auto all = documents();
  return all;
}

std::string sampleOf(uint32_t doc, std::mt19937& rng) {
  // Copies the document so that shuffling does not reorder the shared words.
  auto words = docs()[doc];
  std::shuffle(words.begin(), words.end(), rng);
  std::string text;
  // Takes the first six shuffled words, so each call with the same rng gives a different sample.
  for (size_t i = 0; i < 6; i++) {
    text += (i ? " " : "") + words[i];
  }
  return text;
}

std::string docText(uint32_t doc) {
  std::string text;
  // Always the first six stored words, the six smallest numbers, so a document's query text is
  // fixed across calls.
  for (size_t i = 0; i < 6; i++) {
    text += (i ? " " : "") + docs()[doc][i];
  }
  return text;
}

// Writes repeats × 20 rows, each labelled with its document index. For example, samplesCsv(30, 1)
// gives 600 training rows, and samplesCsv(3, 2) gives 60 validation rows from another seed.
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
  // An empty schema means the plain text-plus-label schema. Embedding dimension 8 and feature hash
  // range 1000 are filled in unless the caller sets them.
  if (types.empty()) {
    types = textTypes(n_classes);
  }
  if (!options.contains("embedding_dimension")) {
    options.set("embedding_dimension", uint32_t{8});
  }
  TabularOptions tabular;
  tabular.feature_hash_range = 1000;
  // The constructor takes the label's type as a CategoricalDataType. Every schema passed here
  // declares "label" as categorical, so the cast does not come back null.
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
  // Static, so repeated calls share one training file and one validation file.
  static const TempFile train(samplesCsv(30, 1));
  static const TempFile test(samplesCsv(3, 2));
  // Set before the model is built, so that every call starts from the same global seed.
  seeding::setGlobalSeed(1);
  ParameterMap options;
  // 50 buckets with 4 hashes each for 100 classes; the documents use only classes 0 to 19.
  options.set("extreme_output_dim", uint32_t{50});
  options.set("extreme_num_hashes", uint32_t{4});
  options.set("embedding_dimension", uint32_t{256});
  options.set("rlhf", rlhf);
  auto model = makeV1(100, options);
  // Five epochs at learning rate 0.01, with precision@1 and loss on training and precision@1 on
  // validation.
  auto history = model->train(source(train), 0.01F, 5, {"precision@1", "loss"}, source(test),
                              {"precision@1"}, {}, quiet(), nullptr, ExtraArguments());
  return {std::move(model), history};
}

MapInputBatch docBatch() {
  MapInputBatch batch;
  // Row d queries document d, so a correct top prediction for row d is class d.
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
  // Two models built under different global seeds must still hash entity 17 to the same buckets.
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
  // 30 buckets for 20 classes, the bounds the decode-parameter checks below use.
  options.set("extreme_output_dim", uint32_t{30});
  auto model = makeV1(20, options);
  expectThrowWithMessage<std::invalid_argument>([&] { model->toArchive(false); },
                                                "To archive is not supported for v1 mach.");
  // A zero is refused first. Then 31 buckets to evaluate exceeds the 30 buckets, and 21 results to
  // return exceeds the 20 classes. The values 3 and 10 pass and are stored.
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
  // Passes without throwing because the model has no temporal relationships (compare the temporal
  // test below).
  model->verifyCanDistribute();
}

TEST(QVMMachClassifierTest, LearnsTheDocumentsAndDecodes) {
  auto [model, history] = trainedModel();
  ASSERT_TRUE(history.count("val_precision@1"));
  EXPECT_GE(history.at("val_precision@1").back(), 0.9);
  EXPECT_TRUE(history.count("train_loss"));

  auto batch = docBatch();
  auto predictions = model->predictImpl(batch, false, std::nullopt, false);
  size_t right = 0;
  for (uint32_t d = 0; d < 20; d++) {
    EXPECT_LE(predictions[d].size(), 5U);
    // Counts documents whose best prediction is their own class, tolerating two misses out of
    // twenty.
    right += !predictions[d].empty() && predictions[d][0].first == d;
  }
  EXPECT_GE(right, 18U);

  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->predict(batch[0], false, true, std::nullopt); },
      "QVM Extreme Classification does not support the return_predicted_class flag.");
  // 101 asks for more results than the 100 classes.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->predict(batch[0], false, false, 101); },
      "Cannot return more results than the model is trained to predict. Model currently can "
      "predict one of 100 classes.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->scoreBatch({batch[0]}, {{Label(uint32_t{3}), Label(std::string("x"))}}, {}); },
      "Must use integer label.");
  // Scores only the two given labels for document 4's query, and expects document 4 to rank first.
  auto scored = model->scoreBatch({batch[4]}, {{Label(uint32_t{4}), Label(uint32_t{9})}}, {});
  ASSERT_EQ(scored[0].size(), 2U);
  EXPECT_EQ(scored[0][0].first, 4U);

  // Buckets come best first; every bucket of a well-learned document is
  // among its num_hashes best.
  auto hashes = model->predictHashesBatch({batch[2]}, false, false, std::nullopt);
  // One bucket per hash: the model was trained with 4 hashes.
  EXPECT_EQ(hashes[0].size(), 4U);
  auto counts = model->outputCorrectness({batch[2]}, {2}, false, std::nullopt);
  EXPECT_GE(counts[0], 3U);
  // Class 150 is not in the index, so the whole batch is refused even though its first row is
  // valid.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->outputCorrectness({batch[2], batch[3]}, {2, 150}, false, std::nullopt); },
      "Invalid entity in index: 150.");

  // The source is null, so the metric name is checked before any data is read.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->train(nullptr, 0.01F, 1, {"precision@0"}, nullptr, {}, {}, quiet(), nullptr,
                         ExtraArguments()); },
      "Invalid metric 'precision@0'. Please use precision@k, recall@k, or loss.");
  EXPECT_EQ(model->entityEmbedding(uint32_t{3}).size(), 256U);
}

TEST(QVMMachClassifierTest, TrainsOnBatchesAndBucketIds) {
  ParameterMap options;
  // 20 buckets and 2 hashes for 10 classes: trainBatch checks class ids against the index, and
  // trainWithHashes checks bucket ids.
  options.set("extreme_output_dim", uint32_t{20});
  options.set("extreme_num_hashes", uint32_t{2});
  auto model = makeV1(10, options);
  model->trainBatch({{{"text", "a b"}, {"label", "3"}}}, 0.01F);
  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->trainBatch({{{"text", "a b"}, {"label", "10"}}}, 0.01F); },
      "Invalid entity in index: 10.");
  // Labels here are space-separated bucket ids. 17 is accepted though it exceeds the 10 classes,
  // and 20 is refused, so the bound is the 20 buckets.
  model->trainWithHashes({{{"text", "a b"}, {"label", "3 17"}}}, 0.01F);
  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->trainWithHashes({{{"text", "a b"}, {"label", "20"}}}, 0.01F); },
      "Received label 20 larger than or equal to n_classes");
}

TEST(QVMMachClassifierTest, IntroducesAndForgetsDocuments) {
  auto [model, history] = trainedModel();
  const TempFile catalogue("text,label\n" + docText(3) + ",150\n");
  seeding::setGlobalSeed(2);
  // Adds id 150 with document 3's own text. A query with that text must then rank both 3 and 150
  // among its results.
  model->introduceDocuments(source(catalogue), {"text"}, {}, std::nullopt, 0, false,
                            /*fast_approximation=*/true, false, false);
  ASSERT_TRUE(model->getIndex()->contains(150));
  auto top = model->predictImpl({{{"text", docText(3)}}}, false, std::nullopt, false)[0];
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
  // A non-numeric suffix, 2^32, a negative number and an empty field are each refused as an
  // invalid entity id.
  for (const std::string id : {"12abc", "4294967296", "-1", ""}) {
    const TempFile bad("text,label\n" + docText(5) + "," + id + "\n");
    EXPECT_NE(testing::messageOf([&] {
                model->introduceDocuments(source(bad), {"text"}, {}, std::nullopt, 0, false,
                                          true, false, false);
              }).find("Invalid entity id"),
              std::string::npos)
        << id;
  }

  // No bucket count given and one random hash; the new label still gets the index's 4 hashes.
  model->introduceLabel({{{"text", docText(7)}}}, uint32_t{170}, std::nullopt, 1, false, false);
  EXPECT_EQ(model->getIndex()->getHashes(170).size(), 4U);
  // The bucket counts 2 and 51 fall outside the range of 4 hashes to 50 buckets, and 5 random
  // hashes exceed the 4 hashes.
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
  // Forgetting an unknown id throws; forgetting 170 removes it from the index.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->forget(uint32_t{555}); }, "Invalid entity in index: 555.");
  model->forget(uint32_t{170});
  EXPECT_FALSE(model->getIndex()->contains(170));
}


TEST(QVMMachClassifierTest, IntroductionSlicesChooseTheBucketsOfOnePass) {
  const TempFile catalogue(testing::sliceCatalogue());
  // Runs the slice-placement comparison with the fast approximation off and on, labelling each
  // run.
  for (bool fast : {false, true}) {
    testing::expectSlicesPlaceAsOnePass(
        [&](const mach::IntroductionSlices& slices) {
          seeding::setGlobalSeed(4);
          ParameterMap options;
          options.set("extreme_output_dim", uint32_t{60});
          options.set("extreme_num_hashes", uint32_t{3});
          auto model = makeV1(100, options);
          model->setIntroductionSlices(slices);
          model->introduceDocuments(source(catalogue), {"title"}, {"body"}, 5U, 1, false, fast,
                                    false, false);
          testing::PlacedClasses placed;
          // The model starts with its 100 classes placed at random.
          for (const auto& [id, buckets] : model->getIndex()->entityToHashes()) {
            // Keeps only ids of 900 and above, leaving out the 100 classes placed when the model
            // was built.
            if (id >= 900) {
              placed[id] = buckets;
            }
          }
          return placed;
        },
        fast ? "fast" : "not fast");
  }
}

TEST(QVMMachClassifierTest, NoDocumentGetsABucketTwice) {
  // 12 buckets with 4 hashes, so a label takes a third of all buckets, and a repeated bucket would
  // be easy to hit if not prevented.
  ParameterMap options;
  options.set("extreme_output_dim", uint32_t{12});
  options.set("extreme_num_hashes", uint32_t{4});
  auto model = makeV1(1, options);
  seeding::setGlobalSeed(5);
  for (uint32_t id = 1; id <= 300; id++) {
    // From the model's two best plus random ones, and random ones only.
    model->introduceLabel({{{"text", docText(id % 9)}}}, id, std::nullopt, id % 2 ? 2 : 4,
                          false, id % 3 == 0);
    const auto& hashes = model->getIndex()->getHashes(id);
    // The set drops repeats, so a size of 4 means the four buckets are distinct.
    ASSERT_EQ(std::set<uint32_t>(hashes.begin(), hashes.end()).size(), 4U) << id;
  }
}

TEST(QVMMachClassifierTest, FeedbackNeedsRlhf) {
  auto [plain, unused] = trainedModel();
  // Without rlhf, upvote throws runtime_error rather than invalid_argument.
  testing::expectThrowWithMessage<std::runtime_error>(
      [&] { plain->upvote({{docText(5), 7}}, 3, 2, 0.01F, 1, 16); },
      "This model was not configured to support rlhf. Please pass {'rlhf': True} in the model "
      "options or call enable_rlhf().");

  auto [model, history] = trainedModel(/*rlhf=*/true);
  ASSERT_TRUE(model->rlhfSampler());
  // Twenty entries, matching the twenty labels trained on.
  EXPECT_EQ(model->rlhfSampler()->samples().size(), 20U);
  ::testing::internal::CaptureStdout();
  // Already enabled, so the call prints a notice and keeps the limit of 1000 documents rather than
  // taking the 1 passed here.
  model->enableRlhf(1, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "rlhf already enabled.\n");
  EXPECT_EQ(model->rlhfSampler()->maxDocs(), 1000U);

  // After upvoting document 5's text toward class 7, that text's best prediction must be 7.
  model->upvote({{docText(5), 7}}, 10, 5, 0.05F, 10, 16);
  auto top = model->predictImpl({{{"text", docText(5)}}}, false, std::nullopt, false)[0];
  ASSERT_FALSE(top.empty());
  EXPECT_EQ(top[0].first, 7U);
  model->associate({{docText(6), docText(8)}}, 4, 5, 5, 0.01F, 1, true, 16);
}

TEST(QVMMachClassifierTest, ForgetKeepsTheBalancingSamplesAndClearingDropsThem) {
  auto [model, history] = trainedModel(/*rlhf=*/true);
  // A reference to the store, so the counts below read it after forget and clearIndex.
  const auto& store = *model->rlhfSampler();
  const uint64_t stored = store.numSamples();
  for (uint32_t d = 0; d < 20; d++) {
    // Forgets every trained label, yet the store keeps every sample, including those for class 5.
    model->forget(d);
  }
  EXPECT_EQ(store.numSamples(), stored);
  EXPECT_EQ(store.samples().count(5), 1U);
  // Feedback on a new document balances with the forgotten ones' samples.
  model->introduceLabel({{{"text", docText(5)}}}, uint32_t{300}, std::nullopt, 0, false, false);
  model->upvote({{docText(6), 300}}, 10, 5, 0.05F, 10, 16);
  // Clearing the index empties the store's samples and its document ids.
  model->clearIndex();
  EXPECT_EQ(store.numSamples(), 0U);
  EXPECT_TRUE(store.docIds().empty());
}

// The predictions of two backends on the twenty documents, ids and scores.
void expectSamePredictions(QVMBackend& expected, QVMBackend& actual) {
  auto batch = docBatch();
  // Top 5 per row. Ids and scores must be exactly equal, not merely close.
  auto a = expected.predictBatch(batch, false, false, 5).ranked.value();
  auto b = actual.predictBatch(batch, false, false, 5).ranked.value();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); i++) {
    ASSERT_FALSE(a[i].empty()) << i;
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
  // Pointer equality: the migration info shares the backend's own classifier and index rather than
  // copies.
  EXPECT_EQ(info.classifier, model->classifier());
  EXPECT_EQ(info.mach_index, model->getIndex());
  EXPECT_EQ(info.text_column, "text");
  EXPECT_EQ(info.feature_hash_range, 1000U);
  ::testing::internal::CaptureStdout();
  QVMMach migrated(info);
  // Migration prints nothing and keeps the decode parameters 4 and 20 set above.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(migrated.defaultTopKToReturn(), 4U);
  EXPECT_EQ(migrated.numBucketsToEval(), 20U);
  expectSamePredictions(*model, migrated);
  ASSERT_TRUE(migrated.balancingSamples());
  // The migrated model receives the store's samples, and there is at least one.
  EXPECT_EQ(migrated.balancingSamples()->numSamples(), model->rlhfSampler()->numSamples());
  EXPECT_GT(migrated.balancingSamples()->numSamples(), 0U);
}

TEST(QVMMachClassifierTest, TemporalRowsEnterTheHistoryOnlyThroughTraining) {
  ColumnDataTypes types{{"user", std::make_shared<CategoricalDataType>()},
                        {"item", std::make_shared<CategoricalDataType>()},
                        {"date", std::make_shared<DateDataType>()},
                        {"label", std::make_shared<CategoricalDataType>(20, "int")}};
  ParameterMap options;
  options.set("rlhf", true);
  options.set("extreme_output_dim", uint32_t{20});
  TabularOptions tabular;
  tabular.feature_hash_range = 1000;
  auto target = std::dynamic_pointer_cast<CategoricalDataType>(types.at("label"));
  // Relates each user to the item column. Such a model refuses distribution, and its rlhf store is
  // still empty after training.
  QVMMachClassifier model(types, {{"user", {std::string("item")}}}, "label", target, 20, true,
                          tabular, std::nullopt, options);
  expectThrowWithMessage<std::invalid_argument>(
      [&] { model.verifyCanDistribute(); },
      "QVM with temporal relationships cannot be trained in a distributed setting.");
  const TempFile rows(
      "user,item,date,label\nu1,i1,2024-01-01,1\nu1,i2,2024-01-02,2\nu2,i1,2024-01-03,3\n");
  model.train(source(rows), 0.01F, 1, {}, nullptr, {}, {}, quiet(), nullptr, ExtraArguments());
  ASSERT_TRUE(model.rlhfSampler());
  EXPECT_TRUE(model.rlhfSampler()->samples().empty());
}

TEST(QVMMachClassifierTest, FacadeChoosesAndMigratesTheFirstVersion) {
  auto facade = [](ParameterMap options, const std::string& type = "int",
                   std::optional<uint64_t> n_classes = 20) {
    options.set("embedding_dimension", uint32_t{8});
    options.set("input_dim", uint32_t{1000});
    ColumnDataTypes types{{"text", std::make_shared<TextDataType>()},
                          {"label", std::make_shared<CategoricalDataType>(n_classes, type)}};
    return std::make_shared<QVM>(types, UserTemporalRelationships{}, "label", ',', std::nullopt,
                                 options);
  };
  ParameterMap v1;
  v1.set("extreme_classification", true);
  v1.set("v1", true);
  auto model = facade(v1);
  EXPECT_TRUE(model->isV1());
  // A v1 model cannot be saved; once migrated to QVMMach it saves.
  expectThrowWithMessage<std::invalid_argument>(
      [&] {
        std::ostringstream out;
        model->save(out);
      },
      "To archive is not supported for v1 mach.");
  model->migrateToMachV2();
  EXPECT_FALSE(model->isV1());
  EXPECT_TRUE(dynamic_cast<const QVMMach*>(&model->backend()));
  std::ostringstream saved;
  model->save(saved);  // the migrated model saves

  ParameterMap plain;
  plain.set("v1", true);
  // "v1" without "extreme_classification" gives a non-v1 backend.
  EXPECT_FALSE(facade(plain)->isV1());  // v1 alone asks for no extreme classifier
  // The type word is checked before the class count.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { facade(v1, "float", std::nullopt); },
      "Invalid categorical type. Must be either 'int' or 'str'.");
}

TEST(QVMMachClassifierTest, OnlyTextModelsConvert) {
  ColumnDataTypes dated{{"when", std::make_shared<DateDataType>()},
                        {"label", std::make_shared<CategoricalDataType>(20, "int")}};
  // A date column with no text column cannot be turned into migration info.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { makeV1(20, ParameterMap(), dated)->getMachInfo(); },
      "Cannot convert non text based models.");
  ColumnDataTypes two_texts{{"a", std::make_shared<TextDataType>()},
                            {"b", std::make_shared<TextDataType>()},
                            {"label", std::make_shared<CategoricalDataType>(20, "int")}};
  auto model = makeV1(20, ParameterMap(), two_texts);
  ::testing::internal::CaptureStderr();
  // Two text columns make the featurizer's block layout unexpected. The debug lines printed to
  // stderr are checked exactly.
  expectThrowWithMessage<std::invalid_argument>([&] { model->getMachInfo(); },
                                                "Unexpected number of blocks in featurizer.");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "n block lists: 3\nblocks in first list: 3\n");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { model->textDatasetConfig(); },
      "Introducing documents can only be used when QVM is configured with a single text input "
      "column and target column. The current model is configured with 2 input columns.");
}

// The old body of a classifier over input (dim `input_dim`) -> sigmoid
// fully connected (dim `buckets`, weights from a fixed formula) with a bucket
// label and a class-id label and a binary cross-entropy; the embedding is
// the input. Pointer records start at 1 (the classifier itself) and type
// records at 2 (1 is the backend's).
std::string oldClassifier(uint32_t input_dim, uint32_t buckets) {
  testing::Bytes b;
  b.u32(0x80000001U);                       // the classifier
  b.u32(0x80000002U).u32(5).str("0.9.0+old");  // the model, old layout
  b.u64(1).u32(0x80000003U);                // inputs
  b.newTypeNewNode(2, "velmora::kesh::nn::ops::Input", 4).str("in").u32(input_dim).u8(1);
  b.u64(0).str("tensor_1");
  b.u64(1).u32(0x80000005U);  // outputs
  b.newTypeNewNode(3, "velmora::kesh::nn::ops::FullyConnected", 6).str("fc");
  b.u32(0x80000007U).u64(buckets).u64(input_dim).u64(buckets).f32(1.0F).u32(4);  // sigmoid
  // The product is promoted to 64 bits before multiplying, for the count and the loop bound alike.
  b.u64(uint64_t{buckets} * input_dim);
  for (uint64_t i = 0; i < uint64_t{buckets} * input_dim; i++) {
    // (i * 7919) % 201 lies in 0 to 200, so weights run from -1 to 1 in hundredths.
    b.f32(static_cast<float>((i * 7919) % 201) / 100.0F - 1.0F);
  }
  b.u64(buckets);
  for (uint32_t i = 0; i < buckets; i++) {
    // Biases cycle through 0, 0.01, 0.02, 0.03, 0.04.
    b.f32(0.01F * static_cast<float>(i % 5));
  }
  b.u32(0).u8(0).u8(0).u8(0).u8(1).u32(7).u32(11).u32(0).u32(0);
  b.u64(2).u32(3).u32(0x80000008U);  // the input, then the appended bucket label
  b.knownTypeNewNode(2, 9).str("buckets").u32(buckets).u8(1);
  b.u64(0).str("tensor_3").str("tensor_2");
  b.u64(2).u32(8).u32(0x8000000AU);  // labels: buckets, then class ids
  b.knownTypeNewNode(2, 11).str("class_ids").u32(4294967295U).u8(1);
  b.u64(0).str("tensor_4");
  b.u64(1).newTypeNewNode(4, "velmora::kesh::nn::loss::BinaryCrossEntropy", 12);
  b.u32(5).u32(8);
  b.u64(1).u32(3).u32(6);          // ops
  b.u64(1).u32(5);                 // ordered computations
  b.u64(1).u32(5).u32(0).u8(1);    // allocation manager
  b.u32(3).str("OLDV1").u64(99);   // steps, id, samples
  b.u32(3);                        // the embedding: the input computation
  b.u8(1).u8(1);                   // freeze flag, no threshold
  return b.bytes();
}

// A version-2 model file of a block-based classifier: the hand-built old
// classifier, then the rest of `v1` (label block, factories, settings,
// store) as the serialisation library writes it. The library numbers types
// per archive, so four types the rest never uses are written first to move
// its numbering past the classifier's, and cut off.
std::string oldV1File(const QVMMachClassifier& v1, uint32_t input_dim) {
  testing::Bytes head;
  // File header, then the backend's polymorphic record: its name, a byte of 1, the current class
  // version and the build string.
  head.u32(2).str(buildVersion());
  head.u32(0x80000001U).str("velmora::automl::qvm::QVMMachClassifier").u8(1);
  head.u32(kQVMMachClassifierClassVersion).str(buildVersion());
  std::ostringstream out;
  std::streamoff start = 0;
  {
    cereal::BinaryOutputArchive archive(out);
    // Four data types the rest never writes, archived first so the library numbers their types
    // before the rest. Their bytes are cut off afterwards.
    std::shared_ptr<DataType> unused[] = {
        std::make_shared<NumericalDataType>(std::make_pair(0.0, 1.0)),
        std::make_shared<DateDataType>(), std::make_shared<SequenceDataType>(),
        std::make_shared<NeighborsDataType>()};
    archive(unused[0], unused[1], unused[2], unused[3]);
    // Offset where the kept part begins; everything before it is dropped at the end.
    start = out.tellp();
    archive(v1.machLabelBlock(), v1.datasetFactory(), v1.preHashedLabelsDatasetFactory(),
            v1.defaultTopKToReturn(), v1.numBucketsToEval(), v1.machSamplingThreshold());
    // A flag of 0 marks a stored sampler, which follows; 1 marks none.
    uint8_t absent = v1.rlhfSampler() ? 0 : 1;
    archive(absent);
    if (v1.rlhfSampler()) {
      archive(*v1.rlhfSampler());
    }
  }
  // Header, then the hand-laid classifier sized to v1's bucket count, then the kept part of the
  // library's output.
  return head.bytes() +
         oldClassifier(input_dim, v1.getIndex()->numBuckets()) + out.str().substr(start);
}

// The backend's class version in an old file, replaced by `version`.
std::string withClassVersion(std::string bytes, uint32_t version) {
  const std::string name = "velmora::automl::qvm::QVMMachClassifier";
  // The class version is the 4 bytes after the name and the single byte that follows it in the
  // header, at the first occurrence of the name.
  bytes.replace(bytes.find(name) + name.size() + 1, 4, testing::Bytes().u32(version).bytes());
  return bytes;
}

void expectRefusedAsIncompatible(const std::string& bytes) {
  std::istringstream refused(bytes);
  // Only the message's prefix is checked, because the version text that follows it varies.
  EXPECT_EQ(testing::messageOf([&] { QVM::load(refused); })
                .rfind("The model you are loading is not compatible with the current version "
                       "of velmora (v",
                       0),
            0U);
}

// Loads a whole old model file, which comes back migrated, predicting as
// `expected` does and keeping the old backend's settings and store.
void expectLoadsMigrated(const std::string& bytes, QVMBackend& expected,
                         const QVMMachClassifier& v1) {
  std::istringstream input(bytes);
  auto loaded = QVM::load(input);
  EXPECT_FALSE(loaded->isV1());
  auto* migrated = dynamic_cast<const QVMMach*>(&loaded->backend());
  ASSERT_TRUE(migrated);
  // Compares predictions with `expected`, while the store's size is compared with `v1`, which may
  // be a different backend.
  expectSamePredictions(expected, loaded->mutableBackend());
  ASSERT_TRUE(migrated->balancingSamples());
  EXPECT_EQ(migrated->balancingSamples()->numSamples(), v1.rlhfSampler()->numSamples());
  EXPECT_EQ(migrated->defaultTopKToReturn(), 4U);
}

TEST(QVMMachClassifierTest, OldFilesLoadMigratedWithIdenticalPredictions) {
  // A backend trained with RLHF, written as an old program wrote it.
  auto [v1, history] = trainedModel(/*rlhf=*/true);
  v1->setDecodeParams(4, 20);
  std::ostringstream written;
  writeLegacyModelFile(written, *v1);
  const std::string bytes = written.str();

  // The old body as it is ...
  std::istringstream first(bytes);
  // Reads the header by hand, then the backend body without migration, so the old backend itself
  // can be inspected.
  serialization::BoundedBinaryInputArchive archive(first);
  uint32_t version = 0;
  std::string build;
  archive(version, build);
  EXPECT_EQ(version, 2U);
  auto old = readLegacyBackend(archive);
  auto* as_v1 = dynamic_cast<QVMMachClassifier*>(old.get());
  ASSERT_TRUE(as_v1);
  EXPECT_EQ(as_v1->defaultTopKToReturn(), 4U);
  EXPECT_EQ(as_v1->numBucketsToEval(), 20U);
  EXPECT_EQ(as_v1->machSamplingThreshold(), v1->machSamplingThreshold());
  EXPECT_EQ(as_v1->getIndex()->entityToHashes(), v1->getIndex()->entityToHashes());
  ASSERT_TRUE(as_v1->rlhfSampler());
  EXPECT_EQ(as_v1->rlhfSampler()->numSamples(), v1->rlhfSampler()->numSamples());
  expectSamePredictions(*v1, *old);
  // ... shares its label block with its labeled factory, so a new index
  // reaches training too.
  const auto& lists = as_v1->datasetFactory()->labeledFeaturizer()->blockLists();
  // The first block of the labeled featurizer's second list is the label block itself, the same
  // object.
  EXPECT_EQ(lists.at(1).blocks().at(0), as_v1->machLabelBlock());

  // ... and the model file, which comes back migrated.
  expectLoadsMigrated(bytes, *v1, *v1);

  // Without a store the file loads without one.
  auto [plain, unused] = trainedModel(/*rlhf=*/false);
  std::ostringstream plainFile;
  writeLegacyModelFile(plainFile, *plain);
  std::istringstream plainInput(plainFile.str());
  auto plainLoaded = QVM::load(plainInput);
  // No store was written, so the migrated backend has none.
  EXPECT_FALSE(dynamic_cast<const QVMMach&>(plainLoaded->backend()).balancingSamples());
  expectSamePredictions(*plain, plainLoaded->mutableBackend());

  // The body of another class version is refused, whatever its build.
  expectRefusedAsIncompatible(withClassVersion(bytes, 4));
}

TEST(QVMMachClassifierTest, HandBuiltOldFilesLoadMigrated) {
  // Settings and store of a trained backend, behind a classifier laid out
  // by hand.
  auto [v1, history] = trainedModel(/*rlhf=*/true);
  v1->setDecodeParams(4, 20);
  // Classifier of input size 1000, the model's feature hash range, laid out by hand.
  const std::string bytes = oldV1File(*v1, 1000);

  std::istringstream first(bytes);
  serialization::BoundedBinaryInputArchive archive(first);
  uint32_t version = 0;
  std::string build;
  archive(version, build);
  auto old = readLegacyBackend(archive);
  auto* as_v1 = dynamic_cast<QVMMachClassifier*>(old.get());
  ASSERT_TRUE(as_v1);
  EXPECT_EQ(as_v1->defaultTopKToReturn(), 4U);
  ASSERT_TRUE(as_v1->rlhfSampler());
  EXPECT_EQ(as_v1->rlhfSampler()->numSamples(), v1->rlhfSampler()->numSamples());
  // The model id written in the hand-laid bytes shows the classifier came from them, not from v1.
  EXPECT_EQ(as_v1->classifier()->model()->modelId(), "OLDV1");
  const auto& lists = as_v1->datasetFactory()->labeledFeaturizer()->blockLists();
  EXPECT_EQ(lists.at(1).blocks().at(0), as_v1->machLabelBlock());

  // Predictions are compared with the old backend just read, since the hand-laid classifier
  // differs from v1's trained one; the store's size is compared with v1's.
  expectLoadsMigrated(bytes, *old, *v1);

  expectRefusedAsIncompatible(withClassVersion(bytes, 4));
}

// Over a batch wider than a slice the model holds one slice's outputs, and
// every row gets what it gets alone.
TEST(QVMMachClassifierTest, LargeBatchesRunInSlices) {
  ParameterMap options;
  // 100000 buckets make each output row large, which makes holding one slice at a time observable.
  options.set("extreme_output_dim", uint32_t{100000});
  options.set("extreme_num_hashes", uint32_t{4});
  seeding::setGlobalSeed(3);
  auto v1 = makeV1(20, options);
  // Ten entities are put in the index before running the helper.
  v1->getIndex()->insertNewEntities({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  testing::expectBatchCallsRunInSlices(
      *v1, [&](const MapInputBatch& batch, const std::vector<uint32_t>& /*labels*/,
               const std::function<void()>& holdsOneSlice) {
        auto embedded = v1->embedding(batch);
        // Checked right after the batch call, while only one slice's outputs should be held.
        holdsOneSlice();
        ASSERT_EQ(embedded.rows, batch.size());
        EXPECT_FALSE(embedded.single);
        ASSERT_EQ(embedded.values.size(), batch.size() * embedded.dim);
        for (size_t row = 0; row < batch.size(); row++) {
          // Each row embedded alone must match its stretch of the batch result exactly, at offset
          // row × dim.
          const auto alone = v1->embedding(MapInputBatch{batch[row]});
          EXPECT_TRUE(std::equal(
              alone.values.begin(), alone.values.end(),
              embedded.values.begin() + static_cast<std::ptrdiff_t>(row * alone.dim)));
        }
      });
}

}  // namespace
}  // namespace velmora::automl::qvm
