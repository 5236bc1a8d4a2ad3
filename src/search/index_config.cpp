/*
 * Converts an IndexConfig to and from an archive map. toArchive writes the five numeric settings
 * under fixed keys and nests the tokenizer's own archive. fromArchive reads back exactly those
 * keys, so a key renamed or retyped on one side must be changed on the other as well.
 */
#include <stdexcept>

#include "search/retriever.hpp"

namespace velmora::search {

ar::ArchivePtr IndexConfig::toArchive() const {
  auto map = ar::Map::make();
  map->set("max_docs_to_score", ar::Value<uint64_t>::make(max_docs_to_score));
  map->set("max_token_occurrence_frac", ar::Value<float>::make(max_token_occurrence_frac));
  map->set("k1", ar::Value<float>::make(k1));
  map->set("b", ar::Value<float>::make(b));
  map->set("shard_size", ar::Value<uint64_t>::make(shard_size));
  map->set("tokenizer", tokenizer->toArchive());
  return map;
}

IndexConfig IndexConfig::fromArchive(const ar::Archive& archive) {
  IndexConfig config;
  config.max_docs_to_score = archive.getAs<uint64_t>("max_docs_to_score");
  config.max_token_occurrence_frac = archive.getAs<float>("max_token_occurrence_frac");
  config.k1 = archive.getAs<float>("k1");
  config.b = archive.getAs<float>("b");
  config.shard_size = archive.getAs<uint64_t>("shard_size");
  // The tokenizer is rebuilt from its nested archive, whatever kind of tokenizer wrote it.
  config.tokenizer = Tokenizer::fromArchive(*archive.get("tokenizer"));
  return config;
}

}  // namespace velmora::search
