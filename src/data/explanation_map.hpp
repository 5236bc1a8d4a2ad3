#pragma once

// Where each feature of one input row came from, as text: seeded from the
// raw one-row input, then extended by every transformation's explanation
// step ("token 7 from column 'c'").

#include <cstdint>
#include <string>
#include <unordered_map>

namespace velmora::data {

class ColumnMap;

class ExplanationMap {
 public:
  // Seeds every column of a one-row map: token ids, decimal positions and
  // timestamps by number, string values by their text. Throws
  // std::invalid_argument for another row count or a column of another kind.
  explicit ExplanationMap(const ColumnMap& input);

  // The last store for a (column, feature) wins.
  void store(const std::string& column, uint64_t feature, std::string explanation);
  void storeString(const std::string& column, const std::string& feature,
                   std::string explanation);

  // Throw std::runtime_error naming the column, or the feature and column,
  // when nothing is stored.
  const std::string& explain(const std::string& column, uint64_t feature) const;
  const std::string& explainString(const std::string& column, const std::string& feature) const;

 private:
  std::unordered_map<std::string, std::unordered_map<uint64_t, std::string>> _explanations;
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>>
      _stringExplanations;
};

}  // namespace velmora::data
