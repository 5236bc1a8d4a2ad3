#pragma once

// Readers of one value of a JSON model configuration. A value is either a
// literal or a reference to a user parameter: {"param_name": name} takes the
// parameter itself, {"param_name": name, "param_options": {word: value}}
// takes the option the (string) parameter selects. Every failure is thrown
// before anything is built from the value.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

#include "automl/config/parameter_map.hpp"

namespace velmora::automl::config {

using json = nlohmann::json;

// A JSON integer (cast to 32 bits: -1 gives 4294967295) or a reference.
uint32_t integer(const json& object, const std::string& key, const ParameterMap& parameters);
// A JSON floating-point number (not an integer such as 1) or a reference.
float floating(const json& object, const std::string& key, const ParameterMap& parameters);
bool boolean(const json& object, const std::string& key, const ParameterMap& parameters);
std::string string(const json& object, const std::string& key, const ParameterMap& parameters);

// Returns the array under key by value; anything but an array is refused.
json array(const json& object, const std::string& key);
// The value, which must be a JSON string; references are not resolved.
std::string stringLiteral(const json& object, const std::string& key);

// Throws std::invalid_argument unless value is an object holding key.
void requireKey(const json& value, const std::string& key);

// The value of the reference stored under key; typeName is "integer",
// "float", "boolean" or "string" and selects T (uint32_t, float, bool,
// std::string).
template <class T>
T resolveUserParameter(const json& object, const std::string& key,
                       const ParameterMap& parameters, const std::string& typeName);

}  // namespace velmora::automl::config
