/*
 * Turns each entity id in a categorical cell into the buckets its MACH index assigns, adding one
 * sparse feature of weight 1.0 per bucket. The block's dimension is taken from the index's bucket
 * count when it is constructed, so any index later passed to setIndex must keep that count.
 */
#include "dataset/blocks/mach_block.hpp"

#include <stdexcept>

#include "module/exceptions.hpp"

namespace velmora::dataset::mach {

namespace {

// Runs inside the constructor's initializer list, so a null index throws before the base class is
// built with a dimension read through it.
uint32_t indexDim(const MachIndexPtr& index) {
  if (!index) {
    throw std::invalid_argument("A MACH block needs a MACH index.");
  }
  return index->numBuckets();
}

}  // namespace

MachBlock::MachBlock(ColumnIdentifier column, MachIndexPtr index, std::optional<char> delimiter)
    : CategoricalBlock(std::move(column), indexDim(index), delimiter), _index(std::move(index)) {}

void MachBlock::setIndex(const MachIndexPtr& index) {
  const uint32_t newBuckets = indexDim(index);
  // Compared with the current index because the dimension given to the base class came from it.
  if (newBuckets != _index->numBuckets()) {
    throw std::invalid_argument(
        "Output range mismatch in new index. Index output range should be " +
        std::to_string(_index->numBuckets()) + " but provided an index with range = " +
        std::to_string(newBuckets) + ".");
  }
  _index = index;
}

void MachBlock::encodeCategory(std::string_view category, uint32_t /*numCategoriesInRow*/,
                               SegmentedFeatureVector& vec) {
  // numCategoriesInRow is ignored, so every bucket gets weight 1.0 however many categories share
  // the row.
  for (uint32_t bucket : _index->getHashes(parseEntityId(category))) {
    vec.addSparseFeatureToSegment(bucket, 1.0F);
  }
}

std::string MachBlock::getResponsibleCategory(uint32_t /*index*/,
                                              std::string_view /*cell*/) const {
  throw exceptions::NotImplemented("Explainability not supported.");
}

}  // namespace velmora::dataset::mach
