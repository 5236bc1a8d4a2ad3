#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "kesh/seismic/seismic_base.hpp"
#include "kesh/train/callbacks.hpp"

namespace velmora::kesh::seismic {

// A training callback that saves a seismic model into a directory every
// `interval` parameter updates, as "step_" + the model's train-step count
// (after updates interval - 1, 2 x interval - 1, ...). The directory is not
// created; a missing one fails the training at the first snapshot.
class Checkpoint final : public callbacks::Callback {
 public:
  // Throws std::invalid_argument for an empty model or an interval of 0.
  Checkpoint(std::shared_ptr<SeismicBase> seismic_model, const std::string& checkpoint_dir,
             uint64_t interval);

  void onBatchEnd() final;

  // The snapshot file for the bound model's current train-step count.
  std::string checkpointPath() const;

 private:
  std::shared_ptr<SeismicBase> _seismicModel;
  std::filesystem::path _checkpointDir;
  uint64_t _interval;
};

}  // namespace velmora::kesh::seismic
