/*
 * Opens file streams for reading or writing and turns a failed open into a std::runtime_error
 * whose message adds the errno reason read right after the stream is built. It also judges a saved
 * object's format version. checkSavedVersion accepts equal version numbers; otherwise it asks
 * isPlausibleBuildVersion whether the saved build string could be a label, and so picks between a
 * version mismatch and bytes that were never a model. The open helpers and the version check share
 * only the message builders.
 */
#include "module/files.hpp"

#include <algorithm>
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
  // errno is cleared first so that a value left by an earlier call is not reported as this open's
  // reason; if it stays 0 the message has no ": reason" part.
  errno = 0;
  std::ifstream stream(path, mode | std::ios_base::in);
  const int error = errno;
  if (!stream.good() || !stream.is_open()) {
    throw std::runtime_error(inputFileError(path, error));
  }
  // The system opens a directory for reading, but no read of it succeeds.
  std::error_code ignored;
  // The error_code overload never throws: a path that cannot be examined counts as no directory,
  // and the open stream is returned.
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

std::string cutBuildTag(const std::string& buildVersion) {
  // With no '+', find gives npos and substr keeps the whole string: "2.1.0+local" gives "2.1.0",
  // "2.1.0" stays as it is.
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
  // A build names itself as it likes (release candidates, development
  // builds, local tags, plain words): any short printable label is one.
  // Empty, overlong or binary bytes where the label belongs are what junk
  // and zeroed files hold.
  constexpr size_t kMaxLength = 1024;
  if (text.empty() || text.size() > kMaxLength) {
    return false;
  }
  // Each byte must lie in 0x20..0x7E; a tab, a NUL or any byte from 0x80 up fails, whether char is
  // signed or not.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

void checkSavedVersion(uint32_t savedVersion, uint32_t currentVersion,
                       const std::string& savedBuildVersion,
                       const std::string& currentBuildVersion) {
  if (savedVersion == currentVersion) {
    return;
  }
  // A zeroed header gives an empty string here and so NotAModelFile, while "1.4.2" with a
  // different number gives the mismatch message.
  if (!isPlausibleBuildVersion(savedBuildVersion)) {
    throw NotAModelFile();
  }
  throw SavedVersionMismatch(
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
