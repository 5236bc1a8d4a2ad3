/*
 * Turns numeric and categorical string cells into one token per configured column, optionally
 * crossed into pairgrams, and writes the tokens as an array column. apply encodes rows in
 * parallel, putting numerical columns first and then categorical ones, each group in settings
 * order. buildExplanationMap repeats this encoding for row 0 and pairs every token, or crossed
 * pair, with readable text. toArchive and the archive constructor share the same keys and list
 * order, so token positions survive a round trip.
 */
#include "data/transformations/tabular.hpp"

#include <cmath>
#include <stdexcept>

#include "data/impl/settings.hpp"
#include "data/impl/truncate.hpp"
#include "data/transformations/cast.hpp"
#include "dataset/text/token_encoding.hpp"
#include "hashing/murmur_hash.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

namespace {

float readCell(std::string_view cell) {
  // An empty cell reads as 0.0, so it is binned like any other zero.
  if (cell.empty()) {
    return 0.0F;
  }
  try {
    return parseDecimal(cell);
  } catch (const std::exception&) {
    throw std::invalid_argument("Cannot cast '" + std::string(cell) + "' to a float");
  }
}

// The tokens of one row, or their pairwise crosses.
std::vector<uint32_t> crossIfAsked(std::vector<uint32_t> tokens, bool cross) {
  // With crossing off, the row's tokens are returned unchanged.
  if (!cross) {
    return tokens;
  }
  return token_encoding::pairgrams(tokens.data(), static_cast<uint32_t>(tokens.size()));
}

uint32_t saltOf(const ar::Archive& entry) {
  // Saved widened; the low 32 bits are the salt.
  return static_cast<uint32_t>(entry.getAs<uint64_t>("salt"));
}

}  // namespace

uint32_t NumericalColumn::encode(std::string_view cell) const {
  const float value = readCell(cell);
  uint32_t bin = 0;
  // NaN values and values at or below min go to bin 0, and values at or above max go to the last
  // bin. Between those limits, the bin is (value - min) / binsize truncated. For example, with min
  // 0, max 10 and binsize 2.5, the value 6 gives 2.4, which is bin 2; 10 gives bin 3; and -1 gives
  // bin 0.
  if (std::isnan(value) || value <= min) {
    bin = 0;
  } else if (value >= max) {
    bin = num_bins - 1;
  } else {
    bin = static_cast<uint32_t>(impl::truncateToInt64((value - min) / binsize));
  }
  // The token is the bin combined with the column's salt, not the bin number itself.
  return token_encoding::combineHashes(bin, salt);
}

uint32_t CategoricalColumn::encode(std::string_view cell) const {
  // The salt is the MurmurHash3 seed. An empty cell is hashed as an empty string and is not
  // treated as missing.
  return hashing::murmurHash3(cell.data(), static_cast<uint32_t>(cell.size()), salt);
}

Tabular::Tabular(std::vector<NumericalColumn> numericalColumns,
                 std::vector<CategoricalColumn> categoricalColumns, std::string outputColumn,
                 bool crossColumnPairgrams)
    : _numericalColumns(std::move(numericalColumns)),
      _categoricalColumns(std::move(categoricalColumns)),
      _outputColumn(std::move(outputColumn)),
      _crossColumnPairgrams(crossColumnPairgrams) {}

Tabular::Tabular(const ar::Archive& archive)
    : _outputColumn(archive.getAs<std::string>("output_column")),
      _crossColumnPairgrams(archive.getAs<bool>("cross_column_pairgrams")) {
  // Entries are read in list order, which keeps each column's token position in a row. num_bins
  // and salt are stored widened to 64 bits and narrowed back here.
  for (const auto& element : archive.get("numerical_columns")->list()) {
    _numericalColumns.push_back({element->getAs<std::string>("name"), element->getAs<float>("min"),
                                 element->getAs<float>("max"), element->getAs<float>("binsize"),
                                 static_cast<uint32_t>(element->getAs<uint64_t>("num_bins")),
                                 saltOf(*element)});
  }
  for (const auto& element : archive.get("categorical_columns")->list()) {
    _categoricalColumns.push_back({element->getAs<std::string>("name"), saltOf(*element)});
  }
}

ColumnMap Tabular::apply(ColumnMap columns, State& /*state*/) const {
  // The source columns are looked up once, outside the parallel loop, so each task only reads
  // views.
  std::vector<std::shared_ptr<ValueColumnBase<std::string>>> numerical;
  for (const auto& column : _numericalColumns) {
    numerical.push_back(columns.getValueColumn<std::string>(column.name));
  }
  std::vector<std::shared_ptr<ValueColumnBase<std::string>>> categorical;
  for (const auto& column : _categoricalColumns) {
    categorical.push_back(columns.getValueColumn<std::string>(column.name));
  }

  const size_t numRows = columns.numRows();
  std::vector<std::vector<uint32_t>> rows(numRows);
  // An unreadable numerical cell fails the call after the loop; no column is
  // set then.
  parallelFor<size_t>(0, numRows, [&](size_t r) {
    // There is one token per configured column, numerical first. buildExplanationMap must keep
    // this same order, because crossing combines tokens by their position.
    std::vector<uint32_t> tokens;
    tokens.reserve(numerical.size() + categorical.size());
    for (size_t c = 0; c < numerical.size(); c++) {
      tokens.push_back(_numericalColumns[c].encode(numerical[c]->view(r)));
    }
    for (size_t c = 0; c < categorical.size(); c++) {
      tokens.push_back(_categoricalColumns[c].encode(categorical[c]->view(r)));
    }
    // Only the task for row r writes rows[r].
    rows[r] = crossIfAsked(std::move(tokens), _crossColumnPairgrams);
  });

  columns.setColumn(_outputColumn, ArrayColumn<uint32_t>::make(std::move(rows)));
  return columns;
}

void Tabular::buildExplanationMap(const ColumnMap& input, State& /*state*/,
                                  ExplanationMap& explanations) const {
  std::vector<uint32_t> tokens;
  std::vector<std::string> texts;
  for (const auto& column : _numericalColumns) {
    const std::string cell = input.getValueColumn<std::string>(column.name)->value(0);
    tokens.push_back(column.encode(cell));
    texts.push_back("decimal " + cell + " from " + explanations.explainString(column.name, cell));
  }
  for (const auto& column : _categoricalColumns) {
    const std::string cell = input.getValueColumn<std::string>(column.name)->value(0);
    tokens.push_back(column.encode(cell));
    texts.push_back("category '" + cell + "' from " +
                    explanations.explainString(column.name, cell));
  }

  // Without crossing, each token is stored with its own column's text.
  if (!_crossColumnPairgrams) {
    for (size_t i = 0; i < tokens.size(); i++) {
      explanations.store(_outputColumn, tokens[i], texts[i]);
    }
    return;
  }
  // With crossing, each pair j <= i stores combineHashes(tokens[j], tokens[i]), and a token
  // crossed with itself keeps its single text. Three columns, for example, give six entries:
  // (0,0), (0,1), (1,1), (0,2), (1,2) and (2,2).
  for (size_t i = 0; i < tokens.size(); i++) {
    for (size_t j = 0; j <= i; j++) {
      explanations.store(_outputColumn, token_encoding::combineHashes(tokens[j], tokens[i]),
                         j == i ? texts[i] : texts[j] + " and " + texts[i]);
    }
  }
}

// min, max and binsize are saved as floats. num_bins and salt are widened to uint64_t, matching
// the reads in the archive constructor.
ar::ArchivePtr Tabular::toArchive() const {
  auto numerical = ar::List::make({});
  for (const auto& column : _numericalColumns) {
    auto entry = ar::Map::make();
    entry->set("name", ar::Value<std::string>::make(column.name));
    entry->set("min", ar::Value<float>::make(column.min));
    entry->set("max", ar::Value<float>::make(column.max));
    entry->set("binsize", ar::Value<float>::make(column.binsize));
    entry->set("num_bins", ar::Value<uint64_t>::make(column.num_bins));
    entry->set("salt", ar::Value<uint64_t>::make(column.salt));
    numerical->append(entry);
  }
  auto categorical = ar::List::make({});
  for (const auto& column : _categoricalColumns) {
    auto entry = ar::Map::make();
    entry->set("name", ar::Value<std::string>::make(column.name));
    entry->set("salt", ar::Value<uint64_t>::make(column.salt));
    categorical->append(entry);
  }

  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("tabular"));
  map->set("numerical_columns", numerical);
  map->set("categorical_columns", categorical);
  map->set("output_column", ar::Value<std::string>::make(_outputColumn));
  map->set("cross_column_pairgrams", ar::Value<bool>::make(_crossColumnPairgrams));
  return map;
}

}  // namespace velmora::data
