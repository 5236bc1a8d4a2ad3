/*
 * Tests the graph featurizer and the graph classifier backend: which columns construction demands,
 * how indexing CSV files builds the node graph, and which inputs a node's row becomes. It also
 * checks that saved forms keep the graph or are refused. Most tests first call indexedGraphModel,
 * which indexes three nodes, because inference reads neighbours and features from the indexed
 * graph rather than from the row. Hand-laid class-version-2 files are written through cereal as a
 * polymorphic backend record and loaded through QVM::load. Their predictions are then compared
 * with values recomputed in the test from the network's own parameters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/cereal_archives.hpp"
#include "archive/serialize.hpp"
#include "automl/featurization/graph_featurizer.hpp"
#include "automl/qvm/qvm.hpp"
#include "automl/qvm/qvm_graph_classifier.hpp"
#include "kesh/nn/robez.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/model_cereal.hpp"
#include "module/version.hpp"
#include "support/legacy_bytes.hpp"
#include "support/legacy_model_bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::automl::qvm {
namespace {

using testing::expectThrowWithMessage;

// Written as the polymorphic name in the hand-laid files, next to the id that
// registerPolymorphicType returns for it, so loading resolves the record to the graph backend.
constexpr const char* kGraphName = "velmora::automl::qvm::QVMGraphClassifier";

// The weight column is the only feature column, so each node's stored feature vector holds one
// value and the builder reads one feature column. Tests erase or add entries to provoke
// construction checks.
ColumnDataTypes graphTypes() {
  return {{"node", std::make_shared<NodeIDDataType>()},
          {"nbrs", std::make_shared<NeighborsDataType>()},
          {"weight", std::make_shared<NumericalDataType>(std::make_pair(0.0, 1.0))},
          {"label", std::make_shared<CategoricalDataType>(2, "int")}};
}

// Reads from the temp file's path, so the TempFile must still exist when the source is read.
std::shared_ptr<dataset::DataSource> source(const testing::TempFile& file) {
  return std::make_shared<dataset::FileDataSource>(file.path());
}

// Each case starts from a fresh schema, erases the listed columns or adds extra neighbours
// columns, and expects construction to throw exactly the given message. The third case adds a
// neighbours column named "more" beside "nbrs".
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
    // Rebuilt per case, so an erasure from one case does not carry into the next.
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
  // "a_node" sorts before "node", so the added column is the expected choice.
  types["a_node"] = std::make_shared<NodeIDDataType>();
  EXPECT_EQ(GraphFeaturizer::nodeIdTransformation(types).second, "a_node");
}

TEST(GraphFeaturizerTest, GraphFollowsIndexedFilesAndTheLaterRowOfANode) {
  GraphFeaturizer featurizer(graphTypes(), "label", 2, TabularOptions{});
  // Node 3's neighbours field is empty, and node 2 lists two neighbours separated by a space.
  testing::TempFile first("node,nbrs,weight,label\n1,2,0.5,0\n2,1 3,0.25,1\n3,,1,0\n");
  testing::TempFile second("node,nbrs,weight,label\n2,3,0.75,1\n");
  featurizer.index(source(first));
  // A reference taken once: the later index calls change this same graph, as the expectations
  // below see their updates.
  const auto& graph = *featurizer.state()->graph;
  EXPECT_EQ(graph.neighbors(2), (std::vector<uint64_t>{1, 3}));
  // Indexing the same file again leaves node 2 with {1, 3}, not a doubled list.
  featurizer.index(source(first));
  EXPECT_EQ(graph.neighbors(2), (std::vector<uint64_t>{1, 3}));
  // A later file's row for node 2 replaces the earlier one whole: neighbours {1, 3} become {3},
  // and weight 0.25 becomes 0.75.
  featurizer.index(source(second));
  EXPECT_EQ(graph.neighbors(2), (std::vector<uint64_t>{3}));
  EXPECT_EQ(graph.featureVector(2), (std::vector<float>{0.75F}));
  // Two inputs: hashed features and neighbour ids.
  auto inputs = featurizer.featurizeInput({{"node", "2"}, {"nbrs", ""}, {"weight", "0"}});
  ASSERT_EQ(inputs.size(), 2U);
  // The row's own nbrs value is empty, yet the neighbour tensor holds node 2's stored neighbour 3,
  // so neighbours come from the indexed graph.
  EXPECT_EQ(inputs[1]->getVector(0).len, 1U);
  EXPECT_EQ(inputs[1]->getVector(0).activeNeuronAtSparse(0), 3U);
  // Node 9 was never indexed, so featurizing it throws rather than producing an empty neighbour
  // list.
  EXPECT_THROW(featurizer.featurizeInput({{"node", "9"}, {"nbrs", ""}, {"weight", "0"}}),
               GraphConstructionError);
}

std::unique_ptr<QVMGraphClassifier> indexedGraphModel(const testing::TempFile& nodes) {
  auto types = graphTypes();
  // The constructor takes the label's type as a CategoricalDataType, so the shared entry is
  // downcast. The schema declares "label" as categorical, so the cast does not come back null.
  auto target = std::dynamic_pointer_cast<CategoricalDataType>(types.at("label"));
  auto backend = std::make_unique<QVMGraphClassifier>(types, target, "label", TabularOptions{});
  // Loads the graph into the backend, which every later prediction reads.
  backend->indexNodes(source(nodes));
  return backend;
}

// One row per indexed node, with no neighbours column: each row's neighbours come from the graph.
const MapInputBatch kSamples{{{"node", "1"}, {"weight", "0.5"}},
                             {{"node", "2"}, {"weight", "0.5"}},
                             {{"node", "3"}, {"weight", "0.5"}}};

// Flattens each row's output activations, row after row, into one vector, so two backends can be
// compared with a single equality.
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
    // File header: format version 2 and the build string, ahead of the polymorphic record.
    archive(uint32_t{2}, std::string(buildVersion()));
    uint32_t id = archive.registerPolymorphicType(kGraphName);
    // bodyVersion is the class version the loader checks first. The test passes 2 to hit the
    // version check and 1 to get past it to the member check.
    archive(id, std::string(kGraphName), uint8_t{1}, bodyVersion, std::string(buildVersion()));
    // A zero pointer id stands for the null classifier, followed by the featurizer written by
    // cereal.
    archive(uint32_t{0}, featurizer);
  }
  return out.str();
}

const char* kNodes = "node,nbrs,weight,label\n1,2,0.5,0\n2,1 3,0.25,1\n3,,1,0\n";

TEST(QVMGraphClassifierTest, OldFeaturizerBodyKeepsItsGraphAndInputs) {
  testing::TempFile nodes(kNodes);
  auto backend = indexedGraphModel(nodes);
  GraphFeaturizer loaded;
  // The featurizer's legacy byte form is loaded into a default-constructed featurizer. The graph
  // must come through whole: node 2's neighbours and node 3's weight of 1.
  testing::loadLegacyInto(testing::legacyBytes(*backend->graphFeaturizer()), loaded);
  const auto& stored = *loaded.state()->graph;
  EXPECT_EQ(stored.neighbors(2), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(stored.featureVector(3), (std::vector<float>{1.0F}));
  // The loaded featurizer makes the same inputs as the one it was saved from.
  auto expected = backend->graphFeaturizer()->featurizeInputBatch(kSamples);
  auto got = loaded.featurizeInputBatch(kSamples);
  ASSERT_EQ(got.size(), expected.size());
  // Compares every input tensor, every row and every nonzero position: indices and values must be
  // exactly equal, not just close.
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
  // Only the message's prefix is checked. rfind at position 0 returns 0 only when the message
  // starts with that text.
  EXPECT_EQ(testing::messageOf([&] { QVM::load(otherVersion); })
                .rfind("The model you are loading is not compatible with the current version", 0),
            0U);
  // Version 1 passes the version check, so the null classifier pointer then triggers the
  // missing-member error.
  std::istringstream noClassifier(oldFile(backend->graphFeaturizer(), 1));
  expectThrowWithMessage<std::invalid_argument>(
      [&] { QVM::load(noClassifier); },
      "Invalid saved graph model: the classifier or the featurizer is missing.");
}

// A graph whose feature_dim is not the builder's number of feature columns
// would size every featurised row by a number no bytes back; both saved
// forms refuse it.
TEST(QVMGraphClassifierTest, SavedFeaturizerWhoseGraphDisagreesWithItsBuilderIsRefused) {
  testing::TempFile nodes(kNodes);
  auto backend = indexedGraphModel(nodes);
  const GraphFeaturizerPtr& featurizer = backend->graphFeaturizer();
  // The new graph declares 1 << 40 = 1099511627776 features per node, while the builder reads one
  // column. Both the legacy loader and fromArchive must refuse with the same message.
  featurizer->state()->graph = std::make_shared<GraphInfo>(uint64_t{1} << 40);
  const std::string message =
      "Invalid saved graph featurizer: its graph holds 1099511627776 features per node, but its "
      "builder reads 1 feature columns.";
  GraphFeaturizer fromOldForm;
  expectThrowWithMessage<std::invalid_argument>(
      [&] { testing::loadLegacyInto(testing::legacyBytes(*featurizer), fromOldForm); }, message);
  expectThrowWithMessage<std::invalid_argument>(
      [&] { GraphFeaturizer::fromArchive(*featurizer->toArchive()); }, message);
}

// The graph network in small sizes, with parameters the test computes with:
// hashed features -> relu layer; neighbour ids -> RobeZ (average of the
// tokens' lookups); both concatenated -> sparse relu layer (random sampler)
// -> softmax output.
struct OldGraphNetwork {
  // Size of the hashed-feature input. The hidden weights are kHidden rows of kFeatureDim, read at
  // n * kFeatureDim + neuron below.
  static constexpr uint32_t kFeatureDim = 100000;
  static constexpr uint32_t kHidden = 2;
  static constexpr uint32_t kSparseHidden = 4;
  static constexpr uint32_t kClasses = 2;

  testing::OldLayer hidden;
  testing::OldRobeZ robez;
  testing::OldLayer sparse;
  testing::OldLayer output;

  OldGraphNetwork() {
    // Parameters in eighths and sixteenths, so that the sums here and in the
    // engine agree whatever their order.
    hidden = {.dim = kHidden, .inputDim = kFeatureDim, .sparseDim = kHidden, .activation = 0,
              .weights = {}, .biases = {0.25F, -0.125F}};
    for (uint32_t n = 0; n < kHidden; n++) {
      for (uint32_t i = 0; i < kFeatureDim; i++) {
        // For example, i = 0 and n = 0 give 0 / 8 - 1 = -1, and i = 1 and n = 0 give 7 / 8 - 1 =
        // -0.125. Every weight lies in [-1, 1] in steps of one eighth.
        hidden.weights.push_back(static_cast<float>((i * 7 + n * 13) % 17) / 8.0F - 1.0F);
      }
    }
    robez.reduction = 2;  // average
    for (uint64_t i = 0; i < robez.blockSize(); i++) {
      // Block entry i is i / 16 - 0.5; for example, entry 8 is 0.
      robez.block.push_back(static_cast<float>(i) / 16.0F - 0.5F);
    }
    // One entry per updateChunkSize block values, all 0 except entry 1.
    robez.chunks.assign(robez.blockSize() / robez.updateChunkSize, 0);
    robez.chunks[1] = 1;
    // Width of the concatenation: the hidden layer's outputs, followed by the RobeZ output of
    // numLookups * lookupSize values.
    const auto joined = static_cast<uint32_t>(kHidden + robez.numLookups * robez.lookupSize);
    sparse = {.dim = kSparseHidden, .inputDim = joined, .sparseDim = 2, .sparsity = 0.5F,
              .activation = 0, .weights = {}, .biases = {0.5F, 0, -0.25F, 0.125F},
              .randomSampler = {2, 0, 3, 1}};
    for (uint32_t i = 0; i < kSparseHidden * joined; i++) {
      // Weights cycle through quarters from -1 to 1: i % 9 of 0 gives -1, 4 gives 0 and 8 gives 1.
      sparse.weights.push_back(static_cast<float>(static_cast<int>(i % 9) - 4) / 4.0F);
    }
    // Two rows of four weights, row-major, read as n * kSparseHidden + j. Activation 1 marks the
    // softmax output and 0 the relu layers.
    output = {.dim = kClasses, .inputDim = kSparseHidden, .sparseDim = kClasses, .activation = 1,
              .weights = {1, -1, 0.5F, 2, -0.5F, 1, -2, 0.25F}, .biases = {0.125F, -0.125F}};
  }

  // The output activations for featurised inputs, computed from the
  // parameters above; RobeZ offsets come from a new layer of the same seed.
  std::vector<float> expected(const data::TensorList& inputs) const {
    // Built with the same sizes and seed as the stored layer, so its kernel yields the offsets
    // into the block that the loaded engine uses.
    auto native = kesh::RobeZ::make(robez.numLookups, robez.lookupSize, robez.logBlockSize,
                                    "average", std::nullopt, robez.updateChunkSize, robez.seed);
    std::vector<float> result;
    for (size_t row = 0; row < inputs.at(0)->batchSize(); row++) {
      const auto& features = inputs[0]->getVector(row);
      const auto& neighbours = inputs[1]->getVector(row);
      std::vector<float> joined;
      for (uint32_t n = 0; n < kHidden; n++) {
        float sum = hidden.biases[n];
        // Only the nonzero positions of the sparse feature vector contribute to each hidden
        // neuron.
        for (uint32_t k = 0; k < features.len; k++) {
          sum += hidden.weights[n * kFeatureDim + features.neuronAt(k)] * features.activations[k];
        }
        joined.push_back(std::max(sum, 0.0F));
      }
      // Each output value averages, over the row's neighbour ids, the block entry at that
      // neighbour's offset for this lookup plus k.
      for (uint64_t lookup = 0; lookup < robez.numLookups; lookup++) {
        for (uint64_t k = 0; k < robez.lookupSize; k++) {
          float sum = 0;
          for (uint32_t t = 0; t < neighbours.len; t++) {
            sum += robez.block[native->kernel().offset(neighbours.neuronAt(t), lookup) + k];
          }
          joined.push_back(sum / static_cast<float>(neighbours.len));
        }
      }
      std::vector<float> sparseOut;
      // Every one of the four neurons is computed over the whole joined vector.
      for (uint32_t n = 0; n < kSparseHidden; n++) {
        float sum = sparse.biases[n];
        for (size_t j = 0; j < joined.size(); j++) {
          sum += sparse.weights[n * joined.size() + j] * joined[j];
        }
        sparseOut.push_back(std::max(sum, 0.0F));
      }
      std::vector<float> logits;
      for (uint32_t n = 0; n < kClasses; n++) {
        float sum = output.biases[n];
        for (uint32_t j = 0; j < kSparseHidden; j++) {
          sum += output.weights[n * kSparseHidden + j] * sparseOut[j];
        }
        logits.push_back(sum);
      }
      // Subtracting the largest logit before exp keeps exp from overflowing and leaves the softmax
      // unchanged.
      const float top = *std::max_element(logits.begin(), logits.end());
      float total = 0;
      for (float& logit : logits) {
        logit = std::exp(logit - top);
        total += logit;
      }
      for (float logit : logits) {
        result.push_back(logit / total);
      }
    }
    return result;
  }
};

// The classifier body: the model record (version 5) of the network, its
// embedding computation (the sparse layer's output), the freeze flag and no
// threshold.
void oldGraphClassifier(testing::LegacyGraph& graph, const OldGraphNetwork& network) {
  using testing::LegacyId;
  using testing::legacyRef;
  using testing::oldComputation;
  using testing::remember;
  // Filled by remember as each record is made, so that later legacyRef calls can point back to
  // that record.
  LegacyId features;
  LegacyId neighbours;
  LegacyId sparse;
  LegacyId output;
  LegacyId label;
  // The five ops in the order fc_1, robez_1, concat_1, fc_2, fc_3, matching the order of model.ops
  // below.
  LegacyId ops[5];
  testing::OldModel model;
  model.inputs = {
      remember(features, oldComputation(testing::oldInput("features", OldGraphNetwork::kFeatureDim),
                                        {}, "tensor_1")),
      remember(neighbours,
               oldComputation(testing::oldInput("neighbours", std::numeric_limits<uint32_t>::max()),
                              {}, "tensor_2"))};
  auto hidden =
      oldComputation(remember(ops[0], testing::oldFullyConnected("fc_1", network.hidden)),
                     {legacyRef(features)}, "tensor_3");
  auto embedding = oldComputation(remember(ops[1], testing::oldRobeZ("robez_1", network.robez)),
                                  {legacyRef(neighbours)}, "tensor_4");
  const auto embeddingDim =
      static_cast<uint32_t>(network.robez.numLookups * network.robez.lookupSize);
  auto concatenate =
      testing::oldConcatenate("concat_1", {OldGraphNetwork::kHidden, embeddingDim});
  auto joined =
      oldComputation(remember(ops[2], concatenate), {hidden, embedding}, "tensor_5");
  // Remembered separately because the embedding reference written after the model record points at
  // this computation.
  auto sparseHidden = remember(
      sparse, oldComputation(remember(ops[3], testing::oldFullyConnected("fc_2", network.sparse)),
                             {joined}, "tensor_6"));
  auto labelInput = testing::oldInput("labels", OldGraphNetwork::kClasses);
  auto labels = remember(label, oldComputation(labelInput, {}, "tensor_8"));
  // The output holds its label as a last input, as old files stored it.
  model.outputs = {remember(
      output, oldComputation(remember(ops[4], testing::oldFullyConnected("fc_3", network.output)),
                             {sparseHidden, labels}, "tensor_7"))};
  model.labels = {legacyRef(label)};
  // The loss ties the output computation to the label input, both through their remembered ids.
  model.losses = {testing::oldCategoricalCrossEntropy(legacyRef(output), legacyRef(label))};
  model.ops = {legacyRef(testing::kOldFullyConnectedType, ops[0]),
               legacyRef(testing::kOldRobeZType, ops[1]),
               legacyRef(testing::kOldConcatenateType, ops[2]),
               legacyRef(testing::kOldFullyConnectedType, ops[3]),
               legacyRef(testing::kOldFullyConnectedType, ops[4])};
  model.ordered = {legacyRef(output)};
  model.allocated = {legacyRef(output)};

  // Object order matters: the classifier object, its model record, the embedding reference, then
  // the two flag bytes.
  graph.newObject();  // the classifier
  testing::oldModelRecord(model)(graph);
  graph.ref(sparse.get());    // the embedding computation
  graph.bytes().u8(0).u8(1);  // hash tables not frozen, no threshold
}

// A class-version-2 file of the graph backend: its classifier laid out by
// hand, then the featurizer as the engine writes it, numbered after it.
std::string oldGraphFile(const OldGraphNetwork& network, const GraphFeaturizerPtr& featurizer) {
  std::ostringstream out;
  // Type numbering starts after one type, the backend's polymorphic record that is registered in
  // the archive below.
  testing::LegacyGraph graph(/*typesBefore=*/1);
  oldGraphClassifier(graph, network);
  {
    cereal::BinaryOutputArchive archive(out);
    archive(uint32_t{2}, std::string(buildVersion()));
    uint32_t id = archive.registerPolymorphicType(kGraphName);
    archive(id, std::string(kGraphName), uint8_t{1}, uint32_t{1}, std::string(buildVersion()));
    // The hand-laid classifier bytes are spliced in raw. continueNumberingIn then makes the
    // featurizer's cereal ids follow on from the ids used in those bytes.
    archive(cereal::binary_data(graph.str().data(), graph.str().size()));
    graph.continueNumberingIn(archive);
    archive(featurizer);
  }
  return out.str();
}

// Loads the hand-built file and checks three things: every probability matches the recomputed one
// within 1e-5, the predicted classes agree, and every truncated prefix of the file is refused.
TEST(QVMGraphClassifierTest, HandBuiltOldModelPredictsLikeTheNetworkItDescribes) {
  testing::TempFile nodes(kNodes);
  auto backend = indexedGraphModel(nodes);
  const OldGraphNetwork network;
  const std::string file = oldGraphFile(network, backend->graphFeaturizer());
  std::istringstream input(file);
  auto loaded = QVM::load(input);

  // The expectation is computed from the same featurised inputs that the loaded model receives,
  // because both use the same indexed featurizer.
  const auto expected = network.expected(backend->graphFeaturizer()->featurizeInputBatch(kSamples));
  ASSERT_EQ(expected.size(), kSamples.size() * OldGraphNetwork::kClasses);
  auto prediction = loaded->predictBatch(kSamples, false, false, std::nullopt);
  ASSERT_TRUE(prediction.activations);
  std::vector<float> got;
  for (size_t row = 0; row < prediction.activations->batchSize(); row++) {
    const auto& vector = prediction.activations->getVector(row);
    ASSERT_EQ(vector.len, OldGraphNetwork::kClasses);
    got.insert(got.end(), vector.activations, vector.activations + vector.len);
  }
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_NEAR(got[i], expected[i], 1e-5) << i;
  }
  // The rows differ, so the graph and both branches reach the output.
  EXPECT_NE(got[0], got[2]);
  EXPECT_NE(got[2], got[4]);
  auto classes = loaded->predictBatch(kSamples, false, true, std::nullopt).classes;
  ASSERT_TRUE(classes);
  for (size_t row = 0; row < kSamples.size(); row++) {
    // Class 1 is expected only when its probability strictly exceeds class 0's, so a tie expects
    // class 0.
    EXPECT_EQ(classes->at(row), expected[2 * row + 1] > expected[2 * row] ? 1U : 0U) << row;
  }

  // Cut anywhere, the file is refused cleanly.
  for (size_t cut = 0; cut < file.size(); cut += cut < 4096 ? 7 : 997) {
    std::istringstream part(file.substr(0, cut));
    EXPECT_ANY_THROW(QVM::load(part)) << cut;
  }
}

TEST(QVMGraphClassifierTest, ArchiveKeepsTheGraphAndClearingEmptiesIt) {
  testing::TempFile nodes(kNodes);
  auto backend = indexedGraphModel(nodes);
  // The graph backend exposes no featurizer through featurizer(). Its featurizer is reached
  // through graphFeaturizer.
  EXPECT_EQ(backend->featurizer(), nullptr);
  std::stringstream bytes;
  // Round trip through the archive form; the loaded copy must give activations equal to the
  // original's, value for value.
  ar::serialize(backend->toArchive(false), bytes);
  auto loaded = QVMBackend::fromArchive(*ar::deserialize(bytes));
  EXPECT_EQ(activations(*loaded), activations(*backend));

  // Empties only this backend's graph, so predicting for node 1 then throws, while the loaded copy
  // still predicts.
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
