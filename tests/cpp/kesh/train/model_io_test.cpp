// Saving and loading models: archive tree, model file layouts, metadata.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "support/bytes.hpp"
#include "support/legacy_model_bytes.hpp"
#include "archive/serialize.hpp"
#include "kesh/nn/switch.hpp"
#include "kesh/train/model_cereal.hpp"
#include "kesh/train/optimizer.hpp"
#include "module/version.hpp"
#include "train_test_support.hpp"

namespace velmora::kesh {
namespace {

using testing::dataset;
using testing::labelRows;
using testing::messageOf;
using testing::smallModel;
using testing::sparseRows;
using testing::values;
using velmora::testing::Bytes;

std::string fileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// A temporary model file and its metadata file, removed afterwards.
class ModelFile {
 public:
  const std::string& path() const { return _file.path(); }
  // Only the .metadata sibling is removed here; std::filesystem::remove returns false rather than
  // throwing when it is absent.
  ~ModelFile() { std::filesystem::remove(_file.path() + ".metadata"); }

 private:
  testing::TempFile _file;
};

// Saves into an in-memory stream and loads from it, with no file involved.
ModelPtr reload(const ModelPtr& model) {
  std::stringstream bytes;
  model->save(bytes);
  return Model::load(bytes);
}

// salt rotates which label batch goes with which input batch, so calls with different salts train
// the model differently. Each step trains, then updates with learning rate 0.01.
void trainSteps(const ModelPtr& model, uint32_t steps, uint32_t salt = 0) {
  auto data = dataset(steps, 4);
  for (uint32_t i = 0; i < steps; i++) {
    model->trainOnBatch(data.first[i], data.second[(i + salt) % steps]);
    model->updateParameters(0.01F);
  }
}

TEST(ModelIoTest, SaveThenLoadKeepsOutputsIdAndStepsAndWritesTheFileLayout) {
  auto model = smallModel(20, 8, 6, 0.5F);
  trainSteps(model, 3);
  ModelFile file;
  const std::string& path = file.path();
  // With save_metadata false, no .metadata file is written, which keeps the file comparison below
  // to the model file alone.
  model->save(path, /*save_metadata=*/false);

  auto loaded = Model::load(path);
  EXPECT_EQ(loaded->modelId(), model->modelId());
  EXPECT_EQ(loaded->trainSteps(), 3U);
  EXPECT_EQ(loaded->totalTrainingSamples(), model->totalTrainingSamples());
  // Training batches alone advance trainSteps but not the epoch count.
  EXPECT_EQ(loaded->epochs(), 0U);
  EXPECT_EQ(loaded->velmoraVersion(), std::string(buildVersion()));

  auto batch = sparseRows(5, 20, 3, 11);
  for (bool sparse : {false, true}) {
    const auto expected = values(model->forward({batch}, sparse).at(0));
    const auto actual = values(loaded->forward({batch}, sparse).at(0));
    ASSERT_EQ(expected.size(), actual.size());
    // A byte comparison, so outputs must match exactly in both dense and sparse inference, not
    // just within a tolerance.
    EXPECT_EQ(std::memcmp(expected.data(), actual.data(), expected.size() * sizeof(float)), 0)
        << "sparse " << sparse;
  }

  // Class version 6, the build string, then exactly the tree's own bytes.
  std::ostringstream tree;
  ar::serialize(model->toArchive(/*with_optimizer=*/false), tree);
  Bytes expected;
  // The expected file is assembled by hand: a u32 class version, the build string, then the tree
  // serialized without the optimizer.
  expected.u32(6).str(buildVersion()).append(tree.str());
  EXPECT_EQ(fileBytes(path), expected.bytes());
}

TEST(ModelIoTest, CheckpointKeepsTheOptimizerWhileSaveStartsItAfresh) {
  // One thread keeps floating point sums in a fixed order, so parameter vectors can be compared
  // for exact equality.
  testing::SingleThread deterministicSums;
  auto original = smallModel();
  trainSteps(original, 4);
  ModelFile checkpointFile;
  ModelFile saveFile;
  const std::string& checkpointPath = checkpointFile.path();
  const std::string& savePath = saveFile.path();
  original->checkpoint(checkpointPath, false);
  // checkpoint leaves the model set to serialize its optimizer, and the save that follows clears
  // that setting.
  EXPECT_TRUE(original->serializeOptimizer());
  auto resumed = Model::load(checkpointPath);
  original->save(savePath, false);
  EXPECT_FALSE(original->serializeOptimizer());
  auto fresh = Model::load(savePath);

  auto data = dataset(1, 4);
  auto step = [&](const ModelPtr& model) {
    model->trainOnBatch(data.first[0], data.second[0]);
    model->updateParameters(0.01F);
    return model->getFlattenedParameters();
  };
  const auto resumedParameters = step(resumed);
  const auto freshParameters = step(fresh);
  const auto continued = step(original);
  // The checkpoint carries the optimizer state, so one more step from it matches the original's
  // step. The plain save restarts the optimizer and ends up elsewhere.
  EXPECT_EQ(resumedParameters, continued);
  EXPECT_NE(freshParameters, continued);

  // A fresh optimizer on the original gives what the saved file gives.
  auto restarted = Model::load(checkpointPath);
  // Replacing the checkpointed optimizer with a new Adam optimizer reproduces the plain save's
  // step. This shows the optimizer state is the only difference between the two files.
  restarted->changeOptimizer(AdamFactory::make());
  EXPECT_EQ(step(restarted), freshParameters);
}

TEST(ModelIoTest, MetadataFileHasItsFourLines) {
  auto model = smallModel();
  ModelFile file;
  const std::string& path = file.path();
  model->save(path);
  std::ifstream metadata(path + ".metadata");
  std::vector<std::string> lines;
  for (std::string line; std::getline(metadata, line);) {
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[0], std::string("velmora_version=") + buildVersion());
  EXPECT_EQ(lines[1], "model_uuid=" + model->modelId());
  // Only the key and a non-empty value are checked for the date line.
  EXPECT_EQ(lines[2].rfind("date_saved=", 0), 0U);
  EXPECT_GT(lines[2].size(), std::string("date_saved=").size());
  // The model is untrained, so the recorded step count is 0.
  EXPECT_EQ(lines[3], "train_steps_before_save=0");
}

TEST(ModelIoTest, ModelWhoseTwoInputsAreOneObjectReloads) {
  auto x = Input::make(5);
  auto out = FullyConnected::make(3, 5, 1.0F, "softmax", nullptr, true, 4, 100)->applyToInput(x);
  // The same Input object is given twice as a model input.
  auto model = Model::make({x, x}, {out}, {CategoricalCrossEntropy::make(out, Input::make(3))});

  auto loaded = reload(model);
  ASSERT_EQ(loaded->inputs().size(), 2U);
  // After loading, both input slots still hold one shared object, not two copies.
  EXPECT_EQ(loaded->inputs()[0], loaded->inputs()[1]);
  auto batch = sparseRows(2, 5, 2);
  EXPECT_EQ(values(loaded->forward({batch, batch}, false).at(0)),
            values(model->forward({batch, batch}, false).at(0)));
  // Even so, forward still expects one tensor per input slot, and a single tensor is refused.
  EXPECT_THROW(loaded->forward({batch}, false), std::invalid_argument);
}

// Builds a Switch from a hand-made archive: a map with type, name and an fc_ops list holding two
// FullyConnected archives named branch_0 and branch_1. The map is serialized and read back before
// fromArchive is called.
std::shared_ptr<Switch> makeSwitch() {
  auto fcOps = ar::List::make({});
  for (int i = 0; i < 2; i++) {
    auto fc = FullyConnected::make(3, 4, 1.0F, "softmax", nullptr, true, 4, 100);
    fc->setName("branch_" + std::to_string(i));
    fcOps->append(fc->toArchive(false));
  }
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("switch"));
  map->set("name", ar::Value<std::string>::make("switch_op"));
  map->set("fc_ops", fcOps);
  std::stringstream bytes;
  ar::serialize(map, bytes);
  return Switch::fromArchive(*ar::deserialize(bytes));
}

TEST(ModelIoTest, ModelWhoseOutputIsASwitchReloadsAndTrains) {
  auto selector = Input::make(2);
  auto x = Input::make(4);
  auto out = makeSwitch()->apply({selector, x});
  auto labels = Input::make(3);
  auto model = Model::make({selector, x}, {out}, {CategoricalCrossEntropy::make(out, labels)});
  // The label is attached to the Switch output for training, once.
  ASSERT_EQ(out->inputs().size(), 3U);

  auto loaded = reload(model);
  const auto& loadedOut = loaded->outputs().at(0);
  ASSERT_EQ(loadedOut->inputs().size(), 3U);
  // After loading, the third input is the very label object the loaded model exposes.
  EXPECT_EQ(loadedOut->inputs()[2], loaded->labels().at(0));

  auto select = labelRows({0, 1}, 2);
  auto batch = sparseRows(2, 4, 2);
  EXPECT_EQ(values(loaded->forward({select, batch}, false).at(0)),
            values(model->forward({select, batch}, false).at(0)));
  // The same training step is applied to both models, and their parameters must stay equal.
  for (const auto& m : {model, loaded}) {
    m->trainOnBatch({select, batch}, {labelRows({2, 1}, 3)});
    m->updateParameters(0.1F);
  }
  EXPECT_EQ(loaded->getFlattenedParameters(), model->getFlattenedParameters());
}

TEST(ModelIoTest, OpListAndFlatLayoutFollowFirstAppearance) {
  auto model = smallModel();
  auto loaded = reload(model);
  std::vector<std::string> names;
  for (const auto& op : model->opExecutionOrder()) {
    names.push_back(op->name());
  }
  std::vector<std::string> loadedNames;
  for (const auto& op : loaded->ops()) {
    loadedNames.push_back(op->name());
  }
  // The loaded op list must follow the original's execution order, and the flattened parameters
  // must follow the same layout.
  EXPECT_EQ(loadedNames, names);
  EXPECT_EQ(loaded->getFlattenedParameters(), model->getFlattenedParameters());
}

// A copy of `tree` with `key` replaced.
ar::ArchivePtr replaced(const ar::ArchivePtr& tree, const std::string& key, ar::ArchivePtr value) {
  // A shallow copy in which every other child is shared with tree. If key is absent, the copy is
  // unchanged.
  auto copy = ar::Map::make();
  for (const auto& [name, child] : tree->map()) {
    copy->set(name, name == key ? value : child);
  }
  return copy;
}

TEST(ModelIoTest, DamagedTreesAndFilesAreRefusedWithClearErrors) {
  auto model = smallModel();
  // Passing each damaged tree through serialize and deserialize makes it take the same path as a
  // tree read from a file.
  auto roundTrip = [](const ar::ArchivePtr& tree) {
    std::stringstream bytes;
    ar::serialize(tree, bytes);
    return Model::fromArchive(*ar::deserialize(bytes));
  };

  auto tree = model->toArchive(false);
  // Every computation's op name is replaced by one that no op in the archive has.
  auto computations = ar::List::make({});
  for (const auto& child : tree->get("computations")->list()) {
    auto node = ar::Map::make();
    for (const auto& [name, value] : child->map()) {
      node->set(name, name == "op" ? ar::Value<std::string>::make("no_such_op") : value);
    }
    computations->append(node);
  }
  EXPECT_EQ(messageOf([&] { roundTrip(replaced(tree, "computations", computations)); }),
            "Model archive refers to op 'no_such_op', which is not among its ops.");

  EXPECT_EQ(messageOf([&] {
              roundTrip(replaced(tree, "outputs",
                                 ar::Value<std::vector<std::string>>::make({"tensor_99"})));
            }),
            "Model archive refers to computation 'tensor_99', which is not defined before it is "
            "used.");

  // A list whose only element is null.
  auto ops = ar::List::make({nullptr});
  EXPECT_EQ(messageOf([&] { roundTrip(replaced(tree, "ops", ops)); }),
            "Archive List holds a null node at position 0.");
  // Each listed key keeps its place in the map but is set to null.
  for (const std::string key : {"ops", "inputs", "losses", "metadata"}) {
    EXPECT_EQ(messageOf([&] { roundTrip(replaced(tree, key, nullptr)); }),
              "Archive Map holds a null node for key '" + key + "'.");
  }

  // A current-layout file whose tree pointer is null.
  Bytes nullRoot;
  // The header of the current layout, followed by a u32 0 where the tree begins.
  nullRoot.u32(6).str("1.0.0").u32(0);
  std::istringstream nullStream(nullRoot.bytes());
  EXPECT_EQ(messageOf([&] { Model::load(nullStream); }),
            "Deserialization resulted in null archive.");

  // Every truncation of a valid file fails cleanly.
  std::stringstream bytes;
  model->save(bytes);
  const std::string all = bytes.str();
  // Prefixes at every 97 bytes, from empty up to just short of the whole file, must each throw
  // rather than crash or load.
  for (size_t cut = 0; cut < all.size(); cut += 97) {
    std::istringstream part(all.substr(0, cut));
    EXPECT_ANY_THROW(Model::load(part)) << cut;
  }
}

// --- The old class-graph layout ----------------------------------------------------

// input (dense, dim 3) -> old FC softmax of shape (2, 3) (weights 1..6,
// biases 0.5 and -0.5) with its label appended as a last input, as old files
// stored it; CCE over (output, label). The Input ops' dims can be given.
std::string oldModelFile(uint32_t classVersion, uint32_t inputDim = 3, uint32_t labelDim = 2) {
  velmora::testing::LegacyGraph graph;
  velmora::testing::oldModelBody(graph, velmora::testing::oldSoftmaxModel({}, inputDim, labelDim),
                                 classVersion);
  return graph.str();
}

TEST(ModelIoTest, OldClassGraphFileLoadsAndPredicts) {
  // Class version 5 is the oldest old-layout file that loads.
  std::istringstream stream(oldModelFile(5));
  auto model = Model::load(stream);
  EXPECT_EQ(model->modelId(), "OLDMODEL");
  EXPECT_EQ(model->trainSteps(), 7U);
  EXPECT_EQ(model->totalTrainingSamples(), 123U);
  EXPECT_EQ(model->velmoraVersion(), "0.9.0+old");
  EXPECT_EQ(model->inputDims(), (std::vector<uint32_t>{3}));
  EXPECT_EQ(model->labelDims(), (std::vector<uint32_t>{2}));
  // The appended label is attached once.
  const auto& output = model->outputs().at(0);
  // The label stored as a last input of the old FC op appears once, not twice, among the output's
  // inputs.
  ASSERT_EQ(output->inputs().size(), 2U);
  EXPECT_EQ(output->inputs()[1], model->labels()[0]);

  // Logits (1 + 0.5, 4 - 0.5) for input (1, 0, 0).
  const float one[] = {1, 0, 0};
  auto outputs = model->forward({Tensor::fromArray(nullptr, one, 1, 3, 3, false)}, false);
  const auto probabilities = values(outputs.at(0));
  ASSERT_EQ(probabilities.size(), 2U);
  // The ratio of two softmax probabilities is exp of their logit difference, 3.5 - 1.5 = 2, which
  // does not depend on the normalisation.
  EXPECT_NEAR(probabilities[1] / probabilities[0], std::exp(2.0F), 1e-4);

  // It trains and saves in the current layout.
  model->trainOnBatch({Tensor::fromArray(nullptr, one, 1, 3, 3, false)}, {labelRows({0}, 2)});
  model->updateParameters(0.1F);
  // After training, the model saves in the current layout and reloads with identical parameters.
  auto reloaded = reload(model);
  EXPECT_EQ(reloaded->getFlattenedParameters(), model->getFlattenedParameters());
}

TEST(ModelIoTest, OldFilesAreRefusedBelowClassVersionFiveAndWhenDamaged) {
  std::istringstream stream(oldModelFile(4));
  // Only the start of the message and the version it names are checked.
  const std::string message = messageOf([&] { Model::load(stream); });
  EXPECT_EQ(message.rfind("The model you are loading is not compatible with the current version "
                          "of velmora (v",
                          0),
            0U)
      << message;
  EXPECT_NE(message.find("(v0.9.0)"), std::string::npos) << message;

  const std::string valid = oldModelFile(5);
  // Truncating the old layout at every 5 bytes must also fail cleanly.
  for (size_t cut = 0; cut < valid.size(); cut += 5) {
    std::istringstream part(valid.substr(0, cut));
    EXPECT_ANY_THROW(Model::load(part)) << cut;
  }
}

// An Input whose dim is 0 or does not fit the layer it feeds used to load,
// then fail at the first training step or save.
TEST(ModelIoTest, OldFileWhoseInputDimsDoNotFitTheGraphIsRefusedAtLoad) {
  struct Case {
    uint32_t inputDim;
    uint32_t labelDim;
    std::string message;
  };
  // The old FC weight is (2, 3), so it expects an input dim of 3. Dims 4 and 2 are refused, and so
  // is a dim of 0 for either Input.
  const std::vector<Case> cases = {
      {0, 2, "Saved Input op 'old_input' has dim 0."},
      {3, 0, "Saved Input op 'old_label' has dim 0."},
      {4, 2,
       "Cannot apply FullyConnected op with weight matrix of shape (2, 3) to input tensor with "
       "dim 4."},
      {2, 2,
       "Cannot apply FullyConnected op with weight matrix of shape (2, 3) to input tensor with "
       "dim 2."},
  };
  for (const auto& c : cases) {
    std::istringstream stream(oldModelFile(5, c.inputDim, c.labelDim));
    EXPECT_EQ(messageOf([&] { Model::load(stream); }), c.message)
        << c.inputDim << " " << c.labelDim;
  }
  // A label of the wrong dim was refused at load already, by the loss.
  std::istringstream wrongLabel(oldModelFile(5, 3, 5));
  EXPECT_ANY_THROW(Model::load(wrongLabel));
}

TEST(ModelIoTest, ModelHeldByPointerInAnotherArchiveRoundTrips) {
  auto model = smallModel();
  std::ostringstream out;
  {
    cereal::BinaryOutputArchive archive(out);
    // The same shared pointer is written twice into one cereal archive.
    archive(model, model);
  }
  // The shared-pointer record, then the class version before the body.
  Bytes head;
  head.u32(0x80000001U).u32(6).str(buildVersion());
  // Only the leading bytes are checked: the pointer record, class version 6 and the build string.
  EXPECT_EQ(out.str().substr(0, head.bytes().size()), head.bytes());

  std::istringstream in(out.str());
  serialization::BoundedBinaryInputArchive archive(in);
  ModelPtr first;
  ModelPtr second;
  archive(first, second);
  ASSERT_NE(first, nullptr);
  // Both pointers read back as the same object.
  EXPECT_EQ(first, second);
  auto batch = sparseRows(3, 20, 3);
  EXPECT_EQ(values(first->forward({batch}, false).at(0)),
            values(model->forward({batch}, false).at(0)));

  // Saving the loaded model again gives the same bytes.
  std::stringstream bytes;
  model->save(bytes);
  std::stringstream again;
  reload(model)->save(again);
  // Saving the loaded model gives exactly the original's bytes.
  EXPECT_EQ(again.str(), bytes.str());
}

// A loss that saves as the one it wraps until `fail` is set, then throws
// while the model file is being written.
class LossThatFailsToSave final : public Loss {
 public:
  LossThatFailsToSave(LossPtr inner, std::shared_ptr<bool> fail)
      : _inner(std::move(inner)), _fail(std::move(fail)) {}
  // Every method but toArchive forwards to the wrapped loss, so the model trains as it would with
  // that loss alone.
  void gradients(uint32_t index, uint32_t batchSize) final { _inner->gradients(index, batchSize); }
  float loss(uint32_t index) const final { return _inner->loss(index); }
  ComputationList outputsUsed() const final { return _inner->outputsUsed(); }
  ComputationList labels() const final { return _inner->labels(); }
  ar::ArchivePtr toArchive() const final {
    if (*_fail) {
      throw std::runtime_error("loss cannot be saved");
    }
    return _inner->toArchive();
  }

 private:
  LossPtr _inner;
  // The flag is shared, so the test can switch failures on after the model has been built.
  std::shared_ptr<bool> _fail;
};

// A save or checkpoint that fails, in the model file or in its metadata
// file, leaves both files of the earlier save byte for byte and nothing
// beside them; the next save that works replaces both.
TEST(ModelIoTest, FailedSaveLeavesTheEarlierFilesAsTheyWere) {
  auto fail = std::make_shared<bool>(false);
  auto input = Input::make(20);  // the dims of trainSteps' batches
  auto out = FullyConnected::make(6, 20, 1.0F, "softmax", nullptr, true, 4, 100)->applyToInput(input);
  auto loss = std::make_shared<LossThatFailsToSave>(
      CategoricalCrossEntropy::make(out, Input::make(6)), fail);
  auto model = Model::make({input}, {out}, {loss});

  struct Case {
    const char* name;
    std::function<void(const std::string&)> save;
    bool metadata;
  };
  const std::vector<Case> cases = {
      {"save", [&](const std::string& path) { model->save(path, false); }, false},
      {"save with metadata", [&](const std::string& path) { model->save(path); }, true},
      {"checkpoint", [&](const std::string& path) { model->checkpoint(path, false); }, false},
      {"checkpoint with metadata", [&](const std::string& path) { model->checkpoint(path); },
       true},
  };
  // Each case runs in a new folder, so the entry listing sees only this case's files.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::testing::TempFolder folder;
    const std::string path = folder.file("model");
    const std::string metadataPath = path + ".metadata";
    *fail = false;
    c.save(path);
    const std::string savedModel = fileBytes(path);
    const std::string savedMetadata = c.metadata ? fileBytes(metadataPath) : "";
    // A snapshot of the folder's entries; stray temporary files left by a failed save would change
    // it.
    const auto savedEntries = folder.entries();
    auto unchanged = [&] {
      EXPECT_TRUE(fileBytes(path) == savedModel) << "the model file was changed";
      if (c.metadata) {
        EXPECT_EQ(fileBytes(metadataPath), savedMetadata);
      }
      EXPECT_EQ(folder.entries(), savedEntries);
    };

    // One training step makes the next successful save differ from savedModel.
    trainSteps(model, 1);  // so a save that did go through would differ
    *fail = true;
    EXPECT_EQ(messageOf([&] { c.save(path); }), "loss cannot be saved");
    unchanged();
    *fail = false;

    if (c.metadata) {
      // The model file was written, its metadata file could not be.
      std::filesystem::remove(metadataPath);
      // A directory at the metadata path makes the metadata file impossible to open, while the
      // model file itself can still be written.
      std::filesystem::create_directory(metadataPath);
      EXPECT_EQ(messageOf([&] { c.save(path); }),
                "Unable to open output file '" + metadataPath + "': Is a directory");
      // Even here the model file must keep the earlier bytes.
      EXPECT_TRUE(fileBytes(path) == savedModel) << "the model file was changed";
      EXPECT_TRUE(std::filesystem::is_directory(metadataPath));
      std::filesystem::remove(metadataPath);
    }

    c.save(path);
    // With the failure off, the save goes through and the loaded step count matches the model's.
    EXPECT_NE(fileBytes(path), savedModel);
    EXPECT_EQ(Model::load(path)->trainSteps(), model->trainSteps());
    // Only the model file remains, plus its metadata file in the cases that write one.
    EXPECT_EQ(folder.entries().size(), c.metadata ? 2U : 1U);
  }

  // The file system refusing bytes part way through the model file.
  velmora::testing::expectFailedSaveKeepsTheFile(
      [&](const std::string& path) { model->checkpoint(path, false); });
}

// Models saved one after another into one archive, with other trees between
// them, as an object holding several models saves them: each model's tree is
// freed once written, and the next one must still read back as itself.
TEST(ModelIoTest, SeveralModelsAndTreesInOneArchiveReadBackInTurn) {
  const std::vector<ModelPtr> models = {smallModel(), smallModel(10, 4, 3),
                                        smallModel(12, 5, 4, 0.5F)};
  // A small tree with an "ops" key, so a mix-up with a model's tree would be caught by its value.
  auto tree = [](const std::string& tag) {
    auto map = ar::Map::make();
    map->set("ops", ar::Value<std::string>::make(tag));
    return ar::ArchivePtr(map);
  };
  struct Case {
    std::string layout;  // 'm': the next model, 't': a tree, 'v': a model by value
  };
  const std::vector<Case> cases = {{"mm"}, {"mmm"}, {"vv"}, {"vvv"},
                                   {"tmtmt"}, {"mtvtm"}, {"mmmm"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    std::stringstream stream;
    {
      cereal::BinaryOutputArchive archive(stream);
      size_t next = 0;
      for (char item : c.layout) {
        // Models cycle through the three by next. Trees do not advance next, and 'v' writes the
        // model by value without a pointer record.
        const ModelPtr& model = models[next % models.size()];
        if (item == 't') {
          archive(tree("tree " + std::to_string(next)));
        } else if (item == 'm') {
          archive(model);
          next++;
        } else {
          archive(*model);
          next++;
        }
      }
    }

    serialization::BoundedBinaryInputArchive archive(stream);
    size_t next = 0;
    std::vector<ModelPtr> loaded;
    for (char item : c.layout) {
      const ModelPtr& model = models[next % models.size()];
      if (item == 't') {
        ar::ArchivePtr root;
        archive(root);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->getAs<std::string>("ops"), "tree " + std::to_string(next));
        continue;
      }
      ModelPtr copy;
      if (item == 'm') {
        archive(copy);
        ASSERT_NE(copy, nullptr);
      } else {
        // A model read by value needs an empty Model constructed through cereal before the archive
        // fills it.
        copy.reset(cereal::access::construct<Model>());
        archive(*copy);
      }
      EXPECT_EQ(copy->modelId(), model->modelId());
      const auto batch = sparseRows(3, model->inputDims().at(0), 2);
      EXPECT_EQ(values(copy->forward({batch}, false).at(0)),
                values(model->forward({batch}, false).at(0)));
      loaded.push_back(copy);
      next++;
    }
    // The reader must use up exactly the bytes that were written.
    EXPECT_EQ(stream.peek(), std::char_traits<char>::eof());
    // The same model by pointer twice is one model again.
    if (c.layout == "mmmm") {
      // In "mmmm", positions 0 and 3 are both models[0] (3 % 3 = 0), so the second write is the
      // same pointer and must read back as the same object.
      EXPECT_EQ(loaded[0], loaded[3]);
    }
  }
}

}  // namespace
}  // namespace velmora::kesh
