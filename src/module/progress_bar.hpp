#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace velmora {

// The console bar of long loops: "\r<description>: [=====     ] 10%".
// Draws at construction and whenever the whole percentage changes; close()
// replaces the line by a message. A bar with totalSteps 0 never redraws
// (there is no percentage to show).
// The default bar writes to the console (module/console.hpp); when that
// does not redraw in place (neither a terminal nor a notebook kernel's
// stream) it draws nothing and close() writes the message alone, so logs and
// pipes get one line per bar and no carriage returns.
class ProgressBar {
 public:
  ProgressBar(std::string description, uint32_t totalSteps);
  // Draws on `out` instead of the console, always redrawing in place; `out`
  // must outlive the bar.
  ProgressBar(std::string description, uint32_t totalSteps, std::ostream& out);

  void increment();
  void close(const std::string& message);

 private:
  void drawInitial();
  void emit(const std::string& text);

  uint32_t _cellsDrawn = 0;
  uint32_t _stepsDone = 0;
  uint32_t _lastPercent = 0;
  uint32_t _totalSteps;
  std::string _description;
  std::ostream* _out;  // nullptr: the console
  bool _redraws;
};

}  // namespace velmora
