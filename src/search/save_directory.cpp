#include "search/save_directory.hpp"

#include <filesystem>
#include <ostream>
#include <stdexcept>

#include "archive/serialize.hpp"
#include "module/staged_save.hpp"

namespace velmora::search {

void saveDirectory(const std::string& path,
                   const std::function<bool(const std::string&)>& ownsEntry,
                   const std::function<void(const std::filesystem::path&)>& write) {
  namespace fs = std::filesystem;
  // Through a symbolic link the save replaces what the link points to.
  const fs::path target = saveTargetOf(path);
  restoreInterruptedReplacement(target);
  if (fs::exists(target)) {
    // The user's path is named, not the link's target.
    if (!fs::is_directory(target)) {
      throw std::invalid_argument("Invalid save_path='" + path +
                                  "'. It must be a directory or not exist and cannot be a file.");
    }
  } else if (target.has_parent_path()) {
    // Only the folders around it: the directory itself appears once complete.
    fs::create_directories(target.parent_path());
  }
  // Given the user's path, so that its errors name that path.
  writeDirectoryReplacing(path, ownsEntry, write);
}

void writeArchiveFile(const std::string& path, const ar::ArchivePtr& archive) {
  writeStagedFile(path, path, [&](std::ostream& output) { ar::serialize(archive, output); });
}

}  // namespace velmora::search
