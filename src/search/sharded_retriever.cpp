/*
 * Spreads documents over a list of retrievers, each holding at most _shard_size documents, which
 * are made and loaded through a factory (only the in-memory one is accepted). index fills the last
 * shard and then opens new ones. update and remove go to every shard, and query and rank merge
 * each shard's k best. A save writes each shard as shard_<n> plus a metadata file into one
 * directory that replaces the old one whole. Loading reads the metadata, then the shards numbered
 * from 0 up to the first missing number.
 */
#include "search/sharded_retriever.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "archive/saved_files.hpp"
#include "archive/serialize.hpp"
#include "module/files.hpp"
#include "module/staged_save.hpp"
#include "search/impl/loops.hpp"
#include "search/impl/top_k.hpp"
#include "search/inverted_index.hpp"
#include "search/save_directory.hpp"

namespace velmora::search {

namespace fs = std::filesystem;

namespace {

std::string shardName(uint64_t number) { return "shard_" + std::to_string(number); }

// Accepts the prefix followed by one or more digits and nothing else: "shard_12" and "shard_01"
// match, "shard_" and "shard_1a" do not.
bool isShardName(const std::string& name) {
  constexpr std::string_view kPrefix = "shard_";
  return name.size() > kPrefix.size() && name.starts_with(kPrefix) &&
         name.find_first_not_of("0123456789", kPrefix.size()) == std::string::npos;
}

void checkShardSize(uint64_t shardSize) {
  if (shardSize == 0) {
    throw std::invalid_argument("Invalid parameter: shard_size must be greater than 0.");
  }
}

}  // namespace

std::string readOnlyMessage(const std::string& operation) {
  return "Cannot " + operation + ": the retriever was loaded with read_only=True.";
}

RetrieverPtr InMemoryFactory::create(const IndexConfig& config, uint64_t /*shardNumber*/) const {
  return std::make_shared<InvertedIndex>(config);
}

RetrieverPtr InMemoryFactory::load(const std::string& path) const {
  return InvertedIndex::load(path);
}

ShardedRetriever::ShardedRetriever(const std::string& savedPath, bool readOnly)
    : _read_only(readOnly) {
  const fs::path path = committedDirectory(savedPath);
  const std::string metadataPath = (path / "metadata").string();
  const ar::ArchivePtr metadata = ar::loadSavedFile(
      metadataPath, ar::FileKind::ShardedRetrieverMetadata, [](std::istream& input) {
        ar::ArchivePtr tree = ar::deserialize(input);
        tree->get("config");  // a key only this file holds
        return tree;
      });
  // Both sizes are read: _shard_size decides where index splits a batch, while _config.shard_size
  // goes to each shard the factory creates.
  _shard_size = metadata->getAs<uint64_t>("shard_size");
  _config = IndexConfig::fromArchive(*metadata->get("config"));
  const std::string& type = metadata->getAs<std::string>("type");
  if (type != "in-memory") {
    throw std::invalid_argument("Invalid factory type: '" + type + "'.");
  }
  // A shard size of 0 would open new shards without end.
  checkShardSize(_shard_size);
  checkShardSize(_config.shard_size);
  _factory = std::make_shared<InMemoryFactory>();

  // Shards load in order shard_0, shard_1, and so on. The first absent number ends the scan, so an
  // entry after a gap is never loaded.
  for (uint64_t i = 0;; i++) {
    const fs::path shardPath = path / shardName(i);
    if (!fs::exists(shardPath)) {
      break;
    }
    _shards.push_back(_factory->load(shardPath.string()));
  }
  if (_shards.empty()) {
    throw std::invalid_argument("No shards found, db is in invalid state.");
  }
}

void ShardedRetriever::checkWritable(const char* operation) const {
  if (_read_only) {
    throw std::logic_error(readOnlyMessage(operation));
  }
}

void ShardedRetriever::index(const std::vector<uint64_t>& ids,
                             const std::vector<std::string>& docs) {
  // The read-only check comes before the size check, so a read-only retriever refuses even a
  // malformed batch with the read-only message.
  checkWritable("index");
  if (ids.size() != docs.size()) {
    throw std::invalid_argument("Number of ids must match the number of docs in index.");
  }
  // The first slice goes to the current last shard, which checks it against
  // what it holds before changing anything; later slices go to new, empty
  // shards, which can only refuse an id repeated within the batch. So a
  // batch that is refused at all is refused here, before any shard changes.
  std::unordered_set<uint64_t> seen;
  seen.reserve(ids.size());
  for (uint64_t id : ids) {
    if (!seen.insert(id).second) {
      throw std::runtime_error("Document with id " + std::to_string(id) +
                               " is already in InvertedIndex.");
    }
  }

  // Example: _shard_size 10, last shard holding 7, 15 ids. The last shard gets 3, a new shard gets
  // 10, and another new shard gets 2. A full shard is replaced before room is computed, so room is
  // at least 1 and the loop always advances.
  size_t placed = 0;
  while (placed < ids.size()) {
    if (_shards.back()->size() >= _shard_size) {
      // The factory is given the new shard's position as its number; InMemoryFactory ignores it.
      _shards.push_back(_factory->create(_config, _shards.size()));
    }
    const uint64_t room = _shard_size - _shards.back()->size();
    const size_t count = static_cast<size_t>(std::min<uint64_t>(room, ids.size() - placed));
    std::vector<uint64_t> sliceIds(ids.begin() + placed, ids.begin() + placed + count);
    std::vector<std::string> sliceDocs(docs.begin() + placed, docs.begin() + placed + count);
    _shards.back()->index(sliceIds, sliceDocs);
    placed += count;
  }
}

void ShardedRetriever::update(const std::vector<uint64_t>& ids,
                              const std::vector<std::string>& docs) {
  checkWritable("update");
  if (ids.size() != docs.size()) {
    throw std::invalid_argument("Number of ids must match the number of docs in index.");
  }
  // A shard skips the ids it does not hold, so each id reaches its own shard.
  for (const auto& shard : _shards) {
    shard->update(ids, docs);
  }
}

Results ShardedRetriever::query(const std::string& query, uint32_t k, bool parallelize) const {
  // With one shard, parallelize goes straight to it. With several shards, the parallel loop runs
  // over the shards and each shard query runs serially.
  if (_shards.size() == 1) {
    return _shards.front()->query(query, k, parallelize);
  }
  std::vector<Results> perShard(_shards.size());
  impl::forEach(_shards.size(), parallelize, [&](size_t i) {
    perShard[i] = _shards[i]->query(query, k, /*parallelize=*/false);
  });
  // Each shard list holds at most k results, best first, and impl::mergeTopK reduces them to at
  // most k overall.
  return mergeTopK(perShard, k);
}

Results ShardedRetriever::rank(const std::string& query, const IdSet& candidates, uint32_t k,
                               bool parallelize) const {
  if (_shards.size() == 1) {
    return _shards.front()->rank(query, candidates, k, parallelize);
  }
  std::vector<Results> perShard(_shards.size());
  impl::forEach(_shards.size(), parallelize, [&](size_t i) {
    perShard[i] = _shards[i]->rank(query, candidates, k, /*parallelize=*/false);
  });
  return mergeTopK(perShard, k);
}

Results ShardedRetriever::mergeTopK(const std::vector<Results>& lists, uint32_t k) {
  return impl::mergeTopK(lists, k);
}

void ShardedRetriever::prune() {
  for (const auto& shard : _shards) {
    shard->prune();
  }
}

void ShardedRetriever::remove(const std::vector<uint64_t>& ids) {
  // Every shard is asked to remove all ids, and each one skips the ids it does not hold.
  checkWritable("remove");
  for (const auto& shard : _shards) {
    shard->remove(ids);
  }
}

uint64_t ShardedRetriever::size() const {
  uint64_t total = 0;
  for (const auto& shard : _shards) {
    total += shard->size();
  }
  return total;
}

// The constructor reads back exactly these three keys: type (which must be "in-memory"), config
// and shard_size.
ar::ArchivePtr ShardedRetriever::metadataArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make(_factory->type()));
  map->set("config", _config.toArchive());
  map->set("shard_size", ar::Value<uint64_t>::make(_shard_size));
  return map;
}

void ShardedRetriever::save(const std::string& path) const {
  // Shard entries of an earlier, larger save are not kept: a later load
  // would take them for shards of this one.
  const auto ownsEntry = [](const std::string& name) {
    return name == "metadata" || isShardName(name);
  };
  saveDirectory(path, ownsEntry, [&](const fs::path& staged) {
    for (size_t i = 0; i < _shards.size(); i++) {
      // Each shard saves into its own entry of the staging directory, and the metadata is written
      // after all shards.
      _shards[i]->save((staged / shardName(i)).string());
    }
    writeArchiveFile((staged / "metadata").string(), metadataArchive());
  });
}

}  // namespace velmora::search
