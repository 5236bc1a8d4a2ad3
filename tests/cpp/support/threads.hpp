#pragma once

// Sets the OpenMP thread count for a test and restores it when the test ends.

#include <omp.h>

namespace velmora::testing {

class Threads {
 public:
  explicit Threads(int count) : _saved(omp_get_max_threads()) { omp_set_num_threads(count); }
  ~Threads() { omp_set_num_threads(_saved); }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

 private:
  int _saved;
};

}  // namespace velmora::testing
