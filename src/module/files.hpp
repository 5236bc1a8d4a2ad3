#pragma once

#include <cstdint>
#include <fstream>
#include <ios>
#include <stdexcept>
#include <string>

namespace velmora {

// The messages of a file that cannot be opened: "Unable to open input file
// '<path>'" (or output file), followed by ": <the system's reason>" when
// `error`, an errno value, is not 0.
std::string inputFileError(const std::string& path, int error);
std::string outputFileError(const std::string& path, int error);

// Opens `path` for reading (the input flag is added to `mode`); throws
// std::runtime_error inputFileError when it cannot, also when `path` is a
// directory ("Is a directory").
std::ifstream openInputFile(const std::string& path,
                            std::ios_base::openmode mode = std::ios_base::in);

// Opens `path` for writing, creating or truncating it (the output flag is
// added to `mode`); throws std::runtime_error outputFileError when it
// cannot. It truncates `path` at once: saves of a user's file go through
// module/staged_save.hpp instead.
std::ofstream openOutputFile(const std::string& path,
                             std::ios_base::openmode mode = std::ios_base::out);

// What a load throws when the bytes it reads are no saved model of this
// library at all (their build version string is missing or cannot be one).
class NotAModelFile : public std::invalid_argument {
 public:
  // The message names no file.
  NotAModelFile();
  // The message names the file at `path`.
  explicit NotAModelFile(const std::string& path);
};

// What checkSavedVersion throws for a saved object of another format
// version: the fixed "The model you are loading is not compatible ..."
// message. Loaders of files tell it from their other errors (a cut file whose
// header names a number the loader refuses is no file of another version).
class SavedVersionMismatch : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Whether `text` can be the build version a model file was written with: 1
// to 1024 printable ASCII characters (space to '~'), whatever they say, as
// the recogniser of saved files reads model headers. The build version is a
// label, never a condition for loading: this only tells a header from bytes
// that were never one.
bool isPlausibleBuildVersion(const std::string& text);

// Refuses a saved object whose format version number differs from the
// current one, with a message naming both build versions (cut before '+').
// Throws SavedVersionMismatch whatever the saved build version says; only
// when it cannot be one at all (isPlausibleBuildVersion: an empty string,
// binary bytes) are the bytes no saved model, and it throws NotAModelFile
// instead.
void checkSavedVersion(uint32_t savedVersion, uint32_t currentVersion,
                       const std::string& savedBuildVersion,
                       const std::string& currentBuildVersion);

// The same check for loaders that also name the kind of record they read;
// the tag does not enter the message.
void checkSavedVersion(uint32_t savedVersion, uint32_t currentVersion,
                       const std::string& savedBuildVersion,
                       const std::string& currentBuildVersion,
                       const std::string& recordTag);

}  // namespace velmora
