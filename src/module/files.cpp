#include "module/files.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "module/seeding.hpp"

namespace velmora {

std::ifstream openInputFile(const std::string& path, std::ios_base::openmode mode) {
  std::ifstream stream(path, mode | std::ios_base::in);
  if (!stream.good() || !stream.is_open()) {
    throw std::runtime_error("Unable to open input file '" + path + "'");
  }
  return stream;
}

std::ofstream openOutputFile(const std::string& path, std::ios_base::openmode mode) {
  std::ofstream stream(path, mode | std::ios_base::out);
  if (!stream.good() || !stream.is_open()) {
    throw std::runtime_error("Unable to open output file '" + path + "'");
  }
  return stream;
}

void writeFileReplacing(const std::string& path,
                        const std::function<void(std::ostream&)>& write) {
  // Random characters keep two writers of one path apart.
  const std::string fresh = path + ".tmp-" + utils::randomHexString(6);
  std::ofstream stream(fresh, std::ios_base::out | std::ios_base::binary | std::ios_base::trunc);
  if (!stream.good() || !stream.is_open()) {
    throw std::runtime_error("Unable to open output file '" + path + "'");
  }
  try {
    write(stream);
    stream.close();
    if (stream.fail()) {
      throw std::runtime_error("Failed to write the file '" + path + "'.");
    }
    std::error_code error;
    std::filesystem::rename(fresh, path, error);
    if (error) {
      throw std::runtime_error("Unable to replace the file '" + path + "': " + error.message() +
                               ".");
    }
  } catch (...) {
    if (stream.is_open()) {
      stream.close();
    }
    std::error_code ignored;
    std::filesystem::remove(fresh, ignored);
    throw;
  }
}

namespace {

std::string cutBuildTag(const std::string& buildVersion) {
  return buildVersion.substr(0, buildVersion.find('+'));
}

}  // namespace

void checkSavedVersion(uint32_t savedVersion, uint32_t currentVersion,
                       const std::string& savedBuildVersion,
                       const std::string& currentBuildVersion) {
  if (savedVersion == currentVersion) {
    return;
  }
  throw std::invalid_argument(
      "The model you are loading is not compatible with the current version of velmora (v" +
      cutBuildTag(currentBuildVersion) +
      "). Please downgrade to the version the model was saved with (v" +
      cutBuildTag(savedBuildVersion) + ")");
}

void checkSavedVersion(uint32_t savedVersion, uint32_t currentVersion,
                       const std::string& savedBuildVersion,
                       const std::string& currentBuildVersion,
                       const std::string& /*recordTag*/) {
  checkSavedVersion(savedVersion, currentVersion, savedBuildVersion, currentBuildVersion);
}

}  // namespace velmora
