#pragma once

// Loading a saved file of a known kind with a clear refusal of every other
// file. `loadSavedFile` runs a loader on the file; when the loader fails, the
// file's first bytes (and, for archive trees, the keys of the root) tell
// what the file is, and the failure becomes one message that names the path:
//
//   The file '<path>' is not a MachRetriever file: it holds a QuorumVectorModel.
//   The file '<path>' is not a MachRetriever file: it is empty.
//   The file '<path>' is not a MachRetriever file.
//
// A file that is of the expected kind (or begins with a model file's header)
// and that its loader refuses is cut short or damaged, whether the reader
// could not follow the stream or what it read made no object:
//
//   The file '<path>' is not a MachRetriever file: it is cut short or damaged (<loader's error>).
//
// (the serialisation library's advice to its own users is left out of the
// loader's error). Only a file of another format version keeps the loader's
// own error (SavedVersionMismatch), and so does a file whose kind could not
// be told for want of memory or because it could not be read again. A file
// that asks for more memory than the process can spare may be genuine: the
// refusal names it without calling it damaged. The loader's error is nested in the
// new one (Python shows it as the cause), and the new error is a
// std::runtime_error when the loader's was one, a std::invalid_argument
// otherwise. Model files (QuorumVectorModel, nn.Model) keep their own
// refusal of bytes that are no model: module/files.hpp NotAModelFile. Their
// loaders' refusal of a format version (SavedVersionMismatch) stands only for
// a file that can be of that version: one whose header is followed by an
// archive tree, whole or cut, or by nothing is cut short or damaged.
//
// Light: no cereal here. The recogniser lives in saved_files.cpp.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "module/files.hpp"

namespace velmora::ar {

// The kinds of saved file this library writes and reads.
enum class FileKind : uint8_t {
  QuorumVectorModel,
  EngineModel,  // kesh::Model, nn.Model in Python
  OlderModel,   // a QuorumVectorModel or nn.Model of an older layout
  MachRetriever,
  InvertedIndex,
  NerModel,
  PretrainedBase,
  GenerativeModel,
  SeismicModel,  // either of the two below, as far as the first bytes tell
  SeismicEmbedding,
  SeismicClassifier,
  DocRetrieval,
  FinetunableRetriever,  // its save directory
  FinetunableRetrieverMetadata,
  FinetunableRetrieverState,  // the bytes of a pickled FinetunableRetriever
  ShardedRetrieverMetadata,
  IdMap,
  DWTAHashFunction,
  MachIndex,
  KeshDataset,
};

// The kind with its article, as messages say it ("a MachRetriever",
// "an InvertedIndex").
std::string describeKind(FileKind kind);

// Whether a file recognised as `found` may be one of `expected` (a seismic
// model of either class, a model of an older layout).
bool mayBeOfKind(FileKind found, FileKind expected);

// What the bytes of a stream say about themselves.
struct Recognition {
  bool empty = false;
  // Set when the bytes say what they are.
  std::optional<FileKind> kind;
  // The bytes begin with a model file's header (class version, build
  // version string).
  bool modelHeader = false;
  // The bytes begin with an archive tree of their own (no header).
  bool bareTree = false;
  // A model header is followed by an archive tree, whole or cut inside its
  // first record, or by nothing at all.
  bool treeAfterHeader = false;
  // The tree after the start stops before its end.
  bool endsEarly = false;
  // Reading stopped for a reason other than the bytes (memory ran out, the
  // file could not be opened again): they may be of any kind.
  bool unfinished = false;
};

// Reads `input` from its current position to its end and says what it is.
// Never throws (a failure to read says nothing but `unfinished`).
Recognition recogniseSavedBytes(std::istream& input) noexcept;

// The same for the file at `path`.
Recognition recogniseSavedFile(const std::string& path) noexcept;

// Thrown by a loader that finds in the bytes themselves that they are a
// saved object of another kind (without a path: the caller adds it).
class HoldsOtherKind : public std::invalid_argument {
 public:
  HoldsOtherKind(FileKind expected, FileKind held);
  FileKind held() const { return _held; }

 private:
  FileKind _held;
};

// Marks the errors below: they already name the file.
class WrongFile {
 public:
  virtual ~WrongFile() = default;
};

// "The file '<path>' is not <kind> file", then ": <detail>" when `detail` is
// not empty, then "."; for the kinds that are directories, "The path '<path>'
// is not <kind>".
std::string wrongFileMessage(const std::string& path, FileKind expected,
                             const std::string& detail);

// A file that is not of the kind its loader reads.
template <class Base>
class WrongFileError : public Base, public WrongFile {
 public:
  explicit WrongFileError(const std::string& message) : Base(message) {}
};

// Turns `error`, thrown by the loader of `expected` on the file at `path`,
// into the clear error described at the top, nested around `error`. Called
// inside the handler that caught `error`. Errors that already name their
// file (WrongFile, and NotAModelFile with its path) and std::bad_alloc are
// rethrown as they are; a MemoryRefused (module/memory.hpp) stays one, its
// message followed by "The file '<path>' asks for it: it is damaged or needs
// more memory than this process can obtain."
[[noreturn]] void rethrowForFile(const std::string& path, FileKind expected);

// The same for a loader of bytes in memory (a pickled state): the messages
// say "The data being loaded is not <kind>" instead of naming a file.
[[noreturn]] void rethrowForBytes(const char* data, size_t size, FileKind expected);

// Opens `path` (binary; "Unable to open input file" errors as
// openInputFile gives them) and returns `load(stream)`; a failure of `load`
// goes through rethrowForFile.
template <class Load>
auto loadSavedFile(const std::string& path, FileKind expected, Load&& load) {
  std::ifstream file = openInputFile(path, std::ios_base::binary);
  try {
    return std::forward<Load>(load)(static_cast<std::istream&>(file));
  } catch (...) {
    rethrowForFile(path, expected);
  }
}

}  // namespace velmora::ar
