#pragma once

// The generative model a user holds: a next-token backend, a repetition
// policy, and beam-search decoding in one call or chunk by chunk
// (BeamSearchDecoder). Saved as one binary archive: the backend, then the
// policy (generative_files.cpp).

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "kesh/generative/generative_backend.hpp"

namespace velmora::kesh {

class GenerativeModel;

// The state of one beam search. Scores are negative log-likelihoods summed
// over the generated tokens (lower is better). Copies have their own beam
// and share the model.
class BeamSearchDecoder {
 public:
  // Throws std::invalid_argument for a beam width of 0 or a temperature
  // that is not a positive finite number.
  BeamSearchDecoder(std::shared_ptr<GenerativeModel> model, std::vector<uint32_t> prompt,
                    const std::vector<uint32_t>& inputTokens, uint64_t predictionChunkSize,
                    uint64_t maxPredictions, uint64_t beamWidth, std::optional<float> temperature);

  // Advances by up to one chunk and returns every token the best sequence
  // generated so far; nothing once the search is finished (all predictions
  // made, or a chunk size of 0). Token ids from outside that the model's
  // output has no activation for raise std::invalid_argument before any
  // step; a failing step leaves the beam of the last completed step.
  std::optional<std::vector<uint32_t>> next();

  // The beam, worst first, and the scores of its sequences.
  const std::vector<std::vector<uint32_t>>& candidates() const { return _candidates; }
  const std::vector<double>& scores() const { return _scores; }

 private:
  void checkTokens(const Tensor& scores) const;
  void step(bool checkTokenIds);

  std::shared_ptr<GenerativeModel> _model;
  uint64_t _inputLength;
  uint64_t _predictionChunkSize;
  uint64_t _maxPredictions;
  uint64_t _beamWidth;
  std::optional<float> _temperature;
  std::vector<std::vector<uint32_t>> _candidates;
  std::vector<uint32_t> _prompt;
  std::vector<double> _scores;
};

class GenerativeModel : public std::enable_shared_from_this<GenerativeModel> {
 public:
  // Throws std::invalid_argument for a missing backend.
  static std::shared_ptr<GenerativeModel> make(GenerativeBackendPtr backend,
                                               std::unordered_set<uint32_t> allowedRepeats,
                                               std::unordered_set<uint32_t> conditionalRepeats,
                                               float conditionalRepeatThreshold);

  // The best continuation of `inputTokens`, at most maxPredictions tokens.
  std::vector<uint32_t> generate(const std::vector<uint32_t>& inputTokens,
                                 std::vector<uint32_t> prompt, uint64_t maxPredictions,
                                 uint64_t beamWidth, std::optional<float> temperature);

  BeamSearchDecoder streamingGenerate(const std::vector<uint32_t>& inputTokens,
                                      std::vector<uint32_t> prompt, uint64_t predictionChunkSize,
                                      uint64_t maxPredictions, uint64_t beamWidth,
                                      std::optional<float> temperature);

  // Rewinds the sources (train_data must not be null), then trains the
  // backend.
  History train(const GenerativeTrainArguments& args);

  ModelPtr getModel() const { return _backend->getModel(); }
  const GenerativeBackendPtr& backend() const { return _backend; }
  const std::unordered_set<uint32_t>& allowedRepeats() const { return _allowedRepeats; }
  const std::unordered_set<uint32_t>& conditionalRepeats() const { return _conditionalRepeats; }
  float conditionalRepeatThreshold() const { return _conditionalRepeatThreshold; }

  // The model file: replaced only once written completely.
  void save(const std::string& path) const;
  void save(std::ostream& output) const;
  // Reads untrusted bytes: a file without a backend is refused.
  static std::shared_ptr<GenerativeModel> load(const std::string& path);
  static std::shared_ptr<GenerativeModel> load(std::istream& input);

 private:
  friend class BeamSearchDecoder;
  GenerativeModel() = default;

  GenerativeBackendPtr _backend;
  std::unordered_set<uint32_t> _allowedRepeats;
  std::unordered_set<uint32_t> _conditionalRepeats;
  float _conditionalRepeatThreshold = 0.0F;
};

using GenerativeModelPtr = std::shared_ptr<GenerativeModel>;

}  // namespace velmora::kesh
