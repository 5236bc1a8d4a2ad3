#pragma once

// The byte form of the archive tree: what model files, index files and pickles
// hold. Light on purpose; the cereal side is in archive/cereal_archives.hpp.

#include <iosfwd>
#include <string>

#include "archive/archive.hpp"

namespace velmora::ar {

// Writes the tree below `archive` (which may be null) to `output`: no header,
// nodes shared within the tree written once. Does not flush. Throws
// std::invalid_argument for a ParameterReference that is not in the saveable
// state, and cereal::Exception when the stream refuses bytes.
void serialize(const ArchivePtr& archive, std::ostream& output);

// Reads one tree written by `serialize`, consuming exactly its bytes.
// Malformed or hostile input throws (cereal::Exception for the stream's
// structure, std::runtime_error "Deserialization resulted in null archive."
// for a null root); shared nodes are shared again after reading.
ArchivePtr deserialize(std::istream& input);

// The string with every byte XORed with the scramble constant (byte i with
// constant byte i mod 8). Applying it twice gives the original.
std::string scrambleString(const std::string& text);

}  // namespace velmora::ar
