#include "search/save_directory.hpp"

#include <filesystem>
#include <ostream>
#include <stdexcept>

#include "archive/serialize.hpp"
#include "module/staged_save.hpp"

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

void saveDirectory(const std::string& path,
                   const std::function<bool(const std::string&)>& ownsEntry,
                   const std::function<void(const std::filesystem::path&)>& write) {
  restoreInterruptedReplacement(path);
  ensureSaveDirectory(path);
  writeDirectoryReplacing(path, ownsEntry, write);
}

void writeArchiveFile(const std::string& path, const std::string& reportedPath,
                      const ar::ArchivePtr& archive) {
  writeStagedFile(path, reportedPath, [&](std::ostream& output) { ar::serialize(archive, output); });
}

}  // namespace velmora::search
