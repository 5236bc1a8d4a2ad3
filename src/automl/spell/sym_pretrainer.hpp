#pragma once

// The spell checker of the query-reformulation model: a SymSpell dictionary
// learnt from the words of correct phrases, and candidate rewrites of queries
// built word by word with a beam search over the word positions.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.hpp"
#include "automl/spell/sym_spell.hpp"
#include "dataset/columnar_inputs.hpp"
#include "hashing/legacy_serialization.hpp"

namespace velmora::automl::qvm {

// The candidate phrases of a batch of queries: the candidates of input row r
// are rows[offsets[r - 1]] .. rows[offsets[r] - 1] (offsets[-1] taken as 0).
struct CandidateBatch {
  std::vector<uint32_t> offsets;
  dataset::MapInputBatch rows;
};

// The words of one rewritten query and, per position, the chosen word's score.
struct PhraseCandidate {
  std::vector<std::string> words;
  std::vector<float> scores;
};

class SymPreTrainer {
 public:
  // The dictionary is SymSpell(82765, maxEditDistance, prefixLength, 1, 5);
  // its parameter errors pass through.
  SymPreTrainer(int32_t maxEditDistance, int32_t prefixLength, bool useWordSegmentation);

  // Reads the map written by toArchive; the lookup settings must be the
  // dictionary's own.
  explicit SymPreTrainer(const ar::Archive& archive);
  ar::ArchivePtr toArchive() const;

  // Counts the tokens (text::tokenizeSentence) of every row's `column` value
  // and adds them to the dictionary, in order of first appearance. Rows
  // without the column add nothing. No lookup may run meanwhile.
  void pretrain(const std::vector<dataset::MapInputBatch>& batches, const std::string& column);

  // Adds the (word, count) pairs in order through one staging area and commit.
  void pretrainFromCounts(const std::vector<std::pair<std::string, int64_t>>& counts);

  // Two or more candidate phrases per row, read from and written under
  // `column` (a missing column reads as the empty phrase). Rows are corrected
  // in parallel; the result does not depend on the thread count.
  CandidateBatch correctBatch(const dataset::MapInputBatch& rows,
                              const std::string& column) const;

  // At most topK corrections of the word, scored maxEditDistance - distance,
  // then the word itself when it is not among them.
  std::pair<std::vector<std::string>, std::vector<float>> wordCandidates(const std::string& word,
                                                                         uint32_t topK) const;

  // The beamWidth best combinations of word corrections, then the words as
  // given (each scored 1 / n).
  std::vector<PhraseCandidate> phraseCandidates(const std::vector<std::string>& words,
                                                uint32_t topK, uint32_t beamWidth,
                                                bool stopAtOriginal) const;

  // The k ids of highest score over every candidate's results, each once at
  // its best score (fewer when the results name fewer ids); equal scores
  // keep their order.
  static std::pair<std::vector<uint32_t>, std::vector<float>> mergeTopK(
      const std::vector<std::vector<uint32_t>>& ids, const std::vector<std::vector<float>>& scores,
      uint32_t k);

  const spell::SymSpell& backend() const { return _backend; }
  int32_t maxEditDistance() const { return _maxEditDistance; }
  int32_t prefixLength() const { return _prefixLength; }
  bool useWordSegmentation() const { return _useWordSegmentation; }

 private:
  // The pretrainer an old file is read into (legacy_spell.cpp): its
  // dictionary's settings and words, then the three lookup settings, all
  // checked as an archive is.
  SymPreTrainer() : SymPreTrainer(2, 7, false) {}
  VELMORA_LEGACY_CEREAL_MEMBERS

  spell::SymSpell _backend;
  int32_t _maxEditDistance;
  int32_t _prefixLength;
  bool _useWordSegmentation;
};

}  // namespace velmora::automl::qvm
