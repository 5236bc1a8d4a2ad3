/*
 * Keeps batches of vectors in memory, all of one batch size except a possibly shorter last one,
 * and moves them to and from a binary file. The public constructor enforces the batch-size rules
 * and derives the total length. Load reads the layout that save writes through a bounded archive,
 * checking each count against the bytes still in the file before allocating. It then builds the
 * dataset through the protected constructor, which trusts the stored len and batch size.
 */
#include "dataset/in_memory_dataset.hpp"

#include "archive/cereal_archives.hpp"

#include <stdexcept>

#include "archive/saved_files.hpp"
#include "module/files.hpp"
#include "module/staged_save.hpp"

namespace velmora::dataset {

namespace {

// The smallest stored vector: length, two flags, no entries.
constexpr uint64_t kMinVectorBytes = 4 + 1 + 1;
// Counts and the trailing len and batch size are each written as 8-byte uint64_t.
constexpr uint64_t kCountBytes = 8;

// A failed stream reports position -1; it is refused here rather than turned into a huge unsigned
// count.
uint64_t remainingBytes(std::istream& in, uint64_t fileSize) {
  auto position = in.tellg();
  if (position < 0) {
    throw std::invalid_argument("Unable to read the dataset file: the stream is not readable.");
  }
  return fileSize - static_cast<uint64_t>(position);
}

}  // namespace

InMemoryDataset::InMemoryDataset(std::vector<KeshBatch>&& batches) : _batches(std::move(batches)) {
  if (_batches.empty()) {
    throw std::invalid_argument(
        "Must pass in at least one batch to the dataset constructor but found 0.");
  }
  _batchSize = _batches.front().size();
  if (_batchSize == 0) {
    throw std::invalid_argument("The first batch was found to have an invalid length of 0.");
  }
  // Only batches 1 through n-2 are compared, so the loop is empty for one or two batches; the last
  // is checked below.
  for (size_t i = 1; i + 1 < _batches.size(); i++) {
    if (_batches[i].size() != _batchSize) {
      throw std::invalid_argument("All batches but the last batch must have the same size.");
    }
  }
  const size_t lastSize = _batches.back().size();
  if (lastSize > _batchSize) {
    throw std::invalid_argument(
        "The last batch in the dataset is larger than the others, when it should be equal to or "
        "smaller than them in length.");
  }
  if (lastSize == 0) {
    throw std::invalid_argument("The last batch was found to have an invalid length of 0.");
  }
  // Example: batch size 32 and 4 batches with 10 in the last gives 32 * 3 + 10 = 106.
  _len = _batchSize * (_batches.size() - 1) + lastSize;
}

KeshBatch& InMemoryDataset::at(size_t i) {
  if (i >= _batches.size()) {
    throw std::out_of_range("Batch index " + std::to_string(i) + " is out of range for a dataset of " +
                            std::to_string(_batches.size()) + " batches.");
  }
  return _batches[i];
}

const KeshBatch& InMemoryDataset::at(size_t i) const {
  // The non-const overload does the bounds check; nothing is modified through the cast.
  return const_cast<InMemoryDataset*>(this)->at(i);
}

void InMemoryDataset::save(const std::string& filename) const {
  writeFileReplacing(filename, [this](std::ostream& out) {
    cereal::BinaryOutputArchive archive(out);
    archive(static_cast<uint64_t>(_batches.size()));
    for (const auto& batch : _batches) {
      archive(static_cast<uint64_t>(batch.size()));
      for (const auto& vector : batch) {
        vector.save(archive);
      }
    }
    // len and batch size come after every batch, so load must leave 16 bytes for them when
    // bounding each count.
    archive(_len, _batchSize);
  });
}

std::shared_ptr<InMemoryDataset> InMemoryDataset::load(const std::string& filename) {
  return ar::loadSavedFile(filename, ar::FileKind::KeshDataset, [](std::istream& in) {
    // The file size is measured once so that every count can be checked against what is left.
    in.seekg(0, std::ios::end);
    const uint64_t fileSize = static_cast<uint64_t>(in.tellg());
    in.seekg(0);

    serialization::BoundedBinaryInputArchive archive(in);
    auto readCount = [&](uint64_t minBytesPerItem, uint64_t trailingBytes, const char* what) {
      uint64_t count = 0;
      archive(count);
      uint64_t remaining = remainingBytes(in, fileSize);
      // Dividing avoids overflowing count * minBytesPerItem. Example: 100 bytes left, 16 trailing,
      // 6 per vector allows at most 14 vectors.
      if (remaining < trailingBytes || count > (remaining - trailingBytes) / minBytesPerItem) {
        throw std::invalid_argument(std::string(what) + " " + std::to_string(count) +
                                    " needs more than the " + std::to_string(remaining) +
                                    " bytes left");
      }
      return count;
    };

    try {
      // len and batch size follow the batches.
      const uint64_t numBatches = readCount(kCountBytes, 2 * kCountBytes, "batch count");
      std::vector<KeshBatch> batches;
      batches.reserve(numBatches);
      uint64_t totalVectors = 0;
      for (uint64_t b = 0; b < numBatches; b++) {
        // Vectors are default-constructed and then filled, so the count must be bounded before
        // this allocation.
        const uint64_t numVectors = readCount(kMinVectorBytes, 2 * kCountBytes, "vector count");
        std::vector<KeshVector> vectors(numVectors);
        for (auto& vector : vectors) {
          vector.load(archive);
        }
        totalVectors += numVectors;
        batches.emplace_back(std::move(vectors));
      }
      uint64_t len = 0;
      uint64_t batchSize = 0;
      archive(len, batchSize);
      if (len != totalVectors) {
        throw std::invalid_argument("it stores len " + std::to_string(len) + " but holds " +
                                    std::to_string(totalVectors) + " vectors");
      }
      // With no batches, only len 0 passes and the stored batch size is not compared with
      // anything.
      if (!batches.empty() && batchSize != batches.front().size()) {
        throw std::invalid_argument("it stores batch size " + std::to_string(batchSize) +
                                    " but its first batch holds " +
                                    std::to_string(batches.front().size()) + " vectors");
      }
      // A saved dataset ends with its batch size: more bytes are something else.
      if (const uint64_t left = remainingBytes(in, fileSize); left != 0) {
        throw std::invalid_argument("it holds " + std::to_string(left) +
                                    " bytes after the end of a dataset");
      }
      // A plain new is used because make_shared cannot reach the protected constructor, which
      // takes len and batch size as stored.
      return std::shared_ptr<InMemoryDataset>(
          new InMemoryDataset(std::move(batches), len, batchSize));
    } catch (const cereal::Exception& error) {
      // Errors from a truncated or malformed vector become std::invalid_argument, the same type as
      // the checks above.
      throw std::invalid_argument(error.what());
    }
  });
}

}  // namespace velmora::dataset
