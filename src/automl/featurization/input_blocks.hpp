#pragma once

// Declared column types -> the blocks of the block pipeline's input vector:
// one block (or tabular entry) per plain column, then the history blocks of
// the temporal relationships. Blocks address their columns by name.

#include <set>
#include <string>
#include <vector>

#include "automl/featurization/input_transformations.hpp"
#include "automl/featurization/temporal_blocks.hpp"
#include "automl/types/data_types.hpp"
#include "dataset/blocks/block.hpp"

namespace velmora::dataset {

// The blocks' own dimension: the input block list hashes every feature into
// the options' feature_hash_range, so this is never a vector size.
inline constexpr uint32_t kUnboundedBlockDim = 4294967295U;

// The blocks of the columns that stay plain inputs (nonTemporalColumns),
// visited in ascending name order, skipping `excluded_columns`: a metadata
// block and a text block or tabular entry per categorical column, a tabular
// entry per numerical column, a text, date or sequence block per text, date
// or sequence column; then always one TabularHashFeatures over the tabular
// entries. Passes on NumericalDataType::numBins errors.
std::vector<BlockPtr> nonTemporalBlocks(const automl::ColumnDataTypes& data_types,
                                        const std::set<std::string>& excluded_columns,
                                        const automl::TemporalRelationships& temporal_relationships,
                                        const MetadataVectorsMap& metadata_vectors,
                                        const automl::TabularOptions& options);

// nonTemporalBlocks followed, when there are relationships, by their history
// blocks (temporalBlocks).
std::vector<BlockPtr> inputBlocks(const automl::ColumnDataTypes& data_types,
                                  const std::set<std::string>& excluded_columns,
                                  const automl::TemporalRelationships& temporal_relationships,
                                  const MetadataVectorsMap& metadata_vectors,
                                  TemporalContext& context, bool should_update_history,
                                  const automl::TabularOptions& options);

}  // namespace velmora::dataset
