/*
 * Turns temporal tracking relationships into history blocks and stores the histories behind them.
 * temporalBlocks gives each config an id. The categorical and numerical builders check the tracked
 * column's type and fetch or create the history for that id in the TemporalContext, so blocks
 * built twice from the same relationships over one context share histories. A categorical config
 * with metadata gets a second block on the same id. The context is written and read as two
 * id-keyed maps in a binary cereal form, and the reader rejects null entries.
 */
#include "archive/cereal_archives.hpp"

#include "automl/featurization/temporal_blocks.hpp"

#include <stdexcept>
#include <utility>

namespace velmora::dataset {

namespace {

// The item hash range of a history block: the factory's block list hashes
// the items again into its feature hash range.
constexpr uint32_t kFullItemRange = 4294967295U;

// Writes a size tag, then each id followed by its shared pointer, so loading can read the count
// first. The entry order follows the unordered map, and loading does not depend on it because it
// keys entries by id.
template <class Archive, class Map>
void saveHistories(Archive& archive, const Map& histories) {
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(histories.size())));
  for (const auto& [id, history] : histories) {
    archive(id, history);
  }
}

template <class Archive, class Map>
Map loadHistories(Archive& archive, const char* what) {
  cereal::size_type count = 0;
  archive(cereal::make_size_tag(count));
  // An entry holds at least its 4-byte id and a 4-byte pointer id.
  if constexpr (requires { archive.requireElements(uint64_t{}, uint64_t{}); }) {
    archive.requireElements(static_cast<uint64_t>(count), 8);
  }
  Map histories;
  for (cereal::size_type i = 0; i < count; i++) {
    uint32_t id = 0;
    typename Map::mapped_type history;
    archive(id, history);
    // Example: a null entry under id 3 of the item histories throws "Invalid saved temporal
    // context: item history 3 is missing."
    if (!history) {
      throw std::invalid_argument(std::string("Invalid saved temporal context: ") + what + " " +
                                  std::to_string(id) + " is missing.");
    }
    // A repeated id overwrites the earlier entry.
    histories[id] = std::move(history);
  }
  return histories;
}

}  // namespace

template <class Archive>
void TemporalContext::save(Archive& archive) const {
  saveHistories(archive, count_trackers);
  saveHistories(archive, item_histories);
}

template <class Archive>
void TemporalContext::load(Archive& archive) {
  // Both maps are read into locals and moved in only after both succeed, so a throw while reading
  // the second leaves the context's maps unchanged.
  auto counts = loadHistories<Archive, decltype(count_trackers)>(archive, "count tracker");
  auto items = loadHistories<Archive, decltype(item_histories)>(archive, "item history");
  count_trackers = std::move(counts);
  item_histories = std::move(items);
}

// Only these two archive types are instantiated, so save and load with any other archive type fail
// to link.
template void TemporalContext::save(cereal::BinaryOutputArchive&) const;
template void TemporalContext::load(serialization::BoundedBinaryInputArchive&);

// Example: columns user, item and time with the relationship user -> [item] give {user, time}.
// Keys are reinserted after erasing, so a key that is also tracked under another key stays in.
std::unordered_set<std::string> nonTemporalColumns(
    const automl::ColumnDataTypes& data_types,
    const automl::TemporalRelationships& temporal_relationships) {
  std::unordered_set<std::string> columns;
  for (const auto& [column, type] : data_types) {
    columns.insert(column);
  }
  for (const auto& [key, configs] : temporal_relationships) {
    for (const auto& config : configs) {
      columns.erase(config.column_name);
    }
  }
  for (const auto& [key, configs] : temporal_relationships) {
    columns.insert(key);
  }
  return columns;
}

std::string findTimestampColumn(const automl::ColumnDataTypes& data_types) {
  return automl::timestampColumn(data_types);
}

std::vector<BlockPtr> temporalBlocks(const automl::ColumnDataTypes& data_types,
                                     const automl::TemporalRelationships& temporal_relationships,
                                     const MetadataVectorsMap& metadata_vectors,
                                     TemporalContext& context, bool should_update_history,
                                     const automl::TabularOptions& options) {
  // The timestamp column and the granularity are resolved once, before any block, so their errors
  // come before the per-key checks.
  const std::string timestamp = findTimestampColumn(data_types);
  const automl::TimeGranularity granularity =
      automl::parseTimeGranularity(options.time_granularity);

  std::vector<BlockPtr> blocks;
  // The id increases once per config of any kind, so a config that is neither categorical nor
  // numerical still uses up an id. The ids depend only on the order of the relationships.
  uint32_t id = 0;
  for (const auto& [key, configs] : temporal_relationships) {
    if (!data_types.count(key)) {
      throw std::invalid_argument("The tracking key '" + key + "' is not found in data_types.");
    }
    for (const auto& config : configs) {
      if (config.isCategorical()) {
        blocks.push_back(categoricalTemporalBlock(id, data_types, context, config, key, timestamp,
                                                  should_update_history, nullptr, granularity,
                                                  options.lookahead));
        // The second block is added only when the column has metadata vectors and the config asks
        // for them. If either is missing, the config gets one block.
        auto metadata = metadata_vectors.find(config.column_name);
        if (metadata != metadata_vectors.end() && config.asCategorical().use_metadata) {
          // Same id: both blocks read and extend one history.
          blocks.push_back(categoricalTemporalBlock(id, data_types, context, config, key,
                                                    timestamp, should_update_history,
                                                    metadata->second, granularity,
                                                    options.lookahead));
        }
      } else if (config.isNumerical()) {
        blocks.push_back(numericalTemporalBlock(id, data_types, context, config, key, timestamp,
                                                should_update_history, granularity,
                                                options.lookahead));
      }
      id++;
    }
  }
  return blocks;
}

BlockPtr categoricalTemporalBlock(uint32_t id, const automl::ColumnDataTypes& data_types,
                                  TemporalContext& context, const automl::TemporalConfig& config,
                                  const std::string& key_column,
                                  const std::string& timestamp_column, bool should_update_history,
                                  PreprocessedVectorsPtr item_metadata,
                                  automl::TimeGranularity granularity, uint32_t lookahead) {
  const std::string& column = config.column_name;
  auto found = data_types.find(column);
  if (found == data_types.end()) {
    throw std::invalid_argument("The tracked column '" + column + "' is not found in data_types.");
  }
  // dynamic_pointer_cast yields null for any other column type, which becomes the error below.
  auto tracked = std::dynamic_pointer_cast<automl::CategoricalDataType>(found->second);
  if (!tracked) {
    throw std::invalid_argument("temporal.categorical can only be used with categorical columns.");
  }
  const auto categorical = config.asCategorical();
  // Example: if granularitySeconds gives 3600 and lookahead is 24, time_lag is 86400. Casting both
  // to int64_t before multiplying keeps the product of two 32-bit values from overflowing.
  const int64_t time_lag = static_cast<int64_t>(automl::granularitySeconds(granularity)) *
                           static_cast<int64_t>(lookahead);
  // Every block built for the same id gets the same ItemHistoryCollection from getOrCreateTracker.
  return std::make_shared<UserItemHistoryBlock>(
      ColumnIdentifier(key_column), ColumnIdentifier(column), ColumnIdentifier(timestamp_column),
      getOrCreateTracker(context, id), categorical.track_last_n, kFullItemRange,
      should_update_history, categorical.column_known_during_inference, tracked->delimiter,
      time_lag, std::move(item_metadata));
}

BlockPtr numericalTemporalBlock(uint32_t id, const automl::ColumnDataTypes& data_types,
                                TemporalContext& context, const automl::TemporalConfig& config,
                                const std::string& key_column, const std::string& timestamp_column,
                                bool should_update_history, automl::TimeGranularity granularity,
                                uint32_t lookahead) {
  const std::string& column = config.column_name;
  // data_types.at throws std::out_of_range for an undeclared column, whereas the categorical
  // builder throws std::invalid_argument.
  if (!std::dynamic_pointer_cast<automl::NumericalDataType>(data_types.at(column))) {
    throw std::invalid_argument("temporal.numerical can only be used with numerical columns.");
  }
  const auto numerical = config.asNumerical();
  // When a context is reused, the tracker keeps the settings from the first build, and this
  // config's lookahead, history_length and granularity are ignored.
  auto tracker =
      getOrCreateQuantityTracker(context, id, lookahead, numerical.history_length, granularity);
  return std::make_shared<UserCountHistoryBlock>(
      ColumnIdentifier(key_column), ColumnIdentifier(column), ColumnIdentifier(timestamp_column),
      std::move(tracker), should_update_history, numerical.column_known_during_inference);
}

ItemHistoryCollectionPtr getOrCreateTracker(TemporalContext& context, uint32_t id) {
  // operator[] inserts a null entry for a new id, and that entry is filled in place through the
  // reference.
  auto& history = context.item_histories[id];
  if (!history) {
    history = std::make_shared<ItemHistoryCollection>();
  }
  return history;
}

QuantityHistoryTrackerPtr getOrCreateQuantityTracker(TemporalContext& context, uint32_t id,
                                                     uint32_t lookahead, uint32_t history_length,
                                                     automl::TimeGranularity granularity) {
  // Uses the same insert-then-fill pattern as getOrCreateTracker, so a tracker is made only for an
  // id that has none.
  auto& tracker = context.count_trackers[id];
  if (!tracker) {
    tracker = QuantityHistoryTracker::make(automl::toTrackingPeriod(granularity), lookahead,
                                           history_length);
  }
  return tracker;
}

}  // namespace velmora::dataset
