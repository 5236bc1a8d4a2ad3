// The legacy (cereal) forms of the block family, of block lists and of the
// shared state blocks hold, and the names the blocks are registered under.
// The names and field orders are part of old model files: never change them.
// Outside bytes are read only through the bounded archives.

#include "archive/cereal_archives.hpp"

#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>

#include "archive/legacy_io.hpp"
#include "dataset/blocks/block.hpp"
#include "dataset/blocks/categorical_blocks.hpp"
#include "dataset/blocks/mach_block.hpp"
#include "dataset/blocks/preprocessed_vectors.hpp"
#include "dataset/blocks/sequence_block.hpp"
#include "dataset/blocks/simple_blocks.hpp"
#include "dataset/blocks/tabular_hash_features.hpp"
#include "dataset/blocks/user_count_history_block.hpp"
#include "dataset/blocks/user_item_history_block.hpp"
#include "dataset/featurizers/tabular_featurizer.hpp"
#include "dataset/impl/legacy_io.hpp"

namespace velmora::dataset {

namespace {

// Rejects a pointer that the archive loaded as null. Methods such as encodeCategory dereference
// these pointers without checking, so a loaded block must never hold a null one.
template <class Pointer>
void requireLoaded(const Pointer& pointer, const char* what) {
  if (!pointer) {
    throw std::invalid_argument(std::string("Invalid saved block: ") + what + " is missing.");
  }
}

}  // namespace

// --- Shared state -----------------------------------------------------------

template <class Archive>
void PreprocessedVectors::saveBody(Archive& archive) const {
  // The format is a count, then key and vector pairs, then dim. loadBody reads the same fields in
  // the same order.
  legacy::writeCount(archive, vectors.size());
  for (const auto& [key, vector] : vectors) {
    archive(key, vector);
  }
  archive(dim);
}

template <class Archive>
void PreprocessedVectors::loadBody(Archive& archive) {
  // An entry is at least a key length and a vector's 6-byte head.
  const uint64_t count = legacy::readCount(archive, 8 + 6);
  // Entries are read into a local map and moved in only at the end. If a read inside the loop
  // throws, vectors keeps its earlier contents.
  std::unordered_map<std::string, KeshVector> loaded;
  for (uint64_t i = 0; i < count; i++) {
    std::string key;
    KeshVector vector;
    archive(key, vector);
    // If a key appears twice, the later vector replaces the earlier one.
    loaded[std::move(key)] = std::move(vector);
  }
  archive(dim);
  vectors = std::move(loaded);
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(PreprocessedVectors)

template <class Archive>
void ItemHistoryCollection::saveBody(Archive& archive) const {
  // Each user is written as its key, a record count, then item and timestamp pairs.
  legacy::writeCount(archive, _histories.size());
  for (const auto& [user, history] : _histories) {
    archive(user);
    legacy::writeCount(archive, history.size());
    for (const ItemRecord& record : history) {
      archive(record.item, record.timestamp);
    }
  }
}

template <class Archive>
void ItemHistoryCollection::loadBody(Archive& archive) {
  // A user is at least its key length and its record count; a record at
  // least its item length and its timestamp.
  const uint64_t numUsers = legacy::readCount(archive, 16);
  std::unordered_map<std::string, ItemHistory> loaded;
  for (uint64_t u = 0; u < numUsers; u++) {
    std::string user;
    archive(user);
    // loaded[user] reuses an existing entry, so a user key that appears twice has its records
    // appended to one history rather than replaced.
    ItemHistory& history = loaded[user];
    const uint64_t numRecords = legacy::readCount(archive, 16);
    for (uint64_t r = 0; r < numRecords; r++) {
      ItemRecord record;
      archive(record.item, record.timestamp);
      history.push_back(std::move(record));
    }
  }
  // Histories are swapped in only after every user has been read.
  _histories = std::move(loaded);
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(ItemHistoryCollection)

namespace {

template <class Archive>
void saveSketch(Archive& archive, const CountHistoryTracker& sketch) {
  // The sketch layout is rows, range, counters, then seeds. loadSketch must read the same order,
  // and it checks nothing itself.
  archive(sketch.rows, sketch.range);
  serialization::saveNumbers(archive, sketch.counters);
  serialization::saveNumbers(archive, sketch.seeds);
}

template <class Archive>
void loadSketch(Archive& archive, CountHistoryTracker& sketch) {
  // Shapes are not validated here. checkShape runs only after both sketches are loaded.
  archive(sketch.rows, sketch.range);
  serialization::loadNumbers(archive, sketch.counters);
  serialization::loadNumbers(archive, sketch.seeds);
}

}  // namespace

template <class Archive>
void QuantityHistoryTracker::saveBody(Archive& archive) const {
  // The tracker's mutex is held for the whole save, so the written counters and reset time come
  // from one state.
  std::lock_guard<std::mutex> lock(_mutex);
  // The granularity enum is written as a 32-bit number, and loadBody reads it back the same way.
  archive(static_cast<uint32_t>(_granularity), _periodSeconds, _lookahead, _historyLength,
          _lastReset);
  saveSketch(archive, _current);
  saveSketch(archive, _previous);
}

template <class Archive>
void QuantityHistoryTracker::loadBody(Archive& archive) {
  uint32_t granularity = 0;
  archive(granularity, _periodSeconds, _lookahead, _historyLength, _lastReset);
  // Any 32-bit value is cast here. checkShape then requires the stored period to equal
  // trackingPeriodSeconds of the result.
  _granularity = static_cast<TrackingPeriod>(granularity);
  loadSketch(archive, _current);
  loadSketch(archive, _previous);
  // Runs after both sketches are read, so a tracker that fails the check is rejected before use.
  checkShape();
}

void QuantityHistoryTracker::checkShape() const {
  if (trackingPeriodSeconds(_granularity) != _periodSeconds) {
    throw std::invalid_argument("Invalid saved quantity tracker: a period of " +
                                std::to_string(_periodSeconds) +
                                " seconds does not match its granularity.");
  }
  for (const CountHistoryTracker* sketch : {&_current, &_previous}) {
    // These tests mean counters.size() equals rows * range without computing a product that could
    // overflow. range > 0 is tested before the division and the modulo, so neither divides by
    // zero. For example, 4 rows of 1024 need 4096 counters and 4 seeds.
    const bool shapeFits = sketch->rows > 0 && sketch->range > 0 &&
                           sketch->range <= sketch->counters.size() &&
                           sketch->counters.size() / sketch->range == sketch->rows &&
                           sketch->counters.size() % sketch->range == 0 &&
                           sketch->seeds.size() == sketch->rows;
    if (!shapeFits) {
      throw std::invalid_argument(
          "Invalid saved quantity tracker: a sketch of " + std::to_string(sketch->rows) +
          " rows of " + std::to_string(sketch->range) + " counters holds " +
          std::to_string(sketch->counters.size()) + " counters and " +
          std::to_string(sketch->seeds.size()) + " seeds.");
    }
  }
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(QuantityHistoryTracker)

// --- Block lists ------------------------------------------------------------

template <class Archive>
void BlockList::saveBody(Archive& archive) const {
  // The format is a block count and the polymorphic block pointers, then the density flag, column
  // count, dimension and optional hash range.
  legacy::writeCount(archive, _blocks.size());
  for (const auto& block : _blocks) {
    archive(block);
  }
  archive(_areDense, _expectedNumColumns, _featureDim, _hashRange);
}

template <class Archive>
void BlockList::loadBody(Archive& archive) {
  // A block is at least its 4-byte pointer record.
  const uint64_t count = legacy::readCount(archive, 4);
  std::vector<BlockPtr> blocks;
  for (uint64_t i = 0; i < count; i++) {
    BlockPtr block;
    archive(block);
    // A null block would be dereferenced by isDense below and later by encoding, so it is rejected
    // here.
    requireLoaded(block, "a block of a block list");
    blocks.push_back(std::move(block));
  }
  // The stored fields go into locals and reach the members only after the check below. A mismatch
  // therefore leaves this list unchanged.
  bool areDense = false;
  uint32_t expectedNumColumns = 0;
  uint32_t featureDim = 0;
  std::optional<uint32_t> hashRange;
  archive(areDense, expectedNumColumns, featureDim, hashRange);

  // The dimension sizes the model's input: it must be the blocks' own.
  bool blocksAreDense = true;
  // Density is recomputed from the loaded blocks. An empty list counts as dense, the same as the
  // default of _areDense.
  for (const auto& block : blocks) {
    blocksAreDense = blocksAreDense && block->isDense();
  }
  // Both the dimension and the density flag must match what the loaded blocks and hash range give.
  if (computeFeatureDim(blocks, hashRange) != featureDim || blocksAreDense != areDense) {
    throw std::invalid_argument("Invalid saved block list: the stored feature dimension " +
                                std::to_string(featureDim) + " or density does not match its " +
                                std::to_string(blocks.size()) + " blocks.");
  }
  _blocks = std::move(blocks);
  _areDense = areDense;
  _expectedNumColumns = expectedNumColumns;
  _featureDim = featureDim;
  _hashRange = hashRange;
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(BlockList)

// --- Categorical blocks -----------------------------------------------------

template <class Archive>
void CategoricalBlock::saveCategoricalFields(Archive& archive) const {
  // The base fields are dim, column and delimiter, always written before a subclass's own fields.
  // Load reads them in the same order.
  archive(_dim, _column, _delimiter);
}

template <class Archive>
void CategoricalBlock::loadCategoricalFields(Archive& archive) {
  archive(_dim, _column, _delimiter);
}

template <class Archive>
void NumericalCategoricalBlock::saveBody(Archive& archive) const {
  saveCategoricalFields(archive);
  // The normalize flag follows the base fields.
  archive(_normalizeCategories);
}

template <class Archive>
void NumericalCategoricalBlock::loadBody(Archive& archive) {
  loadCategoricalFields(archive);
  archive(_normalizeCategories);
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(NumericalCategoricalBlock)

template <class Archive>
void StringLookupCategoricalBlock::saveBody(Archive& archive) const {
  saveCategoricalFields(archive);
  // The vocabulary goes through cereal's shared_ptr handling, so blocks in one archive that share
  // a vocabulary load sharing one object.
  archive(_vocab, _normalizeCategories);
}

template <class Archive>
void StringLookupCategoricalBlock::loadBody(Archive& archive) {
  loadCategoricalFields(archive);
  archive(_vocab, _normalizeCategories);
  // A null vocabulary is rejected, as the constructor also does.
  requireLoaded(_vocab, "the vocabulary of a string lookup block");
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(StringLookupCategoricalBlock)

template <class Archive>
void MetadataCategoricalBlock::saveBody(Archive& archive) const {
  saveCategoricalFields(archive);
  archive(_metadata);
}

template <class Archive>
void MetadataCategoricalBlock::loadBody(Archive& archive) {
  loadCategoricalFields(archive);
  archive(_metadata);
  // Null metadata is rejected, as the constructor also does.
  requireLoaded(_metadata, "the metadata of a metadata block");
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(MetadataCategoricalBlock)

template <class Archive>
void RegressionCategoricalBlock::saveBody(Archive& archive) const {
  saveCategoricalFields(archive);
  archive(_min, _max, _binsize, _numBins, _labelValue, _correctLabelRadius);
}

template <class Archive>
void RegressionCategoricalBlock::loadBody(Archive& archive) {
  loadCategoricalFields(archive);
  archive(_min, _max, _binsize, _numBins, _labelValue, _correctLabelRadius);
  // The same checks as the constructor run on load, so a saved dimension or bin count of 0, or a
  // bad bin size, throws here.
  checkSettings();
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(RegressionCategoricalBlock)

}  // namespace velmora::dataset

namespace velmora::dataset::mach {

template <class Archive>
void MachBlock::saveBody(Archive& archive) const {
  saveCategoricalFields(archive);
  archive(_index);
}

template <class Archive>
void MachBlock::loadBody(Archive& archive) {
  // Base fields are read first, then the index.
  loadCategoricalFields(archive);
  archive(_index);
  requireLoaded(_index, "the index of a MACH block");
  // The stored dimension must equal the index's bucket count, so loaded ids fit the block's
  // segment.
  if (_index->numBuckets() != _dim) {
    throw std::invalid_argument("Invalid saved MACH block: its dimension " + std::to_string(_dim) +
                                " differs from its index's " +
                                std::to_string(_index->numBuckets()) + " buckets.");
  }
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(MachBlock)

}  // namespace velmora::dataset::mach

namespace velmora::dataset {

// --- Other blocks -----------------------------------------------------------

template <class Archive>
void DateBlock::saveBody(Archive& archive) const {
  // A date block stores only its column identifier.
  archive(_column);
}

template <class Archive>
void DateBlock::loadBody(Archive& archive) {
  archive(_column);
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(DateBlock)

template <class Archive>
void DenseArrayBlock::saveBody(Archive& archive) const {
  // The format is the start column, then the dimension.
  archive(_startColumn, _dim);
}

template <class Archive>
void DenseArrayBlock::loadBody(Archive& archive) {
  archive(_startColumn, _dim);
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(DenseArrayBlock)

template <class Archive>
void TextBlock::saveBody(Archive& archive) const {
  // The field order is fixed: column, lowercase flag, tokenizer, encoder, dim.
  archive(_column, _lowercase, _tokenizer, _encoder, _dim);
}

template <class Archive>
void TextBlock::loadBody(Archive& archive) {
  archive(_column, _lowercase, _tokenizer, _encoder, _dim);
  // The loaded settings pass through the block's own checkSettings.
  checkSettings();
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(TextBlock)

template <class Archive>
void SequenceBlock::saveBody(Archive& archive) const {
  // The format is column, delimiter, then dim.
  archive(_column, _delimiter, _dim);
}

template <class Archive>
void SequenceBlock::loadBody(Archive& archive) {
  archive(_column, _delimiter, _dim);
  // The loaded settings pass through the block's own checkSettings.
  checkSettings();
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(SequenceBlock)

template <class Archive>
void TabularHashFeatures::saveBody(Archive& archive) const {
  legacy::writeCount(archive, _columns.size());
  for (size_t i = 0; i < _columns.size(); i++) {
    const TabularColumn& column = _columns[i];
    // The data type is written as a 32-bit number.
    archive(column.identifier, static_cast<uint32_t>(column.type));
    // The range is an optional pair: one presence byte, then min and max.
    archive(!column.range.has_value());
    if (column.range) {
      archive(column.range->first, column.range->second);
    }
    // Each column's salt is written next to its bin settings, at the same index as the column.
    archive(column.num_bins, column.binsize, _salts[i]);
  }
  archive(_outputRange, _withPairgrams);
}

template <class Archive>
void TabularHashFeatures::loadBody(Archive& archive) {
  // A column is at least two identifier bytes, its type, three presence
  // bytes and its salt.
  const uint64_t count = legacy::readCount(archive, 13);
  std::vector<TabularColumn> columns;
  std::vector<uint32_t> salts;
  // Columns and salts are built in parallel locals, so the same index still pairs them after
  // loading.
  for (uint64_t i = 0; i < count; i++) {
    TabularColumn column;
    uint32_t type = 0;
    archive(column.identifier, type);
    // The type is cast from the raw number. Only the checkSettings call below looks at the result.
    column.type = static_cast<TabularDataType>(type);
    bool rangeAbsent = true;
    archive(rangeAbsent);
    if (!rangeAbsent) {
      std::pair<double, double> range;
      archive(range.first, range.second);
      column.range = range;
    }
    uint32_t salt = 0;
    archive(column.num_bins, column.binsize, salt);
    columns.push_back(std::move(column));
    salts.push_back(salt);
  }
  // The output range and pairgram flag come after every column. Members change only once all
  // columns are read.
  archive(_outputRange, _withPairgrams);
  _columns = std::move(columns);
  _salts = std::move(salts);
  // The loaded columns and settings pass through the block's own checkSettings.
  checkSettings();
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(TabularHashFeatures)

template <class Archive>
void UserItemHistoryBlock::saveBody(Archive& archive) const {
  // Eleven fields are written in a fixed order, including the shared item metadata and history
  // pointers.
  archive(_userColumn, _itemColumn, _timestampColumn, _trackLastN, _itemHashRange, _itemMetadata,
          _itemHistory, _shouldUpdateHistory, _includeCurrentRow, _itemDelimiter, _timeLag);
}

template <class Archive>
void UserItemHistoryBlock::loadBody(Archive& archive) {
  archive(_userColumn, _itemColumn, _timestampColumn, _trackLastN, _itemHashRange, _itemMetadata,
          _itemHistory, _shouldUpdateHistory, _includeCurrentRow, _itemDelimiter, _timeLag);
  // The loaded settings pass through the block's own checkSettings.
  checkSettings();
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(UserItemHistoryBlock)

template <class Archive>
void UserCountHistoryBlock::saveBody(Archive& archive) const {
  // The count tracker is written through its shared pointer, followed by the update and
  // include-current-row flags.
  archive(_keyColumn, _valueColumn, _timestampColumn, _tracker, _shouldUpdateHistory,
          _includeCurrentRow);
}

template <class Archive>
void UserCountHistoryBlock::loadBody(Archive& archive) {
  archive(_keyColumn, _valueColumn, _timestampColumn, _tracker, _shouldUpdateHistory,
          _includeCurrentRow);
  // A null tracker is rejected.
  requireLoaded(_tracker, "the tracker of a count history block");
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(UserCountHistoryBlock)

template <class Archive>
void PlaceholderBlock::saveBody(Archive& archive) const {
  // The format is name, feature dim, density flag, then column.
  archive(_name, _featureDim, _dense, _column);
}

template <class Archive>
void PlaceholderBlock::loadBody(Archive& archive) {
  archive(_name, _featureDim, _dense, _column);
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(PlaceholderBlock)

}  // namespace velmora::dataset

// Each class is registered under a fixed string that old archives store. Renaming a C++ class
// therefore does not change the name written or expected in files.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::NumericalCategoricalBlock,
                               "velmora::dataset::NumericalCategoricalBlock")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::StringLookupCategoricalBlock,
                               "velmora::dataset::StringLookupCategoricalBlock")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::MetadataCategoricalBlock,
                               "velmora::dataset::MetadataCategoricalBlock")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::RegressionCategoricalBlock,
                               "velmora::dataset::RegressionCategoricalBlock")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::mach::MachBlock,
                               "velmora::dataset::mach::MachBlock")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::DateBlock, "velmora::dataset::DateBlock")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::DenseArrayBlock,
                               "velmora::dataset::DenseArrayBlock")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::TextBlock, "velmora::dataset::TextBlock")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::SequenceBlock, "velmora::dataset::SequenceBlock")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::TabularHashFeatures,
                               "velmora::dataset::TabularHashFeatures")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::UserItemHistoryBlock,
                               "velmora::dataset::UserItemHistoryBlock")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::UserCountHistoryBlock,
                               "velmora::dataset::UserCountHistoryBlock")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::PlaceholderBlock,
                               "velmora::dataset::PlaceholderBlock")

CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Block, velmora::dataset::CategoricalBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::CategoricalBlock,
                                     velmora::dataset::NumericalCategoricalBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::CategoricalBlock,
                                     velmora::dataset::StringLookupCategoricalBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::CategoricalBlock,
                                     velmora::dataset::MetadataCategoricalBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::CategoricalBlock,
                                     velmora::dataset::RegressionCategoricalBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::CategoricalBlock,
                                     velmora::dataset::mach::MachBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Block, velmora::dataset::DateBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Block, velmora::dataset::DenseArrayBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Block, velmora::dataset::TextBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Block, velmora::dataset::SequenceBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Block,
                                     velmora::dataset::TabularHashFeatures)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Block,
                                     velmora::dataset::UserItemHistoryBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Block,
                                     velmora::dataset::UserCountHistoryBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Block, velmora::dataset::PlaceholderBlock)
