#pragma once

// The link between a columnar pipeline and the State's MACH members:
// document ids become their MACH buckets, and featurised batches feed the
// MACH memory.

#include <string>

#include "data/transformation.hpp"

namespace velmora::data {

// Each id of the input token-array column replaced by its buckets in the
// State's MachIndex, in stored order (neither ids nor buckets merged).
class MachLabel final : public Transformation {
 public:
  MachLabel(std::string inputColumn, std::string outputColumn);
  explicit MachLabel(const ar::Archive& archive);
  // Only for loading the old binary form.
  MachLabel() = default;

  ColumnMap apply(ColumnMap columns, State& state) const final;
  ar::ArchivePtr toArchive() const final;

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  std::string _inputColumn;
  std::string _outputColumn;
};

// Stores every row in the State's MachMemory and passes the columns on.
class AddMachMemorySamples final : public Transformation {
 public:
  AddMachMemorySamples() = default;
  // The archive holds nothing but "type".
  explicit AddMachMemorySamples(const ar::Archive& /*archive*/) {}

  ColumnMap apply(ColumnMap columns, State& state) const final;
  ar::ArchivePtr toArchive() const final;
};

}  // namespace velmora::data
