#include "automl/qvm/bucket_sampler.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <queue>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "automl/qvm/mach_common.hpp"
#include "data/column_map.hpp"
#include "data/columns.hpp"
#include "data/transformations/sequences.hpp"
#include "dataset/mach/mach_index.hpp"
#include "dataset/uniform_index.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/nn/tensor.hpp"
#include "module/seeding.hpp"

namespace velmora::automl::qvm::mach {

uint32_t approximateBucketLoad(const dataset::mach::MachIndex& index, uint32_t new_classes) {
  // Ids times hashes passes 32 bits long before an index is too big to hold.
  const uint64_t placed = (uint64_t{index.numEntities()} + new_classes) * index.numHashes();
  const uint64_t load = (placed + index.numBuckets() - 1) / index.numBuckets();
  return static_cast<uint32_t>(std::min<uint64_t>(load, std::numeric_limits<uint32_t>::max()));
}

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
      _reserve(index.numBuckets(), 0.0F),
      _seen(index.numBuckets(), false) {}

void BucketSampler::reset() {
  for (uint32_t bucket : _touched) {
    _count[bucket] = 0;
    _total[bucket] = 0.0F;
    _reserve[bucket] = 0.0F;
    _seen[bucket] = false;
  }
  _touched.clear();
}

void BucketSampler::add(uint32_t bucket, float score, uint32_t votes) {
  addTally(bucket, votes, static_cast<float>(votes) * score);
}

void BucketSampler::addTally(uint32_t bucket, uint32_t count, float total, float reserve) {
  if (!_seen.at(bucket)) {
    _seen[bucket] = true;
    _touched.push_back(bucket);
  }
  _count[bucket] += count;
  _total[bucket] += total;
  _reserve[bucket] += reserve;
}

void BucketSampler::addRow(const kesh::KeshVector& row, uint32_t voting, uint32_t votes,
                           uint32_t named) {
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
  // Worst first: (score, bucket) pairs order totally, so the last `voting`
  // are the row's `voting` best whatever else is named.
  const auto pairs = row.topKNeuronsAscending(std::max(voting, named));
  const size_t firstVote = pairs.size() > voting ? pairs.size() - voting : 0;
  for (size_t i = 0; i < pairs.size(); i++) {
    const auto& [score, bucket] = pairs[i];
    if (i >= firstVote) {
      add(bucket, score * scale, votes);
    } else {
      addTally(bucket, 0, 0.0F, static_cast<float>(votes) * score * scale);
    }
  }
}

std::vector<uint32_t> BucketSampler::bestFreeSet(const std::vector<uint32_t>& ranked,
                                                 size_t size) const {
  // Sets of `size` of the ranked buckets as positions in `ranked`, rising.
  // Raising one position never adds weight (the weights fall along
  // `ranked`), so popping the heaviest set and pushing its raised sets
  // visits every set in order of summed weight, equal sums by positions.
  using Positions = std::vector<uint32_t>;
  auto weight = [&](const Positions& set) {
    double sum = 0.0;
    for (uint32_t position : set) {
      sum += double{_total[ranked[position]]} + double{_reserve[ranked[position]]};
    }
    return sum;
  };
  using Entry = std::pair<double, Positions>;
  auto lighter = [](const Entry& a, const Entry& b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(lighter)> heap(lighter);
  std::set<Positions> pushed;
  Positions first(size);
  for (size_t i = 0; i < size; i++) {
    first[i] = static_cast<uint32_t>(i);
  }
  heap.emplace(weight(first), first);
  pushed.insert(first);
  auto buckets = [&](const Positions& set) {
    std::vector<uint32_t> chosen;
    chosen.reserve(set.size());
    for (uint32_t position : set) {
      chosen.push_back(ranked[position]);
    }
    return chosen;
  };
  for (size_t tried = 0; tried < kMaxBucketSetsTried && !heap.empty(); tried++) {
    const Positions set = heap.top().second;
    heap.pop();
    std::vector<uint32_t> chosen = buckets(set);
    if (!_index.holdsBucketSet(chosen)) {
      return chosen;
    }
    for (size_t i = 0; i < set.size(); i++) {
      const uint32_t limit = i + 1 < set.size() ? set[i + 1] : static_cast<uint32_t>(ranked.size());
      if (set[i] + 1 < limit) {
        Positions raised = set;
        raised[i]++;
        if (pushed.insert(raised).second) {
          heap.emplace(weight(raised), std::move(raised));
        }
      }
    }
  }
  // Every set tried is held already: the best one, shared.
  return buckets(first);
}

std::vector<uint32_t> BucketSampler::choose(const BucketChoice& choice, std::mt19937& rng) {
  checkBucketChoice(_index, choice);
  const uint32_t numHashes = _index.numHashes();
  const uint32_t numBuckets = _index.numBuckets();
  auto draw = [&] { return dataset::uniformIndex(rng, numBuckets); };

  if (choice.sort_random_hashes) {
    // A random bucket joins the tally as one more voting list would name it:
    // one vote and no score, which ranks it by votes among the model's
    // buckets. Load balancing ranks by summed scores instead, where one
    // vote weighs a text's relative score: there it weighs what a text's
    // best bucket does with one vote (1), so it outranks what fewer texts
    // name and loses to what the id's texts agree on.
    const float weight = choice.load_balancing ? 1.0F : 0.0F;
    for (uint32_t i = 0; i < choice.n_random_hashes; i++) {
      add(draw(), weight);
    }
  }

  auto byRank = [this](uint32_t a, uint32_t b) {
    if (_count[a] != _count[b]) {
      return _count[a] > _count[b];
    }
    if (_total[a] != _total[b]) {
      return _total[a] > _total[b];
    }
    if (_reserve[a] != _reserve[b]) {
      return _reserve[a] > _reserve[b];
    }
    return a < b;
  };
  // With load balancing, where generic buckets give way, a candidate ranks
  // by the scores of every text that names it, voted or not: a bucket the
  // text lights just past its votes stands in for a generic one it voted
  // for.
  auto byWeight = [&](uint32_t a, uint32_t b) {
    const float wa = _total[a] + _reserve[a];
    const float wb = _total[b] + _reserve[b];
    return wa != wb ? wa > wb : byRank(a, b);
  };
  auto load = [this](uint32_t bucket) { return _index.buckets()[bucket].size(); };
  // The best `count` of `records` in the given order, the rest dropped.
  auto best = [](std::vector<uint32_t>& records, size_t count, const auto& order) {
    count = std::min(count, records.size());
    std::partial_sort(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(count),
                      records.end(), order);
    records.resize(count);
  };

  const size_t fromModel =
      choice.sort_random_hashes ? numHashes : numHashes - choice.n_random_hashes;
  const size_t take = std::min(fromModel, _touched.size());
  std::vector<uint32_t> chosen;
  chosen.reserve(numHashes);
  if (!choice.load_balancing) {
    std::vector<uint32_t> records = _touched;
    best(records, std::max<size_t>(take, choice.candidates), byRank);
    if (numHashes < choice.candidates) {
      // Emptier buckets first, equal loads by rank.
      std::stable_sort(records.begin(), records.end(),
                       [&](uint32_t a, uint32_t b) { return load(a) < load(b); });
    }
    chosen.assign(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(take));
  } else {
    std::vector<uint32_t> generic;
    std::vector<uint32_t> others;
    for (uint32_t bucket : _touched) {
      const bool isGeneric =
          std::find(choice.generic.begin(), choice.generic.end(), bucket) != choice.generic.end();
      (isGeneric ? generic : others).push_back(bucket);
    }
    best(generic, generic.size(), byWeight);
    best(others, std::max<size_t>(take, choice.candidates), byWeight);
    // The best of the other candidates and of the first generic bucket;
    // further generic ones only where the others run short.
    std::vector<uint32_t> ranked = others;
    if (!generic.empty()) {
      ranked.insert(std::upper_bound(ranked.begin(), ranked.end(), generic[0], byWeight),
                    generic[0]);
    }
    // Ids whose texts light the same buckets would otherwise end with the
    // same ones and tie on every query: the id takes the best set no id of
    // the index holds. Only a whole set from the model is compared; a
    // random bucket makes a set its own.
    if (ranked.size() >= take && take == numHashes) {
      chosen = bestFreeSet(ranked, take);
    } else {
      chosen.assign(ranked.begin(),
                    ranked.begin() + static_cast<std::ptrdiff_t>(std::min(take, ranked.size())));
      for (size_t next = 1; chosen.size() < take; next++) {
        chosen.push_back(generic.at(next));
      }
    }
    std::sort(chosen.begin(), chosen.end(), byRank);
  }

  auto taken = [&](uint32_t bucket) {
    return std::find(chosen.begin(), chosen.end(), bucket) != chosen.end();
  };
  // An id never holds one bucket twice. With load balancing the draws skip
  // buckets at the mean load; should every such bucket be taken, the bound
  // on draws lets any bucket the id lacks through.
  const uint64_t meanLoad = approximateBucketLoad(_index, 1);
  const uint64_t maxBalancedDraws = 64ULL * numBuckets;
  uint64_t draws = 0;
  while (chosen.size() < numHashes) {
    const uint32_t bucket = draw();
    if (taken(bucket)) {
      continue;
    }
    if (choice.load_balancing && draws++ < maxBalancedDraws && load(bucket) >= meanLoad) {
      continue;
    }
    chosen.push_back(bucket);
  }
  return chosen;
}

uint32_t genericBucketCount(const dataset::mach::MachIndex& index) {
  const uint64_t wanted = uint64_t{kBalancingCandidatesPerHash} * index.numHashes();
  return static_cast<uint32_t>(
      std::min<uint64_t>(wanted, index.numBuckets() - index.numHashes()));
}

std::vector<uint32_t> genericBuckets(const kesh::Tensor& scores, uint32_t count) {
  const size_t rows = scores.batchSize();
  if (rows == 0 || count == 0) {
    return {};
  }
  std::vector<double> sum(scores.dim(), 0.0);
  for (size_t r = 0; r < rows; r++) {
    const auto row = scores.getVector(r);
    float rowBest = 0.0F;
    for (uint32_t i = 0; i < row.len; i++) {
      rowBest = std::max(rowBest, row.activations[i]);
    }
    const float scale = rowBest > 0.0F ? 1.0F / rowBest : 1.0F;
    for (uint32_t i = 0; i < row.len; i++) {
      sum.at(row.neuronAt(i)) += row.activations[i] * scale;
    }
  }
  std::vector<uint32_t> buckets(sum.size());
  for (uint32_t bucket = 0; bucket < buckets.size(); bucket++) {
    buckets[bucket] = bucket;
  }
  const auto kept = static_cast<std::ptrdiff_t>(std::min<size_t>(count, buckets.size()));
  std::partial_sort(buckets.begin(), buckets.begin() + kept, buckets.end(),
                    [&](uint32_t a, uint32_t b) {
                      return sum[a] != sum[b] ? sum[a] > sum[b] : a < b;
                    });
  buckets.resize(static_cast<size_t>(kept));
  return buckets;
}

std::vector<std::string> madeUpTexts(size_t count) {
  // A generator of its own: the texts are the same on every call, and the
  // global seed's draws stay as they were.
  std::mt19937 rng(20240917);
  std::vector<std::string> texts(count);
  for (auto& text : texts) {
    const uint32_t words = 1 + dataset::uniformIndex(rng, 20);
    for (uint32_t word = 0; word < words; word++) {
      if (word > 0) {
        text += ' ';
      }
      const uint32_t letters = 3 + dataset::uniformIndex(rng, 7);
      for (uint32_t letter = 0; letter < letters; letter++) {
        text += static_cast<char>('a' + dataset::uniformIndex(rng, 26));
      }
    }
  }
  return texts;
}

namespace {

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

data::ColumnMap introductionTexts(const data::ColumnMap& whole, const std::string& text_column) {
  return whole.selectColumns({text_column});
}

data::ColumnMap wholeTexts(const data::ColumnMap& documents,
                           const std::vector<std::string>& strong_columns,
                           const std::vector<std::string>& weak_columns,
                           const std::string& text_column) {
  std::vector<std::string> joined = strong_columns;
  joined.insert(joined.end(), weak_columns.begin(), weak_columns.end());
  return data::StringConcat(std::move(joined), text_column, " ").applyStateless(documents);
}


std::vector<bool> lastOfEachClass(const std::vector<uint32_t>& ids,
                                  const dataset::mach::MachIndex& index) {
  std::vector<bool> last(ids.size(), false);
  std::unordered_set<uint32_t> classes;
  for (size_t row = ids.size(); row-- > 0;) {
    last[row] = classes.insert(ids[row]).second;
  }
  for (size_t row = 0; row < ids.size(); row++) {
    if (last[row] && index.contains(ids[row])) {
      throw std::invalid_argument("Manually adding a previously seen label: " +
                                  std::to_string(ids[row]) +
                                  ". Please use a new label for any new insertions.");
    }
  }
  return last;
}

ClassIntroduction::ClassIntroduction(dataset::mach::MachIndex& index, BucketChoice choice,
                                     PlacedClasses* placed)
    : _index(index), _choice(std::move(choice)), _placed(placed), _sampler(index) {}

void ClassIntroduction::startClass(uint32_t id) {
  if (_current == id) {
    return;  // the class's documents follow each other
  }
  if (_current) {
    auto& kept = _waiting[*_current];
    kept.clear();
    for (uint32_t bucket : _sampler.touched()) {
      kept.push_back({bucket, _sampler.count(bucket), _sampler.total(bucket),
                      _sampler.reserve(bucket)});
    }
  }
  _sampler.reset();
  _current = id;
  auto waiting = _waiting.find(id);
  if (waiting != _waiting.end()) {
    for (const auto& entry : waiting->second) {
      _sampler.addTally(entry.bucket, entry.count, entry.total, entry.reserve);
    }
    _waiting.erase(waiting);
  }
}

void ClassIntroduction::place(uint32_t id) {
  startClass(id);
  std::mt19937 rng(seeding::drawSeed());
  const auto hashes = _sampler.choose(_choice, rng);
  if (_placed != nullptr) {
    _placed->place(id, hashes);
  } else {
    _index.insert(id, hashes);
  }
  _sampler.reset();
  _current.reset();
}

void ClassIntroduction::addDocuments(const data::ColumnMap& texts,
                                     const std::vector<uint32_t>& ids,
                                     const std::vector<bool>& last, const Score& score,
                                     size_t rowsPerPass) {
  const size_t rows = texts.numRows();
  if (rows > ids.size()) {
    throw std::invalid_argument("Introduction texts hold more rows than there are documents.");
  }
  const uint32_t voting = _choice.voting > 0 ? _choice.voting : _index.numHashes();
  // With load balancing each row names the id's candidates besides the
  // generic buckets, those past its votes without a vote.
  const uint32_t named =
      _choice.load_balancing
          ? _choice.candidates + static_cast<uint32_t>(_choice.generic.size())
          : voting;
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
  for (size_t begin = 0; begin < rows; begin += passRows) {
    const size_t end = std::min(rows, begin + passRows);
    std::vector<size_t> pass(end - begin);
    std::iota(pass.begin(), pass.end(), begin);
    auto output = score(texts.permute(pass));
    for (size_t i = 0; i < pass.size(); i++) {
      const size_t d = begin + i;
      finishUpTo(d);
      startClass(ids[d]);
      _sampler.addRow(output->getVector(i), voting, 1, named);
    }
  }
  finishUpTo(ids.size());
}

GenericBucketCache& GenericBucketCache::operator=(const GenericBucketCache& other) {
  if (this != &other) {
    const std::lock_guard<std::mutex> lock(_mutex);
    _key.reset();
    _buckets.clear();
  }
  return *this;
}

std::vector<uint32_t> GenericBucketCache::get(uint64_t model_version,
                                              const dataset::mach::MachIndex& index,
                                              const std::string& text_column,
                                              const ClassIntroduction::Score& score) {
  Key key{model_version, index.numBuckets(), genericBucketCount(index), text_column};
  {
    const std::lock_guard<std::mutex> lock(_mutex);
    if (_key == key) {
      return _buckets;
    }
  }
  // A pass that costs what as many rows of a batch do; 16 texts find nearly
  // the generic buckets that more texts would, the best ones alike.
  constexpr size_t kMadeUpTexts = 16;
  const data::ColumnMap texts(
      {{text_column, data::ValueColumn<std::string>::make(madeUpTexts(kMadeUpTexts))}});
  std::vector<uint32_t> buckets = genericBuckets(*score(texts), key.count);
  const std::lock_guard<std::mutex> lock(_mutex);
  _computations++;
  _key = std::move(key);
  _buckets = buckets;
  return buckets;
}

uint64_t GenericBucketCache::computations() const {
  const std::lock_guard<std::mutex> lock(_mutex);
  return _computations;
}

void addGenericBuckets(BucketChoice& choice, const dataset::mach::MachIndex& index,
                       const std::string& text_column, const ClassIntroduction::Score& score,
                       GenericBucketCache& cache, uint64_t model_version) {
  if (!choice.load_balancing) {
    return;
  }
  choice.generic = cache.get(model_version, index, text_column, score);
}

}  // namespace velmora::automl::qvm::mach
