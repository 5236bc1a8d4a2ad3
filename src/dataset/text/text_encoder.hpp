#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "archive/archive.hpp"

namespace velmora::dataset {

// Turns a token list into feature ids (later reduced modulo the feature
// dimension). Immutable and shared between threads.
class TextEncoder {
 public:
  virtual std::vector<uint32_t> encode(const std::vector<uint32_t>& tokens) const = 0;
  // encode(tokens) appended to `out`.
  virtual void encodeInto(const std::vector<uint32_t>& tokens, std::vector<uint32_t>& out) const;
  // The token responsible for the feature index `index` (modulo `dim`).
  virtual uint32_t explain(const std::vector<uint32_t>& tokens, uint32_t index,
                           uint32_t dim) const = 0;
  virtual ar::ArchivePtr toArchive() const = 0;
  virtual ~TextEncoder() = default;

  // "ngram" or "pairgram"; another type throws std::invalid_argument.
  static std::shared_ptr<TextEncoder> fromArchive(const ar::Archive& archive);

  template <class Archive>
  void serialize(Archive& /*archive*/) {}
};

using TextEncoderPtr = std::shared_ptr<TextEncoder>;

// The tokens followed by the hash of every window of n tokens (n > 1).
class NGramEncoder final : public TextEncoder {
 public:
  explicit NGramEncoder(uint32_t n = 1) : _n(n) {}

  static std::shared_ptr<NGramEncoder> make(uint32_t n) { return std::make_shared<NGramEncoder>(n); }

  std::vector<uint32_t> encode(const std::vector<uint32_t>& tokens) const final;
  // Unigrams are the tokens themselves: appended without a list of their own.
  void encodeInto(const std::vector<uint32_t>& tokens, std::vector<uint32_t>& out) const final;
  // Only for n = 1: the first token congruent to index modulo dim.
  uint32_t explain(const std::vector<uint32_t>& tokens, uint32_t index, uint32_t dim) const final;
  ar::ArchivePtr toArchive() const final;

  uint32_t n() const { return _n; }

  // Legacy binary form: n as 4 bytes.
  template <class Archive>
  void serialize(Archive& archive);

 private:
  uint32_t _n;
};

// Every pair of tokens, self-pairs included.
class PairGramEncoder final : public TextEncoder {
 public:
  PairGramEncoder() = default;

  static std::shared_ptr<PairGramEncoder> make() { return std::make_shared<PairGramEncoder>(); }

  std::vector<uint32_t> encode(const std::vector<uint32_t>& tokens) const final;
  // Always throws: a pairgram has no single responsible token.
  uint32_t explain(const std::vector<uint32_t>& tokens, uint32_t index, uint32_t dim) const final;
  ar::ArchivePtr toArchive() const final;

  template <class Archive>
  void serialize(Archive& archive);
};

}  // namespace velmora::dataset
