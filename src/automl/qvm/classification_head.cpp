/*
 * Checks at construction that an embedding feeds a sigmoid fully connected layer of the same
 * width. It then scores a batch in two steps: each row is embedded in parallel into one row-major
 * matrix, and the output layer is applied once as a matrix multiply, bias add and elementwise
 * sigmoid. All of this is written straight into the result tensor's dense activation buffer.
 */
#include "automl/qvm/classification_head.hpp"

#include <Eigen/Core>

#include <stdexcept>
#include <vector>

#include "module/parallel.hpp"

namespace velmora::automl::qvm {

namespace {

using RowMajorMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

}  // namespace

ClassificationHead::ClassificationHead(std::shared_ptr<kesh::Embedding> embedding,
                                       std::shared_ptr<kesh::FullyConnected> output)
    : _embedding(std::move(embedding)), _output(std::move(output)) {
  if (!_embedding || !_output) {
    throw std::invalid_argument("A classification head needs an embedding and an output layer.");
  }
  if (_output->inputDim() != _embedding->dim()) {
    throw std::invalid_argument("Embedding dim must match input dim to classification head.");
  }
  if (_output->kernel()->activation() != kesh::ActivationFunction::Sigmoid) {
    throw std::invalid_argument("Unsupported output activation function.");
  }
}

kesh::TensorPtr ClassificationHead::predict(const kesh::Tensor& inputs) const {
  const auto rows = static_cast<Eigen::Index>(inputs.batchSize());
  const auto embedding_dim = static_cast<Eigen::Index>(_embedding->dim());
  const auto output_dim = static_cast<Eigen::Index>(_output->dim());

  RowMajorMatrix embeddings(rows, embedding_dim);
  parallelFor(Eigen::Index{0}, rows, [&](Eigen::Index row) {
    _embedding->forward(inputs.getVector(static_cast<size_t>(row)), embeddings.row(row).data());
  });

  // The views are taken now, over the layer's current arrays.
  auto& kernel = *_output->kernel();
  // The kernel's weights are read as output_dim x embedding_dim, so the multiply uses their
  // transpose. For example, 3 rows of 64-wide embeddings times the transpose of a 10 x 64 map give
  // a 3 x 10 score matrix.
  const Eigen::Map<const RowMajorMatrix> weights(kernel.weights().data(), output_dim,
                                                 embedding_dim);
  const Eigen::Map<const Eigen::RowVectorXf> biases(kernel.biases().data(), output_dim);

  auto result = kesh::Tensor::dense(inputs.batchSize(), _output->dim());
  Eigen::Map<RowMajorMatrix> scores(result->activationsPtr(), rows, output_dim);
  scores.noalias() = embeddings * weights.transpose();
  scores.rowwise() += biases;
  // Sigmoid as 1 / (1 + e^-x), overwriting the raw scores in the result.
  scores = (1.0F + (-scores.array()).exp()).inverse().matrix();
  return result;
}

}  // namespace velmora::automl::qvm
