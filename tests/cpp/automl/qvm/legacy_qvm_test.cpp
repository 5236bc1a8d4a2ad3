#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "automl/qvm/classifier.hpp"
#include "automl/qvm/qvm.hpp"
#include "kesh/nn/tensor.hpp"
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

}  // namespace
}  // namespace velmora::automl::qvm
