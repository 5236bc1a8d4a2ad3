// Generative model files: one binary archive holding the backend through a
// polymorphic pointer, then the repetition policy. The same bytes are the
// pickled form. Written with cereal's binary archive, read through the
// bounded one.

#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "archive/saved_files.hpp"
#include "kesh/generative/contextual_model.hpp"
#include "kesh/generative/dyadic_model.hpp"
#include "kesh/generative/generative_model.hpp"
#include "kesh/train/model_cereal.hpp"
#include "module/files.hpp"
#include "module/staged_save.hpp"

namespace velmora::kesh {

namespace {

using serialization::BoundedBinaryInputArchive;

// Writes the count as a uint64, then each id in the set's own iteration order; readTokenSet
// accepts any order.
void writeTokenSet(cereal::BinaryOutputArchive& archive, const std::unordered_set<uint32_t>& set) {
  archive(static_cast<uint64_t>(set.size()));
  for (uint32_t token : set) {
    archive(token);
  }
}

std::unordered_set<uint32_t> readTokenSet(BoundedBinaryInputArchive& archive) {
  uint64_t count = 0;
  archive(count);
  // Requires room for count ids before the loop, so a corrupt count fails at once instead of
  // reading on; an id that appears twice becomes a single set entry.
  archive.requireElements(count, sizeof(uint32_t));
  std::unordered_set<uint32_t> set;
  for (uint64_t i = 0; i < count; i++) {
    uint32_t token = 0;
    archive(token);
    set.insert(token);
  }
  return set;
}

}  // namespace

// --- Backend bodies ---------------------------------------------------------

void DyadicModel::save(cereal::BinaryOutputArchive& archive) const {
  // The field order here is the file format and must match load: model and transformation, the
  // entry count, each entry's indices name, optional values name and fill type, then the
  // vocabulary size.
  archive(_model, _dyadicTransform);
  archive(static_cast<uint64_t>(_modelInputs.size()));
  for (const data::OutputColumns& columns : _modelInputs) {
    // The fill type is written for every entry; load checks it every time but only uses it when no
    // values column is stored.
    archive(columns.indices(), columns.values(), static_cast<uint32_t>(columns.fillType()));
  }
  archive(_vocabSize);
}

void DyadicModel::load(BoundedBinaryInputArchive& archive) {
  archive(_model, _dyadicTransform);
  uint64_t count = 0;
  archive(count);
  // Each entry holds at least a name length, the values flag and the fill
  // type.
  archive.requireElements(count, sizeof(uint64_t) + 1 + sizeof(uint32_t));
  std::vector<data::OutputColumns> modelInputs;
  for (uint64_t i = 0; i < count; i++) {
    std::string indices;
    std::optional<std::string> values;
    uint32_t fillType = 0;
    archive(indices, values, fillType);
    // Any number above SumToOne is refused before it is cast to the enum.
    if (fillType > static_cast<uint32_t>(data::ValueFillType::SumToOne)) {
      throw std::invalid_argument("The generative model file holds the invalid value fill type " +
                                  std::to_string(fillType) + ".");
    }
    if (values) {
      modelInputs.emplace_back(std::move(indices), std::move(*values));
    } else {
      modelInputs.emplace_back(std::move(indices), static_cast<data::ValueFillType>(fillType));
    }
  }
  // Entries are built in a local vector and assigned only after all of them parse.
  _modelInputs = std::move(modelInputs);
  archive(_vocabSize);
  // Repeats the constructor's checks, so a file whose input list does not match its model's input
  // count is refused.
  checkFields();
}

void ContextualModel::save(cereal::BinaryOutputArchive& archive) const {
  archive(_model, _featurizer);
}

void ContextualModel::load(BoundedBinaryInputArchive& archive) {
  archive(_model, _featurizer);
  checkFields();
}

// --- GenerativeModel --------------------------------------------------------

void GenerativeModel::save(std::ostream& output) const {
  {
    cereal::BinaryOutputArchive archive(output);
    // The backend is written through cereal's polymorphic pointer under its registered name, which
    // lets load recreate a DyadicModel or a ContextualModel.
    archive(_backend);
    writeTokenSet(archive, _allowedRepeats);
    writeTokenSet(archive, _conditionalRepeats);
    archive(_conditionalRepeatThreshold);
  }
  // The archive's scope closes before the flush and stream check, so any failed write raises
  // runtime_error.
  output.flush();
  if (!output) {
    throw std::runtime_error("Failed to write the generative model.");
  }
}

void GenerativeModel::save(const std::string& path) const {
  writeFileReplacing(path, [this](std::ostream& output) { save(output); });
}

std::shared_ptr<GenerativeModel> GenerativeModel::load(std::istream& input) {
  BoundedBinaryInputArchive archive(input);
  std::shared_ptr<GenerativeModel> model(new GenerativeModel());
  archive(model->_backend);
  // A null pointer stored in the file gives no backend; every method of the model dispatches to
  // it, so the load fails here.
  if (!model->_backend) {
    throw std::invalid_argument("The generative model file holds no backend.");
  }
  // Read in the same order save wrote them, after the backend.
  model->_allowedRepeats = readTokenSet(archive);
  model->_conditionalRepeats = readTokenSet(archive);
  archive(model->_conditionalRepeatThreshold);
  return model;
}

std::shared_ptr<GenerativeModel> GenerativeModel::load(const std::string& path) {
  return ar::loadSavedFile(path, ar::FileKind::GenerativeModel,
                           [](std::istream& file) { return load(file); });
}

}  // namespace velmora::kesh

// The registered names are part of the model file format: never change them.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::DyadicModel, "velmora::kesh::DyadicModel")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::ContextualModel, "velmora::kesh::ContextualModel")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::kesh::GenerativeBackend, velmora::kesh::DyadicModel)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::kesh::GenerativeBackend,
                                     velmora::kesh::ContextualModel)
