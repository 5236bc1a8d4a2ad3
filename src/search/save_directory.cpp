#include "search/save_directory.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "archive/serialize.hpp"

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

void writeArchiveFile(const std::string& path, const std::string& reportedPath,
                      const ar::ArchivePtr& archive) {
  std::ofstream output(path, std::ios::out | std::ios::binary);
  if (!output.good() || !output.is_open()) {
    throw std::runtime_error("Unable to open output file '" + reportedPath + "'");
  }
  ar::serialize(archive, output);
  output.close();
  if (output.fail()) {
    throw std::runtime_error("Failed to write the file '" + reportedPath + "'.");
  }
}

}  // namespace velmora::search
