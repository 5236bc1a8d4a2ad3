#include "search/save_directory.hpp"

#include <filesystem>
#include <stdexcept>

namespace velmora::search {

void ensureSaveDirectory(const std::string& path) {
  namespace fs = std::filesystem;
  if (!fs::exists(path)) {
    fs::create_directories(path);
    return;
  }
  if (!fs::is_directory(path)) {
    throw std::invalid_argument("Invalid save_path='" + path +
                                "'. It must be a directory or not exist and cannot be a file.");
  }
}

}  // namespace velmora::search
