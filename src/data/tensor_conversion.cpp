#include "data/tensor_conversion.hpp"

#include <exception>
#include <stdexcept>

#include "module/parallel.hpp"

namespace velmora::data {

namespace {

void checkBatchSize(size_t batchSize) {
  // The batch size divides the row count.
  if (batchSize == 0) {
    throw std::invalid_argument("Invalid batch size 0: the batch size must be at least 1.");
  }
}

kesh::TensorPtr batchTensor(const ArrayColumnBase<uint32_t>& indices,
                            const ArrayColumnBase<float>* values, ValueFillType fillType,
                            size_t dim, size_t begin, size_t end) {
  size_t total = 0;
  for (size_t row = begin; row < end; row++) {
    total += indices.row(row).size();
  }
  std::vector<uint32_t> flatIndices;
  std::vector<float> flatValues;
  std::vector<size_t> lengths;
  flatIndices.reserve(total);
  flatValues.reserve(total);
  lengths.reserve(end - begin);

  for (size_t row = begin; row < end; row++) {
    const RowView<uint32_t> indexRow = indices.row(row);
    if (values != nullptr) {
      const RowView<float> valueRow = values->row(row);
      if (valueRow.size() != indexRow.size()) {
        throw std::invalid_argument("Indices size does not batch values size in row " +
                                    std::to_string(row) + ".");
      }
      flatValues.insert(flatValues.end(), valueRow.begin(), valueRow.end());
    } else {
      const float fill = fillType == ValueFillType::SumToOne
                             ? static_cast<float>(1.0 / static_cast<double>(indexRow.size()))
                             : 1.0F;
      flatValues.insert(flatValues.end(), indexRow.size(), fill);
    }
    flatIndices.insert(flatIndices.end(), indexRow.begin(), indexRow.end());
    lengths.push_back(indexRow.size());
  }
  return kesh::Tensor::sparse(std::move(flatIndices), std::move(flatValues), lengths, dim);
}

}  // namespace

BatchList toTensors(const ColumnMap& columns, const std::vector<OutputColumns>& outputColumns,
                    size_t batchSize) {
  checkBatchSize(batchSize);
  const size_t numRows = columns.numRows();
  const size_t numBatches = numRows / batchSize + (numRows % batchSize != 0 ? 1 : 0);
  BatchList batches(numBatches);

  // Every (column, batch) pair is one task of a single parallel loop, each
  // writing its own slot. Errors come as a column-by-column conversion would
  // meet them: a column that cannot be used fails after the columns before
  // it were converted, and the first failing task in column order is the one
  // reported.
  struct Source {
    std::shared_ptr<ArrayColumnBase<uint32_t>> indices;
    std::shared_ptr<ArrayColumnBase<float>> values;
    ValueFillType fillType;
    size_t dim;
  };
  std::vector<Source> sources;
  sources.reserve(outputColumns.size());
  std::exception_ptr unusable;
  for (const auto& output : outputColumns) {
    try {
      auto indices = columns.getArrayColumn<uint32_t>(output.indices());
      if (!indices->dim()) {
        throw std::invalid_argument("No dimension found for column '" + output.indices() +
                                    "'. Indices must have dimension to convert to tensor.");
      }
      std::shared_ptr<ArrayColumnBase<float>> values;
      if (output.values()) {
        values = columns.getArrayColumn<float>(*output.values());
      }
      const size_t dim = *indices->dim();
      sources.push_back({std::move(indices), std::move(values), output.fillType(), dim});
    } catch (...) {
      unusable = std::current_exception();
      break;
    }
  }

  for (auto& batch : batches) {
    batch.resize(sources.size());
  }
  parallelForRanges(
      sources.size() * numBatches,
      [&](size_t begin, size_t end) {
        for (size_t task = begin; task < end; task++) {
          const size_t column = task / numBatches;
          const size_t batch = task % numBatches;
          const Source& source = sources[column];
          const size_t first = batch * batchSize;
          const size_t last = std::min(numRows, first + batchSize);
          batches[batch][column] = batchTensor(*source.indices, source.values.get(),
                                               source.fillType, source.dim, first, last);
        }
      },
      /*minPerRange=*/1);
  if (unusable) {
    std::rethrow_exception(unusable);
  }
  return batches;
}

TensorList toTensorBatch(const ColumnMap& columns,
                         const std::vector<OutputColumns>& outputColumns) {
  BatchList batches = toTensors(columns, outputColumns, std::max<size_t>(columns.numRows(), 1));
  if (batches.empty()) {
    throw std::out_of_range("invalid vector subscript");
  }
  return std::move(batches.front());
}

LabeledDataset toLabeledDataset(const ColumnMap& columns,
                                const std::vector<OutputColumns>& inputColumns,
                                const std::vector<OutputColumns>& labelColumns,
                                size_t batchSize) {
  BatchList inputs = toTensors(columns, inputColumns, batchSize);
  BatchList labels = toTensors(columns, labelColumns, batchSize);
  return {std::move(inputs), std::move(labels)};
}

ar::ArchivePtr outputColumnsToArchive(const std::vector<OutputColumns>& outputColumns) {
  auto list = ar::List::make({});
  for (const auto& output : outputColumns) {
    auto map = ar::Map::make();
    map->set("indices", ar::Value<std::string>::make(output.indices()));
    if (output.values()) {
      map->set("values", ar::Value<std::string>::make(*output.values()));
    } else if (output.fillType() == ValueFillType::Ones) {
      map->set("value_fill_type", ar::Value<std::string>::make("ones"));
    } else if (output.fillType() == ValueFillType::SumToOne) {
      map->set("value_fill_type", ar::Value<std::string>::make("sum_to_one"));
    } else {
      throw std::runtime_error("Unsupported ValueFillType encountered in toArchive.");
    }
    list->append(map);
  }
  return list;
}

std::vector<OutputColumns> outputColumnsFromArchive(const ar::Archive& archive) {
  std::vector<OutputColumns> outputColumns;
  for (const auto& element : archive.list()) {
    if (!element) {
      throw std::invalid_argument("Invalid saved output columns: an entry is empty.");
    }
    if (element->contains("values")) {
      outputColumns.emplace_back(element->getAs<std::string>("indices"),
                                 element->getAs<std::string>("values"));
      continue;
    }
    const std::string& fill = element->getAs<std::string>("value_fill_type");
    ValueFillType fillType = ValueFillType::Ones;
    if (fill == "ones") {
      fillType = ValueFillType::Ones;
    } else if (fill == "sum_to_one") {
      fillType = ValueFillType::SumToOne;
    } else {
      throw std::runtime_error("Unsupported ValueFillType '" + fill +
                               "' encountered in fromArchive.");
    }
    outputColumns.emplace_back(element->getAs<std::string>("indices"), fillType);
  }
  return outputColumns;
}

}  // namespace velmora::data
