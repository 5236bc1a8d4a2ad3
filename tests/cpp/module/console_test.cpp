/*
 * Tests how the console routes output. A test installs a sink made of two plain function pointers
 * with console::setSink; every write goes to that sink until the sink is reset to nullptr, and
 * after that writes go to standard output. The sinks keep what they receive in static members,
 * because a function pointer carries no object. So each test resets that state before it writes.
 */
#include "module/console.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "module/parallel.hpp"
#include "module/progress_bar.hpp"

namespace velmora {
namespace {

// A sink that records what it is given and on which thread.
struct RecordingSink {
  static inline std::string text;
  static inline std::vector<std::thread::id> writers;
  static inline bool terminal = false;

  static void write(std::string_view piece) {
    text.append(piece);
    writers.push_back(std::this_thread::get_id());
  }
  static bool redrawsInPlace() { return terminal; }
};

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RecordingSink::text.clear();
    RecordingSink::writers.clear();
    // The fixture owns the Sink it installs, so the pointer given here stays valid until TearDown
    // clears it.
    console::setSink(&_sink);
  }
  void TearDown() override { console::setSink(nullptr); }

  console::Sink _sink{&RecordingSink::write, &RecordingSink::redrawsInPlace};
};

TEST_F(ConsoleTest, BarRedrawsInPlaceOnlyOnATerminal) {
  for (const bool terminal : {true, false}) {
    RecordingSink::terminal = terminal;
    RecordingSink::text.clear();
    ProgressBar bar("train", 4);
    for (int i = 0; i < 4; i++) {
      bar.increment();
    }
    bar.close("train | epoch 0");
    if (terminal) {
      // On a terminal each drawing starts with a carriage return, so the next drawing overwrites
      // it on the same line.
      EXPECT_EQ(RecordingSink::text.substr(0, 8), "\rtrain: ");
      EXPECT_NE(RecordingSink::text.find("] 100%"), std::string::npos);
      EXPECT_EQ(RecordingSink::text.substr(RecordingSink::text.size() - 2), "\n\n");
    } else {
      // Off a terminal no bar is drawn at all; only the closing message and its two newlines
      // arrive.
      EXPECT_EQ(RecordingSink::text, "train | epoch 0\n\n");
    }
  }
}

TEST_F(ConsoleTest, WorkerThreadOutputReachesTheSinkFromTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  parallelFor(0, 64, [](int i) { console::write("line " + std::to_string(i) + "\n"); });
  for (int i = 0; i < 64; i++) {
    EXPECT_NE(RecordingSink::text.find("line " + std::to_string(i) + "\n"), std::string::npos) << i;
  }
  // The workers made the writes, yet the sink saw only the thread that called parallelFor.
  for (const auto& writer : RecordingSink::writers) {
    EXPECT_EQ(writer, caller);
  }
}

// The module's sink takes the interpreter lock and gives it up inside the
// write, so another thread's write may run, and have to finish, while the
// first is inside the sink. This sink has the first write wait for a write
// of another thread.
struct WaitingSink {
  static inline std::thread other;
  static inline bool otherFinished = false;
  static inline std::string text;

  static void write(std::string_view piece) {
    text.append(piece);
    if (piece != "first\n") {
      return;
    }
    auto written = std::make_shared<std::promise<void>>();
    auto finished = written->get_future();
    other = std::thread([written] {
      console::write("second\n");
      written->set_value();
    });
    // The five-second limit makes a write that cannot finish leave otherFinished false, so the
    // expectation fails instead of waiting forever.
    otherFinished = finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }
  static bool redrawsInPlace() { return false; }
};

TEST(Console, ASinkMayWaitForAWriteOfAnotherThread) {
  const console::Sink sink{&WaitingSink::write, &WaitingSink::redrawsInPlace};
  console::setSink(&sink);
  console::write("first\n");
  // The thread must be joined before the test ends, because destroying a joinable std::thread
  // terminates the program.
  WaitingSink::other.join();
  console::setSink(nullptr);
  EXPECT_TRUE(WaitingSink::otherFinished);
  EXPECT_EQ(WaitingSink::text, "first\nsecond\n");
}

TEST(Console, WithoutASinkWritesToStandardOutput) {
  ::testing::internal::CaptureStdout();
  console::write("plain\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "plain\n");
}

}  // namespace
}  // namespace velmora
