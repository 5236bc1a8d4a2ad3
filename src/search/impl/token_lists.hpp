#pragma once

// Private to search/: the posting lists of one inverted-index shard, found by
// token id through an open-addressing table (at most half full), so a shard
// pays for the tokens it holds, not for the whole vocabulary.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora::search::impl {

// What scoring reads of a posting besides its slot: how often the document
// holds the token, and the BM25 denominator part (length norm + count, kept
// in step with the index's average length).
struct PostingWeight {
  uint32_t count;
  float denominator;
};

// A token's postings in one shard, in the order they were added: the slots
// of the documents holding it in one array, their weights in another, so a
// pass that only looks at slots reads 4 bytes per posting and a posting's
// weight is one 8-byte read.
class PostingList {
 public:
  PostingList() = default;
  PostingList(PostingList&& other) noexcept
      : _slots(std::move(other._slots)),
        _weights(std::move(other._weights)),
        _size(std::exchange(other._size, 0)),
        _capacity(std::exchange(other._capacity, 0)) {}
  PostingList& operator=(PostingList&& other) noexcept {
    _slots = std::move(other._slots);
    _weights = std::move(other._weights);
    _size = std::exchange(other._size, 0);
    _capacity = std::exchange(other._capacity, 0);
    return *this;
  }

  size_t size() const { return _size; }
  bool empty() const { return _size == 0; }
  const uint32_t* slots() const { return _slots.get(); }
  uint32_t* slots() { return _slots.get(); }
  const PostingWeight* weights() const { return _weights.get(); }
  PostingWeight* weights() { return _weights.get(); }

  void push_back(uint32_t slot, uint32_t count, float denominator) {
    if (_size == _capacity) {
      reserve(std::max<size_t>(4, 2 * static_cast<size_t>(_capacity)));
    }
    _slots[_size] = slot;
    _weights[_size] = PostingWeight{count, denominator};
    _size++;
  }

  // Room for `capacity` postings in all.
  void reserve(size_t capacity) {
    if (capacity > _capacity) {
      reallocate(capacity);
    }
  }

  // Keeps the first `size` postings, and gives back the room of the others
  // when they held most of it.
  void truncate(size_t size) {
    _size = static_cast<uint32_t>(std::min<size_t>(size, _size));
    if (2 * static_cast<size_t>(_size) < _capacity) {
      reallocate(_size);
    }
  }

 private:
  void reallocate(size_t capacity) {
    if (capacity > std::numeric_limits<uint32_t>::max()) {
      throw std::length_error("A posting list holds at most " +
                              std::to_string(std::numeric_limits<uint32_t>::max()) +
                              " documents.");
    }
    std::unique_ptr<uint32_t[]> slots;
    std::unique_ptr<PostingWeight[]> weights;
    if (capacity != 0) {
      slots.reset(new uint32_t[capacity]);
      weights.reset(new PostingWeight[capacity]);
      std::copy_n(_slots.get(), _size, slots.get());
      std::copy_n(_weights.get(), _size, weights.get());
    }
    _slots = std::move(slots);
    _weights = std::move(weights);
    _capacity = static_cast<uint32_t>(capacity);
  }

  std::unique_ptr<uint32_t[]> _slots;
  std::unique_ptr<PostingWeight[]> _weights;
  uint32_t _size = 0;
  uint32_t _capacity = 0;
};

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
