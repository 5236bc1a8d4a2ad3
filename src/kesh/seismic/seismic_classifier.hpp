#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesh/seismic/seismic_base.hpp"

namespace velmora::kesh::seismic {

// Classifies subcubes with a softmax head over the patch network ("patch_emb",
// "patch_sum", "emb") of another seismic model. The ops are shared with that
// model, not copied: training without freezing changes its embeddings too,
// and freezing stops their updates in every model that uses them.
class SeismicClassifier final : public SeismicBase {
 public:
  // Takes the source's geometry and builds the classifier's network over the
  // source's ops. Fails before any op is changed (frozen) when the source is
  // empty, an op is missing or of another type, or the head cannot be made.
  SeismicClassifier(const std::shared_ptr<SeismicBase>& source, uint64_t n_classes,
                    bool freeze_emb_model);

  // The source model's patch network, then a softmax head of n_classes
  // (dense below 500 classes, sparsity 0.2 below 10000, about 2000 active
  // classes beyond); with the flag the patch network's ops stop learning,
  // once the new model exists.
  static ModelPtr buildModel(const ModelPtr& source, uint64_t n_classes, bool freeze_emb_model);

  // The head's sparsity for a class count.
  static float headSparsity(uint64_t n_classes);

  // One epoch over the subcubes; labels hold each subcube's class ids (each
  // below the class count). Counts and ids are checked before any training.
  History trainOnPatches(const FloatArrayView& subcubes, std::vector<std::vector<uint32_t>> labels,
                         float learning_rate, uint64_t batch_size,
                         const std::vector<callbacks::CallbackPtr>& callbacks,
                         std::optional<uint32_t> log_interval, const DistributedCommPtr& comm);

  // One label tensor per batch: a subcube's k class ids get 1/k each.
  BatchList labelBatches(std::vector<std::vector<uint32_t>> labels, uint64_t batch_size) const;

  // The class scores of all subcubes (one batch), live: the next pass
  // overwrites them.
  TensorPtr predictionsForPatches(const FloatArrayView& subcubes, bool sparse_inference);

  void save(const std::string& path) const final;
  void saveToStream(std::ostream& output) const;
  static std::shared_ptr<SeismicClassifier> load(const std::string& path);
  static std::shared_ptr<SeismicClassifier> loadFromStream(std::istream& input);

 private:
  friend class cereal::access;
  SeismicClassifier() = default;

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(serialization::BoundedBinaryInputArchive& archive);
};

}  // namespace velmora::kesh::seismic
