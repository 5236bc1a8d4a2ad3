/*
 * Tests Trainer's training and validation loops on small models. They cover how
 * gradient_update_interval groups batches into parameter updates, callback hooks and early stop,
 * and validation cadence. They also cover the distributed communication hook, the log lines
 * written, interrupt checks, metric names, and the streaming entry points fed by a data::Loader or
 * a dataset::DatasetLoader. Doubles defined here count metric records, record which hooks ran,
 * capture the log in a temporary file, script the communication hook, and produce fixed rows from
 * memory. Most checks read trainSteps, epochs and the history map that train returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/column_map.hpp"
#include "data/column_map_iterators.hpp"
#include "data/columns.hpp"
#include "data/loader.hpp"
#include "data/transformations/pipeline.hpp"
#include "dataset/data_sources.hpp"
#include "dataset/dataset_loader.hpp"
#include "dataset/featurizer.hpp"
#include "kesh/train/distributed.hpp"
#include "kesh/train/metrics.hpp"
#include "kesh/train/trainer.hpp"
#include "module/logging.hpp"
#include "module/seeding.hpp"
#include "train_test_support.hpp"

namespace velmora::kesh {
namespace {

using testing::dataset;
using testing::messageOf;
using testing::smallModel;

// Counts the samples it records; its value is that count.
class CountingMetric final : public metrics::Metric {
 public:
  // fetch_add keeps each record counted even if several threads record at once.
  void record(uint32_t /*index_in_batch*/) final { _count.fetch_add(1); }
  void reset() final { _count.exchange(0); }
  float value() const final { return static_cast<float>(_count.load()); }
  // Zero is the worst value and a higher count is better.
  float worst() const final { return 0; }
  bool betterThan(float a, float b) const final { return a > b; }

 private:
  std::atomic<uint64_t> _count{0};
};

// Records which hooks ran; optionally stops training at one (epoch, batch).
class RecordingCallback final : public callbacks::Callback {
 public:
  // The (epoch, batch within epoch) at whose batch end training is asked to stop; empty means
  // never.
  std::optional<std::pair<uint32_t, uint32_t>> stopAt;
  uint32_t trainBegins = 0, trainEnds = 0, epochBegins = 0, epochEnds = 0, batchEnds = 0,
           beforeUpdates = 0, batchInEpoch = 0;

  void onTrainBegin() final { trainBegins++; }
  void onTrainEnd() final { trainEnds++; }
  void onEpochBegin() final {
    epochBegins++;
    batchInEpoch = 0;
  }
  void onEpochEnd() final { epochEnds++; }
  void beforeUpdate() final { beforeUpdates++; }
  void onBatchEnd() final {
    batchEnds++;
    // The epoch is read from the model, and the batch index counts from 0 and is reset at each
    // epoch begin. For example, (1, 0) stops after the first batch of the second epoch.
    if (stopAt && stopAt->first == getModel()->epochs() && stopAt->second == batchInEpoch) {
      getTrainState()->stopTraining();
    }
    batchInEpoch++;
  }
};

// Reads the log lines written while alive.
class LogCapture {
 public:
  explicit LogCapture(const std::string& /*name*/) : _path(_file.path()) {
    // Routes log output to the temporary file with the pattern "%v" for as long as the capture
    // lives; the destructor restores the default pattern and no file.
    logging::setup(false, _path, "info", "%v", 0);
  }
  ~LogCapture() { logging::setup(false, "", "info", logging::kDefaultPattern, 0); }

  std::vector<std::string> lines() const {
    // Flushes first, so lines still buffered by the logger reach the file before it is read.
    logging::flush();
    std::ifstream file(_path);
    std::vector<std::string> all;
    for (std::string line; std::getline(file, line);) {
      all.push_back(line);
    }
    return all;
  }

  std::vector<std::string> matching(const std::string& pattern) const {
    const std::regex regex(pattern);
    std::vector<std::string> found;
    for (const auto& line : lines()) {
      if (std::regex_match(line, regex)) {
        found.push_back(line);
      }
    }
    return found;
  }

 private:
  // Declared before _path, so it is built first and the constructor's _file.path() reads a
  // constructed member.
  testing::TempFile _file;
  std::string _path;
};

TEST(TrainerTest, UpdateIntervalSetsStepsAndMetricBatches) {
  auto model = smallModel();
  Trainer trainer(model, std::nullopt, /*gradient_update_interval=*/3);
  auto counter = std::make_shared<CountingMetric>();
  auto recorder = std::make_shared<RecordingCallback>();
  // Ten batches with an update every three batches: updates follow batches 3, 6 and 9, and batch
  // 10 never updates.
  auto history = trainer.train(dataset(10, 4), 0.01F, 1, {{"count", counter}}, std::nullopt, {},
                               std::nullopt, false, {recorder}, false, /*verbose=*/false);
  EXPECT_EQ(model->trainSteps(), 3U);
  EXPECT_EQ(recorder->beforeUpdates, 3U);
  EXPECT_EQ(recorder->batchEnds, 10U);
  ASSERT_EQ(history["count"].size(), 1U);
  EXPECT_EQ(history["count"][0], 12.0F);  // three update batches of four rows
  EXPECT_EQ(history["epoch_times"].size(), 1U);
  EXPECT_EQ(model->epochs(), 1U);
}

// Each refusal is checked on its own: an interval larger than the batch count, an interval of 0 at
// construction, a logging interval of 0, and fewer label batches than data batches.
TEST(TrainerTest, IntervalsThatCannotWorkAreRefused) {
  auto model = smallModel();
  Trainer trainer(model, std::nullopt, 3);
  EXPECT_EQ(messageOf([&] { trainer.train(dataset(2), 0.01F, 1, {}, std::nullopt, {},
                                          std::nullopt, false, {}, false, false); }),
            "Error: gradient_update_interval (3) exceeds num_batches (2). Model parameters will "
            "not be updated under this condition.");
  EXPECT_EQ(messageOf([&] { Trainer(model, std::nullopt, 0); }),
            "gradient_update_interval must be at least 1.");
  Trainer everyBatch(model, std::nullopt, 1);
  EXPECT_EQ(messageOf([&] { everyBatch.train(dataset(2), 0.01F, 1, {}, std::nullopt, {},
                                             std::nullopt, false, {}, false, false, 0U); }),
            "logging_interval must be at least 1.");
  LabeledDataset unequal = dataset(3);
  unequal.second.pop_back();
  EXPECT_EQ(messageOf([&] { everyBatch.train(unequal, 0.01F, 1, {}, std::nullopt, {},
                                             std::nullopt, false, {}, false, false); }),
            "Data and labels must have same number of batches.");
}

TEST(TrainerTest, StopInALaterEpochEndsTheCallWithoutTrainEnd) {
  auto model = smallModel();
  Trainer trainer(model, std::nullopt, 1);
  auto counter = std::make_shared<CountingMetric>();
  auto recorder = std::make_shared<RecordingCallback>();
  // Epoch 0 trains all 5 batches and epoch 1 stops after its first, giving 6 steps. The stopped
  // epoch still gets a time and an epoch-end hook and is counted by the model, but gets no metric
  // value and no train-end hook.
  recorder->stopAt = std::make_pair(1U, 0U);
  auto history = trainer.train(dataset(5), 0.01F, 3, {{"count", counter}}, std::nullopt, {},
                               std::nullopt, false, {recorder}, false, false);
  EXPECT_EQ(history["epoch_times"].size(), 2U);
  EXPECT_EQ(history["count"].size(), 1U);  // the stopped pass writes no metrics
  EXPECT_EQ(recorder->trainBegins, 1U);
  EXPECT_EQ(recorder->trainEnds, 0U);
  EXPECT_EQ(recorder->epochEnds, 2U);
  EXPECT_EQ(model->epochs(), 2U);
  EXPECT_EQ(model->trainSteps(), 6U);
}

TEST(TrainerTest, ZeroEpochsStillBindsAndCallsTrainHooks) {
  auto model = smallModel();
  Trainer trainer(model, std::nullopt, 1);
  auto recorder = std::make_shared<RecordingCallback>();
  // With zero epochs, no epoch runs and the history is empty, yet the callback is bound to the
  // model and both train hooks run once.
  auto history = trainer.train(dataset(2), 0.01F, 0, {}, std::nullopt, {}, std::nullopt, false,
                               {recorder}, false, false);
  EXPECT_TRUE(history.empty());
  EXPECT_EQ(recorder->trainBegins, 1U);
  EXPECT_EQ(recorder->trainEnds, 1U);
  EXPECT_EQ(recorder->getModel(), model);

  // Bound to one model, the callback refuses another before any hook runs.
  Trainer other(smallModel(), std::nullopt, 1);
  auto fresh = std::make_shared<RecordingCallback>();
  // The second callback is already bound to the first model. The whole list is bound before any
  // hook runs, so the fresh callback never sees onTrainBegin.
  EXPECT_EQ(messageOf([&] { other.train(dataset(2), 0.01F, 1, {}, std::nullopt, {}, std::nullopt,
                                        false, {fresh, recorder}, false, false); }),
            "Cannot bind callback to new model.");
  EXPECT_EQ(fresh->trainBegins, 0U);
}

TEST(TrainerTest, ValidationCadence) {
  // Ten batches validated every 4 steps give 3 validations; every 5 steps give 2.
  for (auto [steps, expected] : {std::pair<uint32_t, size_t>{4, 3}, {5, 2}}) {
    auto model = smallModel();
    Trainer trainer(model, std::nullopt, 1);
    auto history = trainer.train(dataset(10), 0.01F, 1, {}, dataset(2),
                                 {{"val_count", std::make_shared<CountingMetric>()}}, steps,
                                 false, {}, false, false);
    EXPECT_EQ(history["val_times"].size(), expected) << steps;
    // Validation metrics are reset after each validation.
    for (float count : history["val_count"]) {
      // The validation set is 2 batches of 4 rows, so each validation counts 8 samples; a larger
      // count would mean the metric kept an earlier validation's records.
      EXPECT_EQ(count, 8.0F);
    }
  }
}

TEST(TrainerTest, ValidatingNoBatchesStillRecordsEveryMetric) {
  auto model = smallModel();
  Trainer trainer(model, std::nullopt, 1);
  const auto& labels = model->labels()[0];
  const auto& output = model->outputs()[0];
  metrics::MetricMap metricMap = {
      {"acc", std::make_shared<metrics::CategoricalAccuracy>(output, labels)},
      {"loss", std::make_shared<metrics::LossMetric>(model->losses()[0])}};
  // With no batches, accuracy still reports 0, loss reports NaN, and one validation time is
  // recorded.
  auto history = trainer.validate(LabeledDataset{}, metricMap, false, false);
  ASSERT_EQ(history["acc"].size(), 1U);
  EXPECT_EQ(history["acc"][0], 0.0F);
  EXPECT_TRUE(std::isnan(history["loss"].at(0)));
  EXPECT_EQ(history["val_times"].size(), 1U);
}

// A scripted communication hook. It zeroes the gradients it is handed, caps training at a fixed
// batch count, and replaces every broadcast metric value with 42, optionally adding an extra value
// so the count no longer matches.
class ScriptedComm final : public DistributedComm {
 public:
  uint64_t batches = 5;
  uint32_t communicated = 0;
  bool wrongLength = false;

  void communicate(const ModelPtr& model) final {
    communicated++;
    // Whatever the hook leaves in the gradients is what the update applies.
    auto gradients = model->getFlattenedGradients();
    for (float& g : gradients) {
      g = 0;
    }
    model->setFlattenedGradients(gradients.data(), gradients.size());
  }
  uint64_t minNumBatches(uint64_t /*num_batches*/) final { return batches; }
  std::vector<std::pair<std::string, float>> broadcastMetrics(
      std::vector<std::pair<std::string, float>> values) final {
    if (wrongLength) {
      values.emplace_back("extra", 1.0F);
    }
    for (auto& [name, value] : values) {
      value = 42.0F;
    }
    return values;
  }
};

TEST(TrainerTest, CommunicationHookSetsBatchesGradientsAndMetrics) {
  LogCapture log("comm");
  auto model = smallModel();
  const auto before = model->getFlattenedParameters();
  Trainer trainer(model, std::nullopt, 1);
  auto comm = std::make_shared<ScriptedComm>();
  // The hook caps training at 5 of the 10 local batches, so 5 updates run and each is preceded by
  // one communicate call.
  auto history = trainer.train(dataset(10), 0.01F, 1,
                               {{"count", std::make_shared<CountingMetric>()}}, std::nullopt, {},
                               std::nullopt, false, {}, false, false, std::nullopt, comm);
  EXPECT_EQ(comm->communicated, 5U);
  EXPECT_EQ(model->trainSteps(), 5U);
  // Zeroed gradients under fresh Adam moments leave the parameters as they were.
  EXPECT_EQ(model->getFlattenedParameters(), before);
  // History keeps the broadcast value, 42, while the log line keeps the local count, 20, from 5
  // batches of 4 rows.
  EXPECT_EQ(history["count"], (std::vector<float>{42.0F}));
  // The closing line shows the local value and the batches trained.
  EXPECT_EQ(log.matching(R"(train \| epoch 0 \| train_steps 5 \| count=20  \| train_batches 5 \| time \d+\.\d{3}s)")
                .size(),
            1U);

  comm->wrongLength = true;
  EXPECT_EQ(messageOf([&] {
              // An extra broadcast value makes the metric count disagree, and train throws.
              trainer.train(dataset(10), 0.01F, 1, {{"count", std::make_shared<CountingMetric>()}},
                            std::nullopt, {}, std::nullopt, false, {}, false, false, std::nullopt,
                            comm);
            }),
            "The number of metric values must match the number of metrics.");

  comm->wrongLength = false;
  comm->batches = 11;  // more than the local batches: refused before any is trained
  const uint32_t steps = model->trainSteps();
  EXPECT_EQ(messageOf([&] {
              trainer.train(dataset(10), 0.01F, 1, {}, std::nullopt, {}, std::nullopt, false, {},
                            false, false, std::nullopt, comm);
            }),
            "The communication hook's min_num_batches returned 11 but this process has only 10 "
            "batches: it must return at most the count it is given.");
  // The refusal happens before any batch, so the step count is unchanged.
  EXPECT_EQ(model->trainSteps(), steps);
}

// A prediction made between a batch's backward pass and its update (a
// callback's beforeUpdate or the hook's communicate, written in Python, may
// predict with the model being trained) puts the tensors of its own rows in
// the model; the batch's train metrics are those of the batch all the same.
class PredictsOneRow final : public callbacks::Callback, public DistributedComm {
 public:
  // Chooses whether the prediction runs in the callback's beforeUpdate or in the hook's
  // communicate; the other path does nothing.
  bool inCallback = false;

  void beforeUpdate() final {
    if (inCallback) {
      predict(*getModel());
    }
  }
  void communicate(const ModelPtr& model) final {
    if (!inCallback) {
      predict(*model);
    }
  }
  // Passes the batch count and the metric values through unchanged, so only the prediction differs
  // from a plain run.
  uint64_t minNumBatches(uint64_t num_batches) final { return num_batches; }
  std::vector<std::pair<std::string, float>> broadcastMetrics(
      std::vector<std::pair<std::string, float>> values) final {
    return values;
  }

 private:
  static void predict(Model& model) {
    // One dense-mode row of 20 dimensions, the input width of smallModel.
    model.forward({testing::sparseRows(1, 20, 3, 99)}, /*use_sparsity=*/false);
  }
};

TEST(TrainerTest, TrainMetricsAreTheBatchsWhateverPredictsBeforeItsUpdate) {
  testing::SingleThread deterministicSums;
  auto run = [](const std::shared_ptr<PredictsOneRow>& predicts) {
    // The same seed gives each run the same initial weights, so histories can be compared exactly.
    seeding::setGlobalSeed(7);
    auto model = smallModel();
    Trainer trainer(model, std::nullopt, 1);
    const metrics::MetricMap metricMap = {
        {"acc", std::make_shared<metrics::CategoricalAccuracy>(model->outputs()[0],
                                                               model->labels()[0])},
        {"loss", std::make_shared<metrics::LossMetric>(model->losses()[0])}};
    std::vector<callbacks::CallbackPtr> hooks;
    DistributedCommPtr comm;
    if (predicts) {
      hooks.push_back(predicts);
      comm = predicts;
    }
    // Six batches of 8 rows over 3 epochs, so each metric has three history values.
    return trainer.train(dataset(6, 8), 0.05F, 3, metricMap, std::nullopt, {}, std::nullopt,
                         false, hooks, false, /*verbose=*/false, std::nullopt, comm);
  };
  const History plain = run(nullptr);
  ASSERT_EQ(plain.at("acc").size(), 3U);
  // Loss must change across epochs, so the comparison below is made on a model that actually
  // trains.
  ASSERT_NE(plain.at("loss").front(), plain.at("loss").back());
  for (const bool inCallback : {true, false}) {
    auto predicts = std::make_shared<PredictsOneRow>();
    predicts->inCallback = inCallback;
    const History interrupted = run(predicts);
    EXPECT_EQ(interrupted.at("acc"), plain.at("acc")) << inCallback;
    EXPECT_EQ(interrupted.at("loss"), plain.at("loss")) << inCallback;
  }
}

TEST(TrainerTest, LogLinesOfBatchesUpdatesIntervalsPassesAndValidation) {
  LogCapture log("lines");
  auto model = smallModel();
  // With an update every two batches over four batches, updates follow batches 2 and 4.
  Trainer trainer(model, std::nullopt, 2);
  // A logging interval of 1 writes a train line after every batch as well as the closing one.
  trainer.train(dataset(4), 0.01F, 1, {{"count", std::make_shared<CountingMetric>()}},
                dataset(1), {}, std::nullopt, false, {}, false, false, /*logging_interval=*/1U);

  // Four batch lines and two update lines.
  EXPECT_EQ(log.matching(R"(func train_on_batch \| epoch 0 \| train_steps [0-2] \| train_batches [0-3] \| time \d+ ms)")
                .size(),
            4U);
  EXPECT_EQ(log.matching(R"(func update_parameter \| epoch 0 \| train_steps [12] \| train_batches [13] \| time \d+ ms)")
                .size(),
            2U);
  // Batches 2 and 3 both end at step count 1 (batch 3 does not update).
  EXPECT_EQ(log.matching(R"(train \| epoch 0 \| train_steps 1 \| count=\d+ )").size(), 2U);
  EXPECT_EQ(log.matching(R"(train \| epoch 0 \| train_steps [02] \| count=\d+ )").size(), 2U);
  // The closing line counts 8 samples: two update batches of 4 rows.
  EXPECT_EQ(log.matching(R"(train \| epoch 0 \| train_steps 2 \| count=8  \| train_batches 4 \| time \d+\.\d{3}s)")
                .size(),
            1U);
  // Validation runs once after training, at step 2, with no metrics to print.
  EXPECT_EQ(log.matching(R"(validate \| epoch 0 \| train_steps 2 \|  \| val_batches 1 \| time \d+\.\d{3}s)")
                .size(),
            1U);
}

TEST(TrainerTest, InterruptCheckStopsAfterTheBatchUpdate) {
  struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
  };
  int calls = 0;
  // The hook throws on its second call, which comes after the second batch's update, so training
  // ends with 2 steps and no finished epoch.
  python::setInterruptHook([&calls] {
    if (++calls == 2) {
      throw Interrupted();
    }
  });
  auto model = smallModel();
  Trainer trainer(model, std::nullopt, 1, python::CtrlCCheck{});
  EXPECT_THROW(trainer.train(dataset(10), 0.01F, 1, {}, std::nullopt, {}, std::nullopt, false,
                             {}, false, false),
               Interrupted);
  // Removes the hook so later code is not interrupted.
  python::setInterruptHook(nullptr);
  EXPECT_EQ(model->trainSteps(), 2U);
  EXPECT_EQ(model->epochs(), 0U);

  // Without an installed hook the check does nothing.
  trainer.train(dataset(3), 0.01F, 1, {}, std::nullopt, {}, std::nullopt, false, {}, false,
                false);
  // Without a hook, three more batches train normally, bringing the total to 5 steps.
  EXPECT_EQ(model->trainSteps(), 5U);
}

TEST(TrainerTest, MetricNamesAreCheckedValidationFirst) {
  auto model = smallModel();
  Trainer trainer(model, std::nullopt, 1);
  EXPECT_EQ(messageOf([&] {
              // Both the train and validation names are unknown, and the error names the
              // validation one.
              trainer.trainWithMetricNames(dataset(2), 0.01F, 1, {"train_bogus"}, std::nullopt,
                                           {"val_bogus"}, std::nullopt, false, {}, false, false,
                                           std::nullopt, nullptr);
            }),
            "Metric 'val_bogus' is not yet supported.");
  auto history = trainer.trainWithMetricNames(dataset(2), 0.01F, 1, {"loss", "precision@1"},
                                              dataset(1), {"categorical_accuracy"}, std::nullopt,
                                              false, {}, false, false, std::nullopt, nullptr);
  // Known names come back prefixed with train_ or val_.
  EXPECT_EQ(history["train_loss"].size(), 1U);
  EXPECT_EQ(history["train_precision@1"].size(), 1U);
  EXPECT_EQ(history["val_categorical_accuracy"].size(), 1U);
  EXPECT_EQ(model->trainSteps(), 2U);
}

// 25 one-row batches of (token x, token y) from one in-memory load.
class RowsIterator final : public data::ColumnMapIterator {
 public:
  // Yields all 25 rows as one column map, then nothing until restarted. Restarts are counted so
  // the tests can see when an epoch rewinds the source.
  std::optional<data::ColumnMap> next() final {
    if (_done) {
      return std::nullopt;
    }
    _done = true;
    std::vector<uint32_t> x;
    std::vector<uint32_t> y;
    for (uint32_t i = 0; i < 25; i++) {
      x.push_back(i % 20);
      y.push_back(i % 6);
    }
    // x cycles through 0 to 19 and y through 0 to 5, matching smallModel's input and output
    // dimensions.
    return data::ColumnMap({{"x", data::ValueColumn<uint32_t>::make(x, 20)},
                            {"y", data::ValueColumn<uint32_t>::make(y, 6)}});
  }
  void restart() final {
    _done = false;
    restarts++;
  }
  std::string resourceName() const final { return "rows"; }

  uint32_t restarts = 0;

 private:
  bool _done = false;
};

std::shared_ptr<data::Loader> rowsLoader(const std::shared_ptr<RowsIterator>& rows) {
  return data::Loader::make(rows, data::Pipeline::make(), nullptr, {data::OutputColumns("x")},
                            {data::OutputColumns("y")}, 1, false, false, 0, 0);
}

TEST(TrainerTest, StreamingTrainsOnePassPerChunk) {
  testing::SingleThread fewRowsPerBatch;
  LogCapture log("streaming");
  auto rows = std::make_shared<RowsIterator>();
  auto model = smallModel();
  Trainer trainer(model, std::nullopt, 1);
  // At most 10 batches in memory splits each 25-batch epoch into chunks of 10, 10 and 5, each
  // trained as its own pass; two epochs give 50 steps.
  auto history = trainer.trainWithDataLoader(
      rowsLoader(rows), 0.01F, 2, /*max_in_memory_batches=*/10U,
      {{"count", std::make_shared<CountingMetric>()}}, nullptr, {}, std::nullopt, false, {}, false,
      false, std::nullopt, nullptr);
  EXPECT_EQ(model->trainSteps(), 50U);
  EXPECT_EQ(model->epochs(), 2U);
  // Metrics are reset only at epoch end, so chunk values accumulate.
  EXPECT_EQ(history["count"], (std::vector<float>{10, 20, 25, 10, 20, 25}));
  EXPECT_EQ(history["epoch_times"].size(), 2U);
  EXPECT_EQ(log.matching(R"(train \| epoch 0 \| .* \| train_batches (10|5) \| time .*)").size(), 3U);
  // The source is rewound once per epoch.
  EXPECT_EQ(rows->restarts, 2U);

  // Interval 6 trains one update per full chunk, then fails on the short one.
  auto failing = smallModel();
  // With an update every 6 batches, each 10-batch chunk gives one update. The 5-batch chunk is
  // then refused, leaving 2 steps.
  Trainer everySix(failing, std::nullopt, 6);
  EXPECT_EQ(messageOf([&] {
              everySix.trainWithDataLoader(rowsLoader(std::make_shared<RowsIterator>()), 0.01F, 1,
                                           10U, {}, nullptr, {}, std::nullopt, false, {}, false,
                                           false, std::nullopt, nullptr);
            }),
            "Error: gradient_update_interval (6) exceeds num_batches (5). Model parameters will "
            "not be updated under this condition.");
  EXPECT_EQ(failing->trainSteps(), 2U);
}

TEST(TrainerTest, StreamingStopNeitherRestartsNorAdvancesTheEpoch) {
  testing::SingleThread fewRowsPerBatch;
  auto rows = std::make_shared<RowsIterator>();
  auto model = smallModel();
  Trainer trainer(model, std::nullopt, 1);
  auto recorder = std::make_shared<RecordingCallback>();
  // Stopping after the fourth batch of epoch 0 ends training there: no rewind, no further chunk,
  // no finished epoch, and the stopped callback runs.
  recorder->stopAt = std::make_pair(0U, 3U);
  std::vector<callbacks::CallbackPtr> callbackList = {recorder};
  bool stopped = false;
  callbackList.push_back(
      std::make_shared<callbacks::LambdaOnStoppedCallback>([&stopped] { stopped = true; }));
  auto history = trainer.trainWithDataLoader(rowsLoader(rows), 0.01F, 3, 10U, {}, nullptr, {},
                                             std::nullopt, false, callbackList, false, false,
                                             std::nullopt, nullptr);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(rows->restarts, 0U);
  EXPECT_EQ(model->epochs(), 0U);
  EXPECT_EQ(recorder->trainEnds, 0U);
  EXPECT_EQ(history["epoch_times"].size(), 1U);
  EXPECT_EQ(model->trainSteps(), 4U);  // no batch after the stop, no further chunk
}

using Lines = std::vector<std::string>;

class ListSource final : public dataset::DataSource {
 public:
  explicit ListSource(Lines lines) : _lines(std::move(lines)) {}
  // Returns up to n lines and advances past them; an empty result becomes nullopt so the caller
  // sees the end.
  std::optional<Lines> nextBatch(size_t n) final {
    Lines out;
    while (out.size() < n && _position < _lines.size()) {
      out.push_back(_lines[_position++]);
    }
    if (out.empty()) {
      return std::nullopt;
    }
    return out;
  }
  std::optional<std::string> nextLine() final {
    if (_position == _lines.size()) {
      return std::nullopt;
    }
    return _lines[_position++];
  }
  std::string resourceName() const final { return "list"; }
  // Rewinds to the first line so the next epoch reads the same lines again.
  void restart() final { _position = 0; }

 private:
  Lines _lines;
  size_t _position = 0;
};

// Line "n" becomes the input {n % 20: 1} and the label {n % 6: 1}, plus
// `extra` further copies of the label dataset.
class NumberFeaturizer final : public dataset::Featurizer {
 public:
  explicit NumberFeaturizer(size_t extra = 0) : _extra(extra) {}
  std::vector<std::vector<KeshVector>> featurize(const Lines& lines) final {
    // Slot 0 holds inputs and every later slot holds a copy of the labels, so extra > 0 produces
    // more datasets than a one-input, one-label model takes.
    std::vector<std::vector<KeshVector>> out(2 + _extra);
    for (const auto& line : lines) {
      const auto n = static_cast<uint32_t>(std::stoul(line));
      out[0].push_back(KeshVector::singleElementSparseVector(n % 20, 1));
      for (size_t d = 1; d < out.size(); d++) {
        out[d].push_back(KeshVector::singleElementSparseVector(n % 6, 1));
      }
    }
    return out;
  }
  size_t getNumDatasets() final { return 2 + _extra; }

 private:
  size_t _extra;
};

std::shared_ptr<dataset::DatasetLoader> numbersLoader(int count, size_t extra = 0) {
  Lines lines;
  // Lines are the decimal numbers 0 to count - 1, which the featurizer parses back.
  for (int i = 0; i < count; i++) {
    lines.push_back(std::to_string(i));
  }
  return std::make_shared<dataset::DatasetLoader>(std::make_shared<ListSource>(lines),
                                                  std::make_shared<NumberFeaturizer>(extra), false,
                                                  dataset::DatasetShuffleConfig{0, 3});
}

TEST(TrainerTest, DatasetLoaderEntryPoints) {
  testing::SingleThread fewRowsPerBatch;
  auto model = smallModel();
  Trainer trainer(model, std::nullopt, 1);
  // Twelve lines in batches of 4 give 3 batches, so 3 steps.
  trainer.trainWithDatasetLoader(numbersLoader(12), 0.01F, 1, 4, std::nullopt, {}, nullptr, {},
                                 std::nullopt, false, {}, false, false, std::nullopt, nullptr);
  EXPECT_EQ(model->trainSteps(), 3U);

  // Streamed in chunks of two batches: passes of 2 and 1 batches per epoch.
  auto history = trainer.trainWithDatasetLoader(
      numbersLoader(12), 0.01F, 2, 4, 2U, {{"count", std::make_shared<CountingMetric>()}},
      numbersLoader(5), {{"val_count", std::make_shared<CountingMetric>()}}, std::nullopt, false,
      {}, false, false, std::nullopt, nullptr);
  EXPECT_EQ(model->trainSteps(), 9U);
  EXPECT_EQ(history["count"], (std::vector<float>{8, 12, 8, 12}));
  EXPECT_EQ(history["val_count"], (std::vector<float>{5, 5}));

  // One extra label copy makes the loader produce 3 datasets against the model's 2.
  EXPECT_EQ(messageOf([&] { trainer.loadFromDatasetLoader(numbersLoader(4, 1), 4, 10, false); }),
            "DatasetLoader generated 3 but the model was expecting 1 inputs and 1 labels.");
  // A source with no lines yields no data, and validation refuses it.
  EXPECT_EQ(messageOf([&] { trainer.validateWithDatasetLoader(numbersLoader(0), {}, false, false); }),
            "Unable to load data from data source.");
}

}  // namespace
}  // namespace velmora::kesh
