// Queries of a MachRetriever: search, rank, and the ensembles of retrievers
// that share one id space.

#include <algorithm>
#include <functional>
#include <numeric>
#include <stdexcept>

#include "automl/qvm/mach_common.hpp"
#include "data/columns.hpp"
#include "data/state.hpp"
#include "dataset/text/text.hpp"
#include "dataset/mach/mach_index.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/distributed.hpp"
#include "kesh/train/model.hpp"
#include "mach/mach_retriever.hpp"
#include "module/parallel.hpp"
#include "module/row_slices.hpp"

namespace velmora::mach {

namespace {

using automl::qvm::mach::ensembleRowsPerSlice;

// body(i) for every row: in parallel for several rows, on the calling
// thread for one; the first failure reaches the caller.
template <typename Body>
void forEachRow(size_t rows, Body&& body) {
  if (rows > 1) {
    parallelFor<size_t>(0, rows, body);
  } else if (rows == 1) {
    body(0);
  }
}

// The row's score of one bucket: dense rows are indexed by bucket, sparse
// rows hold only the buckets they evaluated (others score 0).
double activationAt(const kesh::KeshVector& row, uint32_t bucket) {
  if (row.isDense()) {
    if (bucket >= row.len) {
      throw std::invalid_argument("Bucket " + std::to_string(bucket) +
                                  " is outside the model's output of " + std::to_string(row.len) +
                                  " buckets.");
    }
    return row.activations[bucket];
  }
  for (uint32_t i = 0; i < row.len; i++) {
    if (row.active_neurons[i] == bucket) {
      return row.activations[i];
    }
  }
  return 0.0;
}

void checkRetrievers(const std::vector<MachRetrieverPtr>& retrievers) {
  if (retrievers.empty()) {
    throw std::invalid_argument("Expected at least one MACH retriever.");
  }
  for (const auto& retriever : retrievers) {
    if (!retriever) {
      throw std::invalid_argument("Expected a MACH retriever but found None.");
    }
  }
}

// A copy of a model's output that the model's next pass leaves alone (a
// pass over rows of the same shape writes into the same buffers).
std::shared_ptr<kesh::Tensor> ownCopy(const kesh::Tensor& output) {
  if (const auto nonzeros = output.nonzeros()) {
    return kesh::Tensor::fromArray(output.activeNeuronsPtr(), output.activationsPtr(),
                                   output.batchSize(), output.dim(), *nonzeros,
                                   /*withGradients=*/false);
  }
  std::vector<uint32_t> indices;
  std::vector<float> values;
  std::vector<size_t> lengths;
  lengths.reserve(output.batchSize());
  for (size_t row = 0; row < output.batchSize(); row++) {
    const auto& vector = output.getVector(row);
    indices.insert(indices.end(), vector.active_neurons, vector.active_neurons + vector.len);
    values.insert(values.end(), vector.activations, vector.activations + vector.len);
    lengths.push_back(vector.len);
  }
  return kesh::Tensor::sparse(std::move(indices), std::move(values), lengths, output.dim());
}

// body(j) for every retriever: in parallel when asked (and safe).
template <typename Body>
void forEachRetriever(const std::vector<MachRetrieverPtr>& retrievers, bool parallel,
                      Body&& body) {
  if (parallel && retrievers.size() > 1 && automl::qvm::mach::allDistinct(retrievers)) {
    parallelFor<size_t>(0, retrievers.size(), body);
    return;
  }
  for (size_t j = 0; j < retrievers.size(); j++) {
    body(j);
  }
}

void sortAndCut(IdScores& scores, uint32_t top_k) {
  // Scores compare in single precision; equal ones by id, so that the order
  // does not depend on how the candidates were gathered.
  std::sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) {
    const auto fa = static_cast<float>(a.second);
    const auto fb = static_cast<float>(b.second);
    if (fa != fb) {
      return fa > fb;
    }
    return a.first < b.first;
  });
  if (scores.size() > top_k) {
    scores.resize(top_k);
  }
}

// The rows whose text is not blank, in order; all of them when none is. A
// query of nothing but white space (text::isBlank) has no answer: whatever
// tokens a tokeniser makes of it are blanks, which any text may hold, so
// its scores would say nothing about the ids.
template <typename Texts>
std::vector<size_t> answerableRows(size_t rows, const Texts& textOf) {
  std::vector<size_t> kept;
  kept.reserve(rows);
  for (size_t row = 0; row < rows; row++) {
    if (!text::isBlank(textOf(row))) {
      kept.push_back(row);
    }
  }
  return kept;
}

std::vector<size_t> answerableRows(const data::ColumnMap& queries, const std::string& textColumn) {
  if (queries.numRows() == 0) {
    return {};
  }
  const auto texts = queries.getValueColumn<std::string>(textColumn);
  return answerableRows(queries.numRows(), [&](size_t row) { return texts->view(row); });
}

std::vector<size_t> answerableRows(const std::vector<std::string>& queries) {
  return answerableRows(queries.size(), [&](size_t row) { return std::string_view(queries[row]); });
}

}  // namespace

size_t MachRetriever::rowsPerSlice() const {
  return automl::qvm::mach::rowsPerSlice(*_model);
}

data::ColumnMap MachRetriever::rowRange(const data::ColumnMap& columns, size_t begin,
                                        size_t end) {
  if (begin == 0 && end == columns.numRows()) {
    return columns;
  }
  std::vector<size_t> rows(end - begin);
  std::iota(rows.begin(), rows.end(), begin);
  return columns.permute(rows);
}

IdScoresBatch MachRetriever::search(const data::ColumnMap& queries, uint32_t top_k,
                                    bool sparse_inference) {
  if (const auto kept = answerableRows(queries, _textColumn); kept.size() < queries.numRows()) {
    return spreadRows(search(queries.permute(kept), top_k, sparse_inference), kept,
                  queries.numRows());
  }
  return concatSlices(queries.numRows(), rowsPerSlice(), [&](size_t begin, size_t end) {
    auto output = scoreTexts(rowRange(queries, begin, end), *_state, sparse_inference,
                             /*interruptible=*/true);
    // top_k as the default count: a search may ask for more ids than the
    // index holds and gets them all.
    return automl::qvm::mach::decodeRows(*output, *index(), /*top_k=*/std::nullopt, top_k,
                                         _nBucketsToEval);
  });
}

IdScoresBatch MachRetriever::rank(const data::ColumnMap& queries, const CandidateSets& candidates,
                                  std::optional<uint32_t> top_k, bool sparse_inference) {
  const size_t n = queries.numRows();
  if (candidates.size() != n) {
    throw std::invalid_argument("Number of queries must match number of candidate sets.");
  }
  if (const auto kept = answerableRows(queries, _textColumn); kept.size() < n) {
    return spreadRows(
        rank(queries.permute(kept), pickRows(candidates, kept), top_k, sparse_inference), kept, n);
  }
  return concatSlices(n, rowsPerSlice(), [&](size_t begin, size_t end) {
    auto output = scoreTexts(rowRange(queries, begin, end), *_state, sparse_inference,
                             /*interruptible=*/true);
    const auto& index = *this->index();
    if (begin == 0 && end == n) {
      return automl::qvm::mach::scoreRows(*output, index, candidates, top_k);
    }
    return automl::qvm::mach::scoreRows(*output, index, sliceOf(candidates, begin, end), top_k);
  });
}

namespace {

// The ids in the retrievers' best buckets for one query, sorted, each once.
std::vector<uint32_t> ensembleCandidates(const std::vector<MachRetrieverPtr>& retrievers,
                                         const Outputs& outputs, size_t query) {
  std::vector<std::vector<uint32_t>> perRetriever(retrievers.size());
  forEachRetriever(retrievers, /*parallel=*/outputs.front()->batchSize() == 1, [&](size_t j) {
    const auto& index = *retrievers[j]->index();
    auto heap = outputs[j]->getVector(query).topKNeurons(retrievers[j]->nBucketsToEval());
    while (!heap.empty()) {
      const uint32_t bucket = heap.top().second;
      heap.pop();
      index.verifyHash(bucket);
      const auto& ids = index.buckets()[bucket];
      perRetriever[j].insert(perRetriever[j].end(), ids.begin(), ids.end());
    }
  });
  std::vector<uint32_t> all;
  for (const auto& ids : perRetriever) {
    all.insert(all.end(), ids.begin(), ids.end());
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

// Every candidate's summed activation over its buckets, added up over the
// retrievers in order.
void ensembleScores(const std::vector<MachRetrieverPtr>& retrievers, IdScores& candidates,
                    const Outputs& outputs, size_t query) {
  std::vector<IdScores> perRetriever(retrievers.size(), candidates);
  forEachRetriever(retrievers, /*parallel=*/outputs.front()->batchSize() == 1, [&](size_t j) {
    const auto& index = *retrievers[j]->index();
    const auto& row = outputs[j]->getVector(query);
    for (auto& [id, score] : perRetriever[j]) {
      double sum = 0.0;
      for (uint32_t bucket : index.getHashes(id)) {
        sum += activationAt(row, bucket);
      }
      score = sum;
    }
  });
  for (size_t i = 0; i < candidates.size(); i++) {
    double total = 0.0;
    for (const auto& scores : perRetriever) {
      total += scores[i].second;
    }
    candidates[i].second = total;
  }
}

}  // namespace

namespace {

// The ensemble's answer to every query: its candidates (from the retrievers'
// best buckets, or the caller's set) scored by every retriever, best first.
IdScoresBatch ensembleAnswers(
    const std::vector<MachRetrieverPtr>& retrievers, const std::vector<std::string>& queries,
    uint32_t top_k, const Outputs& outputs,
    const std::function<std::vector<uint32_t>(size_t)>& candidatesOf) {
  IdScoresBatch results(queries.size());
  forEachRow(queries.size(), [&](size_t query) {
    IdScores scores;
    for (uint32_t id : candidatesOf(query)) {
      scores.emplace_back(id, 0.0);
    }
    ensembleScores(retrievers, scores, outputs, query);
    sortAndCut(scores, top_k);
    results[query] = std::move(scores);
  });
  return results;
}

}  // namespace

Outputs MachRetriever::ensembleOutputs(const std::vector<MachRetrieverPtr>& retrievers,
                                       const std::vector<std::string>& queries) {
  data::ColumnMap columns(
      {{retrievers.front()->textColumn(), data::ValueColumn<std::string>::make(queries)}});
  Outputs outputs(retrievers.size());
  const bool parallel = queries.size() == 1;
  if (parallel) {
    // The check is the calling thread's alone: none runs inside the loop.
    kesh::python::CtrlCCheck{}();
  }
  forEachRetriever(retrievers, parallel, [&](size_t j) {
    auto& retriever = *retrievers[j];
    outputs[j] = retriever.scoreTexts(columns, *retriever._state, /*sparse_inference=*/false,
                                      /*interruptible=*/!parallel);
    // The next retriever's interrupt check runs Python code, which may
    // search with this one (a read beside the running call): its model then
    // overwrites the output it handed out.
    if (!parallel && j + 1 < retrievers.size()) {
      outputs[j] = ownCopy(*outputs[j]);
    }
  });
  return outputs;
}

IdScoresBatch MachRetriever::ensembleSearch(const std::vector<MachRetrieverPtr>& retrievers,
                                            const std::vector<std::string>& queries,
                                            uint32_t top_k) {
  checkRetrievers(retrievers);
  if (const auto kept = answerableRows(queries); kept.size() < queries.size()) {
    return spreadRows(ensembleSearch(retrievers, pickRows(queries, kept), top_k), kept,
                      queries.size());
  }
  return concatSlices(
      queries.size(), ensembleRowsPerSlice(retrievers), [&](size_t begin, size_t end) {
        const auto slice = sliceOf(queries, begin, end);
        const auto outputs = ensembleOutputs(retrievers, slice);
        return ensembleAnswers(retrievers, slice, top_k, outputs, [&](size_t query) {
          return ensembleCandidates(retrievers, outputs, query);
        });
      });
}

IdScoresBatch MachRetriever::ensembleRank(const std::vector<MachRetrieverPtr>& retrievers,
                                          const std::vector<std::string>& queries,
                                          const CandidateSets& candidates, uint32_t top_k) {
  if (candidates.size() != queries.size()) {
    throw std::invalid_argument("Number of candidate sets and queries must match.");
  }
  checkRetrievers(retrievers);
  if (const auto kept = answerableRows(queries); kept.size() < queries.size()) {
    return spreadRows(
        ensembleRank(retrievers, pickRows(queries, kept), pickRows(candidates, kept), top_k), kept,
        queries.size());
  }
  return concatSlices(
      queries.size(), ensembleRowsPerSlice(retrievers), [&](size_t begin, size_t end) {
        const auto slice = sliceOf(queries, begin, end);
        const auto outputs = ensembleOutputs(retrievers, slice);
        return ensembleAnswers(retrievers, slice, top_k, outputs, [&](size_t query) {
          const auto& set = candidates[begin + query];
          return std::vector<uint32_t>(set.begin(), set.end());
        });
      });
}

}  // namespace velmora::mach
