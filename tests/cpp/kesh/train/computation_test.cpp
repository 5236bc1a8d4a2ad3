/*
 * Tests how a computation allocates its output tensor, how it accepts a tensor set from outside,
 * and how names are given to it. `allocate` picks sparse or dense storage from the caller's
 * request and the op's sparsity. `setTensor` needs the computation's name for its error message
 * before it compares dimensions. Names are set once, by the model, and `inputNames` reads the
 * names of the inputs.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/sampling_config.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"
#include "support/test_support.hpp"

namespace velmora::kesh {
namespace {

using velmora::testing::messageOf;

// Both layers have 20 neurons over the same 8-wide input. One keeps a quarter of its neurons
// active and has a sampling config; the other is fully dense with none.
TEST(ComputationTest, AllocatesSparseOnlyWhenAskedAndUseful) {
  auto input = Input::make(8);
  auto sparse = FullyConnected::make(20, 8, 0.25F, "relu",
                                     std::make_shared<RandomSamplingConfig>(), true, 1, 1)
                    ->apply({input});
  auto dense = FullyConnected::make(20, 8, 1.0F, "relu", nullptr, true, 1, 1)->apply({input});
  struct Case {
    ComputationPtr computation;
    bool useSparsity;
    bool expectSparse;
  };
  for (const Case& c : {Case{sparse, true, true}, Case{sparse, false, false},
                        Case{dense, true, false}, Case{dense, false, false}}) {
    // Sparse storage is used only when sparsity is requested and the op is sparse. In that case
    // each row holds 20 × 0.25 = 5 active neurons; otherwise every row holds all 20.
    c.computation->allocate(3, c.useSparsity);
    const auto& tensor = c.computation->tensor();
    ASSERT_NE(tensor, nullptr);
    EXPECT_EQ(tensor->batchSize(), 3U);
    EXPECT_EQ(tensor->getVector(0).isDense(), !c.expectSparse);
    EXPECT_EQ(tensor->getVector(2).len, c.expectSparse ? 5U : 20U);
    // Gradients are allocated with the activations in every case.
    EXPECT_NE(tensor->getVector(1).gradients, nullptr);
  }
  // An input made without a nonzero count cannot size sparse rows, so a sparse allocation is
  // refused.
  EXPECT_EQ(messageOf([&] { input->allocate(2, true); }),
            "Cannot allocate tensor for computation with unknown number of nonzeros.");
}

TEST(ComputationTest, SetTensorChecksDimOnly) {
  auto input = Input::make(5);
  // While the computation is unnamed, building the dimension error needs its name, so the
  // name-access error comes first.
  EXPECT_EQ(messageOf([&] { input->setTensor(Tensor::dense(2, 4)); }),
            "Attempted to access name of unnamed computation.");
  input->setName("tensor_9");
  EXPECT_EQ(messageOf([&] { input->setTensor(Tensor::dense(2, 4)); }),
            "Cannot set tensor with dimension 4 to computation with output dim 5. Op: " +
                input->op()->name() + " Computation: tensor_9");
  // A batch size of 7 is accepted, because only the dimension, 5, has to match.
  auto tensor = Tensor::dense(7, 5);
  input->setTensor(tensor);
  EXPECT_EQ(input->tensor(), tensor);
}

TEST(ComputationTest, NamesAreGivenOnce) {
  auto input = Input::make(5);
  auto output = FullyConnected::make(3, 5, 1.0F, "relu", nullptr, true, 1, 1)->apply({input});
  EXPECT_EQ(messageOf([&] { output->name(); }), "Attempted to access name of unnamed computation.");
  output->setName("tensor_2");
  // `inputNames` fails while any input is still unnamed, even after the output itself has a name.
  EXPECT_EQ(messageOf([&] { output->inputNames(); }),
            "Attempted to access name of unnamed computation.");
  input->setName("tensor_1");
  EXPECT_EQ(output->inputNames(), std::vector<std::string>{"tensor_1"});
  // Giving a name a second time is refused, even when it is the same name.
  EXPECT_EQ(messageOf([&] { output->setName("tensor_2"); }),
            "Computations should only be named by the model, and computations should not be "
            "reused between models.");
  EXPECT_EQ(output->dim(), 3U);
}

}  // namespace
}  // namespace velmora::kesh
