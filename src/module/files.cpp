#include "module/files.hpp"

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace velmora {

namespace {

std::string withReason(std::string message, int error) {
  if (error != 0) {
    message += ": ";
    message += std::generic_category().message(error);
  }
  return message;
}

}  // namespace

std::string inputFileError(const std::string& path, int error) {
  return withReason("Unable to open input file '" + path + "'", error);
}

std::string outputFileError(const std::string& path, int error) {
  return withReason("Unable to open output file '" + path + "'", error);
}

std::ifstream openInputFile(const std::string& path, std::ios_base::openmode mode) {
  errno = 0;
  std::ifstream stream(path, mode | std::ios_base::in);
  const int error = errno;
  if (!stream.good() || !stream.is_open()) {
    throw std::runtime_error(inputFileError(path, error));
  }
  // The system opens a directory for reading, but no read of it succeeds.
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    throw std::runtime_error(inputFileError(path, EISDIR));
  }
  return stream;
}

std::ofstream openOutputFile(const std::string& path, std::ios_base::openmode mode) {
  errno = 0;
  std::ofstream stream(path, mode | std::ios_base::out);
  const int error = errno;
  if (!stream.good() || !stream.is_open()) {
    throw std::runtime_error(outputFileError(path, error));
  }
  return stream;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string cutBuildTag(const std::string& buildVersion) {
  return buildVersion.substr(0, buildVersion.find('+'));
}

}  // namespace

NotAModelFile::NotAModelFile()
    : std::invalid_argument(
          "The data being loaded is not a velmora model: it holds no velmora build version.") {}

NotAModelFile::NotAModelFile(const std::string& path)
    : std::invalid_argument("The file '" + path +
                            "' is not a velmora model file: it holds no velmora build version.") {}

bool isPlausibleBuildVersion(const std::string& text) {
  constexpr size_t kMaxLength = 128;
  if (text.empty() || text.size() > kMaxLength || !isDigit(text[0])) {
    return false;
  }
  size_t i = 0;
  bool dotted = false;
  while (i < text.size() && (isDigit(text[i]) || text[i] == '.')) {
    dotted = dotted || text[i] == '.';
    i++;
  }
  if (!dotted) {
    return false;
  }
  if (i == text.size()) {
    return true;
  }
  if (text[i] != '+' && text[i] != '-') {
    return false;
  }
  for (i++; i < text.size(); i++) {
    const char c = text[i];
    const bool tagCharacter = isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              c == '.' || c == '_' || c == '+' || c == '-';
    if (!tagCharacter) {
      return false;
    }
  }
  return true;
}

void checkSavedVersion(uint32_t savedVersion, uint32_t currentVersion,
                       const std::string& savedBuildVersion,
                       const std::string& currentBuildVersion) {
  if (savedVersion == currentVersion) {
    return;
  }
  if (!isPlausibleBuildVersion(savedBuildVersion)) {
    throw NotAModelFile();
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
