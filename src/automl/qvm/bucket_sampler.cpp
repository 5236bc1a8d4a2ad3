#include "automl/qvm/bucket_sampler.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "automl/featurization/featurizer.hpp"
#include "data/column_map.hpp"
#include "data/columns.hpp"
#include "data/state.hpp"
#include "data/transformations/cold_start.hpp"
#include "data/transformations/sequences.hpp"
#include "dataset/mach/mach_index.hpp"
#include "dataset/uniform_index.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/nn/tensor.hpp"
#include "module/seeding.hpp"

namespace velmora::automl::qvm::mach {

namespace {

uint64_t fullLoad(const BucketChoice& choice) {
  return uint64_t{kFullLoadFactor} * choice.approx_load;
}

}  // namespace

void checkBucketChoice(const dataset::mach::MachIndex& index, const BucketChoice& choice) {
  if (choice.candidates < index.numHashes()) {
    throw std::invalid_argument(
        "Sampling from fewer buckets than " + choice.option_prefix +
        "hashes is not supported. If you'd like to introduce using fewer hashes, please reset "
        "the number of hashes for the index.");
  }
  if (index.numBuckets() < choice.candidates) {
    throw std::invalid_argument("Cannot sample more buckets than there are in the index.");
  }
  if (index.numHashes() < choice.n_random_hashes) {
    throw std::invalid_argument(choice.option_prefix +
                                "random_hashes cannot be greater than num hashes.");
  }
}

BucketSampler::BucketSampler(const dataset::mach::MachIndex& index)
    : _index(index),
      _count(index.numBuckets(), 0),
      _total(index.numBuckets(), 0.0F),
      _seen(index.numBuckets(), false) {}

void BucketSampler::reset() {
  for (uint32_t bucket : _touched) {
    _count[bucket] = 0;
    _total[bucket] = 0.0F;
    _seen[bucket] = false;
  }
  _touched.clear();
}

void BucketSampler::add(uint32_t bucket, float score, uint32_t votes) {
  addTally(bucket, votes, static_cast<float>(votes) * score);
}

void BucketSampler::addTally(uint32_t bucket, uint32_t count, float total) {
  if (!_seen.at(bucket)) {
    _seen[bucket] = true;
    _touched.push_back(bucket);
  }
  _count[bucket] += count;
  _total[bucket] += total;
}

void BucketSampler::addRow(const kesh::KeshVector& row, uint32_t voting, uint32_t votes) {
  if (votes == 0) {
    return;
  }
  // Rows the model scores with more confidence have larger scores; summed
  // as they are, the surest rows of an id would choose for all of them.
  float best = 0.0F;
  for (uint32_t i = 0; i < row.len; i++) {
    best = std::max(best, row.activations[i]);
  }
  const float scale = best > 0.0F ? 1.0F / best : 1.0F;
  for (const auto& [score, bucket] : row.topKNeuronsAscending(voting)) {
    add(bucket, score * scale, votes);
  }
}

// Load balancing places the batch's ids one after the other, each in the
// best-scored buckets below the full load. Left alone, that fills the
// buckets the model likes first and leaves the room of the last ids in fewer
// than numHashes buckets, which then overflow. With r ids left (this one
// included) and room(b) = full load - ids in b, the r - 1 later ids still fit when
// the sum over buckets of min(room, r - 1) is at least (r - 1) * numHashes.
// Taking a bucket whose room is at least r keeps that sum; any other bucket
// lowers it by one. So at most `slack` of this id's buckets may be of the
// second kind; the best-scored roomy buckets replace the excess.
template <typename ByScore>
void BucketSampler::keepRoomForTheRest(std::vector<uint32_t>& chosen,
                                       const std::vector<uint32_t>& candidates,
                                       const BucketChoice& choice, size_t randomLater,
                                       const ByScore& byScore) const {
  const uint64_t rest = choice.remaining_ids - 1;
  const uint32_t numBuckets = _index.numBuckets();
  const uint64_t full = fullLoad(choice);
  auto room = [&](uint32_t bucket) -> uint64_t {
    const uint64_t held = _index.buckets()[bucket].size();
    return held < full ? full - held : 0;
  };
  int64_t slack = -static_cast<int64_t>(rest * _index.numHashes());
  for (uint32_t bucket = 0; bucket < numBuckets; bucket++) {
    slack += static_cast<int64_t>(std::min(room(bucket), rest));
  }
  if (slack >= static_cast<int64_t>(_index.numHashes())) {
    return;  // any choice leaves enough room
  }
  const int64_t allowed = std::max<int64_t>(0, slack - static_cast<int64_t>(randomLater));
  auto roomy = [&](uint32_t bucket) { return room(bucket) >= choice.remaining_ids; };
  const auto tight = static_cast<int64_t>(
      std::count_if(chosen.begin(), chosen.end(), [&](uint32_t b) { return !roomy(b); }));
  if (tight <= allowed) {
    return;
  }
  // Only buckets the model scores well for this id may stand in.
  std::vector<uint32_t> spare;
  for (uint32_t bucket : candidates) {
    if (roomy(bucket) && std::find(chosen.begin(), chosen.end(), bucket) == chosen.end()) {
      spare.push_back(bucket);
    }
  }
  const size_t swaps = std::min<size_t>(static_cast<size_t>(tight - allowed), spare.size());
  std::partial_sort(spare.begin(), spare.begin() + static_cast<std::ptrdiff_t>(swaps), spare.end(),
                    byScore);
  // The worst-placed tight buckets give way.
  size_t next = 0;
  for (size_t i = chosen.size(); i-- > 0 && next < swaps;) {
    if (!roomy(chosen[i])) {
      chosen[i] = spare[next++];
    }
  }
}

std::vector<uint32_t> BucketSampler::choose(const BucketChoice& choice, std::mt19937& rng) {
  checkBucketChoice(_index, choice);
  const uint32_t numHashes = _index.numHashes();
  const uint32_t numBuckets = _index.numBuckets();
  auto draw = [&] { return dataset::uniformIndex(rng, numBuckets); };

  if (choice.sort_random_hashes) {
    for (uint32_t i = 0; i < choice.n_random_hashes; i++) {
      add(draw(), 0.0F);
    }
  }

  // Records rank by how many lists named them, then by their summed score;
  // the bucket id only makes ties deterministic.
  std::vector<uint32_t> records = _touched;
  auto byScore = [this](uint32_t a, uint32_t b) {
    if (_count[a] != _count[b]) {
      return _count[a] > _count[b];
    }
    if (_total[a] != _total[b]) {
      return _total[a] > _total[b];
    }
    return a < b;
  };
  auto load = [this](uint32_t bucket) {
    return static_cast<uint32_t>(_index.buckets()[bucket].size());
  };
  // With load balancing, a bucket named by more of the id's texts comes
  // first whatever its load; among buckets named equally often, those below
  // the full load come first, each group by score. An id kept out of a
  // bucket its texts agree on would lose that bucket's score on its own
  // query to every id placed there before it; where the candidates leave no
  // room under the load, the id goes where the model scores it best rather
  // than into worse-scored, emptier buckets, which its own text would not
  // find. Without load balancing emptier buckets come first, equal loads by
  // score.
  const uint64_t full = fullLoad(choice);
  auto byLoad = [&](uint32_t a, uint32_t b) {
    const uint32_t la = load(a);
    const uint32_t lb = load(b);
    if (choice.load_balancing) {
      if (_count[a] != _count[b]) {
        return _count[a] > _count[b];
      }
      const bool aBelow = la < full;
      const bool bBelow = lb < full;
      return aBelow != bBelow ? aBelow : byScore(a, b);
    }
    if (la != lb) {
      return la < lb;
    }
    return byScore(a, b);
  };

  const size_t fromModel =
      choice.sort_random_hashes ? numHashes : numHashes - choice.n_random_hashes;
  const size_t take = std::min(fromModel, records.size());
  size_t pool = take;
  if (numHashes < choice.candidates) {
    // The best `candidates` records by score, then the winners among them
    // by load.
    pool = std::min<size_t>(choice.candidates, records.size());
    if (pool < records.size()) {
      std::nth_element(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(pool),
                       records.end(), byScore);
    }
    std::partial_sort(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(take),
                      records.begin() + static_cast<std::ptrdiff_t>(pool), byLoad);
  } else {
    std::partial_sort(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(take),
                      records.end(), byScore);
  }

  std::vector<uint32_t> chosen(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(take));
  chosen.reserve(numHashes);
  if (choice.load_balancing && choice.remaining_ids > 0) {
    records.resize(pool);
    keepRoomForTheRest(chosen, records, choice, numHashes - chosen.size(), byScore);
  }
  auto taken = [&](uint32_t bucket) {
    return std::find(chosen.begin(), chosen.end(), bucket) != chosen.end();
  };
  // An id never holds one bucket twice. With load balancing the draws skip
  // buckets at the approximate load; should every such bucket be taken, the
  // bound on draws lets any bucket the id lacks through.
  const uint64_t maxBalancedDraws = 64ULL * numBuckets;
  uint64_t draws = 0;
  while (chosen.size() < numHashes) {
    const uint32_t bucket = draw();
    if (taken(bucket)) {
      continue;
    }
    if (choice.load_balancing && draws++ < maxBalancedDraws &&
        load(bucket) >= choice.approx_load) {
      continue;
    }
    chosen.push_back(bucket);
  }
  return chosen;
}

namespace {

// The column that carries each document's position in its slice through
// the phrase augmentation.
constexpr const char* kIntroducedDocument = "__introduced_document__";
// The column of sampleNumbers.
constexpr const char* kSampleNumber = "__sample_number__";

}  // namespace

data::ColumnMap sampleNumbers(size_t count) {
  std::vector<uint32_t> numbers(count);
  for (size_t i = 0; i < count; i++) {
    numbers[i] = static_cast<uint32_t>(i);
  }
  return data::ColumnMap({{kSampleNumber, data::ValueColumn<uint32_t>::make(std::move(numbers),
                                                                            count)}});
}

std::vector<std::unordered_map<std::string, std::string>> numberedSamples(
    const std::vector<std::unordered_map<std::string, std::string>>& samples,
    const data::ColumnMap& numbers) {
  auto column = numbers.getValueColumn<uint32_t>(kSampleNumber);
  std::vector<std::unordered_map<std::string, std::string>> result;
  result.reserve(numbers.numRows());
  for (size_t row = 0; row < numbers.numRows(); row++) {
    result.push_back(samples.at(column->value(row)));
  }
  return result;
}

IntroductionTexts introductionTexts(const data::ColumnMap& documents, const data::ColumnMap& whole,
                                    const std::string& text_column,
                                    const std::vector<std::string>& strong_columns,
                                    const std::vector<std::string>& weak_columns,
                                    std::optional<uint32_t> phrase_seed) {
  const size_t count = documents.numRows();
  IntroductionTexts result;
  result.document.resize(count);
  for (size_t d = 0; d < count; d++) {
    result.document[d] = static_cast<uint32_t>(d);
  }
  auto texts = whole.selectColumns({text_column});
  if (phrase_seed) {
    data::ColumnMap numbered = documents;
    numbered.setColumn(kIntroducedDocument,
                       data::ValueColumn<uint32_t>::make(std::vector<uint32_t>(result.document),
                                                         count));
    data::State state;
    auto phrases = data::ColdStartTextAugmentation(strong_columns, weak_columns, text_column,
                                                   defaultTextAugmentationConfig(), *phrase_seed)
                       .apply(std::move(numbered), state);
    auto owners = phrases.getValueColumn<uint32_t>(kIntroducedDocument);
    for (size_t row = 0; row < phrases.numRows(); row++) {
      result.document.push_back(owners->value(row));
    }
    auto phraseTexts = phrases.selectColumns({text_column});
    texts = texts.concat(phraseTexts);
  }
  result.texts = std::make_shared<data::ColumnMap>(std::move(texts));
  return result;
}

data::ColumnMap wholeTexts(const data::ColumnMap& documents,
                           const std::vector<std::string>& strong_columns,
                           const std::vector<std::string>& weak_columns,
                           const std::string& text_column) {
  std::vector<std::string> joined = strong_columns;
  joined.insert(joined.end(), weak_columns.begin(), weak_columns.end());
  return data::StringConcat(std::move(joined), text_column, " ").applyStateless(documents);
}


IntroducedClasses newClassesOf(const std::vector<uint32_t>& ids,
                               const dataset::mach::MachIndex& index) {
  IntroducedClasses found;
  found.last.assign(ids.size(), false);
  std::unordered_set<uint32_t> classes;
  for (size_t row = ids.size(); row-- > 0;) {
    found.last[row] = classes.insert(ids[row]).second;
  }
  for (size_t row = 0; row < ids.size(); row++) {
    if (found.last[row] && index.contains(ids[row])) {
      throw std::invalid_argument("Manually adding a previously seen label: " +
                                  std::to_string(ids[row]) +
                                  ". Please use a new label for any new insertions.");
    }
  }
  found.classes = static_cast<uint32_t>(classes.size());
  return found;
}

std::vector<size_t> rowsByDocument(const std::vector<uint32_t>& document, size_t documents) {
  std::vector<size_t> starts(documents + 1, 0);
  for (uint32_t d : document) {
    starts.at(d + 1)++;
  }
  for (size_t d = 0; d < documents; d++) {
    starts[d + 1] += starts[d];
  }
  std::vector<size_t> order(document.size());
  for (size_t row = 0; row < document.size(); row++) {
    order[starts[document[row]]++] = row;
  }
  return order;
}

ClassIntroduction::ClassIntroduction(dataset::mach::MachIndex& index, BucketChoice choice,
                                     uint32_t classes)
    : _index(index), _choice(std::move(choice)), _sampler(index), _remaining(classes) {}

void ClassIntroduction::startClass(uint32_t id) {
  if (_current == id) {
    return;  // the class's documents follow each other
  }
  if (_current) {
    auto& kept = _waiting[*_current];
    kept.clear();
    for (uint32_t bucket : _sampler.touched()) {
      kept.push_back({bucket, _sampler.count(bucket), _sampler.total(bucket)});
    }
  }
  _sampler.reset();
  _current = id;
  auto waiting = _waiting.find(id);
  if (waiting != _waiting.end()) {
    for (const auto& entry : waiting->second) {
      _sampler.addTally(entry.bucket, entry.count, entry.total);
    }
    _waiting.erase(waiting);
  }
}

void ClassIntroduction::place(uint32_t id) {
  startClass(id);
  _choice.remaining_ids = _remaining > 0 ? _remaining-- : 0;
  std::mt19937 rng(seeding::drawSeed());
  _index.insert(id, _sampler.choose(_choice, rng));
  _sampler.reset();
  _current.reset();
}

void ClassIntroduction::addDocuments(const data::ColumnMap& texts,
                                     const std::vector<uint32_t>& document,
                                     const std::vector<uint32_t>& ids,
                                     const std::vector<bool>& last, const Score& score,
                                     size_t rowsPerPass) {
  const std::vector<size_t> order = rowsByDocument(document, ids.size());
  const uint32_t voting = _choice.voting > 0 ? _choice.voting : _index.numHashes();
  // Rows per document, for the whole text's votes.
  std::vector<uint32_t> rows(ids.size(), 0);
  for (uint32_t d : document) {
    rows[d]++;
  }
  size_t nextDocument = 0;
  // Documents before `upTo` whose rows are all tallied are finished in
  // order; a class is placed at its last document.
  auto finishUpTo = [&](size_t upTo) {
    for (; nextDocument < upTo; nextDocument++) {
      if (last[nextDocument]) {
        place(ids[nextDocument]);
      }
    }
  };
  const size_t passRows = std::max<size_t>(1, rowsPerPass);
  for (size_t begin = 0; begin < order.size(); begin += passRows) {
    const size_t end = std::min(order.size(), begin + passRows);
    const std::vector<size_t> pass(order.begin() + static_cast<std::ptrdiff_t>(begin),
                                   order.begin() + static_cast<std::ptrdiff_t>(end));
    auto output = score(texts.permute(pass));
    for (size_t i = 0; i < pass.size(); i++) {
      const uint32_t d = document[pass[i]];
      finishUpTo(d);
      const bool first = i + begin == 0 || document[order[i + begin - 1]] != d;
      startClass(ids[d]);
      // The whole text outvotes all of its phrases together by one vote:
      // where every phrase names a bucket the whole text does not, the two
      // tie on votes, and the bucket of the whole text, which a query
      // repeating the document lights, comes first.
      _sampler.addRow(output->getVector(i), voting, first ? rows[d] : 1);
    }
  }
  finishUpTo(ids.size());
}

}  // namespace velmora::automl::qvm::mach
