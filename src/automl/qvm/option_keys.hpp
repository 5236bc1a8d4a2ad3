#pragma once

#include <string>
#include <vector>

namespace velmora::automl::qvm {

// Every key that some QVM backend reads from the option map (the keyword
// arguments of the Python constructor), sorted. Keys outside it are kept in
// the map but read by nothing; the bindings warn about them. A backend that
// reads a new key adds it here.
const std::vector<std::string>& optionKeys();

}  // namespace velmora::automl::qvm
