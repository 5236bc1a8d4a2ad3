#pragma once

// The state shared by the transformations of one model: what they learn
// while they run (vocabularies, MACH index and memory, per-key histories,
// graph). A pipeline hands the same State to every step; one apply at a time.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "archive/archive.hpp"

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

// One item of an entity's history: a token id and the row's timestamp.
struct TrackedItem {
  uint32_t item = 0;
  int64_t timestamp = 0;

  bool operator==(const TrackedItem&) const = default;
};

// One value of an entity's history. The numerical temporal transformation
// keeps one record per interval: the interval's number and the sum of its
// values.
struct TrackedValue {
  float value = 0;
  int64_t timestamp = 0;

  bool operator==(const TrackedValue&) const = default;
};

// Tracking key (an entity, e.g. a user) to its history, oldest first. Plain
// containers: the transformations that append keep the timestamps of a
// queue from decreasing.
using ItemHistoryTracker = std::unordered_map<std::string, std::deque<TrackedItem>>;
using ValueHistoryTracker = std::unordered_map<std::string, std::deque<TrackedValue>>;

// Saved form of a tracker: "items" (or "values") and "timestamps", each a
// Map from tracking key to the queue's fields, front to back. Reading throws
// std::invalid_argument "Mismatch between item size and timestamp size
// deserializing history tracker." when the two lists of a key differ in
// length.
ar::ArchivePtr itemTrackerToArchive(const ItemHistoryTracker& tracker);
ItemHistoryTracker itemTrackerFromArchive(const ar::Archive& archive);
ar::ArchivePtr countTrackerToArchive(const ValueHistoryTracker& tracker);
ValueHistoryTracker countTrackerFromArchive(const ar::Archive& archive);

class State {
 public:
  using MachIndexPtr = std::shared_ptr<dataset::mach::MachIndex>;
  using VocabPtr = std::shared_ptr<dataset::ThreadSafeVocabulary>;

  // Starts out empty: neither a MACH index nor MACH memory, and no graph;
  // the vocabulary and tracker maps have no entries.
  State();
  State(MachIndexPtr machIndex, std::shared_ptr<MachMemory> machMemory);
  // Rebuilds every member from toArchive's form as new objects.
  explicit State(const ar::Archive& archive);

  static std::shared_ptr<State> make() { return std::make_shared<State>(); }
  static std::shared_ptr<State> fromArchive(const ar::Archive& archive);

  // "vocabs", "item_history_trackers" and "count_history_trackers" always
  // (Maps, possibly empty); "mach_index", "mach_memory" and "graph" when set.
  ar::ArchivePtr toArchive() const;

  // Throws std::invalid_argument "Cannot find vocab for key '<key>'." when
  // absent.
  VocabPtr& getVocab(const std::string& key);
  bool containsVocab(const std::string& key) const { return vocabs.count(key) > 0; }

  // Throws std::invalid_argument "Transformation state does not contain
  // MachIndex." when there is none.
  const MachIndexPtr& getMachIndex() const;

  // Old binary form, held by its owners as a tracked shared pointer: the
  // MACH index, the vocabularies, the item history trackers and the graph
  // (objects referenced twice load as one). The MACH memory and the count
  // trackers have no place in it. Instantiated in the .cpp for the binary
  // archives.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  // Read and written directly by the transformations.
  MachIndexPtr machIndex;
  std::shared_ptr<MachMemory> machMemory;
  std::unordered_map<std::string, VocabPtr> vocabs;
  std::unordered_map<std::string, ItemHistoryTracker> itemHistoryTrackers;
  std::unordered_map<std::string, ValueHistoryTracker> countHistoryTrackers;
  std::shared_ptr<automl::GraphInfo> graph;

  // Set while an explanation runs (ExplainingScope): the temporal
  // transformations then read their histories without changing them, so
  // explaining a row never changes what later calls see. Never saved.
  bool historiesReadOnly = false;
};

// Marks `state` as being explained for its lifetime, and restores the mark
// it found (also when an exception leaves the scope).
class ExplainingScope {
 public:
  explicit ExplainingScope(State& state) : _state(state), _previous(state.historiesReadOnly) {
    _state.historiesReadOnly = true;
  }
  ~ExplainingScope() { _state.historiesReadOnly = _previous; }
  ExplainingScope(const ExplainingScope&) = delete;
  ExplainingScope& operator=(const ExplainingScope&) = delete;

 private:
  State& _state;
  bool _previous;
};

using StatePtr = std::shared_ptr<State>;

}  // namespace velmora::data
