// Word lookups at edit distance 2 (mode Best) over a frequency dictionary of
// "word count" lines, on one thread and on all threads. Driven by
// spell_bench.py, which runs the Python peer on the same queries and compares.
//
//   spell_bench <dictionary file> <queries file> <top suggestions output file>
//
// Prints "build_seconds", "lookups_per_second_1_thread" and
// "lookups_per_second_all_threads" lines; writes one line per query holding
// its top suggestion (empty when there is none).

#include <omp.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "automl/spell/sym_spell.hpp"
#include "module/parallel.hpp"
#include "timing.hpp"

using namespace velmora;
using automl::spell::LookupMode;
using automl::spell::SymSpell;

namespace {

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error("Cannot read " + path);
  }
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <dictionary> <queries> <output>\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> dictionaryLines = readLines(argv[1]);
  const std::vector<std::string> queries = readLines(argv[2]);

  SymSpell dictionary(82765, 2, 7, 1, 5);
  const double buildSeconds = bench::seconds([&] {
    automl::spell::DeleteStaging staging(static_cast<int64_t>(dictionaryLines.size()));
    for (const std::string& line : dictionaryLines) {
      std::istringstream fields(line);
      std::string word;
      int64_t count = 0;
      if (fields >> word >> count) {
        dictionary.addEntry(word, count, staging);
      }
    }
    dictionary.commitStaged(staging);
  });

  std::vector<std::string> top(queries.size());
  auto lookAll = [&] {
    parallelFor<int64_t>(0, static_cast<int64_t>(queries.size()), [&](int64_t i) {
      const auto found = dictionary.lookup(queries[i], LookupMode::Best, 2);
      top[i] = found.empty() ? std::string() : found[0].term;
    });
  };
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  const double oneThread = bench::seconds(lookAll);
  omp_set_num_threads(threads);
  const double allThreads = bench::seconds(lookAll);

  std::ofstream out(argv[3]);
  for (const std::string& term : top) {
    out << term << '\n';
  }
  std::printf("words %zu\n", dictionary.words().size());
  std::printf("build_seconds %.3f\n", buildSeconds);
  std::printf("lookups_per_second_1_thread %.0f\n", static_cast<double>(queries.size()) / oneThread);
  std::printf("lookups_per_second_all_threads %.0f (%d threads)\n",
              static_cast<double>(queries.size()) / allThreads, threads);
  return 0;
}
