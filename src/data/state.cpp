#include "data/state.hpp"

#include <stdexcept>

namespace velmora::data {

State::State() = default;

State::State(MachIndexPtr machIndex, std::shared_ptr<MachMemory> machMemory)
    : machIndex(std::move(machIndex)), machMemory(std::move(machMemory)) {}

State::VocabPtr& State::getVocab(const std::string& key) {
  auto found = vocabs.find(key);
  if (found == vocabs.end()) {
    throw std::invalid_argument("Cannot find vocab for key '" + key + "'.");
  }
  return found->second;
}

const State::MachIndexPtr& State::getMachIndex() const {
  if (!machIndex) {
    throw std::invalid_argument("Transformation state does not contain MachIndex.");
  }
  return machIndex;
}

}  // namespace velmora::data
