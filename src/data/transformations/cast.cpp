/*
 * Converts string columns into token, decimal and timestamp columns, either one value per row
 * (CastToValue) or the delimited pieces of each row (CastToArray). Both apply paths convert rows
 * in parallel and turn any failure into a std::invalid_argument naming the whole row, the column
 * and the element tag. parseTokenId and parseDecimal are hand-written readers whose errors use
 * stol and stof wording. parseDecimal takes a std::from_chars shortcut for plain decimals.
 * Explanations reread row 0, and both archive forms start with the keys written by castArchive.
 */
#include "data/transformations/cast.hpp"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <vector>

#include "data/impl/array_rows.hpp"
#include "dataset/text/text.hpp"
#include "dataset/timestamp.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

namespace {

template <typename T>
std::string elementTag() {
  // The tag ends each typeName and each row error; any T other than the three tested falls through
  // to "str".
  if constexpr (std::same_as<T, uint32_t>) {
    return "u32";
  } else if constexpr (std::same_as<T, float>) {
    return "f32";
  } else if constexpr (std::same_as<T, int64_t>) {
    return "i64";
  } else {
    return "str";
  }
}

std::invalid_argument rowError(const std::string& text, const std::string& column,
                               const std::string& tag) {
  // e.g. text "abc", column "id" and tag "u32" give: Invalid row 'abc' in column 'id'. Cannot cast
  // 'abc' to u32
  return std::invalid_argument("Invalid row '" + text + "' in column '" + column +
                               "'. Cannot cast '" + text + "' to " + tag);
}

// Converts every row of the input string column with `convert`, consecutive
// rows per task in parallel; a row that fails is reported as a whole, and
// when several fail the first of them in row order is the one reported.
// The output is sized without being initialised, so each task is the first
// to touch its part.
template <typename Out, typename Convert>
FlatVector<Out> convertRows(const ValueColumnBase<std::string>& input, const std::string& column,
                            const std::string& tag, Convert convert) {
  FlatVector<Out> out(input.numRows());
  parallelForRanges(out.size(), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; i++) {
      const std::string_view text = input.view(i);
      try {
        out[i] = convert(text);
      } catch (...) {
        throw rowError(std::string(text), column, tag);
      }
    }
  });
  return out;
}

// The keys every cast writes first.
std::shared_ptr<ar::Map> castArchive(const std::string& type, const std::string& inputColumn,
                                     const std::string& outputColumn) {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make(type));
  map->set("input_column", ar::Value<std::string>::make(inputColumn));
  map->set("output_column", ar::Value<std::string>::make(outputColumn));
  return map;
}

}  // namespace

uint32_t parseTokenId(std::string_view text) {
  size_t i = 0;
  // Leading white space is skipped as strtol does, and nothing after the digits is examined, so
  // "12abc" gives 12.
  while (i < text.size() && text::isSpace(text[i])) {
    i++;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    i++;
  }
  // firstDigit marks where digits must begin, so a sign alone, e.g. "+", still counts as having no
  // digits.
  const size_t firstDigit = i;
  int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
    // Saturates just past the 32-bit range; the rest of the digits only
    // need to be consumed.
    magnitude = std::min<int64_t>(magnitude * 10 + (text[i] - '0'), int64_t{1} << 32);
  }
  if (i == firstDigit) {
    throw std::invalid_argument("invalid stol argument");
  }
  // "-0" gives magnitude 0, so value is 0 and passes the negative check below.
  const int64_t value = negative ? -magnitude : magnitude;
  // The range test comes before the sign test, so "-5000000000" (magnitude saturated at 2^32)
  // reports out_of_range rather than the negative-value message; "4294967295" fits a uint32 but
  // exceeds the int32 maximum and is rejected here too.
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min()) {
    throw std::out_of_range("stol argument out of range");
  }
  // e.g. "-1" passes the range test and fails here.
  if (value < 0) {
    throw std::invalid_argument("Value '" + std::string(text) + "' cannot be cast to type uint32.");
  }
  return static_cast<uint32_t>(value);
}

float parseDecimal(const char* text) {
  // A plain decimal (an optional minus, digits with an optional point) of at
  // most 30 characters can neither overflow nor underflow a float, and
  // std::from_chars rounds it exactly as strtof does (both to the nearest),
  // without a locale; anything else (white space, a plus, an exponent, a
  // hexadecimal form, words) takes strtof's own way.
  constexpr size_t kPlainLength = 30;
  // length spans the plain prefix: an optional '-', digits, and an optional '.' followed by more
  // digits. For "-12.5abc" this gives length 5 with next 'a', so from_chars reads -12.5 and the
  // rest is ignored.
  size_t length = text[0] == '-' ? 1 : 0;
  bool digits = false;
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (isDigit(text[length])) {
    length++;
    digits = true;
  }
  if (text[length] == '.') {
    length++;
    while (isDigit(text[length])) {
      length++;
      digits = true;
    }
  }
  const char next = text[length];
  // A prefix followed by 'e' or 'x' goes to strtof, so the exponent or hexadecimal form is read
  // whole instead of stopping at the leading digits. A lone "-" or "." has no digits and also goes
  // to strtof, which then throws invalid_argument.
  if (digits && length <= kPlainLength && next != 'e' && next != 'E' && next != 'x' &&
      next != 'X') {
    float value = 0;
    const auto [end, error] = std::from_chars(text, text + length, value);
    // If from_chars fails or stops short of the prefix, strtof makes the decision.
    if (error == std::errc() && end == text + length) {
      return value;
    }
  }
  // Read in the "C" locale whatever the process locale says.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // errno is cleared first because the ERANGE test below would otherwise see a value left by an
  // earlier call.
  errno = 0;
  char* end = nullptr;
  const float value = strtof_l(text, &end, cLocale);
  if (end == text) {
    throw std::invalid_argument("invalid stof argument");
  }
  // e.g. "1e50" exceeds the float range and throws here.
  if (errno == ERANGE) {
    throw std::out_of_range("stof argument out of range");
  }
  return value;
}

// A view is not followed by a terminating zero: read it from a copy (on the
// stack when short).
float parseDecimal(std::string_view text) {
  char buffer[64];
  // The strict < leaves room for the terminating zero: a 63-byte view fits, while a 64-byte view
  // takes the heap copy.
  if (text.size() < sizeof(buffer)) {
    text.copy(buffer, text.size());
    buffer[text.size()] = '\0';
    // The cast makes the call go to the const char* overload.
    return parseDecimal(static_cast<const char*>(buffer));
  }
  return parseDecimal(std::string(text).c_str());
}

// ---------------------------------------------------------------------------
// CastToValue

template <typename T>
CastToValue<T>::CastToValue(std::string inputColumn, std::string outputColumn,
                            std::optional<uint64_t> dim)
  requires std::same_as<T, uint32_t>
    : _inputColumn(std::move(inputColumn)), _outputColumn(std::move(outputColumn)), _dim(dim) {}

template <typename T>
CastToValue<T>::CastToValue(std::string inputColumn, std::string outputColumn)
  requires std::same_as<T, float>
    : _inputColumn(std::move(inputColumn)), _outputColumn(std::move(outputColumn)) {}

template <typename T>
CastToValue<T>::CastToValue(std::string inputColumn, std::string outputColumn, std::string format)
  requires std::same_as<T, int64_t>
    : _inputColumn(std::move(inputColumn)),
      _outputColumn(std::move(outputColumn)),
      _format(std::move(format)) {}

// Every cast reads "dim" through getOpt, matching toArchive, which writes it only when _dim is
// set. "format" is read only by the int64_t cast, the only one that writes it.
template <typename T>
CastToValue<T>::CastToValue(const ar::Archive& archive)
    : _inputColumn(archive.getAs<std::string>("input_column")),
      _outputColumn(archive.getAs<std::string>("output_column")),
      _dim(archive.getOpt<uint64_t>("dim")) {
  if constexpr (std::same_as<T, int64_t>) {
    _format = archive.getAs<std::string>("format");
  }
}

template <typename T>
std::string CastToValue<T>::typeName() {
  // e.g. CastToValue<int64_t> gives "cast_to_value_i64", the key the registry maps back to it.
  return "cast_to_value_" + elementTag<T>();
}

template <typename T>
ColumnMap CastToValue<T>::apply(ColumnMap columns, State& /*state*/) const {
  auto input = columns.getValueColumn<std::string>(_inputColumn);
  ColumnPtr output;
  if constexpr (std::same_as<T, uint32_t>) {
    auto values = convertRows<uint32_t>(*input, _inputColumn, elementTag<T>(), parseTokenId);
    output = ValueColumn<uint32_t>::fromFlat(std::move(values), _dim);
  } else if constexpr (std::same_as<T, float>) {
    auto values = convertRows<float>(*input, _inputColumn, elementTag<T>(),
                                     [](std::string_view text) {
                                       // An empty row becomes 0 instead of an error, but a row of
                                       // spaces still reaches parseDecimal and throws.
                                       return text.empty() ? 0.0F : parseDecimal(text);
                                     });
    output = ValueColumn<float>::fromFlat(std::move(values));
  } else {
    auto values = convertRows<int64_t>(*input, _inputColumn, elementTag<T>(),
                                       [this](std::string_view text) {
                                         return dataset::secondsSinceEpoch(
                                             dataset::parseTimestamp(text, _format));
                                       });
    output = ValueColumn<int64_t>::fromFlat(std::move(values));
  }
  columns.setColumn(_outputColumn, std::move(output));
  return columns;
}

template <typename T>
void CastToValue<T>::buildExplanationMap(const ColumnMap& input, State& /*state*/,
                                         ExplanationMap& explanations) const {
  // Only row 0 is explained.
  const std::string value = input.getValueColumn<std::string>(_inputColumn)->value(0);
  const std::string& source = explanations.explainString(_inputColumn, value);
  if constexpr (std::same_as<T, uint32_t>) {
    // Unlike apply, nothing wraps the parser here, so a bad token throws parseTokenId's own
    // exception.
    explanations.store(_outputColumn, parseTokenId(value), "token " + value + " from " + source);
  } else if constexpr (std::same_as<T, float>) {
    // Decimals and timestamps are stored under 0, since each row holds one value.
    explanations.store(_outputColumn, 0, "decimal " + value + " from " + source);
  } else {
    explanations.store(_outputColumn, 0, "timestamp " + value + " from " + source);
  }
}

template <typename T>
ar::ArchivePtr CastToValue<T>::toArchive() const {
  auto map = castArchive(typeName(), _inputColumn, _outputColumn);
  if (_dim) {
    map->set("dim", ar::Value<uint64_t>::make(*_dim));
  }
  if constexpr (std::same_as<T, int64_t>) {
    map->set("format", ar::Value<std::string>::make(_format));
  }
  return map;
}

// ---------------------------------------------------------------------------
// CastToArray

template <typename T>
CastToArray<T>::CastToArray(std::string inputColumn, std::string outputColumn, char delimiter,
                            std::optional<uint64_t> dim)
    : _inputColumn(std::move(inputColumn)),
      _outputColumn(std::move(outputColumn)),
      _delimiter(delimiter),
      _dim(dim) {}

// The delimiter is a single char, and "dim" is optional exactly as in CastToValue.
template <typename T>
CastToArray<T>::CastToArray(const ar::Archive& archive)
    : _inputColumn(archive.getAs<std::string>("input_column")),
      _outputColumn(archive.getAs<std::string>("output_column")),
      _delimiter(archive.getAs<char>("delimiter")),
      _dim(archive.getOpt<uint64_t>("dim")) {}

template <typename T>
std::string CastToArray<T>::typeName() {
  return "cast_to_array_" + elementTag<T>();
}

template <typename T>
ColumnMap CastToArray<T>::apply(ColumnMap columns, State& /*state*/) const {
  auto input = columns.getValueColumn<std::string>(_inputColumn);
  // As convertRows, each row's pieces appended to the column's flat form.
  const std::string tag = elementTag<T>() + " array";
  auto rows = impl::buildArrayColumn<T>(
      input->numRows(), _dim, [&](size_t begin, size_t end, impl::RowWriter<T>& out) {
        for (size_t i = begin; i < end; i++) {
          const std::string_view text = input->view(i);
          try {
            text::forEachPiece(text, _delimiter, [&](std::string_view piece) {
              if constexpr (std::same_as<T, std::string>) {
                // Strings go straight into the value store, while numbers go through push.
                out.values().emplace_back(piece);
              } else if constexpr (std::same_as<T, uint32_t>) {
                out.push(parseTokenId(piece));
              } else {
                out.push(parseDecimal(piece));
              }
            });
          } catch (...) {
            // A row that fails part-way is reported whole, with the row text rather than the
            // offending piece.
            throw rowError(std::string(text), _inputColumn, tag);
          }
          // endRow runs once per input row, however many pieces that row pushed.
          out.endRow();
        }
      });
  columns.setColumn(_outputColumn, std::move(rows));
  return columns;
}

template <typename T>
void CastToArray<T>::buildExplanationMap(const ColumnMap& input, State& /*state*/,
                                         ExplanationMap& explanations) const {
  const std::string value = input.getValueColumn<std::string>(_inputColumn)->value(0);
  // position counts the pieces, so each decimal gets its own index; tokens are keyed by their id
  // and strings by the piece itself.
  uint64_t position = 0;
  for (const auto& piece : text::split(value, _delimiter)) {
    // The source is looked up with the whole row's value, so every piece shares the same source.
    const std::string& source = explanations.explainString(_inputColumn, value);
    if constexpr (std::same_as<T, uint32_t>) {
      // As in CastToValue, a bad token throws straight from parseTokenId here.
      explanations.store(_outputColumn, parseTokenId(piece), "token " + piece + " from " + source);
    } else if constexpr (std::same_as<T, float>) {
      explanations.store(_outputColumn, position, "decimal " + piece + " from " + source);
    } else {
      explanations.storeString(_outputColumn, piece, "token " + piece + " from " + source);
    }
    position++;
  }
}

template <typename T>
ar::ArchivePtr CastToArray<T>::toArchive() const {
  auto map = castArchive(typeName(), _inputColumn, _outputColumn);
  map->set("delimiter", ar::Value<char>::make(_delimiter));
  if (_dim) {
    map->set("dim", ar::Value<uint64_t>::make(*_dim));
  }
  return map;
}

// These explicit instantiations match the header's extern declarations, so every user links
// against these six.
template class CastToValue<uint32_t>;
template class CastToValue<float>;
template class CastToValue<int64_t>;
template class CastToArray<uint32_t>;
template class CastToArray<float>;
template class CastToArray<std::string>;

}  // namespace velmora::data
