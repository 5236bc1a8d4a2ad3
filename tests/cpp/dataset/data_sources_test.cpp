#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataset/data_sources.hpp"
#include "support/test_support.hpp"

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

TEST(FileDataSourceTest, MissingFileFailsToOpen) {
  try {
    FileDataSource source("/nonexistent/velmora/file.csv");
    FAIL() << "expected an error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Unable to open input file '/nonexistent/velmora/file.csv'");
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
