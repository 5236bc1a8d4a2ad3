/*
 * Implements the behaviour of the archive tree's nodes. The base Archive refuses every Map-only
 * query, and Map, List and ParameterReference override what their kind supports. Typed reads go
 * through `as`, which accepts a leaf only when its dynamic type is exactly Value<T>. `getAs`,
 * `getOpt` and `getOr` add key lookup on top of `contains` and `get`. The templates are
 * instantiated here once per listed value type, so other files need only the header.
 */
#include "archive/archive.hpp"

#include <stdexcept>
#include <typeinfo>

#include "archive/bounds.hpp"

namespace velmora::ar {

// The byte form can carry null children (nothing writes them: they come
// from damaged bytes). Every way to reach a child refuses them here, so no
// reader has to.
void detail::throwNullChild(const std::string& key) {
  throw std::runtime_error("Archive Map holds a null node for key '" + key + "'.");
}

void detail::throwNullItem(size_t position) {
  throw std::runtime_error("Archive List holds a null node at position " +
                           std::to_string(position) + ".");
}

namespace {

// Returns the error instead of throwing it, so each kind accessor throws a message with the node's
// real type(), such as 'Value[float]' when a Map was asked for.
std::runtime_error kindError(const std::string& expected, const Archive& node) {
  return std::runtime_error("Expected to the archive to have type " + expected +
                            " but found '" + node.type() + "'.");
}

}  // namespace

// --- Archive -----------------------------------------------------------------

bool Archive::contains(const std::string& /*key*/) const {
  // Map overrides this, so only non-Map nodes get here: asking a List or Value throws instead of
  // answering false.
  throw std::runtime_error("'contains' can only be called on Map archives.");
}

const ArchivePtr& Archive::get(const std::string& /*key*/) const {
  throw std::runtime_error("'get' can only be called on Map archives.");
}

std::string Archive::type() const { return "Unknown"; }

Archive::~Archive() = default;

template <class T>
const T& Archive::as() const {
  // Value<T> is final, so an exact type test is also the down-cast test.
  if (typeid(*this) == typeid(Value<T>)) {
    return static_cast<const Value<T>&>(*this).value();
  }
  // No conversion is tried: a Value<int64_t> read as uint64_t throws here, and the message names
  // both type strings.
  throw std::runtime_error("Attempted to convert archive of type '" + type() +
                           "' to type '" + std::string(Value<T>::typeName) + "'.");
}

template <class T>
const T& Archive::getAs(const std::string& key) const {
  return get(key)->as<T>();
}

template <class T>
std::optional<T> Archive::getOpt(const std::string& key) const {
  // contains throws on a non-Map, so only a Map without the key gives empty. A present key of the
  // wrong leaf type still throws through getAs.
  if (!contains(key)) {
    return std::nullopt;
  }
  return getAs<T>(key);
}

template <class T>
const T& Archive::getOr(const std::string& key,
                        const std::type_identity_t<T>& fallback) const {
  if (!contains(key)) {
    return fallback;
  }
  return getAs<T>(key);
}

uint64_t Archive::u64(const std::string& key) const { return getAs<uint64_t>(key); }

uint64_t boundedU64(const Archive& archive, const std::string& key, uint64_t max) {
  // The value is read before the bound is checked, so a missing key or a wrong leaf throws from
  // u64 first. With max 100, a saved 100 passes and 101 throws invalid_argument.
  const uint64_t value = archive.u64(key);
  if (value > max) {
    throw std::invalid_argument("Saved '" + key + "' is " + std::to_string(value) +
                                ", above the largest accepted " + std::to_string(max) + ".");
  }
  return value;
}

const Map& Archive::map() const {
  // Map is final, so exact typeid equality is the full down-cast test. A base "Unknown" node fails
  // it too.
  if (typeid(*this) != typeid(Map)) {
    throw kindError("Map", *this);
  }
  return static_cast<const Map&>(*this);
}

const List& Archive::list() const {
  if (typeid(*this) != typeid(List)) {
    throw kindError("List", *this);
  }
  return static_cast<const List&>(*this);
}

const ParameterReference& Archive::param() const {
  if (typeid(*this) != typeid(ParameterReference)) {
    throw kindError("ParameterReference", *this);
  }
  return static_cast<const ParameterReference&>(*this);
}

// --- Map -----------------------------------------------------------------------

std::shared_ptr<Map> Map::make() { return std::make_shared<Map>(); }

bool Map::contains(const std::string& key) const { return _entries.count(key) > 0; }

const ArchivePtr& Map::get(const std::string& key) const {
  const auto found = _entries.find(key);
  if (found == _entries.end()) {
    throw std::out_of_range("Map contains no value for key '" + key + "'.");
  }
  // A key present with a null child is kept apart from an absent key: absence gives out_of_range,
  // null gives runtime_error.
  if (!found->second) {
    detail::throwNullChild(key);
  }
  return found->second;
}

std::string Map::type() const { return "Map"; }

Map::~Map() = default;

void Map::set(const std::string& key, ArchivePtr child) {
  // The check comes before emplace because emplace alone would quietly keep the first child and
  // drop the new one.
  if (contains(key)) {
    throw std::runtime_error("Found duplicate entry for key '" + key + "' in Archive Map.");
  }
  _entries.emplace(key, std::move(child));
}

// --- List ----------------------------------------------------------------------

List::List(std::vector<ArchivePtr> children) : _children(std::move(children)) {}

std::shared_ptr<List> List::make(std::vector<ArchivePtr> children) {
  return std::make_shared<List>(std::move(children));
}

std::string List::type() const { return "List"; }

List::~List() = default;

void List::append(ArchivePtr child) { _children.push_back(std::move(child)); }

const ArchivePtr& List::at(size_t position) const {
  if (position >= _children.size()) {
    throw std::out_of_range("Archive List has no node at position " + std::to_string(position) +
                            " (size " + std::to_string(_children.size()) + ").");
  }
  if (!_children[position]) {
    detail::throwNullItem(position);
  }
  return _children[position];
}

// --- ParameterReference ----------------------------------------------------

// Only the reader default-constructs a node, and replaces its state at once.
ParameterReference::ParameterReference() : _state(Saveable{}) {}

ArchivePtr ParameterReference::make(const std::vector<float>& parameter,
                                    std::shared_ptr<const void> owner) {
  // make_shared cannot reach the private constructor. The node stores only the address of
  // `parameter` and holds `owner`.
  return std::shared_ptr<ParameterReference>(
      new ParameterReference(Saveable{&parameter, std::move(owner)}));
}

std::string ParameterReference::type() const { return "ParameterReference"; }

ParameterReference::~ParameterReference() = default;

std::vector<float> ParameterReference::moveLoadedParameter() const {
  // A Saveable node, or a Loaded one with no vector, throws. The method is const because it
  // empties the pointee and leaves the node's variant as it is.
  const auto* loaded = std::get_if<Loaded>(&_state);
  if (loaded == nullptr || !loaded->parameter) {
    throw std::runtime_error(
        "Cannot access the parameter in a ParameterReference before saving and loading.");
  }
  std::vector<float> parameter;
  // The swap leaves the stored vector empty, so a second call returns an empty vector instead of
  // throwing.
  parameter.swap(*loaded->parameter);
  return parameter;
}

// --- Instantiations for the closed set of value types ------------------------

#define VELMORA_AR_INSTANTIATE(NAME, ...)                                                \
  template class Value<__VA_ARGS__>;                                                     \
  template const __VA_ARGS__& Archive::as<__VA_ARGS__>() const;                          \
  template const __VA_ARGS__& Archive::getAs<__VA_ARGS__>(const std::string&) const;     \
  template std::optional<__VA_ARGS__> Archive::getOpt<__VA_ARGS__>(const std::string&)   \
      const;                                                                             \
  template const __VA_ARGS__& Archive::getOr<__VA_ARGS__>(                               \
      const std::string&, const std::type_identity_t<__VA_ARGS__>&) const;
// Expands once per listed type, emitting Value<T> and the four readers. A type outside the list
// has no ValueTraits and cannot form a Value.
VELMORA_AR_VALUE_TYPES(VELMORA_AR_INSTANTIATE)
#undef VELMORA_AR_INSTANTIATE

}  // namespace velmora::ar
