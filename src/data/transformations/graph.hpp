#pragma once

// Building and reading the node graph kept in the State (a GraphInfo): every
// node has a feature vector of the graph's feature dimension and a list of
// neighbour ids.

#include <string>
#include <vector>

#include "data/transformation.hpp"

namespace velmora::data {

// Inserts each row's node (token column) with its feature values (decimal
// columns, in list order) and neighbours (token-array column), in row order;
// a node met again is replaced. Leaves the columns unchanged.
class GraphBuilder final : public Transformation {
 public:
  GraphBuilder(std::string nodeIdColumn, std::string neighborsColumn,
               std::vector<std::string> featureColumns);
  explicit GraphBuilder(const ar::Archive& archive);
  // Only for loading the old binary form.
  GraphBuilder() = default;

  ColumnMap apply(ColumnMap columns, State& state) const final;
  ar::ArchivePtr toArchive() const final;

  // The numerical columns stored as each node's features, in order.
  const std::vector<std::string>& featureColumns() const { return _featureColumns; }

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  std::string _nodeIdColumn;
  std::string _neighborsColumn;
  std::vector<std::string> _featureColumns;
};

// The ids of each row's neighbours (4294967294 alone for a node without
// any), a token-array column of dimension 4294967295.
class NeighborIds final : public Transformation {
 public:
  NeighborIds(std::string nodeIdColumn, std::string outputColumn);
  explicit NeighborIds(const ar::Archive& archive);
  // Only for loading the old binary form.
  NeighborIds() = default;

  ColumnMap apply(ColumnMap columns, State& state) const final;
  ar::ArchivePtr toArchive() const final;

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  std::string _nodeIdColumn;
  std::string _outputColumn;
};

// The sum of each row's neighbours' feature vectors divided by the sum of
// its entries (left as it is when that sum is 0).
class NeighborFeatures final : public Transformation {
 public:
  NeighborFeatures(std::string nodeIdColumn, std::string outputColumn);
  explicit NeighborFeatures(const ar::Archive& archive);
  // Only for loading the old binary form.
  NeighborFeatures() = default;

  ColumnMap apply(ColumnMap columns, State& state) const final;
  ar::ArchivePtr toArchive() const final;

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  std::string _nodeIdColumn;
  std::string _outputColumn;
};

}  // namespace velmora::data
