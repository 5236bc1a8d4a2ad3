// Saving and loading models: the archive tree, the model file (current and
// old class-graph layouts) and the metadata text file.

#include "archive/saved_files.hpp"
#include "kesh/train/model_cereal.hpp"

#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <ctime>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "archive/archive.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/switch.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/impl/legacy_io.hpp"
#include "kesh/train/optimizer.hpp"
#include "module/files.hpp"
#include "module/staged_save.hpp"
#include "module/version.hpp"

namespace velmora::kesh {

namespace {

using ar::ArchivePtr;

// Wrappers that box a string or an unsigned 64-bit value as an archive leaf; every name, dim and
// counter below is written through them.
ArchivePtr str(const std::string& value) { return ar::Value<std::string>::make(value); }
ArchivePtr u64(uint64_t value) { return ar::Value<uint64_t>::make(value); }

// toArchive writes one of these maps for each input and label, and readInputs turns each one back
// into an Input computation.
ArchivePtr nameAndDim(const Computation& computation) {
  auto map = ar::Map::make();
  map->set("name", str(computation.name()));
  map->set("dim", u64(computation.dim()));
  return map;
}

// Rejects 0 and anything above the uint32_t maximum, so the cast below cannot truncate: a dim of
// 4294967296 throws instead of becoming 0.
uint32_t dimOf(const ar::Archive& archive) {
  const uint64_t dim = archive.u64("dim");
  if (dim == 0 || dim > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Model archive holds an input of invalid dim " +
                                std::to_string(dim) + ".");
  }
  return static_cast<uint32_t>(dim);
}

// Computations are rebuilt in saved order, so a name that is used before its definition throws
// out_of_range here instead of yielding a null computation.
const ComputationPtr& lookUp(const ComputationMap& computations, const std::string& name) {
  auto found = computations.find(name);
  if (found == computations.end()) {
    throw std::out_of_range("Model archive refers to computation '" + name +
                            "', which is not defined before it is used.");
  }
  return found->second;
}

// Input and label computations by name: a name met again (a model whose two
// inputs are one object writes it twice) gives the same computation again.
ComputationList readInputs(const ar::Archive& list, ComputationMap& computations) {
  ComputationList result;
  for (const auto& node : list.list()) {
    const ar::Archive& input = *node;
    const std::string& name = input.getAs<std::string>("name");
    const uint32_t dim = dimOf(input);
    // A repeated name must agree in dim, and it returns the same pointer. Inputs and labels share
    // one map, so a label that is also an input stays one object after loading.
    auto found = computations.find(name);
    if (found != computations.end()) {
      if (found->second->dim() != dim) {
        throw std::invalid_argument("Model archive defines '" + name +
                                    "' twice with different dims.");
      }
      result.push_back(found->second);
      continue;
    }
    // A new name becomes a fresh Input registered in the shared map, so later labels and
    // computations can refer to it by name.
    ComputationPtr computation = Input::make(dim);
    computations[name] = computation;
    result.push_back(std::move(computation));
  }
  return result;
}

// Old files store each FullyConnected (or Switch) loss output with its label
// already appended as a last input; the model appends it again on
// construction, so it is taken off first.
void detachAppendedLabels(const std::vector<LossPtr>& losses) {
  for (const auto& loss : losses) {
    ComputationList outputs = loss->outputsUsed();
    ComputationList labels = loss->labels();
    // Only losses with exactly one output and one label are touched; all others are left as
    // stored.
    if (outputs.size() != 1 || labels.size() != 1) {
      continue;
    }
    const Op* op = outputs[0]->op().get();
    size_t ownInputs = 0;
    // ownInputs is the number of inputs the op takes itself. The label is popped only when the
    // list is exactly one longer than that and its last entry is that very label object: a Switch
    // with inputs [x, s, label] becomes [x, s], while [x, s] alone is left unchanged.
    if (dynamic_cast<const FullyConnected*>(op) != nullptr) {
      ownInputs = 1;
    } else if (dynamic_cast<const Switch*>(op) != nullptr) {
      ownInputs = 2;
    } else {
      continue;
    }
    ComputationList& inputs = outputs[0]->inputs();
    if (inputs.size() == ownInputs + 1 && inputs.back() == labels[0]) {
      inputs.pop_back();
    }
  }
}

// Every computation reachable from the given ones through their inputs.
void clearNames(const std::vector<const ComputationList*>& roots) {
  std::unordered_set<const Computation*> seen;
  std::vector<Computation*> stack;
  for (const ComputationList* list : roots) {
    for (const auto& computation : *list) {
      stack.push_back(computation.get());
    }
  }
  // An explicit stack: old graphs can be deeper than the call stack allows.
  while (!stack.empty()) {
    Computation* computation = stack.back();
    stack.pop_back();
    // The seen set visits a computation only once, even when several roots share inputs.
    if (!seen.insert(computation).second) {
      continue;
    }
    // Names from the old file are dropped here, before Model::make builds the model from this
    // graph.
    computation->clearName();
    for (const auto& input : computation->inputs()) {
      stack.push_back(input.get());
    }
  }
}

}  // namespace

// --- Archive tree ------------------------------------------------------------

ar::ArchivePtr Model::toArchive(bool with_optimizer) const {
  auto map = ar::Map::make();

  auto ops = ar::List::make({});
  // Each op writes its own subtree; with_optimizer is passed down so that op optimizer state goes
  // in only when it is asked for.
  for (const auto& op : _ops) {
    ops->append(op->toArchive(with_optimizer));
  }
  map->set("ops", ops);

  auto inputs = ar::List::make({});
  for (const auto& input : _inputs) {
    inputs->append(nameAndDim(*input));
  }
  map->set("inputs", inputs);

  auto labels = ar::List::make({});
  // Labels are deduplicated by pointer in first-appearance order: labels [a, a, b] are written as
  // a, then b. readInputs maps any name it meets again to the same computation.
  std::vector<const Computation*> written;
  for (const auto& label : _labels) {
    if (std::find(written.begin(), written.end(), label.get()) != written.end()) {
      continue;
    }
    written.push_back(label.get());
    labels->append(nameAndDim(*label));
  }
  map->set("labels", labels);

  auto computations = ar::List::make({});
  // Each computation is stored as its op name plus its input names, in _computations order.
  // fromArchive rebuilds them in that same order, so each input name must already be defined.
  for (const auto& computation : _computations) {
    auto node = ar::Map::make();
    node->set("name", str(computation->name()));
    node->set("op", str(computation->op()->name()));
    node->set("inputs", ar::Value<std::vector<std::string>>::make(computation->inputNames()));
    computations->append(node);
  }
  map->set("computations", computations);

  auto losses = ar::List::make({});
  for (const auto& loss : _losses) {
    losses->append(loss->toArchive());
  }
  map->set("losses", losses);

  std::vector<std::string> outputNames;
  for (const auto& output : _outputs) {
    outputNames.push_back(output->name());
  }
  map->set("outputs", ar::Value<std::vector<std::string>>::make(outputNames));

  // The optimizer factory is always written; fromArchive falls back to a default Adam only when
  // the key is absent.
  map->set("optimizer", _optimizerFactory->toArchive());

  auto metadata = ar::Map::make();
  metadata->set("train_steps", u64(_trainSteps));
  metadata->set("total_training_samples", u64(_totalTrainingSamples));
  metadata->set("uuid", str(_modelId));
  map->set("metadata", metadata);

  return map;
}

ModelPtr Model::fromArchive(const ar::Archive& archive) {
  // Ops are keyed by their saved name; if a name appears twice, the op read last is the one kept.
  std::unordered_map<std::string, OpPtr> ops;
  for (const auto& opNode : archive.get("ops")->list()) {
    const ar::Archive& node = *opNode;
    OpPtr op = Op::fromArchive(node);
    ops[node.getAs<std::string>("name")] = std::move(op);
  }

  ComputationMap computations;
  // Inputs are read before labels into one map, so a label that names an input resolves to the
  // same computation.
  ComputationList inputs = readInputs(*archive.get("inputs"), computations);
  ComputationList labels = readInputs(*archive.get("labels"), computations);

  for (const auto& computation : archive.get("computations")->list()) {
    const ar::Archive& node = *computation;
    const std::string& opName = node.getAs<std::string>("op");
    auto op = ops.find(opName);
    if (op == ops.end()) {
      throw std::invalid_argument("Model archive refers to op '" + opName +
                                  "', which is not among its ops.");
    }
    ComputationList opInputs;
    for (const auto& name : node.getAs<std::vector<std::string>>("inputs")) {
      opInputs.push_back(lookUp(computations, name));
    }
    // A Switch output was saved with its label appended as a third input;
    // the new model appends it again (a FullyConnected op ignores it itself).
    if (dynamic_cast<const Switch*>(op->second.get()) != nullptr && opInputs.size() == 3) {
      opInputs.pop_back();
    }
    // The op is applied anew to the resolved inputs, and the result is registered under the saved
    // name so that later entries and the outputs can use it.
    computations[node.getAs<std::string>("name")] = op->second->apply(std::move(opInputs));
  }

  std::vector<LossPtr> losses;
  for (const auto& loss : archive.get("losses")->list()) {
    // Losses resolve their names against the finished map, so they may refer to any computation
    // defined above.
    losses.push_back(Loss::fromArchive(*loss, computations));
  }

  ComputationList outputs;
  for (const auto& name : archive.getAs<std::vector<std::string>>("outputs")) {
    outputs.push_back(lookUp(computations, name));
  }

  OptimizerFactoryPtr factory;
  if (archive.contains("optimizer")) {
    factory = OptimizerFactory::fromArchive(*archive.get("optimizer"));
  } else {
    // Archives without an "optimizer" key get Adam with beta1 0.9, beta2 0.999 and eps 1e-7.
    factory = AdamFactory::make(0.9F, 0.999F, 1e-7F);
  }

  ModelPtr model = Model::make(std::move(inputs), std::move(outputs), std::move(losses), labels,
                               std::move(factory));

  // Model::make builds a model with its own id and counters; the saved metadata then overwrites
  // them. train_steps is narrowed to 32 bits, while the sample total stays 64-bit.
  const ar::Archive& metadata = *archive.get("metadata");
  model->_modelId = metadata.getAs<std::string>("uuid");
  model->_trainSteps = static_cast<uint32_t>(metadata.u64("train_steps"));
  model->_totalTrainingSamples = metadata.u64("total_training_samples");
  return model;
}

// --- Model file ----------------------------------------------------------------

void Model::saveBinary(cereal::BinaryOutputArchive& archive) const {
  // The version string comes first and the tree second; loadBinary reads them in this order.
  // _serializeOptimizer is set by saveFiles before this runs.
  archive(_velmoraVersion);
  ar::ArchivePtr tree = toArchive(_serializeOptimizer);
  archive(tree);
}

void Model::loadBinary(serialization::BoundedBinaryInputArchive& archive,
                       uint32_t class_version) {
  std::string version;
  archive(version);
  // The version string is always read first. Class versions above kLegacyModelClassVersion hold an
  // archive tree; lower ones hold the old field-by-field class graph.
  if (class_version > kLegacyModelClassVersion) {
    ar::ArchivePtr tree;
    archive(tree);
    if (!tree) {
      throw std::invalid_argument("Deserialization resulted in null archive.");
    }
    ModelPtr model = fromArchive(*tree);
    adopt(std::move(*model));
    // A model loaded from a tree records the running build's version, while a legacy model keeps
    // the version string it was saved with.
    _velmoraVersion = buildVersion();
  } else {
    // The saved version is checked before any legacy field is read.
    checkSavedVersion(class_version, kLegacyModelClassVersion, version, buildVersion());
    loadLegacyFields(archive);
    _velmoraVersion = version;
  }
  // Both layouts end here, after adopt, so the ops are registered with the adopted graph and a new
  // parameter version is started.
  registerWithOps();
  newParameterVersion();
}

void Model::loadLegacyFields(serialization::BoundedBinaryInputArchive& archive) {
  ComputationList inputs;
  ComputationList outputs;
  ComputationList labels;
  std::vector<LossPtr> losses;
  std::vector<OpPtr> ops;
  ComputationList ordered;
  ComputationList allocated;
  // Fields are read in the old layout's fixed order. ordered and allocated are read to keep the
  // stream in step; the graph is rebuilt below instead.
  archive(inputs, outputs, labels, losses, ops, ordered, allocated);
  uint32_t batchSize = 0;
  archive(batchSize);
  const bool useSparsity = legacy::loadFlag(archive, "use sparsity");
  uint32_t trainSteps = 0;
  std::string modelId;
  uint64_t totalTrainingSamples = 0;
  // These counters are held in locals because adopt below would overwrite the members with the
  // fresh model's values.
  archive(trainSteps, modelId, totalTrainingSamples);

  for (const ComputationList* list : {&inputs, &outputs, &labels}) {
    for (const auto& computation : *list) {
      if (!computation) {
        throw std::invalid_argument("Saved model holds a null computation.");
      }
    }
  }

  // The stored order, op list and allocation list are derived data: the
  // graph is rebuilt and checked as a new model would be, which also gives
  // the ops their fixed first-appearance order.
  ComputationList lossComputations;
  // Loss outputs and labels are gathered so that clearNames also reaches computations that are
  // used only by losses.
  for (const auto& loss : losses) {
    if (!loss) {
      throw std::invalid_argument("Saved model holds a null loss.");
    }
    for (auto& computation : loss->outputsUsed()) {
      lossComputations.push_back(std::move(computation));
    }
    for (auto& computation : loss->labels()) {
      lossComputations.push_back(std::move(computation));
    }
  }
  // Labels are taken off before the ops are applied again, so each op sees only the inputs it
  // takes itself.
  detachAppendedLabels(losses);
  // Every op is applied to its stored inputs again, in graph order, as when
  // the graph was first built: a computation whose inputs do not fit its op
  // (an Input whose dim differs from the layer it feeds, say) is refused
  // here, not at the first training step or save.
  for (const auto& computation : getComputationOrder(inputs, outputs, losses)) {
    computation->op()->apply(computation->inputs());
  }
  // All four root lists are passed, so every computation reachable from them loses its stored
  // name.
  clearNames({&inputs, &outputs, &labels, &lossComputations});
  // An old file holds no optimizer factory, so a legacy model always gets Adam with 0.9, 0.999 and
  // 1e-7.
  ModelPtr model = Model::make(std::move(inputs), std::move(outputs), std::move(losses), labels,
                               AdamFactory::make(0.9F, 0.999F, 1e-7F));
  adopt(std::move(*model));
  // These are set after adopt, since adopt copies the fresh model's values over the members.
  _allocationManager.useSparsity = useSparsity;
  _trainSteps = trainSteps;
  _modelId = std::move(modelId);
  _totalTrainingSamples = totalTrainingSamples;
}

void Model::adopt(Model&& other) {
  // Takes over the graph, optimizer factory, counters and flags of other; other is left
  // moved-from, and both callers drop it afterwards.
  _inputs = std::move(other._inputs);
  _outputs = std::move(other._outputs);
  _labels = std::move(other._labels);
  _losses = std::move(other._losses);
  _ops = std::move(other._ops);
  _computations = std::move(other._computations);
  _allocationManager = std::move(other._allocationManager);
  _optimizerFactory = std::move(other._optimizerFactory);
  _optimizerInitialized = other._optimizerInitialized;
  _epochs = other._epochs;
  _trainSteps = other._trainSteps;
  _modelId = std::move(other._modelId);
  _velmoraVersion = std::move(other._velmoraVersion);
  _totalTrainingSamples = other._totalTrainingSamples;
  _serializeOptimizer = other._serializeOptimizer;
}

// Entry points cereal calls for a Model. Cereal writes the class version itself from
// model_cereal.hpp, so save ignores it, while load passes it on so loadBinary can choose the
// layout.
void save(cereal::BinaryOutputArchive& archive, const Model& model, uint32_t /*version*/) {
  model.saveBinary(archive);
}

void load(serialization::BoundedBinaryInputArchive& archive, Model& model, uint32_t version) {
  model.loadBinary(archive, version);
}

namespace {

// The four lines of the metadata file.
void writeMetadata(const Model& model, std::ostream& output) {
  // ctime_r needs a buffer of at least 26 bytes and ends its text with a newline, which is why the
  // date line adds none. If ctime_r fails, the line is simply "date_saved=" followed by a newline.
  const std::time_t now = std::time(nullptr);
  char date[64] = {};
  if (ctime_r(&now, date) == nullptr) {
    date[0] = '\n';
    date[1] = '\0';
  }
  output << "velmora_version=" << buildVersion() << "\n";
  output << "model_uuid=" << model.modelId() << "\n";
  output << "date_saved=" << date;
  output << "train_steps_before_save=" << model.trainSteps() << "\n";
}

// The model file and, with `withMetadata`, its metadata file, each written
// beside its final name and moved into place once both were written: a save
// that fails leaves the files of an earlier save as they were.
void saveFiles(Model& model, const std::string& path, bool withOptimizer, bool withMetadata) {
  StagedEntries staged;
  writeStagedFile(staged.stage(path), path, [&](std::ostream& output) {
    // The optimizer flag is set inside the writer, just before model.save serialises with it.
    model.setSerializeOptimizer(withOptimizer);
    model.save(output);
  });
  if (withMetadata) {
    const std::string metadataPath = path + ".metadata";
    writeStagedFile(staged.stage(metadataPath), metadataPath,
                    [&](std::ostream& output) { writeMetadata(model, output); });
  }
  // Nothing replaces the final names until both staged files have been written.
  staged.commit();
}

}  // namespace

void Model::save(const std::string& path, bool save_metadata) {
  // A plain save leaves out optimizer state; checkpoint keeps it.
  saveFiles(*this, path, /*withOptimizer=*/false, save_metadata);
}

void Model::checkpoint(const std::string& path, bool save_metadata) {
  saveFiles(*this, path, /*withOptimizer=*/true, save_metadata);
}

void Model::save(std::ostream& output) const {
  {
    // The archive lives in its own scope so it is finished before the flush; a failed write leaves
    // the stream failed, and this throws.
    cereal::BinaryOutputArchive archive(output);
    archive(*this);
  }
  output.flush();
  if (!output) {
    throw std::runtime_error("Failed to write the model.");
  }
}

void Model::saveMetadata(const std::string& path) const {
  // Rewrites only the metadata file beside path, without touching the model file.
  writeFileReplacing(path + ".metadata",
                     [this](std::ostream& output) { writeMetadata(*this, output); });
}

ModelPtr Model::load(const std::string& path) {
  // loadSavedFile checks that the file is an EngineModel file before the stream reaches the reader
  // below.
  return ar::loadSavedFile(path, ar::FileKind::EngineModel,
                           [](std::istream& file) { return Model::load(file); });
}

ModelPtr Model::load(std::istream& input) {
  serialization::BoundedBinaryInputArchive archive(input);
  // The empty model is filled in by cereal, which reads the class version and calls load above.
  ModelPtr model(new Model());
  archive(*model);
  return model;
}

}  // namespace velmora::kesh
