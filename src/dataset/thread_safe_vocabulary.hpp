#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/archive.hpp"

namespace velmora::dataset {

// Strings to dense ids (0, 1, 2, ... in first-seen order) and back, shared by
// the threads of a featurisation loop. A new string gets its id inside one
// OpenMP critical section common to all vocabularies; a string already known
// is found without it (its shard of the table takes a reader lock of its own),
// so lookups never queue behind each other. A bounded vocabulary refuses new
// strings once full.
class ThreadSafeVocabulary {
 public:
  explicit ThreadSafeVocabulary(std::optional<uint32_t> maxVocabSize = std::nullopt);

  // Throws std::invalid_argument when the map has more strings than the
  // bound or an id outside 0 .. size - 1 (or two strings with one id).
  ThreadSafeVocabulary(const std::unordered_map<std::string, uint32_t>& stringToUid,
                       std::optional<uint32_t> maxVocabSize);

  // "string_to_id" and, when bounded, "max_vocab_size".
  explicit ThreadSafeVocabulary(const ar::Archive& archive);

  ThreadSafeVocabulary(const ThreadSafeVocabulary&) = delete;
  ThreadSafeVocabulary& operator=(const ThreadSafeVocabulary&) = delete;
  ~ThreadSafeVocabulary();

  static std::shared_ptr<ThreadSafeVocabulary> make(
      std::optional<uint32_t> maxVocabSize = std::nullopt) {
    return std::make_shared<ThreadSafeVocabulary>(maxVocabSize);
  }

  ar::ArchivePtr toArchive() const;

  // The id of `string`, assigning the next one to a new string. A full
  // bounded vocabulary throws std::invalid_argument ("StringBufferOverflow:
  // ...") for a new string.
  uint32_t getUid(const std::string& string);

  // The locked part of getUid: always enters the critical section.
  uint32_t getUidInCriticalSection(const std::string& string);

  // The string of `uid`, or `unseenString` for an id not assigned yet.
  // Throws std::invalid_argument for an id at or above the bound.
  std::string getString(uint32_t uid, const std::string& unseenString = "[UNSEEN CLASS]") const;

  // The number of ids assigned.
  uint32_t size() const { return _count.load(std::memory_order_acquire); }
  std::optional<uint32_t> maxSize() const { return _maxVocabSize; }
  bool isFull() const { return _maxVocabSize && size() >= *_maxVocabSize; }

  // Legacy binary form: the string-to-id map, the id-to-string list, the
  // count and the optional bound. Instantiated in the .cpp for the binary
  // archives; loading checks every count against the bytes left and the three
  // parts against each other.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  static constexpr size_t kNumShards = 64;
  // Ids live in chunks that never move: chunk c holds kFirstChunk << c ids.
  static constexpr uint32_t kFirstChunk = 1024;
  static constexpr size_t kNumChunks = 23;

  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, uint32_t> stringToUid;
  };

  Shard& shardOf(const std::string& string) const;
  std::optional<uint32_t> find(const std::string& string) const;
  std::optional<uint32_t> findWithoutLock(const std::string& string) const;

  // Writes `string` under `uid` in both directions and publishes the new
  // count. Called inside the critical section (or while no other thread can
  // see the vocabulary).
  void append(const std::string& string, uint32_t uid);

  const std::string& stringAt(uint32_t uid) const;
  void clear();
  std::unordered_map<std::string, uint32_t> stringToUidMap() const;
  void fillFrom(const std::unordered_map<std::string, uint32_t>& stringToUid);

  std::atomic<uint32_t> _count{0};
  std::optional<uint32_t> _maxVocabSize;
  std::unique_ptr<Shard[]> _shards;
  std::array<std::atomic<std::string*>, kNumChunks> _chunks{};
};

using ThreadSafeVocabularyPtr = std::shared_ptr<ThreadSafeVocabulary>;

}  // namespace velmora::dataset
