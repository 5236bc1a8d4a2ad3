/*
 * Turns JSON lines into next-token training samples, and turns token sequences into inference
 * inputs. A line's "target" is tokenised, along with its optional "prompt" and "context". For
 * every predicted position, sample builds five vectors: the prompt, recent unigrams,
 * unigram-plus-pairgram features, a left-padded window with an optional position id, and the
 * one-hot next token. featurize parses lines in parallel, then regroups the per-line samples into
 * five datasets in line order. featurizeInferenceSample builds the same context vectors for a set
 * of sequences and converts them to tensors.
 */
#include "dataset/featurizers/text_generation_featurizer.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "dataset/text/token_encoding.hpp"
#include "module/parallel.hpp"

namespace velmora::dataset {

namespace {

using nlohmann::json;

const std::string& stringField(const json& object, const std::string& name) {
  // nlohmann's at throws when the field is missing.
  const json& field = object.at(name);
  if (!field.is_string()) {
    throw std::invalid_argument("Expected field '" + name + "' to be a string.");
  }
  // The returned reference points into the object, so it stays valid only while that object lives.
  return field.get_ref<const std::string&>();
}

std::vector<uint32_t> optionalTokens(const json& object, const std::string& name) {
  // A missing field yields no tokens, while a field that is present but not a string throws.
  if (!object.contains(name)) {
    return {};
  }
  return token_encoding::tokenIds(stringField(object, name));
}

KeshVector promptVector(const std::vector<uint32_t>& prompt) {
  if (prompt.empty()) {
    // An empty prompt becomes id 0, so the prompt dataset never holds an empty vector.
    return KeshVector::singleElementSparseVector(0, 1.0F);
  }
  return KeshVector::makeSparseVector(prompt, std::vector<float>(prompt.size(), 1.0F));
}

KeshVector onesVector(const std::vector<uint32_t>& ids) {
  return KeshVector::makeSparseVector(ids, std::vector<float>(ids.size(), 1.0F));
}

}  // namespace

TextGenerationFeaturizer::TextGenerationFeaturizer(uint32_t unigramContextLength,
                                                   uint32_t pairgramContextLength,
                                                   uint32_t paddedContextLength,
                                                   uint32_t vocabSize, bool includePosition,
                                                   bool featurizeInWindows)
    : _unigramContextLength(unigramContextLength),
      _pairgramContextLength(pairgramContextLength),
      _paddedContextLength(paddedContextLength),
      _vocabSize(vocabSize),
      _includePosition(includePosition),
      _featurizeInWindows(featurizeInWindows) {
  checkLengths();
}

void TextGenerationFeaturizer::checkLengths() const {
  if (_paddedContextLength > kMaxPaddedContextLength) {
    throw std::invalid_argument("The padded context length " +
                                std::to_string(_paddedContextLength) +
                                " of a TextGenerationFeaturizer is above the largest supported, " +
                                std::to_string(kMaxPaddedContextLength) + ".");
  }
}

std::vector<uint32_t> TextGenerationFeaturizer::getDimensions() {
  throw std::runtime_error("getDimensions is not supported for TextGenerationFeaturizer.");
}

KeshVector TextGenerationFeaturizer::unigramContext(const std::vector<uint32_t>& tokens,
                                                    size_t start, size_t end) const {
  // This takes the last min(length, end - start) tokens before the exclusive end. For example,
  // length 3 with start 0 and end 5 gives tokens 2, 3 and 4.
  const size_t n = std::min<size_t>(_unigramContextLength, end - start);
  return onesVector(std::vector<uint32_t>(tokens.begin() + static_cast<std::ptrdiff_t>(end - n),
                                          tokens.begin() + static_cast<std::ptrdiff_t>(end)));
}

KeshVector TextGenerationFeaturizer::pairgramContext(const std::vector<uint32_t>& tokens,
                                                     size_t start, size_t end) const {
  const size_t n = std::min<size_t>(_pairgramContextLength, end - start);
  return onesVector(token_encoding::unigramsPlusPairgrams(tokens.data() + (end - n),
                                                          static_cast<uint32_t>(n), _vocabSize));
}

KeshVector TextGenerationFeaturizer::paddedContext(const std::vector<uint32_t>& tokens,
                                                   size_t start, size_t end) const {
  const size_t window = end - start;
  // The window is left-padded with id 0 up to the padded length. For example, padded length 4 with
  // a window of 2 gives [0, 0, t3, t4] for end 5.
  const size_t n = std::min<size_t>(_paddedContextLength, window);
  std::vector<uint32_t> ids(_paddedContextLength - n, 0);
  ids.insert(ids.end(), tokens.begin() + static_cast<std::ptrdiff_t>(end - n),
             tokens.begin() + static_cast<std::ptrdiff_t>(end));
  if (_includePosition) {
    // The position id sits above every vocabulary id and uses the full window length, not the
    // clipped one.
    ids.push_back(_vocabSize + static_cast<uint32_t>(window));
  }
  return onesVector(ids);
}

std::vector<KeshVector> TextGenerationFeaturizer::sample(const KeshVector& prompt,
                                                         const std::vector<uint32_t>& tokens,
                                                         size_t start, size_t target) const {
  std::vector<KeshVector> vectors;
  vectors.reserve(5);
  vectors.push_back(prompt);
  vectors.push_back(unigramContext(tokens, start, target));
  vectors.push_back(pairgramContext(tokens, start, target));
  vectors.push_back(paddedContext(tokens, start, target));
  // The label is the token at target, which comes just after the context range.
  vectors.push_back(KeshVector::singleElementSparseVector(tokens[target], 1.0F));
  return vectors;
}

std::vector<std::vector<KeshVector>> TextGenerationFeaturizer::featurizeLine(
    const std::string& line) const {
  const json object = json::parse(line);
  if (!object.is_object()) {
    throw std::invalid_argument("Expected line to be a json object.");
  }
  // Checking for "target" first gives a clearer message than the exception stringField's at would
  // throw.
  if (!object.contains("target")) {
    throw std::invalid_argument("Expected field 'target' in json object'");
  }
  const KeshVector prompt = promptVector(optionalTokens(object, "prompt"));
  const std::vector<uint32_t> target = token_encoding::tokenIds(stringField(object, "target"));

  std::vector<std::vector<KeshVector>> samples;
  if (_featurizeInWindows) {
    // 64 bits: a context length of 2^32 - 1 must not wrap the piece length
    // to 0.
    const uint64_t pieceLength = uint64_t{_unigramContextLength} + 1;
    // In window mode the target is cut into pieces of length + 1 tokens, and every token after a
    // piece's first is predicted from the earlier tokens in that piece. For example, length 2 over
    // 5 tokens gives pieces [0,3) and [3,5), and tokens 1, 2 and 4 become targets.
    for (uint64_t start = 0; start < target.size(); start += pieceLength) {
      const uint64_t pieceEnd = std::min<uint64_t>(start + pieceLength, target.size());
      for (uint64_t i = start + 1; i < pieceEnd; i++) {
        samples.push_back(sample(prompt, target, start, i));
      }
    }
    return samples;
  }

  std::vector<uint32_t> tokens = optionalTokens(object, "context");
  const size_t numContext = tokens.size();
  tokens.insert(tokens.end(), target.begin(), target.end());
  // Context and target form one sequence, and each target token is predicted from everything
  // before it. For example, 2 context tokens and 3 target tokens give i = 2, 3, 4. With no
  // context, the first target token is skipped because nothing precedes it.
  for (size_t i = std::max<size_t>(numContext, 1); i < tokens.size(); i++) {
    samples.push_back(sample(prompt, tokens, 0, i));
  }
  return samples;
}

std::vector<std::vector<KeshVector>> TextGenerationFeaturizer::featurize(
    const std::vector<std::string>& lines) {
  // Each line writes only its own slot, so lines can be parsed in parallel.
  std::vector<std::vector<std::vector<KeshVector>>> lineSamples(lines.size());
  parallelFor(size_t{0}, lines.size(),
              [&](size_t i) { lineSamples[i] = featurizeLine(lines[i]); });

  std::vector<std::vector<KeshVector>> datasets(5);
  for (auto& samples : lineSamples) {
    for (auto& vectors : samples) {
      // sample always builds five vectors, so index d selects the same kind of vector in every
      // sample.
      for (size_t d = 0; d < 5; d++) {
        datasets[d].push_back(std::move(vectors[d]));
      }
    }
  }
  return datasets;
}

kesh::TensorList TextGenerationFeaturizer::featurizeInferenceSample(
    const std::vector<uint32_t>& prompt, const std::vector<std::vector<uint32_t>>& sequences,
    const std::vector<uint32_t>& dims) const {
  std::vector<KeshVector> prompts;
  std::vector<KeshVector> unigrams;
  std::vector<KeshVector> pairgrams;
  std::vector<KeshVector> padded;
  for (const auto& sequence : sequences) {
    prompts.push_back(promptVector(prompt));
    unigrams.push_back(unigramContext(sequence, 0, sequence.size()));
    pairgrams.push_back(pairgramContext(sequence, 0, sequence.size()));
    padded.push_back(paddedContext(sequence, 0, sequence.size()));
  }
  std::vector<KeshBatch> batches;
  // The prompt batch is added only when dims has at least four entries. Otherwise only the three
  // context batches are passed to convertBatch.
  if (dims.size() >= 4) {
    batches.emplace_back(std::move(prompts));
  }
  batches.emplace_back(std::move(unigrams));
  batches.emplace_back(std::move(pairgrams));
  batches.emplace_back(std::move(padded));
  return kesh::convertBatch(std::move(batches), dims);
}

}  // namespace velmora::dataset
