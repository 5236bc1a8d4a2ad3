#pragma once

#include <string_view>

namespace velmora::console {

// Where the console output of the library goes: status lines, warnings and
// progress bars. By default standard output; the Python module points it at
// its own writer (sys.stdout), so redirection and capture see the output.
struct Sink {
  // Writes `text` and flushes. Called on any thread, also from several at
  // once: the sink keeps each text whole itself (the module's sink does so
  // through the interpreter lock).
  void (*write)(std::string_view text);
  // Whether the output shows a carriage return as a redraw of the line: a
  // terminal or a notebook kernel's stream (a bar redraws in place only
  // there; pipes and files get its closing line alone).
  bool (*redrawsInPlace)();
};

// Installs `sink` (which must outlive its use), or restores standard output
// with nullptr.
void setSink(const Sink* sink);

// Writes `text` to the console and flushes. Text written by the worker
// threads of a parallel loop (the thread pool or OpenMP) while a sink is
// installed waits until the loop's calling thread writes or flushes
// (`flushPending`): a worker never waits for a lock the caller may hold.
void write(std::string_view text);

// Writes what worker threads left waiting; `parallelFor` calls it after
// each region.
void flushPending();

// Marks the calling thread as a worker of the library's thread pool
// (parallel.hpp): its writes wait for the loop's calling thread, as those of
// OpenMP worker threads do.
void markWorkerThread();

// Whether the console redraws a line on a carriage return (see Sink).
bool redrawsInPlace();

}  // namespace velmora::console
