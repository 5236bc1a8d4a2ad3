#include "module/files.hpp"

#include <stdexcept>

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
