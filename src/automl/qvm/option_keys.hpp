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

// What an option that its backend reads as other than an integer takes, as
// refusals put it ("a boolean", "a float", "a string", ...); null for the
// integer options and for keys no backend reads.
const char* nonIntegerOptionKind(const std::string& key);

// The refusal of an integer given for `key` outside 0 to 4294967295 or below
// the key's least value, shown as given: "Invalid value <shown> for option
// '<key>': it accepts an integer from <least> to 4294967295.", or for an
// option of another kind "Invalid value <shown> for option '<key>': it
// accepts <kind>." (an integer in range is kept, and that option's reader
// then refuses it by its type name).
std::string integerOptionError(const std::string& key, const std::string& shown);

}  // namespace velmora::automl::qvm
