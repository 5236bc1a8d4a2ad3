#pragma once

// What the user tells a QVM about each column (its type and options), plus
// the per-category metadata file, temporal tracking settings, and the code
// that turns text-column option strings into tokenizer and encoder objects. Types are immutable once built
// and always held by shared pointer; code that needs one kind tests for it
// with std::dynamic_pointer_cast.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "data/ner/ner_learned_tag.hpp"
#include "dataset/text/text_encoder.hpp"
#include "dataset/text/text_tokenizer.hpp"

namespace velmora::automl {

struct DataType {
  // A one-line JSON-like description, e.g. {"type": "text"}.
  virtual std::string toString() const = 0;
  // The short lowercase kind name used in messages.
  virtual std::string typeName() const = 0;
  virtual ~DataType() = default;

  // The base writes nothing in the legacy binary form.
  template <class Archive>
  void serialize(Archive& /*archive*/) {}
};

using DataTypePtr = std::shared_ptr<DataType>;
// Ordered by column name.
using ColumnDataTypes = std::map<std::string, DataTypePtr>;

struct CategoricalMetadataConfig;
using CategoricalMetadataConfigPtr = std::shared_ptr<CategoricalMetadataConfig>;

struct CategoricalDataType final : DataType {
  // n_classes, when given, is 1 to kMaxClasses (std::invalid_argument
  // nClassesRefusal otherwise): models label classes in 32 bits.
  explicit CategoricalDataType(std::optional<uint64_t> n_classes = std::nullopt,
                               std::string type = "str",
                               std::optional<char> delimiter = std::nullopt,
                               CategoricalMetadataConfigPtr metadata = nullptr);

  std::string toString() const final;
  std::string typeName() const final { return "categorical"; }

  // "str"/"string" false, "int"/"integer" true (any case); else throws.
  bool isInteger() const;
  // n_classes, or std::invalid_argument when it is absent.
  uint64_t expectNClasses() const;

  static constexpr uint64_t kMaxClasses = 4294967295;
  // The refusal of n_classes outside 1 to kMaxClasses, the value shown as
  // given (the bindings refuse values no uint64_t holds, such as -1, with the
  // same words): "Invalid value <shown> for n_classes of
  // kesh.types.categorical: it accepts an integer from 1 to 4294967295."
  static std::string nClassesRefusal(const std::string& shown);

  // Legacy binary form: delimiter, metadata (n_classes and type are not saved).
  template <class Archive>
  void serialize(Archive& archive);

  std::optional<uint64_t> n_classes;
  std::string type;
  std::optional<char> delimiter;
  CategoricalMetadataConfigPtr metadata;
};

// Points to a CSV with one row per category value: its other columns become
// additional features of every row that has that value.
struct CategoricalMetadataConfig {
  CategoricalMetadataConfig() = default;
  CategoricalMetadataConfig(std::string filename, std::string key_column_name,
                            ColumnDataTypes data_types, char delimiter = ',')
      : filename(std::move(filename)),
        key_column_name(std::move(key_column_name)),
        data_types(std::move(data_types)),
        delimiter(delimiter) {}

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  std::string filename;
  std::string key_column_name;
  ColumnDataTypes data_types;
  char delimiter = ',';
};

struct NumericalDataType final : DataType {
  NumericalDataType() = default;
  // explicit_granularity, when given, is at least 1 (std::invalid_argument
  // otherwise).
  NumericalDataType(std::pair<double, double> range, std::string granularity = "m",
                    std::optional<uint64_t> explicit_granularity = std::nullopt);

  std::string toString() const final;
  std::string typeName() const final { return "numerical"; }

  // The bin count the granularity word names (any case); the word is only
  // examined here, so a type with an unknown word is created and fails now.
  uint32_t numBins() const;

  // Legacy binary form: min, max, granularity.
  template <class Archive>
  void serialize(Archive& archive);

  std::pair<double, double> range{0.0, 0.0};
  std::string granularity;
  std::optional<uint64_t> explicit_granularity;
};

struct TextDataType final : DataType {
  // Parses the options now, so a bad word fails when the type is created.
  explicit TextDataType(const std::string& tokenizer = "words",
                        const std::string& contextual_encoding = "none", bool lowercase = true);
  TextDataType(dataset::TextTokenizerPtr tokenizer, dataset::TextEncoderPtr contextual_encoding,
               bool lowercase)
      : tokenizer(std::move(tokenizer)),
        contextual_encoding(std::move(contextual_encoding)),
        lowercase(lowercase) {}

  std::string toString() const final { return R"({"type": "text"})"; }
  std::string typeName() const final { return "text"; }

  // Legacy binary form: tokenizer, encoder (both polymorphic), lowercase.
  template <class Archive>
  void serialize(Archive& archive);

  dataset::TextTokenizerPtr tokenizer;
  dataset::TextEncoderPtr contextual_encoding;
  bool lowercase = true;
};

struct DateDataType final : DataType {
  std::string toString() const final { return R"({"type": "date"})"; }
  std::string typeName() const final { return "date"; }
  template <class Archive>
  void serialize(Archive& archive);
};

struct SequenceDataType final : DataType {
  // n_classes and max_length may be absent, but if given they have to be
  // positive: 0 is rejected with std::invalid_argument.
  explicit SequenceDataType(std::optional<uint64_t> n_classes = std::nullopt, char delimiter = ' ',
                            std::optional<uint32_t> max_length = std::nullopt);

  std::string toString() const final { return R"({"type": "sequence"})"; }
  std::string typeName() const final { return "sequence"; }

  // Legacy binary form: delimiter, max_length (n_classes is not saved).
  template <class Archive>
  void serialize(Archive& archive);

  std::optional<uint64_t> n_classes;
  char delimiter = ' ';
  std::optional<uint32_t> max_length;
};

struct NeighborsDataType final : DataType {
  std::string toString() const final { return R"({"type": "neighbors"})"; }
  std::string typeName() const final { return "neighbours"; }
  template <class Archive>
  void serialize(Archive& archive);
};

struct NodeIDDataType final : DataType {
  std::string toString() const final { return R"({"type": "node id"})"; }
  std::string typeName() const final { return "node_id"; }
  template <class Archive>
  void serialize(Archive& archive);
};

// Per-token NER tags; has no saved form.
struct TokenTagsDataType final : DataType {
  using Tag = std::variant<std::string, data::ner::NerLearnedTag>;

  // Throws std::invalid_argument for the first name (default tag first, then
  // the list in order) that holds a space.
  TokenTagsDataType(std::vector<Tag> tags, std::string default_tag);

  std::string toString() const final { return R"({"type": "token tags"})"; }
  std::string typeName() const final { return "token_tags"; }

  static std::string tagName(const Tag& tag);

  std::vector<Tag> tags;
  std::string default_tag;
};

// One tracked column of a temporal relationship.
class TemporalConfig {
 public:
  struct Categorical {
    const std::string& column_name;
    uint32_t track_last_n;
    bool column_known_during_inference;
    bool use_metadata;
  };
  struct Numerical {
    const std::string& column_name;
    uint32_t history_length;
    bool column_known_during_inference;
  };

  static TemporalConfig categorical(std::string column_name, uint32_t track_last_n,
                                    bool column_known_during_inference = false,
                                    bool use_metadata = false);
  static TemporalConfig numerical(std::string column_name, uint32_t history_length,
                                  bool column_known_during_inference = false);

  bool isCategorical() const { return type == 0; }
  bool isNumerical() const { return type == 1; }
  // Views into this config; they throw std::invalid_argument for the other kind.
  Categorical asCategorical() const;
  Numerical asNumerical() const;

  int32_t type = 0;
  std::string column_name;
  uint32_t track_last_n = 0;
  uint32_t history_length = 0;
  bool column_known_during_inference = false;
  bool use_metadata = false;
};

// Key (tracking) column name -> the configs tracked for that key.
using TemporalRelationships = std::map<std::string, std::vector<TemporalConfig>>;

// "words", "words-punct" or "char-k" (k >= 1, no leading zero); case-sensitive.
dataset::TextTokenizerPtr parseTokenizer(const std::string& option);
// "none", "local", "global" or "ngram-N" (N >= 1); case-sensitive.
dataset::TextEncoderPtr parseContextualEncoding(const std::string& option);

}  // namespace velmora::automl
