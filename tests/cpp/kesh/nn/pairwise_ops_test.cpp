// DotProduct, CosineSimilarity and DlrmAttention: ops over two inputs.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "kesh/nn/cosine_similarity.hpp"
#include "kesh/nn/dlrm_attention.hpp"
#include "kesh/nn/dot_product.hpp"
#include "kesh/nn/op_test_support.hpp"

namespace velmora::kesh {
namespace {

using namespace velmora::kesh::testing;  // NOLINT

// Builds an op from a minimal archive holding only name and type, then casts it to T. An unknown
// type or a failed cast records a test failure, but the null pointer is still returned.
template <class T>
std::shared_ptr<T> named(const std::string& type, const std::string& name) {
  auto map = ar::Map::make();
  map->set("name", ar::Value<std::string>::make(name));
  map->set("type", ar::Value<std::string>::make(type));
  auto op = std::dynamic_pointer_cast<T>(Op::fromArchive(*map));
  EXPECT_NE(op, nullptr) << type;
  return op;
}

// DotProduct's output is compared with this: the op's activation is the sigmoid of the raw dot
// product.
float sigmoid(float x) { return 1 / (std::exp(-x) + 1); }

// --- DotProduct -------------------------------------------------------------------

TEST(DotProductTest, ForwardByLayout) {
  auto op = named<DotProduct>("dot_product", "score");
  struct Case {
    std::string what;
    ComputationPtr a;
    ComputationPtr b;
    float dot;
  };
  // Worked values: 1*4+2*5+3*6=32; ids {3,9} and {9,5} share only 9, giving 1*4=4; dense against
  // id 2 gives 3*3=9; ids 0 and 3 against (1,2,3,4) give 2*1+(-1)*4=-2.
  const std::vector<Case> cases = {
      {"dense, dense", denseInput({1, 2, 3}), denseInput({4, 5, 6}), 32},
      {"sparse, sparse, no common id", sparseInput({1, 2}, {3, 4}, 10),
       sparseInput({3, 4}, {5, 6}, 10), 0},
      {"sparse, sparse", sparseInput({3, 9}, {2, 1}, 10), sparseInput({9, 5}, {4, 7}, 10), 4},
      {"dense, sparse", denseInput({1, 2, 3, 4}), sparseInput({2}, {3}, 4), 9},
      {"sparse, dense", sparseInput({0, 3}, {2, -1}, 4), denseInput({1, 2, 3, 4}), -2},
  };
  for (const Case& c : cases) {
    auto out = op->applyToInputs(c.a, c.b);
    forwardRow(out);
    EXPECT_FLOAT_EQ(activations(out)[0], sigmoid(c.dot)) << c.what;
  }
}

// The output gradient is passed straight on as the gradient of the raw dot product, with no
// sigmoid factor. With 0.5 and the shared id 9, a's entry for 9 gets 0.5*4=2 and b's gets
// 0.5*1=0.5. Ids that have no partner get 0.
TEST(DotProductTest, BackwardTreatsTheGradientAsTheDotProducts) {
  auto op = named<DotProduct>("dot_product", "score");
  auto a = sparseInput({3, 9}, {2, 1}, 10);
  auto b = sparseInput({9, 5}, {4, 7}, 10);
  auto out = op->applyToInputs(a, b);
  forwardRow(out);
  backwardRow(out, {0.5F});
  EXPECT_EQ(gradients(a), (std::vector<float>{0.0F, 2.0F}));
  EXPECT_EQ(gradients(b), (std::vector<float>{0.5F, 0.0F}));

  auto dense = denseInput({1, 2, 3, 4});
  auto sparse = sparseInput({2}, {3}, 4);
  auto mixed = op->applyToInputs(dense, sparse);
  forwardRow(mixed);
  backwardRow(mixed, {0.5F});
  // Only the dense position matching sparse id 2 moves: 0.5*3=1.5. The sparse entry gets 0.5 times
  // dense[2]=3.
  EXPECT_EQ(gradients(dense), (std::vector<float>{0, 0, 1.5F, 0}));
  EXPECT_EQ(gradients(sparse), (std::vector<float>{1.5F}));

  // The same computation on both sides receives both contributions.
  auto x = denseInput({1, 2});
  auto square = op->applyToInputs(x, x);
  forwardRow(square);
  backwardRow(square, {1.0F});
  // Both sides add x*1 into the same row, so x=(1,2) ends with (2,4).
  EXPECT_EQ(gradients(x), (std::vector<float>{2, 4}));
}

TEST(DotProductTest, ApplyArchiveAndSummary) {
  auto op = named<DotProduct>("dot_product", "score");
  EXPECT_EQ(op->name(), "score");
  // Arity and dimension checks happen at apply time, before any tensor is allocated.
  EXPECT_EQ(messageOf([&] { op->apply({Input::make(10)}); }),
            "Expected DotProduct op to have two inputs.");
  EXPECT_EQ(messageOf([&] { op->apply({Input::make(10), Input::make(12)}); }),
            "Cannot take dot product between tensors with different dimensions.");
  auto archive = op->toArchive(false);
  // The archive holds exactly the two keys type and name, since the op has no settings or
  // parameters.
  EXPECT_EQ(archive->map().size(), 2U);
  EXPECT_EQ(archive->getAs<std::string>("type"), "dot_product");
  EXPECT_EQ(archive->getAs<std::string>("name"), "score");

  auto a = Input::make(4);
  a->setName("left");
  auto b = Input::make(4);
  b->setName("right");
  auto out = op->apply({a, b});
  out->setName("out");
  std::ostringstream summary;
  op->summary(summary, out->inputs(), *out);
  EXPECT_EQ(summary.str(), "DotProduct(score): left, right -> out");
}

// --- CosineSimilarity ----------------------------------------------------------------

TEST(CosineSimilarityTest, ForwardByLayout) {
  auto op = named<CosineSimilarity>("cosine_sim", "cos");
  struct Case {
    std::string what;
    ComputationPtr a;
    ComputationPtr b;
    float cosine;
  };
  // Dense against sparse: the dot product over ids 1 and 3 is 2+4=6, the norms are sqrt(30) and
  // sqrt(2). A zero row is expected to give 0, not a division by zero.
  const std::vector<Case> cases = {
      {"orthogonal", denseInput({1, 0}), denseInput({0, 1}), 0},
      {"parallel", denseInput({1, 2}), denseInput({2, 4}), 1},
      {"no common id", sparseInput({1}, {3}, 5), sparseInput({2}, {4}, 5), 0},
      {"dense, sparse", denseInput({1, 2, 3, 4}), sparseInput({1, 3}, {1, 1}, 4),
       6 / (std::sqrt(30.0F) * std::sqrt(2.0F))},
      {"zero row", denseInput({0, 0}), denseInput({1, 1}), 0},
  };
  for (const Case& c : cases) {
    auto out = op->apply({c.a, c.b});
    forwardRow(out);
    EXPECT_NEAR(activations(out)[0], c.cosine, 1e-6F) << c.what;
  }
}

TEST(CosineSimilarityTest, GradientsIncludeTheNormTerms) {
  auto op = named<CosineSimilarity>("cosine_sim", "cos");
  // Each call covers one layout: dense with dense, dense with sparse, and sparse with sparse with
  // partial overlap.
  checkGradients(op->apply({denseInput({1, 2, -1}), denseInput({0.5F, 1, 2})}));
  // Entries the other row lacks still move the norm.
  checkGradients(op->apply({denseInput({1, 2, -1, 0.5F}), sparseInput({1, 3}, {1, 2}, 4)}));
  checkGradients(op->apply({sparseInput({0, 2, 5}, {1, -2, 3}, 8),
                            sparseInput({2, 5, 7}, {0.5F, 1, 4}, 8)}));

  // Dense row gradient changes only where the sparse row matched, plus the
  // norm term everywhere.
  auto zero = op->apply({denseInput({0, 0}), denseInput({1, 1})});
  // With one zero row, the backward pass leaves both rows' gradients exactly zero.
  forwardRow(zero);
  backwardRow(zero, {1.0F});
  EXPECT_EQ(gradients(zero->inputs()[0]), (std::vector<float>{0, 0}));
  EXPECT_EQ(gradients(zero->inputs()[1]), (std::vector<float>{0, 0}));
}

TEST(CosineSimilarityTest, ApplyArchiveAndSummary) {
  auto op = named<CosineSimilarity>("cosine_sim", "cos");
  EXPECT_EQ(messageOf([&] { op->apply({Input::make(5), Input::make(5), Input::make(5)}); }),
            "Expected CosineSimilarity op to have two inputs.");
  EXPECT_EQ(messageOf([&] { op->apply({Input::make(5), Input::make(6)}); }),
            "Cannot take cosine similarity between tensors with different dimensions.");
  // With toArchive(true), the archive still has only the two keys, as for toArchive(false) with
  // DotProduct.
  EXPECT_EQ(op->toArchive(true)->map().size(), 2U);
  auto a = Input::make(5);
  a->setName("a");
  auto b = Input::make(5);
  b->setName("b");
  auto out = op->apply({a, b});
  out->setName("c");
  std::ostringstream summary;
  op->summary(summary, out->inputs(), *out);
  EXPECT_EQ(summary.str(), "CosineSimilarity(cos): a, b -> c");
}

// --- DlrmAttention ---------------------------------------------------------------------

TEST(DlrmAttentionTest, OutputsChunkProductsThenPairProducts) {
  auto op = named<DlrmAttention>("dlrm_attention", "attn");
  const std::vector<float> x = {1, 2, 3, 4};
  // e is three chunks of 4: c0=(1,0,0,1), c1=(2,2,2,2), c2=(-1,0,1,0). The output has 3 products
  // with x and 3 pair products, 6 in all, and dim is set by this apply.
  const std::vector<float> e = {1, 0, 0, 1, 2, 2, 2, 2, -1, 0, 1, 0};
  auto out = op->applyToInputs(denseInput(x), denseInput(e));
  EXPECT_EQ(op->dim(), 6U);
  forwardRow(out);
  // x.c0, x.c1, x.c2, c0.c1, c0.c2, c1.c2
  EXPECT_EQ(activations(out), (std::vector<float>{5, 20, 2, 4, -1, 0}));
  checkGradients(out);

  // A sparse first input reads only its ids in each chunk.
  auto sparse = op->applyToInputs(sparseInput({1, 3}, {2, 1}, 4), denseInput(e));
  forwardRow(sparse);
  const std::vector<float> values = activations(sparse);
  EXPECT_EQ(std::vector<float>(values.begin(), values.begin() + 3), (std::vector<float>{1, 6, 0}));
  checkGradients(sparse);
}

TEST(DlrmAttentionTest, ApplyChecks) {
  auto op = named<DlrmAttention>("dlrm_attention", "attn");
  // 10 is not a multiple of the first input's dim 4. Both a sparse 12 and a plain Input::make(12)
  // are refused as not dense.
  EXPECT_EQ(messageOf([&] { op->applyToInputs(Input::make(4), Input::make(10, 10)); }),
            "Embedding dimension must be a multiple of the fully connected label dimension.");
  EXPECT_EQ(messageOf([&] { op->applyToInputs(Input::make(4), Input::make(12, 6)); }),
            "Expected embedding to be dense.");
  EXPECT_EQ(messageOf([&] { op->applyToInputs(Input::make(4), Input::make(12)); }),
            "Expected embedding to be dense.");
  EXPECT_EQ(messageOf([&] { op->apply({Input::make(4)}); }),
            "Expected DlrmAttention op to have two inputs.");
  // This first successful apply fixes the op at 3 chunks of 4, so a later input with 4 chunks is
  // refused.
  op->applyToInputs(Input::make(4), Input::make(12, 12));
  EXPECT_EQ(messageOf([&] { op->applyToInputs(Input::make(4), Input::make(16, 16)); }),
            "Expected DlrmAttention op to be applied to inputs yielding 3 chunks, each with "
            "dimension 4 but received inputs yielding 4 chunks with dimension 4.");

  auto single = named<DlrmAttention>("dlrm_attention", "one");
  // One chunk gives only x.c0=1*3+2*4=11 and no pair products, so dim is 1.
  auto out = single->applyToInputs(denseInput({1, 2}), denseInput({3, 4}));
  EXPECT_EQ(single->dim(), 1U);
  forwardRow(out);
  EXPECT_EQ(activations(out), (std::vector<float>{11}));

  auto f = Input::make(4);
  f->setName("fc");
  auto emb = Input::make(12, 12);
  emb->setName("emb");
  auto computation = op->applyToInputs(f, emb);
  computation->setName("out");
  std::ostringstream summary;
  op->summary(summary, computation->inputs(), *computation);
  // The expected summary text must match character for character.
  EXPECT_EQ(summary.str(),
            "DlrmAttention(attn): fc, emb) -> out[n_emb_chunks=3, emb_chunk_size=4]");
}

}  // namespace
}  // namespace velmora::kesh
