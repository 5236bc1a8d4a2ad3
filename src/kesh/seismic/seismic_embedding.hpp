#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesh/seismic/seismic_base.hpp"

namespace velmora::kesh::seismic {

// Where a subcube was cut from: its volume's name and the coordinates of its
// origin in that volume.
struct SubcubeMetadata {
  std::string volume;
  uint64_t x = 0;
  uint64_t y = 0;
  uint64_t z = 0;
};

// The pretraining targets of one subcube: the hashed ids, below
// label_dim, of the grid cells of side cell_size that it covers, starting at
// its origin's cell (x outermost, z innermost). The volume's name seeds the
// hash, so other volumes get unrelated ids.
std::vector<uint32_t> subcubePatchHashes(const SubcubeMetadata& metadata,
                                         const Shape3D& subcube_shape, uint64_t cell_size,
                                         uint32_t label_dim);

// A model that embeds seismic subcubes: every patch goes through one shared
// sparse layer ("patch_emb"), the patch outputs are summed ("patch_sum") and
// compressed by a dense tanh layer ("emb"), the embedding. Pretraining adds a
// wide sparse softmax decoder that predicts the hashed grid cells a subcube
// covers. The first fine-tuning call drops the decoder for good: the caller
// then computes gradients for the embeddings and passes them back.
class SeismicEmbedding final : public SeismicBase {
 public:
  enum class Mode : uint32_t { Pretraining = 0, Finetuning = 1 };

  // Sizes "small", "medium" and "large" choose the decoder's width and
  // sparsity. Throws std::invalid_argument for a bad geometry (checked
  // first), size or embedding dimension.
  static std::shared_ptr<SeismicEmbedding> make(const Shape3D& subcube_shape,
                                                const Shape3D& patch_shape,
                                                uint64_t embedding_dim, const std::string& size,
                                                const std::optional<Shape3D>& max_pool);
  // Each side n stands for the shape (n, n, n).
  static std::shared_ptr<SeismicEmbedding> make(uint64_t subcube_side, uint64_t patch_side,
                                                uint64_t embedding_dim, const std::string& size,
                                                std::optional<uint64_t> max_pool_side);

  // Requires the model to have exactly one label.
  SeismicEmbedding(SubcubeGeometry geometry, ModelPtr model);

  // The pretraining network over n_patches patches of patch_size values.
  static ModelPtr buildModel(uint64_t n_patches, uint64_t patch_size, uint32_t embedding_dim,
                             uint32_t decoder_dim, float decoder_sparsity);

  // As the base, except that once fine-tuning started the embedding is the
  // model's last non-input computation.
  void setModel(ModelPtr model) final;

  // One pretraining epoch: the targets come from the subcubes' metadata (one
  // entry per subcube). Refused once fine-tuning started.
  History trainOnPatches(const FloatArrayView& subcubes,
                         const std::vector<SubcubeMetadata>& metadata, float learning_rate,
                         uint64_t batch_size, const std::vector<callbacks::CallbackPtr>& callbacks,
                         std::optional<uint32_t> log_interval, const DistributedCommPtr& comm);

  // One sparse label tensor per batch of metadata, each row summing to 1.
  BatchList pretrainingLabels(const std::vector<SubcubeMetadata>& metadata,
                              uint64_t batch_size) const;

  // Switches to fine-tuning (once): a new model of the same three ops whose
  // output is the embedding, with an external-gradient loss. Fails before
  // anything changes when an op is missing or of another type.
  void prepareFinetuning();

  // Fine-tuning steps: forward returns the embeddings of all subcubes (one
  // batch, sampled as in training); backpropagate takes the gradients for
  // them, a 2D float32 array; updateParameters makes one optimizer step.
  // When the first forward or backpropagate call fails, the model stays in
  // pretraining, decoder included.
  TensorPtr forwardFinetuning(const FloatArrayView& subcubes);
  void backpropagateFinetuning(const FloatArrayView& gradients);
  void updateParameters(float learning_rate);

  void save(const std::string& path) const final;
  // The model file's bytes; optimizer state is never written.
  void saveToStream(std::ostream& output) const;
  // Reads a model file (untrusted bytes).
  static std::shared_ptr<SeismicEmbedding> load(const std::string& path);
  static std::shared_ptr<SeismicEmbedding> loadFromStream(std::istream& input);

  uint64_t labelCubeSize() const { return _labelCubeSize; }
  Mode mode() const { return _mode; }

 private:
  friend class cereal::access;
  // The loader's starting point.
  SeismicEmbedding() = default;

  // Runs a fine-tuning step; a failure of the call that switched the model
  // to fine-tuning puts the pretraining model back.
  template <class Step>
  auto finetuningStep(Step&& step);

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(serialization::BoundedBinaryInputArchive& archive);

  uint64_t _labelCubeSize = 32;
  Mode _mode = Mode::Pretraining;
};

}  // namespace velmora::kesh::seismic
