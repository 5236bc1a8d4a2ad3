/*
 * Shared pieces of the op base: the update gate for trainable ops, the name-only start of every
 * archive, rebuilding an op from its archive by "type", the type check ops run on load, norm
 * summaries, and numbered default names.
 */
#include "kesh/nn/op.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "archive/archive.hpp"
#include "kesh/nn/fully_connected.hpp"

namespace velmora::kesh {

void Op::updateTrainableParameters(float learning_rate, uint32_t train_steps) {
  if (_trainable) {
    updateParameters(learning_rate, train_steps);
  }
}

std::shared_ptr<ar::Map> Op::baseArchive() const {
  auto map = ar::Map::make();
  map->set("name", ar::Value<std::string>::make(_name));
  return map;
}

OpPtr Op::fromArchive(const ar::Archive& archive) {
  const auto& type = archive.getAs<std::string>("type");
  if (type == "fc") {
    return FullyConnected::fromArchive(archive);
  }
  throw std::invalid_argument("Invalid op type '" + type + "'.");
}

void assertOpType(const ar::Archive& archive, const std::string& expected) {
  const auto& type = archive.getAs<std::string>("type");
  if (type != expected) {
    throw std::invalid_argument("Expected op type '" + expected + "' but received type '" + type +
                                "'.");
  }
}

void appendNorms(NormList& norms, const std::string& name, const std::vector<float>& values) {
  // The sums are kept in double, so long float vectors lose less precision. l2 adds squares and
  // takes the root only at the end; an empty vector gives 0 for all three norms.
  double l1 = 0;
  double l2 = 0;
  double lInf = 0;
  for (float x : values) {
    const float absolute = std::abs(x);
    const float square = x * x;
    l1 += absolute;
    l2 += square;
    lInf = std::max(lInf, static_cast<double>(absolute));
  }
  norms.emplace_back(name + "_l1_norm", l1);
  norms.emplace_back(name + "_l2_norm", std::sqrt(l2));
  norms.emplace_back(name + "_l_inf_norm", lInf);
}

std::string nextDefaultName(const std::string& prefix, std::atomic<uint32_t>& counter) {
  // fetch_add returns the value before the increment and is atomic, so ops created at once on
  // several threads still get distinct numbers: on a fresh counter the calls give 1, 2, 3 in some
  // order.
  return prefix + std::to_string(counter.fetch_add(1) + 1);
}

}  // namespace velmora::kesh
