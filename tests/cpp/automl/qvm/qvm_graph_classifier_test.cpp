#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/cereal_archives.hpp"
#include "archive/serialize.hpp"
#include "automl/featurization/graph_featurizer.hpp"
#include "automl/qvm/qvm.hpp"
#include "automl/qvm/qvm_graph_classifier.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/model_cereal.hpp"
#include "module/version.hpp"
#include "support/legacy_bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::automl::qvm {
namespace {

using testing::expectThrowWithMessage;

constexpr const char* kGraphName = "velmora::automl::qvm::QVMGraphClassifier";

ColumnDataTypes graphTypes() {
  return {{"node", std::make_shared<NodeIDDataType>()},
          {"nbrs", std::make_shared<NeighborsDataType>()},
          {"weight", std::make_shared<NumericalDataType>(std::make_pair(0.0, 1.0))},
          {"label", std::make_shared<CategoricalDataType>(2, "int")}};
}

std::shared_ptr<dataset::DataSource> source(const testing::TempFile& file) {
  return std::make_shared<dataset::FileDataSource>(file.path());
}

TEST(GraphFeaturizerTest, ColumnChecks) {
  struct Case {
    std::vector<std::string> drop;
    std::vector<std::string> add_neighbours;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"node"}, {}, "NodeID column is required for GNN."},
      {{"nbrs"}, {}, "Neighbors column is required for GNN."},
      {{}, {"more"}, "Only a single neighbors column is allowed in GNN."},
  };
  for (const auto& c : cases) {
    auto types = graphTypes();
    for (const auto& column : c.drop) {
      types.erase(column);
    }
    for (const auto& column : c.add_neighbours) {
      types[column] = std::make_shared<NeighborsDataType>();
    }
    expectThrowWithMessage<std::invalid_argument>(
        [&] { GraphFeaturizer(types, "label", 2, TabularOptions{}); }, c.message);
  }
  // With two node-id columns, the one whose name sorts first.
  auto types = graphTypes();
  types["a_node"] = std::make_shared<NodeIDDataType>();
  EXPECT_EQ(GraphFeaturizer::nodeIdTransformation(types).second, "a_node");
}

TEST(GraphFeaturizerTest, GraphFollowsIndexedFilesAndTheLaterRowOfANode) {
  GraphFeaturizer featurizer(graphTypes(), "label", 2, TabularOptions{});
  testing::TempFile first("node,nbrs,weight,label\n1,2,0.5,0\n2,1 3,0.25,1\n3,,1,0\n");
  testing::TempFile second("node,nbrs,weight,label\n2,3,0.75,1\n");
  featurizer.index(source(first));
  const auto& graph = *featurizer.state()->graph;
  EXPECT_EQ(graph.neighbors(2), (std::vector<uint64_t>{1, 3}));
  featurizer.index(source(first));
  EXPECT_EQ(graph.neighbors(2), (std::vector<uint64_t>{1, 3}));
  featurizer.index(source(second));
  EXPECT_EQ(graph.neighbors(2), (std::vector<uint64_t>{3}));
  EXPECT_EQ(graph.featureVector(2), (std::vector<float>{0.75F}));
  // Two inputs: hashed features and neighbour ids.
  auto inputs = featurizer.featurizeInput({{"node", "2"}, {"nbrs", ""}, {"weight", "0"}});
  ASSERT_EQ(inputs.size(), 2U);
  EXPECT_EQ(inputs[1]->getVector(0).len, 1U);
  EXPECT_EQ(inputs[1]->getVector(0).activeNeuronAtSparse(0), 3U);
  EXPECT_THROW(featurizer.featurizeInput({{"node", "9"}, {"nbrs", ""}, {"weight", "0"}}),
               GraphConstructionError);
}

std::unique_ptr<QVMGraphClassifier> indexedGraphModel(const testing::TempFile& nodes) {
  auto types = graphTypes();
  auto target = std::dynamic_pointer_cast<CategoricalDataType>(types.at("label"));
  auto backend = std::make_unique<QVMGraphClassifier>(types, target, "label", TabularOptions{});
  backend->indexNodes(source(nodes));
  return backend;
}

const MapInputBatch kSamples{{{"node", "1"}, {"weight", "0.5"}},
                             {{"node", "2"}, {"weight", "0.5"}},
                             {{"node", "3"}, {"weight", "0.5"}}};

std::vector<float> activations(QVMBackend& backend) {
  auto prediction = backend.predictBatch(kSamples, false, false, std::nullopt);
  const auto& output = *prediction.activations;
  std::vector<float> values;
  for (size_t row = 0; row < output.batchSize(); row++) {
    const auto& vector = output.getVector(row);
    values.insert(values.end(), vector.activations, vector.activations + vector.len);
  }
  return values;
}

// A class-version-2 file holding the graph body, laid out by hand: the
// backend's polymorphic record, validity byte, class version and build
// version, then the classifier pointer (null here: its model's old form is
// not written by this engine) and the featurizer.
std::string oldFile(const GraphFeaturizerPtr& featurizer, uint32_t bodyVersion) {
  std::ostringstream out;
  {
    cereal::BinaryOutputArchive archive(out);
    archive(uint32_t{2}, std::string(buildVersion()));
    uint32_t id = archive.registerPolymorphicType(kGraphName);
    archive(id, std::string(kGraphName), uint8_t{1}, bodyVersion, std::string(buildVersion()));
    archive(uint32_t{0}, featurizer);
  }
  return out.str();
}

const char* kNodes = "node,nbrs,weight,label\n1,2,0.5,0\n2,1 3,0.25,1\n3,,1,0\n";

TEST(QVMGraphClassifierTest, OldFeaturizerBodyKeepsItsGraphAndInputs) {
  testing::TempFile nodes(kNodes);
  auto backend = indexedGraphModel(nodes);
  GraphFeaturizer loaded;
  testing::loadLegacyInto(testing::legacyBytes(*backend->graphFeaturizer()), loaded);
  const auto& stored = *loaded.state()->graph;
  EXPECT_EQ(stored.neighbors(2), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(stored.featureVector(3), (std::vector<float>{1.0F}));
  // The loaded featurizer makes the same inputs as the one it was saved from.
  auto expected = backend->graphFeaturizer()->featurizeInputBatch(kSamples);
  auto got = loaded.featurizeInputBatch(kSamples);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); i++) {
    for (size_t row = 0; row < kSamples.size(); row++) {
      const auto& a = got[i]->getVector(row);
      const auto& b = expected[i]->getVector(row);
      ASSERT_EQ(a.len, b.len);
      for (uint32_t k = 0; k < a.len; k++) {
        EXPECT_EQ(a.neuronAt(k), b.neuronAt(k));
        EXPECT_EQ(a.activations[k], b.activations[k]);
      }
    }
  }

  // The backend's body: version check first, then both members required.
  std::istringstream otherVersion(oldFile(backend->graphFeaturizer(), 2));
  EXPECT_EQ(testing::messageOf([&] { QVM::load(otherVersion); })
                .rfind("The model you are loading is not compatible with the current version", 0),
            0U);
  std::istringstream noClassifier(oldFile(backend->graphFeaturizer(), 1));
  expectThrowWithMessage<std::invalid_argument>(
      [&] { QVM::load(noClassifier); },
      "Invalid saved graph model: the classifier or the featurizer is missing.");
}

TEST(QVMGraphClassifierTest, ArchiveKeepsTheGraphAndClearingEmptiesIt) {
  testing::TempFile nodes(kNodes);
  auto backend = indexedGraphModel(nodes);
  EXPECT_EQ(backend->featurizer(), nullptr);
  std::stringstream bytes;
  ar::serialize(backend->toArchive(false), bytes);
  auto loaded = QVMBackend::fromArchive(*ar::deserialize(bytes));
  EXPECT_EQ(activations(*loaded), activations(*backend));

  backend->clearGraph();
  expectThrowWithMessage<GraphConstructionError>(
      [&] { backend->predict(kSamples[0], false, false, std::nullopt); },
      "The model's stored graph is in an unexpected state: No neighbors vector currently "
      "stored for node 1");
  // The loaded copy keeps its own graph.
  EXPECT_NO_THROW(loaded->predict(kSamples[0], false, false, std::nullopt));
}

}  // namespace
}  // namespace velmora::automl::qvm
