#pragma once

#include <cstdint>
#include <string>

namespace velmora::kesh {

// The activation of a layer's output neurons. The numbers are stored in old
// model files: never renumber.
enum class ActivationFunction : uint32_t {
  ReLU = 0,
  Softmax = 1,
  Linear = 2,
  Tanh = 3,
  Sigmoid = 4,
};

// Parses "relu", "softmax", "sigmoid", "linear" or "tanh" in any letter case
// (ASCII); throws std::invalid_argument naming the text as given otherwise.
ActivationFunction activationFunctionFromStr(const std::string& name);

// The display name stored in archives and summaries: "ReLU", "Softmax",
// "Linear", "Tanh" or "Sigmoid"; std::logic_error for any other value.
std::string activationFunctionToStr(ActivationFunction activation);

// The activation of a number read from an old model file; throws
// std::invalid_argument for a number outside the enumeration.
ActivationFunction activationFunctionFromCode(uint32_t code);

}  // namespace velmora::kesh
