#include "data/tensor_conversion.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "data/impl/copy_row.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

namespace {

void checkBatchSize(size_t batchSize) {
  // The batch size divides the row count.
  if (batchSize == 0) {
    throw std::invalid_argument("Invalid batch size 0: the batch size must be at least 1.");
  }
}

// The rows of a token or decimal column: read straight from the flat buffers
// of an array or value column, through row() for any other kind.
template <typename T>
class RowReader {
 public:
  explicit RowReader(const ArrayColumnBase<T>& column) : _column(&column) {
    if (const auto* array = dynamic_cast<const ArrayColumn<T>*>(&column)) {
      _kind = Kind::Array;
      _values = array->values().data();
      _offsets = array->offsets().data();
    } else if (const auto* value = dynamic_cast<const ValueColumn<T>*>(&column)) {
      _kind = Kind::Value;
      _values = value->values().data();
    }
  }

  // Asks for the memory row(i) reads first, ahead of time.
  void prefetch(size_t i) const {
    switch (_kind) {
      case Kind::Array:
        __builtin_prefetch(_offsets + i);
        break;
      case Kind::Value:
        __builtin_prefetch(_values + i);
        break;
      case Kind::Other:
        break;
    }
  }

  // Row i, which must exist.
  RowView<T> row(size_t i) const {
    switch (_kind) {
      case Kind::Array:
        return RowView<T>(_values + _offsets[i], _offsets[i + 1] - _offsets[i]);
      case Kind::Value:
        return RowView<T>(_values + i, 1);
      case Kind::Other:
        break;
    }
    return _column->row(i);
  }

 private:
  enum class Kind { Array, Value, Other };
  const ArrayColumnBase<T>* _column;
  Kind _kind = Kind::Other;
  const T* _values = nullptr;
  const uint64_t* _offsets = nullptr;
};

// One OutputColumns resolved against a map.
struct Source {
  std::shared_ptr<ArrayColumnBase<uint32_t>> indices;
  std::shared_ptr<ArrayColumnBase<float>> values;
  ValueFillType fillType;
  size_t dim;
  RowReader<uint32_t> indexRows;
  std::optional<RowReader<float>> valueRows;
};

// How many rows ahead the reads of a batch ask for their memory: the rows
// are read at random, so each read would otherwise wait on its own.
constexpr size_t kPrefetchAhead = 16;

// Rows [begin, end) of the output as one tensor; output row k is row
// rows[k] of the columns (row k itself without a row list). Every index row
// is read before any entry is copied, so the random reads of the row
// offsets and of the entries each run back to back. The first value row
// whose length differs from its index row fails, named by its output row.
kesh::TensorPtr batchTensor(const Source& source, const size_t* rows, size_t numSourceRows,
                            size_t begin, size_t end) {
  const RowReader<uint32_t>& indexRows = source.indexRows;
  const std::optional<RowReader<float>>& valueRows = source.valueRows;
  const size_t count = end - begin;
  // Kept per thread: a call converts hundreds of batches.
  thread_local std::vector<const uint32_t*> indexStarts;
  thread_local std::vector<const float*> valueStarts;
  indexStarts.resize(count);
  valueStarts.resize(valueRows ? count : 0);
  std::vector<size_t> lengths(count);
  size_t total = 0;
  for (size_t k = 0; k < count; k++) {
    if (rows != nullptr && k + kPrefetchAhead < count) {
      const size_t ahead = rows[begin + k + kPrefetchAhead];
      if (ahead < numSourceRows) {
        indexRows.prefetch(ahead);
        if (valueRows) {
          valueRows->prefetch(ahead);
        }
      }
    }
    const size_t row = rows != nullptr ? rows[begin + k] : begin + k;
    if (row >= numSourceRows) {
      throw std::invalid_argument("Invalid permutation. Original vector has " +
                                  std::to_string(numSourceRows) +
                                  " elements but permutation contains index " +
                                  std::to_string(row) + ".");
    }
    const RowView<uint32_t> indexRow = indexRows.row(row);
    if (valueRows) {
      const RowView<float> valueRow = valueRows->row(row);
      if (valueRow.size() != indexRow.size()) {
        throw std::invalid_argument("Indices size does not batch values size in row " +
                                    std::to_string(begin + k) + ".");
      }
      valueStarts[k] = valueRow.data();
    }
    indexStarts[k] = indexRow.data();
    lengths[k] = indexRow.size();
    total += indexRow.size();
  }

  std::vector<uint32_t> flatIndices(total);
  std::vector<float> flatValues(total);
  size_t offset = 0;
  for (size_t k = 0; k < count; k++) {
    if (rows != nullptr && k + kPrefetchAhead < count) {
      __builtin_prefetch(indexStarts[k + kPrefetchAhead]);
      if (valueRows) {
        __builtin_prefetch(valueStarts[k + kPrefetchAhead]);
      }
    }
    const size_t length = lengths[k];
    impl::copyRow(indexStarts[k], length, flatIndices.data() + offset);
    if (valueRows) {
      impl::copyRow(valueStarts[k], length, flatValues.data() + offset);
    } else {
      const float fill = source.fillType == ValueFillType::SumToOne
                             ? static_cast<float>(1.0 / static_cast<double>(length))
                             : 1.0F;
      std::fill_n(flatValues.data() + offset, length, fill);
    }
    offset += length;
  }
  return kesh::Tensor::sparse(std::move(flatIndices), std::move(flatValues), lengths,
                              source.dim);
}

// The output columns of one list resolved against `columns`, in order, up to
// the first that cannot be used; that one's error goes to `unusable`.
std::vector<Source> resolve(const ColumnMap& columns,
                            const std::vector<OutputColumns>& outputColumns,
                            std::exception_ptr& unusable) {
  std::vector<Source> sources;
  sources.reserve(outputColumns.size());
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
      RowReader<uint32_t> indexRows(*indices);
      std::optional<RowReader<float>> valueRows;
      if (values) {
        valueRows.emplace(*values);
      }
      sources.push_back({std::move(indices), std::move(values), output.fillType(), dim,
                         indexRows, valueRows});
    } catch (...) {
      unusable = std::current_exception();
      break;
    }
  }
  return sources;
}

// The batches of every list of output columns, over numRows output rows
// (output row k is row rows[k] of `columns`, or row k without a row list).
// Every (list, column, batch) is one task of a single parallel loop, each
// writing its own slot, handed out one by one (a text column's batch costs
// many times a value column's). Errors come as converting list by list,
// column by column, would meet them: a column that cannot be used fails after the
// columns before it were converted (and stops the lists after it), and the
// first failing task in that order is the one reported.
std::vector<BatchList> convertLists(const ColumnMap& columns, const size_t* rows, size_t numRows,
                                    const std::vector<const std::vector<OutputColumns>*>& lists,
                                    size_t batchSize) {
  checkBatchSize(batchSize);
  const size_t numBatches = numRows / batchSize + (numRows % batchSize != 0 ? 1 : 0);

  std::vector<std::vector<Source>> sources;
  std::exception_ptr unusable;
  for (const auto* list : lists) {
    if (unusable) {
      break;
    }
    sources.push_back(resolve(columns, *list, unusable));
  }

  std::vector<BatchList> results(lists.size(), BatchList(numBatches));
  // Tasks [c * numBatches, (c + 1) * numBatches) convert (list, column) columnOf[c].
  std::vector<std::pair<size_t, size_t>> columnOf;
  for (size_t list = 0; list < sources.size(); list++) {
    for (auto& batch : results[list]) {
      batch.resize(sources[list].size());
    }
    for (size_t column = 0; column < sources[list].size(); column++) {
      columnOf.emplace_back(list, column);
    }
  }
  const size_t numSourceRows = columns.numRows();
  parallelForEachItem(columnOf.size() * numBatches, [&](size_t task) {
    const auto [list, column] = columnOf[task / numBatches];
    const size_t batch = task % numBatches;
    const size_t first = batch * batchSize;
    const size_t last = std::min(numRows, first + batchSize);
    results[list][batch][column] =
        batchTensor(sources[list][column], rows, numSourceRows, first, last);
  });
  if (unusable) {
    if (rows != nullptr) {
      // Messages about a missing column name the map's columns in its own
      // order, which a permuted map's may differ from: they come from a map
      // made as permute makes one (without rows, as they do not matter).
      std::exception_ptr asPermuted;
      resolve(columns.permute({}), *lists[sources.size() - 1], asPermuted);
      if (asPermuted) {
        unusable = asPermuted;
      }
    }
    std::rethrow_exception(unusable);
  }
  return results;
}

}  // namespace

BatchList toTensors(const ColumnMap& columns, const std::vector<OutputColumns>& outputColumns,
                    size_t batchSize) {
  return std::move(
      convertLists(columns, nullptr, columns.numRows(), {&outputColumns}, batchSize).front());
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
  std::vector<BatchList> lists = convertLists(columns, nullptr, columns.numRows(),
                                              {&inputColumns, &labelColumns}, batchSize);
  return {std::move(lists[0]), std::move(lists[1])};
}

LabeledDataset toLabeledDataset(const ColumnMap& columns, std::span<const size_t> rows,
                                const std::vector<OutputColumns>& inputColumns,
                                const std::vector<OutputColumns>& labelColumns,
                                size_t batchSize) {
  // As a permuted map would have: no rows without a column.
  const size_t numRows = columns.begin() == columns.end() ? 0 : rows.size();
  std::vector<BatchList> lists = convertLists(columns, rows.data(), numRows,
                                              {&inputColumns, &labelColumns}, batchSize);
  return {std::move(lists[0]), std::move(lists[1])};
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
