/*
 * Generates tokens by beam search over a GenerativeBackend and holds the repetition policy applied
 * during that search. A BeamSearchDecoder keeps a beam of candidate token sequences, each with its
 * cumulative negative log probability. Each step asks the backend for one row of next-token scores
 * per candidate, zeroes the recent repeats the policy forbids, optionally reshapes the scores with
 * a temperature, and keeps the best beamWidth extensions. next() runs up to predictionChunkSize
 * steps and returns the generated part of the best sequence; generate makes one such call with the
 * chunk size equal to maxPredictions.
 */
#include "kesh/generative/generative_model.hpp"

#include <algorithm>
#include <cmath>
#include <queue>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::kesh {

namespace {

// score is the running sum of -ln(probability) over the generated tokens, so a lower score is
// better.
struct ScoredSequence {
  std::vector<uint32_t> tokens;
  double score;
};

// Highest (worst) score on top.
struct WorseScoreFirst {
  bool operator()(const ScoredSequence& a, const ScoredSequence& b) const {
    // priority_queue is a max-heap under this order, so top() is the worst sequence kept, and that
    // is the one dropped when the beam overflows.
    return a.score < b.score;
  }
};

}  // namespace

// --- BeamSearchDecoder ------------------------------------------------------

BeamSearchDecoder::BeamSearchDecoder(std::shared_ptr<GenerativeModel> model,
                                     std::vector<uint32_t> prompt,
                                     const std::vector<uint32_t>& inputTokens,
                                     uint64_t predictionChunkSize, uint64_t maxPredictions,
                                     uint64_t beamWidth, std::optional<float> temperature)
    : _model(std::move(model)),
      _inputLength(inputTokens.size()),
      _predictionChunkSize(predictionChunkSize),
      _maxPredictions(maxPredictions),
      _beamWidth(beamWidth),
      _temperature(temperature),
      _candidates({inputTokens}),
      _prompt(std::move(prompt)),
      _scores({0.0}) {
  // The beam starts as a single candidate, the input tokens, with score 0.
  if (!_model) {
    throw std::invalid_argument("A beam search needs a generative model.");
  }
  if (_beamWidth == 0) {
    throw std::invalid_argument("The beam width must be at least 1.");
  }
  // ln(a) / T is undefined for T = 0, and a negative or infinite T turns
  // probabilities into NaN or makes zeroed tokens the likeliest.
  if (_temperature && !(std::isfinite(*_temperature) && *_temperature > 0.0F)) {
    throw std::invalid_argument("The temperature must be a positive finite number, but found " +
                                std::to_string(*_temperature) + ".");
  }
}

std::optional<std::vector<uint32_t>> BeamSearchDecoder::next() {
  // Each step extends every candidate by one token, so all have the same length. Example: chunk
  // size 4, max 10 and 8 generated give min(4, 2) = 2 steps; at 10 generated it is 0 and next()
  // returns nullopt.
  const uint64_t generated = _candidates.front().size() - _inputLength;
  const uint64_t steps = std::min(_predictionChunkSize, _maxPredictions - generated);
  if (steps == 0) {
    return std::nullopt;
  }
  for (uint64_t i = 0; i < steps; i++) {
    step(/*checkTokens=*/i == 0);
  }
  // step leaves the beam ordered worst to best, so the last candidate is the best one.
  const std::vector<uint32_t>& best = _candidates.back();
  return std::vector<uint32_t>(best.begin() + static_cast<std::ptrdiff_t>(_inputLength),
                               best.end());
}

void BeamSearchDecoder::checkTokens(const Tensor& scores) const {
  if (scores.batchSize() != _candidates.size()) {
    throw std::runtime_error("The generative backend returned " +
                             std::to_string(scores.batchSize()) + " rows for " +
                             std::to_string(_candidates.size()) + " candidates.");
  }
  for (size_t g = 0; g < _candidates.size(); g++) {
    const KeshVector& row = scores.getVector(g);
    if (!row.isDense()) {
      throw std::runtime_error("The generative backend returned a sparse row of scores.");
    }
    for (uint32_t token : _candidates[g]) {
      if (token >= row.len) {
        throw std::invalid_argument("Invalid token id " + std::to_string(token) +
                                    " for a generative model whose output has dimension " +
                                    std::to_string(row.len) + ".");
      }
    }
  }
}

void BeamSearchDecoder::step(bool checkTokenIds) {
  const GenerativeModel& model = *_model;
  TensorPtr output = model._backend->scoreNextTokens(_prompt, _candidates);
  // Only the input tokens come from outside (every generated token is an id
  // of an output row), so one check per chunk covers them before the
  // repetition filter indexes a row with them.
  if (checkTokenIds) {
    checkTokens(*output);
  }

  std::priority_queue<ScoredSequence, std::vector<ScoredSequence>, WorseScoreFirst> queue;
  for (size_t g = 0; g < _candidates.size(); g++) {
    const std::vector<uint32_t>& candidate = _candidates[g];
    KeshVector& row = output->getVector(g);
    float* activations = row.activations;

    // Only the last _maxPredictions tokens of a candidate are filtered; with max 5 and a 12-token
    // candidate that is positions 7 to 11.
    const size_t windowStart =
        candidate.size() > _maxPredictions ? candidate.size() - _maxPredictions : 0;
    for (size_t i = windowStart; i < candidate.size(); i++) {
      const uint32_t token = candidate[i];
      // A conditional-repeat token keeps its score only at or above the threshold: threshold 0.3
      // zeroes 0.2 but keeps 0.5. A token in neither set is always zeroed, and an allowed repeat
      // is left alone.
      if (model._conditionalRepeats.count(token) > 0) {
        if (model._conditionalRepeatThreshold > activations[token]) {
          activations[token] = 0.0F;
        }
      } else if (model._allowedRepeats.count(token) == 0) {
        activations[token] = 0.0F;
      }
    }

    if (_temperature) {
      float sum = 0.0F;
      for (uint32_t j = 0; j < row.len; j++) {
        // Raises each activation to the power 1/T and renormalises. T = 0.5 turns 0.6 and 0.4 into
        // 0.36 and 0.16, then 0.692 and 0.308, which sharpens the row; T above 1 flattens it. A
        // zeroed token stays 0 because ln(0) is minus infinity.
        activations[j] = std::exp(std::log(activations[j]) / *_temperature);
        sum += activations[j];
      }
      for (uint32_t j = 0; j < row.len; j++) {
        activations[j] /= sum;
      }
    }

    // At most beamWidth extensions of one row can survive, so only that row's top k tokens are
    // offered; k is capped at the row length.
    const auto k = static_cast<uint32_t>(std::min<uint64_t>(_beamWidth, row.len));
    TopKActivationsQueue top = row.topKNeurons(k);
    while (!top.empty()) {
      const auto [probability, token] = top.top();
      top.pop();
      const double score = _scores[g] - static_cast<double>(std::log(probability));
      // An extension enters if the beam is not yet full or it beats the worst one kept. With width
      // 2, parent score 0, and probabilities 0.5 and 0.25, the scores are 0.693 and 1.386.
      if (queue.size() < _beamWidth || score < queue.top().score) {
        std::vector<uint32_t> tokens;
        tokens.reserve(candidate.size() + 1);
        tokens.assign(candidate.begin(), candidate.end());
        tokens.push_back(token);
        queue.push({std::move(tokens), score});
        if (queue.size() > _beamWidth) {
          queue.pop();
        }
      }
    }
  }

  std::vector<std::vector<uint32_t>> candidates;
  std::vector<double> scores;
  candidates.reserve(queue.size());
  scores.reserve(queue.size());
  // Draining the heap yields the worst first, so the new beam is ordered worst to best, which
  // next() relies on.
  while (!queue.empty()) {
    // top() is const; the entry is popped right after.
    ScoredSequence& top = const_cast<ScoredSequence&>(queue.top());
    candidates.push_back(std::move(top.tokens));
    scores.push_back(top.score);
    queue.pop();
  }
  _candidates = std::move(candidates);
  _scores = std::move(scores);
}

// --- GenerativeModel --------------------------------------------------------

std::shared_ptr<GenerativeModel> GenerativeModel::make(
    GenerativeBackendPtr backend, std::unordered_set<uint32_t> allowedRepeats,
    std::unordered_set<uint32_t> conditionalRepeats, float conditionalRepeatThreshold) {
  if (!backend) {
    throw std::invalid_argument("A generative model needs a backend.");
  }
  std::shared_ptr<GenerativeModel> model(new GenerativeModel());
  model->_backend = std::move(backend);
  model->_allowedRepeats = std::move(allowedRepeats);
  model->_conditionalRepeats = std::move(conditionalRepeats);
  model->_conditionalRepeatThreshold = conditionalRepeatThreshold;
  return model;
}

std::vector<uint32_t> GenerativeModel::generate(const std::vector<uint32_t>& inputTokens,
                                                std::vector<uint32_t> prompt,
                                                uint64_t maxPredictions, uint64_t beamWidth,
                                                std::optional<float> temperature) {
  // A chunk size equal to maxPredictions makes a single next() run every step; with maxPredictions
  // 0 it returns nullopt, which becomes an empty vector.
  BeamSearchDecoder decoder(shared_from_this(), std::move(prompt), inputTokens, maxPredictions,
                            maxPredictions, beamWidth, temperature);
  return decoder.next().value_or(std::vector<uint32_t>{});
}

BeamSearchDecoder GenerativeModel::streamingGenerate(const std::vector<uint32_t>& inputTokens,
                                                     std::vector<uint32_t> prompt,
                                                     uint64_t predictionChunkSize,
                                                     uint64_t maxPredictions, uint64_t beamWidth,
                                                     std::optional<float> temperature) {
  return BeamSearchDecoder(shared_from_this(), std::move(prompt), inputTokens, predictionChunkSize,
                           maxPredictions, beamWidth, temperature);
}

History GenerativeModel::train(const GenerativeTrainArguments& args) {
  if (!args.train_data) {
    throw std::invalid_argument("Training a generative model needs a training data source.");
  }
  // Both sources are rewound, so every training call reads them from the start, even after an
  // earlier call has used them up.
  args.train_data->restart();
  if (args.val_data) {
    args.val_data->restart();
  }
  return _backend->train(args);
}

// --- GenerativeBackend ------------------------------------------------------

void GenerativeBackend::checkModel(const std::string& backendName) const {
  if (!_model) {
    throw std::invalid_argument("A " + backendName + " needs a model.");
  }
  // Shared by both backends' checkFields, so neither can wrap a model whose forward pass has no
  // output to read.
  if (_model->outputs().empty()) {
    throw std::invalid_argument("A " + backendName + " needs a model with at least one output.");
  }
}

}  // namespace velmora::kesh
