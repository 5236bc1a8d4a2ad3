/*
 * Reads typed settings from a JSON config object, where each setting is either a literal of its
 * type or an object naming a user input parameter held in a ParameterMap. The typed readers
 * (integer, floating, boolean, string) return a matching literal directly and otherwise pass the
 * key to resolveUserParameter. That function either looks the name up in the parameters or, when
 * the reference lists param_options, uses the user's string choice to pick the value from those
 * options. array and stringLiteral accept only literals.
 */
#include "automl/config/config.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace velmora::automl::config {

// A value that is not an object fails with the same message as an object that lacks the key.
void requireKey(const json& value, const std::string& key) {
  if (!value.is_object() || !value.contains(key)) {
    throw std::invalid_argument("Expect object to contain key '" + key + "'.");
  }
}

// Reached only after the literal check failed, so a value that is not an object is neither the
// expected literal nor a parameter reference.
template <class T>
T resolveUserParameter(const json& object, const std::string& key,
                       const ParameterMap& parameters, const std::string& typeName) {
  const json& reference = object.at(key);
  if (!reference.is_object()) {
    throw std::invalid_argument(
        "Expected an object containing the user input parameter name if parameter '" + key +
        "' is not specified as a literal.");
  }
  requireKey(reference, "param_name");
  if (!reference.at("param_name").is_string()) {
    throw std::invalid_argument("Expected 'param_name' to be a string.");
  }
  const std::string name = reference.at("param_name").get<std::string>();

  // With options, the user parameter is read as a string naming one of them: for options {"small":
  // 64, "large": 256} and a user choice of "large", an integer key gets 256.
  if (reference.contains("param_options")) {
    const std::string choice = parameters.get<std::string>(name, "string");
    requireKey(reference, "param_options");
    const json& options = reference.at("param_options");
    if (!options.is_object()) {
      throw std::invalid_argument("Expected 'param_options' to be an object.");
    }
    // An unknown choice reports the choice itself as the missing key.
    if (!options.contains(choice)) {
      throw std::invalid_argument("Expect object to contain key '" + choice + "'.");
    }
    // The library's own conversion: numbers and booleans for numbers, a
    // boolean for bool, a string for string; its type error otherwise.
    return options.at(choice).get<T>();
  }
  return parameters.get<T>(name, typeName);
}

template uint32_t resolveUserParameter<uint32_t>(const json&, const std::string&,
                                                 const ParameterMap&, const std::string&);
template float resolveUserParameter<float>(const json&, const std::string&, const ParameterMap&,
                                           const std::string&);
template bool resolveUserParameter<bool>(const json&, const std::string&, const ParameterMap&,
                                         const std::string&);
template std::string resolveUserParameter<std::string>(const json&, const std::string&,
                                                       const ParameterMap&, const std::string&);

uint32_t integer(const json& object, const std::string& key, const ParameterMap& parameters) {
  requireKey(object, key);
  const json& value = object.at(key);
  // Signed and unsigned literals alike are returned cast to uint32_t; any other value, a float
  // included, is taken as a parameter reference.
  if (value.is_number_unsigned()) {
    return static_cast<uint32_t>(value.get<uint64_t>());
  }
  if (value.is_number_integer()) {
    return static_cast<uint32_t>(value.get<int64_t>());
  }
  return resolveUserParameter<uint32_t>(object, key, parameters, "integer");
}

float floating(const json& object, const std::string& key, const ParameterMap& parameters) {
  requireKey(object, key);
  const json& value = object.at(key);
  // Only a literal written with a fraction or exponent counts: an integer literal such as 3 goes
  // to resolveUserParameter, which refuses it as not an object.
  if (value.is_number_float()) {
    return static_cast<float>(value.get<double>());
  }
  return resolveUserParameter<float>(object, key, parameters, "float");
}

bool boolean(const json& object, const std::string& key, const ParameterMap& parameters) {
  requireKey(object, key);
  const json& value = object.at(key);
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  return resolveUserParameter<bool>(object, key, parameters, "boolean");
}

std::string string(const json& object, const std::string& key, const ParameterMap& parameters) {
  requireKey(object, key);
  const json& value = object.at(key);
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return resolveUserParameter<std::string>(object, key, parameters, "string");
}

// Returns a copy of the array; no user parameter may stand in for it.
json array(const json& object, const std::string& key) {
  requireKey(object, key);
  const json& value = object.at(key);
  if (!value.is_array()) {
    throw std::invalid_argument("Expected '" + key + "' to be an array.");
  }
  return value;
}

// Unlike string, accepts no parameter reference.
std::string stringLiteral(const json& object, const std::string& key) {
  requireKey(object, key);
  const json& value = object.at(key);
  if (!value.is_string()) {
    throw std::invalid_argument("Expected '" + key + "' to be a string.");
  }
  return value.get<std::string>();
}

}  // namespace velmora::automl::config
