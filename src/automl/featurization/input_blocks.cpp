/*
 * Turns declared column types into the dataset blocks that make up a model's input vector. Each
 * column kept as a plain input is mapped by its type: categorical columns may yield a metadata
 * block and a delimiter-split text block, while undelimited categoricals and numerical columns are
 * gathered into one tabular hashing block. Text, date and sequence columns each get their own
 * block. inputBlocks then appends the history blocks of any temporal relationships after these
 * per-column blocks.
 */
#include "automl/featurization/input_blocks.hpp"

#include "dataset/blocks/categorical_blocks.hpp"
#include "dataset/blocks/sequence_block.hpp"
#include "dataset/blocks/simple_blocks.hpp"
#include "dataset/blocks/tabular_hash_features.hpp"
#include "dataset/text/text_encoder.hpp"
#include "dataset/text/text_tokenizer.hpp"

namespace velmora::dataset {

std::vector<BlockPtr> nonTemporalBlocks(const automl::ColumnDataTypes& data_types,
                                        const std::set<std::string>& excluded_columns,
                                        const automl::TemporalRelationships& temporal_relationships,
                                        const MetadataVectorsMap& metadata_vectors,
                                        const automl::TabularOptions& options) {
  // Columns claimed by temporal relationships are left out here and handled by temporalBlocks
  // instead.
  const auto allowed = nonTemporalColumns(data_types, temporal_relationships);

  std::vector<BlockPtr> blocks;
  std::vector<TabularColumn> tabular;
  for (const auto& [column, type] : data_types) {
    // A column is used only if allowed and not excluded; other column types, such as node ids,
    // fall through without a block.
    if (!allowed.count(column) || excluded_columns.count(column)) {
      continue;
    }
    const ColumnIdentifier identifier(column);
    if (auto categorical = std::dynamic_pointer_cast<automl::CategoricalDataType>(type)) {
      auto metadata = metadata_vectors.find(column);
      // A metadata block needs both a vector set for this column and the type's metadata flag;
      // either alone adds nothing.
      if (metadata != metadata_vectors.end() && categorical->metadata) {
        blocks.push_back(std::make_shared<MetadataCategoricalBlock>(identifier, metadata->second,
                                                                    categorical->delimiter));
      }
      // A delimited categorical becomes a unigram text block over its split tokens, without
      // lowercasing, possibly alongside its metadata block.
      if (categorical->delimiter) {
        blocks.push_back(std::make_shared<TextBlock>(
            identifier, NaiveSplitTokenizer::make(*categorical->delimiter),
            NGramEncoder::make(1), /*lowercase=*/false, kUnboundedBlockDim));
      } else {
        // Undelimited categoricals are not given a block of their own; they join the shared
        // tabular block.
        tabular.push_back(TabularColumn::categorical(identifier));
      }
    } else if (auto numerical = std::dynamic_pointer_cast<automl::NumericalDataType>(type)) {
      // Numerical columns carry their declared range and bin count into the tabular block; numBins
      // errors propagate from here.
      tabular.push_back(TabularColumn::numeric(identifier, numerical->range.first,
                                               numerical->range.second, numerical->numBins()));
    } else if (auto text = std::dynamic_pointer_cast<automl::TextDataType>(type)) {
      blocks.push_back(std::make_shared<TextBlock>(identifier, text->tokenizer,
                                                   text->contextual_encoding, text->lowercase,
                                                   kUnboundedBlockDim));
    } else if (std::dynamic_pointer_cast<automl::DateDataType>(type)) {
      blocks.push_back(std::make_shared<DateBlock>(identifier));
    } else if (auto sequence = std::dynamic_pointer_cast<automl::SequenceDataType>(type)) {
      blocks.push_back(
          std::make_shared<SequenceBlock>(identifier, sequence->delimiter, kUnboundedBlockDim));
    }
  }
  // Added even when no tabular entries were gathered.
  blocks.push_back(std::make_shared<TabularHashFeatures>(std::move(tabular), kUnboundedBlockDim,
                                                         options.contextual_columns));
  return blocks;
}

std::vector<BlockPtr> inputBlocks(const automl::ColumnDataTypes& data_types,
                                  const std::set<std::string>& excluded_columns,
                                  const automl::TemporalRelationships& temporal_relationships,
                                  const MetadataVectorsMap& metadata_vectors,
                                  TemporalContext& context, bool should_update_history,
                                  const automl::TabularOptions& options) {
  auto blocks = nonTemporalBlocks(data_types, excluded_columns, temporal_relationships,
                                  metadata_vectors, options);
  // History blocks always follow the plain blocks, so block order depends on whether relationships
  // exist.
  if (!temporal_relationships.empty()) {
    for (auto& block : temporalBlocks(data_types, temporal_relationships, metadata_vectors,
                                      context, should_update_history, options)) {
      blocks.push_back(std::move(block));
    }
  }
  return blocks;
}

}  // namespace velmora::dataset
