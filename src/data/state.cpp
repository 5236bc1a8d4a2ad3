/*
 * Converts a State and its history trackers to and from two saved forms: the archive tree
 * (toArchive and the archive constructor) and the older cereal binary form (save and load). Item
 * and value trackers share one layout, because both go through a pair of templates that take a
 * pointer to the record's data member. The archive constructor reads most keys only when they are
 * present, but it requires "vocabs" and "item_history_trackers". load reads everything into locals
 * and assigns the members only after the vocabularies pass their check.
 */
#include "data/state.hpp"

#include "archive/cereal_archives.hpp"

#include <cereal/types/deque.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/unordered_map.hpp>

#include <stdexcept>
#include <vector>

#include "data/graph_info.hpp"
#include "data/impl/settings.hpp"
#include "data/mach_memory.hpp"
#include "dataset/mach/mach_index.hpp"
#include "dataset/thread_safe_vocabulary.hpp"

namespace velmora::data {

namespace {

// The shared shape of both tracker forms: `fieldKey` holds the records'
// first fields, "timestamps" their timestamps, per tracking key.
template <class Record, class Field>
ar::ArchivePtr trackerToArchive(
    const std::unordered_map<std::string, std::deque<Record>>& tracker, const char* fieldKey,
    Field Record::*field) {
  // The two maps hold parallel lists per key. For example, a queue with item 5 at time 10 followed
  // by item 9 at time 20 becomes fields [5, 9] and timestamps [10, 20].
  auto fields = ar::Map::make();
  auto timestamps = ar::Map::make();
  for (const auto& [key, queue] : tracker) {
    std::vector<Field> keyFields;
    std::vector<int64_t> keyTimestamps;
    keyFields.reserve(queue.size());
    keyTimestamps.reserve(queue.size());
    // The queue is walked front to back, so both lists keep the oldest-first order that reading
    // rebuilds.
    for (const Record& record : queue) {
      keyFields.push_back(record.*field);
      keyTimestamps.push_back(record.timestamp);
    }
    fields->set(key, ar::Value<std::vector<Field>>::make(std::move(keyFields)));
    timestamps->set(key, ar::Value<std::vector<int64_t>>::make(std::move(keyTimestamps)));
  }
  auto map = ar::Map::make();
  map->set(fieldKey, fields);
  map->set("timestamps", timestamps);
  return map;
}

// Keys come only from the fields map. A key that appears only under "timestamps" is never visited.
template <class Record, class Field>
std::unordered_map<std::string, std::deque<Record>> trackerFromArchive(const ar::Archive& archive,
                                                                        const char* fieldKey,
                                                                        Field Record::*field) {
  const ar::Map& fields = archive.get(fieldKey)->map();
  const ar::Map& timestamps = archive.get("timestamps")->map();
  std::unordered_map<std::string, std::deque<Record>> tracker;
  for (const auto& entry : fields) {
    const std::string& key = entry.first;
    const auto& keyFields = fields.getAs<std::vector<Field>>(key);
    const auto& keyTimestamps = timestamps.getAs<std::vector<int64_t>>(key);
    // Records are rebuilt by pairing the two lists position by position, so lists of different
    // lengths cannot be paired.
    if (keyFields.size() != keyTimestamps.size()) {
      throw std::invalid_argument(
          "Mismatch between item size and timestamp size deserializing history tracker.");
    }
    // tracker[key] creates the entry before any record is added, so a key with an empty queue
    // survives a round trip.
    std::deque<Record>& queue = tracker[key];
    for (size_t i = 0; i < keyFields.size(); i++) {
      // Each record starts default-constructed, and then only the chosen field and the timestamp
      // are set.
      Record record;
      record.*field = keyFields[i];
      record.timestamp = keyTimestamps[i];
      queue.push_back(record);
    }
  }
  return tracker;
}

}  // namespace

// Item trackers store their token ids under "items"; count trackers below use "values" with the
// same shape.
ar::ArchivePtr itemTrackerToArchive(const ItemHistoryTracker& tracker) {
  return trackerToArchive(tracker, "items", &TrackedItem::item);
}

ItemHistoryTracker itemTrackerFromArchive(const ar::Archive& archive) {
  return trackerFromArchive(archive, "items", &TrackedItem::item);
}

ar::ArchivePtr countTrackerToArchive(const ValueHistoryTracker& tracker) {
  return trackerToArchive(tracker, "values", &TrackedValue::value);
}

ValueHistoryTracker countTrackerFromArchive(const ar::Archive& archive) {
  return trackerFromArchive(archive, "values", &TrackedValue::value);
}

State::State() = default;

State::State(MachIndexPtr machIndex, std::shared_ptr<MachMemory> machMemory)
    : machIndex(std::move(machIndex)), machMemory(std::move(machMemory)) {}

// Archives without "count_history_trackers", "mach_index", "mach_memory" or "graph" still load,
// and the matching members stay empty or null.
State::State(const ar::Archive& archive) {
  if (archive.contains("mach_index")) {
    machIndex = dataset::mach::MachIndex::fromArchive(*archive.get("mach_index"));
  }
  if (archive.contains("mach_memory")) {
    machMemory = MachMemory::fromArchive(*archive.get("mach_memory"));
  }
  // Every vocabulary is built anew from its own node, so no two keys share a vocabulary object
  // after loading.
  const ar::Map& vocabNodes = archive.get("vocabs")->map();
  for (const auto& entry : vocabNodes) {
    vocabs[entry.first] = std::make_shared<dataset::ThreadSafeVocabulary>(
        *vocabNodes.get(entry.first));
  }
  const ar::Map& itemNodes = archive.get("item_history_trackers")->map();
  for (const auto& entry : itemNodes) {
    itemHistoryTrackers[entry.first] =
        itemTrackerFromArchive(*itemNodes.get(entry.first));
  }
  if (archive.contains("count_history_trackers")) {
    const ar::Map& countNodes = archive.get("count_history_trackers")->map();
    for (const auto& entry : countNodes) {
      countHistoryTrackers[entry.first] =
          countTrackerFromArchive(*countNodes.get(entry.first));
    }
  }
  if (archive.contains("graph")) {
    graph = automl::GraphInfo::fromArchive(*archive.get("graph"));
  }
}

std::shared_ptr<State> State::fromArchive(const ar::Archive& archive) {
  return std::make_shared<State>(archive);
}

ar::ArchivePtr State::toArchive() const {
  auto map = ar::Map::make();
  if (machIndex) {
    map->set("mach_index", machIndex->toArchive());
  }
  if (machMemory) {
    map->set("mach_memory", machMemory->toArchive());
  }
  auto vocabMap = ar::Map::make();
  for (const auto& [name, vocab] : vocabs) {
    vocabMap->set(name, vocab->toArchive());
  }
  map->set("vocabs", vocabMap);
  // Both tracker maps are written even when empty, because the archive constructor reads
  // "item_history_trackers" without checking that it exists.
  auto items = ar::Map::make();
  for (const auto& [key, tracker] : itemHistoryTrackers) {
    items->set(key, itemTrackerToArchive(tracker));
  }
  map->set("item_history_trackers", items);
  auto counts = ar::Map::make();
  for (const auto& [key, tracker] : countHistoryTrackers) {
    counts->set(key, countTrackerToArchive(tracker));
  }
  map->set("count_history_trackers", counts);
  if (graph) {
    map->set("graph", graph->toArchive());
  }
  return map;
}

// Returns a reference into the map, so a caller can replace the pointer stored under the key.
State::VocabPtr& State::getVocab(const std::string& key) {
  auto found = vocabs.find(key);
  if (found == vocabs.end()) {
    throw std::invalid_argument("Cannot find vocab for key '" + key + "'.");
  }
  return found->second;
}

// When this returns, the referenced pointer is non-null.
const State::MachIndexPtr& State::getMachIndex() const {
  if (!machIndex) {
    throw std::invalid_argument("Transformation state does not contain MachIndex.");
  }
  return machIndex;
}

// Writes an item record as its item followed by its timestamp. This order fixes the binary layout
// of the item trackers.
template <class Archive>
void serialize(Archive& archive, TrackedItem& record) {
  archive(record.item, record.timestamp);
}

template <class Archive>
void State::save(Archive& archive) const {
  // Index, vocabularies, item trackers, then graph: load must read the values back in exactly this
  // order.
  archive(machIndex, vocabs, itemHistoryTrackers, graph);
}

template <class Archive>
void State::load(Archive& archive) {
  // Reading into locals means a throwing read or a rejected vocabulary leaves every member as it
  // was before the call.
  MachIndexPtr loadedIndex;
  std::unordered_map<std::string, VocabPtr> loadedVocabs;
  std::unordered_map<std::string, ItemHistoryTracker> loadedTrackers;
  std::shared_ptr<automl::GraphInfo> loadedGraph;
  archive(loadedIndex, loadedVocabs, loadedTrackers, loadedGraph);
  for (const auto& [name, vocab] : loadedVocabs) {
    // Lookups dereference what they find under a key.
    if (!vocab) {
      throw std::invalid_argument("Invalid saved State: the vocabulary '" + name + "' is empty.");
    }
  }
  machIndex = std::move(loadedIndex);
  // The binary form carries no MACH memory and no count trackers, so both are cleared rather than
  // left over from before the load.
  machMemory.reset();
  vocabs = std::move(loadedVocabs);
  itemHistoryTrackers = std::move(loadedTrackers);
  countHistoryTrackers.clear();
  graph = std::move(loadedGraph);
}

// The templates are defined only in this file, so every archive type used with save or load
// elsewhere needs an instantiation here.
template void State::save(cereal::BinaryOutputArchive&) const;
template void State::save(cereal::PortableBinaryOutputArchive&) const;
template void State::load(serialization::BoundedBinaryInputArchive&);
template void State::load(serialization::BoundedPortableBinaryInputArchive&);
// cereal's own readers are registered too, so classes that hold a State link
// for them; the project reads outside bytes only with the bounded ones.
template void State::load(cereal::BinaryInputArchive&);
template void State::load(cereal::PortableBinaryInputArchive&);

}  // namespace velmora::data
