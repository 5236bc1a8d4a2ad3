/*
 * Tests for the MACH retriever: config validation, training, evaluation and coldstart, save and
 * load, introducing documents with and without load balancing, erase, clear and feedback, and
 * search, rank and ensembles. The helpers build made-up word documents from a fixed seed and wrap
 * them with an id column into column maps, which are fed to the retriever through a one-shot
 * iterator. The Trained fixture seeds globally, builds a config and trains it on 50 such
 * documents. Two pieces of process-wide state are shared: the global seed, which tests set before
 * building or introducing so results repeat, and the kesh::python interrupt hook. Tests install
 * the hook to count checks, erase ids or throw at a chosen check, and must clear it with nullptr
 * afterwards.
 */
#include "mach/mach_retriever.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "data/column_map_iterators.hpp"
#include "automl/qvm/bucket_sampler.hpp"
#include "automl/qvm/mach_common.hpp"
#include "data/columns.hpp"
#include "data/tensor_conversion.hpp"
#include "data/mach_memory.hpp"
#include "data/splade/splade_augmentation.hpp"
#include "data/state.hpp"
#include "dataset/mach/mach_index.hpp"
#include "dataset/uniform_index.hpp"
#include "hashtable/sampled_hash_table.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/fully_connected_layer.hpp"
#include "kesh/nn/mach_neuron_index.hpp"
#include "kesh/nn/neuron_index.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/distributed.hpp"
#include "kesh/train/model.hpp"
#include "mach/mach_config.hpp"
#include "module/seeding.hpp"
#include "support/expansion_model.hpp"
#include "support/test_support.hpp"

namespace velmora::mach {
namespace {

using testing::expectThrowWithMessage;
using testing::messageOf;

// Dimension given to every id column built here. 4294967295 is 2^32 − 1, the largest uint32_t, so
// every id these tests use lies below it.
constexpr uint64_t kIdDim = 4294967295ULL;

// Documents of `words` words drawn from 2,000 made-up words.
std::vector<std::string> makeDocs(size_t count, uint32_t seed, int words = 12) {
  // Each call has its own mt19937 seeded with seed, so the same count, seed and words give the
  // same documents every run, whatever the global seed is.
  std::mt19937 rng(seed);
  std::vector<std::string> docs;
  for (size_t d = 0; d < count; d++) {
    std::string text;
    for (int w = 0; w < words; w++) {
      // Each word is "w" followed by an index in [0, 2000), and only the first word has no leading
      // space; with words = 3 a document could read "w17 w1043 w5". Draws may repeat, so two
      // documents can share words.
      text += (w ? " w" : "w") + std::to_string(dataset::uniformIndex(rng, 2000));
    }
    docs.push_back(text);
  }
  return docs;
}

// Puts texts under textColumn, which defaults to "text" to match smallConfig's textCol, and ids
// under "id" with dimension kIdDim. Rows pair by position, so texts and ids need the same length.
data::ColumnMap docsMap(const std::vector<std::string>& texts, const std::vector<uint32_t>& ids,
                        const std::string& textColumn = "text") {
  return data::ColumnMap({{textColumn, data::ValueColumn<std::string>::make(texts)},
                          {"id", data::ValueColumn<uint32_t>::make(ids, kIdDim)}});
}

// Returns n consecutive ids starting at from; for example iota(3, 500) gives {500, 501, 502}, and
// iota(0) gives an empty vector.
std::vector<uint32_t> iota(uint32_t n, uint32_t from = 0) {
  std::vector<uint32_t> ids(n);
  for (uint32_t i = 0; i < n; i++) {
    ids[i] = from + i;
  }
  return ids;
}

// Iterator over a fixed list of column maps that hands each one out once, in order. restart
// rewinds it, which is what lets several epochs run over the same maps.
class MapsIterator final : public data::ColumnMapIterator {
 public:
  explicit MapsIterator(std::vector<data::ColumnMap> maps) : _maps(std::move(maps)) {}
  std::optional<data::ColumnMap> next() final {
    if (_at == _maps.size()) {
      return std::nullopt;
    }
    // Hands out a copy of the stored map and moves on. Once _at reaches the list's size, next
    // keeps returning nullopt until restart is called.
    return _maps[_at++];
  }
  void restart() final { _at = 0; }
  std::string resourceName() const final { return "maps"; }

 private:
  std::vector<data::ColumnMap> _maps;
  size_t _at = 0;
};

// Wraps a single map in a one-element iterator, the input form that train, evaluate and coldstart
// take.
data::ColumnMapIteratorPtr iterate(data::ColumnMap map) {
  return std::make_shared<MapsIterator>(std::vector<data::ColumnMap>{std::move(map)});
}

// Small settings: words tokenizer, a 64-wide embedding, 20000 text features, and by default 100
// buckets with 4 hashes per id. Tests change buckets and hashes to alter the output layer's
// sparsity and the index's shape.
MachConfig smallConfig(uint64_t buckets = 100, uint64_t hashes = 4) {
  return MachConfig()
      .textCol("text")
      .idCol("id")
      .tokenizer("words")
      .embDim(64)
      .textFeatureDim(20000)
      .nBuckets(buckets)
      .nHashes(hashes);
}

// Training options with verbose turned off so output stays quiet; every other field keeps its
// default.
MachTrainOptions quiet() {
  MachTrainOptions options;
  options.verbose = false;
  return options;
}

// A retriever trained on 50 documents until it finds each by its own text.
struct Trained {
  // A default member initializer runs before the constructor body, so docs exist before the seed
  // is set. makeDocs seeds its own generator with 11, so setGlobalSeed does not change these
  // texts.
  std::vector<std::string> docs = makeDocs(50, 11);
  MachRetrieverPtr retriever;

  explicit Trained(MachConfig config = smallConfig()) {
    // Set before build so each Trained built from the same config starts from the same seeded
    // model.
    seeding::setGlobalSeed(5);
    retriever = config.build();
    // Ids 0 to 49 pair with docs row by row, trained for 10 epochs at learning rate 0.01 with no
    // metrics and no validation data.
    retriever->train(iterate(docsMap(docs, iota(50))), 0.01F, 10, {}, {}, quiet());
  }
};

// Returns the text up to, but not including, the words-th space. Each search starts at at + 1 so
// the space just found is skipped. For "w1 w2 w3" with words = 2, the first find gives 2 and the
// second gives 5, so the result is "w1 w2". With fewer spaces than words, at becomes npos and the
// whole text comes back; words = 0 gives "".
std::string firstWords(const std::string& text, int words) {
  size_t at = 0;
  for (int w = 0; w < words && at != std::string::npos; w++) {
    at = text.find(' ', at + 1);
  }
  return text.substr(0, at);
}

// --- configuration ----------------------------------------------------------

TEST(MachConfigTest, BuildReportsTheFirstMissingSettingInOrder) {
  // Together the three expectations pin the order of checks: a missing id column is reported
  // first, and an invalid output activation is reported before a missing text column.
  expectThrowWithMessage<std::invalid_argument>(
      [] { MachConfig().textCol("t").build(); },
      "Must set the id column of the MachConfig before calling build. This can be done by "
      "calling the `id_col('column name')` method on the MachConfig.");
  expectThrowWithMessage<std::invalid_argument>(
      [] { MachConfig().idCol("id").nBuckets(100).outputActivation("tanh").build(); },
      "Invalid output_act_func \"tanh\". Choose one of \"softmax\" or \"sigmoid\".");
  expectThrowWithMessage<std::invalid_argument>(
      [] { MachConfig().idCol("id").nBuckets(100).build(); },
      "Must set the text column of the MachConfig before calling build. This can be done by "
      "calling the `text_col('column name')` method on the MachConfig.");
  // Only checks that an unknown contextual encoding throws; the message is not pinned. messageOf
  // returns "<no exception>" when nothing is thrown.
  EXPECT_NE(messageOf([] { smallConfig().contextualEncoding("bogus").build(); }),
            "<no exception>");
}

TEST(MachConfigTest, OutputActivationNamesAnyCaseAndLabelFill) {
  // Activation names match in any letter case. Softmax makes the bucket label sum to one, while
  // sigmoid fills ones.
  for (const auto* name : {"SoftMax", "SIGMOID"}) {
    auto retriever = smallConfig().outputActivation(name).build();
    // toArchive(false) leaves out optimizer state. The label columns read back are the bucket
    // column followed by the id column.
    auto tree = retriever->toArchive(false);
    auto labels = data::outputColumnsFromArchive(*tree->get("kesh_label_columns"));
    ASSERT_EQ(labels.size(), 2U);
    EXPECT_EQ(labels[0].indices(), "__buckets__");
    EXPECT_EQ(labels[0].fillType(), std::string(name) == "SoftMax" ? data::ValueFillType::SumToOne
                                                                    : data::ValueFillType::Ones);
    EXPECT_EQ(labels[1].indices(), "id");
  }
}

TEST(MachConfigTest, OutputSparsityFollowsTheBucketCount) {
  // Pairs of bucket count and expected output-layer sparsity. 449 buckets stays dense at 1.0, 450
  // drops to 0.2, 19999 gives 0.01 and 20000 gives 0.005, pinning both edges of each threshold.
  const std::vector<std::pair<uint64_t, float>> cases{
      {449, 1.0F}, {450, 0.2F}, {19999, 0.01F}, {20000, 0.005F}};
  for (const auto& [buckets, sparsity] : cases) {
    // A tiny embedding and feature dimension keep the build cheap. The last op in execution order
    // must cast to FullyConnected, and that op is the output layer.
    auto retriever = smallConfig(buckets).embDim(4).textFeatureDim(16).build();
    auto fc = std::dynamic_pointer_cast<kesh::FullyConnected>(
        retriever->model()->opExecutionOrder().back());
    ASSERT_TRUE(fc);
    EXPECT_FLOAT_EQ(fc->kernel()->sparsity(), sparsity) << buckets;
  }
}

TEST(MachConfigTest, DefaultsBuildAnEmptyRetrieverThatFeaturisesText) {
  // Only the text column, id column and bucket count are set, so the defaults show: 7 hashes per
  // id, 25 buckets evaluated, hash tables frozen after epoch 1, and an input dimension of 100000.
  auto retriever = MachConfig().textCol("text").idCol("id").nBuckets(100).embDim(8).build();
  EXPECT_EQ(retriever->index()->numEntities(), 0U);
  EXPECT_EQ(retriever->index()->numHashes(), 7U);
  EXPECT_EQ(retriever->nBucketsToEval(), 25U);
  EXPECT_EQ(retriever->freezeHashTablesEpoch(), std::optional<uint32_t>(1));
  EXPECT_EQ(retriever->model()->inputDims(), (std::vector<uint32_t>{100000}));
  // Searching an index with no ids still returns one row per query, and each row is empty.
  auto found = retriever->search(docsMap({"hello", "world"}, {1, 2}), 5, false);
  ASSERT_EQ(found.size(), 2U);
  EXPECT_TRUE(found[0].empty());
}

TEST(MachConfigTest, TwoRetrieversGiveATrainedIdTheSameBuckets) {
  // Both retrievers come from one config. After training each sees the same three ids, and every
  // id holds the same 4 buckets in both retrievers.
  auto config = smallConfig();
  auto first = config.build();
  auto second = config.build();
  auto docs = makeDocs(3, 1);
  for (auto& retriever : {first, second}) {
    retriever->train(iterate(docsMap(docs, {7, 8, 9})), 0.01F, 1, {}, {}, quiet());
  }
  for (uint32_t id : {7U, 8U, 9U}) {
    EXPECT_EQ(first->index()->getHashes(id), second->index()->getHashes(id));
    EXPECT_EQ(first->index()->getHashes(id).size(), 4U);
  }
}

// --- training and evaluation ------------------------------------------------

TEST(MachRetrieverTrainTest, TrainsFindsAndEvaluates) {
  // Seeded the same way as Trained, so this model starts from the same state.
  seeding::setGlobalSeed(5);
  auto retriever = smallConfig().build();
  auto docs = makeDocs(50, 11);
  // The repeated "precision@1" is accepted. History keeps a single train_precision@1 entry holding
  // one value per epoch (10 here), plus train_loss and epoch_times.
  auto history = retriever->train(iterate(docsMap(docs, iota(50))), 0.01F, 10,
                                  {"precision@1", "precision@1", "loss"}, {}, quiet());
  ASSERT_EQ(history.count("train_precision@1"), 1U);
  EXPECT_EQ(history.at("train_precision@1").size(), 10U);
  EXPECT_EQ(history.count("train_loss"), 1U);
  EXPECT_EQ(history.count("epoch_times"), 1U);
  EXPECT_EQ(retriever->index()->numEntities(), 50U);

  MachEvaluateOptions evaluateOptions;
  evaluateOptions.verbose = false;
  // Evaluation results come back under a "val_" prefix. The data is the training set itself, so
  // precision@1 of at least 0.9 shows the documents were learned.
  auto evaluated = retriever->evaluate(iterate(docsMap(docs, iota(50))),
                                       {"precision@1", "recall@10", "hash_precision@1", "loss"},
                                       evaluateOptions);
  EXPECT_GE(evaluated.at("val_precision@1").at(0), 0.9F);
  EXPECT_EQ(evaluated.count("val_recall@10"), 1U);
  EXPECT_EQ(evaluated.count("val_hash_precision@1"), 1U);
  EXPECT_EQ(evaluated.count("val_loss"), 1U);

  // A query made of doc 17's full text must return id 17 first.
  auto found = retriever->search(docsMap({docs[17]}, {0}), 3, false);
  ASSERT_EQ(found.size(), 1U);
  ASSERT_FALSE(found[0].empty());
  EXPECT_EQ(found[0][0].first, 17U);
}

TEST(MachRetrieverTrainTest, InvalidMetricNamesLeaveTheIndexUntouched) {
  auto retriever = smallConfig().build();
  auto data = iterate(docsMap(makeDocs(5, 2), iota(5)));
  // The rejected forms are: k of zero, a missing k, a capitalised name, recall without k, loss
  // with k, and a k too large to accept. Each is paired with a valid "loss".
  for (const auto* name : {"precision@0", "precision@", "Precision@1", "recall", "loss@1",
                           "precision@99999999999"}) {
    expectThrowWithMessage<std::invalid_argument>(
        [&] { retriever->train(data, 0.01F, 1, {"loss", name}, {}, quiet()); },
        std::string("Invalid metric '") + name + "'. Please use precision@k, recall@k, or loss.");
    // Checked after every refused call, so metric names are validated before any id from data
    // reaches the index.
    EXPECT_EQ(retriever->index()->numEntities(), 0U) << name;
  }
  MachColdStartOptions coldOptions;
  coldOptions.verbose = false;
  EXPECT_NE(messageOf([&] {
              // Coldstart refuses "recall" without k as well, and still adds no ids; the message
              // is not checked.
              retriever->coldstart(data, {"text"}, {}, 0.01F, 1, {"recall"}, {}, coldOptions);
            }),
            "<no exception>");
  EXPECT_EQ(retriever->index()->numEntities(), 0U);
  // makeMetrics puts the given prefix, here "val_", in front of each metric name.
  auto metrics = retriever->makeMetrics({"precision@10"}, "val_");
  EXPECT_EQ(metrics.count("val_precision@10"), 1U);
}

TEST(MachRetrieverTrainTest, EvaluationNeitherAddsIdsNorRecordsSamples) {
  Trained trained;
  auto& retriever = *trained.retriever;
  // Number of samples in the MACH memory before evaluation; evaluating must not add to it.
  const auto samplesBefore = retriever.state()->machMemory->samples().size();
  MachEvaluateOptions options;
  options.verbose = false;
  EXPECT_EQ(messageOf([&] {
              // Id 500 was never trained, so evaluation refuses it instead of adding it to the
              // index.
              retriever.evaluate(iterate(docsMap({"w1 w2"}, {500})), {"loss"}, options);
            }),
            "Invalid entity in index: 500.");
  // Evaluating the known ids leaves both the entity count and the memory's sample count unchanged.
  retriever.evaluate(iterate(docsMap(trained.docs, iota(50))), {"loss"}, options);
  EXPECT_EQ(retriever.index()->numEntities(), 50U);
  EXPECT_EQ(retriever.state()->machMemory->samples().size(), samplesBefore);
}

TEST(MachRetrieverTrainTest, ColdStartBuildsTextFromStrongAndWeakColumns) {
  seeding::setGlobalSeed(3);
  auto retriever = smallConfig().build();
  auto titles = makeDocs(30, 4);
  auto bodies = makeDocs(30, 5);
  // For each id 0 to 29, title is the strong column and body the weak one; coldstart builds its
  // training text from both.
  data::ColumnMap documents({{"title", data::ValueColumn<std::string>::make(titles)},
                             {"body", data::ValueColumn<std::string>::make(bodies)},
                             {"id", data::ValueColumn<uint32_t>::make(iota(30), kIdDim)}});
  MachColdStartOptions options;
  options.verbose = false;
  // 15 epochs give 15 train_precision@1 values. Afterwards a title alone finds its own id first.
  auto history = retriever->coldstart(iterate(documents), {"title"}, {"body"}, 0.01F, 15,
                                      {"precision@1"}, {}, options);
  EXPECT_EQ(history.at("train_precision@1").size(), 15U);
  EXPECT_EQ(retriever->index()->numEntities(), 30U);
  auto found = retriever->search(docsMap({titles[4]}, {0}), 1, false);
  ASSERT_EQ(found[0].size(), 1U);
  EXPECT_EQ(found[0][0].first, 4U);
  // With the fixed phrase options instead of the variable-length ones.
  options.variable_length.reset();
  // Only checks that a one-epoch coldstart with variable_length cleared runs to the end without
  // throwing.
  retriever->coldstart(iterate(documents), {"title"}, {"body"}, 0.01F, 1, {}, {}, options);
}

TEST(MachRetrieverTrainTest, ColdStartWithExpandedText) {
  // An expansion model over ten vocabulary words; two tokens per text.
  testing::TempFile vocab("[UNK]\n[MASK]\napple\nbanana\ncherry\n##ing\n42\nan\n.\ndate\n");
  testing::TempFile model;
  // Saves the small expansion model from the test support to the temp path, so the splade config
  // can open it by path.
  testing::expansionModel(10)->save(model.path(), false);
  MachColdStartOptions options;
  options.verbose = false;
  // Coldstart takes its text through this splade configuration, built from the model and
  // vocabulary files above.
  options.splade_config = std::make_shared<data::SpladeConfig>(
      model.path(), vocab.path(), 2, std::nullopt, false, 4096, true, 2);
  auto retriever = smallConfig().build();
  data::ColumnMap documents(
      {{"title", data::ValueColumn<std::string>::make({"banana split", "apple pie", "cherry"})},
       {"id", data::ValueColumn<uint32_t>::make({3, 4, 5}, kIdDim)}});
  auto history = retriever->coldstart(iterate(documents), {"title"}, {}, 0.01F, 2, {"loss"}, {},
                                      options);
  // Two epochs record two train_loss values, and all three ids (3, 4 and 5) enter the index.
  EXPECT_EQ(history.at("train_loss").size(), 2U);
  EXPECT_EQ(retriever->index()->numEntities(), 3U);
  options.variable_length.reset();
  // Repeats the coldstart with variable_length cleared; only completion is checked.
  retriever->coldstart(iterate(documents), {"title"}, {}, 0.01F, 1, {}, {}, options);
}

// --- persistence ------------------------------------------------------------

TEST(MachRetrieverFileTest, SaveLoadKeepsIdsScoresAndSettings) {
  // A non-default number of buckets to evaluate (13) and freeze epoch (3) must survive saving and
  // loading.
  Trained trained(smallConfig().nBucketsToEval(13).freezeHashTablesEpoch(3));
  testing::TempFile file;
  for (bool withOptimizer : {false, true}) {
    // Saves to the same path twice, first without and then with optimizer state. Each load must
    // match the original's id buckets, its settings and its search results exactly, and must then
    // still train.
    trained.retriever->save(file.path(), withOptimizer);
    auto loaded = MachRetriever::load(file.path());
    EXPECT_EQ(loaded->index()->entityToHashes(), trained.retriever->index()->entityToHashes());
    EXPECT_EQ(loaded->nBucketsToEval(), 13U);
    EXPECT_EQ(loaded->freezeHashTablesEpoch(), std::optional<uint32_t>(3));
    // One full document and a five-word prefix, so both a learned query and a partial one are
    // compared.
    auto queries = docsMap({trained.docs[0], firstWords(trained.docs[9], 5)}, {0, 0});
    EXPECT_EQ(loaded->search(queries, 5, false), trained.retriever->search(queries, 5, false));
    // The loaded retriever trains on.
    loaded->train(iterate(docsMap(trained.docs, iota(50))), 0.01F, 1, {}, {}, quiet());
  }
}

TEST(MachRetrieverFileTest, BadFilesFailAndSavesNeverDestroyAFile) {
  // A file whose content is not an archive makes load throw. A path that does not exist reports
  // the system error text in the message.
  testing::TempFile file("not an archive");
  EXPECT_ANY_THROW(MachRetriever::load(file.path()));
  EXPECT_EQ(messageOf([] { MachRetriever::load("/nonexistent/mach.bin"); }),
            "Unable to open input file '/nonexistent/mach.bin': No such file or directory");
  auto retriever = smallConfig().build();
  // The support helper checks that a save which fails leaves an existing file as it was.
  testing::expectFailedSaveKeepsTheFile(
      [&](const std::string& path) { retriever->save(path, false); });
}

TEST(MachRetrieverFileTest, ModelAndIndexMustAgreeOnBuckets) {
  auto retriever = smallConfig(100).build();
  auto other = smallConfig(120).build();
  // Copies every key of a 100-bucket retriever's archive except "model", which comes from a
  // 120-bucket one. Constructing from the mixed archive must fail, naming both counts.
  auto tree = ar::Map::make();
  auto original = retriever->toArchive(false);
  for (const auto* key :
       {"state", "text_column", "id_column", "text_transform", "id_to_buckets",
        "add_mach_memory_samples", "kesh_input_columns", "kesh_label_columns",
        "all_kesh_columns", "mach_sampling_threshold", "n_buckets_to_eval"}) {
    tree->set(key, original->get(key));
  }
  tree->set("model", other->model()->toArchive(false));
  // roundTrip writes the tree out and reads it back before the constructor sees it.
  EXPECT_EQ(messageOf([&] { MachRetriever retrieved(*testing::roundTrip(tree)); }),
            "The saved model scores 120 buckets but its MACH index has 100.");
}

// --- introduction -----------------------------------------------------------

data::ColumnMap docsToIntroduce(const std::vector<std::string>& texts,
                                const std::vector<uint32_t>& ids) {
  // Introduction maps name their text column "doc" and pass that name as the strong column, rather
  // than using "text".
  return data::ColumnMap({{"doc", data::ValueColumn<std::string>::make(texts)},
                          {"id", data::ValueColumn<uint32_t>::make(ids, kIdDim)}});
}

TEST(MachRetrieverIntroduceTest, RefusedBatchesAddNothing) {
  auto retriever = smallConfig().build();
  auto docs = makeDocs(4, 3);
  // Varies only the sample count, the number of random hashes and balancing. Weak columns stay
  // empty, augmentation stays off and the last flag stays false.
  auto introduce = [&](std::vector<uint32_t> ids, std::optional<uint32_t> sample,
                       uint32_t random, bool balance) {
    retriever->introduce(docsToIntroduce(docs, ids), {"doc"}, {}, false, sample, random, balance,
                         false);
  };
  // A duplicate inside the batch is refused, and the count staying at 0 shows no row of that batch
  // was added.
  expectThrowWithMessage<std::invalid_argument>([&] { introduce({1, 2, 1, 3}, {}, 0, true); },
                                                "Found duplicate ID 1");
  EXPECT_EQ(retriever->index()->numEntities(), 0U);
  introduce({1, 2, 3, 4}, {}, 0, true);
  EXPECT_EQ(retriever->index()->numEntities(), 4U);
  // An id already in the index also counts as a duplicate. After it, each of three more settings
  // is refused: 5 random hashes when each id has 4, a sample of 3 buckets below 4 hashes, and 101
  // buckets out of 100. The count stays at 4.
  expectThrowWithMessage<std::invalid_argument>([&] { introduce({5, 6, 7, 2}, {}, 0, true); },
                                                "Found duplicate ID 2");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { introduce({5, 6, 7, 8}, {}, 5, true); },
      "n_random_hashes cannot be greater than num hashes.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { introduce({5, 6, 7, 8}, 3U, 0, false); },
      "Sampling from fewer buckets than n_hashes is not supported. If you'd like to introduce "
      "using fewer hashes, please reset the number of hashes for the index.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { introduce({5, 6, 7, 8}, 101U, 0, false); },
      "Cannot sample more buckets than there are in the index.");
  EXPECT_EQ(retriever->index()->numEntities(), 4U);
}

TEST(MachRetrieverIntroduceTest, WithoutBalancingAnIdTakesItsRowsBestBuckets) {
  seeding::setGlobalSeed(9);
  auto retriever = smallConfig().build();
  auto docs = makeDocs(3, 8);
  // Bucket predictions for the same texts, taken before introduce. Without balancing, each
  // introduced id must get exactly its row's predicted buckets.
  auto expected = retriever->predictBuckets(docsMap(docs, {0, 0, 0}), false, std::nullopt, false);
  retriever->introduce(docsToIntroduce(docs, {10, 11, 12}), {"doc"}, {}, false, std::nullopt, 0,
                       false, false);
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(retriever->index()->getHashes(10 + i), expected[i]);
  }
}

// The fullest bucket, the most ids with one bucket set, and how many ids
// are the first found for their own text.
struct Placement {
  // Size of the largest bucket in the index.
  size_t fullest = 0;
  // Highest number of ids that hold one identical sorted bucket set.
  size_t sharingOneSet = 0;
  // Ids whose own text returns them as the top search result.
  size_t foundFirst = 0;
};

// Computes the three measures: the largest bucket over the whole index, the largest count in a map
// keyed by each id's sorted bucket set, and a top-1 search over each id's own text.
Placement placementOf(MachRetriever& retriever, const std::vector<std::string>& docs,
                      const std::vector<uint32_t>& ids) {
  Placement placement;
  for (const auto& bucket : retriever.index()->buckets()) {
    placement.fullest = std::max(placement.fullest, bucket.size());
  }
  std::map<std::vector<uint32_t>, size_t> sets;
  for (uint32_t id : ids) {
    auto buckets = retriever.index()->getHashes(id);
    // Sorted so that the same buckets in a different order count as one set.
    std::sort(buckets.begin(), buckets.end());
    placement.sharingOneSet = std::max(placement.sharingOneSet, ++sets[buckets]);
  }
  const auto found = retriever.search(docsMap(docs, ids), 1, false);
  for (size_t i = 0; i < ids.size(); i++) {
    // A row with no results counts as a miss.
    placement.foundFirst += !found[i].empty() && found[i][0].first == ids[i] ? 1 : 0;
  }
  return placement;
}

TEST(MachRetrieverIntroduceTest, LoadBalancingKeepsUntrainedIdsOutOfOnePile) {
  // A model never trained lights the same few buckets for every text: ids
  // placed by their best scores pile there. With load balancing each id
  // holds at most one of the buckets the model lights for any text, and no
  // two share a whole bucket set; the ids stay the first found for their
  // text at least as often.
  for (uint64_t hashes : {4, 7}) {
    // The balance loop runs false first, so the unbalanced placement is stored here before the
    // balanced one is compared with it.
    std::optional<Placement> unbalanced;
    for (bool balance : {false, true}) {
      // Same seed, documents and config in both runs, so balancing is the only difference.
      seeding::setGlobalSeed(21);
      auto retriever = smallConfig(100, hashes).build();
      auto docs = makeDocs(500, 30);
      retriever->introduce(docsToIntroduce(docs, iota(500)), {"doc"}, {}, false, std::nullopt, 0,
                           balance, false);
      const auto placement = placementOf(*retriever, docs, iota(500));
      if (!balance) {
        unbalanced = placement;
        continue;
      }
      // Balanced placement must give every id its own bucket set and make the fullest bucket
      // smaller than three quarters of the unbalanced one (fullest * 4 < unbalanced * 3; an
      // unbalanced 100 allows at most 74). It must also find at least as many ids first as the
      // unbalanced run, and at least 490 of the 500.
      EXPECT_EQ(placement.sharingOneSet, 1U) << hashes << " hashes";
      EXPECT_LT(placement.fullest * 4, unbalanced->fullest * 3)
          << hashes << " hashes: " << placement.fullest << " vs " << unbalanced->fullest;
      EXPECT_GE(placement.foundFirst, unbalanced->foundFirst) << hashes << " hashes";
      EXPECT_GE(placement.foundFirst, 490U) << hashes << " hashes";
    }
  }
}

TEST(MachRetrieverIntroduceTest, SlicesChooseTheBucketsOfOnePass) {
  // Documents of a name and a text; a batch worked through a document and
  // a row at a time, or in uneven slices, places every id where one pass
  // over the batch does: the loads each id sees follow the batch, not the
  // slice.
  Trained trained(smallConfig(1000, 4));
  // Saved once, so every slice setting starts from a fresh load of the same trained state.
  testing::TempFile saved;
  trained.retriever->save(saved.path(), false);
  const auto names = makeDocs(40, 61);
  std::vector<std::string> texts;
  for (const auto& doc : makeDocs(40, 62)) {
    // Each text repeats its document, adds three fixed words and ends with the document's first
    // six words, so text rows run longer than names.
    texts.push_back(doc + ". " + doc + " w1 w2 w3. " + firstWords(doc, 6));
  }
  const data::ColumnMap batch(
      {{"name", data::ValueColumn<std::string>::make(names)},
       {"text", data::ValueColumn<std::string>::make(texts)},
       {"id", data::ValueColumn<uint32_t>::make(iota(40, 500), kIdDim)}});
  struct Settings {
    bool augment;
    bool balance;
    uint32_t random;
  };
  // Three settings: augmentation with balancing, augmentation without balancing with one random
  // hash, and balancing without augmentation.
  for (const auto& settings :
       {Settings{true, true, 0}, Settings{true, false, 1}, Settings{false, true, 0}}) {
    std::optional<std::map<uint32_t, std::vector<uint32_t>>> onePass;
    // Slice sizes: large enough for a single slice, one document and one row at a time, an uneven
    // 7 and 5, and the default. The first result is the reference that every later one must equal.
    for (const automl::qvm::mach::IntroductionSlices slices :
         {automl::qvm::mach::IntroductionSlices{1000, 100000},
          automl::qvm::mach::IntroductionSlices{1, 1},
          automl::qvm::mach::IntroductionSlices{7, 5},
          // The default: scored rows as in every other call over a batch.
          automl::qvm::mach::IntroductionSlices{}}) {
      // A fresh load and the same seed on every run, so only the slice size changes.
      auto loaded = MachRetriever::load(saved.path());
      auto& retriever = *loaded;
      retriever.setIntroductionSlices(slices);
      seeding::setGlobalSeed(13);
      retriever.introduce(batch, {"name"}, {"text"}, settings.augment, std::nullopt,
                          settings.random, settings.balance, false);
      std::map<uint32_t, std::vector<uint32_t>> placed;
      for (uint32_t id = 500; id < 540; id++) {
        placed[id] = retriever.index()->getHashes(id);
      }
      if (!onePass) {
        onePass = placed;
      } else {
        EXPECT_EQ(placed, *onePass) << slices.documents << " documents, " << slices.rows
                                    << " rows per slice; augmentation " << settings.augment
                                    << ", balancing " << settings.balance;
      }
    }
  }
}

TEST(MachRetrieverIntroduceTest, OutputSamplingFollowsTheShareOfUsedBuckets) {
  // With 1000 buckets and 4 hashes, the type of the output layer's neuron index and its sparsity
  // show how the share of used buckets changes sampling.
  auto retriever = smallConfig(1000, 4).build();
  auto fc = std::dynamic_pointer_cast<kesh::FullyConnected>(
      retriever->model()->opExecutionOrder().back());
  auto usesIndex = [&] {
    return std::dynamic_pointer_cast<kesh::MachNeuronIndex>(fc->kernel()->neuronIndex()) !=
           nullptr;
  };
  auto docs = makeDocs(20, 4);
  // One id holds 4 of the 1000 buckets, a share of 0.004. The output layer samples through the
  // MACH neuron index at that sparsity.
  retriever->introduce(docsToIntroduce({docs[0]}, {0}), {"doc"}, {}, false, std::nullopt, 0,
                       false, false);
  EXPECT_TRUE(usesIndex());
  EXPECT_FLOAT_EQ(fc->kernel()->sparsity(), 0.004F);
  // With 19 more ids, at most 80 of the 1000 buckets are held; the layer no longer uses the MACH
  // neuron index, and its sparsity becomes 0.1.
  retriever->introduce(docsToIntroduce(std::vector<std::string>(docs.begin() + 1, docs.end()),
                                       iota(19, 1)),
                       {"doc"}, {}, false, std::nullopt, 0, false, false);
  EXPECT_FALSE(usesIndex());
  EXPECT_FLOAT_EQ(fc->kernel()->sparsity(), 0.1F);
}

TEST(MachRetrieverIntroduceTest, IntroducedDocumentsAreFound) {
  Trained trained;
  auto& retriever = *trained.retriever;
  auto extra = makeDocs(20, 99);
  // Augmentation on and balancing off. Ids 1000 to 1019 join the 50 trained ones, making 70.
  retriever.introduce(docsToIntroduce(extra, iota(20, 1000)), {"doc"}, {}, true, std::nullopt, 0,
                      false, false);
  EXPECT_EQ(retriever.index()->numEntities(), 70U);
  std::vector<std::string> queries(extra.begin(), extra.begin() + 10);
  // The first ten extra texts are searched. hits counts how many of them list their own id
  // anywhere in their top 10, and at least 7 of 10 must.
  auto found = retriever.search(docsMap(queries, iota(10)), 10, false);
  size_t hits = 0;
  for (uint32_t i = 0; i < 10; i++) {
    for (const auto& [id, score] : found[i]) {
      hits += id == 1000 + i ? 1 : 0;
    }
  }
  EXPECT_GE(hits, 7U);
}

// An interrupt that comes once the sparse-inference tables have begun to
// change stops the call at its next check: the tables hold again what they
// held, stale slots included, and the map adds no id.
TEST(MachRetrieverIntroduceTest, AnInterruptWhileTheSparseTablesChangeUndoesTheMap) {
  Trained trained(smallConfig(1000, 4));
  auto& retriever = *trained.retriever;
  auto fc = std::dynamic_pointer_cast<kesh::FullyConnected>(
      retriever.model()->opExecutionOrder().back());
  // The output layer's LSH neuron index. Its tables must still accept new labels, or the interrupt
  // below would never see them change.
  auto lsh = std::dynamic_pointer_cast<kesh::LshIndex>(fc->kernel()->neuronIndex());
  ASSERT_TRUE(lsh && lsh->insertLabelsWhenNotFound()) << "training froze the tables";
  const auto& table = *lsh->hashTable();
  // Copies of the hash table's data and counters: the state the interrupted call has to leave in
  // place.
  const auto data = table.data();
  const auto counters = table.counters();
  // Several passes of four texts each.
  retriever.setIntroductionSlices({/*documents=*/8, /*rows=*/4});
  // 40 documents in slices of 8 documents and 4 rows take several passes.
  const auto docs = makeDocs(40, 77);
  // Bucket contents and sparse search answers from before the interrupted call, to compare with
  // afterwards.
  const auto buckets = retriever.index()->buckets();
  const auto answers = retriever.search(docsMap(trained.docs, iota(50)), 10, true);

  struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
  };
  // Throws at the first interrupt check that finds the table's data or counters different from the
  // copies, that is, once the table writes have begun.
  kesh::python::setInterruptHook([&] {
    if (table.counters() != counters || table.data() != data) {
      throw Interrupted();
    }
  });
  // Balancing and augmentation are on. The call must throw Interrupted, after which the table,
  // buckets, entity count and sparse answers must all equal their earlier values.
  EXPECT_THROW(retriever.introduce(docsToIntroduce(docs, iota(40, 500)), {"doc"}, {}, true,
                                   std::nullopt, 0, true, false),
               Interrupted);
  // Cleared before further calls, because the hook reads the table and would throw again once it
  // changes.
  kesh::python::setInterruptHook(nullptr);
  EXPECT_EQ(table.counters(), counters);
  EXPECT_EQ(table.data(), data);
  EXPECT_EQ(retriever.index()->numEntities(), 50U);
  EXPECT_EQ(retriever.index()->buckets(), buckets);
  EXPECT_EQ(retriever.search(docsMap(trained.docs, iota(50)), 10, true), answers);

  // The same call with no hook adds all 40 ids and changes the table, showing that the interrupted
  // call had reached the table writes.
  retriever.introduce(docsToIntroduce(docs, iota(40, 500)), {"doc"}, {}, true, std::nullopt, 0,
                      true, false);
  EXPECT_EQ(retriever.index()->numEntities(), 90U);
  EXPECT_NE(table.data(), data);
}

// The interrupt check runs Python code (signal handlers), and with it other
// threads' calls: an id of the map being introduced that such code erases
// ends up absent, and the map's other ids go in and are found through
// sparse inference, whichever check the erase comes at. A failure after the
// erase takes the map's other ids out and leaves the erased one out.
TEST(MachRetrieverIntroduceTest, AnIdErasedAtAnInterruptCheckEndsUpAbsent) {
  Trained trained(smallConfig(1000, 4));
  testing::TempFile file;
  // Saved once; every run loads a fresh copy, so each erase point starts from the same state.
  trained.retriever->save(file.path(), false);
  const auto docs = makeDocs(16, 77);
  const auto ids = iota(16, 500);
  const auto load = [&] {
    auto retriever = MachRetriever::load(file.path());
    // Several passes of four texts each.
    retriever->setIntroductionSlices({/*documents=*/8, /*rows=*/4});
    return retriever;
  };
  // A first run only counts the interrupt checks of a whole introduction; the later runs try each
  // check number in turn.
  size_t checks = 0;
  {
    auto retriever = load();
    kesh::python::setInterruptHook([&] { checks++; });
    retriever->introduce(docsToIntroduce(docs, ids), {"doc"}, {}, true, std::nullopt, 0, true,
                         false);
  }
  // 16 documents in slices of 8 documents and 4 rows must give more than 8 checks.
  ASSERT_GT(checks, 8U);
  struct Failed : std::runtime_error {
    Failed() : std::runtime_error("failed") {}
  };
  std::vector<size_t> erasedAt;
  // For each check number at, id 500 is erased there if it is already in the index. In the failing
  // variant the hook also throws at the next check.
  for (size_t at = 1; at <= checks; at++) {
    SCOPED_TRACE(at);
    for (const bool fails : {false, true}) {
      auto retriever = load();
      bool erased = false;
      size_t calls = 0;
      kesh::python::setInterruptHook([&] {
        calls++;
        // The erase happens only once 500 is in the index, so erased stays false at checks before
        // it is placed.
        if (calls == at && retriever->index()->contains(500)) {
          retriever->erase({500});
          erased = true;
        }
        if (fails && calls == at + 1) {
          throw Failed();
        }
      });
      if (fails) {
        // When at equals checks there is no later check to throw at, so that failing case is
        // skipped. Otherwise the throw must take out every introduced id, leaving the 50 trained
        // ones.
        if (at < checks) {
          EXPECT_THROW(retriever->introduce(docsToIntroduce(docs, ids), {"doc"}, {}, true,
                                            std::nullopt, 0, true, false),
                       Failed);
          EXPECT_EQ(retriever->index()->numEntities(), 50U);
        }
        continue;
      }
      EXPECT_NO_THROW(retriever->introduce(docsToIntroduce(docs, ids), {"doc"}, {}, true,
                                           std::nullopt, 0, true, false));
      kesh::python::setInterruptHook(nullptr);
      // With no failure, 500 is present only if it was not erased. The count is 66 (50 trained
      // plus 16 introduced), or 65 with 500 erased.
      EXPECT_EQ(retriever->index()->contains(500), !erased);
      EXPECT_EQ(retriever->index()->numEntities(), erased ? 65U : 66U);
      if (erased) {
        erasedAt.push_back(at);
      }
      // Each other id is found by its own text through sparse inference.
      const std::vector<std::string> others(docs.begin() + 1, docs.end());
      // others holds docs 1 to 15, so row d is expected to contain ids[d + 1], i.e. 501 + d.
      const auto found = retriever->search(docsMap(others, iota(15)), 10, true);
      for (size_t d = 0; d < others.size(); d++) {
        EXPECT_TRUE(std::any_of(found[d].begin(), found[d].end(),
                                [&](const auto& hit) { return hit.first == ids[d + 1]; }))
            << d;
      }
    }
    kesh::python::setInterruptHook(nullptr);
  }
  // From the check after it was placed on, to the last.
  ASSERT_FALSE(erasedAt.empty());
  // The erase can happen from some check after the first through the last. The size equation shows
  // those checks form one unbroken run: a front of 3 with 10 checks needs 8 entries.
  EXPECT_GT(erasedAt.front(), 1U);
  EXPECT_EQ(erasedAt.back(), checks);
  EXPECT_EQ(erasedAt.size(), checks - erasedAt.front() + 1);
}

// Calls that change a retriever run one at a time, but a model that shares
// its index (set_index) may take ids out of the index wherever an
// introduction runs Python code. Documents of 50 words enter the sparse
// tables as 3 windows each, and passes of 4 texts end inside documents, so
// the check before a pass may see the id of a document whose windows are
// half in the tables erased: its remaining windows stay out, no list the
// erase freed is read, and every id erased at any check ends up absent,
// from the index and from sparse answers, after save and load too.
TEST(MachRetrieverIntroduceTest, IdsErasedThroughTheIndexAtEveryCheckEndUpAbsent) {
  Trained trained(smallConfig(1000, 4));
  testing::TempFile file;
  trained.retriever->save(file.path(), false);
  // 50-word documents, which reach the sparse tables as several windows each.
  const auto docs = makeDocs(12, 77, /*words=*/50);
  const auto ids = iota(12, 500);
  const auto load = [&] {
    auto retriever = MachRetriever::load(file.path());
    retriever->setIntroductionSlices({/*documents=*/8, /*rows=*/4});
    return retriever;
  };
  const auto introduce = [&](MachRetriever& retriever) {
    retriever.introduce(docsToIntroduce(docs, ids), {"doc"}, {}, true, std::nullopt, 0, true,
                        false);
  };
  size_t checks = 0;
  {
    auto retriever = load();
    kesh::python::setInterruptHook([&] { checks++; });
    introduce(*retriever);
    kesh::python::setInterruptHook(nullptr);
  }
  // 12 documents must give more than 12 checks.
  ASSERT_GT(checks, 12U);
  std::vector<size_t> everyIdErasedAt;
  for (size_t at = 1; at <= checks; at++) {
    SCOPED_TRACE(at);
    auto retriever = load();
    std::set<uint32_t> erased;
    size_t calls = 0;
    // At check at, every introduced id already in the index is erased directly through the index,
    // not through the retriever's erase, and recorded in erased.
    kesh::python::setInterruptHook([&] {
      if (++calls != at) {
        return;
      }
      for (uint32_t id : ids) {
        if (retriever->index()->contains(id)) {
          retriever->index()->erase(id);
          erased.insert(id);
        }
      }
    });
    EXPECT_NO_THROW(introduce(*retriever));
    kesh::python::setInterruptHook(nullptr);
    for (uint32_t id : ids) {
      // Each id is absent exactly when it was erased at the check.
      EXPECT_EQ(retriever->index()->contains(id), erased.count(id) == 0) << id;
    }
    EXPECT_EQ(retriever->index()->numEntities(), 50 + ids.size() - erased.size());
    auto fc = std::dynamic_pointer_cast<kesh::FullyConnected>(
        retriever->model()->opExecutionOrder().back());
    auto lsh = std::dynamic_pointer_cast<kesh::LshIndex>(fc->kernel()->neuronIndex());
    ASSERT_TRUE(lsh && lsh->insertLabelsWhenNotFound());
    // Every label stored in the table stays below 1000, the bucket count.
    EXPECT_LT(lsh->hashTable()->maxStoredLabel(), 1000U);
    const auto found = retriever->search(docsMap(docs, ids), 10, true);
    for (const auto& row : found) {
      for (const auto& [id, score] : row) {
        EXPECT_EQ(erased.count(id), 0U) << id;
      }
    }
    testing::TempFile again;
    retriever->save(again.path(), false);
    // Saving and reloading gives the same sparse answers, so the erased state persists.
    EXPECT_EQ(MachRetriever::load(again.path())->search(docsMap(docs, ids), 10, true), found);
    if (erased.size() == ids.size()) {
      everyIdErasedAt.push_back(at);
    }
  }
  // Every id is placed before the sparse-table pass, whose checks come last.
  ASSERT_GE(everyIdErasedAt.size(), 4U);
  // The run of checks where all ids are erased must end at the last check and have no gaps, just
  // as with the single id above.
  EXPECT_EQ(everyIdErasedAt.back(), checks);
  EXPECT_EQ(everyIdErasedAt.size(), checks - everyIdErasedAt.front() + 1);
}

TEST(MachRetrieverIntroduceTest, GenericBucketsAreScoredOncePerModelState) {
  // Documents handed over one map at a time: the made-up texts are scored
  // on the first call with load balancing and again only once the model's
  // parameters changed; a call without load balancing scores none; a
  // loaded retriever scores its own.
  Trained trained;
  auto& retriever = *trained.retriever;
  auto extra = makeDocs(12, 31);
  // Counts introductions. Each call takes text next mod 12 and id 5000 + next, so every call
  // brings a new id.
  uint32_t next = 0;
  auto introduceOne = [&](MachRetriever& target, bool balance) {
    target.introduce(docsToIntroduce({extra.at(next % extra.size())}, {5000 + next}), {"doc"}, {},
                     true, std::nullopt, 0, balance, false);
    next++;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    uint64_t computations;  // after three introductions
  };
  // Total generic-bucket computations after each step's three balanced introductions: 1 after the
  // first calls, still 1 after an unbalanced call, 2 after upvote changes parameters, still 2
  // after erase (which changes only the index), and 3 after training.
  const std::vector<Step> steps{
      {"first calls", [] {}, 1},
      {"without balancing between", [&] { introduceOne(retriever, false); }, 1},
      {"upvote", [&] { retriever.upvote(docsMap({trained.docs[3]}, {3}), 2, 2, 0.01F, 1, 10); },
       2},
      {"erase", [&] { retriever.erase({4}); }, 2},
      {"train", [&] {
         // Ids 10000 to 10049 are new, so training adds 50 ids that reuse the trained texts.
         retriever.train(iterate(docsMap(trained.docs, iota(50, 10000))), 0.01F, 1, {}, {},
                         quiet());
       },
       3},
  };
  for (const auto& step : steps) {
    step.change();
    for (int call = 0; call < 3; call++) {
      introduceOne(retriever, true);
    }
    EXPECT_EQ(retriever.genericBucketComputations(), step.computations) << step.what;
  }
  testing::TempFile file;
  retriever.save(file.path(), false);
  auto loaded = MachRetriever::load(file.path());
  // A loaded retriever starts at zero computations, and two balanced calls in a row compute only
  // once.
  EXPECT_EQ(loaded->genericBucketComputations(), 0U);
  introduceOne(*loaded, true);
  introduceOne(*loaded, true);
  EXPECT_EQ(loaded->genericBucketComputations(), 1U);
}

TEST(MachRetrieverIntroduceTest, ARepeatedTextCostsAFewLookupsPerSetTried) {
  // A trained retriever whose index holds 20,000 more ids (about 800 in
  // each bucket), saved and loaded. 200 documents of one text, introduced
  // with load balancing, each take a set no other id holds; finding it
  // compares the buckets of at most one id per set tried, not the ids of a
  // bucket.
  Trained trained;
  // 20,000 extra ids, 100000 to 119999, inserted directly. At 4 hashes each over 100 buckets that
  // is 80,000 placements, about 800 per bucket.
  std::unordered_set<uint32_t> crowd;
  for (uint32_t id = 0; id < 20000; id++) {
    crowd.insert(100000 + id);
  }
  trained.retriever->index()->insertNewEntities(crowd);
  testing::TempFile file;
  trained.retriever->save(file.path(), false);
  std::atomic<uint64_t> comparisons{0};
  auto loaded = MachRetriever::load(file.path());
  auto& index = *loaded->index();
  // While the atomic is set, the index counts bucket-set comparisons into it; passing nullptr
  // afterwards stops the counting.
  index.countBucketSetComparisons(&comparisons);
  const auto ids = iota(200, 5000);
  // 200 copies of doc 7's text, with ids 5000 to 5199.
  loaded->introduce(docsToIntroduce(std::vector<std::string>(ids.size(), trained.docs[7]), ids),
                    {"doc"}, {}, true, std::nullopt, 0, true, false);
  index.countBucketSetComparisons(nullptr);
  EXPECT_GT(comparisons.load(), 0U);
  // The bound is one comparison per set tried, at most kMaxBucketSetsTried per introduced id.
  EXPECT_LE(comparisons.load(), ids.size() * automl::qvm::mach::kMaxBucketSetsTried);
  // Counts how many ids hold each sorted bucket set across the whole index. Each introduced id's
  // set must have exactly one holder.
  std::map<std::vector<uint32_t>, size_t> holders;
  for (const auto& [id, hashes] : index.entityToHashes()) {
    auto set = hashes;
    std::sort(set.begin(), set.end());
    holders[set]++;
  }
  for (uint32_t id : ids) {
    auto set = index.getHashes(id);
    std::sort(set.begin(), set.end());
    EXPECT_EQ(holders[set], 1U) << id;
  }
}

// --- erase, clear, feedback -------------------------------------------------

// The ids found for each text, over every bucket, dense and sparse.
std::set<uint32_t> idsFoundFor(MachRetriever& retriever, const std::vector<std::string>& texts) {
  std::set<uint32_t> found;
  for (bool sparse : {false, true}) {
    // Asks for up to 1000 results per text, dense and then sparse, and collects every id that
    // appears.
    for (const auto& row : retriever.search(docsMap(texts, iota(texts.size())), 1000, sparse)) {
      for (const auto& [id, score] : row) {
        found.insert(id);
      }
    }
  }
  return found;
}

size_t rowsNaming(const data::ColumnMap& samples, uint32_t id) {
  // Counts the rows whose id column equals id.
  auto ids = samples.getValueColumn<uint32_t>("id");
  size_t rows = 0;
  for (size_t row = 0; row < ids->numRows(); row++) {
    rows += ids->value(row) == id ? 1 : 0;
  }
  return rows;
}

TEST(MachRetrieverFeedbackTest, EraseChangesOnlyTheIndex) {
  Trained trained;
  auto& retriever = *trained.retriever;
  auto& memory = *retriever.state()->machMemory;
  // The memory's ids, together with a check that it has samples for id 1; both are compared again
  // after the erase.
  const auto rememberedIds = memory.ids();
  ASSERT_EQ(memory.samples().count(1), 1U);
  const auto before = retriever.search(docsMap({trained.docs[10]}, {0}), 3, false);

  // Erasing {1, 999, 2} throws at 999. The assertions after it show that 1 was already erased and
  // 2 was not.
  expectThrowWithMessage<std::invalid_argument>([&] { retriever.erase({1, 999, 2}); },
                                                "Invalid entity in index: 999.");
  EXPECT_FALSE(retriever.index()->contains(1));
  EXPECT_TRUE(retriever.index()->contains(2));  // after the unknown id
  // The model and the samples are untouched: an id the erased one shared
  // no query with scores as before, and the erased id's samples are drawn.
  EXPECT_EQ(retriever.search(docsMap({trained.docs[10]}, {0}), 3, false), before);
  EXPECT_EQ(memory.ids(), rememberedIds);
  // Balancing samples drawn 500 at a time still contain rows for the erased id 1.
  EXPECT_GT(rowsNaming(*memory.getBalancingSamples(500), 1), 0U);

  // Feedback that balances with every remembered id, the erased one too,
  // trains and never brings the erased id back.
  const std::string query = firstWords(trained.docs[3], 6);
  // Upvotes the query towards id 40, then associates a new phrase with doc 25's text. Both use the
  // remembered samples, which still include id 1.
  retriever.upvote(docsMap({query}, {40}), 16, 200, 0.01F, 5, 8);
  auto text = [](std::vector<std::string> texts) {
    return data::ColumnMap({{"text", data::ValueColumn<std::string>::make(std::move(texts))}});
  };
  retriever.associate(text({"completely new phrase"}), text({trained.docs[25]}), 4, 16, 200,
                      0.01F, 5, true, 8);
  EXPECT_EQ(retriever.search(docsMap({query}, {0}), 1, false)[0].at(0).first, 40U);
  EXPECT_EQ(retriever.search(docsMap({"completely new phrase"}, {0}), 1, false)[0].at(0).first,
            25U);
  auto found = idsFoundFor(retriever, trained.docs);
  EXPECT_EQ(found.count(1), 0U);
  // 49 is the 50 trained ids minus the erased 1, gathered over both dense and sparse searches.
  EXPECT_EQ(found.size(), 49U);
}

TEST(MachRetrieverFeedbackTest, FeedbackAfterClearBalancesWithTheEarlierSamples) {
  // 100 buckets: the output layer evaluates every bucket; 1000: after the
  // clear the few introduced ids hold so few buckets that the output layer
  // evaluates only those, and the balancing samples name buckets outside
  // them.
  for (uint64_t buckets : {100, 1000}) {
    SCOPED_TRACE(buckets);
    Trained trained(smallConfig(buckets, 4));
    auto& retriever = *trained.retriever;
    const auto& memory = *retriever.state()->machMemory;
    const auto rememberedIds = memory.ids();
    // clear empties the index but keeps the memory's ids, so the earlier samples are still there
    // for balancing.
    retriever.clear();
    EXPECT_EQ(retriever.index()->numEntities(), 0U);
    EXPECT_TRUE(retriever.search(docsMap({trained.docs[2]}, {0}), 5, false)[0].empty());
    EXPECT_EQ(memory.ids(), rememberedIds);
    // Id 2 went with the clear, so an upvote towards it is refused.
    EXPECT_EQ(messageOf([&] { retriever.upvote(docsMap({"w1"}, {2}), 1, 1, 0.01F, 1, 10); }),
              "Invalid entity in index: 2.");

    auto fresh = makeDocs(2, 123);
    // Two fresh ids after the clear. The upvote then moves the query from 500 to 501 while
    // balancing with samples of the cleared ids.
    retriever.introduce(docsToIntroduce(fresh, {500, 501}), {"doc"}, {}, false, std::nullopt, 0,
                        false, false);
    const std::string query = firstWords(fresh[0], 6);
    ASSERT_EQ(retriever.search(docsMap({query}, {0}), 1, false)[0].at(0).first, 500U);
    retriever.upvote(docsMap({query}, {501}), 16, 1, 0.01F, 5, 8);
    EXPECT_EQ(retriever.search(docsMap({query}, {0}), 1, false)[0].at(0).first, 501U);
    // Only the two fresh ids come back for any old text, so feedback brought back none of the
    // cleared ids.
    EXPECT_EQ(idsFoundFor(retriever, trained.docs), (std::set<uint32_t>{500, 501}));
  }
}

TEST(MachRetrieverFeedbackTest, UpvoteNeedsBalancingSamplesOnlyWhenAskedFor) {
  auto retriever = smallConfig().build();
  auto docs = makeDocs(2, 6);
  // Introduce records no balancing samples here: an upvote asking for 0 samples runs, and one
  // asking for 1 is refused.
  retriever->introduce(docsToIntroduce(docs, {1, 2}), {"doc"}, {}, false, std::nullopt, 0, true,
                       false);
  retriever->upvote(docsMap({docs[0]}, {2}), 4, 0, 0.01F, 1, 10);
  expectThrowWithMessage<std::runtime_error>(
      [&] { retriever->upvote(docsMap({docs[0]}, {2}), 4, 1, 0.01F, 1, 10); },
      "Cannot call associate before training, coldstarting, or introducing documents.");
}

TEST(MachRetrieverFeedbackTest, UpvoteMovesTheIdToTheTop) {
  Trained trained;
  auto& retriever = *trained.retriever;
  const std::string query = firstWords(trained.docs[3], 6);
  ASSERT_EQ(retriever.search(docsMap({query}, {0}), 1, false)[0].at(0).first, 3U);
  // Pairs the query with id 40. Afterwards 40 is top-1 for the query, and doc 10's text still
  // finds id 10.
  retriever.upvote(docsMap({query}, {40}), 16, 10, 0.01F, 5, 8);
  EXPECT_EQ(retriever.search(docsMap({query}, {0}), 1, false)[0].at(0).first, 40U);
  // Other documents are still found.
  EXPECT_EQ(retriever.search(docsMap({trained.docs[10]}, {0}), 1, false)[0].at(0).first, 10U);
}

TEST(MachRetrieverFeedbackTest, AssociateMovesTheSourceTowardsTheTarget) {
  Trained trained;
  auto& retriever = *trained.retriever;
  const std::string source = "completely new phrase";
  const auto target = trained.docs[25];
  auto text = [](std::vector<std::string> texts) {
    return data::ColumnMap({{"text", data::ValueColumn<std::string>::make(std::move(texts))}});
  };
  // Associates the source phrase with the target text; afterwards the source's top answer is the
  // target's id, 25.
  retriever.associate(text({source}), text({target}), 4, 16, 10, 0.01F, 5, true, 8);
  EXPECT_EQ(retriever.search(docsMap({source}, {0}), 1, false)[0].at(0).first, 25U);
  // Sources and targets pair by row: a count that differs is refused
  // before anything trains (more sources were once dropped without a word).
  const auto before = retriever.search(docsMap({source, target}, {0, 0}), 5, false);
  expectThrowWithMessage<std::invalid_argument>(
      [&] { retriever.associate(text({}), text({target}), 4, 1, 0, 0.01F, 1, true, 200); },
      "Expected one target per source, but found 0 sources and 1 targets.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] {
        retriever.associate(text({source, "another new phrase"}), text({target}), 4, 16, 0,
                            0.5F, 5, true, 8);
      },
      "Expected one target per source, but found 2 sources and 1 targets.");
  EXPECT_EQ(retriever.search(docsMap({source, target}, {0, 0}), 5, false), before);
}

// An interrupt hook that counts its calls and the threads making them, and
// throws at call `throwAt` (0: never). Removed again when it goes.
struct CountingInterrupt {
  struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
  };
  // Number of hook calls so far.
  size_t calls = 0;
  // Distinct threads that called the hook.
  std::set<std::thread::id> threads;

  explicit CountingInterrupt(size_t throwAt = 0) {
    // The hook captures this, so the object must outlive it. The destructor clears the hook, and
    // copying is deleted so no second object can share or clear it.
    kesh::python::setInterruptHook([this, throwAt] {
      threads.insert(std::this_thread::get_id());
      // Pre-increment makes throwAt 1 throw on the first call. throwAt 0 never matches, because
      // calls is at least 1 after the increment.
      if (++calls == throwAt) {
        throw Interrupted();
      }
    });
  }
  ~CountingInterrupt() { kesh::python::setInterruptHook(nullptr); }
  CountingInterrupt(const CountingInterrupt&) = delete;
  CountingInterrupt& operator=(const CountingInterrupt&) = delete;
};

TEST(MachRetrieverFeedbackTest, AnInterruptStopsFeedbackBetweenBatches) {
  // Upvote and associate check before every training batch: interrupted at
  // the check after one epoch's batches, a two-epoch call leaves the
  // model's parameters exactly as the same call of one epoch does.
  Trained trained;
  testing::TempFile file;
  trained.retriever->save(file.path(), false);
  const std::string query = firstWords(trained.docs[3], 6);
  auto text = [](std::vector<std::string> texts) {
    return data::ColumnMap({{"text", data::ValueColumn<std::string>::make(std::move(texts))}});
  };
  const std::vector<std::pair<std::string, std::function<void(MachRetriever&, uint32_t)>>>
      calls{
          {"upvote",
           [&](MachRetriever& r, uint32_t epochs) {
             // Upvotes two queries, towards ids 40 and 41.
             r.upvote(docsMap({query, trained.docs[7]}, {40, 41}), 16, 20, 0.01F, epochs, 8);
           }},
          {"associate",
           [&](MachRetriever& r, uint32_t epochs) {
             r.associate(text({"completely new phrase", query}),
                         text({trained.docs[25], trained.docs[26]}), 4, 16, 20, 0.01F, epochs,
                         true, 8);
           }},
      };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    auto once = MachRetriever::load(file.path());
    // Step count before the call; the difference afterwards gives the batches of one epoch.
    const uint32_t stepsBefore = once->model()->trainSteps();
    size_t checksOfOneEpoch = 0;
    {
      CountingInterrupt counting;
      seeding::setGlobalSeed(9);
      call(*once, 1);
      // Checks made during one full epoch. Throwing at the next check stops a two-epoch call right
      // after its first epoch.
      checksOfOneEpoch = counting.calls;
    }
    const uint32_t batches = once->model()->trainSteps() - stepsBefore;
    ASSERT_GT(batches, 1U);
    // At least one check per batch.
    ASSERT_GE(checksOfOneEpoch, batches);

    auto interrupted = MachRetriever::load(file.path());
    {
      CountingInterrupt counting(checksOfOneEpoch + 1);
      seeding::setGlobalSeed(9);
      // Same seed, interrupted at check checksOfOneEpoch + 1. Only the calling thread ran the
      // hook.
      EXPECT_THROW(call(*interrupted, 2), CountingInterrupt::Interrupted);
      EXPECT_EQ(counting.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
    // Same number of steps and identical flattened parameters as the one-epoch call.
    EXPECT_EQ(interrupted->model()->trainSteps() - stepsBefore, batches);
    EXPECT_EQ(interrupted->model()->getFlattenedParameters(),
              once->model()->getFlattenedParameters());
  }
}

// --- search, rank, ensembles ------------------------------------------------

TEST(MachRetrieverSearchTest, SearchAndRankEdgeCases) {
  Trained trained;
  auto& retriever = *trained.retriever;
  auto queries = docsMap({trained.docs[5], trained.docs[6]}, {0, 0});
  // k = 0 gives empty rows. A k of 1000 returns fewer than 1000 results here, and an empty query
  // map returns no rows at all.
  for (const auto& row : retriever.search(queries, 0, false)) {
    EXPECT_TRUE(row.empty());
  }
  auto wide = retriever.search(queries, 1000, false);
  EXPECT_LT(wide[0].size(), 1000U);
  EXPECT_TRUE(retriever.search(docsMap({}, {}), 5, false).empty());

  // Three queries with two candidate sets are refused.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { retriever.rank(docsMap({"a", "b", "c"}, {0, 0, 0}), {{1}, {2}}, 5, false); },
      "Number of queries must match number of candidate sets.");
  // With k nullopt, every candidate is kept and ranked, and an empty candidate set gives an empty
  // row. k = 1 cuts the row to one.
  auto ranked = retriever.rank(queries, {{5, 6, 7}, {}}, std::nullopt, false);
  ASSERT_EQ(ranked.size(), 2U);
  EXPECT_EQ(ranked[0].size(), 3U);
  EXPECT_EQ(ranked[0][0].first, 5U);
  EXPECT_TRUE(ranked[1].empty());
  EXPECT_EQ(retriever.rank(queries, {{5, 6, 7}, {6}}, 1U, false)[0].size(), 1U);
  // rank scores the same way search does.
  const auto best = retriever.search(queries, 1, false)[1].at(0);
  // Ranking the best search hit on its own yields exactly the score search gave it.
  EXPECT_DOUBLE_EQ(retriever.rank(queries, {{}, {best.first}}, 1U, false)[1][0].second,
                   best.second);
}

TEST(MachRetrieverSearchTest, EnsemblesSumBucketScores) {
  Trained trained;
  auto retriever = trained.retriever;
  std::vector<std::string> queries{trained.docs[1], trained.docs[2],
                                   firstWords(trained.docs[3], 4)};
  // With a single retriever, the ensemble's top id matches plain search, and its score is four
  // times the search score (four is smallConfig's hashes per id). A search score of 0.2 would give
  // 0.8.
  auto ensemble = MachRetriever::ensembleSearch({retriever}, queries, 5);
  auto single = retriever->search(docsMap(queries, {0, 0, 0}), 5, false);
  ASSERT_EQ(ensemble.size(), 3U);
  for (size_t q = 0; q < 3; q++) {
    ASSERT_FALSE(ensemble[q].empty());
    EXPECT_EQ(ensemble[q][0].first, single[q][0].first);
    EXPECT_NEAR(ensemble[q][0].second, single[q][0].second * 4, 1e-5);
    // One query at a time gives the same answer.
    EXPECT_EQ(MachRetriever::ensembleSearch({retriever}, {queries[q]}, 5)[0], ensemble[q]);
  }
  // Two copies of one retriever double every score.
  auto doubled = MachRetriever::ensembleRank({retriever, retriever}, {queries[0]}, {{1, 2, 3}}, 3);
  // One copy, for comparison: the doubled ensemble must keep the same order with twice each score.
  auto once = MachRetriever::ensembleRank({retriever}, {queries[0]}, {{1, 2, 3}}, 3);
  ASSERT_EQ(doubled[0].size(), 3U);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(doubled[0][i].first, once[0][i].first);
    EXPECT_NEAR(doubled[0][i].second, 2 * once[0][i].second, 1e-6);
  }
  // Three queries with one candidate set are refused, and so is the unknown candidate id 777.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { MachRetriever::ensembleRank({retriever}, queries, {{1}}, 3); },
      "Number of candidate sets and queries must match.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { MachRetriever::ensembleRank({retriever}, {queries[0]}, {{1, 777}}, 3); },
      "Invalid entity in index: 777.");
  // Mixing a retriever that reads a "query" column with one that reads "text" throws; only that is
  // checked.
  auto otherColumn = smallConfig().textCol("query").build();
  EXPECT_NE(messageOf([&] { MachRetriever::ensembleSearch({retriever, otherColumn}, queries, 3); }),
            "<no exception>");
}

TEST(MachRetrieverSearchTest, EnsemblesCheckForInterruptsOnTheCallingThread) {
  // Several queries: the retrievers score them one after the other, each
  // pass checked; one query: the retrievers run in parallel, and the check
  // runs once before them. An interrupt ends either call.
  Trained trained;
  testing::TempFile file;
  trained.retriever->save(file.path(), false);
  // The trained retriever and a loaded copy of it.
  const std::vector<MachRetrieverPtr> retrievers{trained.retriever,
                                                 MachRetriever::load(file.path())};
  const std::vector<std::vector<std::string>> queryLists{
      {trained.docs[1], trained.docs[2], trained.docs[3]}, {trained.docs[1]}};
  for (const auto& queries : queryLists) {
    SCOPED_TRACE(queries.size());
    // Every query gets the same candidates, {1, 2, 3}.
    const CandidateSets candidates(queries.size(), {1, 2, 3});
    const std::vector<std::function<void()>> calls{
        [&] { MachRetriever::ensembleSearch(retrievers, queries, 5); },
        [&] { MachRetriever::ensembleRank(retrievers, queries, candidates, 5); }};
    for (const auto& call : calls) {
      {
        CountingInterrupt counting;
        call();
        // Three queries mean one check per retriever, two in all; a single query means one check.
        // Every check runs on the calling thread.
        EXPECT_EQ(counting.calls, queries.size() == 1 ? 1U : retrievers.size());
        EXPECT_EQ(counting.threads, std::set<std::thread::id>{std::this_thread::get_id()});
      }
      // Throwing at the first check ends either call.
      CountingInterrupt interrupting(1);
      EXPECT_THROW(call(), CountingInterrupt::Interrupted);
    }
  }
}

// A batch larger than a slice: the same answers as one query at a time, and
// the model never holds more than a slice's outputs.
TEST(MachRetrieverSearchTest, LargeBatchesRunInSlicesWithTheSameAnswers) {
  // 100,000 buckets: slices of 83 rows.
  Trained trained(smallConfig(100000).embDim(16));
  auto retriever = trained.retriever;
  // Rows per slice come from the model; at 100,000 buckets this is 83.
  const size_t perSlice = automl::qvm::mach::rowsPerSlice(*retriever->model());
  // Other texts, then the documents' own texts (rows 100 to 149, the middle
  // slice), then their first words (across the last two slices).
  std::vector<std::string> queries = makeDocs(100, 12);
  // After 100 unrelated texts come the 50 documents at rows 100 to 149, then their 50 prefixes,
  // for n = 200.
  queries.insert(queries.end(), trained.docs.begin(), trained.docs.end());
  for (const auto& doc : trained.docs) {
    queries.push_back(firstWords(doc, 5));
  }
  const size_t n = queries.size();
  // 200 > 2 × 83 = 166, so each call runs at least three slices.
  ASSERT_GT(n, 2 * perSlice);
  const std::vector<uint32_t> zeros(n, 0);
  // Batch size of the model's first output tensor: the rows it holds after a call.
  auto heldRows = [&] { return retriever->model()->outputs().at(0)->tensor()->batchSize(); };

  CandidateSets candidates(n);
  for (size_t q = 0; q < n; q++) {
    // Two candidates from ids 0 to 49 per query; for example q = 10 gives {10, 73 % 50} = {10,
    // 23}.
    candidates[q] = {static_cast<uint32_t>(q % 50), static_cast<uint32_t>((q * 7 + 3) % 50)};
  }
  for (bool sparse : {false, true}) {
    auto searched = retriever->search(docsMap(queries, zeros), 5, sparse);
    EXPECT_LE(heldRows(), perSlice);
    auto ranked = retriever->rank(docsMap(queries, zeros), candidates, 1U, sparse);
    EXPECT_LE(heldRows(), perSlice);
    auto buckets = retriever->predictBuckets(docsMap(queries, zeros), sparse, 3, true);
    EXPECT_LE(heldRows(), perSlice);
    ASSERT_EQ(searched.size(), n);
    ASSERT_EQ(ranked.size(), n);
    ASSERT_EQ(buckets.size(), n);
    for (size_t q = 0; q < n; q++) {
      const auto one = docsMap({queries[q]}, {0});
      // Every row of a batched call must equal the single-query call, so slicing leaves answers
      // unchanged.
      EXPECT_EQ(searched[q], retriever->search(one, 5, sparse)[0]) << q;
      EXPECT_EQ(ranked[q], retriever->rank(one, {candidates[q]}, 1U, sparse)[0]) << q;
      EXPECT_EQ(buckets[q], retriever->predictBuckets(one, sparse, 3, true)[0]) << q;
    }
    // The documents are found by their own texts (48 of 50 in the top 5
    // when this was written; training runs on several threads).
    size_t found = 0;
    for (uint32_t d = 0; d < 50; d++) {
      for (const auto& [id, score] : searched[100 + d]) {
        found += id == d ? 1 : 0;
      }
    }
    // Counts the documents whose own id appears among the top 5 for their own text.
    EXPECT_GE(found, 40U);
  }

  // The same retriever twice as an ensemble. The model still holds at most one slice, and each row
  // is checked against a single-query ensemble call.
  auto ensemble = MachRetriever::ensembleSearch({retriever, retriever}, queries, 5);
  EXPECT_LE(heldRows(), perSlice);
  auto ensembleRanked = MachRetriever::ensembleRank({retriever}, queries, candidates, 2);
  ASSERT_EQ(ensemble.size(), n);
  ASSERT_EQ(ensembleRanked.size(), n);
  for (size_t q = 0; q < n; q++) {
    EXPECT_EQ(ensemble[q],
              MachRetriever::ensembleSearch({retriever, retriever}, {queries[q]}, 5)[0])
        << q;
    EXPECT_EQ(ensembleRanked[q],
              MachRetriever::ensembleRank({retriever}, {queries[q]}, {candidates[q]}, 2)[0])
        << q;
  }
}

}  // namespace
}  // namespace velmora::mach
