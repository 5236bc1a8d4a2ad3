// The op, loss and optimizer factories, and every op type saved and rebuilt
// inside a model.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "archive/archive.hpp"
#include "kesh/nn/activation_ops.hpp"
#include "kesh/nn/concatenate.hpp"
#include "kesh/nn/dot_product.hpp"
#include "kesh/nn/embedding.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/layer_norm.hpp"
#include "kesh/nn/patch_ops.hpp"
#include "kesh/nn/robez.hpp"
#include "kesh/nn/switch.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/nn/weighted_sum.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/contrastive_loss.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/model.hpp"
#include "kesh/train/optimizer.hpp"
#include "support/test_support.hpp"

namespace velmora::kesh {
namespace {

using velmora::testing::messageOf;
using velmora::testing::roundTrip;

// An op archive with only a name and a type; cases whose archive constructors read further fields
// add them to this map.
ar::ArchivePtr bareOp(const std::string& type, const std::string& name) {
  auto map = ar::Map::make();
  map->set("name", ar::Value<std::string>::make(name));
  map->set("type", ar::Value<std::string>::make(type));
  return map;
}

OpPtr opFromArchive(const std::string& type, const std::string& name) {
  return Op::fromArchive(*bareOp(type, name));
}

// Every case ends in a 3-class softmax head, matching the 3-class labels from labelBatch, because
// buildModel sizes its label Input from the output dimension.
std::shared_ptr<FullyConnected> head(uint32_t input_dim) {
  return FullyConnected::make(3, input_dim, 1.0F, "softmax", nullptr, true, 4, 100);
}

struct InputShape {
  uint32_t dim;
  // nonzeros equal to dim makes batchFor build dense rows.
  uint32_t nonzeros;  // below dim: sparse rows
};

// Rows for every input: distinct ids per sparse row, values from a fixed
// pattern.
std::vector<TensorPtr> batchFor(const std::vector<InputShape>& shapes, uint32_t rows,
                                uint32_t salt) {
  std::vector<TensorPtr> tensors;
  for (const InputShape& shape : shapes) {
    std::vector<uint32_t> ids;
    std::vector<float> values;
    for (uint32_t r = 0; r < rows; r++) {
      for (uint32_t j = 0; j < shape.nonzeros; j++) {
        // Ids in a row are spaced dim / nonzeros apart, which keeps them distinct. For dim 10,
        // nonzeros 3, r = 1 and salt 0 they are 1, 4 and 7.
        ids.push_back((r + salt + j * (shape.dim / shape.nonzeros)) % shape.dim);
        // (r·7 + j·3 + salt) % 9 runs from 0 to 8, so values lie in steps of 0.25 from -1.0 to
        // 1.0.
        values.push_back(0.25F * static_cast<float>((r * 7 + j * 3 + salt) % 9) - 1.0F);
      }
    }
    const bool dense = shape.nonzeros == shape.dim;
    // Dense rows are passed without an id array.
    tensors.push_back(Tensor::fromArray(dense ? nullptr : ids.data(), values.data(), rows,
                                        shape.dim, shape.nonzeros, true));
  }
  return tensors;
}

struct OpCase {
  std::string type;  // of ops[0]
  std::vector<InputShape> inputs;
  std::function<std::vector<OpPtr>()> makeOps;
  // The model output over `inputs`, from ops made by makeOps (or loaded).
  std::function<ComputationPtr(const std::vector<OpPtr>&, const ComputationList&)> apply;
};

// One case per op type, 14 in all. unary and binary feed the inputs to ops[0] and its output to
// the head in ops[1].
std::vector<OpCase> opCases() {
  auto unary = [](const std::vector<OpPtr>& ops, const ComputationList& in) {
    return ops[1]->apply({ops[0]->apply({in[0]})});
  };
  auto binary = [](const std::vector<OpPtr>& ops, const ComputationList& in) {
    return ops[1]->apply({ops[0]->apply({in[0], in[1]})});
  };
  // quantile_mixing is built from a hand-made archive holding output_dim 0, window_size 4 and frac
  // 0.5.
  auto quantileArchive = bareOp("quantile_mixing", "mix");
  std::dynamic_pointer_cast<ar::Map>(quantileArchive)
      ->set("output_dim", ar::Value<uint64_t>::make(0));
  std::dynamic_pointer_cast<ar::Map>(quantileArchive)
      ->set("window_size", ar::Value<uint64_t>::make(4));
  std::dynamic_pointer_cast<ar::Map>(quantileArchive)->set("frac", ar::Value<float>::make(0.5F));

  return {
      {"activation", {{5, 5}}, [] { return std::vector<OpPtr>{Tanh::make(), head(5)}; }, unary},
      {"concat",
       {{4, 4}, {5, 2}},
       [] { return std::vector<OpPtr>{Concatenate::make(), head(9)}; },
       binary},
      {"cosine_sim",
       {{4, 4}, {4, 4}},
       [] { return std::vector<OpPtr>{opFromArchive("cosine_sim", "cos"), head(1)}; },
       binary},
      {"dlrm_attention",
       {{4, 4}, {12, 12}},
       [] { return std::vector<OpPtr>{opFromArchive("dlrm_attention", "dlrm"), head(6)}; },
       binary},
      {"dot_product",
       {{4, 4}, {4, 2}},
       [] { return std::vector<OpPtr>{opFromArchive("dot_product", "dot"), head(1)}; },
       binary},
      {"emb",
       {{10, 3}},
       [] { return std::vector<OpPtr>{Embedding::make(6, 10, "relu", true), head(6)}; },
       unary},
      {"fc",
       {{5, 5}},
       [] {
         return std::vector<OpPtr>{
             FullyConnected::make(4, 5, 1.0F, "tanh", nullptr, true, 4, 100), head(4)};
       },
       unary},
      {"layer_norm", {{5, 5}}, [] { return std::vector<OpPtr>{LayerNorm::make(), head(5)}; },
       unary},
      {"patch_emb",
       {{6, 6}},
       [] {
         return std::vector<OpPtr>{
             PatchEmbedding::make(4, 2, 3, 1.0F, "relu", nullptr, true, 4, 100), head(12)};
       },
       unary},
      {"patch_sum", {{6, 6}}, [] { return std::vector<OpPtr>{PatchSum::make(3, 2), head(2)}; },
       unary},
      {"robez",
       {{100, 3}},
       [] {
         return std::vector<OpPtr>{RobeZ::make(2, 4, 8, "avg", std::nullopt, 4, 21), head(8)};
       },
       unary},
      {"switch",
       {{2, 1}, {5, 5}},
       [] {
         // The switch archive lists two head archives under fc_ops; the switch is the only op, and
         // its output goes straight to the loss.
         auto map = bareOp("switch", "router");
         auto list = ar::List::make({});
         for (int i = 0; i < 2; i++) {
           list->append(head(5)->toArchive(false));
         }
         std::dynamic_pointer_cast<ar::Map>(map)->set("fc_ops", list);
         // Only the switch archive is passed through roundTrip before it is loaded.
         return std::vector<OpPtr>{Op::fromArchive(*roundTrip(map))};
       },
       [](const std::vector<OpPtr>& ops, const ComputationList& in) {
         return ops[0]->apply({in[0], in[1]});
       }},
      {"weighted_sum",
       {{6, 6}},
       [] { return std::vector<OpPtr>{WeightedSum::make(2, 3), head(3)}; },
       unary},
      {"quantile_mixing",
       {{8, 8}},
       [quantileArchive] {
         return std::vector<OpPtr>{Op::fromArchive(*quantileArchive), head(8)};
       },
       unary},
  };
}

// Fresh Inputs are made for each call, since a computation named by one model cannot be reused by
// another.
std::pair<ModelPtr, ComputationList> buildModel(const OpCase& c, const std::vector<OpPtr>& ops) {
  ComputationList inputs;
  for (const InputShape& shape : c.inputs) {
    inputs.push_back(Input::make(shape.dim, shape.nonzeros));
  }
  auto out = c.apply(ops, inputs);
  auto labels = Input::make(out->dim());
  auto model = Model::make(inputs, {out}, {CategoricalCrossEntropy::make(out, labels)});
  return {model, inputs};
}

TensorPtr labelBatch(uint32_t rows) {
  std::vector<uint32_t> ids;
  std::vector<float> ones(rows, 1.0F);
  for (uint32_t r = 0; r < rows; r++) {
    // Labels cycle through classes 0, 1 and 2.
    ids.push_back(r % 3);
  }
  return Tensor::fromArray(ids.data(), ones.data(), rows, 3, 1, false);
}

// For each op type: train two steps, save and reload every op, check its dynamic type, name and
// type string, rebuild the model, compare outputs bitwise in dense and sparse mode, then train
// both models on one more batch and compare gradients.
TEST(OpFactoryTest, EveryOpTypeRoundTripsInsideAModel) {
  const std::vector<OpCase> cases = opCases();
  ASSERT_EQ(cases.size(), 14U);
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.type);
    const std::vector<OpPtr> ops = c.makeOps();
    auto [model, inputs] = buildModel(c, ops);
    for (uint32_t step = 0; step < 2; step++) {
      model->trainOnBatch(batchFor(c.inputs, 6, step), {labelBatch(6)});
      model->updateParameters(0.05F);
    }

    std::vector<OpPtr> loaded;
    for (const OpPtr& op : ops) {
      auto archive = roundTrip(op->toArchive(true));
      loaded.push_back(Op::fromArchive(*archive));
      // typeid on the dereferenced pointer compares dynamic types, so a loaded op of the wrong
      // subclass fails here.
      EXPECT_EQ(typeid(*loaded.back()), typeid(*op));
      EXPECT_EQ(loaded.back()->name(), op->name());
    }
    EXPECT_EQ(ops[0]->toArchive(false)->getAs<std::string>("type"), c.type);
    auto [rebuilt, newInputs] = buildModel(c, loaded);

    for (bool useSparsity : {false, true}) {
      const auto batch = batchFor(c.inputs, 5, 11);
      const TensorPtr expected = model->forward(batch, useSparsity)[0];
      const TensorPtr actual = rebuilt->forward(batch, useSparsity)[0];
      for (uint32_t r = 0; r < 5; r++) {
        const KeshVector& e = expected->getVector(r);
        const KeshVector& a = actual->getVector(r);
        ASSERT_EQ(a.len, e.len);
        EXPECT_EQ(std::memcmp(a.activations, e.activations, e.len * sizeof(float)), 0) << r;
      }
    }

    // Training goes on as before (gradient sums of parallel rows may differ
    // in the last bits: their order is not fixed).
    model->trainOnBatch(batchFor(c.inputs, 6, 5), {labelBatch(6)});
    // Both models get the same batch (salt 5) and the same labels, so their gradients can be
    // compared.
    rebuilt->trainOnBatch(batchFor(c.inputs, 6, 5), {labelBatch(6)});
    const std::vector<float> expected = model->getFlattenedGradients();
    const std::vector<float> actual = rebuilt->getFlattenedGradients();
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
      // Relative tolerance, e.g. 1e-5 × 3 for a gradient of 2.
      EXPECT_NEAR(actual[i], expected[i], 1e-5F * (1 + std::abs(expected[i]))) << i;
    }
  }
}

TEST(OpFactoryTest, UnknownTypesAreRefused) {
  // Type matching is exact: case, a trailing space and the empty string are all refused.
  for (const std::string type : {"FC", "fc ", "Concat", "maxpool", ""}) {
    EXPECT_EQ(messageOf([&] { Op::fromArchive(*bareOp(type, "x")); }),
              "Invalid op type '" + type + "'.");
  }
  auto noType = ar::Map::make();
  noType->set("name", ar::Value<std::string>::make("x"));
  // Without a type key the lookup throws std::out_of_range rather than the invalid-type message.
  EXPECT_THROW(Op::fromArchive(*noType), std::out_of_range);

  // Each archive constructor checks its own type.
  auto archive = bareOp("concat", "x");
  EXPECT_EQ(messageOf([&] { DotProduct::fromArchive(*archive); }),
            "Expected op type 'dot_product' but received type 'concat'.");

  // The unary + turns each captureless lambda into a plain function pointer, so both can share one
  // initializer list.
  for (auto fromArchive : {+[](const ar::Archive& a) { Optimizer::fromArchive(a); },
                           +[](const ar::Archive& a) { OptimizerFactory::fromArchive(a); }}) {
    auto optimizer = ar::Map::make();
    optimizer->set("type", ar::Value<std::string>::make("x"));
    EXPECT_EQ(messageOf([&] { fromArchive(*optimizer); }),
              "Invalid optimizer type specifier 'x' in fromArchive.");
  }
}

// --- Losses -------------------------------------------------------------------------------

ComputationPtr rowComputation(const std::string& name, const std::vector<float>& values) {
  // A named Input holding a single dense row of the given values, so losses can be evaluated
  // without a model.
  auto computation = Input::make(static_cast<uint32_t>(values.size()));
  computation->setName(name);
  computation->setTensor(Tensor::fromArray(nullptr, values.data(), 1,
                                           static_cast<uint32_t>(values.size()), values.size(),
                                           true));
  return computation;
}

std::vector<float> gradientsOf(const ComputationPtr& computation) {
  const KeshVector& row = computation->tensor()->getVector(0);
  return {row.gradients, row.gradients + row.len};
}

TEST(EuclideanContrastiveTest, LossAndGradientsByLabel) {
  struct Case {
    float label;
    float loss;
    std::vector<float> aGradients;
  };
  // a and b are 5 apart (3-4-5 triangle) with cutoff 10; label 1 expects loss 12.5 and a's
  // gradients (3, 4), label 0 expects loss 25 and (-3, -4).
  for (const Case& c : {Case{1, 12.5F, {3, 4}}, Case{0, 25, {-3, -4}}}) {
    auto a = rowComputation("a", {0, 0});
    auto b = rowComputation("b", {3, 4});
    auto labels = rowComputation("y", {c.label});
    auto loss = EuclideanContrastive::make(a, b, labels, 10);
    EXPECT_FLOAT_EQ(loss->loss(0), c.loss);
    loss->gradients(0, 1);
    EXPECT_EQ(gradientsOf(a), c.aGradients);
    // b's gradients are always the negation of a's.
    EXPECT_EQ(gradientsOf(b), (std::vector<float>{-c.aGradients[0], -c.aGradients[1]}));
  }

  // Beyond the cutoff a dissimilar pair costs nothing; identical outputs
  // cost nothing and get no gradient.
  auto far = EuclideanContrastive::make(rowComputation("a", {0, 0}), rowComputation("b", {30, 40}),
                                        rowComputation("y", {0}), 10);
  // The pair is 50 apart, beyond the cutoff of 10.
  EXPECT_EQ(far->loss(0), 0.0F);
  auto same = rowComputation("a", {1, 2});
  auto loss = EuclideanContrastive::make(same, rowComputation("b", {1, 2}),
                                         rowComputation("y", {1}), 10);
  EXPECT_EQ(loss->loss(0), 0.0F);
  // a's gradients are preset to 0.5; the check after gradients() expects them to stay 0.5.
  std::fill(same->tensor()->getVector(0).gradients, same->tensor()->getVector(0).gradients + 2,
            0.5F);
  loss->gradients(0, 1);
  EXPECT_EQ(gradientsOf(same), (std::vector<float>{0.5F, 0.5F}));
}

TEST(EuclideanContrastiveTest, ConstructorChecksAndArchive) {
  auto a = rowComputation("tensor_1", {0, 0});
  auto b = rowComputation("tensor_2", {3, 4});
  auto y = rowComputation("tensor_3", {1});
  // A cutoff of 0 is refused.
  EXPECT_EQ(messageOf([&] { EuclideanContrastive::make(a, b, y, 0); }),
            "The cutoff margin for the distance between dissimilar points must be greater than "
            "0.");
  EXPECT_EQ(messageOf([&] { EuclideanContrastive::make(a, b, rowComputation("l", {1, 0}), 1); }),
            "The dimension of the labels for contrastive loss must equal 1, but found labels with "
            "dimension 2");
  EXPECT_EQ(messageOf([&] {
              EuclideanContrastive::make(rowComputation("x", std::vector<float>(8)),
                                         rowComputation("z", std::vector<float>(16)), y, 1);
            }),
            "The dimension of the both outputs for contrastive loss must be the same, but found "
            "output 1 with dimension 8 and output 2 with dimension 16");

  auto loss = EuclideanContrastive::make(a, b, y, 2.5F);
  auto archive = roundTrip(loss->toArchive());
  // The round-tripped loss archive holds exactly 5 entries.
  EXPECT_EQ(archive->map().size(), 5U);
  // The loaded loss finds its computations by name in this map, so the names tensor_1 to tensor_3
  // given above must match the ones stored in the archive.
  const ComputationMap computations = {{"tensor_1", a}, {"tensor_2", b}, {"tensor_3", y}};
  auto loaded = Loss::fromArchive(*archive, computations);
  ASSERT_NE(std::dynamic_pointer_cast<EuclideanContrastive>(loaded), nullptr);
  EXPECT_EQ(loaded->outputsUsed(), (ComputationList{a, b}));
  EXPECT_EQ(loaded->labels(), (ComputationList{y}));
  EXPECT_EQ(std::dynamic_pointer_cast<EuclideanContrastive>(loaded)->cutoff(), 2.5F);
}

TEST(ExternalLossTest, CopiesTheGivenGradients) {
  auto out = rowComputation("tensor_1", {1, 2, 3});
  auto external = rowComputation("tensor_2", {0.5F, -1, 2});
  auto loss = ExternalLoss::make(out, external);
  // With batch size 1, the external row is copied into out's gradients unchanged.
  loss->gradients(0, 1);
  EXPECT_EQ(gradientsOf(out), (std::vector<float>{0.5F, -1, 2}));
  EXPECT_EQ(messageOf([&] { loss->loss(0); }), "Cannot compute loss for external loss function.");
  // A batch size of 4 does not match the single row of the external tensor.
  EXPECT_EQ(messageOf([&] { loss->gradients(0, 4); }),
            "Mismatched batch size between outputs and external gradients.");

  // A sparse output with three active neurons and a dense external row.
  auto sparseOut = Input::make(10, 3);
  std::vector<uint32_t> ids = {1, 5, 7};
  std::vector<float> values = {1, 1, 1};
  sparseOut->setTensor(Tensor::fromArray(ids.data(), values.data(), 1, 10, 3, true));
  auto denseExternal = rowComputation("g", {1, 2, 3});
  // A sparse output with 3 active neurons cannot take a dense external row of 3 values.
  EXPECT_EQ(messageOf([&] { ExternalLoss::make(sparseOut, denseExternal)->gradients(0, 1); }),
            "Expected size and sparsity of external gradient to match that of the output.");

  // A sparse external row is copied by position, whatever its ids.
  auto sparseExternal = Input::make(10, 3);
  std::vector<uint32_t> otherIds = {0, 2, 9};
  std::vector<float> given = {4, 5, 6};
  sparseExternal->setTensor(Tensor::fromArray(otherIds.data(), given.data(), 1, 10, 3, true));
  // The external ids 0, 2 and 9 differ from the output's 1, 5 and 7, yet the values are copied in
  // order.
  ExternalLoss::make(sparseOut, sparseExternal)->gradients(0, 1);
  EXPECT_EQ(gradientsOf(sparseOut), given);

  auto archive = roundTrip(loss->toArchive());
  EXPECT_EQ(archive->getAs<std::string>("type"), "external_loss");
  // The loss is rebuilt from computations looked up by name; the external gradient computation is
  // reported as its label.
  auto loaded = Loss::fromArchive(*archive, {{"tensor_1", out}, {"tensor_2", external}});
  EXPECT_EQ(loaded->outputsUsed(), (ComputationList{out}));
  EXPECT_EQ(loaded->labels(), (ComputationList{external}));
}

}  // namespace
}  // namespace velmora::kesh
