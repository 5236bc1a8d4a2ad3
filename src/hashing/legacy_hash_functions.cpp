// The old cereal byte forms of the hash functions and the names under which
// old model files registered them. The names and field orders are part of
// saved files: never change them.

#include "archive/cereal_archives.hpp"

#include <istream>
#include <ostream>

#include "archive/saved_files.hpp"
#include "hashing/dwta.hpp"
#include "hashing/fast_srp.hpp"
#include "hashing/legacy_io.hpp"
#include "hashing/minhash.hpp"
#include "module/files.hpp"
#include "module/staged_save.hpp"

namespace velmora::hashing {

using legacy::loadNumbers;
using legacy::saveNumbers;

// The shape fields go out in one call in this fixed order, then the two index arrays, then the
// seed. loadBody reads the same order, so the two must always change together.
template <class Archive>
void DWTAHashFunction::saveBody(Archive& archive) const {
  archive(_numTables, _range, _hashesPerTable, _numHashes, _inputDim, _binsize, _logBinsize,
          _permutations);
  saveNumbers(archive, _binMap);
  saveNumbers(archive, _positions);
  archive(_randDoubleHashSeed);
}

template <class Archive>
void DWTAHashFunction::loadBody(Archive& archive) {
  // Every field is overwritten from the file, since loadFromStream starts from a
  // default-constructed object; finishLoad runs only after all of them are read.
  archive(_numTables, _range, _hashesPerTable, _numHashes, _inputDim, _binsize, _logBinsize,
          _permutations);
  loadNumbers(archive, _binMap);
  loadNumbers(archive, _positions);
  archive(_randDoubleHashSeed);
  finishLoad();
}

// Defines the two save and two load overloads; each forwards to the body templates above, which
// instantiates them in this file.
VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(DWTAHashFunction)

void DWTAHashFunction::saveToStream(std::ostream& output) const {
  // cereal dispatches to the BinaryOutputArchive save overload, which writes through saveBody.
  cereal::BinaryOutputArchive archive(output);
  archive(*this);
}

std::shared_ptr<DWTAHashFunction> DWTAHashFunction::loadFromStream(std::istream& input) {
  // Only the bounded readers have load overloads, so this is the reader that the stream form is
  // read with.
  serialization::BoundedBinaryInputArchive archive(input);
  std::shared_ptr<DWTAHashFunction> function(new DWTAHashFunction());
  archive(*function);
  return function;
}

void DWTAHashFunction::save(const std::string& path) const {
  // The byte form written here is the same one that loadFromStream reads back.
  writeFileReplacing(path, [this](std::ostream& output) { saveToStream(output); });
}

std::shared_ptr<DWTAHashFunction> DWTAHashFunction::load(const std::string& path) {
  // The file kind is passed together with the stream reader, and the result of loadFromStream is
  // returned.
  return ar::loadSavedFile(path, ar::FileKind::DWTAHashFunction,
                           [](std::istream& input) { return loadFromStream(input); });
}

template <class Archive>
void FastSRP::saveBody(Archive& archive) const {
  // Unlike DWTAHashFunction, the seed sits among the scalar fields before the arrays, and the
  // random bits come as a third array.
  archive(_numTables, _range, _hashesPerTable, _numHashes, _logNumHashes, _inputDim, _binsize,
          _permutations, _randDoubleHashSeed);
  saveNumbers(archive, _binMap);
  saveNumbers(archive, _positions);
  saveNumbers(archive, _randBits);
}

template <class Archive>
void FastSRP::loadBody(Archive& archive) {
  archive(_numTables, _range, _hashesPerTable, _numHashes, _logNumHashes, _inputDim, _binsize,
          _permutations, _randDoubleHashSeed);
  loadNumbers(archive, _binMap);
  loadNumbers(archive, _positions);
  loadNumbers(archive, _randBits);
  // Runs after every field is read, so it sees the complete saved state.
  checkConsistency();
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(FastSRP)

template <class Archive>
void DensifiedMinHash::saveBody(Archive& archive) const {
  // Only the shape and the seed are stored; hashSparse derives everything else from these fields.
  archive(_numTables, _range, _hashesPerTable, _numHashes, _binsize, _seed);
}

template <class Archive>
void DensifiedMinHash::loadBody(Archive& archive) {
  archive(_numTables, _range, _hashesPerTable, _numHashes, _binsize, _seed);
  // Rejects a file whose stored numHashes or bin size disagrees with hashesPerTable times
  // numTables.
  checkConsistency();
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(DensifiedMinHash)

// Each tabulation hash is its seed and its 2048 words, with no count before
// the words.
template <class Archive>
void MinHash::saveBody(Archive& archive) const {
  archive(_numTables, _range, _hashesPerTable, _numHashes);
  // A single size tag counts the tabulation hashes; loadBody reads it back before the entries.
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(_hashFunctions.size())));
  for (const TabulationHash& hash : _hashFunctions) {
    archive(hash.seed());
    archive(cereal::binary_data(hash.words().data(), sizeof(TabulationHash::Words)));
  }
}

template <class Archive>
void MinHash::loadBody(Archive& archive) {
  archive(_numTables, _range, _hashesPerTable, _numHashes);
  cereal::size_type count = 0;
  archive(cereal::make_size_tag(count));
  // Runs before reserve, so a count read from the file is checked against the bytes each entry
  // takes (a seed plus its words) before memory is set aside.
  archive.requireElements(count, sizeof(uint32_t) + sizeof(TabulationHash::Words));
  _hashFunctions.clear();
  _hashFunctions.reserve(count);
  // One buffer is reused for every entry; the TabulationHash constructor copies it into its own
  // table.
  TabulationHash::Words words;
  for (cereal::size_type i = 0; i < count; i++) {
    uint32_t seed = 0;
    archive(seed);
    archive(cereal::binary_data(words.data(), sizeof(words)));
    _hashFunctions.emplace_back(seed, words);
  }
  // Rejects a file whose number of tabulation hashes differs from hashesPerTable times numTables.
  checkConsistency();
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(MinHash)

}  // namespace velmora::hashing

// These strings are the names that old files store for polymorphic pointers; the relations let
// cereal load each class through a HashFunction pointer.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::hashing::DWTAHashFunction,
                               "velmora::hashing::DWTAHashFunction")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::hashing::FastSRP, "velmora::hashing::FastSRP")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::hashing::DensifiedMinHash,
                               "velmora::hashing::DensifiedMinHash")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::hashing::MinHash, "velmora::hashing::MinHash")

CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::hashing::HashFunction,
                                     velmora::hashing::DWTAHashFunction)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::hashing::HashFunction, velmora::hashing::FastSRP)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::hashing::HashFunction,
                                     velmora::hashing::DensifiedMinHash)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::hashing::HashFunction, velmora::hashing::MinHash)
