/*
 * Tests the dataset loader, the vector buffer and the in-memory dataset, using a list-backed
 * source and a featurizer that turns each number line into a paired dense input and sparse label.
 * Loads go through DatasetLoader. It reads the header when it is constructed if the featurizer
 * wants one, featurizes the lines, and groups the vectors into batches, optionally shuffled by a
 * fixed seed. The checks cover batch sizes and order, vectors kept between partial loads, restart,
 * error messages, and the binary file format of InMemoryDataset, both a file built by hand and
 * damaged ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataset/dataset_loader.hpp"
#include "support/bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::dataset {
namespace {

using Lines = std::vector<std::string>;

using velmora::testing::messageOf;
using velmora::testing::TempFile;

// Serves a fixed list of lines in order. Every read advances one position, and restart rewinds it
// to the first line so a load can be repeated.
class ListSource final : public DataSource {
 public:
  explicit ListSource(Lines lines) : _lines(std::move(lines)) {}
  // Takes up to n lines from the current position. It gives nullopt, not an empty list, once
  // nothing is left, and also when n is 0.
  std::optional<Lines> nextBatch(size_t n) final {
    Lines out;
    while (out.size() < n && _position < _lines.size()) out.push_back(_lines[_position++]);
    if (out.empty()) return std::nullopt;
    return out;
  }
  std::optional<std::string> nextLine() final {
    if (_position == _lines.size()) return std::nullopt;
    return _lines[_position++];
  }
  std::string resourceName() const final { return "list"; }
  void restart() final { _position = 0; }

 private:
  Lines _lines;
  size_t _position = 0;
};

// Each line "n" becomes the dense input [n] and the label {n: 1}.
class NumberFeaturizer final : public Featurizer {
 public:
  explicit NumberFeaturizer(bool header) : _header(header) {}
  // Returns two parallel lists, inputs then labels, with one entry per line, so index i of both
  // belongs to the same line.
  std::vector<std::vector<KeshVector>> featurize(const Lines& lines) final {
    std::vector<std::vector<KeshVector>> out(2);
    for (const auto& line : lines) {
      // std::stof throws std::invalid_argument on text that does not start with a number, so only
      // numeric lines may reach here.
      float value = std::stof(line);
      out[0].push_back(KeshVector::makeDenseVector({value}));
      // The label index is the value cast to an integer; for example, line "9" gives {9: 1}. The
      // tests compare it with the input to check that the two stay paired.
      out[1].push_back(KeshVector::singleElementSparseVector(static_cast<uint32_t>(value), 1));
    }
    return out;
  }
  // When true, the first line goes to processHeader instead of being featurized.
  bool expectsHeader() const final { return _header; }
  void processHeader(const std::string& header) final { headers.push_back(header); }
  size_t getNumDatasets() final { return 2; }

  // Every header received, in order. Each restart that rereads the header appends it again.
  Lines headers;

 private:
  bool _header;
};

// Lines "0" to "count-1", so each vector's value equals its position in the source.
Lines numbers(int count) {
  Lines lines;
  for (int i = 0; i < count; i++) lines.push_back(std::to_string(i));
  return lines;
}

// The first activation of each vector, batch by batch. For NumberFeaturizer inputs this is the
// line's number.
std::vector<float> inputsOf(const InMemoryDataset& dataset) {
  std::vector<float> values;
  for (const auto& batch : dataset.batches()) {
    for (const auto& vector : batch) values.push_back(vector.activations[0]);
  }
  return values;
}

std::vector<size_t> batchSizes(const InMemoryDataset& dataset) {
  std::vector<size_t> sizes;
  for (const auto& batch : dataset.batches()) sizes.push_back(batch.size());
  return sizes;
}

// A shuffle config with zero as its first field and the given seed.
DatasetShuffleConfig noBuffer(uint32_t seed = 3) { return DatasetShuffleConfig{0, seed}; }

TEST(DatasetLoaderTest, LoadAllBatchesInOrderWithoutShuffle) {
  DatasetLoader loader(std::make_shared<ListSource>(numbers(10)),
                       std::make_shared<NumberFeaturizer>(false), false, noBuffer());
  // Ten lines in batches of 4 fill two full batches and leave 2 for the last one.
  auto datasets = loader.loadAll(4, false);
  ASSERT_EQ(datasets.size(), 2U);
  EXPECT_EQ(batchSizes(*datasets[0]), (std::vector<size_t>{4, 4, 2}));
  EXPECT_EQ(datasets[0]->len(), 10U);
  EXPECT_EQ(datasets[0]->batchSize(), 4U);
  EXPECT_EQ(inputsOf(*datasets[0]), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Inputs and labels stay paired.
  EXPECT_EQ(datasets[1]->at(2)[1].active_neurons[0], 9U);
  // The first load drains the source and nothing restarts it, so a second load finds no lines and
  // throws.
  EXPECT_EQ(messageOf([&] { loader.loadAll(4, false); }),
            "Did not find any data to load from the data source.");
}

TEST(DatasetLoaderTest, LoadSomeKeepsTheRestBuffered) {
  auto source = std::make_shared<ListSource>(numbers(10));
  DatasetLoader loader(source, std::make_shared<NumberFeaturizer>(false), false, noBuffer(),
                       /*featurizationBatchSize=*/3);
  // Featurization works in groups of 3, which does not divide 4. Asking for one batch of 4 checks
  // that lines read past that batch are kept for the next call.
  auto first = loader.loadSome(4, 1, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(batchSizes(*(*first)[0]), (std::vector<size_t>{4}));
  // Up to 5 batches are asked for but only 6 vectors remain, so the load returns what is left:
  // values 4 to 9, in batches of 4 and 2.
  auto rest = loader.loadSome(4, 5, false);
  ASSERT_TRUE(rest);
  EXPECT_EQ(inputsOf(*(*rest)[0]), (std::vector<float>{4, 5, 6, 7, 8, 9}));
  // With nothing left, loadSome returns an empty optional instead of throwing as loadAll does.
  EXPECT_FALSE(loader.loadSome(4, 1, false));

  EXPECT_EQ(messageOf([&] { loader.loadSome(4, 0, false); }),
            "Cannot load 0 batches: num_batches must be greater than 0.");
  // A batch size of 0 is also refused, with std::invalid_argument.
  EXPECT_THROW(loader.loadSome(0, 1, false), std::invalid_argument);
}

TEST(DatasetLoaderTest, ABigBufferLoadsTheWholeSmallSource) {
  DatasetLoader loader(std::make_shared<ListSource>(numbers(10)),
                       std::make_shared<NumberFeaturizer>(false), true, DatasetShuffleConfig{64000, 5});
  // Shuffling is on and the buffer is far larger than the source, yet only the 4 requested vectors
  // are returned; the other 6 remain for loadAll.
  auto datasets = loader.loadSome(4, 1, false);
  ASSERT_TRUE(datasets);
  EXPECT_EQ((*datasets)[0]->len(), 4U);
  auto rest = loader.loadAll(100, false);
  EXPECT_EQ(rest[0]->len(), 6U);
}

TEST(DatasetLoaderTest, ShuffleIsAPermutationFixedBySeed) {
  // Builds a fresh loader on each call, so every seed starts from an untouched 50-line source.
  auto load = [](uint32_t seed) {
    DatasetLoader loader(std::make_shared<ListSource>(numbers(50)),
                         std::make_shared<NumberFeaturizer>(false), true, DatasetShuffleConfig{64000, seed});
    auto datasets = loader.loadAll(7, false);
    // Labels follow their inputs through the shuffle.
    for (size_t b = 0; b < datasets[0]->numBatches(); b++) {
      for (size_t i = 0; i < datasets[0]->at(b).size(); i++) {
        EXPECT_EQ(static_cast<float>(datasets[1]->at(b)[i].active_neurons[0]),
                  datasets[0]->at(b)[i].activations[0]);
      }
    }
    return inputsOf(*datasets[0]);
  };
  auto first = load(9);
  // The same seed gives the same order, and a different seed gives a different one.
  EXPECT_EQ(first, load(9));
  EXPECT_NE(first, load(10));
  // Sorting must give back 0 to 49, so the shuffle neither drops nor repeats a vector.
  auto sorted = first;
  std::sort(sorted.begin(), sorted.end());
  std::vector<float> expected(50);
  for (int i = 0; i < 50; i++) expected[i] = static_cast<float>(i);
  EXPECT_EQ(sorted, expected);
}

TEST(DatasetLoaderTest, HeadersAreReadOnceAndSkippedOnRestart) {
  auto featurizer = std::make_shared<NumberFeaturizer>(true);
  DatasetLoader loader(std::make_shared<ListSource>(Lines{"header", "1", "2"}), featurizer, false,
                       noBuffer());
  // Three lines, one of them the header, yield 2 vectors.
  EXPECT_EQ(loader.loadAll(10, false)[0]->len(), 2U);
  // Restart rewinds the source, so the header is read and passed to processHeader again instead of
  // being featurized.
  loader.restart();
  EXPECT_EQ(inputsOf(*loader.loadAll(10, false)[0]), (std::vector<float>{1, 2}));
  EXPECT_EQ(featurizer->headers, (Lines{"header", "header"}));

  // The constructor already reads from the source, so an empty source fails here rather than in a
  // load.
  EXPECT_EQ(messageOf([&] {
              DatasetLoader(std::make_shared<ListSource>(Lines{}), featurizer, false, noBuffer());
            }),
            "Cannot read empty file.");
  DatasetLoader headerOnly(std::make_shared<ListSource>(Lines{"header"}), featurizer, false,
                           noBuffer());
  // A header with nothing after it constructs, but the first load finds no data.
  EXPECT_EQ(messageOf([&] { headerOnly.loadAll(4, false); }),
            "Did not find any data to load from the data source.");
}

TEST(DatasetLoaderTest, VerboseLoadsPrintOneSummaryLine) {
  DatasetLoader loader(std::make_shared<ListSource>(numbers(3)),
                       std::make_shared<NumberFeaturizer>(false), false, noBuffer());
  ::testing::internal::CaptureStdout();
  loader.loadAll(2, true);
  std::string output = ::testing::internal::GetCapturedStdout();
  // rfind with position 0 matches only at the start, so this checks that the output begins with
  // the summary. The elapsed time that follows is not compared.
  EXPECT_EQ(output.rfind("loaded data | source 'list' | vectors 3 | batches 2 | time ", 0), 0U)
      << output;
  // The last 14 characters close the time with its unit and end the output with two newlines.
  EXPECT_EQ(output.substr(output.size() - 14), "s | complete\n\n");
}

TEST(VectorBufferTest, ChecksDatasetCounts) {
  // A buffer must track at least one dataset.
  EXPECT_EQ(messageOf([] { VectorBuffer(false, 1, 0); }),
            "The buffer must be for at least 1 dataset, but was constructed with a value of 0 for "
            "num_datasets.");
  VectorBuffer buffer(false, 1, 2);
  std::vector<KeshVector> one;
  one.push_back(KeshVector::makeDenseVector({1}));
  // Inserting one vector into a buffer set up for two datasets is refused.
  EXPECT_EQ(messageOf([&] { buffer.insert(std::move(one)); }),
            "[VectorBuffer::insert] Attempted to insert a different number of corresponding vectors "
            "than the buffer was configured with (the buffer was configured to track 2datasets, "
            "trying to insert 1).");
  // The refused insert added nothing, so pop on the empty buffer returns nothing.
  EXPECT_FALSE(buffer.pop());
}

// Builds batches of the given sizes holding dense vectors numbered 0, 1, 2 and so on in order; for
// example, {2, 1} gives [0, 1] then [2].
std::vector<KeshBatch> batchesOfSizes(const std::vector<size_t>& sizes) {
  std::vector<KeshBatch> batches;
  float next = 0;
  for (size_t size : sizes) {
    std::vector<KeshVector> vectors;
    for (size_t i = 0; i < size; i++) vectors.push_back(KeshVector::makeDenseVector({next++}));
    batches.emplace_back(std::move(vectors));
  }
  return batches;
}

TEST(InMemoryDatasetTest, ConstructorChecksBatchSizes) {
  const std::vector<std::pair<std::vector<size_t>, std::string>> cases = {
      {{}, "Must pass in at least one batch to the dataset constructor but found 0."},
      {{0, 1}, "The first batch was found to have an invalid length of 0."},
      {{4, 3, 4}, "All batches but the last batch must have the same size."},
      {{4, 4, 5},
       "The last batch in the dataset is larger than the others, when it should be equal to or "
       "smaller than them in length."},
      {{4, 0}, "The last batch was found to have an invalid length of 0."},
  };
  for (const auto& [sizes, message] : cases) {
    // Each size list breaks one rule, and the constructor must throw with the message for that
    // rule.
    EXPECT_EQ(messageOf([&] { InMemoryDataset(batchesOfSizes(sizes)); }), message);
  }
  // Two full batches and a shorter last one are accepted, giving 3 + 3 + 1 = 7 vectors.
  InMemoryDataset dataset(batchesOfSizes({3, 3, 1}));
  EXPECT_EQ(dataset.len(), 7U);
  // at takes a batch index, so with 3 batches, index 3 is out of range.
  EXPECT_THROW(dataset.at(3), std::out_of_range);
}

TEST(InMemoryDatasetTest, FileBuiltByHandLoadsAndSavesIdentically) {
  // Two batches: a dense [1.5, 2.5] and a sparse {7: 0.5}; then the sparse {1: 1}.
  const std::string bytes = testing::Bytes()
                                .u64(2)
                                .u64(2)
                                .u32(2).u8(0).u8(0).f32(1.5F).f32(2.5F)
                                .u32(1).u8(1).u8(0).u32(7).f32(0.5F)
                                .u64(1)
                                .u32(1).u8(1).u8(0).u32(1).f32(1.0F)
                                .u64(3)
                                .u64(2);
  // The leading 2 and the trailing 3 and 2 match the batch count, length and batch size checked
  // below. Each vector is a u32 count, two bytes, then its values; sparse vectors put a u32 index
  // before each value.
  TempFile file;
  file.write(bytes);
  auto dataset = InMemoryDataset::load(file.path());
  EXPECT_EQ(dataset->numBatches(), 2U);
  EXPECT_EQ(dataset->len(), 3U);
  EXPECT_EQ(dataset->batchSize(), 2U);
  EXPECT_TRUE(dataset->at(0)[0].isDense());
  EXPECT_EQ(dataset->at(0)[0].activations[1], 2.5F);
  EXPECT_EQ(dataset->at(0)[1].active_neurons[0], 7U);

  TempFile saved;
  dataset->save(saved.path());
  // Saving writes back exactly the same bytes, so load and save agree on every field.
  EXPECT_EQ(saved.read(), bytes);
}

TEST(InMemoryDatasetTest, FailedSaveKeepsTheEarlierFile) {
  InMemoryDataset dataset(batchesOfSizes({3, 3, 1}));
  testing::expectFailedSaveKeepsTheFile([&](const std::string& path) { dataset.save(path); });
}

TEST(InMemoryDatasetTest, DamagedFilesAreRefused) {
  // Each case departs from the layout above in one way: a huge batch count, a huge batch size, a
  // vector count larger than its values, a total length of 5 for one vector, a type byte of 3, or
  // a file that ends after its first field.
  const std::vector<std::string> cases = {
      testing::Bytes().u64(uint64_t{1} << 60).u64(0).u64(0),
      testing::Bytes().u64(1).u64(uint64_t{1} << 60).u64(0).u64(0),
      testing::Bytes().u64(1).u64(1).u32(1000000).u8(0).u8(0).f32(1).u64(1).u64(1),
      testing::Bytes().u64(1).u64(1).u32(1).u8(0).u8(0).f32(1).u64(5).u64(1),
      testing::Bytes().u64(1).u64(1).u32(1).u8(3).u8(0).f32(1).u64(1).u64(1),
      testing::Bytes().u64(1),
  };
  for (const auto& bytes : cases) {
    TempFile file;
    file.write(bytes);
    // Every case must end in std::invalid_argument, not in another exception type.
    EXPECT_THROW(InMemoryDataset::load(file.path()), std::invalid_argument);
  }
}

}  // namespace
}  // namespace velmora::dataset
