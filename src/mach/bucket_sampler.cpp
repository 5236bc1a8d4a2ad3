#include "mach/bucket_sampler.hpp"

#include <algorithm>
#include <stdexcept>

#include "dataset/mach/mach_index.hpp"
#include "dataset/uniform_index.hpp"
#include "kesh/nn/kesh_vector.hpp"

namespace velmora::mach {

void checkBucketChoice(const dataset::mach::MachIndex& index, const BucketChoice& choice) {
  if (choice.candidates < index.numHashes()) {
    throw std::invalid_argument(
        "Sampling from fewer buckets than n_hashes is not supported. If you'd like to introduce "
        "using fewer hashes, please reset the number of hashes for the index.");
  }
  if (index.numBuckets() < choice.candidates) {
    throw std::invalid_argument("Cannot sample more buckets than there are in the index.");
  }
  if (index.numHashes() < choice.n_random_hashes) {
    throw std::invalid_argument("n_random_hashes cannot be greater than num hashes.");
  }
}

BucketSampler::BucketSampler(const dataset::mach::MachIndex& index)
    : _index(index), _count(index.numBuckets(), 0), _total(index.numBuckets(), 0.0F) {}

void BucketSampler::reset() {
  for (uint32_t bucket : _touched) {
    _count[bucket] = 0;
    _total[bucket] = 0.0F;
  }
  _touched.clear();
}

void BucketSampler::add(uint32_t bucket, float score) {
  if (_count.at(bucket) == 0) {
    _touched.push_back(bucket);
  }
  _count[bucket]++;
  _total[bucket] += score;
}

void BucketSampler::addRow(const kesh::KeshVector& row, std::optional<uint32_t> top) {
  if (top) {
    for (const auto& [score, bucket] : row.topKNeuronsAscending(*top)) {
      add(bucket, score);
    }
    return;
  }
  for (uint32_t i = 0; i < row.len; i++) {
    add(row.neuronAt(i), row.activations[i]);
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
  // With load balancing, buckets below the approximate load compete by score
  // alone and come before fuller ones; otherwise (and among fuller ones)
  // emptier buckets come first, equal loads by score.
  auto byLoad = [&](uint32_t a, uint32_t b) {
    const uint32_t la = load(a);
    const uint32_t lb = load(b);
    if (choice.load_balancing && la < choice.approx_load && lb < choice.approx_load) {
      return byScore(a, b);
    }
    if (la != lb) {
      return la < lb;
    }
    return byScore(a, b);
  };

  const size_t fromModel =
      choice.sort_random_hashes ? numHashes : numHashes - choice.n_random_hashes;
  const size_t take = std::min(fromModel, records.size());
  if (numHashes < choice.candidates) {
    // The best `candidates` records by score, then the winners among them
    // by load.
    const size_t pool = std::min<size_t>(choice.candidates, records.size());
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

}  // namespace velmora::mach
