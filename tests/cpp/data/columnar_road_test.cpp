// The columnar road end to end (file -> CsvIterator -> casts and string
// hashing -> Loader -> tensors) over a file with the awkward parts of the CSV
// dialect. The expected outputs were recorded once and must not move: rows,
// values, shuffle order and hashes are the same on any thread count and any
// load size.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/column_map_iterators.hpp"
#include "data/loader.hpp"
#include "data/transformations/cast.hpp"
#include "data/transformations/pipeline.hpp"
#include "data/transformations/string_hash.hpp"
#include "data_test_helpers.hpp"
#include "dataset/data_sources.hpp"
#include "support/test_support.hpp"
#include "support/threads.hpp"

namespace velmora::data {
namespace {

using velmora::testing::expectThrowWithMessage;
using velmora::testing::TempFile;
using velmora::testing::Threads;
using testing::rowsOf;
using testing::valuesOf;

// Quoted fields (with the delimiter, with doubled quotes, empty), quoted line
// breaks (one ending right after a delimiter inside the quote, one holding a
// blank line), blank lines between rows, a CRLF line, a quote inside an
// unquoted field, and a last line without a newline.
const char* const kFixture =
    "id,name,price,day,tags\n"
    "1,plain,1.5,2023-07-15,a;b\n"
    "2,\"quoted, with comma\",2.25,2020-02-29,\"x;y\"\n"
    "\n"
    "3,\"line\nbreak\",3,1999-12-31,c\n"
    "\n"
    "\n"
    "4,\"blank line\n\ninside\",4.5,2000-03-01,\n"
    "5,crlf,5,2001-01-01,d;e;f\r\n"
    "6,\"a \"\"doubled\"\" quote\",6.25,1969-12-31,\"g\"\n"
    "7,x\"y\",7,2100-03-01,h;;i\n"
    "8,\"\",8,2023-01-01,j\n"
    "10,\"ends with comma,\nnext line\",10.5,1970-01-01,m\n"
    "9,last,9.75,2023-12-31,k;l";

void expectText(const std::string& actual, const std::string& expected, const std::string& what) {
  EXPECT_EQ(actual, expected) << what;
}

std::string joinStrings(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& value : values) {
    out += "[" + value + "]";
  }
  return out;
}

// One line per column, fields in brackets.
std::string renderStrings(const ColumnMap& columns) {
  std::string out;
  for (const char* name : {"id", "name", "price", "day", "tags"}) {
    out += std::string(name) + ": " + joinStrings(valuesOf<std::string>(columns, name)) + "\n";
  }
  return out;
}

ColumnMap readAll(const std::string& path, size_t rowsPerLoad) {
  CsvIterator iterator(path, ',', rowsPerLoad);
  std::optional<ColumnMap> all;
  while (auto load = iterator.next()) {
    all = all ? all->concat(*load) : std::move(*load);
  }
  return std::move(*all);
}

std::shared_ptr<Transformation> pipeline() {
  return Pipeline::make({
      std::make_shared<CastToValue<uint32_t>>("id", "id", 100),
      std::make_shared<CastToValue<float>>("price", "price"),
      std::make_shared<CastToValue<int64_t>>("day", "day", "%Y-%m-%d"),
      std::make_shared<StringHash>("name", "name_id", 1000, std::nullopt, 42),
      std::make_shared<StringHash>("tags", "tag_ids", 1000, ';', 42),
  });
}

// Every row of each call of nextColumnMap(1) of a shuffling loader, one
// line per row: id, price, day, name id, tag ids.
std::string renderLoaderRows(const std::string& path, size_t rowsPerLoad) {
  auto loader = Loader::make(
      std::make_shared<CsvIterator>(path, ',', rowsPerLoad), pipeline(), nullptr,
      {OutputColumns("id", "price"), OutputColumns("day"), OutputColumns("name_id"),
       OutputColumns("tag_ids")},
      {}, /*batchSize=*/2, /*shuffle=*/true, /*verbose=*/false, /*shuffleBufferSize=*/3,
      /*shuffleSeed=*/11);
  std::ostringstream out;
  size_t call = 0;
  while (auto columns = loader->nextColumnMap(1)) {
    auto ids = valuesOf<uint32_t>(*columns, "id");
    auto prices = valuesOf<float>(*columns, "price");
    auto days = valuesOf<int64_t>(*columns, "day");
    auto names = valuesOf<uint32_t>(*columns, "name_id");
    auto tags = rowsOf<uint32_t>(*columns, "tag_ids");
    for (size_t i = 0; i < ids.size(); i++) {
      out << call << ": " << ids[i] << " " << prices[i] << " " << days[i] << " " << names[i]
          << " |";
      for (uint32_t tag : tags[i]) {
        out << " " << tag;
      }
      out << "\n";
    }
    call++;
  }
  return out.str();
}

// The tensors of every batch of a shuffling loader: input 0 (tag ids, values
// summing to one), input 1 (name ids), label (ids).
std::string renderTensors(const std::string& path, size_t rowsPerLoad) {
  auto loader = Loader::make(
      std::make_shared<CsvIterator>(path, ',', rowsPerLoad), pipeline(), nullptr,
      {OutputColumns("tag_ids", ValueFillType::SumToOne), OutputColumns("name_id")},
      {OutputColumns("id")}, /*batchSize=*/3, /*shuffle=*/true, /*verbose=*/false,
      /*shuffleBufferSize=*/2, /*shuffleSeed=*/5);
  std::ostringstream out;
  while (auto batches = loader->next(2)) {
    for (size_t b = 0; b < batches->first.size(); b++) {
      out << "batch";
      for (const auto* list : {&batches->first[b], &batches->second[b]}) {
        for (const auto& tensor : *list) {
          out << " {";
          for (size_t i = 0; i < tensor->batchSize(); i++) {
            const auto& vector = tensor->getVector(i);
            out << "(";
            for (uint32_t k = 0; k < vector.len; k++) {
              out << vector.active_neurons[k] << ":" << vector.activations[k] << " ";
            }
            out << ")";
          }
          out << "}";
        }
      }
      out << "\n";
    }
  }
  return out.str();
}

const char* const kExpectedStrings = R"fixture(id: [1][2][3][4][5][6][7][8][10][9]
name: [plain][quoted, with comma][line
break][blank line

inside][crlf][a ""doubled"" quote][x"y"][][ends with comma,
next line][last]
price: [1.5][2.25][3][4.5][5][6.25][7][8][10.5][9.75]
day: [2023-07-15][2020-02-29][1999-12-31][2000-03-01][2001-01-01][1969-12-31][2100-03-01][2023-01-01][1970-01-01][2023-12-31]
tags: [a;b][x;y][c][][d;e;f][g][h;;i][j][m][k;l]
)fixture";
const char* const kExpectedLoaderRows4 = R"fixture(0: 8 8 1672531200 372 | 956
0: 4 4.5 951868800 797 | 372
1: 1 1.5 1689379200 284 | 763 165
1: 7 7 4107628800 817 | 486 372 756
2: 2 2.25 1582934400 320 | 922 915
2: 3 3 946598400 439 | 768
3: 10 10.5 0 388 | 490
3: 5 5 978307200 239 | 186 846 494
4: 6 6.25 -86400 458 | 275
4: 9 9.75 1703980800 285 | 837 575
)fixture";
const char* const kExpectedLoaderRowsAll = R"fixture(0: 8 8 1672531200 372 | 956
0: 4 4.5 951868800 797 | 372
1: 9 9.75 1703980800 285 | 837 575
1: 7 7 4107628800 817 | 486 372 756
2: 1 1.5 1689379200 284 | 763 165
2: 10 10.5 0 388 | 490
3: 5 5 978307200 239 | 186 846 494
3: 3 3 946598400 439 | 768
4: 6 6.25 -86400 458 | 275
4: 2 2.25 1582934400 320 | 922 915
)fixture";
const char* const kExpectedTensors = R"fixture(batch {(922:0.5 915:0.5 )(486:0.333333 372:0.333333 756:0.333333 )(768:1 )} {(320:1 )(817:1 )(439:1 )} {(2:1 )(7:1 )(3:1 )}
batch {(275:1 )(372:1 )(956:1 )} {(458:1 )(797:1 )(372:1 )} {(6:1 )(4:1 )(8:1 )}
batch {(186:0.333333 846:0.333333 494:0.333333 )(763:0.5 165:0.5 )(490:1 )} {(239:1 )(284:1 )(388:1 )} {(5:1 )(1:1 )(10:1 )}
batch {(837:0.5 575:0.5 )} {(285:1 )} {(9:1 )}
)fixture";

TEST(ColumnarRoadTest, FixtureGivesRecordedRowsOnAnyThreadCountAndLoadSize) {
  TempFile file(kFixture);
  for (int threads : {1, 8}) {
    Threads scope(threads);
    for (size_t rowsPerLoad : {size_t{1000000}, size_t{3}, size_t{1}}) {
      const std::string what =
          std::to_string(threads) + " threads, " + std::to_string(rowsPerLoad) + " rows per load";
      expectText(renderStrings(readAll(file.path(), rowsPerLoad)), kExpectedStrings, what);
    }
    expectText(renderLoaderRows(file.path(), 4), kExpectedLoaderRows4,
               "loader rows, 4 rows per load, " + std::to_string(threads) + " threads");
    expectText(renderLoaderRows(file.path(), 1000000), kExpectedLoaderRowsAll,
               "loader rows, one load, " + std::to_string(threads) + " threads");
    expectText(renderTensors(file.path(), 4), kExpectedTensors,
               "tensors, " + std::to_string(threads) + " threads");
  }
}

// A data file of `rows` rows whose rows `bad` (0-based, data rows) are
// replaced by `badRow`, in which a '#' stands for the row number.
std::string numberedFile(size_t rows, std::vector<size_t> bad, const std::string& badRow) {
  std::string text = "id,name,price,day,tags\n";
  for (size_t i = 0; i < rows; i++) {
    if (std::find(bad.begin(), bad.end(), i) != bad.end()) {
      std::string row = badRow;
      if (size_t mark = row.find('#'); mark != std::string::npos) {
        row.replace(mark, 1, std::to_string(i));
      }
      text += row + "\n";
    } else {
      text += std::to_string(i % 100) + ",\"name " + std::to_string(i) + "\n" + "more\"," +
              std::to_string(i) + ".5,2020-01-01,a;b\n";
    }
  }
  return text;
}

// A row failure inside a parallel load reaches the caller as the row's own
// exception, naming the same row on any thread count; with several failing
// rows, the first in file order (whichever thread fails first).
TEST(ColumnarRoadTest, RowFailureInAParallelLoadNamesTheRow) {
  struct Case {
    std::string text;
    bool castToo;  // run the pipeline over the parsed load
    std::string message;
  };
  const std::vector<Case> cases = {
      {numberedFile(5000, {3777}, "1,two,3,2020-01-01,a,extra"), false,
       "Expected 5 columns. But received row '1,two,3,2020-01-01,a,extra' with 6 columns."},
      {numberedFile(5000, {2345}, "x,name,3,2020-01-01,a"), true,
       "Invalid row 'x' in column 'id'. Cannot cast 'x' to u32"},
      {numberedFile(20000, {19000, 12001, 4321}, "1,two,3,2020-01-01,a,extra#"), false,
       "Expected 5 columns. But received row '1,two,3,2020-01-01,a,extra4321' with 6 columns."},
      {numberedFile(20000, {15000, 777}, "1,name,3,bad#,a"), true,
       "Invalid row 'bad777' in column 'day'. Cannot cast 'bad777' to i64"},
  };
  for (const auto& [text, castToo, message] : cases) {
    TempFile file(text);
    for (int threads : {1, 8}) {
      Threads scope(threads);
      SCOPED_TRACE(std::to_string(threads) + " threads");
      expectThrowWithMessage<std::invalid_argument>(
          [&] {
            CsvIterator iterator(file.path(), ',', 1000000);
            auto load = iterator.next();
            if (castToo) {
              pipeline()->applyStateless(std::move(*load));
            }
          },
          message);
    }
  }
}

}  // namespace
}  // namespace velmora::data
