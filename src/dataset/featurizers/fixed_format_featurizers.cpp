/*
 * Featurises two fixed line formats. ClickThroughFeaturizer splits each line with parseCsvLine and
 * turns it into one sample across three datasets: dense log-scaled numerical columns, sparse
 * categorical ids and a one-hot label. SvmFeaturizer parses lines in parallel through parseSvmLine
 * into a sparse data vector and a sparse label vector. It writes each result into the line's own
 * preallocated slot, so sample i of every returned list comes from line i in both featurizers.
 */
#include "dataset/featurizers/fixed_format_featurizers.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "dataset/csv_parser.hpp"
#include "module/parallel.hpp"

namespace velmora::dataset {

// --- ClickThroughFeaturizer -------------------------------------------------

ClickThroughFeaturizer::ClickThroughFeaturizer(uint32_t maxNumNumericalFeatures,
                                               uint32_t /*maxCategoricalFeatures*/,
                                               char delimiter)
    : _numNumericalFeatures(maxNumNumericalFeatures), _delimiter(delimiter) {}

std::vector<std::vector<KeshVector>> ClickThroughFeaturizer::featurize(
    const std::vector<std::string>& lines) {
  std::vector<std::vector<KeshVector>> datasets(3);
  for (auto& dataset : datasets) {
    dataset.reserve(lines.size());
  }
  // This is computed in 64 bits so that a numerical count near 2^32 cannot wrap the sum. For
  // example, 13 numerical features require 15 fields.
  const uint64_t minColumns = uint64_t{_numNumericalFeatures} + 2;
  for (const auto& line : lines) {
    const auto fields = parseCsvLine(line, _delimiter);
    // The check names the number it enforces: the label, every numerical
    // column and at least one categorical column.
    if (fields.size() < minColumns) {
      throw std::invalid_argument("Expected at least " + std::to_string(minColumns) +
                                  " columns in click through dataset, received line with " +
                                  std::to_string(fields.size()) + " columns.");
    }
    // strtol in base 10 stops at the first non-digit, so a cell without leading digits gives label
    // 0. The value is then cast to uint32_t.
    const auto label = static_cast<uint32_t>(std::strtol(fields[0].c_str(), nullptr, 10));

    std::vector<float> numerical(_numNumericalFeatures, 0.0F);
    for (uint32_t i = 0; i < _numNumericalFeatures; i++) {
      const std::string& cell = fields[i + 1];
      if (!cell.empty()) {
        // Empty cells stay at 0, which equals ln(1 + 0). For example, the cell "3" becomes ln 4 ≈
        // 1.386.
        numerical[i] = std::log(1.0F + std::strtof(cell.c_str(), nullptr));
      }
    }

    std::vector<uint32_t> ids;
    std::vector<float> values;
    for (size_t i = _numNumericalFeatures + 1; i < fields.size(); i++) {
      const std::string& cell = fields[i];
      // An empty categorical cell still adds an entry, id 0 with value 0, so the vector holds one
      // entry per categorical column on the line.
      if (cell.empty()) {
        ids.push_back(0);
        values.push_back(0.0F);
      } else {
        ids.push_back(static_cast<uint32_t>(std::strtoul(cell.c_str(), nullptr, 10)));
        values.push_back(1.0F);
      }
    }

    datasets[0].push_back(KeshVector::makeDenseVector(numerical));
    datasets[1].push_back(KeshVector::makeSparseVector(ids, values));
    // The label becomes a one-hot sparse vector at the label's own index.
    datasets[2].push_back(KeshVector::singleElementSparseVector(label, 1.0F));
  }
  return datasets;
}

// --- SvmFeaturizer ----------------------------------------------------------

namespace {

// Holds the data vector and the label vector of one line.
struct SvmSample {
  KeshVector data;
  KeshVector labels;
};

// Reads with the C library's number parsers over the line's own
// NUL-terminated buffer, and never steps past its end: every skip of one
// character first checks that a character is there.
SvmSample parseSvmLine(const std::string& line, bool softmaxForMulticlass) {
  const char* const begin = line.c_str();
  const char* const end = begin + line.size();

  std::vector<uint32_t> labels;
  const char* position = begin;
  char* after = nullptr;
  while (true) {
    // Each strtoul reads one label, and a comma straight after it continues the loop. For example,
    // "3,7 1:0.5" yields the labels 3 and 7. With no leading digits, strtoul returns 0 and leaves
    // `after` at the start.
    labels.push_back(static_cast<uint32_t>(std::strtoul(position, &after, 10)));
    if (after < end && *after == ',') {
      position = after + 1;
      continue;
    }
    break;
  }
  // The separator after the labels, whatever it is; a line that ends with
  // its labels has no features.
  position = after < end ? after + 1 : end;

  std::vector<uint32_t> indices;
  std::vector<float> values;
  // Parsing stops at the line's end or at a newline, whichever comes first.
  while (position < end && *position != '\n') {
    const auto index = static_cast<uint32_t>(std::strtoul(position, &after, 10));
    // When the index runs up to the end of the line, no separator or value can follow it.
    if (after >= end) {
      throw std::invalid_argument("Feature index " + std::to_string(index) +
                                  " has no value at the end of the SVM line '" + line + "'.");
    }
    // The ':' (whatever character stands there).
    position = after + 1;
    const float value = std::strtof(position, &after);
    indices.push_back(index);
    values.push_back(value);
    position = after;
    // Skipping trailing spaces and tabs here lets the loop condition end at the line's end,
    // instead of parsing one more index from blank space.
    while (position < end && (*position == ' ' || *position == '\t')) {
      position++;
    }
  }

  // With softmax, each of k labels gets 1/k. For example, "3,7" gives 0.5 to each label, so the
  // values sum to 1. Otherwise every label gets 1.
  const float labelValue =
      softmaxForMulticlass ? 1.0F / static_cast<float>(labels.size()) : 1.0F;
  return {KeshVector::makeSparseVector(indices, values),
          KeshVector::makeSparseVector(labels, std::vector<float>(labels.size(), labelValue))};
}

}  // namespace

std::vector<std::vector<KeshVector>> SvmFeaturizer::featurize(
    const std::vector<std::string>& lines) {
  std::vector<std::vector<KeshVector>> datasets(2);
  // Both lists are sized up front, so each parallel iteration writes only slot i and no appends
  // are shared between threads.
  datasets[0].resize(lines.size());
  datasets[1].resize(lines.size());
  parallelFor(size_t{0}, lines.size(), [&](size_t i) {
    SvmSample sample = parseSvmLine(lines[i], _softmaxForMulticlass);
    datasets[0][i] = std::move(sample.data);
    datasets[1][i] = std::move(sample.labels);
  });
  return datasets;
}

}  // namespace velmora::dataset
