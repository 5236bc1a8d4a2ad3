/*
 * Maps strings to dense ids for concurrent callers. A new string takes the current count as its id
 * inside one OpenMP critical section. append then writes it into a chunked id-to-string array and
 * into one of 64 hash-sharded maps, and only then raises the count. Known strings are found
 * through their shard's reader lock, or with no lock once a bounded vocabulary is full. Building
 * from a map, an archive or a legacy stream all end in fillFrom, which appends ids in order; the
 * chunk arrays are raw allocations freed by clear.
 */
#include "dataset/thread_safe_vocabulary.hpp"

#include <bit>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "archive/archive.hpp"
#include "archive/cereal_archives.hpp"
#include "dataset/impl/legacy_io.hpp"

#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>

namespace velmora::dataset {

namespace {

// Where uid lives: chunk c holds kFirst << c ids, after the
// kFirst * (2^c - 1) ids of the chunks before it.
template <uint32_t kFirst>
std::pair<size_t, size_t> chunkPosition(uint32_t uid) {
  // Example with kFirst 1024: uid 1500 gives block 2 and chunk 1, after the 1024 ids of chunk 0,
  // so offset 476. uid 3072 gives block 4 and chunk 2, after 1024 * 3 ids, so offset 0.
  uint64_t block = uid / kFirst + 1;
  size_t chunk = static_cast<size_t>(std::bit_width(block) - 1);
  uint64_t before = static_cast<uint64_t>(kFirst) * ((uint64_t{1} << chunk) - 1);
  return {chunk, static_cast<size_t>(uid - before)};
}

std::string overflowMessage(const std::string& string, uint32_t maxVocabSize) {
  return "StringBufferOverflow: Cannot assign id to a new string '" + string +
         "'. The buffer has reached its maximum size of " + std::to_string(maxVocabSize) + ".";
}

}  // namespace

ThreadSafeVocabulary::ThreadSafeVocabulary(std::optional<uint32_t> maxVocabSize)
    : _maxVocabSize(maxVocabSize), _shards(new Shard[kNumShards]) {}

ThreadSafeVocabulary::ThreadSafeVocabulary(
    const std::unordered_map<std::string, uint32_t>& stringToUid,
    std::optional<uint32_t> maxVocabSize)
    : ThreadSafeVocabulary(maxVocabSize) {
  // The bound is checked before anything is appended, so a rejected map leaves an empty
  // vocabulary.
  if (maxVocabSize && *maxVocabSize < stringToUid.size()) {
    throw std::invalid_argument(
        "[ThreadSafeVocabulary] Constructed with a vocabulary with more elements (" +
        std::to_string(stringToUid.size()) + ") than max_vocab_size (" +
        std::to_string(*maxVocabSize) + ")");
  }
  fillFrom(stringToUid);
}

ThreadSafeVocabulary::ThreadSafeVocabulary(const ar::Archive& archive)
    : ThreadSafeVocabulary(std::nullopt) {
  // The archive keeps ids as 64-bit values; they are converted to the 32-bit ids used here.
  const auto& saved = archive.getAs<std::unordered_map<std::string, uint64_t>>("string_to_id");
  std::unordered_map<std::string, uint32_t> stringToUid;
  stringToUid.reserve(saved.size());
  for (const auto& [string, uid] : saved) {
    stringToUid.emplace(string, static_cast<uint32_t>(uid));
  }
  // The bound is optional in the archive; without it the vocabulary stays unbounded, as the
  // delegated constructor left it.
  if (auto maxVocabSize = archive.getOpt<uint64_t>("max_vocab_size")) {
    _maxVocabSize = static_cast<uint32_t>(*maxVocabSize);
    if (*_maxVocabSize < stringToUid.size()) {
      throw std::invalid_argument(
          "[ThreadSafeVocabulary] Constructed with a vocabulary with more elements (" +
          std::to_string(stringToUid.size()) + ") than max_vocab_size (" +
          std::to_string(*_maxVocabSize) + ")");
    }
  }
  fillFrom(stringToUid);
}

ThreadSafeVocabulary::~ThreadSafeVocabulary() { clear(); }

// The ids must be exactly 0 .. size - 1. They are appended in id order so that every id below the
// count has its string written. For example, {"a": 1, "b": 0} appends "b" as 0, then "a" as 1. An
// empty map appends nothing.
void ThreadSafeVocabulary::fillFrom(const std::unordered_map<std::string, uint32_t>& stringToUid) {
  const size_t size = stringToUid.size();
  std::vector<const std::string*> uidToString(size, nullptr);
  for (const auto& [string, uid] : stringToUid) {
    if (uid >= size) {
      throw std::invalid_argument(
          "[ThreadSafeVocabulary] The provided string_to_uid_map contains a uid out of the valid "
          "range. Provided uid: " +
          std::to_string(uid) + " but expected a uid in the range 0 to " + std::to_string(size) +
          " - 1");
    }
    // Ids are all below the size, so a repeated id leaves another one unused.
    if (uidToString[uid] != nullptr) {
      throw std::invalid_argument("[ThreadSafeVocabulary] The provided string_to_uid_map gives the uid " +
                                  std::to_string(uid) + " to more than one string.");
    }
    uidToString[uid] = &string;
  }
  for (uint32_t uid = 0; uid < size; uid++) {
    append(*uidToString[uid], uid);
  }
}

ThreadSafeVocabulary::Shard& ThreadSafeVocabulary::shardOf(const std::string& string) const {
  // A string always hashes to the same one of the 64 shards, so its single map entry is found in
  // that shard alone.
  return _shards[std::hash<std::string>{}(string) % kNumShards];
}

std::optional<uint32_t> ThreadSafeVocabulary::find(const std::string& string) const {
  auto& shard = shardOf(string);
  std::shared_lock lock(shard.mutex);
  auto found = shard.stringToUid.find(string);
  if (found == shard.stringToUid.end()) {
    return std::nullopt;
  }
  return found->second;
}

// Reads the shard with no lock; getUid calls it only once a bounded vocabulary is full and no
// append can run.
std::optional<uint32_t> ThreadSafeVocabulary::findWithoutLock(const std::string& string) const {
  auto& shard = shardOf(string);
  auto found = shard.stringToUid.find(string);
  if (found == shard.stringToUid.end()) {
    return std::nullopt;
  }
  return found->second;
}

void ThreadSafeVocabulary::append(const std::string& string, uint32_t uid) {
  auto [chunk, offset] = chunkPosition<kFirstChunk>(uid);
  // Only one writer runs here at a time, so the check and the allocation do not race. The release
  // store pairs with the acquire load in stringAt. Chunk c gets 1024 << c strings, for example
  // 2048 for chunk 1.
  std::string* strings = _chunks[chunk].load(std::memory_order_acquire);
  if (strings == nullptr) {
    strings = new std::string[static_cast<size_t>(kFirstChunk) << chunk];
    _chunks[chunk].store(strings, std::memory_order_release);
  }
  // The string slot is filled before the count grows, so getString never reads an empty slot for
  // an id below the count.
  strings[offset] = string;
  {
    auto& shard = shardOf(string);
    std::unique_lock lock(shard.mutex);
    shard.stringToUid.emplace(string, uid);
  }
  // Published last: a reader that sees the new count sees both entries.
  _count.fetch_add(1, std::memory_order_release);
}

// Valid only for uid below the count, whose chunk append has already allocated.
const std::string& ThreadSafeVocabulary::stringAt(uint32_t uid) const {
  auto [chunk, offset] = chunkPosition<kFirstChunk>(uid);
  return _chunks[chunk].load(std::memory_order_acquire)[offset];
}

// Takes no shard locks; it runs only from the destructor and from load.
void ThreadSafeVocabulary::clear() {
  for (auto& chunk : _chunks) {
    delete[] chunk.exchange(nullptr);
  }
  for (size_t i = 0; i < kNumShards; i++) {
    _shards[i].stringToUid.clear();
  }
  _count.store(0);
}

uint32_t ThreadSafeVocabulary::getUid(const std::string& string) {
  // Once the count has reached the bound, no new id can be added.
  if (_maxVocabSize && _count.load(std::memory_order_acquire) == *_maxVocabSize) {
    // Full: the tables never change again, so they are read without locks.
    if (auto uid = findWithoutLock(string)) {
      return *uid;
    }
    throw std::invalid_argument(overflowMessage(string, *_maxVocabSize));
  }
  // Fast path: a known string costs one shared lock on its shard.
  if (auto uid = find(string)) {
    return *uid;
  }
  return getUidInCriticalSection(string);
}

// The string is looked up again inside the section because another thread may have added it after
// getUid's lookup. Exceptions cannot leave an OpenMP structured block, so they are caught and
// rethrown after it.
uint32_t ThreadSafeVocabulary::getUidInCriticalSection(const std::string& string) {
  uint32_t uid = 0;
  std::exception_ptr error;
#pragma omp critical(velmora_thread_safe_vocabulary)
  {
    try {
      if (auto known = find(string)) {
        uid = *known;
      } else {
        // The section makes this the only writer, so the count is the next free id.
        uid = _count.load(std::memory_order_relaxed);
        if (!_maxVocabSize || uid < *_maxVocabSize) {
          append(string, uid);
        }
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (error) {
    std::rethrow_exception(error);
  }
  // A full vocabulary appends nothing and leaves uid equal to the bound. Example: with bound 3 and
  // count 3, a new string gets uid 3, which is rejected here.
  if (_maxVocabSize && uid >= *_maxVocabSize) {
    throw std::invalid_argument("Expected " + std::to_string(*_maxVocabSize) +
                                " unique classes but found new class '" + string + "'.");
  }
  return uid;
}

std::string ThreadSafeVocabulary::getString(uint32_t uid, const std::string& unseenString) const {
  // With bound 10 and count 4, uid 12 throws here, while uid 7 returns unseenString below.
  if (_maxVocabSize && uid >= *_maxVocabSize) {
    throw std::invalid_argument("[ThreadSafeVocabulary] getString() is called with an invalid uid '" +
                                std::to_string(uid) + "'; uid >= max_vocab_size (" +
                                std::to_string(*_maxVocabSize) + ").");
  }
  if (uid < _count.load(std::memory_order_acquire)) {
    return stringAt(uid);
  }
  return unseenString;
}

// Each shard is copied under its own reader lock. The copy is taken shard by shard, not as one
// snapshot of the whole vocabulary.
std::unordered_map<std::string, uint32_t> ThreadSafeVocabulary::stringToUidMap() const {
  std::unordered_map<std::string, uint32_t> map;
  map.reserve(size());
  for (size_t i = 0; i < kNumShards; i++) {
    std::shared_lock lock(_shards[i].mutex);
    map.insert(_shards[i].stringToUid.begin(), _shards[i].stringToUid.end());
  }
  return map;
}

// Ids are widened to 64 bits, which the archive constructor reads back.
ar::ArchivePtr ThreadSafeVocabulary::toArchive() const {
  auto map = ar::Map::make();
  std::unordered_map<std::string, uint64_t> stringToId;
  for (const auto& [string, uid] : stringToUidMap()) {
    stringToId.emplace(string, uid);
  }
  map->set("string_to_id", ar::Value<std::unordered_map<std::string, uint64_t>>::make(
                               std::move(stringToId)));
  if (_maxVocabSize) {
    map->set("max_vocab_size", ar::Value<uint64_t>::make(*_maxVocabSize));
  }
  return map;
}

template <class Archive>
void ThreadSafeVocabulary::save(Archive& archive) const {
  // The layout is the map entries, then the strings by id, then the count and the bound, in the
  // order load reads them.
  const uint32_t count = size();
  auto stringToUid = stringToUidMap();
  legacy::writeCount(archive, stringToUid.size());
  for (const auto& [string, uid] : stringToUid) {
    archive(string, uid);
  }
  legacy::writeCount(archive, count);
  for (uint32_t uid = 0; uid < count; uid++) {
    archive(stringAt(uid));
  }
  archive(count, _maxVocabSize);
}

template <class Archive>
void ThreadSafeVocabulary::load(Archive& archive) {
  // A string takes at least its 8-byte length, an entry also its 4-byte id.
  const uint64_t numEntries = legacy::readCount(archive, 12);
  std::unordered_map<std::string, uint32_t> stringToUid;
  for (uint64_t i = 0; i < numEntries; i++) {
    std::string string;
    uint32_t uid = 0;
    archive(string, uid);
    // A string listed twice would give two ids for one string.
    if (!stringToUid.emplace(std::move(string), uid).second) {
      throw std::invalid_argument("Invalid saved vocabulary: a string is listed twice.");
    }
  }
  // Each string takes at least its 8-byte length.
  const uint64_t numStrings = legacy::readCount(archive, 8);
  std::vector<std::string> uidToString;
  for (uint64_t i = 0; i < numStrings; i++) {
    archive(uidToString.emplace_back());
  }
  uint32_t count = 0;
  std::optional<uint32_t> maxVocabSize;
  archive(count, maxVocabSize);

  // The three parts describe one table; anything else would let ids index
  // past the strings.
  if (numEntries != numStrings || count != numStrings) {
    throw std::invalid_argument("Invalid saved vocabulary: " + std::to_string(numEntries) +
                                " string ids, " + std::to_string(numStrings) +
                                " strings and a count of " + std::to_string(count) +
                                " do not agree.");
  }
  for (const auto& [string, uid] : stringToUid) {
    // Every string must sit at its own id in the list. With distinct strings and equal counts,
    // this makes the map and the list the same table.
    if (uid >= numStrings || uidToString[uid] != string) {
      throw std::invalid_argument("Invalid saved vocabulary: the id " + std::to_string(uid) +
                                  " does not name its string in the id list.");
    }
  }
  if (maxVocabSize && count > *maxVocabSize) {
    throw std::invalid_argument("Invalid saved vocabulary: " + std::to_string(count) +
                                " strings exceed max_vocab_size " +
                                std::to_string(*maxVocabSize) + ".");
  }
  // The old contents are dropped only after every read and check has passed, so a failing stream
  // leaves the vocabulary as it was.
  clear();
  _maxVocabSize = maxVocabSize;
  fillFrom(stringToUid);
}

// The templates are defined in this file, so each archive type that calls them needs an explicit
// instantiation here.
template void ThreadSafeVocabulary::save(cereal::BinaryOutputArchive&) const;
template void ThreadSafeVocabulary::save(cereal::PortableBinaryOutputArchive&) const;
template void ThreadSafeVocabulary::load(serialization::BoundedBinaryInputArchive&);
template void ThreadSafeVocabulary::load(serialization::BoundedPortableBinaryInputArchive&);
// cereal's own readers are registered too, so classes that hold this one
// link for them; the project reads outside bytes only with the bounded ones.
template void ThreadSafeVocabulary::load(cereal::BinaryInputArchive&);
template void ThreadSafeVocabulary::load(cereal::PortableBinaryInputArchive&);

}  // namespace velmora::dataset
