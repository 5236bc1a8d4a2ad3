#pragma once

// Private to hashing/ and hashtable/: the old cereal byte forms' vector
// helpers. Include only in .cpp files.

#include "archive/legacy_io.hpp"

namespace velmora::hashing::legacy {

using serialization::loadNumbers;
using serialization::saveNumbers;

}  // namespace velmora::hashing::legacy
