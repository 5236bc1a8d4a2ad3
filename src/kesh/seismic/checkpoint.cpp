/*
 * Snapshots a seismic model at regular train-step counts during training. The constructor refuses
 * an empty model or a zero interval, onBatchEnd decides from the model's train-step count whether
 * this batch is a save point, and checkpointPath names the file after that same count.
 */
#include "kesh/seismic/checkpoint.hpp"

#include <stdexcept>
#include <utility>

namespace velmora::kesh::seismic {

Checkpoint::Checkpoint(std::shared_ptr<SeismicBase> seismic_model,
                       const std::string& checkpoint_dir, uint64_t interval)
    : _seismicModel(std::move(seismic_model)), _checkpointDir(checkpoint_dir), _interval(interval) {
  if (!_seismicModel) {
    throw std::invalid_argument("Expected a seismic model to checkpoint, but none was given.");
  }
  if (_interval == 0) {
    throw std::invalid_argument("Expected the checkpoint interval to be at least 1, but it is 0.");
  }
}

void Checkpoint::onBatchEnd() {
  const uint64_t count = model().trainSteps();
  // With interval 3, saves happen at counts 2, 5, 8 and so on; with interval 1, after every batch.
  if (count % _interval != _interval - 1) {
    return;
  }
  _seismicModel->save(checkpointPath());
}

std::string Checkpoint::checkpointPath() const {
  return (_checkpointDir / ("step_" + std::to_string(model().trainSteps()))).string();
}

}  // namespace velmora::kesh::seismic
