#pragma once

#include <memory>
#include <optional>

#include "dataset/blocks/categorical_blocks.hpp"
#include "dataset/mach/mach_index.hpp"

namespace velmora::dataset::mach {

// A column of entity ids written as the MACH buckets of each entity.
class MachBlock final : public CategoricalBlock {
 public:
  // Throws std::invalid_argument for a null index.
  MachBlock(ColumnIdentifier column, MachIndexPtr index,
            std::optional<char> delimiter = std::nullopt);

  static std::shared_ptr<MachBlock> make(ColumnIdentifier column, MachIndexPtr index,
                                         std::optional<char> delimiter = std::nullopt) {
    return std::make_shared<MachBlock>(std::move(column), std::move(index), delimiter);
  }

  // Shares `index` from now on; throws std::invalid_argument when its bucket
  // count differs. Must not run while rows are encoded.
  void setIndex(const MachIndexPtr& index);
  const MachIndexPtr& index() const { return _index; }

  // Always throws exceptions::NotImplemented.
  std::string getResponsibleCategory(uint32_t index, std::string_view cell) const final;
  void encodeCategory(std::string_view category, uint32_t numCategoriesInRow,
                      SegmentedFeatureVector& vec) final;

 private:
  MachBlock() = default;
  VELMORA_LEGACY_CEREAL_MEMBERS

  MachIndexPtr _index;
};

}  // namespace velmora::dataset::mach
