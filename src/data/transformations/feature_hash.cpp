/*
 * Folds the listed columns into one sparse vector per row, written as two parallel array columns:
 * indices and values. For each input column, apply derives a salt from the column's name and maps
 * every token, or every decimal's position, through index() into 0 .. hashRange - 1. Tokens get
 * weight 1 and decimals keep their own value as the weight. buildExplanationMap walks the same
 * columns the same way, so each index it explains is one that apply would produce for that input.
 * Both constructors run checkSettings before the object is used.
 */
#include "data/transformations/feature_hash.hpp"

#include <map>
#include <stdexcept>

#include "data/impl/settings.hpp"
#include "dataset/text/token_encoding.hpp"
#include "hashing/murmur_hash.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

namespace {

// Seed for hashing column names into salts; changing it moves every output index of every column.
constexpr uint32_t kSaltSeed = 932042;

// Shared by apply and buildExplanationMap for a column that is neither a token array nor a decimal
// array.
std::invalid_argument unhashableColumn(const std::string& name) {
  return std::invalid_argument("Column '" + name +
                               "' does not have a data type that can be feature hashed.");
}

}  // namespace

FeatureHash::FeatureHash(std::vector<std::string> inputColumns, std::string outputIndicesColumn,
                         std::string outputValuesColumn, uint64_t hashRange)
    : _hashRange(hashRange),
      _inputColumns(std::move(inputColumns)),
      _outputIndicesColumn(std::move(outputIndicesColumn)),
      _outputValuesColumn(std::move(outputValuesColumn)) {
  // Rejects a hash range of 0, which index() would otherwise use as a modulus.
  checkSettings();
}

FeatureHash::FeatureHash(const ar::Archive& archive)
    : _hashRange(archive.getAs<uint64_t>("hash_range")),
      _inputColumns(archive.getAs<std::vector<std::string>>("input_columns")),
      _outputIndicesColumn(archive.getAs<std::string>("output_indices_column")),
      _outputValuesColumn(archive.getAs<std::string>("output_values_column")) {
  // Archived settings get the same check as constructed ones.
  checkSettings();
}

void FeatureHash::checkSettings() const {
  impl::checkPositive(_hashRange, "hash range", "FeatureHash");
}

// The salt depends only on the name, so apply and buildExplanationMap, and any later run, get the
// same salt for the same column.
uint32_t FeatureHash::columnSalt(const std::string& name) {
  return hashing::murmurHash3(name.data(), static_cast<uint32_t>(name.size()), kSaltSeed);
}

uint32_t FeatureHash::index(uint32_t feature, uint32_t salt) const {
  // Widening to 64 bits before the modulo keeps the result below _hashRange, so the cast back to
  // 32 bits loses nothing; e.g. a combined hash of 1005 with a range of 1000 gives index 5.
  return static_cast<uint32_t>(uint64_t{token_encoding::combineHashes(feature, salt)} % _hashRange);
}

ColumnMap FeatureHash::apply(ColumnMap columns, State& /*state*/) const {
  const size_t numRows = columns.numRows();
  // One index list and one value list per row; columns append in the order of _inputColumns, so a
  // row's entries are grouped by column.
  std::vector<std::vector<uint32_t>> indices(numRows);
  std::vector<std::vector<float>> values(numRows);

  for (const auto& name : _inputColumns) {
    ColumnPtr column = columns.getColumn(name);
    const uint32_t salt = columnSalt(name);
    // Token arrays: each token is a feature of weight 1, so a token repeated in a row gives
    // repeated entries, not a summed one.
    if (auto tokens = std::dynamic_pointer_cast<ArrayColumnBase<uint32_t>>(column)) {
      // Rows are spread across threads; each call touches only indices[r] and values[r], and
      // columns still run one after another, keeping their order inside each row.
      parallelFor<size_t>(0, numRows, [&](size_t r) {
        for (uint32_t token : tokens->row(r)) {
          indices[r].push_back(index(token, salt));
          values[r].push_back(1.0F);
        }
      });
    } else if (auto decimals = std::dynamic_pointer_cast<ArrayColumnBase<float>>(column)) {
      parallelFor<size_t>(0, numRows, [&](size_t r) {
        const auto row = decimals->row(r);
        for (size_t p = 0; p < row.size(); p++) {
          indices[r].push_back(index(static_cast<uint32_t>(p), salt));
          values[r].push_back(row.data()[p]);
        }
      });
    } else {
      throw unhashableColumn(name);
    }
  }

  // The indices column declares _hashRange as its dimension, the bound index() keeps; the input
  // columns stay in the map.
  columns.setColumn(_outputIndicesColumn,
                    ArrayColumn<uint32_t>::make(std::move(indices), _hashRange));
  columns.setColumn(_outputValuesColumn, ArrayColumn<float>::make(std::move(values)));
  return columns;
}

void FeatureHash::buildExplanationMap(const ColumnMap& input, State& /*state*/,
                                      ExplanationMap& explanations) const {
  // Ordered by index so that the stores do not depend on hashing order.
  std::map<uint32_t, std::string> texts;
  // The first text for an index is kept and later ones are appended after a space, so collisions
  // and repeats across rows all show; e.g. texts a then b for index 7 give "a b".
  auto add = [&](uint32_t outputIndex, const std::string& text) {
    auto [entry, inserted] = texts.try_emplace(outputIndex, text);
    if (!inserted) {
      entry->second += " " + text;
    }
  };

  for (const auto& name : _inputColumns) {
    ColumnPtr column = input.getColumn(name);
    const uint32_t salt = columnSalt(name);
    if (auto tokens = std::dynamic_pointer_cast<ArrayColumnBase<uint32_t>>(column)) {
      for (size_t r = 0; r < tokens->numRows(); r++) {
        for (uint32_t token : tokens->row(r)) {
          add(index(token, salt), explanations.explain(name, token));
        }
      }
    } else if (auto decimals = std::dynamic_pointer_cast<ArrayColumnBase<float>>(column)) {
      for (size_t r = 0; r < decimals->numRows(); r++) {
        const size_t length = decimals->row(r).size();
        for (size_t p = 0; p < length; p++) {
          // Decimal positions are explained by position, matching how apply hashes them.
          add(index(static_cast<uint32_t>(p), salt), explanations.explain(name, p));
        }
      }
    } else {
      throw unhashableColumn(name);
    }
  }

  // Each index is stored once, after every row of every column has been seen, in ascending index
  // order.
  for (auto& [outputIndex, text] : texts) {
    explanations.store(_outputIndicesColumn, outputIndex, std::move(text));
  }
}

// The "type" entry names the class; the other keys are the ones the archive constructor reads
// back.
ar::ArchivePtr FeatureHash::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("feature_hash"));
  map->set("input_columns", ar::Value<std::vector<std::string>>::make(_inputColumns));
  map->set("output_indices_column", ar::Value<std::string>::make(_outputIndicesColumn));
  map->set("output_values_column", ar::Value<std::string>::make(_outputValuesColumn));
  map->set("hash_range", ar::Value<uint64_t>::make(_hashRange));
  return map;
}

}  // namespace velmora::data
