/*
 * Tests QVMMach, the extreme-classification model that places each class in an index of hash
 * buckets. A helper builds the model over a text column and an integer categorical label, with
 * extreme classification forced on and a default embedding size. The tests check four things about
 * introducing classes: buckets never repeat within a class, slicing gives the same placement as
 * one pass, and a cached score of generic texts is recomputed only when parameters change. They
 * also cover sampling against the index fill, archive round trips, and slice-by-slice evaluation
 * of large batches.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <optional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/serialize.hpp"
#include "automl/qvm/qvm_mach.hpp"
#include "dataset/data_sources.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/fully_connected_layer.hpp"
#include "kesh/nn/mach_neuron_index.hpp"
#include "kesh/train/computation.hpp"
#include "module/seeding.hpp"
#include "support/mach_catalogues.hpp"
#include "support/test_support.hpp"

namespace velmora::automl::qvm {
namespace {

using testing::expectThrowWithMessage;

// Options are taken by value, so forcing extreme_classification here never changes the caller's
// map. A caller's own embedding_dimension is kept, and 8 is used only when it is absent. The same
// class count sizes both the label column and the target type.
std::unique_ptr<QVMMach> makeMach(uint32_t n_classes, ParameterMap options) {
  ColumnDataTypes types{{"text", std::make_shared<TextDataType>()},
                        {"label", std::make_shared<CategoricalDataType>(n_classes, "int")}};
  options.set("extreme_classification", true);
  if (!options.contains("embedding_dimension")) {
    options.set("embedding_dimension", uint32_t{8});
  }
  TabularOptions tabular;
  // A small hash range keeps the input layer small for these tests.
  tabular.feature_hash_range = 1000;
  return std::make_unique<QVMMach>(types, UserTemporalRelationships{}, "label",
                                   std::make_shared<CategoricalDataType>(n_classes, "int"),
                                   tabular, std::nullopt, options);
}

TEST(QVMMachTest, IntroducedBucketsNeverRepeat) {
  // Random buckets drawn after the model's best ones, and classes made only
  // of random buckets, with and without load balancing, in an index of 12
  // buckets of 4 hashes: 400 classes.
  ParameterMap options;
  // Twelve buckets with four hashes per class. 100 rounds of 4 settings give 400 introductions,
  // each with a new id, hence 400 entities below.
  options.set("extreme_output_dim", uint32_t{12});
  options.set("extreme_num_hashes", uint32_t{4});
  auto mach = makeMach(20, options);
  seeding::setGlobalSeed(5);
  const std::vector<std::pair<uint32_t, bool>> settings{{2, false}, {4, false}, {3, true},
                                                        {4, true}};
  uint32_t id = 0;
  for (int round = 0; round < 100; round++) {
    for (const auto& [random, balance] : settings) {
      // The text cycles through seven words, so many classes share the same input. The third
      // argument is how many of the four buckets are drawn at random; 4 means all of them.
      mach->introduceLabel({{{"text", "w" + std::to_string(id % 7)}}}, id, std::nullopt, random,
                           balance, false);
      id++;
    }
  }
  const auto& placed = mach->getIndex()->entityToHashes();
  ASSERT_EQ(placed.size(), 400U);
  for (const auto& [entity, hashes] : placed) {
    ASSERT_EQ(hashes.size(), 4U);
    // A set of four distinct values shows that no bucket appears twice in one class's list.
    EXPECT_EQ(std::set<uint32_t>(hashes.begin(), hashes.end()).size(), 4U) << entity;
  }
}

TEST(QVMMachTest, IntroductionSlicesChooseTheBucketsOfOnePass) {
  // A class with rows far apart included.
  const testing::TempFile catalogue(testing::sliceCatalogue());
  struct Settings {
    bool fast;
    bool balance;
  };
  for (const auto& settings :
       {Settings{false, false}, Settings{false, true}, Settings{true, true}}) {
    testing::expectSlicesPlaceAsOnePass(
        [&](const mach::IntroductionSlices& slices) {
          // The seed is reset inside the lambda so every slicing the helper tries starts from the
          // same random state as the single pass it is compared with.
          seeding::setGlobalSeed(4);
          ParameterMap options;
          options.set("extreme_output_dim", uint32_t{60});
          options.set("extreme_num_hashes", uint32_t{3});
          auto model = makeMach(100, options);
          model->setIntroductionSlices(slices);
          model->introduceDocuments(std::make_shared<dataset::FileDataSource>(catalogue.path()),
                                    {"title"}, {"body"}, std::nullopt, 1, settings.balance,
                                    settings.fast, false, false);
          // The index map is copied into the helper's type, whose result the helper compares
          // across slicings.
          testing::PlacedClasses placed;
          for (const auto& [id, buckets] : model->getIndex()->entityToHashes()) {
            placed[id] = buckets;
          }
          return placed;
        },
        std::string("fast ") + (settings.fast ? "on" : "off") + ", balancing " +
            (settings.balance ? "on" : "off"));
  }
}

TEST(QVMMachTest, GenericBucketsAreScoredOncePerModelState) {
  // Classes introduced one call at a time with load balancing: the made-up
  // texts are scored once, and again after each change of the model's
  // parameters (a training batch, new parameters), not after calls that
  // leave them (an introduction without balancing, forgetting a class).
  ParameterMap options;
  options.set("extreme_output_dim", uint32_t{200});
  options.set("extreme_num_hashes", uint32_t{4});
  auto mach = makeMach(1000, options);
  seeding::setGlobalSeed(5);
  uint32_t id = 0;
  auto introduce = [&](bool balance) {
    mach->introduceLabel({{{"text", "w" + std::to_string(id) + " v" + std::to_string(id % 5)}}},
                         id, std::nullopt, 0, balance, false);
    id++;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    uint64_t computations;  // after three introductions
  };
  // Expected counts are cumulative. The first three balanced calls compute once (1). An unbalanced
  // introduction and a forget leave the parameters alone (still 1). A training batch adds one (2),
  // and so does writing the parameters back (3).
  const std::vector<Step> steps{
      {"first calls", [] {}, 1},
      {"without balancing between", [&] { introduce(false); }, 1},
      {"forget", [&] { mach->forget(Label{uint32_t{0}}); }, 1},
      {"training batch", [&] { mach->trainBatch({{{"text", "w1 v1"}, {"label", "1"}}}, 0.01F); },
       2},
      {"new parameters", [&] {
         // The parameters are read and written back unchanged, yet the test expects this to count
         // as a new model state.
         auto params = mach->model()->getFlattenedParameters();
         mach->model()->setParameters(params.data(), params.size());
       },
       3},
  };
  for (const auto& step : steps) {
    step.change();
    // Only the first of these three balanced calls per step should compute, so each step adds at
    // most one.
    for (int call = 0; call < 3; call++) {
      introduce(true);
    }
    EXPECT_EQ(mach->genericBucketComputations(), step.computations) << step.what;
  }
}

TEST(QVMMachTest, SamplingFollowsIndexFill) {
  ParameterMap options;
  options.set("extreme_output_dim", uint32_t{1000});
  options.set("extreme_num_hashes", uint32_t{2});
  auto mach = makeMach(20000, options);
  // The last op in execution order is taken to be the output layer; the assertion stops the test
  // if it is not a FullyConnected.
  auto fc = std::dynamic_pointer_cast<kesh::FullyConnected>(
      mach->model()->opExecutionOrder().back());
  ASSERT_TRUE(fc);
  // MACH sampling is on exactly when the output kernel's neuron index is a MachNeuronIndex.
  auto isMach = [&] {
    return std::dynamic_pointer_cast<kesh::MachNeuronIndex>(fc->kernel()->neuronIndex()) !=
           nullptr;
  };
  EXPECT_FALSE(isMach());  // an empty index never samples through itself
  // One class in buckets 3 and 4 means two of the 1000 buckets hold a class. The index is changed
  // directly, so the strategy is refreshed explicitly before the check.
  mach->getIndex()->insert(1, {3, 4});
  mach->updateSamplingStrategy();
  EXPECT_TRUE(isMach());
  // With that fill, threshold 0 turns MACH sampling off and 0.01 turns it back on; setting the
  // threshold alone switches it.
  mach->setMachSamplingThreshold(0);
  EXPECT_FALSE(isMach());
  mach->setMachSamplingThreshold(0.01F);
  EXPECT_TRUE(isMach());
  // Clearing returns to the empty case of the first check.
  mach->clearIndex();
  EXPECT_FALSE(isMach());
}

TEST(QVMMachTest, ArchiveRoundTripKeepsSettingsAndIndex) {
  ParameterMap options;
  options.set("extreme_output_dim", uint32_t{30});
  options.set("extreme_num_hashes", uint32_t{3});
  options.set("mach_index_seed", uint32_t{9});
  auto mach = makeMach(20, options);
  mach->getIndex()->insertNewEntities({1, 2, 3, 4});
  // The two values read back as defaultTopKToReturn 2 and numBucketsToEval 7.
  mach->setDecodeParams(2, 7);
  mach->setMachSamplingThreshold(0.25F);
  // Each call writes and reads fresh bytes, so the direct constructor and the generic factory each
  // get their own archive.
  auto roundTrip = [&] {
    std::stringstream bytes;
    ar::serialize(mach->toArchive(false), bytes);
    return ar::deserialize(bytes);
  };
  QVMMach loaded(*roundTrip());
  EXPECT_EQ(loaded.defaultTopKToReturn(), 2U);
  EXPECT_EQ(loaded.numBucketsToEval(), 7U);
  EXPECT_EQ(loaded.machSamplingThreshold(), 0.25F);
  EXPECT_EQ(loaded.getIndex()->entityToHashes(), mach->getIndex()->entityToHashes());
  EXPECT_EQ(loaded.getIndex()->seed(), 9U);
  // Loading through QVMBackend::fromArchive must also give back the index with its four entities.
  auto again = QVMBackend::fromArchive(*roundTrip());
  EXPECT_EQ(again->getIndex()->numEntities(), 4U);
}

// Over a batch wider than a slice the model holds one slice's outputs, and
// every row gets what it gets alone.
TEST(QVMMachTest, LargeBatchesRunInSlices) {
  ParameterMap options;
  // A very wide output makes one batch's full outputs large, which is what slicing avoids.
  options.set("extreme_output_dim", uint32_t{100000});
  options.set("extreme_num_hashes", uint32_t{4});
  seeding::setGlobalSeed(3);
  auto mach = makeMach(20, options);
  mach->getIndex()->insertNewEntities({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  testing::expectBatchCallsRunInSlices(
      *mach, [&](const MapInputBatch& batch, const std::vector<uint32_t>& labels,
                 const std::function<void()>& holdsOneSlice) {
        // holdsOneSlice is called right after each batched call, so the helper checks what the
        // model holds at that moment.
        auto correct = mach->outputCorrectness(batch, labels, false, std::nullopt);
        holdsOneSlice();
        ASSERT_EQ(correct.size(), batch.size());
        for (size_t row = 0; row < batch.size(); row++) {
          // Each row rerun as a one-row batch must give the same correctness as inside the large
          // batch.
          EXPECT_EQ(correct[row], mach->outputCorrectness(MapInputBatch{batch[row]}, {labels[row]},
                                                          false, std::nullopt)[0]);
        }
        auto activations = mach->predictActivationsBatch(batch, false);
        holdsOneSlice();
        // single is false for a multi-row result and true for one row. Rows are compared by length
        // and then element by element.
        EXPECT_FALSE(activations.single);
        const auto& all = *activations.activations;
        ASSERT_EQ(all.batchSize(), batch.size());
        for (size_t row = 0; row < batch.size(); row++) {
          auto alone = mach->predictActivationsBatch(MapInputBatch{batch[row]}, false);
          EXPECT_TRUE(alone.single);
          const auto& expected = alone.activations->getVector(0);
          const auto& got = all.getVector(row);
          ASSERT_EQ(got.len, expected.len);
          EXPECT_TRUE(std::equal(expected.activations, expected.activations + expected.len,
                                 got.activations));
        }
      });
}

}  // namespace
}  // namespace velmora::automl::qvm
