// Transformation::fromArchive: the one place that maps a saved "type" to the
// class that reads it. Keys are compared exactly (case and blanks count), in
// table order. A new transformation adds its line here, in the same order as
// the others keep.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "data/ner/ner_tokenizer_unigram.hpp"
#include "data/transformation.hpp"
#include "data/transformations/binning.hpp"
#include "data/transformations/cast.hpp"
#include "data/transformations/cross_column_pairgrams.hpp"
#include "data/transformations/date.hpp"
#include "data/transformations/dyadic_interval.hpp"
#include "data/transformations/feature_hash.hpp"
#include "data/transformations/graph.hpp"
#include "data/transformations/mach_label.hpp"
#include "data/transformations/pipeline.hpp"
#include "data/transformations/positions.hpp"
#include "data/transformations/regression_binning.hpp"
#include "data/transformations/sequences.hpp"
#include "data/transformations/string_hash.hpp"
#include "data/transformations/string_id_lookup.hpp"
#include "data/transformations/tabular.hpp"
#include "data/transformations/temporal.hpp"
#include "data/transformations/text_compat.hpp"
#include "data/transformations/text_tokenizer.hpp"
#include "data/transformations/token_counts.hpp"

namespace velmora::data {

namespace {

using Factory = std::function<TransformationPtr(const ar::Archive&)>;

// Pairs a key with a factory that builds T through T's archive constructor and returns it as a
// pointer to the base, so every entry in the table has the same type.
template <class T>
std::pair<std::string, Factory> entry(std::string type) {
  return {std::move(type),
          [](const ar::Archive& archive) -> TransformationPtr {
            return std::make_shared<T>(archive);
          }};
}

// The table is built on the first call, as a function-local static whose initialisation C++ makes
// thread-safe, and every later call reuses it.
const std::vector<std::pair<std::string, Factory>>& registry() {
  // The cast keys come from typeName, the same function their toArchive writes, so the two cannot
  // drift apart; e.g. CastToValue<float> is "cast_to_value_f32". If a key were listed twice, only
  // its first entry could ever be reached, because the lookup returns on the first match.
  static const std::vector<std::pair<std::string, Factory>> table = {
      entry<BinningTransformation>("binning"),
      entry<CategoricalTemporal>("categorical_temporal"),
      entry<NumericalTemporal>("numerical_temporal"),
      entry<CountTokens>("count_tokens"),
      entry<CrossColumnPairgrams>("cross_column_pairgrams"),
      entry<Date>("date"),
      entry<DeduplicateTokens>("dedup_tokens"),
      entry<DyadicInterval>("dyadic_interval"),
      entry<FeatureHash>("feature_hash"),
      entry<GraphBuilder>("graph_builder"),
      entry<NeighborIds>("nbr_ids"),
      entry<NeighborFeatures>("nbr_features"),
      entry<HashPositionTransform>("hashed_position"),
      entry<OffsetPositionTransform>("encode_position"),
      entry<MachLabel>("mach_label"),
      entry<Pipeline>("pipeline"),
      entry<Recurrence>("recurrence"),
      entry<RegressionBinning>("regression_binning"),
      entry<CastToValue<uint32_t>>(CastToValue<uint32_t>::typeName()),
      entry<CastToValue<float>>(CastToValue<float>::typeName()),
      entry<CastToValue<int64_t>>(CastToValue<int64_t>::typeName()),
      entry<CastToArray<uint32_t>>(CastToArray<uint32_t>::typeName()),
      entry<CastToArray<float>>(CastToArray<float>::typeName()),
      entry<CastToArray<std::string>>(CastToArray<std::string>::typeName()),
      entry<StringConcat>("string_concat"),
      entry<StringHash>("string_hash"),
      entry<StringIDLookup>("string_id_lookup"),
      entry<Tabular>("tabular"),
      entry<TextTokenizer>("text_tokenizer"),
      entry<AddMachMemorySamples>("add_mach_memory_samples"),
      entry<NextWordPrediction>("next_word_prediction"),
      entry<TextCompat>("text_compat"),
      entry<NerTokenizerUnigram>("ner_tokenization_unigram"),
  };
  return table;
}

}  // namespace

TransformationPtr Transformation::fromArchive(const ar::Archive& archive) {
  // The key is copied rather than referenced so the error below can still name it after the scan.
  const std::string type = archive.getAs<std::string>("type");
  // A linear scan in table order, one exact string comparison per entry until a match.
  for (const auto& [key, make] : registry()) {
    if (key == type) {
      // The whole archive, including "type", goes to the constructor, which reads its own keys
      // from it.
      return make(archive);
    }
  }
  // Reached for an empty or unknown key; e.g. "Binning" does not match "binning".
  throw std::runtime_error("Invalid transformation type '" + type + "' in fromArchive.");
}

}  // namespace velmora::data
