/*
 * Hashes each row's token from every input column with a salt derived from that column's name, so
 * equal tokens in different columns hash differently. It then crosses the hashes pairwise with
 * token_encoding::pairgrams and reduces them below the hash range into one array column. Salts are
 * computed once per apply call and shared read-only by the parallel row loop. The explanation pass
 * reruns apply on the input and labels each feature position of row 0 with the column tokens the
 * loop assigns to it.
 */
#include "data/transformations/cross_column_pairgrams.hpp"

#include <array>
#include <memory>
#include <utility>

#include "data/impl/settings.hpp"
#include "dataset/text/token_encoding.hpp"
#include "hashing/murmur_hash.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

namespace {

// Seed for hashing column names into salts; changing it changes every output feature for the same
// data.
constexpr uint32_t kSaltSeed = 341;

struct SaltedColumn {
  std::shared_ptr<ValueColumnBase<uint32_t>> column;
  uint32_t salt;
};

// The fixed byte order makes the hash independent of the host's endianness; the salt serves as the
// murmur seed.
uint32_t hashToken(uint32_t token, uint32_t salt) {
  // The token's four bytes in little-endian order.
  const std::array<unsigned char, 4> bytes = {
      static_cast<unsigned char>(token), static_cast<unsigned char>(token >> 8),
      static_cast<unsigned char>(token >> 16), static_cast<unsigned char>(token >> 24)};
  return hashing::murmurHash3(bytes.data(), 4, salt);
}

}  // namespace

CrossColumnPairgrams::CrossColumnPairgrams(std::vector<std::string> inputColumns,
                                           std::string outputColumn, uint64_t hashRange)
    : _inputColumns(std::move(inputColumns)),
      _outputColumn(std::move(outputColumn)),
      _hashRange(hashRange) {
  checkSettings();
}

CrossColumnPairgrams::CrossColumnPairgrams(const ar::Archive& archive)
    : _inputColumns(archive.getAs<std::vector<std::string>>("input_columns")),
      _outputColumn(archive.getAs<std::string>("output_column")),
      _hashRange(archive.getAs<uint64_t>("hash_range")) {
  checkSettings();
}

void CrossColumnPairgrams::checkSettings() const {
  impl::checkModulus32(_hashRange, "hash range", "CrossColumnPairgrams");
}

ColumnMap CrossColumnPairgrams::apply(ColumnMap columns, State& /*state*/) const {
  std::vector<SaltedColumn> inputs;
  inputs.reserve(_inputColumns.size());
  for (const auto& name : _inputColumns) {
    const uint32_t salt =
        hashing::murmurHash3(name.data(), static_cast<uint32_t>(name.size()), kSaltSeed);
    inputs.push_back({columns.getValueColumn<uint32_t>(name), salt});
  }

  const size_t numRows = columns.numRows();
  // The narrowing keeps the value because checkSettings limits the range to 32 bits.
  const auto range = static_cast<uint32_t>(_hashRange);
  std::vector<std::vector<uint32_t>> rows(numRows);
  // Each task writes only rows[r], so the tasks need no locking.
  parallelFor<size_t>(0, numRows, [&](size_t r) {
    std::vector<uint32_t> hashes;
    hashes.reserve(inputs.size());
    for (const auto& input : inputs) {
      hashes.push_back(hashToken(input.column->value(r), input.salt));
    }
    // With n input columns this yields n(n+1)/2 features, e.g. 3 columns give 6.
    rows[r] = token_encoding::pairgrams(hashes.data(), static_cast<uint32_t>(hashes.size()));
    token_encoding::mod(rows[r], range);
  });

  columns.setColumn(_outputColumn, ArrayColumn<uint32_t>::make(std::move(rows), _hashRange));
  return columns;
}

void CrossColumnPairgrams::buildExplanationMap(const ColumnMap& input, State& state,
                                               ExplanationMap& explanations) const {
  std::vector<uint32_t> tokens;
  tokens.reserve(_inputColumns.size());
  for (const auto& name : _inputColumns) {
    // Only row 0 is read and explained.
    tokens.push_back(input.getValueColumn<uint32_t>(name)->value(0));
  }

  const ColumnMap output = apply(input, state);
  const RowView<uint32_t> features = output.getArrayColumn<uint32_t>(_outputColumn)->row(0);

  // position follows the loop's pair order (i, 0) .. (i, i); with columns a and b it labels
  // features 0, 1, 2 as a, "a and b", b.
  size_t position = 0;
  for (size_t i = 0; i < _inputColumns.size(); i++) {
    const std::string later = explanations.explain(_inputColumns[i], tokens[i]);
    for (size_t j = 0; j <= i; j++) {
      std::string text =
          j == i ? later : explanations.explain(_inputColumns[j], tokens[j]) + " and " + later;
      explanations.store(_outputColumn, features.at(position), std::move(text));
      position++;
    }
  }
}

ar::ArchivePtr CrossColumnPairgrams::toArchive() const {
  auto map = ar::Map::make();
  // The type tag and keys must match what the archive constructor reads.
  map->set("type", ar::Value<std::string>::make("cross_column_pairgrams"));
  map->set("input_columns", ar::Value<std::vector<std::string>>::make(_inputColumns));
  map->set("output_column", ar::Value<std::string>::make(_outputColumn));
  map->set("hash_range", ar::Value<uint64_t>::make(_hashRange));
  return map;
}

}  // namespace velmora::data
