#pragma once

#include <string>

#include "archive/archive.hpp"

namespace velmora::search {

// Creates `path` with its missing parents; an existing directory is kept.
// Throws std::invalid_argument "Invalid save_path='<path>'. It must be a
// directory or not exist and cannot be a file." for anything else.
void ensureSaveDirectory(const std::string& path);

// Writes the tree in its byte form to the new file `path` (a staged entry);
// errors name `reportedPath`, the entry's final name ("Unable to open output
// file '...'" when it cannot be created, "Failed to write the file '...'."
// when writing fails).
void writeArchiveFile(const std::string& path, const std::string& reportedPath,
                      const ar::ArchivePtr& archive);

}  // namespace velmora::search
