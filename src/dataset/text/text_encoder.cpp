/*
 * Turns token lists into feature ids through two encoders and rebuilds either encoder from its
 * archive form. fromArchive reads the "type" key that each toArchive writes, plus "n" for the
 * n-gram encoder, so the keys on both sides must stay in step. The hashing itself is done by
 * token_encoding. encodeInto appends to a caller's buffer, and explain maps a reduced feature
 * index back to a token where that is possible.
 */
#include "dataset/text/text_encoder.hpp"

#include <stdexcept>

#include "dataset/text/token_encoding.hpp"

namespace velmora::dataset {

std::shared_ptr<TextEncoder> TextEncoder::fromArchive(const ar::Archive& archive) {
  const auto& type = archive.getAs<std::string>("type");
  // Any type other than the two written by the toArchive methods below falls through to the throw.
  if (type == "ngram") {
    return std::make_shared<NGramEncoder>(static_cast<uint32_t>(archive.u64("n")));
  }
  if (type == "pairgram") {
    return std::make_shared<PairGramEncoder>();
  }
  throw std::invalid_argument("Invalid encoder type '" + type + "'.");
}

void TextEncoder::encodeInto(const std::vector<uint32_t>& tokens,
                             std::vector<uint32_t>& out) const {
  // The default goes through encode and a temporary vector, then appends it; subclasses may
  // override this to append directly.
  const std::vector<uint32_t> ids = encode(tokens);
  out.insert(out.end(), ids.begin(), ids.end());
}

std::vector<uint32_t> NGramEncoder::encode(const std::vector<uint32_t>& tokens) const {
  return token_encoding::ngrams(tokens, _n);
}

void NGramEncoder::encodeInto(const std::vector<uint32_t>& tokens,
                              std::vector<uint32_t>& out) const {
  // These are the cases in which ngrams returns its input unchanged, so the tokens are appended
  // directly and the copy that encode would make is skipped.
  if (_n <= 1 || tokens.size() < _n) {
    out.insert(out.end(), tokens.begin(), tokens.end());
    return;
  }
  TextEncoder::encodeInto(tokens, out);
}

uint32_t NGramEncoder::explain(const std::vector<uint32_t>& tokens, uint32_t index,
                               uint32_t dim) const {
  if (_n != 1) {
    throw std::invalid_argument("Explanations are not supported for this type of encoding.");
  }
  if (dim == 0) {
    throw std::invalid_argument("Cannot explain a feature of a dimension of 0.");
  }
  // Example: tokens [7, 12], dim 5, index 2: 7 % 5 = 2, so 7 is returned. When several tokens
  // reduce to the same index, the first one wins.
  for (uint32_t token : tokens) {
    if (token % dim == index) {
      return token;
    }
  }
  // Reached when no token reduces to index, including when tokens is empty.
  throw std::invalid_argument("Error in RCA");
}

ar::ArchivePtr NGramEncoder::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("ngram"));
  map->set("n", ar::Value<uint64_t>::make(_n));
  return map;
}

std::vector<uint32_t> PairGramEncoder::encode(const std::vector<uint32_t>& tokens) const {
  return token_encoding::pairgrams(tokens.data(), static_cast<uint32_t>(tokens.size()));
}

uint32_t PairGramEncoder::explain(const std::vector<uint32_t>& /*tokens*/, uint32_t /*index*/,
                                  uint32_t /*dim*/) const {
  throw std::invalid_argument("Explanations are not supported for this type of encoding. ");
}

ar::ArchivePtr PairGramEncoder::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("pairgram"));
  return map;
}

}  // namespace velmora::dataset
