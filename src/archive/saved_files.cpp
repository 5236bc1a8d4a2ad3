#include "archive/saved_files.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <sstream>
#include <string_view>

#include "archive/cereal_archives.hpp"
#include "archive/serialize.hpp"
#include "module/memory.hpp"

namespace velmora::ar {

namespace {

// A pointer or polymorphic type met for the first time in an archive: the
// number 1 with the bit that says a name (or the body) follows.
constexpr uint32_t kFirstNewRecord = 0x80000001;

// The first bytes looked at. A model file's build version string and every
// registered type name fit in them.
constexpr size_t kHeadBytes = 4096;
constexpr uint64_t kMaxNameLength = 256;
// Class versions of model files are small numbers; larger ones are no header.
constexpr uint32_t kMaxModelClassVersion = 64;

constexpr std::string_view kTreeTypePrefix = "velmora::ar::";

uint32_t u32At(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

uint64_t u64At(const std::string& bytes, size_t offset) {
  uint64_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

// The u64 length at `offset` and the text after it, when the whole text is
// in `head`, is 1 to `maxLength` bytes long and (when `printable`) is
// printable ASCII.
std::optional<std::string_view> lengthPrefixedText(const std::string& head, size_t offset,
                                                   uint64_t maxLength, bool printable) {
  if (head.size() < offset + sizeof(uint64_t)) {
    return std::nullopt;
  }
  const uint64_t length = u64At(head, offset);
  const size_t start = offset + sizeof(uint64_t);
  if (length == 0 || length > maxLength || head.size() - start < length) {
    return std::nullopt;
  }
  std::string_view text(head.data() + start, length);
  if (printable) {
    for (char c : text) {
      if (c < 0x20 || c > 0x7e) {
        return std::nullopt;
      }
    }
  }
  return text;
}

// The type name of the first polymorphic record of an archive, when one
// starts at `offset`.
std::optional<std::string_view> firstTypeName(const std::string& head, size_t offset) {
  if (head.size() < offset + sizeof(uint32_t) || u32At(head, offset) != kFirstNewRecord) {
    return std::nullopt;
  }
  return lengthPrefixedText(head, offset + sizeof(uint32_t), kMaxNameLength, true);
}

struct ModelHeader {
  uint32_t classVersion;
  size_t end;  // offset of the first byte after the header
};

// A model file's header at `offset`: the class version, then the build
// version string.
std::optional<ModelHeader> modelHeaderAt(const std::string& head, size_t offset) {
  if (head.size() < offset + sizeof(uint32_t)) {
    return std::nullopt;
  }
  const uint32_t classVersion = u32At(head, offset);
  if (classVersion > kMaxModelClassVersion) {
    return std::nullopt;
  }
  // Any length that fits in the head: the build version's own test bounds it.
  auto build = lengthPrefixedText(head, offset + sizeof(uint32_t), head.size(), false);
  if (!build || !isPlausibleBuildVersion(std::string(*build))) {
    return std::nullopt;
  }
  return ModelHeader{classVersion, offset + sizeof(uint32_t) + sizeof(uint64_t) + build->size()};
}

bool startsTree(const std::string& head, size_t offset) {
  auto name = firstTypeName(head, offset);
  return name && name->starts_with(kTreeTypePrefix);
}

// Whether the bytes from `offset` to the end of `head` (the end of the file)
// are the beginning of a tree's first record, cut before its type name ends:
// the record's number, the name's length and the first letters of a tree's
// type name, as far as each is there (nothing at all, too).
bool endsInTreeStart(const std::string& head, size_t offset) {
  std::string_view rest = std::string_view(head).substr(offset);
  // The record's number, as far as it is there.
  const size_t recordBytes = std::min(rest.size(), sizeof(kFirstNewRecord));
  if (std::memcmp(rest.data(), &kFirstNewRecord, recordBytes) != 0) {
    return false;
  }
  rest.remove_prefix(recordBytes);
  // The length's low bytes, as far as they are there.
  const size_t lengthBytes = std::min(rest.size(), sizeof(uint64_t));
  uint64_t length = 0;
  std::memcpy(&length, rest.data(), lengthBytes);
  rest.remove_prefix(lengthBytes);
  if (length > kMaxNameLength ||
      (lengthBytes == sizeof(uint64_t) && (length == 0 || rest.size() >= length))) {
    return false;  // no name's length, or the whole name is there (startsTree)
  }
  const size_t compared = std::min(rest.size(), kTreeTypePrefix.size());
  return rest.substr(0, compared) == kTreeTypePrefix.substr(0, compared);
}

// The dense document index file: four u32 fields, then its sketch array
// (present byte 1, document size 255) whose hash function is a FastSRP.
bool isDocumentIndex(const std::string& head) {
  constexpr size_t kSketches = 4 * sizeof(uint32_t);
  constexpr std::string_view kHashName = "velmora::hashing::FastSRP";
  if (head.size() < kSketches + 2) {
    return false;
  }
  if (static_cast<uint8_t>(head[kSketches]) != 1 ||
      static_cast<uint8_t>(head[kSketches + 1]) != 255) {
    return false;
  }
  auto name = firstTypeName(head, kSketches + 2);
  return name && *name == kHashName;
}

bool endOfData(const std::exception& error) {
  const std::string_view message = error.what();
  return message.starts_with("Failed to read ") ||
         message.find(" remain in the stream") != std::string_view::npos;
}

bool holds(const Archive& root, const char* key) { return root.contains(key); }

std::optional<FileKind> kindOfModelTree(const Archive& root) {
  if (holds(root, "type")) {
    try {
      if (root.getAs<std::string>("type").starts_with("qvm_")) {
        return FileKind::QuorumVectorModel;
      }
    } catch (const std::exception&) {
      // A type that is no text: no QuorumVectorModel.
    }
  }
  if (holds(root, "computations") && holds(root, "losses")) {
    return FileKind::EngineModel;
  }
  return std::nullopt;
}

std::optional<FileKind> kindOfBareTree(const Archive& root) {
  if (holds(root, "ner_backend_model")) {
    return FileKind::NerModel;
  }
  if (holds(root, "mach_sampling_threshold") || (holds(root, "state") && holds(root, "model") &&
                                                 holds(root, "id_to_buckets"))) {
    return FileKind::MachRetriever;
  }
  if (holds(root, "max_docs_to_score")) {
    return FileKind::InvertedIndex;
  }
  if (holds(root, "models") && holds(root, "indexes")) {
    return FileKind::PretrainedBase;
  }
  if (holds(root, "query_to_docs_map_type")) {
    return FileKind::FinetunableRetrieverMetadata;
  }
  if (holds(root, "doc_index") && holds(root, "query_to_docs")) {
    return FileKind::FinetunableRetrieverState;
  }
  if (holds(root, "config") && holds(root, "shard_size")) {
    return FileKind::ShardedRetrieverMetadata;
  }
  if (holds(root, "key_to_values")) {
    return FileKind::IdMap;
  }
  return std::nullopt;
}

// Reads the tree that starts at `offset` and names its kind from the keys of
// its root.
void recogniseTree(std::istream& input, std::streampos start, size_t offset, bool afterModelHeader,
                   Recognition& found) {
  ArchivePtr root;
  try {
    input.clear();
    input.seekg(start + static_cast<std::streamoff>(offset));
    root = deserialize(input);
  } catch (const cereal::Exception& error) {
    found.endsEarly = endOfData(error);
    return;
  } catch (const std::bad_alloc&) {
    // Says nothing of the bytes: a large genuine file may meet it.
    found.unfinished = true;
    return;
  } catch (const std::exception&) {
    return;
  }
  if (root->type() != "Map") {
    return;
  }
  found.kind = afterModelHeader ? kindOfModelTree(*root) : kindOfBareTree(*root);
}

Recognition recognise(std::istream& input) {
  Recognition found;
  const std::streampos start = input.tellg();
  std::string head(kHeadBytes, '\0');
  input.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(input.gcount()));
  if (head.empty()) {
    found.empty = true;
    return found;
  }
  if (start == std::streampos(-1)) {
    return found;  // no way back to the start: the head alone cannot tell more
  }

  if (isDocumentIndex(head)) {
    found.kind = FileKind::DocRetrieval;
    return found;
  }
  if (auto name = firstTypeName(head, 0)) {
    if (name->starts_with(kTreeTypePrefix)) {
      found.bareTree = true;
      recogniseTree(input, start, 0, false, found);
    } else if (*name == "velmora::kesh::DyadicModel" || *name == "velmora::kesh::ContextualModel") {
      found.kind = FileKind::GenerativeModel;
    }
    return found;
  }
  if (auto header = modelHeaderAt(head, 0)) {
    found.modelHeader = true;
    if (startsTree(head, header->end)) {
      found.treeAfterHeader = true;
      recogniseTree(input, start, header->end, true, found);
    } else if (head.size() < kHeadBytes && endsInTreeStart(head, header->end)) {
      found.treeAfterHeader = true;
      found.endsEarly = true;
    } else if (header->classVersion <= 5) {
      // Older layouts hold a class graph after the header.
      found.kind = FileKind::OlderModel;
    }
    return found;
  }
  // A seismic model: its base record's class version 0, the model's pointer
  // record, then the model's own header.
  if (head.size() >= 2 * sizeof(uint32_t) && u32At(head, 0) == 0 &&
      u32At(head, sizeof(uint32_t)) == kFirstNewRecord && modelHeaderAt(head, 2 * sizeof(uint32_t))) {
    found.kind = FileKind::SeismicModel;
  }
  return found;
}

bool isModelKind(FileKind kind) {
  return kind == FileKind::QuorumVectorModel || kind == FileKind::EngineModel;
}

// Kinds whose bytes carry no mark of their own (the document index is known
// by a few of its fields, which damage can change too): a failure may be a
// damaged file of the kind as well as another file, so the loader's reason
// stays in the message.
bool carriesNoMark(FileKind kind) {
  return kind == FileKind::DWTAHashFunction || kind == FileKind::MachIndex ||
         kind == FileKind::KeshDataset || kind == FileKind::DocRetrieval;
}

// The document index file is read by the serialisation library alone, and
// the message of its reader (a file that ends early says how many bytes it
// lacked) is what callers of that file format have always seen.
bool keepsReaderMessage(FileKind kind) { return kind == FileKind::DocRetrieval; }

bool isBareTreeKind(FileKind kind) {
  switch (kind) {
    case FileKind::MachRetriever:
    case FileKind::InvertedIndex:
    case FileKind::NerModel:
    case FileKind::PretrainedBase:
    case FileKind::FinetunableRetrieverMetadata:
    case FileKind::FinetunableRetrieverState:
    case FileKind::ShardedRetrieverMetadata:
    case FileKind::IdMap:
      return true;
    default:
      return false;
  }
}

// A reader error: the bytes could not be followed as the loader's layout.
bool isReaderError(const std::exception& error) {
  return dynamic_cast<const cereal::Exception*>(&error) != nullptr ||
         std::string_view(error.what()) == "Deserialization resulted in null archive.";
}

// Throws the clear error, of the broad kind of `cause`, with `cause` (the
// exception being handled) nested in it.
[[noreturn]] void throwWrongFile(const std::exception& cause, const std::string& message) {
  if (dynamic_cast<const std::runtime_error*>(&cause) != nullptr) {
    std::throw_with_nested(WrongFileError<std::runtime_error>(message));
  }
  std::throw_with_nested(WrongFileError<std::invalid_argument>(message));
}

// The reader's message without the advice the serialisation library adds
// for its own users (how to register a type), which tells a damaged file's
// owner nothing.
std::string readerDetail(const std::exception& cause) {
  std::string text = cause.what();
  const size_t advice = text.find("\nMake sure your type is registered");
  if (advice != std::string::npos) {
    text.erase(advice);
  }
  return text;
}

std::string withReason(const std::string& detail, const std::exception& cause) {
  std::string text = detail;
  if (!text.empty()) {
    text += " ";
  }
  return text + "(" + readerDetail(cause) + ")";
}

// Where the failed bytes came from: a file (named in messages) or bytes in
// memory such as a pickled state.
struct Source {
  const std::string* path;  // null for bytes in memory
  std::function<Recognition()> recognise;

  std::string message(FileKind expected, const std::string& detail) const {
    if (path != nullptr) {
      return wrongFileMessage(*path, expected, detail);
    }
    return "The data being loaded is not " + describeKind(expected) +
           (detail.empty() ? "" : ": " + detail) + ".";
  }
};

[[noreturn]] void rethrowForSource(const Source& source, FileKind expected,
                                   const std::exception& error) {
  const Recognition found = source.recognise();
  if (found.unfinished) {
    throw;  // nothing is known of the bytes: they may well be of the kind
  }
  if (found.kind && !mayBeOfKind(*found.kind, expected)) {
    throwWrongFile(error, source.message(expected, "it holds " + describeKind(*found.kind)));
  }
  // Only a genuine file of another format version deserves the version
  // message. The number before a model's build version says which layout
  // follows, and no layout under a number that a loader refuses is an archive
  // tree (trees came with the current numbers): a tree there, or a file that
  // ends inside the header's first record, is cut short or damaged.
  if (isModelKind(expected) && found.treeAfterHeader &&
      dynamic_cast<const SavedVersionMismatch*>(&error) != nullptr) {
    throwWrongFile(error, source.message(expected, "it is cut short or damaged"));
  }
  if (keepsReaderMessage(expected) && isReaderError(error)) {
    // Callers of the document index match the reader's own words ("Failed
    // to read ..."): they come first, the file after them.
    const std::string where =
        source.path != nullptr ? "the file '" + *source.path + "'" : "the data being loaded";
    throwWrongFile(error, readerDetail(error) + " (" + where + " is cut short or is not " +
                              describeKind(expected) + (source.path != nullptr ? " file)" : ")"));
  }
  const std::string cutOrDamaged = withReason("it is cut short or damaged", error);
  // A file of the expected kind (or with a model file's header) that its
  // loader refuses is damaged, whether the reader could not follow it or
  // what it read made no object ("Map contains no value for key ..."): the
  // message names the file, the loader's words follow. Only a file of
  // another format version keeps the version message.
  const bool ofAnotherVersion = dynamic_cast<const SavedVersionMismatch*>(&error) != nullptr;
  if (found.kind || (isModelKind(expected) && found.modelHeader)) {
    if (ofAnotherVersion) {
      throw;
    }
    throwWrongFile(error, source.message(expected, cutOrDamaged));
  }
  if (isModelKind(expected)) {
    if (source.path != nullptr) {
      std::throw_with_nested(NotAModelFile(*source.path));
    }
    std::throw_with_nested(NotAModelFile());
  }
  if (found.empty) {
    throwWrongFile(error, source.message(expected,
                                           carriesNoMark(expected)
                                               ? withReason("it is empty", error)
                                               : std::string("it is empty")));
  }
  if (found.endsEarly && found.bareTree && isBareTreeKind(expected)) {
    throwWrongFile(error, source.message(expected, cutOrDamaged));
  }
  if (carriesNoMark(expected)) {
    std::string message = source.message(expected, "");
    message.pop_back();  // the full stop goes after the reason
    throwWrongFile(error, message + " " + withReason("", error) + ".");
  }
  throwWrongFile(error, source.message(expected, ""));
}

}  // namespace

std::string describeKind(FileKind kind) {
  switch (kind) {
    case FileKind::QuorumVectorModel:
      return "a QuorumVectorModel";
    case FileKind::EngineModel:
      return "an nn.Model";
    case FileKind::OlderModel:
      return "a velmora model of an older version";
    case FileKind::MachRetriever:
      return "a MachRetriever";
    case FileKind::InvertedIndex:
      return "an InvertedIndex";
    case FileKind::NerModel:
      return "an NER model";
    case FileKind::PretrainedBase:
      return "a PretrainedBase";
    case FileKind::GenerativeModel:
      return "a GenerativeModel";
    case FileKind::SeismicModel:
      return "a seismic model";
    case FileKind::SeismicEmbedding:
      return "a SeismicEmbedding";
    case FileKind::SeismicClassifier:
      return "a SeismicClassifier";
    case FileKind::DocRetrieval:
      return "a DocRetrieval index";
    case FileKind::FinetunableRetriever:
      return "a FinetunableRetriever save directory";
    case FileKind::FinetunableRetrieverMetadata:
      return "a FinetunableRetriever's metadata";
    case FileKind::FinetunableRetrieverState:
      return "a FinetunableRetriever";
    case FileKind::ShardedRetrieverMetadata:
      return "a ShardedRetriever's metadata";
    case FileKind::IdMap:
      return "an id map";
    case FileKind::DWTAHashFunction:
      return "a DWTA hash function";
    case FileKind::MachIndex:
      return "a MachIndex";
    case FileKind::KeshDataset:
      return "a KeshDataset";
  }
  return "an unknown kind of object";
}

bool mayBeOfKind(FileKind found, FileKind expected) {
  if (found == expected) {
    return true;
  }
  if (found == FileKind::SeismicModel) {
    return expected == FileKind::SeismicEmbedding || expected == FileKind::SeismicClassifier;
  }
  if (found == FileKind::OlderModel) {
    return isModelKind(expected);
  }
  if (found == FileKind::FinetunableRetrieverState) {
    return expected == FileKind::FinetunableRetriever;
  }
  return false;
}

Recognition recogniseSavedBytes(std::istream& input) noexcept {
  try {
    return recognise(input);
  } catch (...) {
    // The bytes' own faults are caught where the tree is read.
    return Recognition{.unfinished = true};
  }
}

Recognition recogniseSavedFile(const std::string& path) noexcept {
  try {
    std::ifstream file(path, std::ios_base::in | std::ios_base::binary);
    if (!file.is_open()) {
      return Recognition{.unfinished = true};
    }
    return recognise(file);
  } catch (...) {
    return Recognition{.unfinished = true};
  }
}

HoldsOtherKind::HoldsOtherKind(FileKind expected, FileKind held)
    : std::invalid_argument("The data being loaded is not " + describeKind(expected) +
                            ": it holds " + describeKind(held) + "."),
      _held(held) {}

std::string wrongFileMessage(const std::string& path, FileKind expected,
                             const std::string& detail) {
  std::string message = expected == FileKind::FinetunableRetriever
                            ? "The path '" + path + "' is not " + describeKind(expected)
                            : "The file '" + path + "' is not " + describeKind(expected) + " file";
  if (!detail.empty()) {
    message += ": " + detail;
  }
  return message + ".";
}

namespace {

[[noreturn]] void rethrowFor(const Source& source, FileKind expected) {
  try {
    throw;
  } catch (const WrongFile&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const MemoryRefused& error) {
    // What the bytes ask for may be genuine: the file is named beside the
    // refusal, not called damaged.
    const std::string where =
        source.path != nullptr ? "The file '" + *source.path + "'" : "The data being loaded";
    std::throw_with_nested(WrongFileError<MemoryRefused>(
        std::string(error.what()) + " " + where +
        " asks for it: it is damaged or needs more memory than this process can obtain."));
  } catch (const HoldsOtherKind& error) {
    throwWrongFile(error, source.message(expected, "it holds " + describeKind(error.held())));
  } catch (const std::exception& error) {
    rethrowForSource(source, expected, error);
  }
}

}  // namespace

void rethrowForFile(const std::string& path, FileKind expected) {
  rethrowFor(Source{&path, [&path] { return recogniseSavedFile(path); }}, expected);
}

void rethrowForBytes(const char* data, size_t size, FileKind expected) {
  rethrowFor(Source{nullptr,
                    [data, size] {
                      try {
                        // A copy: the recogniser goes back and forth in the bytes.
                        std::istringstream input(std::string(data, size));
                        return recogniseSavedBytes(input);
                      } catch (const std::bad_alloc&) {
                        return Recognition{.unfinished = true};
                      }
                    }},
             expected);
}

}  // namespace velmora::ar
