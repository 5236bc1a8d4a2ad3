/*
 * Decides whether an interpreter's version text matches the interpreter line this module was built
 * for, returning an error message when it does not.
 */
#include "module/version.hpp"

namespace velmora {

std::optional<std::string> interpreterVersionError(std::string_view versionText) {
  const bool prefixMatches = versionText.substr(0, kPythonVersion.size()) == kPythonVersion;
  // The size check keeps the index in range, so the exact text "3.11" is accepted. "3.11.4 ..."
  // passes because '.' follows the prefix, while "3.110" is refused.
  const bool nextIsDigit = versionText.size() > kPythonVersion.size() &&
                           versionText[kPythonVersion.size()] >= '0' &&
                           versionText[kPythonVersion.size()] <= '9';
  if (prefixMatches && !nextIsDigit) {
    return std::nullopt;
  }
  return "Python version mismatch: module was compiled for Python " + std::string(kPythonVersion) +
         ", but the interpreter version is incompatible: " + std::string(versionText) + ".";
}

}  // namespace velmora
