#pragma once

// Private to search/: the posting lists of one inverted-index shard, found by
// token id through an open-addressing table (at most half full), so a shard
// pays for the tokens it holds, not for the whole vocabulary.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace velmora::search::impl {

// One posting: the document's slot in its shard and how often it holds the
// token.
struct Posting {
  uint32_t slot;
  uint32_t count;
};

using PostingList = std::vector<Posting>;

class TokenLists {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  // The token's list, or null when the shard holds none.
  const PostingList* find(uint32_t token) const {
    if (_cells.empty()) {
      return nullptr;
    }
    for (size_t cell = home(token);; cell = (cell + 1) & mask()) {
      if (_cells[cell].first == token) {
        return &_lists[_cells[cell].second];
      }
      if (_cells[cell].first == kNone) {
        return nullptr;
      }
    }
  }

  // The token's list, created empty when absent.
  PostingList& at(uint32_t token) {
    if (2 * (_lists.size() + 1) > _cells.size()) {
      rehash(std::max<size_t>(16, 2 * _cells.size()));
    }
    size_t cell = home(token);
    for (; _cells[cell].first != kNone; cell = (cell + 1) & mask()) {
      if (_cells[cell].first == token) {
        return _lists[_cells[cell].second];
      }
    }
    _cells[cell] = {token, static_cast<uint32_t>(_lists.size())};
    _tokens.push_back(token);
    return _lists.emplace_back();
  }

  // The lists in the order they were created, with their tokens.
  size_t size() const { return _lists.size(); }
  uint32_t token(size_t i) const { return _tokens[i]; }
  const PostingList& list(size_t i) const { return _lists[i]; }
  PostingList& list(size_t i) { return _lists[i]; }

  // Drops the empty lists and, with `newIds`, gives every token the id
  // newIds[token]; the lists keep their order.
  void compact(const std::vector<uint32_t>* newIds) {
    size_t kept = 0;
    for (size_t i = 0; i < _lists.size(); i++) {
      if (_lists[i].empty()) {
        continue;
      }
      _tokens[kept] = newIds != nullptr ? (*newIds)[_tokens[i]] : _tokens[i];
      if (kept != i) {
        _lists[kept] = std::move(_lists[i]);
      }
      kept++;
    }
    _tokens.resize(kept);
    _lists.resize(kept);
    _tokens.shrink_to_fit();
    _lists.shrink_to_fit();
    rehash(kept == 0 ? 0 : std::bit_ceil(std::max<size_t>(16, 2 * kept + 1)));
  }

 private:
  size_t mask() const { return _cells.size() - 1; }
  size_t home(uint32_t token) const {
    return static_cast<size_t>((static_cast<uint64_t>(token) * 0x9E3779B97F4A7C15ULL) >> 32) &
           mask();
  }

  void rehash(size_t cells) {
    _cells.assign(cells, {kNone, 0});
    _cells.shrink_to_fit();
    for (size_t i = 0; i < _tokens.size(); i++) {
      size_t cell = home(_tokens[i]);
      while (_cells[cell].first != kNone) {
        cell = (cell + 1) & mask();
      }
      _cells[cell] = {_tokens[i], static_cast<uint32_t>(i)};
    }
  }

  std::vector<std::pair<uint32_t, uint32_t>> _cells;  // (token, list position)
  std::vector<uint32_t> _tokens;                      // list position -> token
  std::vector<PostingList> _lists;
};

}  // namespace velmora::search::impl
