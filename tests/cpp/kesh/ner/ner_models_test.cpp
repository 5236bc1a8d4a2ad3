/*
 * Tests the NER layer: the tag ranking rules, the two backends, training, and the NER front that
 * saves, loads and transfers backends. The qvm_ner backend has one input, and kesh_ner has three
 * positions over one embedding table. Small backends come from the shared test helpers, and
 * ranking tests overwrite the output layer so every token gets fixed probabilities. getTags
 * results are nested per sentence, then per token, then per rank, each entry a tag and its score.
 * Training tests write generated tagged sentences as JSON lines and run on one thread with fixed
 * seeds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data/column_map.hpp"
#include "data/columns.hpp"
#include "data/transformations/string_split_whitespace.hpp"
#include "dataset/data_sources.hpp"
#include "dataset/text/text_tokenizer.hpp"
#include "kesh/ner/ner.hpp"
#include "kesh/ner/ner_classifier.hpp"
#include "kesh/ner/ner_kesh_model.hpp"
#include "kesh/ner/ner_qvm_model.hpp"
#include "kesh/nn/concatenate.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/loss.hpp"
#include "module/seeding.hpp"
#include "support/ner_models.hpp"
#include "support/test_support.hpp"
#include "support/threads.hpp"

namespace velmora::kesh::NER {
namespace {

using testing::expectThrowWithMessage;
using testing::messageOf;
using Tokens = std::vector<std::vector<std::string>>;

using testing::splitOnly;

// A small qvm_ner backend whose two sizes default to 4096 and 16; an optional feature
// configuration is passed through.
std::shared_ptr<NerQVMModel> smallQvm(const TagToLabel& tags, uint32_t inputDim = 4096,
                                      uint32_t dim = 16,
                                      std::optional<data::FeatureEnhancementConfig> config = {}) {
  return testing::smallQvmNer(tags, inputDim, dim, std::move(config));
}

// The same for kesh_ner, with sizes 256 and 8.
std::shared_ptr<NerKeshModel> smallKesh(const TagToLabel& tags, uint32_t inputDim = 256,
                                        uint32_t dim = 8) {
  return testing::smallKeshNer(tags, inputDim, dim);
}

// The last op in execution order is taken as the output layer; the cast gives null if it is not a
// FullyConnected, which fixScores asserts against.
std::shared_ptr<FullyConnected> outputLayer(const Model& model) {
  return std::dynamic_pointer_cast<FullyConnected>(model.opExecutionOrder().back());
}

// Makes every token score exactly `probabilities` (label order): zero
// weights, biases the logs.
void fixScores(const Model& model, const std::vector<float>& probabilities) {
  auto layer = outputLayer(model);
  ASSERT_TRUE(layer);
  // With every weight zero, the input no longer matters and each token's logits equal the biases.
  std::vector<float> weights(layer->dim() * layer->inputDim(), 0.0F);
  std::vector<float> biases;
  for (float p : probabilities) {
    // If the probabilities sum to 1, a softmax over their logs gives them back, e.g. log 0.6 and
    // log 0.4 return 0.6 and 0.4. One value is needed per output label.
    biases.push_back(std::log(p));
  }
  layer->setWeights(weights.data());
  layer->setBiases(biases.data());
}

// The embedding the backends keep as their pretrained part, used to compare tables across
// transfers.
std::shared_ptr<Embedding> embeddingOf(const Model& model) { return pretrainedEmbedding(model); }

// --- Tag ranking --------------------------------------------------------

TEST(ForceStopwordTagTest, TrivialTokensGetTheOutsideTagOnTop) {
  struct Case {
    std::string token;
    std::vector<TagScore> before;
    std::vector<TagScore> after;
  };
  // Scores are listed lowest first, so the outside tag moved to the end becomes the best.
  const std::vector<Case> cases = {
      // An existing outside entry moves to the end with score 1.
      {",", {{"O", 0.1F}, {"NAME", 0.2F}, {"EMAIL", 0.7F}},
       {{"NAME", 0.2F}, {"EMAIL", 0.7F}, {"O", 1.0F}}},
      {"?!", {{"O", 0.3F}, {"NAME", 0.7F}}, {{"NAME", 0.7F}, {"O", 1.0F}}},
      {"The", {{"O", 0.3F}, {"NAME", 0.7F}}, {{"NAME", 0.7F}, {"O", 1.0F}}},
      {"the.", {{"O", 0.3F}, {"NAME", 0.7F}}, {{"NAME", 0.7F}, {"O", 1.0F}}},
      // No outside entry: the lowest is dropped, the length kept.
      {"and", {{"EMAIL", 0.2F}, {"NAME", 0.8F}}, {{"NAME", 0.8F}, {"O", 1.0F}}},
      // Words that are no stop words, and the empty list, stay as they are.
      {"Alice", {{"O", 0.3F}, {"NAME", 0.7F}}, {{"O", 0.3F}, {"NAME", 0.7F}}},
      {"", {{"O", 0.3F}, {"NAME", 0.7F}}, {{"O", 0.3F}, {"NAME", 0.7F}}},
      // Bytes of multi-byte characters are no punctuation (a guillemet).
      {"\xc2\xab", {{"O", 0.3F}, {"NAME", 0.7F}}, {{"O", 0.3F}, {"NAME", 0.7F}}},
      {",", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<TagScore> tags = c.before;
    // The list is edited in place, with "O" as the outside tag name.
    forceStopwordTag(c.token, tags, "O");
    EXPECT_EQ(tags, c.after) << "token '" << c.token << "'";
  }
}

TEST(NerClassifierTest, RankingRulesTable) {
  // Label 0 is the outside tag; eleven labels so that the outside tag can
  // be weak while every other tag scores below the runner-up bound.
  TagToLabel tags = {{"O", 0}, {"NAME", 1}};
  // Labels T2 to T10 fill ids 2 to 10.
  for (uint32_t i = 2; i <= 10; i++) {
    tags["T" + std::to_string(i)] = i;
  }
  struct Case {
    std::string what;
    std::vector<float> scores;  // O, NAME, then the T labels share the rest
    std::string token;
    uint32_t topK;
    std::vector<std::string> expected;
  };
  // The nine T labels share what is left equally. spread(0.6, 0.3) gives each 0.1 / 9, about
  // 0.011. spread(0.6, 0.04) gives each 0.04, so no tag but O reaches 0.05.
  auto spread = [](float o, float name) {
    std::vector<float> scores = {o, name};
    const float rest = (1.0F - o - name) / 9.0F;
    scores.insert(scores.end(), 9, rest);
    return scores;
  };
  // Taken together, the cases show an outside tag below 0.9 giving way to a runner-up of at least
  // 0.05. An entity on top stays, and so does a high outside tag. Stop words and punctuation get O
  // whatever the model scores.
  const std::vector<Case> cases = {
      {"weak outside, strong runner-up", spread(0.6F, 0.3F), "alice", 1, {"NAME"}},
      {"weak outside, runner-up below 0.05", spread(0.6F, 0.04F), "alice", 1, {"O"}},
      {"outside at 0.9 or above stays", spread(0.92F, 0.07F), "alice", 1, {"O"}},
      {"suppressed outside, top_k 2", spread(0.6F, 0.3F), "alice", 2, {"NAME", "T10"}},
      {"kept outside, top_k 2", spread(0.95F, 0.04F), "alice", 2, {"O", "NAME"}},
      {"entity best stays", spread(0.2F, 0.7F), "alice", 1, {"NAME"}},
      {"stop word forced to outside", spread(0.05F, 0.9F), "The", 1, {"O"}},
      {"punctuation forced to outside", spread(0.05F, 0.9F), "?!", 2, {"O", "NAME"}},
  };
  for (const Case& c : cases) {
    // A fresh backend per case, so the fixed scores of one case never reach the next.
    auto backend = smallQvm(tags);
    fixScores(*backend->getModel(), c.scores);
    // One sentence of one token; topK decides how many ranked tags it gets.
    const auto result = backend->getTags({{c.token}}, c.topK);
    ASSERT_EQ(result.size(), 1U);
    ASSERT_EQ(result[0].size(), 1U);
    std::vector<std::string> got;
    for (const auto& [tag, score] : result[0][0]) {
      got.push_back(tag);
    }
    // Ties among the T labels: the larger id ranks higher.
    EXPECT_EQ(got, c.expected) << c.what;
    // Forced outside tags come first with score 1, whatever the model gave them.
    if (c.token == "The" || c.token == "?!") {
      EXPECT_EQ(result[0][0][0].second, 1.0F) << c.what;
    }
  }
}

TEST(NerClassifierTest, EveryTokenGetsTopKAndEmptySentencesKeepTheirPlace) {
  auto backend = smallQvm({{"O", 0}, {"NAME", 1}, {"EMAIL", 2}});
  // Empty sentences sit second and last, to check that they keep their slots and do not shift
  // later results.
  const Tokens tokens = {{"hello", "alice"}, {}, {"bob", ",", "mail"}, {}};
  const auto result = backend->getTags(tokens, 2);
  ASSERT_EQ(result.size(), 4U);
  EXPECT_TRUE(result[1].empty());
  EXPECT_TRUE(result[3].empty());
  ASSERT_EQ(result[2].size(), 3U);
  for (const auto& sentence : result) {
    for (const auto& token : sentence) {
      // Every token gets exactly topK = 2 entries, best first.
      ASSERT_EQ(token.size(), 2U);
      EXPECT_GE(token[0].second, token[1].second);
    }
  }
  // The comma of the third sentence (not shifted by the empty second one).
  EXPECT_EQ(result[2][1][0], (TagScore{"O", 1.0F}));
  // The same sentence alone tags the same.
  EXPECT_EQ(backend->getTags({tokens[2]}, 2)[0], result[2]);
  // A batch of only empty sentences gives empty results rather than failing.
  EXPECT_TRUE(backend->getTags({{}, {}}, 1)[0].empty());
}

TEST(NerClassifierTest, TopKMustLeaveARunnerUp) {
  auto backend = smallQvm({{"O", 0}, {"NAME", 1}, {"EMAIL", 2}});
  // With three labels only 1 and 2 pass: 0 asks for nothing, and 3 or more leaves no runner-up.
  for (uint32_t topK : {0U, 3U, 4U}) {
    EXPECT_EQ(messageOf([&] { backend->getTags({{"a"}}, topK); }),
              "top_k must be at least 1 and smaller than the number of labels (3), got " +
                  std::to_string(topK) + ".");
  }
}

TEST(NerClassifierTest, LabelsWithoutATagFailTheLookup) {
  // Largest id 5, three entries: six outputs, three without a tag.
  const TagToLabel tags = {{"O", 0}, {"NAME", 1}, {"PHONE", 5}};
  auto backend = smallQvm(tags);
  // The output is as wide as the largest id plus one, 5 + 1 = 6, not as the number of entries.
  EXPECT_EQ(backend->getModel()->outputs().at(0)->dim(), 6U);
  // The best score goes to label 2, one of the ids 2, 3 and 4 that have no tag.
  fixScores(*backend->getModel(), {0.1F, 0.1F, 0.5F, 0.1F, 0.1F, 0.1F});
  // Looking up its tag throws std::out_of_range instead of giving a name.
  EXPECT_THROW(backend->getTags({{"alice"}}, 1), std::out_of_range);
}

// --- Backends -----------------------------------------------------------

TEST(NerQVMModelTest, NewBackendHasTheDefaultDimensions) {
  // Built with no model given, the backend makes its own with the sizes checked below.
  NerQVMModel backend("source", "tags", {{"O", 0}, {"EMAIL", 1}}, splitOnly(), std::nullopt);
  const ModelPtr model = backend.getModel();
  EXPECT_EQ(model->inputDims(), std::vector<uint32_t>{100000});
  const auto embedding = embeddingOf(*model);
  EXPECT_EQ(embedding->dim(), 2000U);
  EXPECT_EQ(embedding->inputDim(), 100000U);
  EXPECT_EQ(model->outputs().at(0)->dim(), 2U);
  // The featurized column's name is derived from the tokens column "source".
  EXPECT_EQ(backend.featurizedSentenceColumn(), "featurized_sentence_for_source");
  EXPECT_EQ(backend.type(), "qvm_ner");
  EXPECT_EQ(backend.getTokensColumn(), "source");
  EXPECT_EQ(backend.getTagsColumn(), "tags");
  // An empty tag map is refused at construction.
  EXPECT_EQ(messageOf([] {
              NerQVMModel("s", "t", {}, splitOnly(), std::nullopt);
            }),
            "The tag to label map of a NER model must not be empty.");
}

TEST(NerQVMModelTest, TransferTakesTheEmbeddingAndSizesANewHead) {
  data::FeatureEnhancementConfig pretrainedConfig(true, false, true, false, true, false, true);
  auto pretrained = smallQvm({{"O", 0}, {"EMAIL", 1}}, 4096, 16, pretrainedConfig);
  // The source table that the transferred copy is compared with.
  const auto source = embeddingOf(*pretrained->getModel());

  // Without a configuration the pretrained one is kept.
  NerQVMModel kept(*pretrained, "text", "labels", {{"O", 0}, {"NAME", 1}, {"PHONE", 2}, {"X", 3}},
                   std::nullopt);
  const auto target = embeddingOf(*kept.getModel());
  // The transferred model has its own embedding op, whose weights and biases compare equal to the
  // pretrained ones.
  EXPECT_NE(target, source);
  EXPECT_EQ(target->embeddings(), source->embeddings());
  EXPECT_EQ(target->biases(), source->biases());
  // The head is sized by the new map's four tags, while the input keeps the pretrained 4096.
  EXPECT_EQ(kept.getModel()->outputs().at(0)->dim(), 4U);
  EXPECT_EQ(kept.getModel()->inputDims(), std::vector<uint32_t>{4096});
  // Passing std::nullopt keeps the pretrained feature configuration, checked through one of its
  // flags.
  ASSERT_TRUE(kept.featureConfig());
  EXPECT_FALSE(kept.featureConfig()->enhance_location_features);
  // The word tokenizers come over from the pretrained backend.
  EXPECT_EQ(kept.targetWordTokenizers(), pretrained->targetWordTokenizers());
  EXPECT_EQ(kept.getTokensColumn(), "text");

  // A given configuration replaces it.
  data::FeatureEnhancementConfig given(false, true, false, true, false, true, false);
  NerQVMModel replaced(*pretrained, "text", "labels", {{"O", 0}, {"NAME", 1}}, given);
  ASSERT_TRUE(replaced.featureConfig());
  // The given configuration differs in that flag, so the flag shows which configuration is in use.
  EXPECT_TRUE(replaced.featureConfig()->enhance_location_features);

  // Training the new model leaves the pretrained one alone.
  EXPECT_EQ(kept.getTags({{"alice", "bob"}}, 1)[0].size(), 2U);
}

TEST(NerQVMModelTest, TransferFromTheSecondOfTwoModelsInOneProcess) {
  // Every NER model names its embedding "emb_1", however many embeddings the
  // process made before.
  auto first = smallQvm({{"O", 0}, {"EMAIL", 1}});
  auto second = smallQvm({{"O", 0}, {"EMAIL", 1}});
  // Both backends made in one process name their embedding "emb_1", the name the transfer looks
  // the op up by.
  EXPECT_EQ(embeddingOf(*first->getModel())->name(), "emb_1");
  EXPECT_EQ(embeddingOf(*second->getModel())->name(), "emb_1");
  NerQVMModel transferred(*second, "source", "tags", {{"O", 0}, {"NAME", 1}, {"EMAIL", 2}},
                          std::nullopt);
  EXPECT_EQ(embeddingOf(*transferred.getModel())->embeddings(),
            embeddingOf(*second->getModel())->embeddings());
  // And again from the transferred one.
  NerQVMModel again(transferred, "source", "tags", {{"O", 0}, {"NAME", 1}}, std::nullopt);
  // A transfer from a transferred backend sizes its head by the newest map, two tags.
  EXPECT_EQ(again.getModel()->outputs().at(0)->dim(), 2U);
}

TEST(NerQVMModelTest, ModelChecks) {
  // Two inputs.
  auto a = Input::make(8);
  auto b = Input::make(8);
  auto joined = FullyConnected::make(2, 8, 1.0F, "softmax", nullptr, true, 4, 100)->applyToInput(a);
  auto other = FullyConnected::make(2, 8, 1.0F, "softmax", nullptr, true, 4, 100)->applyToInput(b);
  // Two inputs and two outputs, each with its own loss, so only the input count is wrong.
  auto twoInputs = Model::make({a, b}, {joined, other},
                               {CategoricalCrossEntropy::make(joined, Input::make(2)),
                                CategoricalCrossEntropy::make(other, Input::make(2))});
  // The constructor that takes a model rejects it, with the input count in the message.
  EXPECT_EQ(messageOf([&] {
              NerQVMModel(twoInputs, "s", "t", {{"O", 0}, {"X", 1}}, splitOnly(), std::nullopt);
            }),
            "Can only train a kesh model with a Single Input. Found model with number of inputs: 2");

  // An "emb_1" that is no embedding.
  auto input = Input::make(8);
  auto layer = FullyConnected::make(2, 8, 1.0F, "softmax", nullptr, true, 4, 100);
  // A FullyConnected given the embedding's name. The backend is built with it without complaint,
  // and the failure shows only at transfer, when the op is cast to Embedding.
  layer->setName("emb_1");
  auto output = layer->applyToInput(input);
  auto wrong = std::make_shared<NerQVMModel>(
      Model::make({input}, {output}, {CategoricalCrossEntropy::make(output, Input::make(2))}),
      "s", "t", TagToLabel{{"O", 0}, {"X", 1}}, splitOnly(), std::nullopt);
  EXPECT_EQ(messageOf([&] { NerQVMModel(*wrong, "s", "t", {{"O", 0}}, std::nullopt); }),
            "Error casting 'emb_1' op to Embedding Op");
}

TEST(NerKeshModelTest, TransferSharesOneTableOverThreePositions) {
  auto pretrained = smallKesh({{"O", 0}, {"EMAIL", 1}});
  // Transfer to kesh_ner keeps its type and sizes a three-label head.
  NerKeshModel model(*pretrained, "words", "labels", {{"O", 0}, {"NAME", 1}, {"PHONE", 2}});
  EXPECT_EQ(model.type(), "kesh_ner");
  EXPECT_EQ(model.getModel()->outputs().at(0)->dim(), 3U);
  // Three inputs of 256, one per position, over the one table.
  EXPECT_EQ(model.getModel()->inputDims(), (std::vector<uint32_t>{256, 256, 256}));
  EXPECT_EQ(embeddingOf(*model.getModel())->embeddings(),
            embeddingOf(*pretrained->getModel())->embeddings());
  // Tokens are id strings; "1 2" is a single token of a two-token sentence, and an empty sentence
  // sits between the others.
  const auto tags = model.getTags({{"1 2", "3"}, {}, {"7"}}, 2);
  ASSERT_EQ(tags.size(), 3U);
  EXPECT_EQ(tags[0].size(), 2U);
  // The one-token third sentence gets two ranked tags.
  EXPECT_EQ(tags[2][0].size(), 2U);
}

// --- Training -----------------------------------------------------------

struct TaggedSentence {
  std::vector<std::string> tokens;
  std::vector<std::string> tags;
};

// Sentences of words (O), names (NAME) and e-mail addresses (EMAIL); as
// integer id strings for the kesh_ner backend.
std::vector<TaggedSentence> taggedSentences(bool asIds, uint32_t seed) {
  const std::vector<std::string> names = {"alice", "bob", "carol", "dave", "erin", "frank"};
  const std::vector<std::string> words = {"called", "met",  "yesterday", "with", "saw",
                                          "today",  "lunch", "friend",    "later"};
  // A fixed seed gives the same 300 sentences on every run; seeds 1 and 2 give the training and
  // validation sets.
  std::mt19937 random(seed);
  std::vector<TaggedSentence> sentences(300);
  for (TaggedSentence& sentence : sentences) {
    // Lengths from 3 to 7 tokens.
    const int length = 3 + static_cast<int>(random() % 5);
    for (int i = 0; i < length; i++) {
      const uint32_t r = random() % 100;
      // An r below 25 (25 percent) gives a name, 25 to 39 (15 percent) an e-mail address, and the
      // rest a plain word.
      if (r < 25) {
        const uint32_t n = random() % names.size();
        // As ids, names are 0 to 5, e-mail addresses 10 to 15 and words 20 to 28, so the three
        // kinds never share an id.
        sentence.tokens.push_back(asIds ? std::to_string(n) : names[n]);
        sentence.tags.push_back("NAME");
      } else if (r < 40) {
        const uint32_t n = random() % names.size();
        sentence.tokens.push_back(asIds ? std::to_string(10 + n) : names[n] + "@mail.com");
        sentence.tags.push_back("EMAIL");
      } else {
        const uint32_t n = random() % words.size();
        sentence.tokens.push_back(asIds ? std::to_string(20 + n) : words[n]);
        sentence.tags.push_back("O");
      }
    }
  }
  return sentences;
}

std::string jsonLines(const std::vector<TaggedSentence>& sentences) {
  // Writes values as a JSON array of strings without escaping, so the tokens must hold no quotes
  // or backslashes; the generated ones hold none.
  auto list = [](const std::vector<std::string>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); i++) {
      out += (i ? ",\"" : "\"") + values[i] + "\"";
    }
    return out + "]";
  };
  std::string out;
  for (const TaggedSentence& sentence : sentences) {
    // One line per sentence, with the "source" and "tags" columns the test backends read.
    out += "{\"source\": " + list(sentence.tokens) + ", \"tags\": " + list(sentence.tags) + "}\n";
  }
  return out;
}

// The share of tokens whose best tag is the gold one.
double taggingAccuracy(NerModelInterface& backend, const std::vector<TaggedSentence>& sentences) {
  Tokens tokens;
  for (const TaggedSentence& sentence : sentences) {
    tokens.push_back(sentence.tokens);
  }
  // top_k 1, so each token's only entry is its best tag.
  const auto tags = backend.getTags(tokens, 1);
  size_t correct = 0;
  size_t total = 0;
  for (size_t s = 0; s < sentences.size(); s++) {
    for (size_t t = 0; t < sentences[s].tags.size(); t++) {
      correct += tags[s][t][0].first == sentences[s].tags[t] ? 1 : 0;
      total++;
    }
  }
  // The share is taken over all tokens, so longer sentences weigh more.
  return static_cast<double>(correct) / static_cast<double>(total);
}

const TagToLabel kThreeTags = {{"O", 0}, {"EMAIL", 1}, {"NAME", 2}};

NerTrainArguments trainArguments(const std::string& train, const std::string& validation,
                                 uint32_t epochs) {
  // Learning rate 0.01 and batch size 64, with categorical accuracy tracked on both the training
  // and the validation data.
  return NerTrainArguments{std::make_shared<dataset::FileDataSource>(train),
                           0.01F,
                           epochs,
                           64,
                           {"categorical_accuracy"},
                           std::make_shared<dataset::FileDataSource>(validation),
                           {"categorical_accuracy"}};
}

TEST(NerTrainingTest, BothBackendsLearnASmallTaggedSet) {
  struct Case {
    std::string kind;
    bool asIds;
  };
  // One thread and fixed seeds (model weights, and the training pipeline's
  // coin flips, which draw from std::rand): the run repeats exactly.
  testing::Threads threads(1);
  for (const Case& c : {Case{"qvm_ner", false}, Case{"kesh_ner", true}}) {
    // Both seeds are reset per case, so the kesh_ner run does not depend on the qvm_ner run before
    // it.
    seeding::setGlobalSeed(7);
    std::srand(7);
    testing::TempFile train(jsonLines(taggedSentences(c.asIds, 1)));
    testing::TempFile validation(jsonLines(taggedSentences(c.asIds, 2)));
    NerBackendPtr backend;
    if (c.kind == "qvm_ner") {
      // Larger sizes than the helpers' defaults for the training case.
      backend = smallQvm(kThreeTags, 8192, 64);
    } else {
      backend = smallKesh(kThreeTags, 256, 16);
    }
    // Enough epochs that the smaller model clears the bar on any seed and
    // thread timing.
    const uint32_t epochs = 10;
    const History history =
        backend->train(trainArguments(train.path(), validation.path(), epochs));
    // One history entry per epoch for each metric.
    EXPECT_EQ(history.at("val_categorical_accuracy").size(), epochs) << c.kind;
    EXPECT_EQ(history.at("train_categorical_accuracy").size(), epochs) << c.kind;
    // Tagging (the inference pipeline always sees the token itself; the
    // training pipeline only on a coin flip, which caps the metric above).
    EXPECT_GE(taggingAccuracy(*backend, taggedSentences(c.asIds, 2)), 0.9) << c.kind;
  }
}

TEST(NerTrainingTest, WithoutValidationRunsTheEpochsOnly) {
  testing::TempFile train(jsonLines(taggedSentences(false, 3)));
  auto backend = smallQvm(kThreeTags);
  NerTrainArguments args = trainArguments(train.path(), train.path(), 2);
  // Dropping the validation source leaves only training metrics in the history.
  args.val_data = nullptr;
  const History history = backend->train(args);
  EXPECT_EQ(history.at("train_categorical_accuracy").size(), 2U);
  EXPECT_EQ(history.count("val_categorical_accuracy"), 0U);
}

// --- The front and its saved form ----------------------------------------

TEST(NerFrontTest, SaveLoadAndStreamsKeepEverything) {
  testing::TempFolder folder;
  const Tokens sentences = {{"met", "alice", "and", "bob@mail.com"}, {}, {"call", "erin"}};
  struct Case {
    std::string kind;
    NerBackendPtr backend;
    Tokens tokens;
  };
  // qvm_ner with every feature flag set and with no configuration, and kesh_ner with id tokens.
  const std::vector<Case> cases = {
      {"qvm_ner", smallQvm(kThreeTags, 4096, 16, data::FeatureEnhancementConfig(
                                                     true, true, true, true, true, true, true)),
       sentences},
      {"qvm_ner", smallQvm(kThreeTags), sentences},
      {"kesh_ner", smallKesh(kThreeTags), {{"1 2", "3", "4"}, {}, {"5"}}},
  };
  for (const Case& c : cases) {
    // Wraps the backend in the front that saves and loads it.
    NER ner(c.backend);
    const std::string path = folder.file("model");
    ner.save(path);
    std::ostringstream stream;
    ner.save(stream);
    // The file holds the same bytes as the stream form.
    EXPECT_EQ(testing::readFile(path), stream.str()) << c.kind;

    auto loaded = NER::load(path);
    EXPECT_EQ(loaded->type(), c.kind);
    EXPECT_EQ(loaded->getTokensColumn(), "source");
    EXPECT_EQ(loaded->getTagsColumn(), "tags");
    // The tag map and both column names come back from the file.
    EXPECT_EQ(loaded->backend()->getTagToLabel(), kThreeTags);
    // The loaded and the original front tag the same sentences the same, with top_k 2 here and 1
    // for the stream load.
    EXPECT_EQ(loaded->getNerTags(c.tokens, 2), ner.getNerTags(c.tokens, 2)) << c.kind;

    std::istringstream input(stream.str());
    EXPECT_EQ(NER::load(input)->getNerTags(c.tokens, 1), ner.getNerTags(c.tokens, 1));
  }
}

TEST(NerFrontTest, FeatureConfigIsSavedOnlyWhenSet) {
  // A backend made without a feature configuration.
  const auto without = smallQvm(kThreeTags)->toArchive();
  EXPECT_FALSE(without->contains("feature_enhancement_config"));
  // Loading an archive without the key gives a backend with no configuration.
  const auto loaded = NerQVMModel::fromArchive(*testing::roundTrip(without));
  EXPECT_FALSE(loaded->featureConfig());
  const auto with =
      smallQvm(kThreeTags, 4096, 16, data::FeatureEnhancementConfig(false, true, true, true, true,
                                                                     true, false))
          ->toArchive();
  const auto reloaded = NerQVMModel::fromArchive(*testing::roundTrip(with));
  ASSERT_TRUE(reloaded->featureConfig());
  // Flags come back from the archive as they were set.
  EXPECT_FALSE(reloaded->featureConfig()->enhance_names);
  EXPECT_FALSE(reloaded->featureConfig()->find_phonenumbers);
  // Without the configuration, the archive has five entries.
  EXPECT_EQ(without->map().size(), 5U);
}

TEST(NerFrontTest, FromPretrainedKeepsTheKindAndSizesTheHead) {
  testing::TempFolder folder;
  const TagToLabel fourTags = {{"O", 0}, {"NAME", 1}, {"PHONE", 2}, {"EMAIL", 3}};
  // Once for each backend kind, saved and then reopened as a pretrained source.
  for (NerBackendPtr backend : {NerBackendPtr(smallQvm(kThreeTags)), NerBackendPtr(smallKesh(kThreeTags))}) {
    const std::string path = folder.file(backend->type());
    NER(backend).save(path);
    // The saved file becomes a backend of the same kind, with the new columns, tag map and
    // configuration.
    auto ner = NER::fromPretrained(path, "text", "labels", fourTags,
                                   data::FeatureEnhancementConfig(true, true, true, true, true,
                                                                  true, true));
    EXPECT_EQ(ner->type(), backend->type());
    EXPECT_EQ(ner->getTokensColumn(), "text");
    EXPECT_EQ(ner->getTagsColumn(), "labels");
    // The head is sized by the four new tags, while the embedding values are those of the saved
    // backend.
    EXPECT_EQ(ner->backend()->getModel()->outputs().at(0)->dim(), 4U);
    EXPECT_EQ(embeddingOf(*ner->backend()->getModel())->embeddings(),
              embeddingOf(*backend->getModel())->embeddings());
    // Only qvm_ner keeps a feature configuration.
    if (backend->type() == "qvm_ner") {
      EXPECT_TRUE(std::dynamic_pointer_cast<NerQVMModel>(ner->backend())->featureConfig());
    }
  }
}

TEST(NerFrontTest, Failures) {
  testing::TempFolder folder;
  NER ner(smallQvm(kThreeTags));

  // The type must match exactly, so a different letter case and an empty string are refused like
  // an unknown name.
  for (const std::string type : {"QVM_NER", "other", ""}) {
    auto archive = ar::Map::make();
    archive->set("type", ar::Value<std::string>::make(type));
    archive->set("ner_backend_model", ner.backend()->toArchive());
    EXPECT_EQ(messageOf([&] { NER::fromArchive(*archive); }),
              "Cannot load a NER backend of type: " + type);
  }

  const std::string missingDir = folder.file("missing") + "/model";
  // Saving into a missing directory fails with the OS error text.
  EXPECT_EQ(messageOf([&] { ner.save(missingDir); }),
            "Unable to open output file '" + missingDir + "': No such file or directory");
  // The failed save does not create the directory.
  EXPECT_FALSE(std::filesystem::exists(folder.file("missing")));
  EXPECT_EQ(messageOf([&] { NER::load(folder.file("absent")); }),
            "Unable to open input file '" + folder.file("absent") + "': No such file or directory");
  testing::expectFailedSaveKeepsTheFile([&](const std::string& path) { ner.save(path); });

  // A tag id beyond 32 bits in a saved backend.
  const auto saved = smallQvm(kThreeTags)->toArchive();
  // The saved entries are copied, then tag_to_label is set to a map whose id 2^32 does not fit in
  // 32 bits; loading refuses it as std::invalid_argument.
  auto backend = ar::Map::make();
  for (const char* key : {"kesh_model", "tokens_column", "tags_column", "target_word_tokenizers"}) {
    backend->set(key, saved->get(key));
  }
  backend->set("tag_to_label", ar::Value<std::unordered_map<std::string, uint64_t>>::make(
                                   {{"O", 0}, {"X", uint64_t{1} << 32}}));
  EXPECT_THROW(NerQVMModel::fromArchive(*testing::roundTrip(backend)), std::invalid_argument);
  // The front refuses a null backend.
  EXPECT_THROW(NER(nullptr), std::invalid_argument);
}

// The byte offsets that token predictions report come from the whitespace
// split: positions in the UTF-8 bytes.
TEST(NerOffsetsTest, WhitespaceSplitGivesUtf8ByteOffsets) {
  using Offsets = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    std::string sentence;
    Offsets offsets;
  };
  // Offsets are a start and an exclusive end: "abcd  efghi" spans 0 to 4 and, after two spaces, 6
  // to 11.
  const std::vector<Case> cases = {
      {"abcd  efghi", {{0, 4}, {6, 11}}},
      {"mail john@x.com  now", {{0, 4}, {5, 15}, {17, 20}}},
      // "na\xc3\xafve" is 6 bytes, "caf\xc3\xa9@x.fr" 10.
      {"na\xc3\xafve  caf\xc3\xa9@x.fr \xe2\x82\xac", {{0, 6}, {8, 18}, {19, 22}}},
  };
  // In the third case the 6-byte first token ends at 6. After two spaces the second starts at 8,
  // and its 10 bytes end at 18. The 3-byte last token spans 19 to 22.
  for (const Case& c : cases) {
    data::ColumnMap columns({{"text", data::ValueColumn<std::string>::make({c.sentence})}});
    // The split writes the tokens back to "text" and their offsets to "text_offsets".
    columns = data::StringSplitOnWhiteSpace("text", "text").applyStateless(std::move(columns));
    auto offsets =
        columns.getArrayColumn<std::pair<uint64_t, uint64_t>>("text_offsets")->row(0);
    EXPECT_EQ(Offsets(offsets.begin(), offsets.end()), c.offsets) << c.sentence;
  }
}

}  // namespace
}  // namespace velmora::kesh::NER
