#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <ios>
#include <ostream>
#include <string>

namespace velmora {

// Opens `path` for reading (the input flag is added to `mode`); throws
// std::runtime_error "Unable to open input file '<path>'" when it cannot.
std::ifstream openInputFile(const std::string& path,
                            std::ios_base::openmode mode = std::ios_base::in);

// Opens `path` for writing, creating or truncating it (the output flag is
// added to `mode`); throws std::runtime_error "Unable to open output file
// '<path>'" when it cannot.
std::ofstream openOutputFile(const std::string& path,
                             std::ios_base::openmode mode = std::ios_base::out);

// Writes a file so that a failed write never destroys the file already at
// `path`: `write` fills a fresh file beside it (binary mode), which then
// replaces `path` by a rename. When the fresh file cannot be opened this
// throws openOutputFile's message naming `path`; when `write` throws, the
// stream fails or the rename fails, the fresh file is removed and the error
// (std::runtime_error for the last two) reaches the caller.
void writeFileReplacing(const std::string& path, const std::function<void(std::ostream&)>& write);

// Refuses a saved object whose format version number differs from the
// current one, with a message naming both build versions (cut before '+').
// Throws std::invalid_argument.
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
