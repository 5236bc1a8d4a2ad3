#pragma once

// Temporal tracking relationships as history blocks of the block pipeline:
// a UserItemHistoryBlock per categorical tracking, a UserCountHistoryBlock
// per numerical one. The history objects live in a TemporalContext under a
// history id that numbers the configs, so the blocks of a training and a
// prediction featurizer built from the same relationships share them.
//
// These functions belong to the block layer (namespace dataset) but read the
// QVM's column types, so they live here, above dataset/.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "automl/featurization/input_transformations.hpp"
#include "automl/featurization/time_granularity.hpp"
#include "automl/types/data_types.hpp"
#include "dataset/blocks/block.hpp"
#include "dataset/blocks/preprocessed_vectors.hpp"
#include "dataset/blocks/user_count_history_block.hpp"
#include "dataset/blocks/user_item_history_block.hpp"

namespace velmora::dataset {

// Column name -> the featurised rows of its metadata file.
using MetadataVectorsMap = std::unordered_map<std::string, PreprocessedVectorsPtr>;

// The histories of one set of relationships, by history id.
class TemporalContext {
 public:
  std::unordered_map<uint32_t, QuantityHistoryTrackerPtr> count_trackers;
  std::unordered_map<uint32_t, ItemHistoryCollectionPtr> item_histories;

  bool empty() const { return count_trackers.empty() && item_histories.empty(); }

  // Legacy binary form: the count trackers (count, then id and shared
  // tracker per entry), then the item histories the same way. Instantiated
  // for the binary writer and the bounded reader.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);
};

// The history blocks of every config, keys in ascending name order and
// configs in list order, numbered from 0. Throws std::invalid_argument for a
// key that is not a declared column, and passes on the errors of
// findTimestampColumn, parseTimeGranularity and the block builders.
std::vector<BlockPtr> temporalBlocks(const automl::ColumnDataTypes& data_types,
                                     const automl::TemporalRelationships& temporal_relationships,
                                     const MetadataVectorsMap& metadata_vectors,
                                     TemporalContext& context, bool should_update_history,
                                     const automl::TabularOptions& options);

// The columns featurised as they are: tracked columns are left out (their
// history stands for them), but the keys they are tracked by stay in.
std::unordered_set<std::string> nonTemporalColumns(
    const automl::ColumnDataTypes& data_types,
    const automl::TemporalRelationships& temporal_relationships);

// The one DateDataType column; std::invalid_argument when there is none or
// more than one.
std::string findTimestampColumn(const automl::ColumnDataTypes& data_types);

// The item history block of a categorical config, over the history `id`.
BlockPtr categoricalTemporalBlock(uint32_t id, const automl::ColumnDataTypes& data_types,
                                  TemporalContext& context, const automl::TemporalConfig& config,
                                  const std::string& key_column,
                                  const std::string& timestamp_column, bool should_update_history,
                                  PreprocessedVectorsPtr item_metadata,
                                  automl::TimeGranularity granularity, uint32_t lookahead);

// The count history block of a numerical config, over the tracker `id`.
BlockPtr numericalTemporalBlock(uint32_t id, const automl::ColumnDataTypes& data_types,
                                TemporalContext& context, const automl::TemporalConfig& config,
                                const std::string& key_column, const std::string& timestamp_column,
                                bool should_update_history, automl::TimeGranularity granularity,
                                uint32_t lookahead);

// The item history under `id`, created empty when there is none.
ItemHistoryCollectionPtr getOrCreateTracker(TemporalContext& context, uint32_t id);

// The tracker under `id`; a new one gets the given settings, an existing one
// is returned unchanged.
QuantityHistoryTrackerPtr getOrCreateQuantityTracker(TemporalContext& context, uint32_t id,
                                                     uint32_t lookahead, uint32_t history_length,
                                                     automl::TimeGranularity granularity);

}  // namespace velmora::dataset
