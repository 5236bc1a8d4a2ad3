/*
 * Tests the query reformulation backend, which stores phrases in a flash index of MinHash tables
 * keyed by character n-gram features and answers a query with the stored phrases scored by their
 * table matches. Tests cover construction errors, how dataset_size, n_grams or a JSON config shape
 * the index, training with and without a source column of misspellings, prediction and evaluation
 * edge cases, and saving and loading. Training data goes to temporary CSV files in which each
 * misspelling drops one character of its phrase. The last two tests build files in an older layout
 * by hand and require them to load, to be written back byte for byte, and to be refused when cut
 * short.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "archive/cereal_archives.hpp"
#include "automl/qvm/legacy_qvm.hpp"
#include "automl/qvm/qvm.hpp"
#include "automl/qvm/query_reformulation.hpp"
#include "automl/spell/flash_index.hpp"
#include "automl/spell/sym_pretrainer.hpp"
#include "dataset/blocks/simple_blocks.hpp"
#include "dataset/data_sources.hpp"
#include "dataset/featurizers/tabular_featurizer.hpp"
#include "dataset/text/text_encoder.hpp"
#include "dataset/text/text_tokenizer.hpp"
#include "dataset/thread_safe_vocabulary.hpp"
#include "hashing/minhash.hpp"
#include "hashtable/vector_hash_table.hpp"
#include "module/version.hpp"
#include "support/bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::automl::qvm {
namespace {

using testing::Bytes;
using testing::expectThrowWithMessage;
using testing::messageOf;
using testing::TempFile;

DataTypePtr text() { return std::make_shared<TextDataType>(); }

ColumnDataTypes sourceAndTarget() { return {{"source", text()}, {"target", text()}}; }

// The correct column is "target", the delimiter ',' and there is no config file, so the options
// alone set the index size and features.
std::unique_ptr<QVMQueryReformulation> makeBackend(const ParameterMap& options,
                                                   ColumnDataTypes types = sourceAndTarget()) {
  return std::make_unique<QVMQueryReformulation>(types, "target", ',', std::nullopt, options);
}

TrainOptions quiet() {
  TrainOptions options;
  options.verbose = false;
  return options;
}

// Ten phrases of distinct wording; tests index them and look them up by position.
const std::vector<std::string> kPhrases = {
    "apple pie recipe", "banana bread",        "cherry tart dessert", "river cruise",
    "mountain hiking",  "forest camping gear", "ocean surfing board", "desert safari tour",
    "violin lessons",   "piano tuning"};

// A source column holding each phrase with one letter dropped.
std::string trainingCsv(bool withSource) {
  // Without a source column the file holds only the correct phrases, so each row is indexed once
  // instead of twice.
  std::string csv = withSource ? "source,target\n" : "target\n";
  for (const auto& phrase : kPhrases) {
    if (withSource) {
      // Drops the character at index 2: "apple pie recipe" becomes "aple pie recipe".
      csv += phrase.substr(0, 2) + phrase.substr(3) + ",";
    }
    csv += phrase + "\n";
  }
  return csv;
}

void train(QVMQueryReformulation& backend, const std::string& path) {
  backend.train(dataset::FileDataSource::make(path), 0.1F, 1, {}, nullptr, {}, {}, quiet(), nullptr,
                {});
}

MapInputBatch queries(const std::vector<std::string>& phrases) {
  MapInputBatch rows;
  for (const auto& phrase : phrases) {
    // Prediction reads the query from a column named "phrase".
    rows.push_back({{"phrase", phrase}});
  }
  return rows;
}

TEST(QueryReformulationTest, ConstructionFailuresNameTheirCause) {
  const std::string columns =
      "Only either target or source/target columns must be supplied to QueryReformulation.";
  const std::string nGrams = "n_grams argument must contain only positive integers.";
  struct Case {
    ColumnDataTypes types;
    ParameterMap options;
    std::string message;
  };
  ParameterMap badSize;
  badSize.set("dataset_size", std::string("huge"));
  ParameterMap zeroGram;
  zeroGram.set("n_grams", std::vector<uint32_t>{3, 0});
  ParameterMap negativeGram;
  // A value beyond the signed 32-bit range gets the same message as a zero.
  negativeGram.set("n_grams", std::vector<uint32_t>{3000000000U});
  ParameterMap singleGram;
  // A single integer instead of a list is a type error, not an n-gram error.
  singleGram.set("n_grams", uint32_t{3});
  ParameterMap textSize;
  textSize.set("dataset_size", uint32_t{3});
  // The first two cases, three text columns and two columns without "target", both break the
  // target-or-source/target rule.
  const std::vector<Case> cases{
      {{{"a", text()}, {"b", text()}, {"target", text()}}, {}, columns},
      {{{"a", text()}, {"b", text()}}, {}, columns},
      {{{"n", std::make_shared<NumericalDataType>(std::make_pair(0.0, 1.0))}, {"target", text()}},
       {},
       "Non target column should be kesh.types.text() in QueryReformulation."},
      {sourceAndTarget(), badSize,
       "Invalid dataset_size parameter. Must be 'small', 'medium' or 'large'."},
      {sourceAndTarget(), zeroGram, nGrams},
      {sourceAndTarget(), negativeGram, nGrams},
      {sourceAndTarget(), singleGram, "Expected parameter 'n_grams' to have type List[int]."},
      {sourceAndTarget(), textSize, "Expected parameter 'dataset_size' to have type string."},
  };
  for (const auto& c : cases) {
    expectThrowWithMessage<std::invalid_argument>([&] { makeBackend(c.options, c.types); },
                                                  c.message);
  }
}

TEST(QueryReformulationTest, DatasetSizeSelectsItsPresetInAnyCase) {
  // Case does not matter: "SMALL" gives 64 tables over range 10000, "Medium" gives 128 tables over
  // range 100000.
  const std::vector<std::tuple<std::string, uint32_t, uint32_t>> cases{{"SMALL", 64, 10000},
                                                                       {"Medium", 128, 100000}};
  for (const auto& [size, tables, range] : cases) {
    ParameterMap options;
    options.set("dataset_size", size);
    auto backend = makeBackend(options);
    EXPECT_EQ(backend->flashIndex().hashFunction().getNumTables(), tables) << size;
    EXPECT_EQ(backend->flashIndex().hashFunction().getRange(), range) << size;
    EXPECT_EQ(backend->flashIndex().hashFunction().typeName(), "Minhash");
  }
  // With only a target column there is no source column name; the defaults are n-grams 3 and 4 and
  // no spell checker.
  auto plain = makeBackend({}, {{"target", text()}});
  EXPECT_EQ(plain->nGrams(), (std::vector<uint32_t>{3, 4}));
  EXPECT_FALSE(plain->incorrectColumnName());
  EXPECT_FALSE(plain->spellChecker());
}

TEST(QueryReformulationTest, PrintsItsInitialisationLine) {
  ::testing::internal::CaptureStdout();
  // The line is printed by construction alone, before any training.
  makeBackend({});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Initialized a QuorumVectorModel for Query Reformulation\n");
}

TEST(QueryReformulationTest, IndexFromConfigReadsItsKeys) {
  ParameterMap parameters;
  // The config's num_tables names this parameter, so the 8 comes from here and not from the JSON.
  parameters.set("tables", uint32_t{8});
  auto index = flashIndexFromConfig(
      nlohmann::json::parse(R"({"num_tables": {"param_name": "tables"}, "hashes_per_table": 2,
                                "range": 50, "hash_fn": "MinHash", "reservoir_size": 4})"),
      parameters);
  EXPECT_EQ(index->hashFunction().getNumTables(), 8U);
  EXPECT_EQ(index->hashFunction().getRange(), 50U);
  EXPECT_EQ(index->hashTable().reservoirSize(), std::optional<uint64_t>(4));

  // Without reservoir_size the table gets no reservoir; "MinHash" above and "minhash" in the next
  // test both select MinHash.
  auto densified = flashIndexFromConfig(
      nlohmann::json::parse(
          R"({"num_tables": 4, "hashes_per_table": 1, "range": 20, "hash_fn": "DensifiedMinHash"})"),
      {});
  EXPECT_NE(dynamic_cast<const hashing::DensifiedMinHash*>(&densified->hashFunction()), nullptr);
  EXPECT_FALSE(densified->hashTable().reservoirSize());

  // A missing required key is reported by its name.
  EXPECT_EQ(messageOf([] {
              flashIndexFromConfig(nlohmann::json::parse(R"({"num_tables": 4, "range": 20})"), {});
            }),
            "Expect object to contain key 'hashes_per_table'.");
}

TEST(QueryReformulationTest, ModelConfigFileBuildsTheIndex) {
  TempFile config(
      R"({"num_tables": 16, "hashes_per_table": 1, "range": 1000, "hash_fn": "minhash"})");
  ParameterMap options;
  // With a config file dataset_size is not read, so even an invalid value passes.
  options.set("dataset_size", std::string("not read"));
  QVMQueryReformulation backend(sourceAndTarget(), "target", ',', config.path(), options);
  EXPECT_EQ(backend.flashIndex().hashFunction().getNumTables(), 16U);
}

TEST(QueryReformulationTest, TrainedPhrasesAreFoundFromTheirMisspellings) {
  TempFile csv(trainingCsv(true));
  // Run with and without the spell checker; both must recover every phrase from its misspelling.
  for (bool spell : {false, true}) {
    ParameterMap options;
    options.set("dataset_size", std::string("small"));
    options.set("use_spell_checker", spell);
    auto backend = makeBackend(options);
    train(*backend, csv.path());
    // Each row is indexed twice: the correct phrase and its misspelling.
    EXPECT_EQ(backend->flashIndex().totalSamplesIndexed(), 2 * kPhrases.size());
    auto prediction = backend->predictBatch(queries(kPhrases), false, false, 1);
    ASSERT_TRUE(prediction.phrases);
    for (size_t i = 0; i < kPhrases.size(); i++) {
      ASSERT_EQ(prediction.phrases->first[i].size(), 1U);
      EXPECT_EQ(prediction.phrases->first[i][0], kPhrases[i]) << spell;
    }
    ExtraArguments kwargs;
    kwargs.top_k = 1;
    // Evaluation queries with the source column; a recall of 1.0 at top_k 1 means every
    // misspelling's best match was its target.
    auto history =
        backend->evaluate(dataset::FileDataSource::make(csv.path()), {}, false, false, kwargs);
    EXPECT_EQ(history.at("val_recall"), std::vector<float>{1.0F}) << spell;
  }
}

TEST(QueryReformulationTest, PredictionEdgeCases) {
  TempFile csv(trainingCsv(false));
  auto backend = makeBackend({});
  train(*backend, csv.path());
  // Without the source column only the correct phrases are indexed.
  EXPECT_EQ(backend->flashIndex().totalSamplesIndexed(), kPhrases.size());

  // A phrase stored once and queried with itself fills every table: 1.0.
  auto single = backend->predict({{"phrase", kPhrases[4]}}, false, false, 2);
  ASSERT_EQ(single.phrases->first.size(), 1U);
  EXPECT_EQ(single.phrases->first[0][0], kPhrases[4]);
  EXPECT_FLOAT_EQ(single.phrases->second[0][0], 1.0F);

  // A top_k of 0 gives each query an empty list rather than an error.
  auto none = backend->predictBatch(queries({"apple", "river"}), false, false, 0);
  EXPECT_EQ(none.phrases->first, (std::vector<std::vector<std::string>>{{}, {}}));

  // A row without "phrase" is an empty phrase, not whatever its first entry holds.
  auto other = backend->predict({{"query", kPhrases[0]}}, false, false, 1);
  EXPECT_EQ(other.phrases->first,
            backend->predict({{"phrase", ""}}, false, false, 1).phrases->first);

  expectThrowWithMessage<std::invalid_argument>(
      [&] { backend->predict({{"phrase", "x"}}, false, false, std::nullopt); },
      "top_k is a required argument for query reformulation.");

  // Training again adds: each phrase keeps its id and is now stored twice.
  train(*backend, csv.path());
  // Known phrases keep their ids, so the map still holds ten entries.
  EXPECT_EQ(backend->phraseIdMap().size(), kPhrases.size());
  auto twice = backend->predict({{"phrase", kPhrases[4]}}, false, false, 1);
  EXPECT_EQ(twice.phrases->first[0][0], kPhrases[4]);
  // Two copies in every table score 2.0, not 1.0.
  EXPECT_FLOAT_EQ(twice.phrases->second[0][0], 2.0F);
}

TEST(QueryReformulationTest, NGramLengthsChooseTheFeatures) {
  TempFile csv(trainingCsv(false));
  // Without n-grams every phrase has the same (empty) features, so every
  // query finds every phrase in every table.
  ParameterMap none;
  none.set("dataset_size", std::string("small"));
  // An empty n-gram list is accepted, unlike a list containing 0.
  none.set("n_grams", std::vector<uint32_t>{});
  auto blind = makeBackend(none);
  train(*blind, csv.path());
  // top_k 20 is above the ten stored phrases, so all ten come back.
  auto all = blind->predict({{"phrase", "anything"}}, false, false, 20);
  EXPECT_EQ(all.phrases->first[0].size(), kPhrases.size());
  for (float score : all.phrases->second[0]) {
    EXPECT_FLOAT_EQ(score, 1.0F);
  }

  ParameterMap fives;
  fives.set("dataset_size", std::string("small"));
  // Character 5-grams alone still tell the ten phrases apart.
  fives.set("n_grams", std::vector<uint32_t>{5});
  auto backend = makeBackend(fives);
  train(*backend, csv.path());
  auto found = backend->predictBatch(queries(kPhrases), false, false, 1);
  for (size_t i = 0; i < kPhrases.size(); i++) {
    EXPECT_EQ(found.phrases->first[i], std::vector<std::string>{kPhrases[i]});
  }
}

TEST(QueryReformulationTest, EvaluationNeedsTopKAndBothColumns) {
  TempFile withoutSource(trainingCsv(false));
  TempFile empty("");
  auto backend = makeBackend({});
  // top_k is checked before the file is read, so even an empty file gets this message.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { backend->evaluate(dataset::FileDataSource::make(empty.path()), {}, false, false, {}); },
      "top_k is a required argument for query reformulation.");
  ExtraArguments kwargs;
  kwargs.top_k = 3;
  // Without a source column there are no misspellings to query.
  expectThrowWithMessage<std::invalid_argument>(
      [&] {
        backend->evaluate(dataset::FileDataSource::make(withoutSource.path()), {}, false, false,
                          kwargs);
      },
      "Cannot evalate query reformulation without both source and target columns.");
  // Once both checks pass, the empty file fails on reading.
  expectThrowWithMessage<std::invalid_argument>(
      [&] {
        backend->evaluate(dataset::FileDataSource::make(empty.path()), {}, false, false, kwargs);
      },
      "File '" + empty.path() + "' is empty.");
}

TEST(QueryReformulationTest, ModelFilesKeepEverything) {
  std::string text = trainingCsv(true);
  // A ';' delimiter, so the loaded backend shows that the delimiter was saved.
  std::replace(text.begin(), text.end(), ',', ';');
  TempFile csv(text);
  for (bool spell : {false, true}) {
    ParameterMap options;
    options.set("use_spell_checker", spell);
    options.set("dataset_size", std::string("small"));
    options.set("n_grams", std::vector<uint32_t>{3});
    // Saving goes through a full QVM so the whole model file format is exercised.
    QVM qvm(sourceAndTarget(), {}, "target", ';', std::nullopt, options);
    qvm.train(dataset::FileDataSource::make(csv.path()), 0.1F, 1, {}, nullptr, {}, {}, quiet(),
              nullptr, {});
    std::stringstream file;
    qvm.save(file);
    auto loaded = QVM::load(file);
    const auto& backend = dynamic_cast<const QVMQueryReformulation&>(loaded->backend());
    EXPECT_EQ(backend.useSpellChecker(), spell);
    EXPECT_EQ(backend.spellChecker() != nullptr, spell);
    EXPECT_EQ(backend.delimiter(), ';');
    EXPECT_EQ(backend.nGrams(), std::vector<uint32_t>{3});
    EXPECT_EQ(backend.incorrectColumnName(), std::optional<std::string>("source"));
    auto before = qvm.predictBatch(queries(kPhrases), false, false, 3);
    auto after = loaded->predictBatch(queries(kPhrases), false, false, 3);
    // The same top-3 phrases and scores before and after loading.
    EXPECT_EQ(before.phrases, after.phrases) << spell;
  }
}

// The old body of a backend with a spell checker, written field by field. The
// featurizer and the vocabulary bodies (owned by the dataset classes) come
// from the same cereal archive so that pointer and name numbers run on across
// the whole file.
struct OldFile {
  std::string bytes;
};

// Raw bytes and cereal writes go to one stream; takePointerId registers placeholder pointers, kept
// alive in placeholders until the end so each stays distinct, letting hand-written ids and the ids
// cereal assigns to the featurizer and vocabulary come from one count.
OldFile oldFile(bool withSpellChecker) {
  std::ostringstream out;
  cereal::BinaryOutputArchive archive(out);
  auto raw = [&](const Bytes& b) { out << b.bytes(); };
  std::vector<std::shared_ptr<int>> placeholders;
  auto takePointerId = [&] {
    placeholders.push_back(std::make_shared<int>(0));
    return archive.registerSharedPointer(placeholders.back());
  };

  // Version 2 and the build string come first, the same two fields the re-read test pulls out
  // before the backend.
  raw(Bytes().u32(2).str(buildVersion()));
  archive.registerPolymorphicType("velmora::automl::qvm::QVMQueryReformulation");
  // The name is registered with the archive as well as written by hand, so later cereal writes
  // number their names after it.
  raw(Bytes().u32(0x80000001U).str("velmora::automl::qvm::QVMQueryReformulation").u8(1));

  // The index: a MinHash of 2 tables x 1 hash, range 4, and a table whose
  // every bucket holds label 0.
  archive.registerPolymorphicType("velmora::hashing::MinHash");
  Bytes index;
  index.u8(1).u32(0x80000002U).str("velmora::hashing::MinHash").u32(0x80000000U | takePointerId());
  index.u32(2).u32(4).u32(1).u32(2).u64(2);
  for (uint32_t h = 0; h < 2; h++) {
    index.u32(100 + h);
    for (uint64_t w = 0; w < 2048; w++) {
      // Any values would do: every bucket holds label 0, so whichever bucket a query lands in
      // gives the same phrase.
      index.u64(w * 0x9E3779B97F4A7C15ULL + h);
    }
  }
  index.u32(0x40000000U).u32(0x80000000U | takePointerId());
  index.u32(2).u64(4);
  // Eight buckets, one per table slot of 2 tables x range 4, each holding one entry, label 0;
  // written once before and once after the reservoir flag.
  auto buckets = [&] {
    index.u64(8);
    for (int b = 0; b < 8; b++) {
      index.u64(1).u32(0);
    }
  };
  buckets();
  index.u8(1);  // no reservoir
  buckets();
  index.u64(8);
  for (int b = 0; b < 8; b++) {
    index.u32(1);
  }
  index.u64(3).u32(11).u32(12).u32(13);
  index.u64(16);  // total_samples_indexed
  raw(index);

  // Character 3-grams of "phrase"; the loaded backend reports its n-grams as {3}.
  std::vector<dataset::BlockPtr> blocks{std::make_shared<dataset::TextBlock>(
      dataset::ColumnIdentifier("phrase"), dataset::CharKGramTokenizer::make(3),
      dataset::NGramEncoder::make(1), true, 4294967295U)};
  std::shared_ptr<dataset::TabularFeaturizer> featurizer = dataset::TabularFeaturizer::make(
      {dataset::BlockList(std::move(blocks), 4294967295U)}, false, ',', true);
  auto vocabulary = dataset::ThreadSafeVocabulary::make();
  // "apple pie" gets id 0, the label every bucket holds, and "cherry tart" gets id 1, checked
  // after loading.
  vocabulary->getUid("apple pie");
  vocabulary->getUid("cherry tart");
  archive(featurizer, vocabulary);

  Bytes rest;
  // The column names "wrong" and "right", the ';' delimiter and an n-gram list of one entry, 3,
  // followed by the spell checker flag.
  rest.u8(0).str("wrong").str("right").u8(';').u64(1).u32(3).u8(withSpellChecker ? 1 : 0);
  if (withSpellChecker) {
    // The mask comes from the class itself, so the hand-written bytes match what it writes.
    const uint32_t mask = spell::SymSpell(82765, 3, 7, 1, 5).compactMask();
    rest.u32(0x80000000U | takePointerId());
    rest.u32(82765).u32(3).u32(7).u32(1).u32(mask).u32(1).u32(5);
    rest.u32(0x80000000U | takePointerId());
    rest.u64(1).u32(spell::SymSpell(82765, 3, 7, 1, 5).deleteHash("apple")).u64(1).str("apple");
    // "apple" with count 7 among the words and "pie" with 0 below the threshold, both checked
    // after loading.
    rest.u64(1).str("apple").u64(7);
    rest.u64(1).str("pie").u64(0);
    rest.u32(3).u32(7).u8(0);
  }
  raw(rest);
  return {out.str()};
}

TEST(QueryReformulationTest, HandBuiltOldFilesLoad) {
  for (bool spell : {false, true}) {
    OldFile old = oldFile(spell);
    std::istringstream input(old.bytes);
    auto qvm = QVM::load(input);
    const auto& backend = dynamic_cast<const QVMQueryReformulation&>(qvm->backend());
    EXPECT_EQ(backend.incorrectColumnName(), std::optional<std::string>("wrong"));
    EXPECT_EQ(backend.correctColumnName(), "right");
    EXPECT_EQ(backend.delimiter(), ';');
    EXPECT_EQ(backend.nGrams(), std::vector<uint32_t>{3});
    EXPECT_EQ(backend.flashIndex().totalSamplesIndexed(), 16U);
    EXPECT_EQ(backend.phraseIdMap().getString(1), "cherry tart");
    ASSERT_EQ(backend.spellChecker() != nullptr, spell);
    if (spell) {
      EXPECT_EQ(backend.spellChecker()->backend().words().at("apple"), 7);
      EXPECT_EQ(backend.spellChecker()->backend().belowThresholdWords().at("pie"), 0);
    }
    // Every bucket holds label 0: found in both tables.
    auto prediction = qvm->predict({{"phrase", "apple pi"}}, false, false, 1);
    EXPECT_EQ(prediction.phrases->first, (std::vector<std::vector<std::string>>{{"apple pie"}}));
    // Found in both tables of the index, so the score is 1.0.
    EXPECT_EQ(prediction.phrases->second, (std::vector<std::vector<float>>{{1.0F}}));

    // Read again through the backend pointer alone and written back in the
    // old form, the file is byte for byte the same.
    std::istringstream reread(old.bytes);
    serialization::BoundedBinaryInputArchive in(reread);
    uint32_t version = 0;
    std::string build;
    in(version, build);
    // Reads the backend straight from the archive, past the version and build already read.
    std::unique_ptr<QVMBackend> copy = readLegacyBackend(in);
    std::ostringstream again;
    {
      cereal::BinaryOutputArchive out(again);
      // Written back with cereal, the version, build and backend must reproduce the old bytes
      // exactly.
      out(version, build, copy);
    }
    EXPECT_EQ(again.str(), old.bytes) << spell;
  }
}

TEST(QueryReformulationTest, TruncatedOldFilesAreRefused) {
  OldFile old = oldFile(true);
  // Cut near the start, in the middle, and one byte short of the end; each must throw.
  for (size_t cut : {size_t{20}, old.bytes.size() / 2, old.bytes.size() - 1}) {
    std::istringstream input(old.bytes.substr(0, cut));
    EXPECT_ANY_THROW(QVM::load(input)) << cut;
  }
}

}  // namespace
}  // namespace velmora::automl::qvm
