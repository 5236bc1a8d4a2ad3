/*
 * Draws a text progress bar. Each increment recomputes the whole percentage and, only when it
 * changes, rebuilds the full line behind a carriage return and writes it to the given stream or
 * the console; close overwrites that line with a message.
 */
#include "module/progress_bar.hpp"

#include <ostream>

#include "module/console.hpp"

namespace velmora {

namespace {
constexpr uint32_t kCells = 50;
// ": " + "[" + 50 cells + "]" + " " + three digits + "%": the widest bar.
constexpr size_t kBarWidth = 59;
}  // namespace

ProgressBar::ProgressBar(std::string description, uint32_t totalSteps)
    : _totalSteps(totalSteps),
      _description(std::move(description)),
      _out(nullptr),
      _redraws(console::redrawsInPlace()) {
  drawInitial();
}

ProgressBar::ProgressBar(std::string description, uint32_t totalSteps, std::ostream& out)
    : _totalSteps(totalSteps), _description(std::move(description)), _out(&out), _redraws(true) {
  drawInitial();
}

void ProgressBar::emit(const std::string& text) {
  if (_out != nullptr) {
    *_out << text << std::flush;
  } else {
    console::write(text);
  }
}

void ProgressBar::drawInitial() {
  if (!_redraws) {
    return;
  }
  // The ten trailing spaces overwrite leftovers of a longer line, since a carriage return does not
  // clear it.
  emit('\r' + _description + ": " + '[' + std::string(kCells, ' ') + "] 0%" +
       std::string(10, ' '));
}

void ProgressBar::increment() {
  _stepsDone++;
  if (_totalSteps == 0) {
    return;
  }
  const auto percent =
      static_cast<uint32_t>(static_cast<double>(_stepsDone) * 100.0 / _totalSteps);
  if (percent == _lastPercent) {
    return;
  }
  // Two percent per cell, rounded up: 7 of 20 steps gives 35%, and (35 + 1) >> 1 = 18 cells.
  const uint32_t cells = (percent + 1) >> 1;
  _cellsDrawn = cells;
  _lastPercent = percent;
  if (!_redraws) {
    return;
  }
  std::string line = '\r' + _description + ": " + '[' + std::string(cells, '=');
  // Steps past the total give more than 50 cells; this check keeps the padding count from
  // wrapping.
  if (cells < kCells) {
    line += std::string(kCells - cells, ' ');
  }
  line += "] " + std::to_string(percent) + '%';
  emit(line);
}

void ProgressBar::close(const std::string& message) {
  if (!_redraws) {
    // Not a terminal: no bar was drawn, the message is the one line written.
    emit(message + "\n\n");
    return;
  }
  std::string line = '\r' + message;
  // Pads the message to the widest bar line so that no part of the bar stays visible.
  const size_t width = _description.size() + kBarWidth;
  if (message.size() < width) {
    line += std::string(width - message.size(), ' ');
  }
  emit(line + "\n\n");
}

}  // namespace velmora
