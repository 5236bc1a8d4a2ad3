// The older unsharded binary form of the inverted index, read only. All
// numbers little-endian, every size a u64 count, strings as their length and
// bytes:
//   postings: token count, then per token the token, the posting count and
//             per posting the document id (u64) and count (u32);
//   idfs: entry count, then per entry the token and its idf (f32);
//   document lengths: entry count, then per entry the id and length (u64 each);
//   idf_cutoff_frac (f32), sum_doc_lens (u64), avg_doc_len (f32), k1 (f32),
//   b (f32), stem (u8), lowercase (u8).
// Every count is checked against the bytes that remain before anything is
// allocated. A repeated map key keeps its first entry.

#include <istream>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "archive/cereal_archives.hpp"

#include <cereal/types/string.hpp>
#include "search/inverted_index.hpp"

namespace velmora::search {

namespace {

using Reader = serialization::BoundedBinaryInputArchive;

// Bytes of the smallest possible element of each stored map.
constexpr uint64_t kMinPostingsEntryBytes = 16;  // token length + posting count
constexpr uint64_t kPostingBytes = 12;           // u64 id + u32 count
constexpr uint64_t kMinIdfEntryBytes = 12;       // token length + f32
constexpr uint64_t kLengthEntryBytes = 16;       // u64 id + u64 length

uint64_t readCount(Reader& reader, uint64_t elementBytes) {
  uint64_t count = 0;
  reader.loadBinary(&count, sizeof(count));
  reader.requireElements(count, elementBytes);
  return count;
}

std::string readString(Reader& reader) {
  std::string text;
  reader(text);  // the length passes the bounded size check first
  return text;
}

template <class T>
T readNumber(Reader& reader) {
  T value{};
  reader.loadBinary(&value, sizeof(value));
  return value;
}

bool readFlag(Reader& reader, const char* name) {
  const auto byte = readNumber<uint8_t>(reader);
  if (byte > 1) {
    throw std::invalid_argument(std::string("Invalid value ") + std::to_string(byte) +
                                " for the flag '" + name +
                                "' in the legacy index stream; expected 0 or 1.");
  }
  return byte == 1;
}

}  // namespace

std::shared_ptr<InvertedIndex> InvertedIndex::loadLegacyStream(std::istream& input) {
  Reader reader(input);
  auto index = std::make_shared<InvertedIndex>(IndexConfig());
  Shard shard;

  // Postings by document id until the lengths (stored after them) give the
  // documents their slots.
  std::unordered_map<std::string, std::vector<std::pair<uint64_t, uint32_t>>> postingsById;
  const uint64_t numTokens = readCount(reader, kMinPostingsEntryBytes);
  for (uint64_t i = 0; i < numTokens; i++) {
    std::string token = readString(reader);
    const uint64_t numPostings = readCount(reader, kPostingBytes);
    std::vector<std::pair<uint64_t, uint32_t>> postings;
    postings.reserve(numPostings);
    for (uint64_t j = 0; j < numPostings; j++) {
      const auto id = readNumber<uint64_t>(reader);
      const auto count = readNumber<uint32_t>(reader);
      postings.emplace_back(id, count);
    }
    postingsById.try_emplace(std::move(token), std::move(postings));
  }

  // Stored idfs by token until the postings are in (a token may have an idf
  // and no postings: it is scored all the same, and counts in nq).
  std::unordered_map<std::string, float> idfs;
  const uint64_t numIdfs = readCount(reader, kMinIdfEntryBytes);
  for (uint64_t i = 0; i < numIdfs; i++) {
    std::string token = readString(reader);
    const auto idf = readNumber<float>(reader);
    idfs.try_emplace(std::move(token), idf);
  }

  const uint64_t numLengths = readCount(reader, kLengthEntryBytes);
  for (uint64_t i = 0; i < numLengths; i++) {
    const auto id = readNumber<uint64_t>(reader);
    const auto length = readNumber<uint64_t>(reader);
    if (!shard.slots.contains(id)) {
      shard.add(id, length);
    }
  }

  index->_idf_cutoff_frac = readNumber<float>(reader);
  index->_sum_doc_lens = readNumber<uint64_t>(reader);
  index->_avg_doc_len = readNumber<float>(reader);
  index->_k1 = readNumber<float>(reader);
  index->_b = readNumber<float>(reader);
  const bool stem = readFlag(reader, "stem");
  const bool lowercase = readFlag(reader, "lowercase");

  for (auto& [token, byId] : postingsById) {
    if (byId.empty()) {
      continue;  // scores nothing; an idf of its own keeps it in nq below
    }
    auto& postings = shard.lists.at(index->intern(std::string(token)));
    postings.reserve(byId.size());
    for (const auto& [id, count] : byId) {
      postings.push_back(shard.storedSlot(id, token), count, 0.0F);
    }
  }
  for (auto& [token, idf] : idfs) {
    const uint32_t id = index->intern(std::string(token));
    index->_idfs[id] = idf;
    index->_scored[id] = 1;
  }

  index->_max_docs_to_score = IndexConfig().max_docs_to_score;
  index->_tokenizer = std::make_shared<DefaultTokenizer>(stem, lowercase);
  index->_shards.push_back(std::move(shard));
  // The stored idfs and average length stay in force until the first change.
  index->recomputeDenominators();
  return index;
}

}  // namespace velmora::search
