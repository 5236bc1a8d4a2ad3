#pragma once

// Declarations shared by the classes of hashing/ and hashtable/ that keep an
// old cereal byte form. Light: only forward declarations, so cereal stays in
// the .cpp files that define the bodies (legacy_hash_functions.cpp,
// hashtable/legacy_hash_tables.cpp).
//
// A class lists VELMORA_LEGACY_CEREAL_MEMBERS in its private section: it
// declares save for the project's two writers and load for the two bounded
// readers only, so cereal never binds these classes to its unchecked readers.

namespace cereal {
class access;
class BinaryOutputArchive;
class PortableBinaryOutputArchive;
}  // namespace cereal

namespace velmora::serialization {
class BoundedBinaryInputArchive;
class BoundedPortableBinaryInputArchive;
}  // namespace velmora::serialization

#define VELMORA_LEGACY_CEREAL_MEMBERS                                          \
  friend class cereal::access;                                                 \
  void save(cereal::BinaryOutputArchive& archive) const;                       \
  void save(cereal::PortableBinaryOutputArchive& archive) const;               \
  void load(::velmora::serialization::BoundedBinaryInputArchive& archive);     \
  void load(::velmora::serialization::BoundedPortableBinaryInputArchive& archive); \
  template <class Archive>                                                     \
  void saveBody(Archive& archive) const;                                       \
  template <class Archive>                                                     \
  void loadBody(Archive& archive);

// In the defining .cpp: the four overloads forward to the body templates.
#define VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(Class)                                      \
  void Class::save(cereal::BinaryOutputArchive& archive) const { saveBody(archive); }     \
  void Class::save(cereal::PortableBinaryOutputArchive& archive) const {                  \
    saveBody(archive);                                                                    \
  }                                                                                       \
  void Class::load(::velmora::serialization::BoundedBinaryInputArchive& archive) {        \
    loadBody(archive);                                                                    \
  }                                                                                       \
  void Class::load(::velmora::serialization::BoundedPortableBinaryInputArchive& archive) { \
    loadBody(archive);                                                                    \
  }
