#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hashing/hash_function.hpp"
#include "hashing/legacy_serialization.hpp"

namespace velmora::hashing {

// Densified winner-take-all hashing. Random permutations assign the input
// positions to bins; a bin hashes to the offset, within the bin, of its
// largest value. For each table, hashesPerTable of those winners are
// concatenated into a single value below 2^(hashesPerTable * log2(binsize)).
class DWTAHashFunction final : public HashFunction {
 public:
  // rangePow must equal hashesPerTable * log2(binsize) (the hashes fill exactly
  // that range); binsize must be a power of two. Without a permutation count,
  // ceil(numHashes * binsize / inputDim) permutations are used.
  DWTAHashFunction(uint32_t inputDim, uint32_t hashesPerTable, uint32_t numTables,
                   uint32_t rangePow, uint32_t binsize, std::optional<uint32_t> permutations,
                   uint32_t seed);

  // Reads the map written by toArchive; checks that its sizes agree.
  explicit DWTAHashFunction(const ar::Archive& archive);
  static std::shared_ptr<DWTAHashFunction> fromArchive(const ar::Archive& archive);

  void hashSparse(const uint32_t* indices, const float* values, uint32_t length,
                  uint32_t* output) const final;
  void hashDense(const float* values, uint32_t dim, uint32_t* output) const final;

  // hashDense of `count` rows of inputDim values each, `stride` floats apart;
  // the hash of row r for table t goes to output[r * rowStep + t * tableStep]
  // (rowStep numTables and tableStep 1 give the layout of hashDense). Several
  // rows are hashed side by side in vector lanes; the hashes are those of
  // hashDense.
  void hashDenseRows(const float* rows, uint64_t count, uint64_t stride, uint32_t* output,
                     uint64_t rowStep, uint64_t tableStep) const;

  std::unique_ptr<HashFunction> cloneWithNewSeed() const final;
  ar::ArchivePtr toArchive() const final;
  std::string typeName() const final { return "DWTA"; }

  // The legacy binary form, also the Python file and pickle form.
  void save(const std::string& path) const;
  static std::shared_ptr<DWTAHashFunction> load(const std::string& path);
  void saveToStream(std::ostream& output) const;
  static std::shared_ptr<DWTAHashFunction> loadFromStream(std::istream& input);

  uint32_t hashesPerTable() const { return _hashesPerTable; }
  uint32_t inputDim() const { return _inputDim; }
  uint32_t binsize() const { return _binsize; }
  uint32_t logBinsize() const { return _logBinsize; }
  uint32_t permutations() const { return _permutations; }
  const std::vector<uint32_t>& binMap() const { return _binMap; }
  const std::vector<uint32_t>& positions() const { return _positions; }

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
  DWTAHashFunction() = default;

  void buildLayout(uint32_t seed);
  // Refuses field combinations that would make hashing read or write out of
  // bounds, then derives the bin lists; run after every load.
  void finishLoad();
  void checkConsistency() const;
  // The entries of binMap and positions regrouped by bin, each bin's entries
  // in the order hashing meets them (permutation, then input position), so a
  // bin's winner is found in one pass over its own entries.
  void buildBinLists();
  void compactWinners(const uint32_t* winners, uint32_t* output) const;

  uint32_t _hashesPerTable = 0;
  uint32_t _numHashes = 0;
  uint32_t _inputDim = 0;
  uint32_t _binsize = 0;
  uint32_t _logBinsize = 0;
  uint32_t _permutations = 0;
  std::vector<uint32_t> _binMap;
  std::vector<uint32_t> _positions;
  uint32_t _randDoubleHashSeed = 0;
  // Derived from binMap and positions, never saved: bin b's entries are
  // _binInputs[_binStarts[b] .. _binStarts[b + 1]) with their in-bin
  // positions beside them.
  std::vector<uint32_t> _binStarts;
  std::vector<uint32_t> _binInputs;
  std::vector<uint32_t> _binPositions;
};

}  // namespace velmora::hashing
