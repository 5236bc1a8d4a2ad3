#pragma once

// The bridge from column maps to engine tensors: OutputColumns names the
// columns that together form one sparse tensor (indices, and values or a fill
// rule), and toTensors cuts a map into batches of such tensors.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.hpp"
#include "data/column_map.hpp"
#include "kesh/nn/tensor.hpp"

namespace velmora::data {

// The values of a row of n indices when no values column is named: 1 each,
// or 1/n each.
enum class ValueFillType : int32_t { Ones = 0, SumToOne = 1 };

class OutputColumns {
 public:
  OutputColumns(std::string indices, std::string values)
      : _indices(std::move(indices)), _values(std::move(values)) {}
  OutputColumns(std::string indices, ValueFillType fillType = ValueFillType::Ones)
      : _indices(std::move(indices)), _fillType(fillType) {}

  // A token column (array or value) with a dimension, the tensor's last
  // dimension.
  const std::string& indices() const { return _indices; }
  // A decimal column (array or value) whose rows match the index rows.
  const std::optional<std::string>& values() const { return _values; }
  // Used only without a values column.
  ValueFillType fillType() const { return _fillType; }

 private:
  std::string _indices;
  std::optional<std::string> _values;
  ValueFillType _fillType = ValueFillType::Ones;
};

// One tensor per OutputColumns, in list order.
using TensorList = kesh::TensorList;
// One tensor list per batch, in row order.
using BatchList = std::vector<TensorList>;
// (input batches, label batches); batch i of both covers the same rows.
using LabeledDataset = std::pair<BatchList, BatchList>;

// ceil(numRows / batchSize) batches of consecutive rows; none for a map
// without rows (after the columns were checked). Throws
// std::invalid_argument for a batch size of 0, a missing or dimensionless
// indices column, or a value row whose length differs from its index row.
BatchList toTensors(const ColumnMap& columns, const std::vector<OutputColumns>& outputColumns,
                    size_t batchSize);

// One tensor list over all rows. A map without rows has no batch to return:
// std::out_of_range "invalid vector subscript" after the columns were
// checked.
TensorList toTensorBatch(const ColumnMap& columns,
                         const std::vector<OutputColumns>& outputColumns);

// toTensors of both lists; the labels are converted only when every input
// column could be.
LabeledDataset toLabeledDataset(const ColumnMap& columns,
                                const std::vector<OutputColumns>& inputColumns,
                                const std::vector<OutputColumns>& labelColumns,
                                size_t batchSize);

// toLabeledDataset of columns.permute(rows), made straight from `columns`:
// each batch copies its rows out of the columns, with no permuted map in
// between. Messages name rows by their place in `rows`. Every listed row
// must exist (std::invalid_argument as from permute otherwise, met when its
// batch is converted).
LabeledDataset toLabeledDataset(const ColumnMap& columns, std::span<const size_t> rows,
                                const std::vector<OutputColumns>& inputColumns,
                                const std::vector<OutputColumns>& labelColumns,
                                size_t batchSize);

// A List of Maps: "indices", then "values" or "value_fill_type" ("ones",
// "sum_to_one").
ar::ArchivePtr outputColumnsToArchive(const std::vector<OutputColumns>& outputColumns);
std::vector<OutputColumns> outputColumnsFromArchive(const ar::Archive& archive);

}  // namespace velmora::data
