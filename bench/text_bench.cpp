// Throughput of the text machinery on real English text found on this
// machine (licence texts and package copyright notes; nothing is
// downloaded): WordPiece and word tokenisation, and CSV parsing, in MB of
// input per second.
//
//   cmake -S . -B build -DVELMORA_BUILD_BENCH=ON && cmake --build build --target text_bench
//   ./build/bench/text_bench [text files...]

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "dataset/csv_parser.hpp"
#include "dataset/data_sources.hpp"
#include "dataset/text/text.hpp"
#include "dataset/text/text_tokenizer.hpp"
#include "dataset/text/wordpiece_tokenizer.hpp"
#include "module/parallel.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

// Corpus cap of 8 << 20 = 8,388,608 bytes; readLines checks it before each line, so the total can
// pass it by at most one line, and files after the cap add nothing.
constexpr size_t kMaxCorpusBytes = 8 << 20;

std::vector<fs::path> defaultCorpusFiles() {
  std::set<fs::path> files;
  auto addRegular = [&files](const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (!error && fs::is_regular_file(resolved, error)) files.insert(resolved);
  };
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/usr/share/common-licenses", error)) {
    addRegular(entry.path());
  }
  for (const auto& entry : fs::directory_iterator("/usr/share/doc", error)) {
    addRegular(entry.path() / "copyright");
  }
  return {files.begin(), files.end()};
}

// Each line counts its length plus one for the newline getline strips, so bytes approximates the
// file size read; bytes is reset here, not accumulated across calls.
std::vector<std::string> readLines(const std::vector<fs::path>& files, size_t& bytes) {
  std::vector<std::string> lines;
  bytes = 0;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (bytes < kMaxCorpusBytes && std::getline(in, line)) {
      bytes += line.size() + 1;
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

// A WordPiece vocabulary learnt crudely from the corpus itself: frequent
// lower-case words, frequent word endings as "##" pieces, and every single
// byte, so that most words split into a few pieces.
std::string buildVocabulary(const std::vector<std::string>& lines, const fs::path& path) {
  // Endings are the 1 to 4 byte suffixes strictly shorter than the word: "tokens" adds "s", "ns",
  // "ens" and "kens", while a one-letter word adds none.
  std::unordered_map<std::string, size_t> words, endings;
  for (const auto& line : lines) {
    for (const auto& word : text::tokenizeSentence(text::lower(line))) {
      words[word]++;
      for (size_t length = 1; length <= 4 && length < word.size(); length++) {
        endings[word.substr(word.size() - length)]++;
      }
    }
  }
  // The set removes duplicates, such as a word that is also a single character, and writes the
  // file in sorted order.
  std::set<std::string> vocabulary;
  for (const auto& [word, count] : words) {
    if (count >= 20) vocabulary.insert(word);
  }
  for (const auto& [ending, count] : endings) {
    if (count >= 50) vocabulary.insert("##" + ending);
  }
  // Characters 33 to 126 are added both as a word start and as a "##" continuation, 188 tokens in
  // all.
  for (int c = 33; c < 127; c++) {
    vocabulary.insert(std::string(1, static_cast<char>(c)));
    vocabulary.insert("##" + std::string(1, static_cast<char>(c)));
  }
  std::ofstream out(path);
  for (const auto& token : vocabulary) out << token << "\n";
  // The stream closes on return, flushing the file before the caller builds the tokenizer from it.
  return std::to_string(vocabulary.size());
}

using bench::seconds;

// Megabytes are 1e6 bytes: 8,000,000 bytes in 0.5 s prints 16.0 MB/s.
void report(const std::string& what, size_t bytes, double elapsed, size_t items) {
  std::printf("%-50s %8.1f MB/s  (%zu items, %.3f s)\n", what.c_str(),
              static_cast<double>(bytes) / 1e6 / elapsed, items, elapsed);
}

// Tokenises every line, once on one thread and once on all threads.
void benchTokenizer(const std::string& name, const dataset::TextTokenizer& tokenizer,
                    const std::vector<std::string>& lines, size_t bytes) {
  size_t tokens = 0;
  double single = seconds([&] {
    for (const auto& line : lines) tokens += tokenizer.tokenize(line).size();
  });
  report(name + ", 1 thread", bytes, single, tokens);

  // Each iteration writes only its own slot, so threads share no counter.
  std::vector<size_t> counts(lines.size());
  double parallel = seconds([&] {
    parallelFor<size_t>(0, lines.size(),
                        [&](size_t i) { counts[i] = tokenizer.tokenize(lines[i]).size(); });
  });
  report(name + ", " + std::to_string(omp_get_max_threads()) + " threads", bytes, parallel, tokens);
}

std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"") == std::string::npos) return text;
  return "\"" + text + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; i++) files.emplace_back(argv[i]);
  // Files given on the command line replace the default corpus entirely.
  if (files.empty()) files = defaultCorpusFiles();

  size_t bytes = 0;
  auto lines = readLines(files, bytes);
  if (lines.empty()) {
    std::cerr << "no text found; pass text files as arguments\n";
    return 1;
  }
  std::printf("corpus: %zu files, %zu lines, %.2f MB\n", files.size(), lines.size(),
              static_cast<double>(bytes) / 1e6);

  // The tokenizer is built from this file before it is removed, so the removal must stay after the
  // constructor.
  fs::path vocabPath = fs::temp_directory_path() / "velmora_text_bench_vocab.txt";
  std::string vocabSize = buildVocabulary(lines, vocabPath);
  dataset::WordpieceTokenizer wordpiece(vocabPath.string(), true);
  fs::remove(vocabPath);
  std::printf("wordpiece vocabulary: %s tokens learnt from the corpus\n\n", vocabSize.c_str());

  benchTokenizer("WordPiece tokenize", wordpiece, lines, bytes);
  benchTokenizer("word tokenizer (words and punctuation)", dataset::WordPunctTokenizer(), lines,
                 bytes);
  benchTokenizer("whitespace split tokenizer", dataset::NaiveSplitTokenizer(' '), lines, bytes);

  // CSV: every line becomes a row of three columns, the text quoted when it
  // holds a comma or a quote.
  std::vector<std::string> rows;
  // Counts each row plus its newline, the same bytes the file written below holds.
  size_t csvBytes = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    std::string text = lines[i];
    // Quotes become apostrophes, so csvField only has to wrap commas and never escape a quote.
    std::replace(text.begin(), text.end(), '"', '\'');
    rows.push_back(std::to_string(i) + "," + csvField(text) + ",label" + std::to_string(i % 7));
    csvBytes += rows.back().size() + 1;
  }
  size_t fields = 0;
  double parse = seconds([&] {
    for (const auto& row : rows) fields += dataset::parseCsvLine(row, ',').size();
  });
  report("parseCsvLine", csvBytes, parse, fields);

  fs::path csvPath = fs::temp_directory_path() / "velmora_text_bench.csv";
  {
    std::ofstream out(csvPath, std::ios::binary);
    for (const auto& row : rows) out << row << "\n";
  }
  size_t read = 0;
  // The timing includes opening the file; rows come in batches of 2048 until nextBatch returns a
  // value that tests false.
  double source = seconds([&] {
    dataset::CsvDataSource csv(dataset::FileDataSource::make(csvPath.string()), ',');
    while (auto batch = csv.nextBatch(2048)) {
      for (const auto& row : *batch) read += dataset::parseCsvLine(row, ',').size();
    }
  });
  fs::remove(csvPath);
  report("CsvDataSource over a file + parseCsvLine", csvBytes, source, read);
  return 0;
}
