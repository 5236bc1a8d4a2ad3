#pragma once

// The option map of a QVM: option name -> one value of a closed set of
// kinds. Typed getters never convert between kinds.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "data/ner/feature_enhancement_config.hpp"
#include "dataset/text/text_tokenizer.hpp"

namespace velmora::automl {

// The alternative's position is part of the contract (bool 0, integer 1,
// float 2, string 3, integer list 4, NER feature configuration 5, tokenizer
// list 6).
using ParameterValue =
    std::variant<bool, uint32_t, float, std::string, std::vector<uint32_t>,
                 data::FeatureEnhancementConfig, std::vector<dataset::TextTokenizerPtr>>;

class ParameterMap {
 public:
  ParameterMap() = default;

  // Stores the value, replacing an earlier one of any kind.
  void set(const std::string& key, ParameterValue value) { _values[key] = std::move(value); }
  bool contains(const std::string& key) const { return _values.count(key) != 0; }
  void erase(const std::string& key) { _values.erase(key); }
  size_t size() const { return _values.size(); }
  // The stored value, or null.
  const ParameterValue* find(const std::string& key) const {
    auto it = _values.find(key);
    return it == _values.end() ? nullptr : &it->second;
  }
  const std::unordered_map<std::string, ParameterValue>& values() const { return _values; }

  // The value of kind T stored under key; without one, the default. A value
  // of another kind throws std::invalid_argument "Expected parameter '<key>'
  // to have type <typeName>."; no value and no default throws "No value
  // specified for parameter '<key>'.". T is bool, uint32_t, float or
  // std::string or std::vector<uint32_t>.
  template <class T>
  T get(const std::string& key, const std::string& typeName,
        std::optional<T> defaultValue = std::nullopt) const {
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, uint32_t> ||
                      std::is_same_v<T, float> || std::is_same_v<T, std::string> ||
                      std::is_same_v<T, std::vector<uint32_t>>,
                  "ParameterMap::get reads bool, uint32_t, float, std::string or a uint32_t list");
    auto it = _values.find(key);
    if (it != _values.end()) {
      if (const T* value = std::get_if<T>(&it->second)) {
        return *value;
      }
      throw std::invalid_argument("Expected parameter '" + key + "' to have type " + typeName +
                                  ".");
    }
    if (defaultValue) {
      return *std::move(defaultValue);
    }
    throw std::invalid_argument("No value specified for parameter '" + key + "'.");
  }

 private:
  std::unordered_map<std::string, ParameterValue> _values;
};

}  // namespace velmora::automl
