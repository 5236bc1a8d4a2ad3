#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The build version string: a release number, optionally followed by '+' and
// a build tag (the short commit hash of the tree it was built from).
const char* buildVersion();

// The interpreter line this module is compiled for.
inline constexpr std::string_view kPythonVersion = "3.11";

// Returns the import error message when an interpreter whose version text
// (as Py_GetVersion reports it) is `versionText` must not load this module,
// or nothing when it may: the text must begin with "3.11" and the next
// character must not be a decimal digit.
std::optional<std::string> interpreterVersionError(std::string_view versionText);

}  // namespace velmora
