#include "module/staged_save.hpp"

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include "module/seeding.hpp"

namespace velmora {

namespace fs = std::filesystem;

fs::path stagingPathFor(const fs::path& target) {
  fs::path name = target.filename();
  if (name.empty()) {
    name = target.parent_path().filename();
  }
  std::string staged = ".";
  staged += name.string();
  staged += ".staged-";
  staged += utils::randomHexString(8);
  return target.parent_path() / staged;
}

namespace {

// Exchanges two existing entries in one step where the file system allows it.
bool exchangeEntries(const fs::path& first, const fs::path& second) {
#ifdef RENAME_EXCHANGE
  return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0;
#else
  (void)first;
  (void)second;
  return false;
#endif
}

}  // namespace

void commitStaged(const fs::path& staged, const fs::path& target) {
  std::error_code error;
  const fs::file_status targetStatus = fs::symlink_status(target, error);
  const bool targetExists = fs::exists(targetStatus);
  const bool bothFiles = targetExists && !fs::is_directory(targetStatus) &&
                         !fs::is_directory(fs::symlink_status(staged, error));
  if (!targetExists || bothFiles) {
    fs::rename(staged, target);  // atomic replacement of a file
    return;
  }
  if (exchangeEntries(staged, target)) {
    discardStaged(staged);  // now holds the earlier entry
    return;
  }
  // No exchange on this file system: move the old entry aside first.
  const fs::path aside = stagingPathFor(target);
  fs::rename(target, aside);
  try {
    fs::rename(staged, target);
  } catch (...) {
    fs::rename(aside, target, error);
    throw;
  }
  discardStaged(aside);
}

void discardStaged(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

void writeStagedFile(const fs::path& staged, const std::string& target,
                     const std::function<void(std::ostream&)>& write) {
  std::error_code error;
  if (fs::is_directory(target, error)) {
    throw std::runtime_error("Unable to open output file '" + target + "'");
  }
  std::ofstream output(staged, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!output.good() || !output.is_open()) {
    throw std::runtime_error("Unable to open output file '" + target + "'");
  }
  write(output);
  output.flush();
  if (!output) {
    throw std::runtime_error("Failed to write the file '" + target + "'.");
  }
  output.close();
  if (output.fail()) {
    throw std::runtime_error("Failed to write the file '" + target + "'.");
  }
}

void writeFileReplacing(const std::string& path,
                        const std::function<void(std::ostream&)>& write) {
  StagedEntries staged;
  writeStagedFile(staged.stage(path), path, write);
  staged.commit();
}

StagedEntries::~StagedEntries() {
  for (const auto& [staged, target] : _entries) {
    if (!staged.empty()) {
      discardStaged(staged);
    }
  }
}

std::string StagedEntries::stage(const fs::path& target) {
  fs::path staged = stagingPathFor(target);
  _entries.emplace_back(staged, target);
  return staged.string();
}

void StagedEntries::commit() {
  for (auto& [staged, target] : _entries) {
    commitStaged(staged, target);
    staged.clear();  // in place now: nothing left to discard
  }
  _entries.clear();
}

}  // namespace velmora
