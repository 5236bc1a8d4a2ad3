/*
 * Keeps a bounded store of training samples per id and draws balanced batches from it. addSamples
 * reads the four named columns and holds each batch to the dimensions fixed by earlier ones. It
 * then passes each row to addSample, which applies the id and per-id limits. getBalancingSamples
 * splits n rows over the stored ids and draws samples with the shared generator, and toColumns
 * turns them back into a ColumnMap. The archive keeps names, dimensions, limits and samples, but
 * not the generator.
 */
#include "data/mach_memory.hpp"

#include <algorithm>
#include <stdexcept>

#include "data/impl/settings.hpp"
#include "dataset/uniform_index.hpp"

namespace velmora::data {

namespace {

// Unset stays unset; a set value passes to ArrayColumn::make as a size_t.
std::optional<size_t> asDim(std::optional<uint64_t> dim) {
  if (!dim) {
    return std::nullopt;
  }
  return static_cast<size_t>(*dim);
}

std::optional<uint64_t> dimOf(const Column& column) {
  auto dim = column.dim();
  if (!dim) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(*dim);
}

// A uniform draw from [0, n) for n >= 1. Stored counts stay far below 2^32.
uint32_t drawBelow(std::mt19937& rng, uint64_t n) {
  // Zero choices cannot be drawn from, and more than 4294967295 do not fit the 32-bit count
  // uniformIndex takes, so both stop with std::logic_error instead of drawing.
  if (n == 0 || n > 4294967295ULL) {
    throw std::logic_error("MachMemory cannot draw from " + std::to_string(n) + " choices.");
  }
  return dataset::uniformIndex(rng, static_cast<uint32_t>(n));
}

}  // namespace

MachMemory::MachMemory(std::string inputIndicesColumn, std::string inputValuesColumn,
                       std::string idColumn, std::string machBucketsColumn, uint64_t maxIds,
                       uint64_t maxSamplesPerId)
    : _inputIndicesColumn(std::move(inputIndicesColumn)),
      _inputValuesColumn(std::move(inputValuesColumn)),
      _idColumn(std::move(idColumn)),
      _machBucketsColumn(std::move(machBucketsColumn)),
      _maxIds(maxIds),
      _maxSamplesPerId(maxSamplesPerId) {}

// The dimensions use getOpt because toArchive writes them only once they are set; the four column
// names and both limits must be present.
MachMemory::MachMemory(const ar::Archive& archive)
    : _inputIndicesColumn(archive.getAs<std::string>("input_indices_column")),
      _inputValuesColumn(archive.getAs<std::string>("input_values_column")),
      _idColumn(archive.getAs<std::string>("id_column")),
      _machBucketsColumn(archive.getAs<std::string>("mach_buckets_column")),
      _inputIndicesDim(archive.getOpt<uint64_t>("input_indices_dim")),
      _numMachBuckets(archive.getOpt<uint64_t>("num_mach_buckets")),
      _maxIds(archive.getAs<uint64_t>("max_ids")),
      _maxSamplesPerId(archive.getAs<uint64_t>("max_samples_per_id")) {
  for (const auto& entry : archive.get("balancing_samples")->list()) {
    const auto id = static_cast<uint32_t>(entry->getAs<uint64_t>("id"));
    const auto& indices = entry->getAs<std::vector<std::vector<uint32_t>>>("input_indices");
    const auto& values = entry->getAs<std::vector<std::vector<float>>>("input_values");
    const auto& buckets = entry->getAs<std::vector<std::vector<uint32_t>>>("mach_buckets");
    std::vector<MachMemorySample> list;
    list.reserve(indices.size());
    for (size_t i = 0; i < indices.size(); i++) {
      // values and buckets are indexed with at, so a list shorter than input_indices throws
      // std::out_of_range; entries beyond its length are ignored.
      list.push_back({indices[i], values.at(i), buckets.at(i)});
    }
    if (list.empty()) {
      // An id without samples could never be drawn from.
      continue;
    }
    // An id saved twice keeps only its later list.
    _samples[id] = std::move(list);
    _ids.insert(id);
  }
}

std::shared_ptr<MachMemory> MachMemory::fromArchive(const ar::Archive& archive) {
  return std::make_shared<MachMemory>(archive);
}

ar::ArchivePtr MachMemory::toArchive() const {
  auto map = ar::Map::make();
  map->set("input_indices_column", ar::Value<std::string>::make(_inputIndicesColumn));
  map->set("input_values_column", ar::Value<std::string>::make(_inputValuesColumn));
  map->set("id_column", ar::Value<std::string>::make(_idColumn));
  map->set("mach_buckets_column", ar::Value<std::string>::make(_machBucketsColumn));
  if (_inputIndicesDim) {
    map->set("input_indices_dim", ar::Value<uint64_t>::make(*_inputIndicesDim));
  }
  if (_numMachBuckets) {
    map->set("num_mach_buckets", ar::Value<uint64_t>::make(*_numMachBuckets));
  }
  map->set("max_ids", ar::Value<uint64_t>::make(_maxIds));
  map->set("max_samples_per_id", ar::Value<uint64_t>::make(_maxSamplesPerId));

  std::vector<ar::ArchivePtr> entries;
  entries.reserve(_samples.size());
  for (const auto& [id, list] : _samples) {
    std::vector<std::vector<uint32_t>> indices;
    std::vector<std::vector<float>> values;
    std::vector<std::vector<uint32_t>> buckets;
    for (const auto& sample : list) {
      indices.push_back(sample.inputIndices);
      values.push_back(sample.inputValues);
      buckets.push_back(sample.machBuckets);
    }
    auto entry = ar::Map::make();
    entry->set("id", ar::Value<uint64_t>::make(id));
    entry->set("input_indices", ar::Value<std::vector<std::vector<uint32_t>>>::make(indices));
    entry->set("input_values", ar::Value<std::vector<std::vector<float>>>::make(values));
    entry->set("mach_buckets", ar::Value<std::vector<std::vector<uint32_t>>>::make(buckets));
    entries.push_back(std::move(entry));
  }
  map->set("balancing_samples", ar::List::make(std::move(entries)));
  return map;
}

void MachMemory::addSamples(const ColumnMap& columns) {
  auto ids = columns.getArrayColumn<uint32_t>(_idColumn);
  auto indices = columns.getArrayColumn<uint32_t>(_inputIndicesColumn);
  auto values = columns.getArrayColumn<float>(_inputValuesColumn);
  auto buckets = columns.getArrayColumn<uint32_t>(_machBucketsColumn);

  // Comparing optionals means a stored dimension also refuses a column that has none: with 50000
  // stored, an indices column without a dimension throws.
  const std::optional<uint64_t> indicesDim = dimOf(*indices);
  const std::optional<uint64_t> bucketsDim = dimOf(*buckets);
  if (_inputIndicesDim && _inputIndicesDim != indicesDim) {
    throw std::invalid_argument("Input indices dimension is inconsistent with RLHF samples.");
  }
  if (_numMachBuckets && _numMachBuckets != bucketsDim) {
    throw std::invalid_argument("Number of mach buckets is inconsistent with RLHF samples.");
  }
  // Reached only when both checks passed; the memory adopts the batch's dimensions, even unset
  // ones.
  _inputIndicesDim = indicesDim;
  _numMachBuckets = bucketsDim;

  for (size_t row = 0; row < ids->numRows(); row++) {
    auto rowIds = ids->row(row);
    if (rowIds.empty()) {
      continue;
    }
    addSample(rowIds[0], {indices->row(row).toVector(), values->row(row).toVector(),
                          buckets->row(row).toVector()});
  }
}

void MachMemory::addSample(uint32_t id, MachMemorySample sample) {
  // The id limit counts stored ids, so once it is reached even an id already stored gets no more
  // samples; a limit of 0 per id keeps nothing and creates no empty list.
  if (_samples.size() >= _maxIds || _maxSamplesPerId == 0) {
    return;
  }
  auto& list = _samples[id];
  if (list.size() < _maxSamplesPerId) {
    list.push_back(std::move(sample));
    _ids.insert(id);
    return;
  }
  // A full list overwrites one slot chosen uniformly among all maxSamplesPerId, so its size stays
  // at the limit and each new sample enters.
  list[drawBelow(_rng, _maxSamplesPerId)] = std::move(sample);
}

std::optional<ColumnMap> MachMemory::getBalancingSamples(uint64_t n) {
  if (n == 0) {
    return std::nullopt;
  }
  if (_samples.empty()) {
    throw std::runtime_error(
        "Cannot call associate before training, coldstarting, or introducing documents.");
  }
  // With n = 10 and 4 ids, base is 2 and extra is 2: two ids give 3 rows and two give 2.
  const uint64_t base = n / _samples.size();
  const uint64_t extra = n % _samples.size();

  // Selection sampling of the ids that give one sample more.
  std::unordered_set<uint32_t> extraIds;
  if (extra != 0) {
    // Each id is taken with probability toChoose / unvisited; once the two are equal every
    // remaining id is taken, so exactly extra ids are chosen, and extra is below the id count.
    uint64_t toChoose = std::min<uint64_t>(extra, _ids.size());
    uint64_t unvisited = _ids.size();
    for (uint32_t id : _ids) {
      if (toChoose == 0) {
        break;
      }
      if (drawBelow(_rng, unvisited) < toChoose) {
        extraIds.insert(id);
        toChoose--;
      }
      unvisited--;
    }
  }

  std::vector<const MachMemorySample*> chosen;
  std::vector<uint32_t> ids;
  chosen.reserve(n);
  ids.reserve(n);
  // Samples are drawn with replacement within an id's list, so an id with one sample repeats it;
  // rows come grouped by id in the map's iteration order.
  for (const auto& [id, list] : _samples) {
    const uint64_t count = base + (extraIds.count(id) > 0 ? 1 : 0);
    for (uint64_t draw = 0; draw < count; draw++) {
      chosen.push_back(&list[drawBelow(_rng, list.size())]);
      ids.push_back(id);
    }
  }
  // chosen holds pointers into _samples, and toColumns copies the samples before any later call
  // can change the lists.
  return toColumns(chosen, std::move(ids));
}

ColumnMap MachMemory::toColumns(const std::vector<const MachMemorySample*>& samples,
                                std::vector<uint32_t> ids) const {
  std::vector<std::vector<uint32_t>> indices;
  std::vector<std::vector<float>> values;
  std::vector<std::vector<uint32_t>> buckets;
  indices.reserve(samples.size());
  values.reserve(samples.size());
  buckets.reserve(samples.size());
  for (const MachMemorySample* sample : samples) {
    indices.push_back(sample->inputIndices);
    values.push_back(sample->inputValues);
    buckets.push_back(sample->machBuckets);
  }
  ColumnMap::Columns columns;
  // The values column gets no dimension; the id column holds one value per row with the full
  // 32-bit range as its dimension, whatever ids are stored.
  columns[_inputIndicesColumn] = ArrayColumn<uint32_t>::make(std::move(indices), asDim(_inputIndicesDim));
  columns[_inputValuesColumn] = ArrayColumn<float>::make(std::move(values));
  columns[_idColumn] = ValueColumn<uint32_t>::make(std::move(ids), 4294967295ULL);
  columns[_machBucketsColumn] = ArrayColumn<uint32_t>::make(std::move(buckets), asDim(_numMachBuckets));
  return ColumnMap(std::move(columns));
}

}  // namespace velmora::data
