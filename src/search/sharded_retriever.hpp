#pragma once

// Several retrievers behind one interface, stored side by side in a
// directory ("metadata", "shard_0", "shard_1", ...). New documents fill the
// newest shard up to `shard_size`; a query asks all shards and merges their
// top lists. There is no constructor for an empty one: it only comes from
// loading such a directory.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "search/retriever.hpp"

namespace velmora::search {

// Makes and reopens shards.
class RetrieverFactory {
 public:
  virtual RetrieverPtr create(const IndexConfig& config, uint64_t shardNumber) const = 0;
  virtual RetrieverPtr load(const std::string& path) const = 0;
  virtual std::string type() const = 0;
  virtual ~RetrieverFactory() = default;
};

// Shards are inverted indexes, saved as index files.
class InMemoryFactory final : public RetrieverFactory {
 public:
  RetrieverPtr create(const IndexConfig& config, uint64_t shardNumber) const final;
  RetrieverPtr load(const std::string& path) const final;
  std::string type() const final { return "in-memory"; }
};

class ShardedRetriever final : public Retriever {
 public:
  // Loads the directory. A read-only retriever refuses index, update and
  // remove.
  ShardedRetriever(const std::string& path, bool readOnly);

  // Refuses unequal counts before any shard changes.
  void index(const std::vector<uint64_t>& ids, const std::vector<std::string>& docs) final;
  // Every shard updates the ids it holds.
  void update(const std::vector<uint64_t>& ids, const std::vector<std::string>& docs) final;
  Results query(const std::string& query, uint32_t k, bool parallelize) const final;
  Results rank(const std::string& query, const IdSet& candidates, uint32_t k,
               bool parallelize) const final;
  void prune() final;
  void remove(const std::vector<uint64_t>& ids) final;
  uint64_t size() const final;
  // Writes every shard and the metadata beside their names, then moves them
  // into place together and removes shard entries beyond the current count;
  // a failed save leaves the previous one loadable. Creates the directory
  // when it is missing.
  void save(const std::string& path) const final;
  std::string type() const final { return "sharded-retriever"; }

  ar::ArchivePtr metadataArchive() const;

  // The k best of the lists, fed one after another; equal ids are not merged.
  static Results mergeTopK(const std::vector<Results>& lists, uint32_t k);

  size_t numShards() const { return _shards.size(); }
  uint64_t shardSize() const { return _shard_size; }
  const IndexConfig& config() const { return _config; }
  bool readOnly() const { return _read_only; }

 private:
  void checkWritable(const char* operation) const;

  std::shared_ptr<RetrieverFactory> _factory;
  IndexConfig _config;
  std::vector<RetrieverPtr> _shards;
  uint64_t _shard_size = 0;
  bool _read_only;
};

// The message a read-only retriever refuses a change with.
std::string readOnlyMessage(const std::string& operation);

}  // namespace velmora::search
