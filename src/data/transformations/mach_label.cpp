/*
 * MachLabel turns each row of document ids into one list of MACH buckets by looking up every id in
 * the State's MachIndex, and AddMachMemorySamples hands the whole batch to the State's MachMemory
 * and returns the columns unchanged. Neither keeps any state of its own between calls; both read
 * what the State holds when apply runs. MachLabel needs the State to hold a MachIndex, and
 * AddMachMemorySamples needs it to hold a MachMemory.
 */
#include "data/transformations/mach_label.hpp"

#include <stdexcept>
#include <vector>

#include "data/mach_memory.hpp"
#include "dataset/mach/mach_index.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

MachLabel::MachLabel(std::string inputColumn, std::string outputColumn)
    : _inputColumn(std::move(inputColumn)), _outputColumn(std::move(outputColumn)) {}

MachLabel::MachLabel(const ar::Archive& archive)
    : _inputColumn(archive.getAs<std::string>("input_column")),
      _outputColumn(archive.getAs<std::string>("output_column")) {}

ColumnMap MachLabel::apply(ColumnMap columns, State& state) const {
  auto ids = columns.getArrayColumn<uint32_t>(_inputColumn);
  const dataset::mach::MachIndex& index = *state.getMachIndex();

  // There is one bucket list per input row. Each parallel iteration writes only buckets[row], so
  // no two threads touch the same vector.
  std::vector<std::vector<uint32_t>> buckets(ids->numRows());
  parallelFor<size_t>(0, buckets.size(), [&](size_t row) {
    for (uint32_t id : ids->row(row)) {
      const std::vector<uint32_t>& hashes = index.getHashes(id);
      // The hash lists are appended as they are, so repeats survive. For example, ids {5, 7} with
      // hashes {3, 9} and {9, 1} give {3, 9, 9, 1}.
      buckets[row].insert(buckets[row].end(), hashes.begin(), hashes.end());
    }
  });

  // Giving the column numBuckets as its dimension declares the label space that the bucket ids
  // fall in.
  columns.setColumn(_outputColumn,
                    ArrayColumn<uint32_t>::make(std::move(buckets), index.numBuckets()));
  return columns;
}

ar::ArchivePtr MachLabel::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("mach_label"));
  map->set("input_column", ar::Value<std::string>::make(_inputColumn));
  map->set("output_column", ar::Value<std::string>::make(_outputColumn));
  return map;
}

ColumnMap AddMachMemorySamples::apply(ColumnMap columns, State& state) const {
  // This throws before anything is stored, so a State without MachMemory never gets part of a
  // batch.
  if (!state.machMemory) {
    throw std::invalid_argument("Transformation state does not contain MachMemory.");
  }
  state.machMemory->addSamples(columns);
  return columns;
}

ar::ArchivePtr AddMachMemorySamples::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("add_mach_memory_samples"));
  return map;
}

}  // namespace velmora::data
