#pragma once

// Private to search/: a loop that runs on the OpenMP threads only when asked.

#include <cstddef>

#include "module/parallel.hpp"

namespace velmora::search::impl {

// body(i) for i in [0, count): through parallelFor (static schedule, first
// exception rethrown after the region) when `parallel` is set, otherwise one
// after another on the calling thread.
template <typename Body>
void forEach(size_t count, bool parallel, Body&& body) {
  if (parallel) {
    parallelFor<size_t>(0, count, body);
    return;
  }
  for (size_t i = 0; i < count; i++) {
    body(i);
  }
}

}  // namespace velmora::search::impl
