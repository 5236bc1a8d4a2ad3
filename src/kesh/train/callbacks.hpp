#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kesh/train/model.hpp"
#include "kesh/train/train_state.hpp"

namespace velmora::kesh::callbacks {

// A hook into the Trainer's loop. A train call binds it to the model, the
// call's train state and the Trainer's history; it stays bound to that model
// for life. Hooks run on the Trainer's thread between batches. Every hook
// does nothing here.
class Callback {
 public:
  Callback() = default;
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  virtual void onTrainBegin() {}
  virtual void onTrainEnd() {}
  virtual void onEpochBegin() {}
  virtual void onEpochEnd() {}
  virtual void onBatchBegin() {}
  virtual void onBatchEnd() {}
  // On update batches only: after the batch's backward pass, before the
  // parameters are updated.
  virtual void beforeUpdate() {}
  virtual ~Callback() = default;

  // Throws std::runtime_error "Cannot bind callback to new model." when the
  // callback is already bound to another model.
  void bind(const ModelPtr& model, TrainStatePtr train_state, HistoryPtr history);

  // Null until bound.
  const ModelPtr& getModel() const { return _model; }
  const TrainStatePtr& getTrainState() const { return _trainState; }
  const HistoryPtr& getHistory() const { return _history; }

 protected:
  // The bound train state; std::logic_error when unbound.
  TrainState& trainState() const;
  History& history() const;
  Model& model() const;

 private:
  ModelPtr _model;
  TrainStatePtr _trainState;
  HistoryPtr _history;
};

using CallbackPtr = std::shared_ptr<Callback>;

// The callbacks of one train call, bound at construction, driven in order.
class CallbackList {
 public:
  // Binds every callback in order (the binding error stops at the first
  // callback bound to another model).
  CallbackList(std::vector<CallbackPtr> callbacks, const ModelPtr& model,
               const TrainStatePtr& train_state, const HistoryPtr& history);

  void onTrainBegin();
  void onTrainEnd();
  void onEpochBegin();
  void onEpochEnd();
  void onBatchBegin();
  void onBatchEnd();
  void beforeUpdate();

 private:
  std::vector<CallbackPtr> _callbacks;
};

// Sets the learning rate at every epoch begin (or every batch begin, with
// batch-level steps) from getNextLR. Epoch steps count this scheduler's
// epochs from 0; batch steps count batches from 0 within each epoch.
class LearningRateScheduler : public Callback {
 public:
  explicit LearningRateScheduler(bool batch_level_steps) : _batchLevelSteps(batch_level_steps) {}

  void onEpochBegin() override;
  void onBatchBegin() override;

  virtual float getNextLR(float current_learning_rate, uint32_t step) = 0;

 private:
  uint32_t _epoch = 0;
  uint32_t _batch = 0;
  bool _batchLevelSteps;
};

// From start_factor * r to end_factor * r over total_iters steps, r being
// the rate at step 0; unchanged afterwards.
class LinearSchedule final : public LearningRateScheduler {
 public:
  LinearSchedule(float start_factor, float end_factor, uint32_t total_iters,
                 bool batch_level_steps);

  float getNextLR(float current_learning_rate, uint32_t step) final;

 private:
  float _startFactor;
  float _endFactor;
  float _increment = 0;
  uint32_t _totalIters;
};

// Multiplies the rate by gamma at each milestone step.
class MultiStepLR final : public LearningRateScheduler {
 public:
  MultiStepLR(float gamma, std::vector<uint32_t> milestones, bool batch_level_steps);

  float getNextLR(float current_learning_rate, uint32_t step) final;

 private:
  float _gamma;
  std::vector<uint32_t> _milestones;
};

// A linear warm-up from min to max (once), then cosine periods from max to
// min whose length grows by the scaling factor at each restart. Ignores the
// rate and step it is given.
class CosineAnnealingWarmRestart final : public LearningRateScheduler {
 public:
  // Throws std::invalid_argument unless max > min and both the period and
  // the scaling factor are nonzero.
  CosineAnnealingWarmRestart(float min_lr, float max_lr, uint32_t steps_until_restart,
                             uint32_t linear_warmup_steps,
                             uint32_t steps_until_restart_scaling_factor,
                             bool batch_level_steps);

  float getNextLR(float current_learning_rate, uint32_t step) final;

 private:
  float _minLR;
  float _maxLR;
  uint32_t _stepsSinceRestart = 0;
  uint32_t _stepsUntilRestart;
  uint32_t _scalingFactor;
  uint32_t _warmupSteps;
};

// Decays the rate when a metric of the history has not improved for
// `patience` epochs; appends the rate to history["learning_rate"] each epoch.
class ReduceLROnPlateau final : public Callback {
 public:
  ReduceLROnPlateau(std::string metric, uint32_t patience, uint32_t cooldown,
                    float decay_factor, float threshold, bool relative_threshold, bool maximize,
                    float min_lr);

  void onEpochEnd() final;

 private:
  bool improved(float value) const;

  std::string _metric;
  uint32_t _patience;
  uint32_t _cooldown;
  float _decayFactor;
  float _threshold;
  bool _relativeThreshold;
  bool _maximize;
  float _minLR;
  uint32_t _patienceLeft;
  uint32_t _cooldownLeft;
  float _best;
};

// Stops training once a metric of the history reaches the threshold (at
// least it when maximizing, at most it otherwise).
class Overfitting final : public Callback {
 public:
  Overfitting(std::string metric, float threshold, bool freeze_hash_tables, bool maximize);

  void onTrainBegin() final;
  void onEpochEnd() final;

 private:
  std::string _metric;
  float _threshold;
  bool _maximize;
  bool _freezeHashTables;
};

// Calls its function at an epoch end once training has been stopped.
class LambdaOnStoppedCallback final : public Callback {
 public:
  explicit LambdaOnStoppedCallback(std::function<void()> on_stopped)
      : _onStopped(std::move(on_stopped)) {}

  void onEpochEnd() final;

 private:
  std::function<void()> _onStopped;
};

}  // namespace velmora::kesh::callbacks
