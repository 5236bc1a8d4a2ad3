#pragma once

// Everything a source file needs to save or load with cereal in this project,
// in the order polymorphic registration needs: the archives first (each
// registers itself with CEREAL_REGISTER_ARCHIVE), then cereal's pointer,
// polymorphism and base-class support, then the archive tree's hooks.
//
// Writers use cereal::BinaryOutputArchive (or PortableBinaryOutputArchive
// for the forms that were saved with it). Readers of bytes from outside use
// velmora::serialization::BoundedBinaryInputArchive or
// BoundedPortableBinaryInputArchive, never cereal's unchecked readers.
//
// Registering old polymorphic classes so they bind to the bounded readers:
//   1. include this header first in the .cpp that registers them;
//   2. give each class `template <class Archive> void save(Archive&) const` /
//      `load(Archive&)` (or `serialize`), processing
//      `cereal::base_class<Base>(this)` first;
//   3. then CEREAL_REGISTER_TYPE_WITH_NAME(Class, "registered name") in that
//      .cpp (one file per family, so the compatible names sit together).
// Because every archive above is registered before the macro runs, the
// class gets loaders for the bounded readers. Loaders that recurse without
// going through a pointer take a velmora::serialization::NestingGuard;
// loaders that know their element sizes call `requireElements` before
// resizing.
//
// An archive tree root can be written into and read from such an archive as
// a member: `archive(root)` with an `ar::ArchivePtr`. Its bytes are exactly
// those of ar::serialize. Any number of trees may follow one another in one
// archive, even trees that are freed right after they were written.

#include <cereal/archives/binary.hpp>
#include <cereal/archives/portable_binary.hpp>

#include "archive/bounded_input_archive.hpp"

#include <cereal/types/base_class.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>

#include "archive/archive.hpp"

namespace velmora::ar {

// A bare ar::Archive node carries no data. The node classes' own save and
// load functions live with the byte form (archive/serialize.cpp), where the
// classes are registered.
void CEREAL_SAVE_FUNCTION_NAME(cereal::BinaryOutputArchive& archive, const Archive& node);
void CEREAL_LOAD_FUNCTION_NAME(serialization::BoundedBinaryInputArchive& archive, Archive& node);

// The pointer record of a node (cereal's polymorphic shared-pointer record,
// unchanged), after which `archive` holds the node until the archive is gone.
// cereal knows a written node by its address for the archive's whole life,
// but its polymorphic records keep no hold on the node: a tree freed after it
// was written would let the nodes of a later tree, placed at the same
// addresses, be written as references back into the first one.
void CEREAL_SAVE_FUNCTION_NAME(cereal::BinaryOutputArchive& archive, const ArchivePtr& node);

}  // namespace velmora::ar
