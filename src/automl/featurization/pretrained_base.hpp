#pragma once

// Trained text networks packed together so that a new QVM does not start
// from scratch. We keep the networks, a MACH index for each, and the text
// transformation that produced their inputs, so that a text column is
// tokenised the way the networks expect. Nothing here trains: the object
// comes from a file (or archive) and goes back to one unchanged.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "data/transformations/text_tokenizer.hpp"
#include "dataset/mach/mach_index.hpp"
#include "dataset/text/text_tokenizer.hpp"
#include "kesh/train/model.hpp"

namespace velmora::automl {

class PretrainedBase : public std::enable_shared_from_this<PretrainedBase> {
 public:
  // The first model's first input dimension sizes the text transformation;
  // no model, a first model without inputs or a model without outputs
  // throws std::out_of_range.
  PretrainedBase(std::string input_column, std::vector<kesh::ModelPtr> models,
                 std::vector<dataset::mach::MachIndexPtr> indexes,
                 dataset::TextTokenizerPtr tokenizer, bool lowercase);

  static std::shared_ptr<PretrainedBase> fromArchive(const ar::Archive& archive);
  // The models are written without optimizer state.
  ar::ArchivePtr toArchive() const;

  // The file holds the archive tree and nothing else. A failed save leaves an
  // existing file at `path` untouched.
  void save(const std::string& path) const;
  static std::shared_ptr<PretrainedBase> load(const std::string& path);

  // The first model; std::invalid_argument "Cannot access model attribute of
  // pretrained base." when there is none.
  kesh::ModelPtr model() const;

  const std::vector<kesh::ModelPtr>& models() const { return _models; }
  const std::vector<dataset::mach::MachIndexPtr>& indexes() const { return _indexes; }
  // Input column -> "__source__" through the saved tokenizer, a unigram
  // encoder, the saved lowercase flag and the first model's input dimension.
  const std::shared_ptr<data::TextTokenizer>& textTransformation() const { return _text; }
  const std::string& inputColumn() const { return _inputColumn; }
  // The sum of the first output dimensions of all models.
  uint64_t totalOutputDim() const { return _totalOutputDim; }
  const std::string& sourceColumn() const { return _sourceColumn; }
  const std::string& targetColumn() const { return _targetColumn; }

 private:
  std::vector<kesh::ModelPtr> _models;
  std::vector<dataset::mach::MachIndexPtr> _indexes;
  std::shared_ptr<data::TextTokenizer> _text;
  std::string _inputColumn;
  uint64_t _totalOutputDim = 0;
  std::string _sourceColumn = "__source__";
  std::string _targetColumn = "__target__";
};

using PretrainedBasePtr = std::shared_ptr<PretrainedBase>;

}  // namespace velmora::automl
