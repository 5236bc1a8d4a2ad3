#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "archive/archive.hpp"

namespace velmora::search {

// Saves the directory `path` as one unit (writeDirectoryReplacing): first
// puts back an earlier save that an interrupted replacement set aside, then
// refuses a `path` that is neither a directory nor absent with
// std::invalid_argument "Invalid save_path='<path>'. It must be a directory
// or not exist and cannot be a file." and creates the missing folders
// around it, then `write` fills a new directory
// that replaces the old one whole, or that is moved into place once complete
// when there was none. Entries for which `ownsEntry` (a file name) is false
// are kept from the old directory; owned entries that this save does not
// write are gone afterwards. When `path` is a symbolic link, the directory
// it points to is saved (saveTargetOf) and the link stays.
void saveDirectory(const std::string& path,
                   const std::function<bool(const std::string&)>& ownsEntry,
                   const std::function<void(const std::filesystem::path&)>& write);

// Writes the tree in its byte form to the new file `path`, an entry under
// the staging directory of a saveDirectory; errors name the entry under the
// path given to saveDirectory ("Unable to open output file '...'" when it
// cannot be created, "Failed to write the file '...'." when writing fails).
void writeArchiveFile(const std::string& path, const ar::ArchivePtr& archive);

}  // namespace velmora::search
