#include "archive/serialize.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/cereal_archives.hpp"

namespace velmora::ar {

static_assert(std::endian::native == std::endian::little,
              "The archive byte form is little-endian and written without conversion.");

namespace {

using Writer = cereal::BinaryOutputArchive;
using Reader = serialization::BoundedBinaryInputArchive;

// Saved files depend on these 8 bytes: every map key and string value in
// every archive is XORed with them. Never change them.
constexpr std::array<uint8_t, 8> kScrambleKey = {0x9c, 0x3e, 0x71, 0xd5,
                                                 0x0b, 0xa8, 0x46, 0xe2};

// Minimum bytes of one element in the stream, to check a count before
// allocating for it: containers and strings start with their u64 length.
template <class T>
struct MinBytes {
  static constexpr uint64_t value = sizeof(uint64_t);
};
template <class T>
  requires std::is_arithmetic_v<T>
struct MinBytes<T> {
  static constexpr uint64_t value = sizeof(T);
};

// --- Writing leaf values ----------------------------------------------------

void writeCount(Writer& out, uint64_t count) { out.saveBinary(&count, sizeof(count)); }

template <class T>
  requires std::is_arithmetic_v<T>
void writeItem(Writer& out, const T& value) {
  out.saveBinary(&value, sizeof(value));
}

void writeItem(Writer& out, const std::string& text) {
  writeCount(out, text.size());
  out.saveBinary(text.data(), static_cast<std::streamsize>(text.size()));
}

// Wide strings go out as 16-bit code units whatever the width of wchar_t.
// The project's wide text already holds one UTF-16 unit per wchar_t; a wider
// code point is written as its surrogate pair rather than truncated.
void writeItem(Writer& out, const std::wstring& text) {
  std::vector<uint16_t> units;
  units.reserve(text.size());
  for (wchar_t character : text) {
    const auto point = static_cast<uint32_t>(character);
    if (point <= 0xFFFF) {
      units.push_back(static_cast<uint16_t>(point));
    } else if (point <= 0x10FFFF) {
      const uint32_t offset = point - 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (offset >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (offset & 0x3FF)));
    } else {
      throw std::invalid_argument("Wide character " + std::to_string(point) +
                                  " is not a Unicode code point and cannot be saved.");
    }
  }
  writeCount(out, units.size());
  out.saveBinary(units.data(), static_cast<std::streamsize>(units.size() * sizeof(uint16_t)));
}

template <class T>
void writeItem(Writer& out, const std::vector<T>& values) {
  writeCount(out, values.size());
  if constexpr (std::is_arithmetic_v<T>) {
    out.saveBinary(values.data(), static_cast<std::streamsize>(values.size() * sizeof(T)));
  } else {
    for (const T& value : values) {
      writeItem(out, value);
    }
  }
}

template <class T>
void writeItem(Writer& out, const std::unordered_set<T>& values) {
  writeCount(out, values.size());
  for (const T& value : values) {
    writeItem(out, value);
  }
}

template <class K, class V>
void writeItem(Writer& out, const std::unordered_map<K, V>& entries) {
  writeCount(out, entries.size());
  for (const auto& [key, value] : entries) {
    writeItem(out, key);
    writeItem(out, value);
  }
}

// --- Reading leaf values ----------------------------------------------------

// A count followed by `count` elements of at least `elementBytes` each: the
// check happens before any allocation.
uint64_t readCount(Reader& in, uint64_t elementBytes) {
  uint64_t count = 0;
  in.loadBinary(&count, sizeof(count));
  in.requireElements(count, elementBytes);
  return count;
}

template <class T>
  requires std::is_arithmetic_v<T>
void readItem(Reader& in, T& value) {
  in.loadBinary(&value, sizeof(value));
}

void readItem(Reader& in, bool& value) {
  uint8_t byte = 0;
  in.loadBinary(&byte, 1);
  if (byte > 1) {
    throw cereal::Exception("Invalid bool byte " + std::to_string(byte) + " in archive.");
  }
  value = byte == 1;
}

void readItem(Reader& in, std::string& text) {
  const uint64_t length = readCount(in, 1);
  text.resize(length);
  in.loadBinary(text.data(), static_cast<std::streamsize>(length));
}

// Each 16-bit unit becomes one wchar_t, the project's form of wide text.
void readItem(Reader& in, std::wstring& text) {
  const uint64_t length = readCount(in, sizeof(uint16_t));
  std::vector<uint16_t> units(length);
  in.loadBinary(units.data(), static_cast<std::streamsize>(length * sizeof(uint16_t)));
  text.assign(units.begin(), units.end());
}

template <class T>
void readItem(Reader& in, std::vector<T>& values) {
  const uint64_t count = readCount(in, MinBytes<T>::value);
  values.clear();
  values.resize(count);
  if constexpr (std::is_arithmetic_v<T>) {
    in.loadBinary(values.data(), static_cast<std::streamsize>(count * sizeof(T)));
  } else {
    for (T& value : values) {
      readItem(in, value);
    }
  }
}

// Hash containers are filled entry by entry; a repeated entry keeps the first.
template <class T>
void readItem(Reader& in, std::unordered_set<T>& values) {
  const uint64_t count = readCount(in, MinBytes<T>::value);
  values.clear();
  for (uint64_t i = 0; i < count; ++i) {
    T value{};
    readItem(in, value);
    values.insert(std::move(value));
  }
}

template <class K, class V>
void readItem(Reader& in, std::unordered_map<K, V>& entries) {
  const uint64_t count = readCount(in, MinBytes<K>::value + MinBytes<V>::value);
  entries.clear();
  for (uint64_t i = 0; i < count; ++i) {
    K key{};
    V value{};
    readItem(in, key);
    readItem(in, value);
    entries.emplace(std::move(key), std::move(value));
  }
}

// A child pointer read inside a map or list must not point back at a node
// that encloses it: the tree would own itself and never be freed, and
// readers walking it would not stop.
ArchivePtr readChild(Reader& in) {
  ArchivePtr child;
  in(child);
  if (child && in.isBeingLoaded(serialization::objectAddress(child.get()))) {
    throw cereal::Exception("Archive refers back to a node that encloses it.");
  }
  return child;
}

// Smallest pointer record: its type word.
constexpr uint64_t kMinChildBytes = sizeof(uint32_t);

}  // namespace

// --- Node access ---------------------------------------------------------------

struct detail::NodeAccess {
  static const Map::Entries& entries(const Map& map) { return map._entries; }
  static Map::Entries& entries(Map& map) { return map._entries; }
  static const std::vector<ArchivePtr>& children(const List& list) { return list._children; }
  static std::vector<ArchivePtr>& children(List& list) { return list._children; }

  template <class T>
  static T& value(Value<T>& leaf) {
    return leaf._value;
  }

  static const std::vector<float>* saveableParameter(const ParameterReference& node) {
    const auto* saveable = std::get_if<ParameterReference::Saveable>(&node._state);
    return saveable == nullptr ? nullptr : saveable->parameter;
  }
  static void setLoaded(ParameterReference& node, std::shared_ptr<std::vector<float>> values) {
    node._state = ParameterReference::Loaded{std::move(values)};
  }
};

// --- Scrambling --------------------------------------------------------------

std::string scrambleString(const std::string& text) {
  std::string result(text);
  for (size_t i = 0; i < result.size(); ++i) {
    result[i] = static_cast<char>(static_cast<uint8_t>(result[i]) ^
                                  kScrambleKey[i % kScrambleKey.size()]);
  }
  return result;
}

Map::Entries Map::scrambleKeys(const Entries& entries) {
  Entries scrambled;
  scrambled.reserve(entries.size());
  for (const auto& [key, child] : entries) {
    if (!scrambled.emplace(scrambleString(key), child).second) {
      throw std::runtime_error("Duplicate key detected in Map serialization.");
    }
  }
  return scrambled;
}

// --- Node save and load functions ----------------------------------------
// Every node first processes its (empty) base so that cereal knows the cast
// between node and base.

void CEREAL_SAVE_FUNCTION_NAME(Writer& /*archive*/, const Archive& /*node*/) {}
void CEREAL_LOAD_FUNCTION_NAME(Reader& /*archive*/, Archive& /*node*/) {}

void CEREAL_SAVE_FUNCTION_NAME(Writer& out, const ArchivePtr& node) {
  cereal::save(out, node);
  if (node) {
    // cereal registered the node under its most derived address; registering
    // that address again gives back the same id (nothing is written) and
    // stores this owning pointer with the archive.
    out.registerSharedPointer(
        std::shared_ptr<const void>(node, dynamic_cast<const void*>(node.get())));
  }
}

void CEREAL_SAVE_FUNCTION_NAME(Writer& out, const Map& map) {
  out(cereal::base_class<Archive>(&map));
  const Map::Entries scrambled = Map::scrambleKeys(detail::NodeAccess::entries(map));
  writeCount(out, scrambled.size());
  for (const auto& [key, child] : scrambled) {
    writeItem(out, key);
    out(child);
  }
}

void CEREAL_LOAD_FUNCTION_NAME(Reader& in, Map& map) {
  in(cereal::base_class<Archive>(&map));
  const uint64_t count = readCount(in, MinBytes<std::string>::value + kMinChildBytes);
  Map::Entries read;
  for (uint64_t i = 0; i < count; ++i) {
    std::string key;
    readItem(in, key);
    ArchivePtr child = readChild(in);
    read.emplace(std::move(key), std::move(child));  // a repeated key keeps the first
  }
  detail::NodeAccess::entries(map) = Map::scrambleKeys(read);
}

void CEREAL_SAVE_FUNCTION_NAME(Writer& out, const List& list) {
  out(cereal::base_class<Archive>(&list));
  writeCount(out, list.size());
  for (const ArchivePtr& child : detail::NodeAccess::children(list)) {
    out(child);
  }
}

void CEREAL_LOAD_FUNCTION_NAME(Reader& in, List& list) {
  in(cereal::base_class<Archive>(&list));
  const uint64_t count = readCount(in, kMinChildBytes);
  std::vector<ArchivePtr>& children = detail::NodeAccess::children(list);
  children.clear();
  children.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    children.push_back(readChild(in));
  }
}

void CEREAL_SAVE_FUNCTION_NAME(Writer& out, const ParameterReference& node) {
  out(cereal::base_class<Archive>(&node));
  const std::vector<float>* parameter = detail::NodeAccess::saveableParameter(node);
  if (parameter == nullptr) {
    throw std::invalid_argument("ParameterReference must be in saveable state to save.");
  }
  // Straight from the live vector: parameters are never copied.
  writeItem(out, *parameter);
}

void CEREAL_LOAD_FUNCTION_NAME(Reader& in, ParameterReference& node) {
  in(cereal::base_class<Archive>(&node));
  auto values = std::make_shared<std::vector<float>>();
  readItem(in, *values);
  detail::NodeAccess::setLoaded(node, std::move(values));
}

template <class T>
void CEREAL_SAVE_FUNCTION_NAME(Writer& out, const Value<T>& leaf) {
  out(cereal::base_class<Archive>(&leaf));
  if constexpr (std::is_same_v<T, std::string>) {
    writeItem(out, scrambleString(leaf.value()));
  } else {
    writeItem(out, leaf.value());
  }
}

template <class T>
void CEREAL_LOAD_FUNCTION_NAME(Reader& in, Value<T>& leaf) {
  in(cereal::base_class<Archive>(&leaf));
  T& value = detail::NodeAccess::value(leaf);
  readItem(in, value);
  if constexpr (std::is_same_v<T, std::string>) {
    value = scrambleString(value);
  }
}

// --- Entry points ------------------------------------------------------------

void serialize(const ArchivePtr& archive, std::ostream& output) {
  Writer out(output);
  out(archive);
}

ArchivePtr deserialize(std::istream& input) {
  Reader in(input);
  ArchivePtr root;
  in(root);
  if (!root) {
    throw std::runtime_error("Deserialization resulted in null archive.");
  }
  return root;
}

}  // namespace velmora::ar

// --- Registered names -----------------------------------------------------
// These names are the only link between saved bytes and classes: never
// change them.

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::ar::Map, "velmora::ar::Map")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::ar::List, "velmora::ar::List")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::ar::ParameterReference,
                               "velmora::ar::ParameterReference")

// CEREAL_REGISTER_TYPE_WITH_NAME spelled out, because the value types carry
// commas that a macro argument cannot.
#define VELMORA_AR_REGISTER_VALUE(NAME, ...)                               \
  namespace cereal::detail {                                               \
  template <>                                                              \
  struct binding_name<velmora::ar::Value<__VA_ARGS__>> {                   \
    static constexpr const char* name() { return "velmora::ar::Value<" NAME ">"; } \
  };                                                                       \
  }                                                                        \
  CEREAL_BIND_TO_ARCHIVES(velmora::ar::Value<__VA_ARGS__>)
VELMORA_AR_VALUE_TYPES(VELMORA_AR_REGISTER_VALUE)
#undef VELMORA_AR_REGISTER_VALUE
