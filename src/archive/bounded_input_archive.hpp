#pragma once

// Cereal input archives for untrusted bytes. They read exactly the byte forms
// of cereal::BinaryInputArchive and cereal::PortableBinaryInputArchive, and
// add the checks those lack:
//  - every size read through cereal (strings, containers, polymorphic type
//    names) is checked against the bytes that can still come from the stream
//    before anything is allocated; loaders that know their element size call
//    `requireElements` for an exact check;
//  - pointer records nest at most `kMaxNestingDepth` deep, so a deeply nested
//    stream cannot overflow the stack; other recursive loaders take a
//    `NestingGuard` themselves;
//  - a back-reference to a shared pointer must name an object of the type it
//    was first loaded as, and must not name an object whose
//    load_and_construct is still running.
// Any violation throws cereal::Exception (a std::runtime_error).
//
// Every element of every container is assumed to occupy at least one byte
// in the stream, which holds for all forms read in this project.
//
// Include archive/cereal_archives.hpp rather than this header directly: it
// brings in the writer archives and cereal's pointer support in the order
// polymorphic registration needs.

#include <cereal/archives/binary.hpp>
#include <cereal/archives/portable_binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/memory.hpp>

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace velmora::serialization {

// Deepest nesting of pointer records (and of explicit NestingGuards) a
// stream may have. An archive tree level costs one; the deepest trees the
// project writes are a few dozen levels. At the cap the archive tree loader
// needs less than 512 KiB of stack in an optimised build.
inline constexpr size_t kMaxNestingDepth = 512;

// The byte source shared by the bounded archives: knows how many bytes can
// still arrive, reads ahead in bounded chunks on streams that cannot tell,
// and keeps the nesting and shared-pointer bookkeeping.
class BoundedStreamReader {
 public:
  // On a seekable stream the bytes up to its end are measured once here; on
  // any other stream the count is unknown and claims are verified by
  // reading ahead.
  explicit BoundedStreamReader(std::istream& stream);

  BoundedStreamReader(const BoundedStreamReader&) = delete;
  BoundedStreamReader& operator=(const BoundedStreamReader&) = delete;

  // Reads exactly `size` bytes or throws cereal::Exception "Failed to read ...".
  void read(void* data, std::streamsize size);

  // Throws unless `count` elements of at least `elementBytes` bytes each can
  // still come from the stream. On a stream of unknown length this reads the
  // claimed bytes ahead in chunks, so memory grows only with bytes that
  // actually arrived.
  void requireElements(uint64_t count, uint64_t elementBytes);

  // Bytes that can still be read, when the stream is seekable.
  std::optional<uint64_t> bytesRemaining() const;

  // Nesting bookkeeping (used through NestingGuard).
  void enter(const void* object);
  void leave() noexcept;
  bool isOpen(const void* object) const;
  size_t depth() const { return _open.size(); }

  // Shared-pointer bookkeeping (used by the pointer loaders below).
  void recordShared(uint32_t id, const std::type_info& type, bool constructed);
  void markConstructed(uint32_t id);
  void checkSharedReference(uint32_t id, const std::type_info& type) const;
  // The largest shared-pointer id met so far (0 before the first): a writer
  // numbers pointers from 1 in order, so the next new one is this plus 1.
  uint32_t highestSharedId() const { return _highestSharedId; }

 private:
  void fillLookahead(uint64_t bytes, uint64_t count, uint64_t elementBytes);

  std::istream& _stream;
  std::optional<uint64_t> _remaining;  // set only for seekable streams
  std::vector<char> _lookahead;        // bytes read ahead, not yet consumed
  size_t _lookaheadStart = 0;

  std::vector<const void*> _open;

  struct SharedEntry {
    std::type_index type;
    bool constructed;
  };
  std::unordered_map<uint32_t, SharedEntry> _shared;
  uint32_t _highestSharedId = 0;
};

// Counts one nesting level for its lifetime; throws when the level would go
// beyond kMaxNestingDepth. `object` (may be null) is the object being loaded,
// so loaders can tell a reference to an enclosing object (a cycle) from a
// reference to a finished one.
class NestingGuard {
 public:
  NestingGuard(BoundedStreamReader& reader, const void* object) : _reader(reader) {
    _reader.enter(object);
  }
  ~NestingGuard() { _reader.leave(); }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  BoundedStreamReader& _reader;
};

// Address of the complete object, the identity used by NestingGuard.
template <class T>
const void* objectAddress(const T* object) {
  if constexpr (std::is_polymorphic_v<T>) {
    return dynamic_cast<const void*>(object);
  } else {
    return static_cast<const void*>(object);
  }
}

// Reads the byte form of cereal::BinaryOutputArchive.
class BoundedBinaryInputArchive
    : public cereal::InputArchive<BoundedBinaryInputArchive, cereal::AllowEmptyClassElision> {
 public:
  explicit BoundedBinaryInputArchive(std::istream& stream);
  ~BoundedBinaryInputArchive() noexcept = default;

  void loadBinary(void* data, std::streamsize size) { _reader.read(data, size); }

  void requireElements(uint64_t count, uint64_t elementBytes) {
    _reader.requireElements(count, elementBytes);
  }
  std::optional<uint64_t> bytesRemaining() const { return _reader.bytesRemaining(); }

  // Whether `object` (an objectAddress) is still being loaded further up.
  bool isBeingLoaded(const void* object) const { return _reader.isOpen(object); }

  BoundedStreamReader& reader() { return _reader; }

 private:
  BoundedStreamReader _reader;
};

// Reads the byte form of cereal::PortableBinaryOutputArchive (an endianness
// byte, then values in that byte order) into native byte order.
class BoundedPortableBinaryInputArchive
    : public cereal::InputArchive<BoundedPortableBinaryInputArchive,
                                  cereal::AllowEmptyClassElision> {
 public:
  explicit BoundedPortableBinaryInputArchive(std::istream& stream);
  ~BoundedPortableBinaryInputArchive() noexcept = default;

  // Reads `size` bytes of elements of `DataSize` bytes each, swapping each
  // element's bytes when the stream's order differs from the machine's.
  template <std::streamsize DataSize>
  void loadBinary(void* data, std::streamsize size) {
    _reader.read(data, size);
    if (_swapBytes) {
      auto* bytes = static_cast<std::uint8_t*>(data);
      for (std::streamsize i = 0; i < size; i += DataSize) {
        cereal::portable_binary_detail::swap_bytes<DataSize>(bytes + i);
      }
    }
  }

  void requireElements(uint64_t count, uint64_t elementBytes) {
    _reader.requireElements(count, elementBytes);
  }
  std::optional<uint64_t> bytesRemaining() const { return _reader.bytesRemaining(); }
  bool isBeingLoaded(const void* object) const { return _reader.isOpen(object); }

  BoundedStreamReader& reader() { return _reader; }

 private:
  BoundedStreamReader _reader;
  bool _swapBytes = false;
};

// --- Primitive loads (found by argument-dependent lookup) -------------------

template <class T>
std::enable_if_t<std::is_arithmetic_v<T>> CEREAL_LOAD_FUNCTION_NAME(
    BoundedBinaryInputArchive& ar, T& value) {
  ar.loadBinary(std::addressof(value), sizeof(value));
}

template <class T>
std::enable_if_t<std::is_arithmetic_v<T>> CEREAL_LOAD_FUNCTION_NAME(
    BoundedPortableBinaryInputArchive& ar, T& value) {
  static_assert(!std::is_floating_point_v<T> || std::numeric_limits<T>::is_iec559,
                "Portable binary only supports IEEE 754 floating point");
  ar.template loadBinary<sizeof(T)>(std::addressof(value), sizeof(value));
}

template <class T>
void CEREAL_LOAD_FUNCTION_NAME(BoundedBinaryInputArchive& ar, cereal::NameValuePair<T>& pair) {
  ar(pair.value);
}

template <class T>
void CEREAL_LOAD_FUNCTION_NAME(BoundedPortableBinaryInputArchive& ar,
                               cereal::NameValuePair<T>& pair) {
  ar(pair.value);
}

// Every container and string size passes through here before cereal
// allocates for it.
template <class T>
void CEREAL_LOAD_FUNCTION_NAME(BoundedBinaryInputArchive& ar, cereal::SizeTag<T>& tag) {
  ar(tag.size);
  ar.requireElements(static_cast<uint64_t>(tag.size), 1);
}

template <class T>
void CEREAL_LOAD_FUNCTION_NAME(BoundedPortableBinaryInputArchive& ar, cereal::SizeTag<T>& tag) {
  ar(tag.size);
  ar.requireElements(static_cast<uint64_t>(tag.size), 1);
}

template <class T>
void CEREAL_LOAD_FUNCTION_NAME(BoundedBinaryInputArchive& ar, cereal::BinaryData<T>& data) {
  ar.loadBinary(data.data, static_cast<std::streamsize>(data.size));
}

template <class T>
void CEREAL_LOAD_FUNCTION_NAME(BoundedPortableBinaryInputArchive& ar,
                               cereal::BinaryData<T>& data) {
  using Element = std::remove_pointer_t<T>;
  static_assert(!std::is_floating_point_v<Element> || std::numeric_limits<Element>::is_iec559,
                "Portable binary only supports IEEE 754 floating point");
  ar.template loadBinary<sizeof(Element)>(data.data, static_cast<std::streamsize>(data.size));
}

// --- Pointer loads --------------------------------------------------------
// These replace cereal's own loads of shared_ptr and unique_ptr for the
// bounded archives (they are more specialised, so overload resolution picks
// them). They read the same bytes and add the nesting cap and the
// shared-pointer type check.

namespace detail {

template <class Archive, class T>
void loadSharedPointer(Archive& ar, cereal::memory_detail::PtrWrapper<std::shared_ptr<T>&>& wrapper) {
  using NonConstT = std::remove_const_t<T>;
  BoundedStreamReader& reader = ar.reader();

  uint32_t id = 0;
  ar(CEREAL_NVP_("id", id));

  if ((id & cereal::detail::msb_32bit) == 0) {
    // A reference to an object read earlier: it must be of the same type, or
    // the cast below would reinterpret one class as another.
    std::shared_ptr<void> earlier = ar.getSharedPointer(id);
    if (earlier) {
      reader.checkSharedReference(id, typeid(NonConstT));
    }
    wrapper.ptr = std::static_pointer_cast<T>(earlier);
    return;
  }

  if constexpr (cereal::traits::has_load_and_construct<T, Archive>::value) {
    // Same steps as cereal's own loader: raw storage, registered before it is
    // constructed, destroyed only once construction finished.
    using Storage = std::aligned_storage_t<sizeof(T), alignof(T)>;
    auto valid = std::make_shared<bool>(false);
    std::shared_ptr<NonConstT> ptr(reinterpret_cast<NonConstT*>(new Storage()),
                                   [valid](NonConstT* object) {
                                     if (*valid) {
                                       object->~NonConstT();
                                     }
                                     delete reinterpret_cast<Storage*>(object);
                                   });
    ar.registerSharedPointer(id, ptr);
    reader.recordShared(id, typeid(NonConstT), /*constructed=*/false);
    {
      NestingGuard guard(reader, nullptr);
      cereal::memory_detail::loadAndConstructSharedPtr(
          ar, ptr.get(), typename cereal::traits::has_shared_from_this<NonConstT>::type());
    }
    *valid = true;
    reader.markConstructed(id);
    wrapper.ptr = std::move(ptr);
  } else {
    std::shared_ptr<NonConstT> ptr(
        cereal::detail::Construct<NonConstT, Archive>::load_andor_construct());
    ar.registerSharedPointer(id, ptr);
    reader.recordShared(id, typeid(NonConstT), /*constructed=*/true);
    {
      NestingGuard guard(reader, objectAddress(ptr.get()));
      ar(CEREAL_NVP_("data", *ptr));
    }
    wrapper.ptr = std::move(ptr);
  }
}

template <class Archive, class T, class D>
void loadUniquePointer(Archive& ar,
                       cereal::memory_detail::PtrWrapper<std::unique_ptr<T, D>&>& wrapper) {
  NestingGuard guard(ar.reader(), nullptr);
  // cereal's own loader, now one level deeper.
  cereal::CEREAL_LOAD_FUNCTION_NAME<Archive, T, D>(ar, wrapper);
}

}  // namespace detail

template <class T>
void CEREAL_LOAD_FUNCTION_NAME(BoundedBinaryInputArchive& ar,
                               cereal::memory_detail::PtrWrapper<std::shared_ptr<T>&>& wrapper) {
  detail::loadSharedPointer(ar, wrapper);
}

template <class T>
void CEREAL_LOAD_FUNCTION_NAME(BoundedPortableBinaryInputArchive& ar,
                               cereal::memory_detail::PtrWrapper<std::shared_ptr<T>&>& wrapper) {
  detail::loadSharedPointer(ar, wrapper);
}

template <class T, class D>
void CEREAL_LOAD_FUNCTION_NAME(BoundedBinaryInputArchive& ar,
                               cereal::memory_detail::PtrWrapper<std::unique_ptr<T, D>&>& wrapper) {
  detail::loadUniquePointer(ar, wrapper);
}

template <class T, class D>
void CEREAL_LOAD_FUNCTION_NAME(BoundedPortableBinaryInputArchive& ar,
                               cereal::memory_detail::PtrWrapper<std::unique_ptr<T, D>&>& wrapper) {
  detail::loadUniquePointer(ar, wrapper);
}

}  // namespace velmora::serialization

// Polymorphic types registered after this point bind to the bounded readers.
CEREAL_REGISTER_ARCHIVE(velmora::serialization::BoundedBinaryInputArchive)
CEREAL_REGISTER_ARCHIVE(velmora::serialization::BoundedPortableBinaryInputArchive)

// Classes with save_minimal/load_minimal pairs look up the matching writer.
namespace cereal::traits::detail {
template <>
struct get_output_from_input<velmora::serialization::BoundedBinaryInputArchive> {
  using type = cereal::BinaryOutputArchive;
};
template <>
struct get_output_from_input<velmora::serialization::BoundedPortableBinaryInputArchive> {
  using type = cereal::PortableBinaryOutputArchive;
};
}  // namespace cereal::traits::detail
