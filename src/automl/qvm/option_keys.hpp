#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::automl::qvm {

// Every key that some QVM backend reads from the option map (the keyword
// arguments of the Python constructor), sorted. Keys outside it are kept in
// the map but read by nothing; the bindings warn about them. A backend that
// reads a new key adds it here.
const std::vector<std::string>& optionKeys();

// The least value an integer option accepts: 1 for the sizes no model can be
// built with zero of ("embedding_dimension", "input_dim", "fhr",
// "extreme_output_dim", "extreme_num_hashes"), 0 for every other key. Every
// integer option accepts values up to 4294967295.
uint32_t leastIntegerOption(const std::string& key);

// The refusal of an integer option's value, shown as given: "Invalid value
// <shown> for option '<key>': it accepts an integer from <least> to
// 4294967295."
std::string integerOptionError(const std::string& key, const std::string& shown);

}  // namespace velmora::automl::qvm
