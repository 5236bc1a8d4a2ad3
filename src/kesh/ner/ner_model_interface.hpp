#pragma once

// The learned token-tagging backend behind a NER model. Two kinds exist:
// NerKeshModel ("kesh_ner") and NerQVMModel ("qvm_ner").

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/archive.hpp"
#include "dataset/data_sources.hpp"
#include "kesh/train/model.hpp"
#include "kesh/train/train_state.hpp"

namespace velmora::kesh::NER {

// Per sentence, per token: (tag, score) pairs, best first.
using TagScore = std::pair<std::string, float>;
using SentenceTags = std::vector<std::vector<TagScore>>;
using TagToLabel = std::unordered_map<std::string, uint32_t>;
using LabelToTag = std::unordered_map<uint32_t, std::string>;

// Everything a NER training call takes (val_data may be null).
struct NerTrainArguments {
  dataset::DataSourcePtr train_data;
  float learning_rate;
  uint32_t epochs;
  size_t batch_size;
  std::vector<std::string> train_metrics;
  dataset::DataSourcePtr val_data;
  std::vector<std::string> val_metrics;
};

class NerModelInterface {
 public:
  virtual ~NerModelInterface() = default;

  virtual std::vector<SentenceTags> getTags(std::vector<std::vector<std::string>> tokens,
                                            uint32_t top_k) = 0;
  virtual History train(const NerTrainArguments& args) = 0;
  virtual ar::ArchivePtr toArchive() const = 0;
  virtual std::string type() const = 0;
  virtual TagToLabel getTagToLabel() const = 0;
  virtual std::string getTokensColumn() const = 0;
  virtual std::string getTagsColumn() const = 0;
  virtual ModelPtr getModel() const = 0;
};

using NerBackendPtr = std::shared_ptr<NerModelInterface>;

}  // namespace velmora::kesh::NER
