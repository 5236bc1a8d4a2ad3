#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Version of this build as text. It starts with the release number; a build
// may append '+' plus a tag, which is the abbreviated commit hash of the
// sources it was compiled from.
const char* buildVersion();

// The interpreter line this module is compiled for.
inline constexpr std::string_view kPythonVersion = "3.11";

// Returns the import error message when an interpreter whose version text
// (as Py_GetVersion reports it) is `versionText` must not load this module,
// or nothing when it may: the text must begin with "3.11" and the next
// character must not be a decimal digit.
std::optional<std::string> interpreterVersionError(std::string_view versionText);

}  // namespace velmora
