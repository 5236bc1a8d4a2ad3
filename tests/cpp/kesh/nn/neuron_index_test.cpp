/*
 * Tests LshIndex, which hashes an input and collects the neurons stored in the matching buckets of
 * a sampled hash table. It puts label neurons first and tops up from a window of its fixed neuron
 * permutation. Helpers build a 16-input, 40-neuron index with 4 tables of range 64, make seeded
 * inputs and weight rows, and read query outputs back as id vectors. The tests cover querying with
 * and without storing labels, building and autotuning, summaries, archive round trips with
 * refusals of bad archives, and the old cereal byte record, which must load and rewrite byte for
 * byte.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/archive.hpp"
#include "archive/cereal_archives.hpp"
#include "hashing/dwta.hpp"
#include "hashing/fast_srp.hpp"
#include "hashing/minhash.hpp"
#include "hashtable/sampled_hash_table.hpp"
#include "hashtable/vector_hash_table.hpp"
#include "kesh/nn/neuron_index.hpp"
#include "kesh/nn/random_sampler.hpp"
#include "kesh/nn/sampling_config.hpp"
#include "module/seeding.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::kesh {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using velmora::testing::Bytes;
using velmora::testing::expectThrowWithMessage;
using velmora::testing::legacyBytes;
using velmora::testing::loadLegacy;
using velmora::testing::roundTrip;
using velmora::testing::toBytes;

// The hash function's input dim; every input and weight row has this length.
constexpr uint32_t kInputDim = 16;
// Neuron count of the indexed layer; every returned id must be below it.
constexpr uint32_t kNeurons = 40;

std::shared_ptr<hashing::DWTAHashFunction> smallDwta(uint32_t seed = 11) {
  // 4 tables of 2 bin winners of 3 bits each: range 64.
  return std::make_shared<hashing::DWTAHashFunction>(kInputDim, 2, 4, 6, 8, std::nullopt, seed);
}

std::shared_ptr<hashtable::SampledHashTable> smallTable(uint64_t reservoir = 64) {
  // 4 tables and range 64 match smallDwta, and an index refuses a table that differs in either.
  return std::make_shared<hashtable::SampledHashTable>(4, reservoir, 64, 5);
}

std::shared_ptr<LshIndex> smallIndex(uint64_t reservoir = 64) {
  return std::make_shared<LshIndex>(kNeurons, smallDwta(), smallTable(reservoir));
}

KeshVector denseInput(uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(-1, 1);
  std::vector<float> values(kInputDim);
  for (float& v : values) {
    v = value(generator);
  }
  return KeshVector::makeDenseVector(values);
}

std::vector<float> randomWeights(uint32_t rows, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(-1, 1);
  // Row-major, one row of kInputDim weights per neuron, widened to size_t before multiplying.
  std::vector<float> weights(static_cast<size_t>(rows) * kInputDim);
  for (float& w : weights) {
    w = value(generator);
  }
  return weights;
}

std::vector<uint32_t> query(NeuronIndex& index, const KeshVector& input, uint32_t k,
                            const KeshVector* labels = nullptr) {
  // The output's length k is the number of neurons the index must select.
  KeshVector output(k, /*is_dense=*/false, /*has_gradients=*/false);
  index.query(input, output, labels);
  return {output.active_neurons, output.active_neurons + k};
}

std::vector<uint32_t> hashesOf(const hashing::HashFunction& function, const KeshVector& input) {
  std::vector<uint32_t> hashes(function.getNumTables());
  // The tests compare these per-table hashes with the buckets the index uses for the same dense
  // input.
  function.hashDense(input.activations, input.len, hashes.data());
  return hashes;
}

void expectDistinctNeurons(const std::vector<uint32_t>& ids) {
  std::set<uint32_t> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
  for (uint32_t id : ids) {
    EXPECT_LT(id, kNeurons);
  }
}

TEST(LshIndexTest, EmptyTableFillsFromThePermutationWindow) {
  // No buildIndex call, so every bucket is empty and all k neurons come from the fill.
  auto index = smallIndex();
  KeshVector input = denseInput(1);
  const uint32_t k = 6;
  const auto hashes = hashesOf(*index->hashFn(), input);
  // The window starts at mixFillStart of the first table's hash, wrapped into the 40 neurons. A
  // start of 38 would take permutation positions 38, 39, 0, 1, 2 and 3.
  const uint32_t start = mixFillStart(hashes[0]) % kNeurons;
  std::vector<uint32_t> window;
  for (uint32_t i = 0; i < k; i++) {
    window.push_back(index->randNeurons()[(start + i) % kNeurons]);
  }
  EXPECT_THAT(query(*index, input, k), UnorderedElementsAreArray(window));
  // The fill draws nothing: the same input gets the same neurons.
  EXPECT_EQ(query(*index, input, k), query(*index, input, k));
}

TEST(LshIndexTest, LabelsComeFirstAndOnce) {
  auto index = smallIndex();
  index->buildIndex(randomWeights(kNeurons, 3), kNeurons, false);
  KeshVector input = denseInput(2);

  KeshVector labels = KeshVector::makeSparseVector({7, 3}, {1, 1});
  auto ids = query(*index, input, 5, &labels);
  // Labels keep their given order at the front: 7, then 3.
  EXPECT_EQ(ids[0], 7U);
  EXPECT_EQ(ids[1], 3U);
  expectDistinctNeurons(ids);

  KeshVector many = KeshVector::makeSparseVector({9, 8, 7, 6}, {1, 1, 1, 1});
  // With more labels than slots, only the first k labels are taken, in their order.
  EXPECT_THAT(query(*index, input, 3, &many), ElementsAre(9, 8, 7));

  // A repeated label would make the layer compute one neuron twice.
  KeshVector repeated = KeshVector::makeSparseVector({5, 5, 2}, {1, 1, 1});
  // Label 5 is placed once, so slot 1 holds 2 and the rest come from the buckets or the fill.
  ids = query(*index, input, 4, &repeated);
  EXPECT_EQ(ids[0], 5U);
  EXPECT_EQ(ids[1], 2U);
  expectDistinctNeurons(ids);

  // Dense label vectors are ignored.
  KeshVector dense = KeshVector::makeDenseVector(std::vector<float>(kNeurons, 1));
  EXPECT_EQ(query(*index, input, 5, &dense), query(*index, input, 5));

  KeshVector outside = KeshVector::makeSparseVector({kNeurons}, {1});
  // A label id of 40 is outside the 40 neurons, and so is k = 41.
  EXPECT_THROW(query(*index, input, 5, &outside), std::invalid_argument);
  EXPECT_THROW(query(*index, input, kNeurons + 1), std::invalid_argument);
}

TEST(LshIndexTest, QueriesReturnTheNeuronsOfTheInputsBuckets) {
  auto index = smallIndex();
  const auto weights = randomWeights(kNeurons, 4);
  index->buildIndex(weights, kNeurons, false);

  // An input equal to a weight row lands in that row's buckets.
  const uint32_t row = 17;
  // Row 17 of the weights, so its hashes equal those neuron 17 was stored under.
  KeshVector input = KeshVector::makeDenseVector(
      std::vector<float>(weights.begin() + row * kInputDim, weights.begin() + (row + 1) * kInputDim));
  std::unordered_set<uint32_t> candidates;
  index->hashTable()->queryIntoSet(hashesOf(*index->hashFn(), input).data(), candidates);
  ASSERT_TRUE(candidates.count(row));
  // Fewer candidates than neurons, so the check below is not met trivially by returning every
  // neuron.
  ASSERT_LT(candidates.size(), kNeurons);

  // With exactly as many slots as candidates no fill is needed.
  const auto k = static_cast<uint32_t>(candidates.size());
  // The output is exactly the bucket contents, with no fill and no duplicates.
  EXPECT_THAT(query(*index, input, k),
              UnorderedElementsAreArray(std::vector<uint32_t>(candidates.begin(), candidates.end())));

  // Fewer slots than candidates: labels first, the rest from the buckets.
  if (candidates.size() >= 3) {
    // Row is 17, so the label is neuron 0; the ternary only keeps the label from being the row
    // itself.
    KeshVector labels = KeshVector::singleElementSparseVector(row == 0 ? 1 : 0, 1);
    auto ids = query(*index, input, 2, &labels);
    EXPECT_EQ(ids[0], labels.active_neurons[0]);
    // The label may or may not be a candidate, so only the second slot is checked against the
    // buckets.
    EXPECT_TRUE(candidates.count(ids[1]));
  }
}

// The hash functions index their layouts by input position without checks.
TEST(LshIndexTest, RefusesInputsOutsideTheHashFunction) {
  auto index = smallIndex();
  // A dense input of 17 values and a sparse index of 16 both lie past the 16 inputs the hash
  // function knows.
  EXPECT_THROW(query(*index, KeshVector::makeDenseVector(std::vector<float>(kInputDim + 1)), 3),
               std::invalid_argument);
  EXPECT_THROW(query(*index, KeshVector::makeSparseVector({2, kInputDim}, {1, 1}), 3),
               std::invalid_argument);
  EXPECT_NO_THROW(query(*index, KeshVector::makeSparseVector({2, kInputDim - 1}, {1, 1}), 3));
}

TEST(LshIndexTest, InsertsMissingLabelsWhenAsked) {
  auto index = smallIndex();
  // Turns on storing of labels that the input's buckets do not hold; the table starts empty here.
  index->setInsertLabelsIfNotFound();
  KeshVector input = denseInput(5);
  KeshVector labels = KeshVector::makeSparseVector({12, 30}, {1, 1});
  auto ids = query(*index, input, 4, &labels);
  EXPECT_EQ(ids[0], 12U);
  EXPECT_EQ(ids[1], 30U);
  expectDistinctNeurons(ids);

  std::unordered_set<uint32_t> stored;
  index->hashTable()->queryIntoSet(hashesOf(*index->hashFn(), input).data(), stored);
  // The table was empty before, so the input's buckets now hold exactly the two labels.
  EXPECT_EQ(stored, (std::unordered_set<uint32_t>{12, 30}));
}

// The query of an explanation: the same neurons, labels first, and the
// buckets left as they were.
TEST(LshIndexTest, QueryWithoutStoringSelectsTheSameNeuronsAndStoresNothing) {
  auto makeIndex = [] {
    // Seeding before each build gives both indexes the same seeded layout.
    seeding::setGlobalSeed(3);
    auto index = smallIndex(/*reservoir=*/4);
    index->buildIndex(randomWeights(kNeurons, 2), kNeurons, false);
    index->setInsertLabelsIfNotFound();
    return index;
  };
  auto storing = makeIndex();
  auto reading = makeIndex();
  const KeshVector input = denseInput(7);
  const auto hashes = hashesOf(*storing->hashFn(), input);
  std::unordered_set<uint32_t> offered;
  storing->hashTable()->queryIntoSet(hashes.data(), offered);
  uint32_t missing = 0;
  // Finds the smallest neuron the input's buckets do not offer, so the label is one a training
  // query would have to store.
  while (offered.count(missing) != 0) {
    missing++;
  }
  ASSERT_LT(missing, kNeurons);
  KeshVector labels = KeshVector::makeSparseVector({missing}, {1});

  // Snapshots of counters and slots, to show the read-only query changes neither.
  const std::vector<uint32_t> counters = reading->hashTable()->counters();
  const std::vector<uint32_t> slots = reading->hashTable()->data();
  KeshVector output(6, /*is_dense=*/false, /*has_gradients=*/false);
  reading->queryWithoutStoring(input, output, &labels);
  // output.len is the 6 slots requested.
  const std::vector<uint32_t> ids(output.active_neurons, output.active_neurons + output.len);
  EXPECT_EQ(ids[0], missing);
  expectDistinctNeurons(ids);
  EXPECT_EQ(reading->hashTable()->counters(), counters);
  EXPECT_EQ(reading->hashTable()->data(), slots);

  // A training query of the same index picks the same neurons and stores
  // the missed label.
  EXPECT_EQ(query(*storing, input, 6, &labels), ids);
  std::unordered_set<uint32_t> stored;
  storing->hashTable()->queryIntoSet(hashes.data(), stored);
  EXPECT_TRUE(stored.count(missing));
}

TEST(LshIndexTest, BuildChecksShapesAndCanReseed) {
  auto index = smallIndex();
  // 40 weight rows are passed with a neuron count of 39.
  EXPECT_THROW(index->buildIndex(randomWeights(kNeurons, 1), kNeurons - 1, false),
               std::invalid_argument);
  std::vector<float> ragged(kNeurons * kInputDim + 1);
  // One extra value leaves a length that is not neurons times input dim.
  EXPECT_THROW(index->buildIndex(ragged, kNeurons, false), std::invalid_argument);
  std::vector<float> shortRows(kNeurons * (kInputDim - 1));
  // 40 rows of 15 values are refused, because the row width must equal the hash function's input
  // dim.
  EXPECT_THROW(index->buildIndex(shortRows, kNeurons, false), std::invalid_argument);

  const auto before = index->hashFn();
  // forceNewHashFunctions gives a new function object with the same input dim and table count.
  index->buildIndex(randomWeights(kNeurons, 1), kNeurons, /*forceNewHashFunctions=*/true);
  EXPECT_NE(index->hashFn(), before);
  const auto& dwta = dynamic_cast<const hashing::DWTAHashFunction&>(*index->hashFn());
  EXPECT_EQ(dwta.inputDim(), kInputDim);
  EXPECT_EQ(dwta.getNumTables(), 4U);
  // After a build every neuron is stored, so the largest stored label is 39.
  EXPECT_EQ(index->hashTable()->maxStoredLabel(), kNeurons - 1);
}

TEST(LshIndexTest, RefusesMismatchedFunctionAndTable) {
  // 3 tables against the function's 4.
  EXPECT_THROW(LshIndex(kNeurons, smallDwta(),
                        std::make_shared<hashtable::SampledHashTable>(3, 8, 64, 5)),
               std::invalid_argument);
  // Range 128 against the function's 64.
  EXPECT_THROW(LshIndex(kNeurons, smallDwta(),
                        std::make_shared<hashtable::SampledHashTable>(4, 8, 128, 5)),
               std::invalid_argument);
}

TEST(LshIndexTest, AutotuneForNewSparsityReplacesFunctionAndTable) {
  auto index = smallIndex();
  const auto permutation = index->randNeurons();
  index->setInsertLabelsIfNotFound();
  // Retunes for 1000 neurons at sparsity 0.1, replacing the function and the table; the
  // permutation and the insert-labels flag survive.
  index->autotuneForNewSparsity(1000, kInputDim, 0.1F, /*experimentalAutotune=*/false);
  EXPECT_EQ(index->hashTable()->getNumTables(), 51U);
  EXPECT_EQ(index->hashTable()->getTableRange(), 512U);
  EXPECT_EQ(index->hashFn()->getNumTables(), 51U);
  EXPECT_EQ(index->randNeurons(), permutation);
  EXPECT_TRUE(index->insertLabelsWhenNotFound());
  // A sparsity of 1.0 is refused.
  EXPECT_THROW(index->autotuneForNewSparsity(1000, kInputDim, 1.0F, false), std::invalid_argument);
}

TEST(LshIndexTest, SummaryLines) {
  // The expected line shows how the arguments are reported: 4 tables, 2 hashes per table, bin size
  // 8, reservoir 10 and 3 permutations, with a range of 64.
  DWTASamplingConfig dwtaConfig(4, 2, 6, 8, 10, 3);
  std::ostringstream dwta;
  dwtaConfig.getNeuronIndex(kNeurons, kInputDim)->summarize(dwta);
  EXPECT_EQ(dwta.str(),
            "hash_function=DWTA, permutations= 3, binsize= 8, hashes_per_table= 2, "
            "num_tables=4, range=64, reservoir_size=10");

  // Reported as 5 tables, range 8 and reservoir 7.
  FastSRPSamplingConfig srpConfig(5, 3, 7);
  std::ostringstream srp;
  srpConfig.getNeuronIndex(kNeurons, kInputDim)->summarize(srp);
  EXPECT_EQ(srp.str(), "hash_function=FastSRP, num_tables=5, range=8, reservoir_size=7");
}

// A copy of `archive` (a map) with `key` replaced by `value`.
ar::ArchivePtr withKey(const ar::ArchivePtr& archive, const std::string& key, ar::ArchivePtr value) {
  // Every other key is copied and the replacement is set last, so a key that was absent gets
  // added.
  auto copy = ar::Map::make();
  for (const auto& [name, child] : archive->map()) {
    if (name != key) {
      copy->set(name, child);
    }
  }
  copy->set(key, std::move(value));
  return copy;
}

TEST(LshIndexTest, ArchiveRoundTrip) {
  auto index = smallIndex(4);
  index->buildIndex(randomWeights(kNeurons, 6), kNeurons, false);
  index->setInsertLabelsIfNotFound();
  const auto archive = index->toArchive();
  EXPECT_EQ(archive->getAs<std::string>("type"), "lsh_index");

  auto loaded = NeuronIndex::fromArchive(*roundTrip(archive));
  auto* lsh = dynamic_cast<LshIndex*>(loaded.get());
  ASSERT_NE(lsh, nullptr);
  EXPECT_EQ(lsh->randNeurons(), index->randNeurons());
  EXPECT_TRUE(lsh->insertLabelsWhenNotFound());
  EXPECT_EQ(lsh->hashTable()->data(), index->hashTable()->data());
  EXPECT_EQ(lsh->hashTable()->counters(), index->hashTable()->counters());
  // Re-archiving the loaded index gives the same bytes, so no field is lost or changed.
  EXPECT_EQ(toBytes(lsh->toArchive()), toBytes(archive));
  for (uint32_t seed = 0; seed < 5; seed++) {
    // Queries on five inputs agree, so the permutation, function and table all came back.
    EXPECT_EQ(query(*lsh, denseInput(seed), 7), query(*index, denseInput(seed), 7));
  }
  EXPECT_NO_THROW(checkNeuronIndexDim(*lsh, kNeurons));
  EXPECT_THROW(checkNeuronIndexDim(*lsh, kNeurons + 1), std::invalid_argument);
}

TEST(LshIndexTest, ArchiveLoadRefusesOtherFunctionsAndBadIds) {
  auto index = smallIndex(4);
  index->buildIndex(randomWeights(kNeurons, 6), kNeurons, false);
  const auto archive = index->toArchive();

  hashing::MinHash minhash(2, 4, 64, 1);
  // A MinHash function in the hash_fn slot is refused by name.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { NeuronIndex::fromArchive(*withKey(archive, "hash_fn", minhash.toArchive())); },
      "Unsupported hash function type 'minhash'.");

  auto permutation = index->randNeurons();
  // A duplicate id means the permutation no longer covers each neuron once.
  permutation[0] = permutation[1];
  EXPECT_THROW(NeuronIndex::fromArchive(*withKey(
                   archive, "rand_neurons", ar::Value<std::vector<uint32_t>>::make(permutation))),
               std::invalid_argument);

  // A permutation of fewer neurons than the table's labels.
  std::vector<uint32_t> fewer(kNeurons - 5);
  // Ids 0 to 34, while the built table stores labels up to 39.
  for (uint32_t i = 0; i < fewer.size(); i++) {
    fewer[i] = i;
  }
  EXPECT_THROW(NeuronIndex::fromArchive(*withKey(
                   archive, "rand_neurons", ar::Value<std::vector<uint32_t>>::make(fewer))),
               std::invalid_argument);

  // A table whose range the hash function does not match.
  hashtable::SampledHashTable wider(4, 4, 128, 5);
  // Range 128 against the DWTA function's 64.
  EXPECT_THROW(NeuronIndex::fromArchive(*withKey(archive, "hash_table", wider.toArchive())),
               std::invalid_argument);
}

TEST(NeuronIndexTest, FromArchiveIgnoresOtherTypes) {
  // Neither type holds an index for fromArchive to rebuild, so both yield null.
  for (const std::string type : {"none", "mach_index"}) {
    auto map = ar::Map::make();
    map->set("type", ar::Value<std::string>::make(type));
    EXPECT_EQ(NeuronIndex::fromArchive(*map), nullptr);
  }
}

// Reservoirs are filled from many threads, so only the seeded layout (before
// any insertion) is byte-for-byte repeatable.
TEST(LshIndexTest, SeededBuildsAreIdentical) {
  auto build = [] {
    seeding::setGlobalSeed(2024);
    // An autotuned DWTA config for 1000 neurons at sparsity 0.1; its fresh index is archived
    // before any insertion.
    auto config = DWTASamplingConfig::autotune(1000, 0.1F, false);
    return toBytes(config->getNeuronIndex(1000, kInputDim)->toArchive());
  };
  EXPECT_EQ(build(), build());
}

// --- Old byte forms ---------------------------------------------------------

std::string dwtaBody(const hashing::DWTAHashFunction& function) {
  // The DWTA function's own stream form, spliced into the hand-built record.
  std::ostringstream out;
  function.saveToStream(out);
  return out.str();
}

// An LshIndex record as old model files hold it: the index, its DWTA function
// and a sampled table of 4 tables x 64 buckets x 1 slot, each introduced with
// its registered name. Bucket 0 of table 0 holds `label`.
Bytes handBuiltLshIndex(uint32_t label, const std::vector<uint32_t>& permutation,
                        uint8_t insertLabels) {
  Bytes bytes;
  bytes.newTypeNewNode(1, "velmora::kesh::nn::LshIndex", 1);
  bytes.newTypeNewNode(2, "velmora::hashing::DWTAHashFunction", 2).append(dwtaBody(*smallDwta()));
  bytes.newTypeNewNode(3, "velmora::hashtable::SampledHashTable", 3);
  bytes.u64(4).u64(1).u64(64).u64(2);  // tables, reservoir, range, random numbers
  // 4 tables x 64 buckets x 1 slot gives 256 slots. Only the first holds label, and the rest are
  // zero.
  bytes.u64(256).u32(label);
  for (int i = 1; i < 256; i++) {
    bytes.u32(0);
  }
  bytes.u64(256).u32(1);  // only bucket 0 of table 0 has been offered a label
  for (int i = 1; i < 256; i++) {
    bytes.u32(0);
  }
  bytes.u64(2).u32(0).u32(77);
  // The permutation is prefixed with its u64 count.
  bytes.u64(permutation.size());
  for (uint32_t id : permutation) {
    bytes.u32(id);
  }
  // One byte for the insert-labels flag.
  bytes.u8(insertLabels);
  return bytes;
}

std::vector<uint32_t> identity(uint32_t n) {
  std::vector<uint32_t> ids(n);
  for (uint32_t i = 0; i < n; i++) {
    ids[i] = i;
  }
  return ids;
}

TEST(NeuronIndexLegacyTest, ReadsHandBuiltLshIndex) {
  // Label 9 fits the 10-neuron permutation, and the flag byte 1 reads as true.
  auto loaded = loadLegacy<std::shared_ptr<NeuronIndex>>(handBuiltLshIndex(9, identity(10), 1));
  auto* lsh = dynamic_cast<LshIndex*>(loaded.get());
  ASSERT_NE(lsh, nullptr);
  EXPECT_EQ(lsh->randNeurons(), identity(10));
  EXPECT_TRUE(lsh->insertLabelsWhenNotFound());
  EXPECT_EQ(lsh->hashTable()->reservoirSize(), 1U);
  EXPECT_EQ(lsh->hashTable()->maxStoredLabel(), 9U);
  EXPECT_EQ(lsh->hashFn()->typeName(), "DWTA");
  // Written back, the record is byte for byte the same.
  EXPECT_EQ(legacyBytes(loaded), handBuiltLshIndex(9, identity(10), 1).bytes());
}

TEST(NeuronIndexLegacyTest, RefusesCorruptLshIndexes) {
  // A stored label of another layer.
  EXPECT_THROW(loadLegacy<std::shared_ptr<NeuronIndex>>(handBuiltLshIndex(10, identity(10), 0)),
               std::invalid_argument);
  // A permutation with a repeated id.
  EXPECT_THROW(loadLegacy<std::shared_ptr<NeuronIndex>>(handBuiltLshIndex(0, {0, 1, 1}, 0)),
               std::invalid_argument);
  // A flag byte of 2 is neither 0 nor 1.
  EXPECT_THROW(loadLegacy<std::shared_ptr<NeuronIndex>>(handBuiltLshIndex(0, identity(3), 2)),
               std::invalid_argument);

  std::string truncated = handBuiltLshIndex(0, identity(3), 0);
  // Cutting 6 bytes removes the flag and ends the record inside the permutation, so the reader
  // fails with a cereal::Exception.
  truncated.resize(truncated.size() - 6);
  EXPECT_THROW(loadLegacy<std::shared_ptr<NeuronIndex>>(truncated), cereal::Exception);

  // A permutation count far beyond the bytes present.
  Bytes hostile = handBuiltLshIndex(0, {}, 0);
  std::string bytes = hostile.bytes();
  // With an empty permutation the record ends in an 8-byte count of 0 and the 1-byte flag. Those 9
  // bytes are replaced by a count of 2^60 followed by a single id.
  bytes.resize(bytes.size() - 9);
  bytes += Bytes().u64(uint64_t{1} << 60).u32(0).bytes();
  EXPECT_THROW(loadLegacy<std::shared_ptr<NeuronIndex>>(bytes), cereal::Exception);

  // A vector hash table in place of the sampled one.
  auto table = std::make_shared<hashtable::VectorHashTable>(4, 64, std::nullopt, 1, 2);
  Bytes wrongTable;
  wrongTable.newTypeNewNode(1, "velmora::kesh::nn::LshIndex", 1);
  wrongTable.newTypeNewNode(2, "velmora::hashing::DWTAHashFunction", 2)
      .append(dwtaBody(*smallDwta()));
  // The table's own record, written as the first type and node of a stream.
  std::string tableRecord = legacyBytes(std::shared_ptr<hashtable::HashTable<uint32_t>>(table));
  // Renumber the table's record: it is the third type and the third node.
  Bytes renumbered;
  renumbered.newTypeNewNode(3, "velmora::hashtable::VectorHashTable", 3);
  // The length of that leading type-and-node header, so it can be stripped and the renumbered one
  // put in its place.
  const size_t header = Bytes().newTypeNewNode(1, "velmora::hashtable::VectorHashTable", 1)
                            .bytes()
                            .size();
  wrongTable.append(renumbered.bytes()).append(tableRecord.substr(header));
  // A one-neuron permutation [0] and a flag of 0 complete the record, so only the table type is
  // wrong.
  wrongTable.u64(1).u32(0).u8(0);
  EXPECT_THROW(loadLegacy<std::shared_ptr<NeuronIndex>>(wrongTable), std::invalid_argument);
}

TEST(NeuronIndexLegacyTest, RoundTripsEveryIndex) {
  auto lsh = smallIndex(8);
  lsh->buildIndex(randomWeights(kNeurons, 2), kNeurons, false);
  // An LSH index passed through the old byte path must archive to the same bytes as the original.
  auto loadedLsh = loadLegacy<std::shared_ptr<NeuronIndex>>(
      legacyBytes(std::shared_ptr<NeuronIndex>(lsh)));
  EXPECT_EQ(toBytes(loadedLsh->toArchive()), toBytes(lsh->toArchive()));

  // A RandomSampler over 25 neurons also survives the old byte path with its permutation.
  auto sampler = std::make_shared<RandomSampler>(25);
  auto loadedSampler = loadLegacy<std::shared_ptr<NeuronIndex>>(
      legacyBytes(std::shared_ptr<NeuronIndex>(sampler)));
  ASSERT_NE(dynamic_cast<RandomSampler*>(loadedSampler.get()), nullptr);
  EXPECT_EQ(dynamic_cast<RandomSampler&>(*loadedSampler).randNeurons(), sampler->randNeurons());
}

}  // namespace
}  // namespace velmora::kesh
