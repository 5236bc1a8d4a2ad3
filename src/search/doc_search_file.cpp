// The dense document index file: the index's fields through a cereal binary
// archive, with the sketch array's hash function as a polymorphic record of
// base HashFunction. The field order is part of saved files: never change
// it. Everything read is cross-checked before use.

#include "archive/cereal_archives.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "archive/legacy_io.hpp"
#include "archive/saved_files.hpp"
#include "hashing/fast_srp.hpp"
#include "module/files.hpp"
#include "module/staged_save.hpp"
#include "search/doc_search.hpp"
#include "search/doc_sketch.hpp"

namespace velmora::search {

namespace {

using serialization::BoundedBinaryInputArchive;
using serialization::loadNumbers;
using serialization::saveNumbers;

// Every rejection of a loaded index goes through here, so each message carries the same prefix and
// is a std::invalid_argument.
[[noreturn]] void fail(const std::string& what) {
  throw std::invalid_argument("Invalid saved document index: " + what + ".");
}

// The smallest number of bytes one stored sketch takes (present byte and
// fixed fields); bounds how many a file can claim.
constexpr uint64_t kMinSketchBytes = 1 + 4 + 1 + 4 + 8 + 8;

// A size tag then the raw bytes: no terminator is stored, and readString relies on this exact
// layout.
void writeString(cereal::BinaryOutputArchive& archive, const std::string& text) {
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(text.size())));
  archive(cereal::binary_data(text.data(), text.size()));
}

// The string is sized before the bytes are read into it, so an empty id or text reads zero bytes.
std::string readString(BoundedBinaryInputArchive& archive) {
  cereal::size_type size = 0;
  archive(cereal::make_size_tag(size));  // checked against the bytes left
  std::string text(size, '\0');
  archive(cereal::binary_data(text.data(), size));
  return text;
}

// A u64 count of entries of at least `entryBytes` bytes each, checked against
// the bytes left.
uint64_t readCount(BoundedBinaryInputArchive& archive, uint64_t entryBytes) {
  cereal::size_type count = 0;
  archive(cereal::make_size_tag(count));
  archive.requireElements(count, entryBytes);
  return count;
}

}  // namespace

// Field order must match DocSketch::readFrom exactly; the byte table goes last as one
// length-prefixed block.
void DocSketch::writeTo(cereal::BinaryOutputArchive& archive) const {
  archive(_range, _numElements, _numTables, _idsOffset);
  saveNumbers(archive, _data);
}

// Uses the private default constructor, so every field comes from the file and the constructor's
// hashing is skipped.
std::unique_ptr<DocSketch> DocSketch::readFrom(BoundedBinaryInputArchive& archive) {
  std::unique_ptr<DocSketch> sketch(new DocSketch());
  archive(sketch->_range, sketch->_numElements, sketch->_numTables, sketch->_idsOffset);
  const uint64_t n = sketch->_numElements;
  // stride is R + 1, the offsets per table; widened to 64 bits so a range near 2^32 cannot wrap.
  const uint64_t stride = static_cast<uint64_t>(sketch->_range) + 1;
  // Requiring the layout the constructor produces keeps the offset and id regions from overlapping
  // or running past the data.
  if (sketch->_idsOffset != sketch->_numTables * stride) {
    fail("a sketch's ids begin at " + std::to_string(sketch->_idsOffset) + " instead of " +
         std::to_string(sketch->_numTables * stride));
  }
  cereal::size_type size = 0;
  archive(cereal::make_size_tag(size));
  // With the size pinned to L * (R + n + 1), every offset and id read below, and later by
  // getScore, lies inside _data.
  const uint64_t expected = sketchByteSize(sketch->_numTables, sketch->_range, sketch->_numElements);
  if (size != expected) {
    fail("a sketch holds " + std::to_string(size) + " bytes, but " +
         std::to_string(sketch->_numTables) + " tables of range " +
         std::to_string(sketch->_range) + " over " + std::to_string(n) + " vectors need " +
         std::to_string(expected));
  }
  // The tag's size was checked against the expected size just above, before this allocation.
  sketch->_data.resize(size);
  archive(cereal::binary_data(sketch->_data.data(), size));

  // Offsets rise from 0 to n; vector numbers are below n.
  const uint8_t* data = sketch->_data.data();
  // These checks let getScore walk bucket ranges without bounds checks: offsets start at 0, never
  // fall, end at n, and every id indexes the n-entry count buffer.
  for (uint64_t t = 0; t < sketch->_numTables; t++) {
    const uint8_t* offsets = data + t * stride;
    if (offsets[0] != 0 || offsets[sketch->_range] != n) {
      fail("a sketch's table " + std::to_string(t) + " does not cover its " + std::to_string(n) +
           " vectors");
    }
    for (uint64_t b = 0; b < sketch->_range; b++) {
      if (offsets[b + 1] < offsets[b]) {
        fail("a sketch's table " + std::to_string(t) + " has decreasing bucket offsets");
      }
    }
    const uint8_t* ids = data + sketch->_idsOffset + t * n;
    for (uint64_t p = 0; p < n; p++) {
      if (ids[p] >= n) {
        fail("a sketch's table " + std::to_string(t) + " lists vector " +
             std::to_string(ids[p]) + " of " + std::to_string(n));
      }
    }
  }
  return sketch;
}

// Each sketch is preceded by a present byte of 1; readFrom refuses any other value.
void DocSketchArray::writeTo(cereal::BinaryOutputArchive& archive) const {
  archive(_maxDocSize);
  archive(_hashFunction);
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(_sketches.size())));
  for (const auto& sketch : _sketches) {
    archive(uint8_t{1});
    sketch->writeTo(archive);
  }
  saveNumbers(archive, _collisionToSimilarity);
}

// The hash function comes back through cereal's polymorphic loading, so its concrete type is only
// known after the read and is checked here.
std::unique_ptr<DocSketchArray> DocSketchArray::readFrom(BoundedBinaryInputArchive& archive,
                                                         uint32_t inputDim) {
  std::unique_ptr<DocSketchArray> array(new DocSketchArray());
  archive(array->_maxDocSize);
  archive(array->_hashFunction);
  if (!array->_hashFunction) {
    fail("it holds no hash function");
  }
  // Only a FastSRP over the index's dense dimension is accepted, since query vectors of that size
  // are hashed with it.
  const auto* srp = dynamic_cast<const hashing::FastSRP*>(array->_hashFunction.get());
  if (srp == nullptr) {
    fail("its hash function is a " + array->_hashFunction->typeName() + ", not a FastSRP");
  }
  if (srp->inputDim() != inputDim) {
    fail("its hash function reads " + std::to_string(srp->inputDim()) +
         " values, but the dense dimension is " + std::to_string(inputDim));
  }
  // Table count and range come from the loaded hash function, and each sketch must match them
  // below.
  const uint32_t numTables = srp->getNumTables();
  const uint32_t range = srp->getRange();

  // Each sketch takes at least kMinSketchBytes, so a count larger than the remaining bytes allow
  // is refused before the reserve.
  const uint64_t count = readCount(archive, kMinSketchBytes);
  // Internal ids are uint32_t positions in _sketches, so a larger array could not be addressed.
  if (count > std::numeric_limits<uint32_t>::max()) {
    fail(std::to_string(count) + " sketches do not fit 32-bit internal ids");
  }
  array->_sketches.reserve(count);
  for (uint64_t i = 0; i < count; i++) {
    uint8_t present = 0;
    archive(present);
    if (present != 1) {
      fail("sketch " + std::to_string(i) + " is missing");
    }
    auto sketch = DocSketch::readFrom(archive);
    if (sketch->range() != range || sketch->numTables() != numTables) {
      fail("sketch " + std::to_string(i) + " has " + std::to_string(sketch->numTables()) +
           " tables of range " + std::to_string(sketch->range()) + ", but the hash function " +
           std::to_string(numTables) + " of range " + std::to_string(range));
    }
    // Reading a sketch larger than maxDocSize is refused, since addDocument never builds one.
    if (sketch->numElements() > array->_maxDocSize) {
      fail("sketch " + std::to_string(i) + " covers " + std::to_string(sketch->numElements()) +
           " vectors, more than the " + std::to_string(array->_maxDocSize) + " allowed");
    }
    array->_sketches.push_back(std::move(sketch));
  }
  loadNumbers(archive, array->_collisionToSimilarity);
  // getScore indexes this table by a collision count from 0 to numTables, so it needs exactly
  // numTables + 1 entries.
  if (array->_collisionToSimilarity.size() != static_cast<uint64_t>(numTables) + 1) {
    fail("its similarity table has " + std::to_string(array->_collisionToSimilarity.size()) +
         " entries instead of " + std::to_string(static_cast<uint64_t>(numTables) + 1));
  }
  return array;
}

namespace python {

// Field order here is the order readFrom expects, including the present byte before the sketch
// array and the matrix shape before the centroid values.
void PyDocSearch::serializeToFile(const std::string& path) const {
  writeFileReplacing(path, [&](std::ostream& output) {
    cereal::BinaryOutputArchive archive(output);
    archive(_denseDim, _nprobeQuery, _largestInternalId, _numCentroids);
    archive(uint8_t{1});
    _docSketches->writeTo(archive);
    // The centroid matrix is written as rows (denseDim) then columns (numCentroids), as 64-bit
    // values, and readFrom checks them against the header.
    archive(static_cast<int64_t>(_denseDim), static_cast<int64_t>(_numCentroids));
    // Raw float bytes, denseDim * numCentroids values, with no per-value framing.
    archive(cereal::binary_data(_centroids.data(), _centroids.size() * sizeof(float)));
    archive(cereal::make_size_tag(static_cast<cereal::size_type>(_centroidIdToInternalIds.size())));
    for (const auto& ids : _centroidIdToInternalIds) {
      saveNumbers(archive, ids);
    }
    // Map entries are written in unordered_map iteration order; readFrom does not depend on any
    // order, only on ids being distinct.
    archive(cereal::make_size_tag(static_cast<cereal::size_type>(_docIdToDocText.size())));
    for (const auto& [docId, text] : _docIdToDocText) {
      writeString(archive, docId);
      writeString(archive, text);
    }
    archive(cereal::make_size_tag(static_cast<cereal::size_type>(_docIdToInternalId.size())));
    for (const auto& [docId, internalId] : _docIdToInternalId) {
      writeString(archive, docId);
      archive(internalId);
    }
    archive(cereal::make_size_tag(static_cast<cereal::size_type>(_internalIdToDocId.size())));
    for (const std::string& docId : _internalIdToDocId) {
      writeString(archive, docId);
    }
  });
}

// loadSavedFile takes the path and file kind for DocRetrieval files and hands the stream to
// readFrom.
std::unique_ptr<PyDocSearch> PyDocSearch::deserializeFromFile(const std::string& path) {
  return ar::loadSavedFile(path, ar::FileKind::DocRetrieval, readFrom);
}

std::unique_ptr<PyDocSearch> PyDocSearch::readFrom(std::istream& input) {
  BoundedBinaryInputArchive archive(input);
  std::unique_ptr<PyDocSearch> index(new PyDocSearch());
  archive(index->_denseDim, index->_nprobeQuery, index->_largestInternalId,
          index->_numCentroids);
  // Zero values are refused early because checkLoaded relies on numCentroids, and the sketch array
  // check relies on denseDim.
  if (index->_denseDim == 0 || index->_numCentroids == 0) {
    fail("dense dimension " + std::to_string(index->_denseDim) + " and " +
         std::to_string(index->_numCentroids) + " centroids must be positive");
  }
  uint8_t present = 0;
  archive(present);
  if (present != 1) {
    fail("it holds no sketch array");
  }
  // The sketch array's hash function must read denseDim values, so the header is read first.
  index->_docSketches = DocSketchArray::readFrom(archive, index->_denseDim);

  int64_t rows = 0;
  int64_t columns = 0;
  archive(rows, columns);
  if (rows != index->_denseDim || columns != index->_numCentroids) {
    fail("its centroid matrix is " + std::to_string(rows) + " by " + std::to_string(columns) +
         ", not " + std::to_string(index->_denseDim) + " by " +
         std::to_string(index->_numCentroids));
  }
  // Both factors were just matched to uint32_t header fields, so the product fits 64 bits.
  // requireElements then bounds it by the bytes left before the resize allocates.
  const uint64_t values = static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns);
  archive.requireElements(values, sizeof(float));
  index->_centroids.resize(values);
  archive(cereal::binary_data(index->_centroids.data(), values * sizeof(float)));

  // Each list costs at least 8 bytes, so this is the bound used.
  const uint64_t lists = readCount(archive, sizeof(uint64_t));
  if (lists != index->_numCentroids) {
    fail(std::to_string(lists) + " centroid lists for " + std::to_string(index->_numCentroids) +
         " centroids");
  }
  index->_centroidIdToInternalIds.resize(lists);
  for (auto& ids : index->_centroidIdToInternalIds) {
    loadNumbers(archive, ids);
  }

  // Each entry holds two strings, each with at least an 8-byte size tag.
  const uint64_t texts = readCount(archive, 2 * sizeof(uint64_t));
  for (uint64_t i = 0; i < texts; i++) {
    std::string docId = readString(archive);
    std::string text = readString(archive);
    // emplace reports a repeated id, which a map written from one unordered_map cannot contain.
    if (!index->_docIdToDocText.emplace(std::move(docId), std::move(text)).second) {
      fail("a document id appears twice among the texts");
    }
  }
  // Each entry is at least a string size tag plus a 4-byte internal id.
  const uint64_t internalIds = readCount(archive, sizeof(uint64_t) + sizeof(uint32_t));
  for (uint64_t i = 0; i < internalIds; i++) {
    std::string docId = readString(archive);
    uint32_t internalId = 0;
    archive(internalId);
    if (!index->_docIdToInternalId.emplace(std::move(docId), internalId).second) {
      fail("a document id appears twice among the internal ids");
    }
  }
  const uint64_t docIds = readCount(archive, sizeof(uint64_t));
  index->_internalIdToDocId.reserve(docIds);
  for (uint64_t i = 0; i < docIds; i++) {
    index->_internalIdToDocId.push_back(readString(archive));
  }
  // The fields are read independently, so their consistency is only established here, before the
  // index is returned.
  index->checkLoaded();
  return index;
}

// The checks run in order, and the later loops rely on earlier ones: ids must be below the sketch
// count before _internalIdToDocId is indexed.
void PyDocSearch::checkLoaded() const {
  // Only min(2, numCentroids) is accepted. Example: 1 centroid needs nprobe 1, and 5 centroids
  // need 2.
  if (_nprobeQuery != std::min<uint32_t>(2, _numCentroids)) {
    fail("it probes " + std::to_string(_nprobeQuery) + " centroids per vector out of " +
         std::to_string(_numCentroids));
  }
  // The sketch count is the document count; internal ids run from 0 to count - 1, and an empty
  // index stores 0.
  const uint32_t documents = _docSketches->size();
  const uint32_t largest = documents == 0 ? 0 : documents - 1;
  if (_largestInternalId != largest) {
    fail("its largest internal id " + std::to_string(_largestInternalId) + " does not match its " +
         std::to_string(documents) + " sketches");
  }
  for (size_t c = 0; c < _centroidIdToInternalIds.size(); c++) {
    for (uint32_t id : _centroidIdToInternalIds[c]) {
      if (id >= documents) {
        fail("centroid " + std::to_string(c) + " lists internal id " + std::to_string(id) +
             ", but there are " + std::to_string(documents) + " documents");
      }
    }
  }
  // Equal sizes here plus the per-entry check below make the three maps agree exactly. Distinct
  // doc ids that each round-trip through _internalIdToDocId must use distinct internal ids,
  // filling all slots, and every id then has a text.
  if (_docIdToDocText.size() != documents || _docIdToInternalId.size() != documents ||
      _internalIdToDocId.size() != documents) {
    fail(std::to_string(_docIdToDocText.size()) + " texts, " +
         std::to_string(_docIdToInternalId.size()) + " internal ids and " +
         std::to_string(_internalIdToDocId.size()) + " document ids for " +
         std::to_string(documents) + " sketches");
  }
  for (const auto& [docId, internalId] : _docIdToInternalId) {
    if (internalId >= documents || _internalIdToDocId[internalId] != docId ||
        !_docIdToDocText.count(docId)) {
      fail("the document maps disagree on internal id " + std::to_string(internalId));
    }
  }
}

}  // namespace python

}  // namespace velmora::search
