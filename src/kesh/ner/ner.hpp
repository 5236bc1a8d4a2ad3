#pragma once

// The learned NER model a user holds: one token-tagging backend, the
// forwarding of tagging and training to it, and the saved form (an archive
// tree naming the backend kind and holding the backend's own tree).

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/ner/feature_enhancement_config.hpp"
#include "dataset/text/text_tokenizer.hpp"
#include "kesh/ner/ner_model_interface.hpp"

namespace velmora::kesh::NER {

class NER : public std::enable_shared_from_this<NER> {
 public:
  // Throws std::invalid_argument for a missing backend.
  explicit NER(NerBackendPtr backend);

  // A NER over a new, untrained "qvm_ner" backend.
  static std::shared_ptr<NER> make(std::string tokensColumn, std::string tagsColumn,
                                   TagToLabel tagToLabel,
                                   std::vector<dataset::TextTokenizerPtr> targetWordTokenizers,
                                   std::optional<data::FeatureEnhancementConfig> featureConfig);

  // Loads the NER at `modelPath` and builds a new backend of the same kind
  // from its backend for the given columns and tags; featureConfig is used
  // by the "qvm_ner" kind only.
  static std::shared_ptr<NER> fromPretrained(
      const std::string& modelPath, std::string tokensColumn, std::string tagsColumn,
      TagToLabel tagToLabel, std::optional<data::FeatureEnhancementConfig> featureConfig);

  std::vector<SentenceTags> getNerTags(const std::vector<std::vector<std::string>>& tokens,
                                       uint32_t top_k) const;
  History train(const NerTrainArguments& args) const;

  std::string type() const { return _backend->type(); }
  std::string getTokensColumn() const { return _backend->getTokensColumn(); }
  std::string getTagsColumn() const { return _backend->getTagsColumn(); }
  const NerBackendPtr& backend() const { return _backend; }

  ar::ArchivePtr toArchive() const;
  // Throws std::invalid_argument "Cannot load a NER backend of type: <type>"
  // for a backend kind other than "kesh_ner" and "qvm_ner".
  static std::shared_ptr<NER> fromArchive(const ar::Archive& archive);

  // The file holds exactly the stream's bytes; a failed save leaves an
  // existing file as it was.
  void save(const std::string& path) const;
  void save(std::ostream& output) const;
  static std::shared_ptr<NER> load(const std::string& path);
  static std::shared_ptr<NER> load(std::istream& input);

 private:
  NerBackendPtr _backend;
};

using NerPtr = std::shared_ptr<NER>;

}  // namespace velmora::kesh::NER
