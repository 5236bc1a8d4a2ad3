// Seismic model files: the SeismicBase record (the model, the embedding
// computation's name and the geometry), then the embedding model's two
// fields; the same bytes are the pickled form. Written with cereal's binary
// archive, read through the bounded one.

#include "kesh/train/model_cereal.hpp"

#include <cereal/types/string.hpp>

#include <fstream>
#include <string>
#include <type_traits>
#include <stdexcept>
#include <utility>

#include "archive/saved_files.hpp"
#include "kesh/seismic/seismic_classifier.hpp"
#include "kesh/seismic/seismic_embedding.hpp"
#include "kesh/train/computation.hpp"
#include "module/files.hpp"
#include "module/staged_save.hpp"

CEREAL_CLASS_VERSION(velmora::kesh::seismic::SeismicBase, 0)

namespace velmora::kesh::seismic {

namespace {

using serialization::BoundedBinaryInputArchive;

void writeShape(cereal::BinaryOutputArchive& archive, const Shape3D& shape) {
  archive(shape.x, shape.y, shape.z);
}

Shape3D readShape(BoundedBinaryInputArchive& archive) {
  Shape3D shape;
  archive(shape.x, shape.y, shape.z);
  return shape;
}

// Writes the record of `object` (a complete model file) to `output`.
template <class T>
void writeModelFile(const T& object, Model& model, std::ostream& output) {
  model.setSerializeOptimizer(false);
  {
    cereal::BinaryOutputArchive archive(output);
    archive(object);
  }
  output.flush();
  if (!output) {
    throw std::runtime_error("Failed to write the seismic model.");
  }
}

// The embedding's own fields after the base record: the label cube size
// (u64) and the mode (u32).
constexpr uint64_t kEmbeddingFieldBytes = sizeof(uint64_t) + sizeof(uint32_t);

template <class T>
constexpr ar::FileKind kFileKind = std::is_same_v<T, SeismicEmbedding>
                                       ? ar::FileKind::SeismicEmbedding
                                       : ar::FileKind::SeismicClassifier;

// Reads the record of a new T (untrusted bytes).
template <class T>
std::shared_ptr<T> readModelFile(std::istream& input) {
  BoundedBinaryInputArchive archive(input);
  // T's bare starting point is private; cereal::access is its friend.
  std::shared_ptr<T> model(cereal::access::construct<T>());
  archive(*model);
  // A classifier's record is the base alone; an embedding's fields after it
  // are what is left of the other kind's file.
  if (const auto left = archive.bytesRemaining(); left && *left != 0) {
    if (std::is_same_v<T, SeismicClassifier> && *left == kEmbeddingFieldBytes) {
      throw ar::HoldsOtherKind(ar::FileKind::SeismicClassifier, ar::FileKind::SeismicEmbedding);
    }
    throw std::invalid_argument("The seismic model file holds " + std::to_string(*left) +
                                " bytes after its end.");
  }
  return model;
}

template <class T>
std::shared_ptr<T> readModelFile(const std::string& path) {
  return ar::loadSavedFile(path, kFileKind<T>,
                           [](std::istream& file) { return readModelFile<T>(file); });
}

}  // namespace

void SeismicBase::save(cereal::BinaryOutputArchive& archive, uint32_t /*version*/) const {
  archive(_model);
  archive(_embeddingComputation->name());
  writeShape(archive, _geometry.subcubeShape());
  writeShape(archive, _geometry.patchShape());
  const bool noMaxPool = !_geometry.maxPool();
  archive(noMaxPool);
  if (!noMaxPool) {
    writeShape(archive, *_geometry.maxPool());
  }
}

void SeismicBase::load(BoundedBinaryInputArchive& archive, uint32_t /*version*/) {
  ModelPtr model;
  archive(model);
  if (!model) {
    throw std::invalid_argument("The seismic model file holds no model.");
  }
  std::string embeddingName;
  archive(embeddingName);
  const Shape3D subcubeShape = readShape(archive);
  const Shape3D patchShape = readShape(archive);
  uint8_t noMaxPool = 0;
  archive(noMaxPool);
  if (noMaxPool > 1) {
    throw std::invalid_argument("The seismic model file holds the invalid max pool flag " +
                                std::to_string(noMaxPool) + ".");
  }
  std::optional<Shape3D> maxPool;
  if (noMaxPool == 0) {
    maxPool = readShape(archive);
  }

  // The bytes are not trusted: the geometry passes the checks of a new one,
  // and it must fit the model, whose input it sizes every batch for.
  SubcubeGeometry geometry(subcubeShape, patchShape, maxPool);
  const std::vector<uint32_t> inputDims = model->inputDims();
  if (inputDims.size() != 1 || inputDims[0] != geometry.inputDim()) {
    throw std::invalid_argument(
        "The seismic model file holds a model whose input does not match its subcube geometry "
        "of " +
        std::to_string(geometry.inputDim()) + " values per subcube.");
  }
  ComputationPtr embedding = model->getComputation(embeddingName);

  _model = std::move(model);
  _embeddingComputation = std::move(embedding);
  _geometry = std::move(geometry);
}

// --- SeismicEmbedding ----------------------------------------------------------

void SeismicEmbedding::save(cereal::BinaryOutputArchive& archive) const {
  archive(cereal::base_class<SeismicBase>(this));
  archive(_labelCubeSize, static_cast<uint32_t>(_mode));
}

void SeismicEmbedding::load(BoundedBinaryInputArchive& archive) {
  archive(cereal::base_class<SeismicBase>(this));
  // Nothing after the base record: the bytes are a classifier's.
  if (const auto left = archive.bytesRemaining(); left && *left == 0) {
    throw ar::HoldsOtherKind(ar::FileKind::SeismicEmbedding, ar::FileKind::SeismicClassifier);
  }
  uint64_t labelCubeSize = 0;
  uint32_t mode = 0;
  archive(labelCubeSize, mode);
  if (labelCubeSize == 0) {
    throw std::invalid_argument("The seismic model file holds a label cube size of 0.");
  }
  if (mode > static_cast<uint32_t>(Mode::Finetuning)) {
    throw std::invalid_argument("The seismic model file holds the invalid mode " +
                                std::to_string(mode) + ".");
  }
  _labelCubeSize = labelCubeSize;
  _mode = static_cast<Mode>(mode);
}

void SeismicEmbedding::saveToStream(std::ostream& output) const {
  writeModelFile(*this, *_model, output);
}

void SeismicEmbedding::save(const std::string& path) const {
  writeFileReplacing(path, [this](std::ostream& output) { saveToStream(output); });
}

std::shared_ptr<SeismicEmbedding> SeismicEmbedding::loadFromStream(std::istream& input) {
  return readModelFile<SeismicEmbedding>(input);
}

std::shared_ptr<SeismicEmbedding> SeismicEmbedding::load(const std::string& path) {
  return readModelFile<SeismicEmbedding>(path);
}

// --- SeismicClassifier ---------------------------------------------------------

void SeismicClassifier::save(cereal::BinaryOutputArchive& archive) const {
  archive(cereal::base_class<SeismicBase>(this));
}

void SeismicClassifier::load(BoundedBinaryInputArchive& archive) {
  archive(cereal::base_class<SeismicBase>(this));
}

void SeismicClassifier::saveToStream(std::ostream& output) const {
  writeModelFile(*this, *_model, output);
}

void SeismicClassifier::save(const std::string& path) const {
  writeFileReplacing(path, [this](std::ostream& output) { saveToStream(output); });
}

std::shared_ptr<SeismicClassifier> SeismicClassifier::loadFromStream(std::istream& input) {
  return readModelFile<SeismicClassifier>(input);
}

std::shared_ptr<SeismicClassifier> SeismicClassifier::load(const std::string& path) {
  return readModelFile<SeismicClassifier>(path);
}

}  // namespace velmora::kesh::seismic

// The registered names are part of the format of any archive that holds a
// seismic model through a SeismicBase pointer: never change them.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::seismic::SeismicEmbedding,
                               "velmora::kesh::seismic::SeismicEmbedding")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::seismic::SeismicClassifier,
                               "velmora::kesh::seismic::SeismicClassifier")
