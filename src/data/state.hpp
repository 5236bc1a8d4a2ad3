#pragma once

// The state shared by the transformations of one model: what they learn
// while they run (vocabularies, MACH index and memory, graph). A pipeline
// hands the same State to every step; one apply at a time.

#include <memory>
#include <string>
#include <unordered_map>

namespace velmora::dataset {
class ThreadSafeVocabulary;
namespace mach {
class MachIndex;
}  // namespace mach
}  // namespace velmora::dataset

namespace velmora::automl {
class GraphInfo;
}  // namespace velmora::automl

namespace velmora::data {

class MachMemory;

class State {
 public:
  using MachIndexPtr = std::shared_ptr<dataset::mach::MachIndex>;
  using VocabPtr = std::shared_ptr<dataset::ThreadSafeVocabulary>;

  // No MACH index or memory, no vocabularies, no graph.
  State();
  State(MachIndexPtr machIndex, std::shared_ptr<MachMemory> machMemory);

  static std::shared_ptr<State> make() { return std::make_shared<State>(); }

  // Throws std::invalid_argument "Cannot find vocab for key '<key>'." when
  // absent.
  VocabPtr& getVocab(const std::string& key);
  bool containsVocab(const std::string& key) const { return vocabs.count(key) > 0; }

  // Throws std::invalid_argument "Transformation state does not contain
  // MachIndex." when there is none.
  const MachIndexPtr& getMachIndex() const;

  // Read and written directly by the transformations.
  MachIndexPtr machIndex;
  std::shared_ptr<MachMemory> machMemory;
  std::unordered_map<std::string, VocabPtr> vocabs;
  std::shared_ptr<automl::GraphInfo> graph;
};

using StatePtr = std::shared_ptr<State>;

}  // namespace velmora::data
