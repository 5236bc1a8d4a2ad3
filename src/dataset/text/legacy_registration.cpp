// The legacy (cereal) forms of the tokenizer and encoder families, and the
// names they are registered under. The names are part of old model files:
// never change them.

#include "archive/cereal_archives.hpp"
#include "dataset/impl/legacy_io.hpp"
#include "dataset/text/text_encoder.hpp"
#include "dataset/text/text_tokenizer.hpp"
#include "dataset/text/wordpiece_tokenizer.hpp"

namespace velmora::dataset {

template <class Archive>
void NaiveSplitTokenizer::serialize(Archive& archive) {
  // The base part goes first and the delimiter after it; this order is the byte layout of old
  // model files, so reordering fields or adding one breaks loading them.
  archive(cereal::base_class<TextTokenizer>(this), _delimiter);
}

template <class Archive>
void WordPunctTokenizer::serialize(Archive& archive) {
  archive(cereal::base_class<TextTokenizer>(this));
}

template <class Archive>
void CharKGramTokenizer::serialize(Archive& archive) {
  // Only _k follows the base part, and the same layout rule holds for each serialize below.
  archive(cereal::base_class<TextTokenizer>(this), _k);
}

template <class Archive>
void NGramEncoder::serialize(Archive& archive) {
  archive(cereal::base_class<TextEncoder>(this), _n);
}

template <class Archive>
void PairGramEncoder::serialize(Archive& archive) {
  archive(cereal::base_class<TextEncoder>(this));
}

template <class Archive>
void WordpieceTokenizer::save(Archive& archive) const {
  archive(cereal::base_class<TextTokenizer>(this));
  // Pairs follow in the map's iteration order, which unordered_map leaves unspecified, so two
  // saves of equal vocabularies may differ in bytes; load does not depend on that order.
  legacy::writeCount(archive, _tokenToId.size());
  for (const auto& [token, id] : _tokenToId) {
    // Tokens are written as wide strings, matching readWideString in load.
    legacy::writeWideString(archive, token);
    archive(id);
  }
  legacy::writeCount(archive, _idToToken.size());
  for (const auto& token : _idToToken) {
    legacy::writeWideString(archive, token);
  }
  // The flag is written last, after both vocabulary lists, and load reads it in that position.
  archive(_lowercase);
}

template <class Archive>
void WordpieceTokenizer::load(Archive& archive) {
  archive(cereal::base_class<TextTokenizer>(this));
  // An entry holds at least its 8-byte length and its 8-byte id.
  const uint64_t numEntries = legacy::readCount(archive, 16);
  // Everything is read into locals and moved into the members only after the check below, so a
  // throw from a read or from the check leaves this tokenizer as it was.
  std::unordered_map<std::wstring, uint64_t> tokenToId;
  for (uint64_t i = 0; i < numEntries; i++) {
    std::wstring token = legacy::readWideString(archive);
    uint64_t id = 0;
    archive(id);
    // A token that appears twice keeps the id of its last entry.
    tokenToId[std::move(token)] = id;
  }
  const uint64_t numTokens = legacy::readCount(archive, 8);
  std::vector<std::wstring> idToToken;
  for (uint64_t i = 0; i < numTokens; i++) {
    idToToken.push_back(legacy::readWideString(archive));
  }
  bool lowercase = true;
  archive(lowercase);

  // tokenize hands out the map's ids and decode indexes the list with them.
  for (const auto& [token, id] : tokenToId) {
    // Each map entry must point at its own token in the list: with 3 listed tokens, id 5 fails the
    // range test, and id 1 fails unless idToToken[1] is that same token. List entries that no map
    // entry points at are allowed.
    if (id >= idToToken.size() || idToToken[id] != token) {
      throw std::invalid_argument("Invalid saved WordPiece vocabulary: the id " +
                                  std::to_string(id) + " does not name its token in the list of " +
                                  std::to_string(idToToken.size()) + " tokens.");
    }
  }
  _tokenToId = std::move(tokenToId);
  _idToToken = std::move(idToToken);
  _lowercase = lowercase;
}

}  // namespace velmora::dataset

// WordpieceTokenizer inherits the base's empty serialize next to its own
// save/load pair; tell cereal which one to use.
CEREAL_SPECIALIZE_FOR_ALL_ARCHIVES(velmora::dataset::WordpieceTokenizer,
                                   cereal::specialization::member_load_save)

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::NaiveSplitTokenizer,
                               "velmora::dataset::NaiveSplitTokenizer")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::WordPunctTokenizer,
                               "velmora::dataset::WordPunctTokenizer")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::CharKGramTokenizer,
                               "velmora::dataset::CharKGramTokenizer")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::WordpieceTokenizer,
                               "velmora::dataset::WordpieceTokenizer")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::NGramEncoder, "velmora::dataset::NGramEncoder")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::PairGramEncoder,
                               "velmora::dataset::PairGramEncoder")

CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::TextTokenizer,
                                     velmora::dataset::NaiveSplitTokenizer)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::TextTokenizer,
                                     velmora::dataset::WordPunctTokenizer)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::TextTokenizer,
                                     velmora::dataset::CharKGramTokenizer)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::TextTokenizer,
                                     velmora::dataset::WordpieceTokenizer)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::TextEncoder,
                                     velmora::dataset::NGramEncoder)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::TextEncoder,
                                     velmora::dataset::PairGramEncoder)
