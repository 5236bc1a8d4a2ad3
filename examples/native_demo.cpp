// The native side of the demo: seeded draws, an archive written to a file and
// read back, then the main job on the bundled data set: words to one of 256
// classes, read from CSV through the columnar loader, learned by a network
// whose output layer computes only the classes its hash tables pick, scored
// on held-out rows, saved, loaded back and checked to predict the same.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "archive/serialize.hpp"
#include "data/column_map_iterators.hpp"
#include "data/loader.hpp"
#include "data/transformations/cast.hpp"
#include "data/transformations/pipeline.hpp"
#include "data/transformations/string_hash.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/model.hpp"
#include "kesh/train/trainer.hpp"
#include "module/files.hpp"
#include "module/logging.hpp"
#include "module/progress_bar.hpp"
#include "module/seeding.hpp"

using namespace velmora;

namespace {

// Must match examples/data/make_sample.py.
constexpr uint32_t kNumClasses = 256;
// The ~1.1k distinct words are hashed into this many input features; the
// model copes with the few that collide.
constexpr uint32_t kInputDim = 1 << 12;
constexpr uint32_t kHashSeed = 7;
constexpr uint32_t kHidden = 128;
// The output layer computes about this share of its neurons per row in
// training (the row's label always among them).
constexpr float kOutputSparsity = 0.25F;
constexpr size_t kBatchSize = 64;
constexpr uint32_t kEpochs = 5;
constexpr float kLearningRate = 0.005F;

void archiveRoundTrip(const std::string& path) {
  seeding::setGlobalSeed(42);
  std::cout << "  seeded draws after set_seed(42):";
  for (int i = 0; i < 3; i++) std::cout << ' ' << seeding::drawSeed();
  std::cout << '\n';

  auto weights = std::make_shared<std::vector<float>>(std::vector<float>{0.5F, -1.25F, 2.0F});
  auto root = ar::Map::make();
  root->set("type", ar::Value<std::string>::make("demo"));
  root->set("dim", ar::Value<uint64_t>::make(3));
  root->set("weights", ar::ParameterReference::make(*weights, weights));
  {
    auto out = openOutputFile(path, std::ios::binary);
    ar::serialize(root, out);
  }

  auto in = openInputFile(path, std::ios::binary);
  auto loaded = ar::deserialize(in);
  auto restored = loaded->get("weights")->param().moveLoadedParameter();
  std::cout << "  archive " << path << " read back: type '" << loaded->getAs<std::string>("type")
            << "', dim " << loaded->u64("dim") << ", weights";
  for (float w : restored) std::cout << ' ' << w;
  std::cout << '\n';
}

// "text" (space-separated words) hashed into token ids, "label" cast to a
// class id; one input tensor and one label tensor per batch.
kesh::LabeledDataset loadCsv(const std::string& path, bool shuffle) {
  auto pipeline = data::Pipeline::make({
      std::make_shared<data::StringHash>("text", "tokens", kInputDim, ' ', kHashSeed),
      std::make_shared<data::CastToValue<uint32_t>>("label", "label", kNumClasses),
  });
  auto loader = data::Loader::make(std::make_shared<data::CsvIterator>(path, ','), pipeline,
                                   nullptr, {data::OutputColumns("tokens")},
                                   {data::OutputColumns("label")}, kBatchSize, shuffle,
                                   /*verbose=*/false, /*shuffleBufferSize=*/4096,
                                   /*shuffleSeed=*/42);
  return loader->all();
}

size_t rowCount(const kesh::BatchList& batches) {
  size_t rows = 0;
  for (const auto& batch : batches) rows += batch.at(0)->batchSize();
  return rows;
}

kesh::ModelPtr buildModel() {
  auto input = kesh::Input::make(kInputDim);
  auto hidden = kesh::FullyConnected::make(kHidden, kInputDim, 1.0F, "relu", nullptr,
                                           /*use_bias=*/true, /*rebuild_hash_tables=*/4,
                                           /*reconstruct_hash_functions=*/100)
                    ->applyToInput(input);
  // No sampling configuration: the layer tunes its LSH tables to the sparsity.
  auto output = kesh::FullyConnected::make(kNumClasses, kHidden, kOutputSparsity, "softmax",
                                           nullptr, true, 4, 100)
                    ->applyToInput(hidden);
  auto loss = kesh::CategoricalCrossEntropy::make(output, kesh::Input::make(kNumClasses));
  return kesh::Model::make({input}, {output}, {loss});
}

// Every output activation of every held-out row, dense (no sampling).
std::vector<float> predict(const kesh::ModelPtr& model, const kesh::BatchList& inputs,
                           std::vector<uint32_t>* top) {
  std::vector<float> all;
  for (const auto& batch : inputs) {
    const auto outputs = model->forward(batch, /*use_sparsity=*/false);
    for (size_t r = 0; r < outputs.at(0)->batchSize(); r++) {
      const kesh::KeshVector& row = outputs[0]->getVector(r);
      all.insert(all.end(), row.activations, row.activations + row.len);
      if (top != nullptr) top->push_back(row.getHighestActivationId());
    }
  }
  return all;
}

void mainJob(const std::string& workDir, const std::string& dataDir) {
  const std::string logPath = workDir + "/training.log";
  // Per-batch timings go to the file; the console gets the bars and the
  // closing line of every pass.
  logging::setup(/*logToStderr=*/false, logPath, "info", logging::kDefaultPattern, 0);
  seeding::setGlobalSeed(42);

  auto train = loadCsv(dataDir + "/train.csv", /*shuffle=*/true);
  auto test = loadCsv(dataDir + "/test.csv", /*shuffle=*/false);
  std::cout << "  data: " << rowCount(train.first) << " training rows in " << train.first.size()
            << " batches, " << rowCount(test.first) << " held-out rows; input dim "
            << train.first.at(0).at(0)->dim() << ", " << kNumClasses << " classes\n";

  auto model = buildModel();
  std::cout << "  model: input " << kInputDim << " -> fully connected " << kHidden
            << " relu -> fully connected " << kNumClasses << " softmax (sparsity "
            << kOutputSparsity << ", LSH-sampled); " << model->numParams() << " parameters\n";
  std::cout.flush();

  kesh::Trainer trainer(model, std::nullopt, /*gradient_update_interval=*/1);
  auto history = trainer.trainWithMetricNames(
      train, kLearningRate, kEpochs, {"categorical_accuracy"}, test, {"precision@1"},
      std::nullopt, /*use_sparsity_in_validation=*/false, {}, /*autotune_rehash_rebuild=*/true,
      /*verbose=*/true, std::nullopt, nullptr);
  std::cout << "\n  held-out precision@1 after " << kEpochs << " epochs: " << std::fixed
            << std::setprecision(3) << history.at("val_precision@1").back() << " (chance "
            << 1.0 / kNumClasses << ")\n"
            << std::defaultfloat;

  const std::string modelPath = workDir + "/demo.model";
  model->save(modelPath);
  std::cout << "  saved " << modelPath << " (" << std::filesystem::file_size(modelPath)
            << " bytes) and " << modelPath << ".metadata ("
            << std::filesystem::file_size(modelPath + ".metadata") << " bytes)\n";

  auto loaded = kesh::Model::load(modelPath);
  std::vector<uint32_t> before;
  std::vector<uint32_t> after;
  const auto expected = predict(model, test.first, &before);
  const auto got = predict(loaded, test.first, &after);
  float maxDiff = 0;
  for (size_t i = 0; i < expected.size(); i++) {
    maxDiff = std::max(maxDiff, std::abs(expected[i] - got[i]));
  }
  const bool same = expected.size() == got.size() && before == after && maxDiff == 0.0F;
  std::cout << "  loaded back: " << loaded->numParams() << " parameters, "
            << (same ? "identical" : "DIFFERENT") << " predictions on " << after.size()
            << " held-out rows (max activation difference " << maxDiff << ")\n";

  logging::flush();
  std::cout << "  training log " << logPath << '\n';
  if (!same) {
    throw std::runtime_error("the loaded model predicts differently from the saved one");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: velmora_demo <work directory> <data directory>\n";
    return 2;
  }
  try {
    const std::string workDir = argv[1];
    archiveRoundTrip(workDir + "/demo.archive");

    ProgressBar bar("  work", 4);
    for (int i = 0; i < 4; i++) bar.increment();
    bar.close("  work done");

    mainJob(workDir, argv[2]);
  } catch (const std::exception& error) {
    std::cerr << "velmora_demo: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
