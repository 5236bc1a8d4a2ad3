// The native side of the demo: seeded draws and a progress bar.

#include <cstdio>
#include <iostream>

#include "module/progress_bar.hpp"
#include "module/seeding.hpp"

using namespace velmora;

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  seeding::setGlobalSeed(42);
  std::cout << "  seeded draws after set_seed(42):";
  for (int i = 0; i < 3; i++) std::cout << ' ' << seeding::drawSeed();
  std::cout << '\n';

  ProgressBar bar("  work", 4);
  for (int i = 0; i < 4; i++) bar.increment();
  bar.close("  work done");
  return 0;
}
