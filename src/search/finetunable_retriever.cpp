/*
 * Wraps a document index and an index of past queries to answer text queries with results learned
 * from feedback. finetune files each query under a fresh id in the query index and records which
 * documents it points to. Until the query index holds kBlendingThreshold entries, it also writes
 * the query's text into those documents. Once past that threshold, query and rank blend document
 * scores with scores borrowed from similar past queries, weighted by lambda. Saving writes four
 * entries into a directory: the two indexes, the id map and a metadata file. Loading reads and
 * checks the metadata before any other entry. A read-only retriever refuses index, finetune,
 * associate and remove.
 */
#include "search/finetunable_retriever.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "archive/bounds.hpp"
#include "archive/saved_files.hpp"
#include "archive/serialize.hpp"
#include "module/files.hpp"
#include "module/staged_save.hpp"
#include "search/impl/loops.hpp"
#include "search/impl/top_k.hpp"
#include "search/save_directory.hpp"
#include "search/sharded_retriever.hpp"

namespace velmora::search {

namespace fs = std::filesystem;

namespace {

// Past queries needed before answers blend them in (and after which
// finetuning stops writing query words into documents).
constexpr uint64_t kBlendingThreshold = 10;

// Every load starts from the metadata file of the save directory: a path
// that is no directory, or a directory without that file, is refused naming
// the path as the caller gave it rather than the file inside. A path the
// system cannot look into keeps the open's own reason.
void checkHoldsASave(const std::string& savePath, const fs::path& directory) {
  // The error_code overloads keep status lookups from throwing; a status that cannot be determined
  // falls through to the return, leaving the later open to report its own reason.
  std::error_code error;
  const fs::file_status status = fs::status(directory, error);
  std::string detail;
  if (status.type() == fs::file_type::not_found) {
    detail = "it does not exist";
  } else if (fs::is_directory(status) &&
             fs::symlink_status(directory / "metadata", error).type() ==
                 fs::file_type::not_found) {
    // symlink_status checks whether a metadata entry exists at all, without following it, so an
    // existing but unreadable entry is left to the loader.
    detail = "it holds no saved retriever";
  } else {
    // Everything else proceeds to the load, including a directory with a metadata entry and a path
    // that exists but is no directory.
    return;
  }
  throw ar::WrongFileError<std::runtime_error>(
      ar::wrongFileMessage(savePath, ar::FileKind::FinetunableRetriever, detail));
}

}  // namespace

// Both indexes start empty from the same config, and the query-to-documents map starts empty as
// well.
FinetunableRetriever::FinetunableRetriever(float lambda, uint32_t minTopDocs,
                                           uint32_t topQueries, const IndexConfig& config,
                                           const std::optional<std::string>& onDiskPath)
    : _lambda(lambda), _min_top_docs(minTopDocs), _top_queries(topQueries) {
  if (onDiskPath) {
    throw std::invalid_argument("on-disk is not supported for windows.");
  }
  _doc_index = std::make_shared<InvertedIndex>(config);
  _query_index = std::make_shared<InvertedIndex>(config);
  _query_to_docs = std::make_unique<InMemoryIdMap>();
}

std::shared_ptr<FinetunableRetriever> FinetunableRetriever::trainFrom(
    const InvertedIndexPtr& index) {
  if (!index) {
    throw std::invalid_argument("train_from needs an index.");
  }
  // The given index is shared, not copied. finetune's updates before blending starts therefore
  // change the caller's index object too. Defaults: lambda 0.6, 20 documents, 10 queries.
  auto retriever = std::make_shared<FinetunableRetriever>(0.6F, 20, 10, IndexConfig());
  retriever->_doc_index = index;
  return retriever;
}

void FinetunableRetriever::checkWritable(const char* operation) const {
  if (_read_only) {
    throw std::logic_error(readOnlyMessage(operation));
  }
}

// Compared with the query index's current size, so removals that empty queries can switch blending
// off again.
bool FinetunableRetriever::blending() const {
  return _query_index->size() >= kBlendingThreshold;
}

void FinetunableRetriever::index(const std::vector<uint64_t>& ids,
                                 const std::vector<std::string>& texts) {
  checkWritable("index");
  _doc_index->index(ids, texts);
}

void FinetunableRetriever::finetune(const std::vector<std::vector<uint64_t>>& docIds,
                                    const std::vector<std::string>& queries) {
  checkWritable("finetune");
  if (docIds.size() != queries.size()) {
    throw std::invalid_argument("Number of ids must match the number of docs in index.");
  }
  // Ids are consecutive from the counter. Example: a counter of 10 and 3 queries give ids 10, 11
  // and 12, and the counter becomes 13.
  std::vector<uint64_t> queryIds(queries.size());
  for (size_t i = 0; i < queryIds.size(); i++) {
    queryIds[i] = _next_query_id + i;
  }
  // The query index refuses a bad batch before it changes, so the map and
  // the id counter change only once the queries are in.
  _query_index->index(queryIds, queries);
  for (size_t i = 0; i < queryIds.size(); i++) {
    _query_to_docs->put(queryIds[i], docIds[i]);
  }
  _next_query_id += queryIds.size();

  // Tested after this batch is in. Example: with 8 earlier queries, a batch of 2 reaches 10, so
  // that batch is not written into documents.
  if (!blending()) {
    std::vector<uint64_t> flatIds;
    std::vector<std::string> flatTexts;
    for (size_t i = 0; i < docIds.size(); i++) {
      for (uint64_t id : docIds[i]) {
        flatIds.push_back(id);
        flatTexts.push_back(queries[i]);
      }
    }
    // A document listed under several queries receives each query's text, one entry per listing.
    _doc_index->update(flatIds, flatTexts);
  }
}

void FinetunableRetriever::associate(const std::vector<std::string>& sources,
                                     const std::vector<std::string>& targets, uint32_t strength) {
  checkWritable("associate");
  // A target's current top `strength` results become the document list of the matching source, so
  // the source later retrieves what the target retrieved.
  std::vector<Results> results = query(targets, strength);
  std::vector<std::vector<uint64_t>> docIds(results.size());
  for (size_t i = 0; i < results.size(); i++) {
    docIds[i].reserve(results[i].size());
    for (const auto& [id, score] : results[i]) {
      docIds[i].push_back(id);
    }
  }
  finetune(docIds, sources);
}

// Scores add up per document id. Example, lambda 0.6: document 5 scoring 2 gets 1.2; a past query
// scoring 1 that points to 5 and 7 adds 0.4 to each, giving 1.6 and 0.4.
Results FinetunableRetriever::blend(const Results& docResults, const Results& queryResults,
                                    uint32_t k, const IdSet* candidates) const {
  std::unordered_map<uint64_t, float> scores;
  for (const auto& [id, score] : docResults) {
    scores[id] += _lambda * score;
  }
  const float queryWeight = 1.0F - _lambda;
  for (const auto& [queryId, score] : queryResults) {
    for (uint64_t id : _query_to_docs->get(queryId)) {
      // Only documents from past queries are filtered here, because the rank path already
      // restricted docResults to the candidates.
      if (candidates != nullptr && !candidates->contains(id)) {
        continue;
      }
      scores[id] += queryWeight * score;
    }
  }
  return InvertedIndex::topk(scores, k);
}

Results FinetunableRetriever::query(const std::string& query, uint32_t k,
                                    bool parallelize) const {
  if (!blending()) {
    return _doc_index->query(query, k, parallelize);
  }
  // At least _min_top_docs documents are fetched, so the blend has more than k to reorder.
  Results docResults = _doc_index->query(query, std::max(k, _min_top_docs), parallelize);
  Results queryResults = _query_index->query(query, _top_queries, parallelize);
  return blend(docResults, queryResults, k, nullptr);
}

std::vector<Results> FinetunableRetriever::query(const std::vector<std::string>& queries,
                                                 uint32_t k) const {
  std::vector<Results> results;
  results.reserve(queries.size());
  for (const auto& text : queries) {
    // Each query of a batch runs unparallelized.
    results.push_back(query(text, k, /*parallelize=*/false));
  }
  return results;
}

Results FinetunableRetriever::rank(const std::string& query, const IdSet& candidates, uint32_t k,
                                   bool parallelize) const {
  if (!blending()) {
    return _doc_index->rank(query, candidates, k, parallelize);
  }
  Results docResults =
      _doc_index->rank(query, candidates, std::max(k, _min_top_docs), parallelize);
  Results queryResults = _query_index->query(query, _top_queries, parallelize);
  return blend(docResults, queryResults, k, &candidates);
}

std::vector<Results> FinetunableRetriever::rank(const std::vector<std::string>& queries,
                                                const std::vector<IdSet>& candidates,
                                                uint32_t k) const {
  return impl::rankEach(queries, candidates, [&](const std::string& query, const IdSet& ids) {
    return rank(query, ids, k, /*parallelize=*/false);
  });
}

// Documents leave the document index first. Past queries that point to no document any more are
// then dropped from the query index, so they no longer lend scores.
void FinetunableRetriever::remove(const std::vector<uint64_t>& ids) {
  checkWritable("remove");
  _doc_index->remove(ids);
  std::vector<uint64_t> emptiedQueries;
  for (uint64_t id : ids) {
    std::vector<uint64_t> emptied = _query_to_docs->deleteValue(id);
    emptiedQueries.insert(emptiedQueries.end(), emptied.begin(), emptied.end());
  }
  _query_index->remove(emptiedQueries);
}

// --- Persistence -------------------------------------------------------------

ar::ArchivePtr FinetunableRetriever::metadataArchive() const {
  // The index and map types are recorded so loading can choose each part's loader and refuse
  // unknown ones.
  auto map = ar::Map::make();
  map->set("doc_index_type", ar::Value<std::string>::make(_doc_index->type()));
  map->set("query_index_type", ar::Value<std::string>::make(_query_index->type()));
  map->set("query_to_docs_map_type", ar::Value<std::string>::make(_query_to_docs->type()));
  map->set("lambda", ar::Value<float>::make(_lambda));
  map->set("min_top_docs", ar::Value<uint64_t>::make(_min_top_docs));
  map->set("top_queries", ar::Value<uint64_t>::make(_top_queries));
  return map;
}

void FinetunableRetriever::save(const std::string& savePath) const {
  // Names exactly the four entries the staging callback below writes.
  const auto ownsEntry = [](const std::string& name) {
    return name == "primary" || name == "secondary" || name == "id_map" || name == "metadata";
  };
  saveDirectory(savePath, ownsEntry, [&](const fs::path& staged) {
    _doc_index->save((staged / "primary").string());
    _query_index->save((staged / "secondary").string());
    _query_to_docs->save((staged / "id_map").string());
    writeArchiveFile((staged / "metadata").string(), metadataArchive());
  });
}

namespace {

void checkRetrieverType(const std::string& type) {
  // Only these two type names are accepted, both for the document and query indexes and by
  // loadRetriever.
  if (type != "in-memory" && type != "sharded-retriever") {
    throw std::invalid_argument("Invalid retriever type '" + type + "'.");
  }
}

// A saved 32-bit setting, refused when a damaged file holds a larger value.
uint32_t savedUint32(const ar::Archive& archive, const std::string& key) {
  return static_cast<uint32_t>(ar::boundedU64(archive, key, UINT32_MAX));
}

// What the metadata file of a save directory says.
struct SavedMetadata {
  std::string docIndexType;
  std::string queryIndexType;
  float lambda;
  uint32_t minTopDocs;
  uint32_t topQueries;
};

}  // namespace

// The read-only flag reaches only the sharded retriever; the in-memory path loads without it.
RetrieverPtr loadRetriever(const std::string& type, const std::string& path, bool readOnly) {
  checkRetrieverType(type);
  if (type == "in-memory") {
    return InvertedIndex::load(path);
  }
  return std::make_shared<ShardedRetriever>(path, readOnly);
}

FinetunableRetriever::FinetunableRetriever(const std::string& savePath, bool readOnly)
    : _read_only(readOnly) {
  // Every part is read from this directory, while error messages keep the caller's savePath.
  const fs::path directory = committedDirectory(savePath);
  checkHoldsASave(savePath, directory);
  // Every field is read and checked while the file is being loaded, so that
  // a refusal names the metadata file rather than leaving the user to guess
  // which of the directory's files is at fault.
  const SavedMetadata metadata = ar::loadSavedFile(
      (directory / "metadata").string(), ar::FileKind::FinetunableRetrieverMetadata,
      [](std::istream& input) {
        const ar::ArchivePtr tree = ar::deserialize(input);
        // A key only this file holds.
        const std::string& mapType = tree->getAs<std::string>("query_to_docs_map_type");
        SavedMetadata saved{tree->getAs<std::string>("doc_index_type"),
                            tree->getAs<std::string>("query_index_type"),
                            tree->getAs<float>("lambda"), savedUint32(*tree, "min_top_docs"),
                            savedUint32(*tree, "top_queries")};
        checkRetrieverType(saved.docIndexType);
        checkRetrieverType(saved.queryIndexType);
        if (mapType != "in-memory") {
          throw std::invalid_argument("Invalid id map type '" + mapType + "'.");
        }
        return saved;
      });
  // Fields are set only after the metadata passed every check above, and before any part is
  // loaded.
  _lambda = metadata.lambda;
  _min_top_docs = metadata.minTopDocs;
  _top_queries = metadata.topQueries;
  _doc_index = loadRetriever(metadata.docIndexType, (directory / "primary").string(), readOnly);
  _query_index =
      loadRetriever(metadata.queryIndexType, (directory / "secondary").string(), readOnly);
  _query_to_docs = InMemoryIdMap::load((directory / "id_map").string());
  // New queries continue after the largest stored query id, so finetune never reuses an id.
  _next_query_id = _query_to_docs->maxKey() + 1;
}

std::shared_ptr<FinetunableRetriever> FinetunableRetriever::load(const std::string& savePath,
                                                                 bool readOnly) {
  // A file named with a trailing separator is still that file.
  std::string named = savePath;
  // A lone "/" is kept. Example: "run.bin//" becomes "run.bin".
  while (named.size() > 1 && named.back() == '/') {
    named.pop_back();
  }
  std::error_code ignored;
  // A regular file is refused with a description of what it holds, when recogniseSavedFile
  // identifies it.
  if (fs::is_regular_file(named, ignored)) {
    const ar::Recognition found = ar::recogniseSavedFile(named);
    throw ar::WrongFileError<std::invalid_argument>(ar::wrongFileMessage(
        savePath, ar::FileKind::FinetunableRetriever,
        found.kind ? "it is a file that holds " + ar::describeKind(*found.kind)
                   : std::string("it is a file")));
  }
  return std::make_shared<FinetunableRetriever>(savePath, readOnly);
}

// Reads an archive tree in which both indexes are nested archives and the map is stored inline.
// The uint64_t settings are narrowed to uint32_t by cast.
FinetunableRetriever::FinetunableRetriever(const ar::Archive& archive) {
  _doc_index = InvertedIndex::fromArchive(*archive.get("doc_index"));
  _query_index = InvertedIndex::fromArchive(*archive.get("query_index"));
  _query_to_docs =
      std::make_unique<InMemoryIdMap>(archive.getAs<InMemoryIdMap::KeyToValues>("query_to_docs"));
  _lambda = archive.getAs<float>("lambda");
  _min_top_docs = static_cast<uint32_t>(archive.getAs<uint64_t>("min_top_docs"));
  _top_queries = static_cast<uint32_t>(archive.getAs<uint64_t>("top_queries"));
  _next_query_id = _query_to_docs->maxKey() + 1;
}

std::shared_ptr<FinetunableRetriever> FinetunableRetriever::loadStream(std::istream& input) {
  ar::ArchivePtr archive = ar::deserialize(input);
  return std::make_shared<FinetunableRetriever>(*archive);
}

}  // namespace velmora::search
