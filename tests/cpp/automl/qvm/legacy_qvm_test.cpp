#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "automl/qvm/classifier.hpp"
#include "automl/qvm/legacy_qvm.hpp"
#include "automl/qvm/qvm.hpp"
#include "automl/qvm/qvm_classifier.hpp"
#include "dataset/data_sources.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/nn/tensor.hpp"
#include "module/seeding.hpp"
#include "module/version.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"
#include "support/legacy_model_bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::automl::qvm {
namespace {

using testing::Bytes;

constexpr const char* kClassifierName = "velmora::automl::qvm::QVMClassifier";
constexpr const char* kIncompatible =
    "The model you are loading is not compatible with the current version of velmora (v";

// A class-version-2 file whose backend is a classifier with null members:
// the file header, the polymorphic pointer (first use of the type: its name),
// the pointer's validity byte, the backend's class version and build version
// string, then the classifier and featurizer pointers (0 = null).
std::string oldFile(uint32_t fileVersion, uint32_t backendVersion,
                    const std::string& name = kClassifierName) {
  Bytes b;
  b.u32(fileVersion).str(buildVersion());
  b.u32(0x80000001U).str(name).u8(1).u32(backendVersion).str(buildVersion());
  b.u32(0).u32(0);
  return b.bytes();
}

std::string loadMessage(const std::string& bytes) {
  std::istringstream input(bytes);
  return testing::messageOf([&] { QVM::load(input); });
}

TEST(LegacyQVMTest, VersionTwoFilesAreReadThroughTheRegisteredBackendNames) {
  // Read up to the classifier's own fields, which must be present.
  EXPECT_EQ(loadMessage(oldFile(2, 1)),
            "Invalid saved QVM classifier: the classifier or the featurizer is missing.");

  Bytes nullBackend;
  nullBackend.u32(2).str(buildVersion()).u32(0);
  EXPECT_EQ(loadMessage(nullBackend.bytes()),
            "Invalid saved QuorumVectorModel: the backend is missing.");

  EXPECT_NE(loadMessage(oldFile(2, 1, "velmora::automl::qvm::NoSuchBackend")), "<no exception>");
}

TEST(LegacyQVMTest, OtherClassVersionsAreRefused) {
  // File versions 0 and 1, and a classifier body of version 2.
  for (const auto& bytes : {oldFile(0, 1), oldFile(1, 1), oldFile(2, 2)}) {
    EXPECT_EQ(loadMessage(bytes).rfind(kIncompatible, 0), 0U) << loadMessage(bytes);
  }
}

// The old classifier body: the model by shared pointer (pointer record 1)
// holding input (dense, dim 3) -> softmax fully connected (dim 2; weights
// 1..6, biases 0.5 and -0.5) with its label and a categorical cross-entropy,
// then the embedding computation (a reference to the input computation), the
// freeze flag and the optional threshold.
std::string oldClassifier(float threshold) {
  testing::LegacyGraph graph;
  testing::LegacyId input;
  testing::oldModelRecord(testing::oldSoftmaxModel(testing::OldLayer{}, 3, 2, input))(graph);
  graph.ref(input.get());                    // the embedding: the input computation
  graph.bytes().u8(1).u8(0).f32(threshold);  // freeze flag, threshold present
  return graph.str();
}

TEST(LegacyQVMTest, OldClassifierBodyKeepsModelEmbeddingAndThreshold) {
  utils::Classifier classifier;
  testing::loadLegacyInto(oldClassifier(0.9F), classifier);
  EXPECT_EQ(classifier.model()->outputs().at(0)->dim(), 2U);
  EXPECT_EQ(classifier.embeddingComputation(), classifier.model()->inputs().at(0));
  EXPECT_TRUE(classifier.freezeHashTables());
  EXPECT_EQ(classifier.binaryPredictionThreshold(), 0.9F);

  // Class 1 has the larger activation (about 0.88) but stays below the
  // threshold, so the predicted class is 0.
  const float one[] = {1, 0, 0};
  auto input = kesh::Tensor::fromArray(nullptr, one, 1, 3, 3, false);
  auto prediction = classifier.predict({input}, false, true, true, std::nullopt);
  EXPECT_EQ(prediction.classes, std::vector<uint32_t>{0});

  // Its current form finds the embedding again, although it is one of the
  // model's inputs.
  auto copy = utils::Classifier::fromArchive(*testing::roundTrip(classifier.toArchive(false)));
  EXPECT_EQ(copy->embeddingComputation(), copy->model()->inputs().at(0));

  // So does its old form written again: the model goes out in its current
  // layout, the embedding as a reference to that model's input.
  utils::Classifier rewritten;
  testing::loadLegacyInto(testing::legacyBytes(classifier), rewritten);
  EXPECT_EQ(rewritten.embeddingComputation(), rewritten.model()->inputs().at(0));
  EXPECT_EQ(rewritten.binaryPredictionThreshold(), 0.9F);
  EXPECT_EQ(rewritten.predict({input}, false, true, true, std::nullopt).classes,
            std::vector<uint32_t>{0});

  // An embedding computation outside the model's computations (here the
  // label) is refused.
  std::string foreign = oldClassifier(0.5F);
  size_t embedding = foreign.size() - 4 - 2 - 4;
  foreign.replace(embedding, 4, Bytes().u32(7).bytes());
  utils::Classifier refused;
  testing::expectThrowWithMessage<std::invalid_argument>(
      [&] { testing::loadLegacyInto(foreign, refused); },
      "Invalid saved classifier: the embedding computation is not part of the model.");
}

// --- old files written by this program ------------------------------------------

// Rows of "text,label": each class has its own six words, a row holds three
// of them.
std::string rowsCsv(const std::vector<std::string>& labels) {
  std::mt19937 rng(5);
  std::string csv = "text,label\n";
  for (int repeat = 0; repeat < 40; repeat++) {
    for (size_t c = 0; c < labels.size(); c++) {
      for (int w = 0; w < 3; w++) {
        csv += (w ? " " : "") + ("c" + std::to_string(c) + "w" + std::to_string(rng() % 6));
      }
      csv += "," + labels[c] + "\n";
    }
  }
  return csv;
}

std::unique_ptr<QVMClassifier> trainedClassifier(const std::vector<std::string>& labels,
                                                 const std::string& type) {
  seeding::setGlobalSeed(4);
  ParameterMap options;
  options.set("embedding_dimension", uint32_t{16});
  auto target = std::make_shared<CategoricalDataType>(labels.size(), type);
  ColumnDataTypes types{{"text", std::make_shared<TextDataType>()}, {"label", target}};
  auto backend = std::make_unique<QVMClassifier>(types, UserTemporalRelationships{}, "label",
                                                 target, TabularOptions{}, std::nullopt, options);
  const testing::TempFile rows(rowsCsv(labels));
  TrainOptions quiet;
  quiet.verbose = false;
  quiet.batch_size = 16;
  backend->train(std::make_shared<dataset::FileDataSource>(rows.path()), 0.05F, 2,
                 {"categorical_accuracy"}, nullptr, {}, {}, quiet, nullptr, ExtraArguments());
  return backend;
}

std::vector<std::vector<float>> activationRows(QVMBackend& backend, const MapInputBatch& batch) {
  const auto prediction = backend.predictBatch(batch, /*sparse_inference=*/false,
                                               /*return_predicted_class=*/false, std::nullopt);
  std::vector<std::vector<float>> rows;
  for (uint32_t row = 0; row < batch.size(); row++) {
    const kesh::KeshVector vector = prediction.activations->getVector(row);
    rows.emplace_back(vector.activations, vector.activations + vector.len);
  }
  return rows;
}

TEST(LegacyQVMTest, WrittenClassifierFilesLoadWithEqualPredictions) {
  // Integer classes; string classes through the label vocabulary, two of
  // them, so that training sets a decision threshold.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"0", "1", "2"}, "int"}, {{"no", "yes"}, "str"}};
  for (const auto& [labels, type] : cases) {
    SCOPED_TRACE(type);
    auto written = trainedClassifier(labels, type);
    std::ostringstream file;
    writeLegacyModelFile(file, *written);
    std::istringstream input(file.str());
    auto loaded = QVM::load(input);
    auto& read = dynamic_cast<QVMClassifier&>(loaded->mutableBackend());

    const auto& before = *written->classifier();
    const auto& after = *read.classifier();
    EXPECT_EQ(after.binaryPredictionThreshold(), before.binaryPredictionThreshold());
    EXPECT_EQ(after.binaryPredictionThreshold().has_value(), labels.size() == 2);
    EXPECT_EQ(after.freezeHashTables(), before.freezeHashTables());
    // The embedding is the written model's hidden layer, found again in
    // the loaded model.
    ASSERT_NE(after.embeddingComputation(), after.model()->inputs().at(0));
    EXPECT_EQ(after.embeddingComputation()->name(), before.embeddingComputation()->name());

    const MapInputBatch batch{{{"text", "c0w1 c0w2"}},
                              {{"text", "c1w0 c1w3 c1w5"}},
                              {{"text", "c0w4 c1w4 unknown"}}};
    EXPECT_EQ(activationRows(read, batch), activationRows(*written, batch));
    EXPECT_EQ(read.predictBatch(batch, false, true, std::nullopt).classes,
              written->predictBatch(batch, false, true, std::nullopt).classes);
    EXPECT_EQ(read.embedding(batch).values, written->embedding(batch).values);
    for (uint32_t id = 0; id < labels.size(); id++) {
      EXPECT_EQ(read.className(id), written->className(id));
    }
  }
}

}  // namespace
}  // namespace velmora::automl::qvm
