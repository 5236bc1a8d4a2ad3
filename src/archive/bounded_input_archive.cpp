/*
 * Provides the byte source behind the bounded cereal input archives. On a seekable stream,
 * BoundedStreamReader measures the remaining bytes once and subtracts each read from that count,
 * so a size claim is checked by arithmetic. On any other stream it proves a claim by reading the
 * claimed bytes into a buffer, and later reads drain that buffer first. The same reader tracks
 * open nesting levels and, for each shared-pointer id, the type and construction state that the
 * pointer loaders record and check. The portable archive reads the byte-order flag before anything
 * else.
 */
#include "archive/bounded_input_archive.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace velmora::serialization {

namespace {

// Read-ahead step on streams of unknown length: a hostile size claim costs at
// most this much memory beyond the bytes that really arrived.
constexpr uint64_t kLookaheadChunk = uint64_t{1} << 20;

std::string elementsText(uint64_t count, uint64_t elementBytes) {
  return std::to_string(count) + " elements of at least " + std::to_string(elementBytes) +
         (elementBytes == 1 ? " byte" : " bytes") + " each";
}

// The bytes between the current read position and the end, or nothing when
// the stream cannot seek (pipes, sockets, custom buffers). The position is
// left where it was.
std::optional<uint64_t> measureRemaining(std::istream& stream) {
  std::streambuf* buffer = stream.rdbuf();
  // With no buffer nothing can be read, so the result is zero remaining rather than an unknown
  // count.
  if (buffer == nullptr) {
    return uint64_t{0};
  }
  const std::streampos invalid(std::streamoff(-1));
  // A zero-distance seek from the current position asks where reading stands. Failure means the
  // stream cannot seek.
  const std::streampos current = buffer->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  if (current == invalid) {
    return std::nullopt;
  }
  const std::streampos end = buffer->pubseekoff(0, std::ios_base::end, std::ios_base::in);
  // The position is restored before the end result is checked, so it comes back even when the end
  // is unknown. Only a failed restore throws, because later reads would start at the wrong byte.
  const std::streampos restored = buffer->pubseekpos(current, std::ios_base::in);
  if (end == invalid || restored != current) {
    if (restored != current) {
      throw cereal::Exception("Unable to restore the read position of the input stream.");
    }
    return std::nullopt;
  }
  if (end < current) {
    return uint64_t{0};
  }
  return static_cast<uint64_t>(end - current);
}

}  // namespace

BoundedStreamReader::BoundedStreamReader(std::istream& stream)
    : _stream(stream), _remaining(measureRemaining(stream)) {}

void BoundedStreamReader::read(void* data, std::streamsize size) {
  if (size <= 0) {
    return;
  }
  auto* out = static_cast<char*>(data);
  std::streamsize done = 0;

  // Read-ahead bytes come first to keep stream order. With 10 buffered and a 4-byte read, 4 come
  // from the buffer and 6 stay.
  const size_t buffered = _lookahead.size() - _lookaheadStart;
  if (buffered > 0) {
    const size_t take = std::min<size_t>(buffered, static_cast<size_t>(size));
    std::memcpy(out, _lookahead.data() + _lookaheadStart, take);
    _lookaheadStart += take;
    done += static_cast<std::streamsize>(take);
    if (_lookaheadStart == _lookahead.size()) {
      _lookahead.clear();
      _lookaheadStart = 0;
    }
  }

  if (done < size) {
    std::streambuf* buffer = _stream.rdbuf();
    const std::streamsize got =
        buffer == nullptr ? 0 : buffer->sgetn(out + done, size - done);
    // Only bytes taken straight from the stream are subtracted. Read-ahead happens only when
    // _remaining is unset, so buffered bytes were never counted in it.
    if (_remaining) {
      *_remaining -= std::min<uint64_t>(*_remaining, static_cast<uint64_t>(got));
    }
    done += got;
  }

  if (done != size) {
    // Same wording as cereal's own readers.
    throw cereal::Exception("Failed to read " + std::to_string(size) +
                            " bytes from input stream! Read " + std::to_string(done));
  }
}

void BoundedStreamReader::requireElements(uint64_t count, uint64_t elementBytes) {
  if (count == 0) {
    return;
  }
  // A zero element size counts as one byte, so any nonzero count needs at least that many bytes.
  elementBytes = std::max<uint64_t>(elementBytes, 1);
  const uint64_t buffered = _lookahead.size() - _lookaheadStart;

  if (_remaining) {
    const uint64_t available = *_remaining + buffered;
    // Dividing instead of multiplying avoids overflow. With 100 bytes left and 8-byte elements, at
    // most 12 are accepted.
    if (count > available / elementBytes) {
      throw cereal::Exception("Serialized data claims " + elementsText(count, elementBytes) +
                              ", but only " + std::to_string(available) +
                              " bytes remain in the stream.");
    }
    return;
  }

  // Without a known length the product has to be formed, so a claim that would overflow is refused
  // first.
  if (count > std::numeric_limits<uint64_t>::max() / elementBytes) {
    throw cereal::Exception("Serialized data claims " + elementsText(count, elementBytes) +
                            ", more bytes than any stream can hold.");
  }
  const uint64_t needed = count * elementBytes;
  // Only the unbuffered part is fetched. The fetched bytes stay buffered for the loads that
  // follow.
  if (needed > buffered) {
    fillLookahead(needed, count, elementBytes);
  }
}

void BoundedStreamReader::fillLookahead(uint64_t bytes, uint64_t count, uint64_t elementBytes) {
  // Drop the consumed prefix so the buffer only ever holds unread bytes.
  if (_lookaheadStart > 0) {
    _lookahead.erase(_lookahead.begin(),
                     _lookahead.begin() + static_cast<std::ptrdiff_t>(_lookaheadStart));
    _lookaheadStart = 0;
  }
  std::streambuf* buffer = _stream.rdbuf();
  while (_lookahead.size() < bytes) {
    const uint64_t chunk = std::min<uint64_t>(bytes - _lookahead.size(), kLookaheadChunk);
    const size_t oldSize = _lookahead.size();
    // Growing one chunk at a time limits memory to the bytes that arrived plus one chunk. A short
    // read trims the buffer before throwing.
    _lookahead.resize(oldSize + chunk);
    const std::streamsize got =
        buffer == nullptr
            ? 0
            : buffer->sgetn(_lookahead.data() + oldSize, static_cast<std::streamsize>(chunk));
    _lookahead.resize(oldSize + static_cast<size_t>(std::max<std::streamsize>(got, 0)));
    if (static_cast<uint64_t>(got) < chunk) {
      throw cereal::Exception("Serialized data claims " + elementsText(count, elementBytes) +
                              ", but the stream ended after " +
                              std::to_string(_lookahead.size()) + " more bytes.");
    }
  }
}

std::optional<uint64_t> BoundedStreamReader::bytesRemaining() const {
  if (!_remaining) {
    return std::nullopt;
  }
  return *_remaining + (_lookahead.size() - _lookaheadStart);
}

void BoundedStreamReader::enter(const void* object) {
  // The check comes before the push, so depth never goes past kMaxNestingDepth.
  if (_open.size() >= kMaxNestingDepth) {
    throw cereal::Exception("Serialized data nests deeper than the limit of " +
                            std::to_string(kMaxNestingDepth) + " levels.");
  }
  _open.push_back(object);
}

void BoundedStreamReader::leave() noexcept {
  if (!_open.empty()) {
    _open.pop_back();
  }
}

bool BoundedStreamReader::isOpen(const void* object) const {
  // A null address never counts as open, so guards entered with null only add depth.
  return object != nullptr && std::find(_open.begin(), _open.end(), object) != _open.end();
}

void BoundedStreamReader::recordShared(uint32_t id, const std::type_info& type,
                                       bool constructed) {
  // The top bit marks a newly introduced id. Stripping it keys the entry the way back-references,
  // which lack that bit, look it up.
  const uint32_t key = id & ~cereal::detail::msb_32bit;
  _shared.insert_or_assign(key, SharedEntry{std::type_index(type), constructed});
  _highestSharedId = std::max(_highestSharedId, key);
}

void BoundedStreamReader::markConstructed(uint32_t id) {
  auto entry = _shared.find(id & ~cereal::detail::msb_32bit);
  if (entry != _shared.end()) {
    entry->second.constructed = true;
  }
}

void BoundedStreamReader::checkSharedReference(uint32_t id, const std::type_info& type) const {
  auto entry = _shared.find(id);
  if (entry == _shared.end()) {
    return;  // cereal itself reports ids that were never introduced
  }
  // The types must match exactly; a base and a derived type count as different.
  if (entry->second.type != std::type_index(type)) {
    throw cereal::Exception("Serialized data refers to object " + std::to_string(id) +
                            " as a different type than it was loaded as.");
  }
  if (!entry->second.constructed) {
    throw cereal::Exception("Serialized data refers to object " + std::to_string(id) +
                            " while it is still being constructed.");
  }
}

// --- Archives --------------------------------------------------------------

BoundedBinaryInputArchive::BoundedBinaryInputArchive(std::istream& stream)
    : cereal::InputArchive<BoundedBinaryInputArchive, cereal::AllowEmptyClassElision>(this),
      _reader(stream) {}

BoundedPortableBinaryInputArchive::BoundedPortableBinaryInputArchive(std::istream& stream)
    : cereal::InputArchive<BoundedPortableBinaryInputArchive, cereal::AllowEmptyClassElision>(
          this),
      _reader(stream) {
  // The first byte is the writer's byte-order flag: 1 for little-endian, 0 otherwise.
  uint8_t streamLittleEndian = 0;
  _reader.read(&streamLittleEndian, 1);
  if (streamLittleEndian > 1) {
    throw cereal::Exception("Invalid byte order flag " + std::to_string(streamLittleEndian) +
                            " at the start of portable binary data.");
  }
  // Bytes are swapped only when the orders differ. Flag 1 read on a little-endian machine leaves
  // values as stored.
  _swapBytes = (streamLittleEndian == 1) != cereal::portable_binary_detail::is_little_endian();
}

}  // namespace velmora::serialization
