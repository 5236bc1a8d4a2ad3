/*
 * Converts activation kinds between the enumeration, the names users pass, the display names
 * archives store, and the numeric codes of old model files.
 */
#include "kesh/nn/activation.hpp"

#include <stdexcept>

namespace velmora::kesh {

namespace {

// Only the bytes A to Z change; every other byte, non-ASCII included, passes through.
std::string asciiLower(const std::string& text) {
  std::string lowered = text;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lowered;
}

}  // namespace

ActivationFunction activationFunctionFromStr(const std::string& name) {
  const std::string lowered = asciiLower(name);
  if (lowered == "relu") {
    return ActivationFunction::ReLU;
  }
  if (lowered == "softmax") {
    return ActivationFunction::Softmax;
  }
  if (lowered == "sigmoid") {
    return ActivationFunction::Sigmoid;
  }
  if (lowered == "linear") {
    return ActivationFunction::Linear;
  }
  if (lowered == "tanh") {
    return ActivationFunction::Tanh;
  }
  // Reached when no name matched; the message quotes the text as given, before lowering.
  throw std::invalid_argument(
      "'" + name +
      "' is not a valid activation function. Supported activation functions: 'relu', "
      "'softmax', 'sigmoid', 'linear', and 'tanh'.");
}

std::string activationFunctionToStr(ActivationFunction activation) {
  switch (activation) {
    case ActivationFunction::ReLU:
      return "ReLU";
    case ActivationFunction::Softmax:
      return "Softmax";
    case ActivationFunction::Linear:
      return "Linear";
    case ActivationFunction::Tanh:
      return "Tanh";
    case ActivationFunction::Sigmoid:
      return "Sigmoid";
  }
  // Reached only for a value cast from a number that is no enumerator, since each enumerator
  // returns above.
  throw std::logic_error("Invalid activation function passed to activationFunctionToStr.");
}

ActivationFunction activationFunctionFromCode(uint32_t code) {
  // Sigmoid is the largest code, 4, so one upper bound covers the range: 2 becomes Linear, 5
  // throws.
  if (code > static_cast<uint32_t>(ActivationFunction::Sigmoid)) {
    throw std::invalid_argument("Invalid activation function code " + std::to_string(code) +
                                " in saved layer; expected a value from 0 to 4.");
  }
  return static_cast<ActivationFunction>(code);
}

}  // namespace velmora::kesh
