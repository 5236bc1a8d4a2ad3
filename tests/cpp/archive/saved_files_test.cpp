#include "archive/saved_files.hpp"

#include <gtest/gtest.h>

#include <cereal/details/helpers.hpp>
#include <cstdio>
#include <initializer_list>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "archive/serialize.hpp"
#include "module/files.hpp"
#include "module/memory.hpp"
#include "support/bytes.hpp"
#include "support/memory_limit.hpp"
#include "support/test_support.hpp"

namespace velmora::ar {
namespace {

using testing::Bytes;
using testing::TempFile;
using testing::toBytes;

// The bytes of a Map root holding an empty text under each key.
std::string treeWithKeys(std::initializer_list<const char*> keys) {
  auto map = Map::make();
  for (const char* key : keys) {
    map->set(key, Value<std::string>::make(""));
  }
  return toBytes(map);
}

std::string qvmTree() {
  auto map = Map::make();
  map->set("type", Value<std::string>::make("qvm_classifier"));
  return toBytes(map);
}

// A model file's header: class version and build version string.
std::string modelHeader(uint32_t classVersion) {
  return Bytes().u32(classVersion).str("1.2.3");
}

// A document index file's first fields, up to the hash function's name.
std::string documentIndexHead() {
  return Bytes()
      .u32(8)
      .u32(2)
      .u32(0)
      .u32(4)
      .u8(1)
      .u8(255)
      .u32(0x80000001)
      .str("velmora::hashing::FastSRP")
      .u8(1);
}

Recognition recogniseString(const std::string& bytes) {
  std::istringstream input(bytes);
  return recogniseSavedBytes(input);
}

TEST(SavedFilesTest, RecognisesEachKindByItsFirstBytesAndKeys) {
  struct Case {
    const char* name;
    std::string bytes;
    FileKind kind;
  };
  const std::vector<Case> cases = {
      {"mach retriever", treeWithKeys({"state", "model", "mach_sampling_threshold"}),
       FileKind::MachRetriever},
      {"older mach retriever", treeWithKeys({"state", "model", "id_to_buckets"}),
       FileKind::MachRetriever},
      {"inverted index", treeWithKeys({"max_docs_to_score", "k1", "b"}), FileKind::InvertedIndex},
      {"ner", treeWithKeys({"type", "ner_backend_model"}), FileKind::NerModel},
      {"pretrained base", treeWithKeys({"models", "indexes", "tokenizer"}),
       FileKind::PretrainedBase},
      {"retriever metadata", treeWithKeys({"lambda", "query_to_docs_map_type"}),
       FileKind::FinetunableRetrieverMetadata},
      {"pickled retriever", treeWithKeys({"doc_index", "query_index", "query_to_docs"}),
       FileKind::FinetunableRetrieverState},
      {"sharded metadata", treeWithKeys({"type", "config", "shard_size"}),
       FileKind::ShardedRetrieverMetadata},
      {"id map", treeWithKeys({"key_to_values"}), FileKind::IdMap},
      {"quorum vector model", modelHeader(3) + qvmTree(), FileKind::QuorumVectorModel},
      {"engine model", modelHeader(6) + treeWithKeys({"computations", "losses", "metadata"}),
       FileKind::EngineModel},
      {"older model", modelHeader(2) + Bytes().u64(1).u64(0).bytes(), FileKind::OlderModel},
      {"generative model",
       Bytes().u32(0x80000001).str("velmora::kesh::DyadicModel").u32(0x80000001).bytes(),
       FileKind::GenerativeModel},
      {"seismic model", Bytes().u32(0).u32(0x80000001).bytes() + modelHeader(6) + qvmTree(),
       FileKind::SeismicModel},
      {"document index", documentIndexHead(), FileKind::DocRetrieval},
  };
  for (const Case& c : cases) {
    const Recognition found = recogniseString(c.bytes);
    ASSERT_TRUE(found.kind.has_value()) << c.name;
    EXPECT_EQ(*found.kind, c.kind) << c.name;
    EXPECT_FALSE(found.empty) << c.name;
  }
}

TEST(SavedFilesTest, JunkAndCutTreesSayWhatTheyCan) {
  EXPECT_TRUE(recogniseString("").empty);
  for (const std::string& junk : {std::string(100, '\0'), std::string("text,label\nhi,1\n"),
                                  treeWithKeys({"nothing", "known"}),
                                  // A header not followed by a tree, of a current version.
                                  modelHeader(6) + std::string(20, '\0')}) {
    const Recognition found = recogniseString(junk);
    EXPECT_FALSE(found.kind.has_value()) << junk;
    EXPECT_FALSE(found.empty);
    EXPECT_FALSE(found.endsEarly);
  }
  const std::string tree = treeWithKeys({"max_docs_to_score", "k1"});
  const Recognition cut = recogniseString(tree.substr(0, tree.size() - 3));
  EXPECT_FALSE(cut.kind.has_value());
  EXPECT_TRUE(cut.bareTree);
  EXPECT_TRUE(cut.endsEarly);

  const std::string model = modelHeader(3) + qvmTree();
  const Recognition cutModel = recogniseString(model.substr(0, model.size() - 2));
  EXPECT_TRUE(cutModel.modelHeader);
  EXPECT_TRUE(cutModel.endsEarly);
  EXPECT_TRUE(cutModel.treeAfterHeader);
}

// A model file cut anywhere from the end of its header to inside its tree's
// first type name still shows a tree after the header; other bytes there
// (an older layout, zeros) do not.
TEST(SavedFilesTest, ATreeAfterAModelHeaderIsSeenWhereverTheFileIsCut) {
  const std::string header = modelHeader(3);
  const std::string model = header + qvmTree();
  const size_t nameEnd = header.size() + 4 + 8 + std::string("velmora::ar::Map").size();
  for (size_t cut = header.size(); cut <= nameEnd + 2; cut++) {
    const Recognition found = recogniseString(model.substr(0, cut));
    EXPECT_TRUE(found.modelHeader) << cut;
    EXPECT_TRUE(found.treeAfterHeader) << cut;
    EXPECT_TRUE(found.endsEarly) << cut;
    EXPECT_FALSE(found.kind.has_value()) << cut;
  }
  for (const std::string& body :
       {std::string(64, '\0'), Bytes().u64(1).u64(0).bytes(),
        Bytes().u32(0x80000001).str("velmora::kesh::Model").bytes(),
        Bytes().u32(0x80000001).u64(5000).bytes()}) {
    const Recognition found = recogniseString(header + body);
    EXPECT_TRUE(found.modelHeader);
    EXPECT_FALSE(found.treeAfterHeader) << body.size();
    EXPECT_EQ(found.kind, FileKind::OlderModel) << body.size();
  }
}

// A model header is one when its build version is one as the model loaders
// see it (module/files.hpp isPlausibleBuildVersion).
TEST(SavedFilesTest, AModelHeaderHoldsABuildVersionAsModelLoadersSeeIt) {
  for (const std::string& build : {std::string("0.7.31-rc1"), std::string(1024, '1')}) {
    const Recognition found = recogniseString(Bytes().u32(3).str(build).append(qvmTree()).bytes());
    EXPECT_TRUE(found.modelHeader) << build.size();
    EXPECT_EQ(found.kind, FileKind::QuorumVectorModel) << build.size();
  }
  for (const std::string& build : {std::string(1025, '1'), std::string("1.2.0\n")}) {
    const Recognition found = recogniseString(Bytes().u32(3).str(build).append(qvmTree()).bytes());
    EXPECT_FALSE(found.modelHeader) << build.size();
    EXPECT_FALSE(found.kind.has_value()) << build.size();
  }
}

// What loadSavedFile does with each way a loader can fail.
class LoadSavedFileTest : public ::testing::Test {
 protected:
  template <class Load>
  static std::string load(const TempFile& file, FileKind kind, Load&& loader) {
    return loadSavedFile(file.path(), kind, std::forward<Load>(loader));
  }

  static std::string readTree(std::istream& input) {
    return deserialize(input)->getAs<std::string>("max_docs_to_score");
  }
};

TEST_F(LoadSavedFileTest, AGoodFileLoadsAsTheLoaderReadsIt) {
  TempFile file(treeWithKeys({"max_docs_to_score"}));
  EXPECT_EQ(load(file, FileKind::InvertedIndex, readTree), "");
}

TEST_F(LoadSavedFileTest, AFileOfAnotherKindSaysWhatItHolds) {
  TempFile file(modelHeader(3) + qvmTree());
  try {
    load(file, FileKind::InvertedIndex, readTree);
    FAIL() << "no exception";
  } catch (const WrongFileError<std::runtime_error>& error) {
    // The reader's error (a runtime_error) is nested in one of its kind.
    EXPECT_EQ(std::string(error.what()),
              "The file '" + file.path() + "' is not an InvertedIndex file: it holds a " +
                  "QuorumVectorModel.");
    EXPECT_THROW(std::rethrow_if_nested(error), cereal::Exception);
  }
  // A loader's invalid_argument gives an invalid_argument.
  TempFile ids(treeWithKeys({"key_to_values"}));
  testing::expectThrowWithMessage<std::invalid_argument>(
      [&] {
        load(ids, FileKind::InvertedIndex,
             [](std::istream&) -> std::string { throw std::invalid_argument("no key"); });
      },
      "The file '" + ids.path() + "' is not an InvertedIndex file: it holds an id map.");
}

TEST_F(LoadSavedFileTest, JunkEmptyAndCutFilesAreNamed) {
  TempFile text("text,label\nhello,1\n");
  EXPECT_EQ(testing::messageOf([&] { load(text, FileKind::MachRetriever, readTree); }),
            "The file '" + text.path() + "' is not a MachRetriever file.");
  TempFile empty("");
  EXPECT_EQ(testing::messageOf([&] { load(empty, FileKind::NerModel, readTree); }),
            "The file '" + empty.path() + "' is not an NER model file: it is empty.");
  const std::string tree = treeWithKeys({"max_docs_to_score", "k1"});
  TempFile cut(tree.substr(0, tree.size() - 3));
  const std::string message =
      testing::messageOf([&] { load(cut, FileKind::InvertedIndex, readTree); });
  EXPECT_EQ(message.rfind("The file '" + cut.path() +
                              "' is not an InvertedIndex file: it is cut short or damaged (",
                          0),
            0U)
      << message;
  // Kinds whose bytes carry no mark keep the loader's reason.
  EXPECT_EQ(testing::messageOf([&] {
              load(text, FileKind::MachIndex,
                   [](std::istream&) -> std::string { throw std::invalid_argument("a reason"); });
            }),
            "The file '" + text.path() + "' is not a MachIndex file (a reason).");
}

TEST_F(LoadSavedFileTest, ModelFilesKeepTheirRefusalOfBytesThatAreNoModel) {
  TempFile text("text,label\nhello,1\n");
  testing::expectThrowWithMessage<NotAModelFile>(
      [&] {
        load(text, FileKind::QuorumVectorModel,
             [](std::istream&) -> std::string { throw NotAModelFile(); });
      },
      "The file '" + text.path() +
          "' is not a velmora model file: it holds no velmora build version.");
  TempFile mach(treeWithKeys({"state", "model", "mach_sampling_threshold"}));
  EXPECT_EQ(testing::messageOf([&] {
              load(mach, FileKind::EngineModel,
                   [](std::istream&) -> std::string { throw NotAModelFile(); });
            }),
            "The file '" + mach.path() + "' is not an nn.Model file: it holds a MachRetriever.");
}

// A file of the right kind that its loader refuses anyway (a key or record
// missing, a count out of range: what a flipped bit does) is damaged, and
// the message names the file before the loader's words, which stay the
// cause. A runtime_error stays one; any other error becomes an
// invalid_argument. Only a file of another format version keeps its own
// message.
TEST_F(LoadSavedFileTest, ARightFileItsLoaderRefusesIsNamedAsDamaged) {
  TempFile index(treeWithKeys({"max_docs_to_score"}));
  TempFile qvm(modelHeader(3) + qvmTree());
  const auto damaged = [](const TempFile& file, const std::string& kind,
                          const std::string& detail) {
    return "The file '" + file.path() + "' is not " + kind + " file: it is cut short or damaged (" +
           detail + ").";
  };
  try {
    load(index, FileKind::InvertedIndex,
         [](std::istream&) -> std::string { throw std::out_of_range("no key 'k1'"); });
    FAIL() << "no exception";
  } catch (const WrongFileError<std::invalid_argument>& error) {
    EXPECT_EQ(std::string(error.what()), damaged(index, "an InvertedIndex", "no key 'k1'"));
    EXPECT_THROW(std::rethrow_if_nested(error), std::out_of_range);
  }
  testing::expectThrowWithMessage<std::runtime_error>(
      [&] {
        load(qvm, FileKind::QuorumVectorModel,
             [](std::istream&) -> std::string { throw std::runtime_error("a bad record"); });
      },
      damaged(qvm, "a QuorumVectorModel", "a bad record"));
  // The serialisation library's advice to its own users is left out.
  testing::expectThrowWithMessage<std::runtime_error>(
      [&] {
        load(qvm, FileKind::QuorumVectorModel, [](std::istream&) -> std::string {
          throw cereal::Exception(
              "Trying to load an unregistered polymorphic type (Mab).\nMake sure your type is "
              "registered with the library.\nIf your type is already registered, ...");
        });
      },
      damaged(qvm, "a QuorumVectorModel",
              "Trying to load an unregistered polymorphic type (Mab)."));
  // A refusal for want of memory is no proof of damage (a genuine file may
  // ask for more than one machine has): it names the file beside its words.
  testing::expectThrowWithMessage<MemoryRefused>(
      [&] {
        load(qvm, FileKind::QuorumVectorModel,
             [](std::istream&) -> std::string { throw MemoryRefused("Too large."); });
      },
      "Too large. The file '" + qvm.path() +
          "' asks for it: it is damaged or needs more memory than this process can obtain.");
  // An older model keeps its version message.
  TempFile old(modelHeader(1) + std::string(16, '\0'));
  testing::expectThrowWithMessage<SavedVersionMismatch>(
      [&] {
        load(old, FileKind::EngineModel,
             [](std::istream&) -> std::string { throw SavedVersionMismatch("versions"); });
      },
      "versions");
}

// A model loader refuses the class version of a file that is no older model:
// one of the other model kind cut short. The version message would send the
// user to another release; the file is cut short or damaged. A genuine
// older file keeps the message.
TEST_F(LoadSavedFileTest, AVersionRefusalOfACutFileSaysItIsCut) {
  const auto refuseVersion = [](std::istream&) -> std::string {
    checkSavedVersion(3, 5, "1.2.3", "1.3.0");
    return "";
  };
  const std::string model = modelHeader(3) + qvmTree();
  for (size_t kept : {size_t{0}, size_t{3}, size_t{9}, size_t{20}, size_t{30}}) {
    TempFile cut(model.substr(0, modelHeader(3).size() + kept));
    testing::expectThrowWithMessage<std::invalid_argument>(
        [&] { load(cut, FileKind::EngineModel, refuseVersion); },
        "The file '" + cut.path() + "' is not an nn.Model file: it is cut short or damaged.");
  }
  TempFile old(modelHeader(3) + Bytes().u64(1).u64(0).bytes());
  testing::expectThrowWithMessage<SavedVersionMismatch>(
      [&] { load(old, FileKind::EngineModel, refuseVersion); },
      "The model you are loading is not compatible with the current version of velmora (v1.3.0). "
      "Please downgrade to the version the model was saved with (v1.2.3)");
  // A whole file of the other kind says what it holds.
  TempFile whole(model);
  EXPECT_EQ(testing::messageOf([&] { load(whole, FileKind::EngineModel, refuseVersion); }),
            "The file '" + whole.path() + "' is not an nn.Model file: it holds a QuorumVectorModel.");
}

// A genuine file whose loader gave up (here for its own reason) while
// memory is short: the recogniser cannot read its tree either, and the file
// keeps the loader's error instead of being called another kind.
TEST_F(LoadSavedFileTest, AFileWhoseKindCannotBeToldForWantOfMemoryKeepsTheLoadersError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer ends the process where memory runs out instead of throwing.";
#endif
  constexpr size_t kTextBytes = size_t{64} << 20;
  TempFile index;
  {
    auto map = Map::make();
    map->set("max_docs_to_score", Value<std::string>::make(std::string(kTextBytes, 'x')));
    index.write(toBytes(map));
  }
  ASSERT_EQ(recogniseSavedFile(index.path()).kind, FileKind::InvertedIndex);
  const auto loadOwnError = [&] {
    load(index, FileKind::InvertedIndex,
         [](std::istream&) -> std::string { throw std::out_of_range("its own"); });
  };
  // Room for everything but a copy of the text.
  const int code = testing::exitCodeWithRoom(RLIMIT_AS, kTextBytes / 4, [&] {
    if (!recogniseSavedFile(index.path()).unfinished) {
      return 4;  // the limit did not stop the recogniser
    }
    try {
      loadOwnError();
    } catch (const std::out_of_range& error) {
      return std::string(error.what()) == "its own" ? 0 : 5;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());
      return 6;
    }
    return 7;
  });
  EXPECT_EQ(code, 0);
  // A file that cannot be opened again says nothing of its kind either.
  const Recognition gone = recogniseSavedFile(index.path() + ".missing");
  EXPECT_TRUE(gone.unfinished);
  EXPECT_FALSE(gone.kind.has_value());
}

TEST_F(LoadSavedFileTest, ErrorsThatNameTheirFileOrMemoryPassUnchanged) {
  TempFile file("junk");
  EXPECT_THROW(load(file, FileKind::InvertedIndex,
                    [](std::istream&) -> std::string { throw std::bad_alloc(); }),
               std::bad_alloc);
  // An inner file's error (a retriever's index) keeps naming the inner file.
  testing::expectThrowWithMessage<WrongFileError<std::invalid_argument>>(
      [&] {
        load(file, FileKind::FinetunableRetrieverMetadata, [](std::istream&) -> std::string {
          throw WrongFileError<std::invalid_argument>("inner");
        });
      },
      "inner");
  testing::expectThrowWithMessage<std::runtime_error>(
      [] { loadSavedFile("/no/such/file", FileKind::IdMap, readTree); },
      "Unable to open input file '/no/such/file': No such file or directory");
}

TEST_F(LoadSavedFileTest, ALoaderThatFindsAnotherKindLetsThePathBeAdded) {
  TempFile file("whatever the recogniser makes of it");
  EXPECT_EQ(testing::messageOf([&] {
              load(file, FileKind::SeismicEmbedding, [](std::istream&) -> std::string {
                throw HoldsOtherKind(FileKind::SeismicEmbedding, FileKind::SeismicClassifier);
              });
            }),
            "The file '" + file.path() +
                "' is not a SeismicEmbedding file: it holds a SeismicClassifier.");
  EXPECT_EQ(HoldsOtherKind(FileKind::SeismicEmbedding, FileKind::SeismicClassifier).what(),
            std::string("The data being loaded is not a SeismicEmbedding: it holds a "
                        "SeismicClassifier."));
}

TEST(SavedFilesTest, BytesInMemoryAreDescribedWithoutAPath) {
  const std::string index = treeWithKeys({"max_docs_to_score"});
  const auto loadAsMach = [&] {
    try {
      throw std::out_of_range("missing key");
    } catch (...) {
      rethrowForBytes(index.data(), index.size(), FileKind::MachRetriever);
    }
  };
  testing::expectThrowWithMessage<WrongFileError<std::invalid_argument>>(
      loadAsMach, "The data being loaded is not a MachRetriever: it holds an InvertedIndex.");
  const auto loadAsModel = [] {
    try {
      throw NotAModelFile();
    } catch (...) {
      rethrowForBytes("", 0, FileKind::QuorumVectorModel);
    }
  };
  testing::expectThrowWithMessage<NotAModelFile>(
      loadAsModel, "The data being loaded is not a velmora model: it holds no velmora build version.");
}

TEST(SavedFilesTest, ADirectoryKindIsAPath) {
  EXPECT_EQ(wrongFileMessage("/x", FileKind::FinetunableRetriever, "it is a file"),
            "The path '/x' is not a FinetunableRetriever save directory: it is a file.");
  EXPECT_EQ(wrongFileMessage("/x", FileKind::IdMap, ""), "The file '/x' is not an id map file.");
}

}  // namespace
}  // namespace velmora::ar
