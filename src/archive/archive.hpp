#pragma once

// The archive tree: the one shape of saved state shared by every saveable
// class. `toArchive` builds a tree of Map, List, Value and ParameterReference
// nodes; constructors from an archive read it back with the typed accessors.
// The byte form lives in archive/serialize.hpp. This header is included almost
// everywhere, so it stays free of cereal and other heavy headers.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace cereal {
class access;
}  // namespace cereal

namespace velmora::ar {

class Archive;
class Map;
class List;
class ParameterReference;

using ArchivePtr = std::shared_ptr<Archive>;

// The closed set of leaf value types, as X(bracketed name, C++ type). The
// names are part of saved files (see archive/serialize.cpp): never rename.
#define VELMORA_AR_VALUE_TYPES(X)                                                      \
  X("char", char)                                                                      \
  X("float", float)                                                                    \
  X("std::string", std::string)                                                        \
  X("std::unordered_map<std::string, uint32_t>",                                       \
    std::unordered_map<std::string, uint32_t>)                                         \
  X("std::unordered_map<std::string, std::vector<uint64_t>>",                          \
    std::unordered_map<std::string, std::vector<uint64_t>>)                            \
  X("std::unordered_map<std::string, int64_t>", std::unordered_map<std::string, int64_t>) \
  X("std::unordered_map<std::string, uint64_t>",                                       \
    std::unordered_map<std::string, uint64_t>)                                         \
  X("std::unordered_map<int64_t, std::vector<std::string>>",                           \
    std::unordered_map<int64_t, std::vector<std::string>>)                             \
  X("std::unordered_map<uint64_t, std::vector<float>>",                                \
    std::unordered_map<uint64_t, std::vector<float>>)                                  \
  X("std::unordered_map<uint64_t, std::vector<uint64_t>>",                             \
    std::unordered_map<uint64_t, std::vector<uint64_t>>)                               \
  X("std::unordered_map<uint64_t, uint64_t>", std::unordered_map<uint64_t, uint64_t>)  \
  X("std::unordered_set<char>", std::unordered_set<char>)                              \
  X("std::unordered_set<uint32_t>", std::unordered_set<uint32_t>)                      \
  X("std::unordered_set<std::string>", std::unordered_set<std::string>)                \
  X("std::vector<uint32_t>", std::vector<uint32_t>)                                    \
  X("std::vector<float>", std::vector<float>)                                          \
  X("std::vector<std::string>", std::vector<std::string>)                              \
  X("std::vector<std::wstring>", std::vector<std::wstring>)                            \
  X("std::vector<std::vector<uint32_t>>", std::vector<std::vector<uint32_t>>)          \
  X("std::vector<std::vector<float>>", std::vector<std::vector<float>>)                \
  X("std::vector<int64_t>", std::vector<int64_t>)                                      \
  X("std::vector<uint64_t>", std::vector<uint64_t>)                                    \
  X("int64_t", int64_t)                                                                \
  X("uint64_t", uint64_t)                                                              \
  X("bool", bool)

namespace detail {

// Defined only for the leaf value types above, so Value<T> of any other T
// fails to compile.
template <class T>
struct ValueTraits;

#define VELMORA_AR_VALUE_TRAITS(NAME, ...)                 \
  template <>                                              \
  struct ValueTraits<__VA_ARGS__> {                        \
    static constexpr std::string_view typeName = "Value[" NAME "]"; \
  };
VELMORA_AR_VALUE_TYPES(VELMORA_AR_VALUE_TRAITS)
#undef VELMORA_AR_VALUE_TRAITS

// Private access for the byte form (defined in archive/serialize.cpp).
struct NodeAccess;

[[noreturn]] void throwNullChild(const std::string& key);
[[noreturn]] void throwNullItem(size_t position);

// Walks the children of a Map (key, child) or a List (child) in order;
// reaching a null child throws the same error as the accessors, so a reader
// iterating a loaded tree never meets one.
template <class Base>
class ChildIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = typename std::iterator_traits<Base>::value_type;
  using difference_type = std::ptrdiff_t;
  using reference = const value_type&;
  using pointer = const value_type*;

  ChildIterator() = default;
  ChildIterator(Base position, Base first) : _position(position), _first(first) {}

  reference operator*() const {
    if constexpr (std::is_same_v<value_type, ArchivePtr>) {
      if (!*_position) {
        throwNullItem(static_cast<size_t>(std::distance(_first, _position)));
      }
    } else if (!_position->second) {
      throwNullChild(_position->first);
    }
    return *_position;
  }
  pointer operator->() const { return &**this; }
  ChildIterator& operator++() {
    ++_position;
    return *this;
  }
  ChildIterator operator++(int) {
    ChildIterator before = *this;
    ++_position;
    return before;
  }
  bool operator==(const ChildIterator& other) const { return _position == other._position; }

 private:
  Base _position{};
  Base _first{};
};

}  // namespace detail

// A node of the tree. The base is complete: a bare node has type "Unknown"
// (only the reader makes one). Nodes are shared only through ArchivePtr.
class Archive {
 public:
  Archive() = default;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Map nodes only: whether `key` is present. Throws std::runtime_error on
  // other nodes.
  virtual bool contains(const std::string& key) const;
  // Map nodes only: the child under `key`, never null. Throws
  // std::out_of_range for an absent key, std::runtime_error on other nodes and
  // on a null child (only damaged bytes hold one).
  virtual const ArchivePtr& get(const std::string& key) const;
  // "Map", "List", "ParameterReference", "Value[...]" or "Unknown".
  virtual std::string type() const;
  virtual ~Archive();

  // The value of this leaf when it is exactly a Value<T>; no conversions.
  template <class T>
  const T& as() const;

  // `get(key)` then `as<T>()`.
  template <class T>
  const T& getAs(const std::string& key) const;

  // A copy of `getAs<T>(key)`, or empty when the map lacks the key.
  template <class T>
  std::optional<T> getOpt(const std::string& key) const;

  // `getAs<T>(key)`, or `fallback` itself when the map lacks the key (so the
  // result must not outlive a temporary fallback).
  template <class T>
  const T& getOr(const std::string& key, const std::type_identity_t<T>& fallback) const;

  uint64_t u64(const std::string& key) const;

  // This node as the given kind; std::runtime_error naming the actual type
  // otherwise.
  const Map& map() const;
  const List& list() const;
  const ParameterReference& param() const;
};

// String keys to children; keys are arbitrary bytes. Children may be null
// only in trees read from damaged bytes; every accessor refuses them.
class Map final : public Archive {
 public:
  using Entries = std::unordered_map<std::string, ArchivePtr>;
  using const_iterator = detail::ChildIterator<Entries::const_iterator>;

  Map() = default;

  static std::shared_ptr<Map> make();

  bool contains(const std::string& key) const final;
  const ArchivePtr& get(const std::string& key) const final;
  std::string type() const final;
  ~Map() final;

  // Adds `child` under `key`; a present key throws std::runtime_error and
  // keeps the first child.
  void set(const std::string& key, ArchivePtr child);

  // Iteration over (key, child); the order carries no meaning. Reaching a
  // null child throws as `get` does.
  const_iterator begin() const { return {_entries.begin(), _entries.begin()}; }
  const_iterator end() const { return {_entries.end(), _entries.begin()}; }
  size_t size() const { return _entries.size(); }

  // A new map from scrambled key to the same children (children are shared).
  // Throws std::runtime_error when two keys scramble to the same bytes.
  // Defined with the byte form, which owns the scramble constant.
  static Entries scrambleKeys(const Entries& entries);

 private:
  friend struct detail::NodeAccess;
  Entries _entries;
};

// Children in order; a null child (only damaged bytes hold one) throws
// std::runtime_error naming its position when reached.
class List final : public Archive {
 public:
  using const_iterator = detail::ChildIterator<std::vector<ArchivePtr>::const_iterator>;

  explicit List(std::vector<ArchivePtr> children = {});

  static std::shared_ptr<List> make(std::vector<ArchivePtr> children);

  std::string type() const final;
  ~List() final;

  // Appends a child at the back; readers meet children in this order.
  void append(ArchivePtr child);

  // The child at `position`, never null; std::out_of_range past the end.
  const ArchivePtr& at(size_t position) const;
  const_iterator begin() const { return {_children.begin(), _children.begin()}; }
  const_iterator end() const { return {_children.end(), _children.begin()}; }
  size_t size() const { return _children.size(); }

 private:
  friend struct detail::NodeAccess;
  std::vector<ArchivePtr> _children;
};

// A leaf holding one value of one of the 25 value types.
template <class T>
class Value final : public Archive {
 public:
  static constexpr std::string_view typeName = detail::ValueTraits<T>::typeName;

  explicit Value(T value) : _value(std::move(value)) {}

  static ArchivePtr make(T value) {
    return std::make_shared<Value<T>>(std::move(value));
  }

  std::string type() const final { return std::string(typeName); }
  ~Value() final = default;

  const T& value() const { return _value; }

 private:
  friend class cereal::access;
  friend struct detail::NodeAccess;
  Value() = default;

  T _value{};
};

#define VELMORA_AR_EXTERN_VALUE(NAME, ...) extern template class Value<__VA_ARGS__>;
VELMORA_AR_VALUE_TYPES(VELMORA_AR_EXTERN_VALUE)
#undef VELMORA_AR_EXTERN_VALUE

// Stands for a float parameter vector of a live object so that saving and
// loading never copy it into the tree. Saveable state (from `make`): the
// address of the live vector plus a shared pointer that keeps its owner
// alive. Loaded state (from the reader): a vector of its own, taken once by
// `moveLoadedParameter`.
class ParameterReference final : public Archive {
 public:
  // The node refers to `parameter` (not copied) and holds `owner` until it
  // is released; `parameter` must live as long as `owner` does.
  static ArchivePtr make(const std::vector<float>& parameter,
                         std::shared_ptr<const void> owner);

  std::string type() const final;
  ~ParameterReference() final;

  // Loaded state: moves the floats out (a second call returns an empty
  // vector). Otherwise throws std::runtime_error. Two threads must not call
  // it on one node at the same time.
  std::vector<float> moveLoadedParameter() const;

 private:
  struct Saveable {
    const std::vector<float>* parameter = nullptr;
    std::shared_ptr<const void> owner;
  };
  struct Loaded {
    std::shared_ptr<std::vector<float>> parameter;
  };

  friend class cereal::access;
  friend struct detail::NodeAccess;
  ParameterReference();
  explicit ParameterReference(Saveable state) : _state(std::move(state)) {}

  std::variant<Saveable, Loaded> _state;
};

}  // namespace velmora::ar
