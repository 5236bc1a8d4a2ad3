#include "module/progress_bar.hpp"

#include <iostream>
#include <ostream>

namespace velmora {

namespace {
constexpr uint32_t kCells = 50;
// ": " + "[" + 50 cells + "]" + " " + three digits + "%": the widest bar.
constexpr size_t kBarWidth = 59;
}  // namespace

ProgressBar::ProgressBar(std::string description, uint32_t totalSteps)
    : ProgressBar(std::move(description), totalSteps, std::cout) {}

ProgressBar::ProgressBar(std::string description, uint32_t totalSteps, std::ostream& out)
    : _totalSteps(totalSteps), _description(std::move(description)), _out(&out) {
  drawInitial();
}

void ProgressBar::drawInitial() {
  *_out << '\r' << _description << ": " << std::flush;
  *_out << '[' << std::string(kCells, ' ') << "] " << 0 << '%' << std::string(10, ' ')
        << std::flush;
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
  const uint32_t cells = (percent + 1) >> 1;
  *_out << '\r' << _description << ": " << '[' << std::string(cells, '=');
  if (cells < kCells) {
    *_out << std::string(kCells - cells, ' ');
  }
  *_out << "] " << percent << '%' << std::flush;
  _cellsDrawn = cells;
  _lastPercent = percent;
}

void ProgressBar::close(const std::string& message) {
  *_out << '\r' << message;
  const size_t width = _description.size() + kBarWidth;
  if (message.size() < width) {
    *_out << std::string(width - message.size(), ' ');
  }
  *_out << "\n\n" << std::flush;
}

}  // namespace velmora
