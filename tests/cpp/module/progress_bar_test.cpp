/*
 * Checks the exact text a ProgressBar writes to its stream: an empty bar on construction, a redraw
 * only when the whole percentage changes, and a closing message. Each drawing starts with a
 * carriage return so it overwrites the previous one.
 */
#include "module/progress_bar.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace velmora {
namespace {

// The expected drawing at a given cell count and percentage; past 50 cells (an overrun) no padding
// is added, so the bar just grows.
std::string bar(uint32_t cells, uint32_t percent) {
  return "\rtrain: [" + std::string(cells, '=') + std::string(cells < 50 ? 50 - cells : 0, ' ') +
         "] " + std::to_string(percent) + "%";
}

TEST(ProgressBar, DrawsEachPercentageChangeExactly) {
  std::ostringstream out;
  ProgressBar progress("train", 3, out);
  EXPECT_EQ(out.str(), "\rtrain: [" + std::string(50, ' ') + "] 0%" + std::string(10, ' '));

  // One of three steps gives 17 of 50 cells but 33 percent, so cells and percentage are rounded
  // differently.
  const std::pair<uint32_t, uint32_t> expected[] = {{17, 33}, {33, 66}, {50, 100}};
  for (auto [cells, percent] : expected) {
    out.str("");
    progress.increment();
    EXPECT_EQ(out.str(), bar(cells, percent));
  }

  out.str("");
  progress.close("done");
  EXPECT_EQ(out.str(), "\rdone" + std::string(5 + 59 - 4, ' ') + "\n\n");
}

TEST(ProgressBar, WritesNothingWhileThePercentageStands) {
  std::ostringstream out;
  ProgressBar progress("x", 1000, out);
  out.str("");
  // At 1000 steps, nine increments stay below 1% and draw nothing; the tenth reaches 1% and one
  // cell.
  for (int i = 0; i < 9; i++) progress.increment();
  EXPECT_EQ(out.str(), "");
  progress.increment();
  EXPECT_EQ(out.str(), "\rx: [=" + std::string(49, ' ') + "] 1%");
}

TEST(ProgressBar, OverrunDrawsMoreCellsAndLongMessagesStayUnpadded) {
  std::ostringstream out;
  ProgressBar progress("t", 1, out);
  progress.increment();
  out.str("");
  progress.increment();
  EXPECT_EQ(out.str(), "\rt: [" + std::string(100, '=') + "] 200%");

  out.str("");
  const std::string longMessage(100, 'm');
  progress.close(longMessage);
  EXPECT_EQ(out.str(), "\r" + longMessage + "\n\n");
}

TEST(ProgressBar, ZeroTotalStepsOnlyDrawsTheEmptyBar) {
  std::ostringstream out;
  ProgressBar progress("z", 0, out);
  const std::string initial = out.str();
  progress.increment();
  progress.increment();
  EXPECT_EQ(out.str(), initial);
}

}  // namespace
}  // namespace velmora
