#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataset/data_sources.hpp"
#include "support/test_support.hpp"
#include "support/threads.hpp"

namespace velmora::dataset {
namespace {

using Lines = std::vector<std::string>;
using velmora::testing::TempFile;

// A source over a list of lines, as the tests need it.
class ListSource final : public DataSource {
 public:
  ListSource(std::string name, Lines lines) : _name(std::move(name)), _lines(std::move(lines)) {}

  std::optional<Lines> nextBatch(size_t n) final {
    Lines out;
    while (out.size() < n) {
      auto line = nextLine();
      if (!line) break;
      out.push_back(*line);
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  std::optional<std::string> nextLine() final {
    if (_position == _lines.size()) return std::nullopt;
    return _lines[_position++];
  }
  std::string resourceName() const final { return _name; }
  void restart() final {
    _position = 0;
    restarts++;
  }

  int restarts = 0;

 private:
  std::string _name;
  Lines _lines;
  size_t _position = 0;
};

Lines drainLines(DataSource& source) {
  Lines lines;
  while (auto line = source.nextLine()) lines.push_back(*line);
  return lines;
}

TEST(FileDataSourceTest, ReadsLinesKeepingEmptyOnesAndCarriageReturns) {
  TempFile file("a\r\n\nb");
  auto source = FileDataSource::make(file.path());
  EXPECT_EQ(source->resourceName(), file.path());
  EXPECT_EQ(drainLines(*source), (Lines{"a\r", "", "b"}));
  EXPECT_FALSE(source->nextBatch(10));

  source->restart();
  EXPECT_EQ(source->nextBatch(10), (Lines{"a\r", "b"}));
  EXPECT_FALSE(source->nextBatch(10));
  source->restart();
  EXPECT_FALSE(source->nextBatch(0));
  EXPECT_EQ(source->nextBatch(1), (Lines{"a\r"}));
}

TEST(FileDataSourceTest, EmptyFileHasNoLines) {
  // The first search runs over a buffer that was never allocated.
  TempFile file("");
  auto source = FileDataSource::make(file.path());
  EXPECT_FALSE(source->nextLine());
  source->restart();
  EXPECT_FALSE(source->nextBatch(10));
}

TEST(FileDataSourceTest, MissingFileFailsToOpen) {
  try {
    FileDataSource source("/nonexistent/velmora/file.csv");
    FAIL() << "expected an error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Unable to open input file '/nonexistent/velmora/file.csv': No such file or directory");
  }
}

// A path the system opens but cannot read (a directory) fails every read
// with an error naming it, instead of reading as an empty file.
TEST(FileDataSourceTest, AFailingReadIsAnErrorNotTheEndOfTheFile) {
  const std::string folder = ::testing::TempDir();
  const std::string message = "Unable to read input file '" + folder + "'";
  using Read = std::function<void()>;
  for (int threads : {1, 8}) {
    velmora::testing::Threads use(threads);
    const auto file = [&] { return std::make_shared<FileDataSource>(folder); };
    const std::vector<std::pair<std::string, Read>> reads = {
        {"nextLine", [&] { file()->nextLine(); }},
        {"nextBatch", [&] { file()->nextBatch(10); }},
        {"readMore", [&] { file()->readMore(size_t{64} << 20); }},
        {"readAndWalk",
         [&] {
           file()->readAndWalk(size_t{64} << 20, 16, 4096,
                               [](size_t, const char*, size_t, size_t) {});
         }},
        {"CSV rows", [&] { CsvDataSource(file(), ',').nextRows(1000); }},
    };
    for (const auto& [name, read] : reads) {
      try {
        read();
        ADD_FAILURE() << name << " on " << threads << " threads read a directory";
      } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), message) << name << " on " << threads << " threads";
      }
    }
  }
}

TEST(CsvDataSourceTest, JoinsQuotedColumnsAcrossLinesAndSkipsBlankRows) {
  auto inner = std::make_shared<ListSource>("inner", Lines{"", "h1,h2", "1,\"x", "", "y\",2", "", "3,4"});
  CsvDataSource source(inner, ',');
  EXPECT_EQ(source.resourceName(), "inner");
  EXPECT_EQ(source.nextLine(), "h1,h2");
  EXPECT_EQ(source.nextLine(), "1,\"x\n\ny\",2");
  EXPECT_EQ(source.nextBatch(5), (Lines{"3,4"}));
  EXPECT_FALSE(source.nextLine());
  EXPECT_FALSE(source.nextBatch(5));
  source.restart();
  EXPECT_EQ(inner->restarts, 1);
  EXPECT_EQ(source.nextLine(), "h1,h2");
}

TEST(CsvDataSourceTest, ReportsQuoteOpenAtEndAndBadDelimiter) {
  CsvDataSource open(std::make_shared<ListSource>("s", Lines{"1,\"x"}), ',');
  try {
    open.nextLine();
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "Reached EOF without closing quoted column.");
  }
  CsvDataSource badDelimiter(std::make_shared<ListSource>("s", Lines{"a"}), '"');
  EXPECT_THROW(badDelimiter.nextLine(), std::invalid_argument);
}

// The lines a line-by-line file reader gives: split at '\n', the last
// piece only when it is not empty.
Lines linesOf(const std::string& text) {
  Lines lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A few megabytes of rows with every part of the dialect that decides where
// a row ends: quoted line breaks (also blank lines and delimiters inside
// quotes), doubled quotes, quotes inside unquoted fields, backslashes, blank
// lines between rows and CRLF endings.
std::string awkwardCsv(size_t rows, uint32_t seed) {
  const std::vector<std::string> fields = {
      "plain", "", "\"q,uoted\"", "\"line\nbreak\"", "\"blank\n\nline\"", "\"a \"\"b\"\" c\"",
      "x\"y", "back\\slash", "\"\\\"\"", "\"ends,\n\"", "12345", "\"\"", "\"\n\""};
  std::mt19937 random(seed);
  std::string text;
  for (size_t i = 0; i < rows; i++) {
    const size_t width = 1 + random() % 4;
    for (size_t j = 0; j < width; j++) {
      text += (j > 0 ? "," : "") + fields[random() % fields.size()];
    }
    const uint32_t ending = random() % 10;
    text += ending == 0 ? "\r\n" : ending == 1 ? "\n\n" : "\n";
  }
  return text;
}

// Every batch of `batchSize` rows until the source ends; an error ends the
// list with its message.
Lines batchesOf(DataSource& source, size_t batchSize) {
  Lines out;
  try {
    while (auto batch = source.nextBatch(batchSize)) {
      std::string joined;
      for (const auto& row : *batch) {
        joined += row + '\x1f';
      }
      out.push_back(joined);
    }
  } catch (const std::invalid_argument& error) {
    out.push_back(std::string("error: ") + error.what());
  }
  return out;
}

TEST(CsvDataSourceTest, FileRowsMatchTheLineByLineReadingOnAnyThreadCount) {
  const std::string body = awkwardCsv(30000, 1);
  const int saved = omp_get_max_threads();
  for (const std::string& text :
       {body, body + "last,row", body + "1,\"open\n", std::string("\n\n"), std::string()}) {
    TempFile file(text);
    for (size_t batchSize : {size_t{1000000}, size_t{777}, size_t{1}}) {
      if (batchSize == 1 && text.size() > 100000) {
        continue;  // covered by the other sizes; row by row is slow over megabytes
      }
      CsvDataSource reference(std::make_shared<ListSource>("lines", linesOf(text)), ',');
      const Lines expected = batchesOf(reference, batchSize);
      for (int threads : {1, 8}) {
        omp_set_num_threads(threads);
        for (size_t blockBytes : {size_t{4096}, FileDataSource::kBlockBytes}) {
          CsvDataSource source(FileDataSource::make(file.path(), blockBytes), ',');
          EXPECT_EQ(batchesOf(source, batchSize), expected)
              << text.size() << " bytes, batches of " << batchSize << ", " << threads
              << " threads, blocks of " << blockBytes;
        }
      }
    }
  }
  omp_set_num_threads(saved);
}

// Scans of many rows are cut into rows in chunks on all threads; a load's
// last row may fall anywhere in a chunk, blank lines between rows included.
TEST(CsvDataSourceTest, ManyRowsPerScanMatchTheLineByLineReading) {
  const std::string text = awkwardCsv(400000, 2) + "last,row";
  TempFile file(text);
  const int saved = omp_get_max_threads();
  for (size_t batchSize : {size_t{1000000}, size_t{150001}, size_t{65536}}) {
    CsvDataSource reference(std::make_shared<ListSource>("lines", linesOf(text)), ',');
    const Lines expected = batchesOf(reference, batchSize);
    for (int threads : {1, 8}) {
      omp_set_num_threads(threads);
      CsvDataSource source(FileDataSource::make(file.path()), ',');
      EXPECT_EQ(batchesOf(source, batchSize), expected)
          << "batches of " << batchSize << ", " << threads << " threads";
    }
  }
  omp_set_num_threads(saved);
}

TEST(FileDataSourceTest, LargeReadsInPiecesGiveTheFileBytesOnAnyThreadCount) {
  // Reads of many megabytes are split into pieces read side by side; the
  // bytes must be the file's, in order, whether the file ends inside a
  // piece, at a piece's end or past the read.
  std::mt19937 random(3);
  for (size_t size : {(size_t{20} << 20) + 123, size_t{8} << 20, (size_t{8} << 20) - 1}) {
    std::string content(size, '\0');
    for (char& c : content) {
      c = static_cast<char>(random() % 7 == 0 ? '\n' : 'a' + random() % 26);
    }
    TempFile file(content);
    for (int threads : {1, 8}) {
      velmora::testing::Threads use(threads);
      FileDataSource source(file.path());
      std::string read;
      while (source.readMore(size_t{12} << 20) || !source.pending().empty()) {
        const size_t n = (source.pending().size() + 1) / 2;
        read += source.take(n).view();
      }
      EXPECT_TRUE(read == content) << size << " bytes, " << threads << " threads";
      source.restart();
      EXPECT_EQ(source.nextLine(), content.substr(0, content.find('\n')));
    }
  }

  // Rows of a CSV file read in scans of many megabytes.
  const std::string text = awkwardCsv(700000, 2) + "last,row";
  TempFile file(text);
  CsvDataSource reference(std::make_shared<ListSource>("lines", linesOf(text)), ',');
  const Lines expected = batchesOf(reference, 1000000);
  for (int threads : {1, 8}) {
    velmora::testing::Threads use(threads);
    CsvDataSource source(FileDataSource::make(file.path()), ',');
    EXPECT_EQ(batchesOf(source, 1000000), expected) << text.size() << " bytes, " << threads;
  }
}

TEST(FileDataSourceTest, WalksEveryByteOnceInPartsInOrder) {
  // Each part is walked in order on one thread; together the parts cover
  // the bytes walked once, whether they were read ahead, are read during the
  // walk, or the file ends before, inside or right at the end of a part.
  std::mt19937 random(5);
  std::string content((size_t{3} << 20) + 77, '\0');
  for (char& c : content) {
    c = static_cast<char>('a' + random() % 26);
  }
  TempFile file(content);
  for (int threads : {1, 3, 8}) {
    velmora::testing::Threads use(threads);
    for (size_t readAhead : {size_t{0}, size_t{5000}}) {
      for (size_t bytes :
           {size_t{100}, size_t{1} << 20, (size_t{3} << 20) + 77, size_t{8} << 20}) {
        FileDataSource source(file.path(), 4096);
        size_t skipped = 0;
        if (readAhead > 0) {
          source.readMore(readAhead);
          skipped = source.take(1234).size;
        }
        std::vector<std::vector<std::pair<size_t, size_t>>> steps(16);
        std::string seen;
        const std::string_view expected(content);
        const size_t walked = source.readAndWalk(
            bytes, steps.size(), size_t{1} << 18,
            [&](size_t part, const char* data, size_t from, size_t to) {
              steps[part].emplace_back(from, to);
              // The step's bytes are there when it is visited.
              EXPECT_EQ(std::string_view(data + from, to - from),
                        expected.substr(skipped + from, to - from));
            });
        const std::string where = std::to_string(threads) + " threads, " + std::to_string(bytes) +
                                  " bytes after " + std::to_string(skipped);
        EXPECT_EQ(walked, std::min(bytes, content.size() - skipped)) << where;
        EXPECT_GE(source.pending().size(), walked) << where;
        EXPECT_EQ(source.pending().substr(0, walked), expected.substr(skipped, walked)) << where;
        size_t next = 0;
        for (const auto& part : steps) {
          for (const auto& [from, to] : part) {
            EXPECT_EQ(from, next) << where;
            EXPECT_LT(from, to) << where;
            next = to;
          }
        }
        EXPECT_EQ(next, walked) << where;
      }
    }
  }
}

// Rows whose cells are far longer than the parts a scan is cut into: parts
// that hold no line break, or only quoted ones; quotes that open or close
// right at a part's end; CRLF endings and blank lines around them; and a last
// line without a line break. Each read on 1 to 8 threads gives the rows of
// the line-by-line reading.
TEST(CsvDataSourceTest, RowsWithCellsLongerThanTheScanPartsMatchTheLineByLineReading) {
  std::mt19937 random(11);
  const auto filler = [&](size_t size, bool lineBreaks) {
    std::string text(size, 'x');
    for (char& c : text) {
      const uint32_t draw = random() % 64;
      c = lineBreaks && draw == 0 ? '\n' : draw == 1 ? ',' : static_cast<char>('a' + draw % 26);
    }
    return text;
  };
  // A long filler between two texts, with or without line breaks in it.
  struct LongRow {
    const char* before;
    bool lineBreaks;
    const char* after;
  };
  const LongRow longRows[] = {
      {"\"", false, "\",1\n"},                // a quoted cell without any line break
      {"a,\"\n", false, "\"\r\n\n"},          // a quoted line break first; CRLF, a blank line
      {"b,\"", true, "\n\"\"\"\n"},            // many quoted line breaks, doubled quotes
      {"", false, "\r\n"},                     // one long unquoted row
      {"c,\"", false, "\"\n\"d\n"},            // a quote that opens again on the next row
      {"\"\",\"\"\"\n\"\n", true, "\n"},         // short quoted rows, then long lines
  };
  const char* cells[] = {"x\"y", "\"q,uoted\"", "\"\"", "\"a \"\"b\"\"\"", "plain", "\"\"\"\""};
  std::string text;
  for (size_t i = 0; i < 28; i++) {
    const size_t size = (size_t{1} << 16) + random() % (size_t{600} << 10);
    if (i % 7 < 6) {
      const LongRow& row = longRows[i % 7];
      text += row.before + filler(size, row.lineBreaks) + row.after;
    } else {
      // One long row of quoted and unquoted cells, with quotes inside unquoted ones.
      for (size_t j = size / 8; j > 0; j--) {
        text += std::string(cells[random() % 6]) + ",";
      }
      text += "end\n";
    }
    for (size_t j = random() % 2000; j > 0; j--) {
      text += j % 7 == 0 ? "\n" : j % 5 == 0 ? "\"q\nq\",e\r\n" : "1,2\n";
    }
  }
  const std::string openQuote = "\"open" + filler(size_t{300} << 10, true);
  for (const std::string& content : {text + "last,\"row\"", text + openQuote}) {
    TempFile file(content);
    for (size_t batchSize : {size_t{1000000}, size_t{1500}}) {
      CsvDataSource reference(std::make_shared<ListSource>("lines", linesOf(content)), ',');
      const Lines expected = batchesOf(reference, batchSize);
      for (int threads : {1, 2, 3, 8}) {
        velmora::testing::Threads use(threads);
        CsvDataSource source(FileDataSource::make(file.path()), ',');
        EXPECT_EQ(batchesOf(source, batchSize), expected)
            << content.size() << " bytes, batches of " << batchSize << ", " << threads << " threads";
      }
    }
  }
}

TEST(CsvDataSourceTest, FileRowsInterleaveWithLinesOfTheSameFile) {
  // The CSV view and the file share one position: a row read through one
  // continues where the other stopped.
  TempFile file("h\n\"a\nb\"\nc\nd\n");
  auto lines = FileDataSource::make(file.path(), 2);
  CsvDataSource rows(lines, ',');
  EXPECT_EQ(rows.nextLine(), "h");
  EXPECT_EQ(rows.nextLine(), "\"a\nb\"");
  EXPECT_EQ(lines->nextLine(), "c");
  EXPECT_EQ(rows.nextBatch(5), (Lines{"d"}));
  rows.restart();
  EXPECT_EQ(lines->nextLine(), "h");
  EXPECT_EQ(rows.nextBatch(1), (Lines{"\"a\nb\""}));
}

TEST(UnifiedDataSourceTest, StopsWhenTheStopSourceRunsOut) {
  auto first = std::make_shared<ListSource>("first", Lines{"a", "b"});
  auto second = std::make_shared<ListSource>("second", Lines{"x"});
  UnifiedDataSource onlyFirst({first, second}, {1, 0}, 0, 42);
  EXPECT_EQ(onlyFirst.resourceName(), "first second ");
  EXPECT_EQ(drainLines(onlyFirst), (Lines{"a", "b"}));

  first->restart();
  second->restart();
  UnifiedDataSource mixed({first, second}, {0.5, 0.5}, 1, 7);
  // Source 1 has one line, so the mixture ends the second time it is drawn;
  // source 0 restarts whenever it runs out in between.
  auto lines = drainLines(mixed);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "x"), 1);
  for (const auto& line : lines) {
    EXPECT_TRUE(line == "a" || line == "b" || line == "x");
  }
}

TEST(UnifiedDataSourceTest, RefusesInconsistentConfigurations) {
  auto source = std::make_shared<ListSource>("s", Lines{"a"});
  try {
    UnifiedDataSource({source}, {0.5, 0.5}, 0);
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "Mismatch in counts: data sources and probabilities.");
  }
  EXPECT_THROW(UnifiedDataSource({}, {}, 0), std::invalid_argument);
  EXPECT_THROW(UnifiedDataSource({source}, {0}, 0), std::invalid_argument);
  EXPECT_THROW(UnifiedDataSource({source}, {-1}, 0), std::invalid_argument);
  EXPECT_THROW(UnifiedDataSource({source}, {1}, 1), std::invalid_argument);
  EXPECT_THROW(UnifiedDataSource({nullptr}, {1}, 0), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::dataset
