/*
 * Implements a sharded BM25 inverted index. Documents are tokenised into per-document token
 * counts, then appended to shards of at most shard_size documents. Each shard maps ids to dense
 * slots and keeps, per token, a posting list of slot, count and stored denominator. Every change
 * ends in recomputeStatistics, which refreshes the idfs, the average length and all denominators
 * that scoring reads. A query keeps its scored tokens rarest first, scores each shard into pooled
 * scratch arrays up to max_docs_to_score documents, takes each shard's top k and merges them. The
 * archive stores tokens by string and documents by id, so loading rebuilds slots and token ids.
 */
#include "search/inverted_index.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "archive/saved_files.hpp"
#include "archive/serialize.hpp"
#include "module/files.hpp"
#include "module/staged_save.hpp"
#include "search/impl/loops.hpp"
#include "search/impl/score_scratch.hpp"
#include "search/impl/top_k.hpp"

namespace velmora::search {

namespace {

// Below this many documents every token is scored, however common.
constexpr uint64_t kMinDocsForCutoff = 1000;

// Asks for the line `bytes` past `at`, which may lie past the end of its
// array (a prefetch never faults; the address is formed as an integer).
inline void prefetchAhead(const void* at, size_t bytes) {
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(at) + bytes));
}

// Computes log(1 + (N - df + 0.5) / (df + 0.5)), which falls as df grows. For example, N = 1000
// and df = 10 give log(1 + 990.5 / 10.5) = log(95.33), about 4.557.
float inverseDocFrequency(uint64_t numDocs, uint64_t docFreq) {
  // A df above N is taken as leaving 0 documents, so the unsigned subtraction cannot wrap.
  const uint64_t rest = numDocs >= docFreq ? numDocs - docFreq : 0;
  const auto p = static_cast<float>(static_cast<double>(rest) + 0.5);
  const auto q = static_cast<float>(static_cast<double>(docFreq) + 0.5);
  const float r = p / q;
  return static_cast<float>(std::log(static_cast<double>(r) + 1.0));
}

}  // namespace

// Called by both constructors before any document is added, so an index never runs with a shard
// size of 0.
void InvertedIndex::checkShardSize(uint64_t shardSize) {
  if (shardSize == 0) {
    throw std::invalid_argument("Invalid parameter: shard_size must be greater than 0.");
  }
}

// Appends the document at the next dense slot of the parallel ids and lengths arrays and records
// id to slot. The returned slot is the value posting lists store. The cap keeps every slot below
// the uint32 maximum, which remove() uses to mark a gone slot.
uint32_t InvertedIndex::Shard::add(uint64_t id, uint64_t length) {
  if (ids.size() >= std::numeric_limits<uint32_t>::max() - 1) {
    throw std::length_error("An InvertedIndex shard holds at most " +
                            std::to_string(std::numeric_limits<uint32_t>::max() - 1) +
                            " documents; use a smaller shard_size.");
  }
  const auto slot = static_cast<uint32_t>(ids.size());
  ids.push_back(id);
  lengths.push_back(length);
  slots.emplace(id, slot);
  return slot;
}

// Used while loading to turn a stored document id back into its slot. A posting for a document
// with no stored length is refused here.
uint32_t InvertedIndex::Shard::storedSlot(uint64_t id, const std::string& token) const {
  auto slot = slots.find(id);
  if (slot == slots.end()) {
    throw std::invalid_argument("The stored index lists document " + std::to_string(id) +
                                " under the token '" + token +
                                "' but holds no length for it.");
  }
  return slot->second;
}

// Drops the given ids that this shard holds and renumbers the survivors to dense slots in their
// old order. It then rewrites every posting list through the old-to-new slot map and returns the
// summed length of the removed documents, which the caller subtracts from the total.
uint64_t InvertedIndex::Shard::remove(const std::vector<uint64_t>& removedIds) {
  constexpr uint32_t kGone = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> newSlots;
  uint64_t removedLength = 0;
  for (uint64_t id : removedIds) {
    auto slot = slots.find(id);
    if (slot == slots.end()) {
      continue;  // unknown here, or already removed
    }
    // The old-to-new map is built only on the first id this shard actually holds, so a shard the
    // removal does not touch costs only the lookups.
    if (newSlots.empty()) {
      newSlots.resize(ids.size());
      for (size_t i = 0; i < newSlots.size(); i++) {
        newSlots[i] = static_cast<uint32_t>(i);
      }
    }
    // The id's map entry is erased just below, so an id repeated in removedIds is found once and
    // its length is counted once.
    newSlots[slot->second] = kGone;
    removedLength += lengths[slot->second];
    slots.erase(slot);
  }
  if (newSlots.empty()) {
    return 0;
  }
  // Close the gaps: later documents move down, keeping their order.
  uint32_t next = 0;
  // For example, with slots 0 to 4 and slots 1 and 3 removed, newSlots goes from {0,G,2,G,4} to
  // {0,G,1,G,2}. Document 2 moves to slot 1 and document 4 to slot 2.
  for (size_t old = 0; old < newSlots.size(); old++) {
    if (newSlots[old] == kGone) {
      continue;
    }
    newSlots[old] = next;
    if (next != old) {
      ids[next] = ids[old];
      lengths[next] = lengths[old];
      // The id-to-slot map must follow each move, since queries, update() and later removals find
      // slots through it.
      slots[ids[next]] = next;
    }
    next++;
  }
  ids.resize(next);
  lengths.resize(next);
  // One pass over the posting lists for all removed documents. Lists left
  // empty are dropped: an empty list scores nothing and gets no idf.
  for (size_t i = 0; i < lists.size(); i++) {
    auto& postings = lists.list(i);
    uint32_t* slotsOf = postings.slots();
    impl::PostingWeight* weightsOf = postings.weights();
    size_t kept = 0;
    for (size_t j = 0; j < postings.size(); j++) {
      // Each posting's old slot is mapped through newSlots. Survivors are packed to the front in
      // place, keeping their order, and weights move with their slots.
      const uint32_t slot = newSlots[slotsOf[j]];
      if (slot != kGone) {
        slotsOf[kept] = slot;
        weightsOf[kept] = weightsOf[j];
        kept++;
      }
    }
    postings.truncate(kept);
  }
  lists.compact(nullptr);
  return removedLength;
}

// Validates the shard size and requires a tokenizer. No shard exists until the first index() call
// creates one.
InvertedIndex::InvertedIndex(const IndexConfig& config)
    : _shard_size(config.shard_size),
      _max_docs_to_score(config.max_docs_to_score),
      _idf_cutoff_frac(config.max_token_occurrence_frac),
      _k1(config.k1),
      _b(config.b),
      _tokenizer(config.tokenizer),
      _scratch(std::make_unique<impl::ScratchPool>()) {
  checkShardSize(_shard_size);
  if (!_tokenizer) {
    throw std::invalid_argument("An InvertedIndex needs a tokenizer.");
  }
}

InvertedIndex::InvertedIndex(InvertedIndex&&) noexcept = default;
InvertedIndex& InvertedIndex::operator=(InvertedIndex&&) noexcept = default;
InvertedIndex::~InvertedIndex() = default;

// Asks each shard's id-to-slot map in turn, so the cost grows with the number of shards.
bool InvertedIndex::contains(uint64_t id) const {
  return std::any_of(_shards.begin(), _shards.end(),
                     [id](const Shard& shard) { return shard.slots.contains(id); });
}

// Sums the shard sizes on every call. recomputeStatistics and recomputeIdfs use this as N.
uint64_t InvertedIndex::size() const {
  uint64_t total = 0;
  for (const auto& shard : _shards) {
    total += shard.size();
  }
  return total;
}

// Returns nothing for an unknown token, and also for a known one that is not scored because no
// document holds it or its idf is below the cutoff.
std::optional<float> InvertedIndex::idf(const std::string& token) const {
  auto found = _token_ids.find(token);
  if (found == _token_ids.end() || _scored[found->second] == 0) {
    return std::nullopt;
  }
  return _idfs[found->second];
}

// Returns the token's id, and adds the token when it is new with an idf of 0 and not scored.
// _tokens keeps a pointer to the map's key, so this relies on the map keeping key addresses stable
// across later insertions. Ids are handed out in increasing order, which truncateVocabulary
// depends on.
uint32_t InvertedIndex::intern(std::string&& token) {
  if (_tokens.size() >= std::numeric_limits<uint32_t>::max() - 1) {
    throw std::length_error("An InvertedIndex holds at most " +
                            std::to_string(std::numeric_limits<uint32_t>::max() - 1) +
                            " distinct tokens.");
  }
  auto [entry, added] =
      _token_ids.try_emplace(std::move(token), static_cast<uint32_t>(_tokens.size()));
  if (added) {
    _tokens.push_back(&entry->first);
    _idfs.push_back(0.0F);
    _scored.push_back(0);
  }
  return entry->second;
}

// Undoes interning back to `size` tokens. Since ids are handed out in order, the tokens past
// `size` are exactly the newest ones, and each is erased from the map through its key pointer.
void InvertedIndex::truncateVocabulary(size_t size) {
  while (_tokens.size() > size) {
    _token_ids.erase(*_tokens.back());
    _tokens.pop_back();
  }
  _idfs.resize(size);
  _scored.resize(size);
}

// Drops every token for which no shard holds a list. Survivors are renumbered densely in their old
// order, and the old-to-new map is passed to each shard's lists so their token ids follow.
void InvertedIndex::compactVocabulary() {
  std::vector<uint8_t> held(_tokens.size(), 0);
  for (const auto& shard : _shards) {
    for (size_t i = 0; i < shard.lists.size(); i++) {
      held[shard.lists.token(i)] = 1;
    }
  }
  // When every token is held there is nothing to renumber, and the shards' lists are left
  // untouched.
  if (std::all_of(held.begin(), held.end(), [](uint8_t h) { return h != 0; })) {
    return;
  }
  // Dropped tokens keep kNone in this map.
  std::vector<uint32_t> newIds(_tokens.size(), impl::TokenLists::kNone);
  size_t next = 0;
  for (size_t id = 0; id < _tokens.size(); id++) {
    if (held[id] == 0) {
      // Once the entry is erased, its key pointer in _tokens is not read again.
      _token_ids.erase(*_tokens[id]);
      continue;
    }
    newIds[id] = static_cast<uint32_t>(next);
    // The id is rewritten inside the existing entry, so the key and the address _tokens points at
    // stay the same.
    _token_ids.find(*_tokens[id])->second = static_cast<uint32_t>(next);
    _tokens[next] = _tokens[id];
    _idfs[next] = _idfs[id];
    _scored[next] = _scored[id];
    next++;
  }
  _tokens.resize(next);
  _idfs.resize(next);
  _scored.resize(next);
  _tokens.shrink_to_fit();
  _idfs.shrink_to_fit();
  _scored.shrink_to_fit();
  for (auto& shard : _shards) {
    shard.lists.compact(&newIds);
  }
}

InvertedIndex::TokenizedBatch InvertedIndex::tokenizeBatch(const std::vector<std::string>& docs,
                                                           const std::vector<bool>* only) {
  // Documents are tokenised a block at a time, so the token strings of only
  // one block are alive at once: the batch keeps 8 bytes per distinct token
  // of a document. Known tokens are looked up on the threads; the tokens new
  // to the index are interned afterwards in document order, so ids do not
  // depend on the thread count.
  constexpr size_t kBlock = 8192;
  struct DocTokens {
    uint64_t length = 0;
    std::vector<TokenCount> known;
    std::vector<std::pair<std::string, uint32_t>> unknown;
  };
  // Remembered so that a failure at any point drops every token this call interned.
  const size_t vocabularyBefore = _tokens.size();
  TokenizedBatch batch;
  batch.lengths.assign(docs.size(), 0);
  // starts indexes entries: document i's counts are entries[starts[i]] up to entries[starts[i+1]].
  // For example, documents with 3 and 2 distinct tokens give starts {0, 3, 5}.
  batch.starts.assign(docs.size() + 1, 0);
  try {
    // One set of per-document results, sized for a full block and reused for every block.
    std::vector<DocTokens> block(std::min(kBlock, docs.size()));
    for (size_t first = 0; first < docs.size(); first += kBlock) {
      const size_t count = std::min(kBlock, docs.size() - first);
      parallelForRanges(
          count,
          [&](size_t begin, size_t end) {
            // Per-range buffers, reused for each document of the range.
            std::vector<uint32_t> ids;
            std::vector<std::string> fresh;
            for (size_t j = begin; j < end; j++) {
              DocTokens& doc = block[j];
              doc.length = 0;
              doc.known.clear();
              doc.unknown.clear();
              // A skipped document still had its fields cleared above, so the merge writes length
              // 0 and an empty range for it.
              if (only != nullptr && !(*only)[first + j]) {
                continue;
              }
              std::vector<std::string> tokens = _tokenizer->tokenize(docs[first + j]);
              doc.length = tokens.size();
              ids.clear();
              fresh.clear();
              for (auto& token : tokens) {
                // The threads only look tokens up; the map is changed only by intern() in the
                // serial merge below.
                auto found = _token_ids.find(token);
                if (found != _token_ids.end()) {
                  ids.push_back(found->second);
                } else {
                  fresh.push_back(std::move(token));
                }
              }
              // Equal tokens side by side, counted as runs.
              std::sort(ids.begin(), ids.end());
              // Counts runs of equal ids. For example, ids {7, 3, 7} sort to {3, 7, 7} and give
              // (3, 1) and (7, 2).
              for (uint32_t id : ids) {
                if (!doc.known.empty() && doc.known.back().token == id) {
                  doc.known.back().count++;
                } else {
                  doc.known.push_back(TokenCount{id, 1});
                }
              }
              // New tokens are counted by string the same way, so each is interned once per
              // document however often it occurs.
              std::sort(fresh.begin(), fresh.end());
              for (auto& token : fresh) {
                if (!doc.unknown.empty() && doc.unknown.back().first == token) {
                  doc.unknown.back().second++;
                } else {
                  doc.unknown.emplace_back(std::move(token), 1);
                }
              }
            }
          },
          /*minPerRange=*/16);
      // Within a document, the known tokens come first in id order, then the new tokens in string
      // order.
      for (size_t j = 0; j < count; j++) {
        DocTokens& doc = block[j];
        batch.lengths[first + j] = doc.length;
        batch.entries.insert(batch.entries.end(), doc.known.begin(), doc.known.end());
        for (auto& [token, tokenCount] : doc.unknown) {
          batch.entries.push_back(TokenCount{intern(std::move(token)), tokenCount});
        }
        // Set after the document's entries are appended, so it closes that document's range.
        batch.starts[first + j + 1] = batch.entries.size();
      }
    }
  } catch (...) {
    // Whatever threw, whether the tokenizer, the token limit or an allocation, the vocabulary is
    // restored to its size before the call.
    truncateVocabulary(vocabularyBefore);
    throw;
  }
  batch.entries.shrink_to_fit();
  return batch;
}

// Adds documents begin to end of the batch to one shard. Each document gets the next slot, and
// each of its token counts becomes a posting of slot, count and norm + count in that token's list.
// The norms use the current average length, so the caller must recompute statistics afterwards.
void InvertedIndex::appendToShard(Shard& shard, const std::vector<uint64_t>& ids,
                                  const TokenizedBatch& batch, size_t begin, size_t end) {
  // Every list grows once, to its exact new size.
  std::vector<uint32_t> added(_tokens.size(), 0);
  // Counts how many postings each token gains in this range. `added` spans the whole vocabulary,
  // including the tokens the batch interned.
  for (size_t e = batch.starts[begin]; e < batch.starts[end]; e++) {
    added[batch.entries[e].token]++;
  }
  for (uint32_t token = 0; token < added.size(); token++) {
    if (added[token] != 0) {
      impl::PostingList& list = shard.lists.at(token);
      list.reserve(list.size() + added[token]);
    }
  }
  for (size_t i = begin; i < end; i++) {
    // The slot returned by add() is the value stored in each of this document's postings.
    const uint32_t slot = shard.add(ids[i], batch.lengths[i]);
    const float norm = lengthNorm(batch.lengths[i]);
    for (size_t e = batch.starts[i]; e < batch.starts[i + 1]; e++) {
      const uint32_t count = batch.entries[e].count;
      shard.lists.at(batch.entries[e].token)
          .push_back(slot, count, norm + static_cast<float>(count));
    }
    // Kept in step with every document added, since the average length is derived from it.
    _sum_doc_lens += batch.lengths[i];
  }
}

void InvertedIndex::index(const std::vector<uint64_t>& ids,
                          const std::vector<std::string>& docs) {
  if (ids.size() != docs.size()) {
    throw std::invalid_argument("Number of ids must match the number of docs in index.");
  }
  // Every id is checked before any is added, so a refused batch changes
  // nothing.
  std::unordered_set<uint64_t> seen;
  seen.reserve(ids.size());
  for (uint64_t id : ids) {
    // Both duplicates within the batch and ids already held by any shard are refused.
    if (!seen.insert(id).second || contains(id)) {
      throw std::runtime_error("Document with id " + std::to_string(id) +
                               " is already in InvertedIndex.");
    }
  }
  // Frees the set's memory before tokenising.
  seen = {};

  const TokenizedBatch batch = tokenizeBatch(docs, nullptr);

  // Fills the last shard up to shard_size, then opens new shards. For example, shard_size 100, 70
  // documents in the last shard and 250 new ids give ranges of 30, 100, 100 and 20.
  for (size_t begin = 0; begin < ids.size();) {
    if (_shards.empty() || _shards.back().size() == _shard_size) {
      _shards.emplace_back();
    }
    Shard& shard = _shards.back();
    const size_t end = begin + static_cast<size_t>(std::min<uint64_t>(
                                   ids.size() - begin, _shard_size - shard.size()));
    appendToShard(shard, ids, batch, begin, end);
    begin = end;
  }

  // The idfs, the average length and every denominator depend on the new document count, so all of
  // them are recomputed.
  recomputeStatistics();
}

// Adds more text to documents already held. Each token count is added to the document's existing
// posting, or becomes a new posting, and the document's length grows by the text's length. Ids not
// held are ignored.
void InvertedIndex::update(const std::vector<uint64_t>& ids,
                           const std::vector<std::string>& docs) {
  if (ids.size() != docs.size()) {
    throw std::invalid_argument("Number of ids must match the number of docs in index.");
  }
  // Only the documents of ids this index holds are tokenised.
  std::vector<bool> known(ids.size());
  for (size_t i = 0; i < ids.size(); i++) {
    known[i] = contains(ids[i]);
  }
  const TokenizedBatch batch = tokenizeBatch(docs, &known);

  for (size_t i = 0; i < ids.size(); i++) {
    if (!known[i]) {
      continue;
    }
    // Every shard is searched for the id, because slots are per shard.
    for (auto& shard : _shards) {
      auto found = shard.slots.find(ids[i]);
      if (found == shard.slots.end()) {
        continue;
      }
      const uint32_t slot = found->second;
      for (size_t e = batch.starts[i]; e < batch.starts[i + 1]; e++) {
        const auto [token, count] = batch.entries[e];
        auto& postings = shard.lists.at(token);
        const uint32_t* begin = postings.slots();
        // A linear search of this token's list for the document's slot.
        const uint32_t* found = std::find(begin, begin + postings.size(), slot);
        if (found != begin + postings.size()) {
          postings.weights()[found - begin].count += count;
        } else {
          // Denominators follow with the statistics below.
          postings.push_back(slot, count, 0.0F);
        }
      }
      // Both the document's length and the total grow, so the average length changes with them.
      shard.lengths[slot] += batch.lengths[i];
      _sum_doc_lens += batch.lengths[i];
    }
  }

  recomputeStatistics();
}

// Ids that no shard holds are ignored.
void InvertedIndex::remove(const std::vector<uint64_t>& ids) {
  for (auto& shard : _shards) {
    _sum_doc_lens -= shard.remove(ids);
  }
  // Tokens left with no postings in any shard lose their ids.
  compactVocabulary();
  // Fewer documents: the next queries take smaller scratch arrays.
  _scratch->clear();
  recomputeStatistics();
}

// The order matters here. The idfs use the new document count, and the denominators read the
// average length that is set just before them.
void InvertedIndex::recomputeStatistics() {
  recomputeIdfs();
  const uint64_t numDocs = size();
  _avg_doc_len = static_cast<float>(_sum_doc_lens) / static_cast<float>(numDocs);
  recomputeDenominators();
}

// Computes the length part of the BM25 denominator, k1 * (1 - b + b * len / avg). For example, k1
// = 1.2, b = 0.75, avg = 100 and len = 200 give 1.2 * (0.25 + 1.5) = 2.1. The stored denominator
// adds the term count to this.
float InvertedIndex::lengthNorm(uint64_t length) const {
  const auto len = static_cast<float>(length);
  return (((len * _b) / _avg_doc_len) + (1 - _b)) * _k1;
}

// Computes each document's norm once per shard, then rewrites norm + count into every posting. The
// lists are split across threads, and each list is written by one thread only.
void InvertedIndex::recomputeDenominators() {
  std::vector<float> norms;
  for (auto& shard : _shards) {
    norms.resize(shard.size());
    for (size_t slot = 0; slot < shard.size(); slot++) {
      norms[slot] = lengthNorm(shard.lengths[slot]);
    }
    parallelForRanges(
        shard.lists.size(),
        [&](size_t begin, size_t end) {
          for (size_t i = begin; i < end; i++) {
            auto& postings = shard.lists.list(i);
            const uint32_t* slots = postings.slots();
            impl::PostingWeight* weights = postings.weights();
            for (size_t j = 0; j < postings.size(); j++) {
              weights[j].denominator = norms[slots[j]] + static_cast<float>(weights[j].count);
            }
          }
        },
        /*minPerRange=*/1024);
  }
}

// Gives each held token its idf, and marks it scored unless that idf is below the cutoff.
void InvertedIndex::recomputeIdfs() {
  const uint64_t numDocs = size();

  float cutoff = std::numeric_limits<float>::lowest();
  // Above 1000 documents, the cutoff is the idf of a token held by floor(N * frac) documents. For
  // example, N = 10000 and frac 0.1 give 1000, and any token in more than 1000 documents is left
  // out. A fraction of 0 or less gives df 0, whose idf is above that of every held token.
  if (numDocs > kMinDocsForCutoff) {
    const float share = static_cast<float>(numDocs) * _idf_cutoff_frac;
    uint64_t maxDocFreq = 0;
    if (share >= static_cast<float>(numDocs)) {
      maxDocFreq = numDocs;
    } else if (share > 0.0F) {  // also false for NaN
      maxDocFreq = static_cast<uint64_t>(share);
    }
    cutoff = inverseDocFrequency(numDocs, maxDocFreq);
  }

  std::vector<uint64_t> docFreqs(_tokens.size(), 0);
  for (const auto& shard : _shards) {
    for (size_t i = 0; i < shard.lists.size(); i++) {
      // A document has at most one posting per list, so the list sizes summed over shards give the
      // document frequency.
      docFreqs[shard.lists.token(i)] += shard.lists.list(i).size();
    }
  }

  for (size_t token = 0; token < docFreqs.size(); token++) {
    // A token held by no document (its list emptied) is not scored, so it
    // counts in no query's normaliser, as after a save and load.
    _scored[token] = 0;
    if (docFreqs[token] == 0) {
      continue;
    }
    const float value = inverseDocFrequency(numDocs, docFreqs[token]);
    // A tie with the cutoff is kept. Tokens that are not scored keep their old idf value, but
    // idf() and queryTokens check _scored first.
    if (!(value < cutoff)) {
      _idfs[token] = value;
      _scored[token] = 1;
    }
  }
}

// Only the idfs depend on the fraction, so the denominators are left as they are.
void InvertedIndex::updateIdfCutoff(float cutoff) {
  _idf_cutoff_frac = cutoff;
  recomputeIdfs();
}

// Drops unknown and unscored tokens. A token repeated in the query is kept once per occurrence, so
// its term is added that many times, and stable_sort keeps query order among equal idfs.
InvertedIndex::QueryTokens InvertedIndex::queryTokens(const std::string& query) const {
  QueryTokens tokens;
  for (const auto& token : _tokenizer->tokenize(query)) {
    auto found = _token_ids.find(token);
    if (found != _token_ids.end() && _scored[found->second] != 0) {
      tokens.emplace_back(found->second, _idfs[found->second]);
    }
  }
  // Rarest first, so the documents kept under max_docs_to_score are those
  // matching the most selective tokens.
  std::stable_sort(tokens.begin(), tokens.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return tokens;
}

// fit sizes the scratch arrays for this shard and cap. Positions end at min(size, cap) - 1, so up
// to 65536 documents take the narrow array.
void InvertedIndex::scoreShard(const Shard& shard, const QueryTokens& tokens,
                               impl::ScoreScratch& scratch) const {
  scratch.fit(shard.size(), _max_docs_to_score);
  // Positions stay below the number of documents scored: 16 bits each under
  // the usual caps, so the per-slot array is half as large.
  if (std::min<uint64_t>(shard.size(), _max_docs_to_score) <= 65536) {
    scoreShardAs(shard, tokens, scratch, scratch.narrowPositions.data());
  } else {
    scoreShardAs(shard, tokens, scratch, scratch.widePositions.data());
  }
}

// Adds up each reached document's BM25 terms in scores, indexed by the order in which documents
// were first reached. reachedBits marks reached slots, positions maps a slot to its position, and
// order maps a position back to its slot. At most cap documents are reached, and after that tokens
// only add to them.
template <class Position>
void InvertedIndex::scoreShardAs(const Shard& shard, const QueryTokens& tokens,
                                 impl::ScoreScratch& scratch, Position* positions) const {
  // The lists first, with their first lines asked for at once: the short
  // lists of the rare tokens lie apart in memory, and read one after another
  // each would wait for its own.
  std::vector<const impl::PostingList*>& lists = scratch.lists;
  lists.clear();
  for (const auto& entry : tokens) {
    // A token may have no list in this shard; its null entry is skipped below.
    const impl::PostingList* list = shard.lists.find(entry.first);
    lists.push_back(list);
    if (list != nullptr) {
      __builtin_prefetch(list->slots());
      __builtin_prefetch(list->weights());
    }
  }
  const uint64_t cap = _max_docs_to_score;
  uint64_t* reachedBits = scratch.reachedBits.data();
  uint32_t* order = scratch.order.data();
  float* scores = scratch.scores.data();
  uint32_t* hits = scratch.hits.data();
  // Counts every query token queryTokens kept, including those with no list in this shard, so each
  // term is divided by the same number.
  const auto numQueryTokens = static_cast<float>(tokens.size());
  const float k1Plus1 = _k1 + 1;
  size_t reached = 0;
  for (size_t t = 0; t < tokens.size(); t++) {
    const impl::PostingList* list = lists[t];
    if (list == nullptr) {
      continue;
    }
    const float idf = tokens[t].second;
    const uint32_t* slots = list->slots();
    const impl::PostingWeight* weights = list->weights();
    const size_t size = list->size();
    // The BM25 term in exactly the operations and order of the definition:
    // ((k1 + 1) * tf) * idf over (norm + tf) * nq, with norm + tf (norm the
    // length part) stored with the posting. A newly reached document starts
    // from 0, so every sum is the one a map from document to score would
    // hold.
    const auto term = [k1Plus1, idf, weights, numQueryTokens](size_t j) {
      const auto tf = static_cast<float>(weights[j].count);
      return ((k1Plus1 * tf) * idf) / (weights[j].denominator * numQueryTokens);
    };
    // New and known documents alike while there is room for new ones. (A
    // branch on which kind a posting is ran faster here than choosing the
    // position by arithmetic: in the rare tokens' lists that come first most
    // documents are new.)
    size_t j = 0;
    for (; j < size && reached < cap; j++) {
      prefetchAhead(slots + j, 256);
      prefetchAhead(weights + j, 256);
      const uint32_t slot = slots[j];
      const float value = term(j);
      // One bit per slot, held in word slot / 64 at bit slot % 64. For example, slot 130 is bit 2
      // of word 2.
      const uint64_t bit = uint64_t{1} << (slot & 63);
      if ((reachedBits[slot >> 6] & bit) == 0) {
        const size_t position = reached++;
        reachedBits[slot >> 6] |= bit;
        positions[slot] = static_cast<Position>(position);
        order[position] = slot;
        scores[position] = value + 0.0F;
      } else {
        const size_t position = positions[slot];
        scores[position] = value + scores[position];
      }
    }
    // Then only documents already reached gain. They are few among the
    // postings of the common tokens that come last: a pass over the slots
    // alone finds them, a second adds their terms.
    while (j < size) {
      // Works in blocks of kHitBlock postings, so the hit offsets fit the hits array.
      const size_t blockEnd = std::min(size, j + impl::ScoreScratch::kHitBlock);
      const size_t found = impl::findReached(slots + j, blockEnd - j, reachedBits, hits);
      for (size_t h = 0; h < found; h++) {
        // Prefetches the weight and position of the hit 16 ahead, clamped to the last hit of the
        // block.
        const size_t ahead = j + hits[std::min(h + 16, found - 1)];
        __builtin_prefetch(weights + ahead);
        __builtin_prefetch(positions + slots[ahead]);
        const size_t at = j + hits[h];
        const size_t position = positions[slots[at]];
        scores[position] = term(at) + scores[position];
      }
      j = blockEnd;
    }
  }
  // The callers read only the first `reached` entries of scores and order.
  scratch.reached = reached;
}

Results InvertedIndex::shardTopK(const Shard& shard, const QueryTokens& tokens, uint32_t k,
                                 impl::ScoreScratch& scratch) const {
  scoreShard(shard, tokens, scratch);
  impl::TopK best(k, scratch.reached);
  const float* scores = scratch.scores.data();
  const uint32_t* order = scratch.order.data();
  size_t i = 0;
  // Fills the heap with no bar to compare against.
  for (; i < scratch.reached && !best.full(); i++) {
    best.push(shard.ids[order[i]], scores[i]);
  }
  // k > 0 is required because when k is 0 the heap is full while empty, and lowest() reads its
  // front.
  if (k > 0 && i < scratch.reached) {
    // The same pushes as push() would accept, with the bar in a register.
    // Few scores pass it, so eight at a time are first compared at once.
    float bar = best.lowest();
    const auto pushAbove = [&](size_t from, size_t to) {
      for (size_t at = from; at < to; at++) {
        if (scores[at] > bar) {
          best.push(shard.ids[order[at]], scores[at]);
          bar = best.lowest();
        }
      }
    };
#if defined(__SSE2__)
    // Compares eight scores against the bar in two registers, and only a block with some score
    // above it goes through pushAbove.
    for (; i + 8 <= scratch.reached; i += 8) {
      const __m128 bars = _mm_set1_ps(bar);
      const __m128 above = _mm_or_ps(_mm_cmpgt_ps(_mm_loadu_ps(scores + i), bars),
                                     _mm_cmpgt_ps(_mm_loadu_ps(scores + i + 4), bars));
      if (_mm_movemask_ps(above) != 0) {
        pushAbove(i, i + 8);
      }
    }
#endif
    // Handles the last scores that do not fill a block of eight, or all of them when SSE2 is
    // absent.
    pushAbove(i, scratch.reached);
  }
  // Runs on this path after every scoring, before the scratch serves another shard or query.
  scratch.reset();
  return std::move(best).finish();
}

// Scores the shard as a query does, so only candidates among the first max_docs_to_score documents
// reached get a score. Candidates that are held but not reached are left out of the result.
Results InvertedIndex::shardCandidates(const Shard& shard, const QueryTokens& tokens,
                                       const IdSet& candidates,
                                       impl::ScoreScratch& scratch) const {
  scoreShard(shard, tokens, scratch);
  Results found;
  for (size_t i = 0; i < scratch.reached; i++) {
    const uint64_t id = shard.ids[scratch.order[i]];
    if (candidates.contains(id)) {
      found.emplace_back(id, scratch.scores[i]);
    }
  }
  scratch.reset();
  return found;
}

// Takes the top k of a map. Because the pair pushed earlier stays, ties at the cut follow the
// map's iteration order.
Results InvertedIndex::topk(const std::unordered_map<uint64_t, float>& scores, uint32_t k) {
  impl::TopK best(k, scores.size());
  for (const auto& [id, score] : scores) {
    best.push(id, score);
  }
  return std::move(best).finish();
}

// One scratch serves each shard in turn, and with a single shard the merge is skipped.
Results InvertedIndex::bestOfShards(const QueryTokens& tokens, uint32_t k,
                                    impl::ScoreScratch& scratch) const {
  if (_shards.size() == 1) {
    return shardTopK(_shards.front(), tokens, k, scratch);
  }
  std::vector<Results> perShard(_shards.size());
  for (size_t i = 0; i < _shards.size(); i++) {
    perShard[i] = shardTopK(_shards[i], tokens, k, scratch);
  }
  return impl::mergeTopK(perShard, k);
}

// When running serially or with one shard, a single scratch is taken from the pool. Otherwise each
// shard runs as its own task with its own scratch, writes only its own perShard entry, and the
// results are merged afterwards.
Results InvertedIndex::query(const std::string& query, uint32_t k, bool parallelize) const {
  const QueryTokens tokens = queryTokens(query);
  if (!parallelize || _shards.size() <= 1) {
    auto scratch = _scratch->take();
    return bestOfShards(tokens, k, *scratch);
  }
  std::vector<Results> perShard(_shards.size());
  impl::forEach(_shards.size(), true, [&](size_t i) {
    auto scratch = _scratch->take();
    perShard[i] = shardTopK(_shards[i], tokens, k, *scratch);
  });
  return impl::mergeTopK(perShard, k);
}

Results InvertedIndex::rank(const std::string& query, const IdSet& candidates, uint32_t k,
                            bool parallelize) const {
  const QueryTokens tokens = queryTokens(query);
  // Each shard's candidates in the order they were reached, then all of them
  // shard by shard.
  std::vector<Results> perShard(_shards.size());
  // Runs in parallel only when asked and when there are at least two shards.
  impl::forEach(_shards.size(), parallelize && _shards.size() >= 2, [&](size_t i) {
    auto scratch = _scratch->take();
    perShard[i] = shardCandidates(_shards[i], tokens, candidates, *scratch);
  });
  // The reservation is bounded by the candidate count, which caps how many pairs can be pushed.
  impl::TopK best(k, candidates.size());
  for (const auto& scores : perShard) {
    for (const auto& [id, score] : scores) {
      best.push(id, score);
    }
  }
  return std::move(best).finish();
}

std::vector<Results> InvertedIndex::queryBatch(const std::vector<std::string>& queries,
                                               uint32_t k) const {
  std::vector<Results> results(queries.size());
  // One task per thread, each on one scratch for the whole batch (its
  // arrays stay in that core's caches), taking a few queries at a time as
  // it comes free: long and short queries even out, and no thread is left
  // waiting at the end on another's long run.
  constexpr size_t kQueriesPerTake = 4;
  const size_t tasks = std::min<size_t>(
      queries.size(), static_cast<size_t>(std::max(omp_get_max_threads(), 1)));
  // Each fetch_add hands the next four indices to exactly one task, so each results[i] has one
  // writer. For example, with 10 queries the takes return 0, 4, 8 and then 12, which ends that
  // task.
  std::atomic<size_t> next{0};
  parallelForEachItem(tasks, [&](size_t /*task*/) {
    auto scratch = _scratch->take();
    for (;;) {
      const size_t begin = next.fetch_add(kQueriesPerTake, std::memory_order_relaxed);
      if (begin >= queries.size()) {
        return;
      }
      const size_t end = std::min(queries.size(), begin + kQueriesPerTake);
      for (size_t i = begin; i < end; i++) {
        results[i] = bestOfShards(queryTokens(queries[i]), k, *scratch);
      }
    }
  });
  return results;
}

std::vector<Results> InvertedIndex::rankBatch(const std::vector<std::string>& queries,
                                              const std::vector<IdSet>& candidates,
                                              uint32_t k) const {
  // Each query is ranked with shard parallelism off.
  return impl::rankEach(queries, candidates, [&](const std::string& query, const IdSet& ids) {
    return rank(query, ids, k, /*parallelize=*/false);
  });
}

// --- Persistence -------------------------------------------------------------

ar::ArchivePtr InvertedIndex::toArchive() const {
  // Writes each shard as three maps: documents per token string, counts in the same order, and
  // length per document id. Slots and token ids are not stored, and empty lists are skipped.
  auto shards = ar::List::make({});
  for (const auto& shard : _shards) {
    std::unordered_map<std::string, std::vector<uint64_t>> tokenToDocs;
    std::unordered_map<std::string, std::vector<uint64_t>> tokenToCounts;
    tokenToDocs.reserve(shard.lists.size());
    tokenToCounts.reserve(shard.lists.size());
    for (size_t i = 0; i < shard.lists.size(); i++) {
      const auto& postings = shard.lists.list(i);
      if (postings.empty()) {
        continue;
      }
      const std::string& token = *_tokens[shard.lists.token(i)];
      auto& docs = tokenToDocs[token];
      auto& counts = tokenToCounts[token];
      docs.reserve(postings.size());
      counts.reserve(postings.size());
      for (size_t j = 0; j < postings.size(); j++) {
        // The slot is turned back into the document id it stands for.
        docs.push_back(shard.ids[postings.slots()[j]]);
        counts.push_back(postings.weights()[j].count);
      }
    }
    std::unordered_map<uint64_t, uint64_t> lengths;
    lengths.reserve(shard.size());
    for (size_t slot = 0; slot < shard.size(); slot++) {
      lengths.emplace(shard.ids[slot], shard.lengths[slot]);
    }
    auto map = ar::Map::make();
    map->set("token_to_docs", ar::Value<decltype(tokenToDocs)>::make(std::move(tokenToDocs)));
    map->set("token_to_doc_cnts",
             ar::Value<decltype(tokenToCounts)>::make(std::move(tokenToCounts)));
    map->set("doc_lens", ar::Value<decltype(lengths)>::make(std::move(lengths)));
    shards->append(map);
  }

  auto map = ar::Map::make();
  map->set("shards", shards);
  map->set("shard_size", ar::Value<uint64_t>::make(_shard_size));
  map->set("max_docs_to_score", ar::Value<uint64_t>::make(_max_docs_to_score));
  map->set("idf_cutoff_frac", ar::Value<float>::make(_idf_cutoff_frac));
  // The stored total is read back as-is on load rather than summed from the lengths.
  map->set("sum_doc_lens", ar::Value<uint64_t>::make(_sum_doc_lens));
  map->set("k1", ar::Value<float>::make(_k1));
  map->set("b", ar::Value<float>::make(_b));
  map->set("tokenizer", _tokenizer->toArchive());
  return map;
}

// Archives without shard_size get the default. Without tokenizer, a DefaultTokenizer is built from
// the stem and lowercase flags. Without shards, the whole archive is read as one shard whose
// lengths sit under doc_lengths.
InvertedIndex::InvertedIndex(const ar::Archive& archive)
    : _shard_size(archive.contains("shard_size") ? archive.getAs<uint64_t>("shard_size")
                                                 : IndexConfig().shard_size),
      _max_docs_to_score(archive.getAs<uint64_t>("max_docs_to_score")),
      _idf_cutoff_frac(archive.getAs<float>("idf_cutoff_frac")),
      _sum_doc_lens(archive.getAs<uint64_t>("sum_doc_lens")),
      _k1(archive.getAs<float>("k1")),
      _b(archive.getAs<float>("b")),
      _scratch(std::make_unique<impl::ScratchPool>()) {
  // A stored shard size of 0 would put every later document into one shard.
  checkShardSize(_shard_size);
  if (archive.contains("tokenizer")) {
    _tokenizer = Tokenizer::fromArchive(*archive.get("tokenizer"));
  } else {
    _tokenizer = std::make_shared<DefaultTokenizer>(archive.getAs<bool>("stem"),
                                                    archive.getAs<bool>("lowercase"));
  }

  // Adds the lengths first, so every document has a slot before storedSlot looks it up. Tokens are
  // interned in map iteration order, so token ids after a load can differ from those before the
  // save.
  auto readShard = [this](const ar::Archive& map, const std::string& lengthsKey) {
    using TokenMap = std::unordered_map<std::string, std::vector<uint64_t>>;
    const auto& tokenToDocs = map.getAs<TokenMap>("token_to_docs");
    const auto& tokenToCounts = map.getAs<TokenMap>("token_to_doc_cnts");
    Shard shard;
    for (const auto& [id, length] :
         map.getAs<std::unordered_map<uint64_t, uint64_t>>(lengthsKey)) {
      shard.add(id, length);
    }
    for (const auto& [token, docs] : tokenToDocs) {
      auto counts = tokenToCounts.find(token);
      if (counts == tokenToCounts.end()) {
        throw std::out_of_range("The index archive holds no counts for the token '" + token +
                                "'.");
      }
      // Counts past the number of documents are ignored.
      if (counts->second.size() < docs.size()) {
        throw std::out_of_range("The index archive holds " +
                                std::to_string(counts->second.size()) + " counts for the " +
                                std::to_string(docs.size()) + " documents of the token '" +
                                token + "'.");
      }
      if (docs.empty()) {
        continue;  // scores nothing and gets no idf
      }
      auto& postings = shard.lists.at(intern(std::string(token)));
      postings.reserve(docs.size());
      for (size_t i = 0; i < docs.size(); i++) {
        // Denominators follow with the statistics.
        postings.push_back(shard.storedSlot(docs[i], token),
                           static_cast<uint32_t>(counts->second[i]), 0.0F);
      }
    }
    _shards.push_back(std::move(shard));
  };

  if (archive.contains("shards")) {
    for (const auto& shard : archive.get("shards")->list()) {
      readShard(*shard, "doc_lens");
    }
  } else {
    readShard(archive, "doc_lengths");
  }

  // Fills in the idfs, the average length and the denominators, which were left at 0 above.
  recomputeStatistics();
}

std::shared_ptr<InvertedIndex> InvertedIndex::fromArchive(const ar::Archive& archive) {
  return std::make_shared<InvertedIndex>(archive);
}

// writeFileReplacing is given the writer, and the archive is built and serialised inside it.
void InvertedIndex::save(const std::string& path) const {
  writeFileReplacing(path, [this](std::ostream& output) { saveStream(output); });
}

void InvertedIndex::saveStream(std::ostream& output) const { ar::serialize(toArchive(), output); }

// Opens the file through loadSavedFile as the InvertedIndex kind, then deserialises the stream and
// rebuilds the index with the archive constructor.
std::shared_ptr<InvertedIndex> InvertedIndex::load(const std::string& path) {
  return ar::loadSavedFile(path, ar::FileKind::InvertedIndex,
                           [](std::istream& input) { return loadStream(input); });
}

std::shared_ptr<InvertedIndex> InvertedIndex::loadStream(std::istream& input) {
  ar::ArchivePtr archive = ar::deserialize(input);
  return fromArchive(*archive);
}

}  // namespace velmora::search
