#pragma once

#include <string>

namespace velmora::search {

// Creates `path` with its missing parents; an existing directory is kept.
// Throws std::invalid_argument "Invalid save_path='<path>'. It must be a
// directory or not exist and cannot be a file." for anything else.
void ensureSaveDirectory(const std::string& path);

}  // namespace velmora::search
