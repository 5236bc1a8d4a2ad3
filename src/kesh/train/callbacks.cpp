/*
 * Implements the training hooks: binding a callback to a model, train state and history; a list
 * that runs each hook over its callbacks in order; three learning-rate schedules; and three
 * callbacks driven by the history's metrics. Constructing a CallbackList binds every callback, and
 * its hook methods are then called. A callback reaches shared state only through the bound
 * pointers, whose accessors throw while unbound. Schedules keep their own step counters and set
 * the rate through TrainState::updateLearningRate. The metric callbacks read the last value
 * recorded for their metric at each epoch end.
 */
#include "kesh/train/callbacks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace velmora::kesh::callbacks {

// --- Callback ------------------------------------------------------------------

void Callback::bind(const ModelPtr& model, TrainStatePtr train_state, HistoryPtr history) {
  // Rebinding to the same model is allowed, and each bind replaces the train state and history, so
  // one callback can serve several train calls on that model.
  if (_model && _model != model) {
    throw std::runtime_error("Cannot bind callback to new model.");
  }
  _model = model;
  _trainState = std::move(train_state);
  _history = std::move(history);
}

TrainState& Callback::trainState() const {
  if (!_trainState) {
    throw std::logic_error("Callback is not bound to a train call.");
  }
  return *_trainState;
}

History& Callback::history() const {
  if (!_history) {
    throw std::logic_error("Callback is not bound to a train call.");
  }
  return *_history;
}

Model& Callback::model() const {
  if (!_model) {
    throw std::logic_error("Callback is not bound to a model.");
  }
  return *_model;
}

// Binding happens in vector order, so when a null entry throws, the callbacks before it are
// already bound.
CallbackList::CallbackList(std::vector<CallbackPtr> callbacks, const ModelPtr& model,
                           const TrainStatePtr& train_state, const HistoryPtr& history)
    : _callbacks(std::move(callbacks)) {
  for (const auto& callback : _callbacks) {
    if (!callback) {
      throw std::invalid_argument("Cannot train with a null callback.");
    }
    callback->bind(model, train_state, history);
  }
}

// Each dispatcher below calls the callbacks in vector order, so a callback sees state changed
// earlier in the same hook by callbacks placed before it.
void CallbackList::onTrainBegin() {
  for (const auto& callback : _callbacks) {
    callback->onTrainBegin();
  }
}

void CallbackList::onTrainEnd() {
  for (const auto& callback : _callbacks) {
    callback->onTrainEnd();
  }
}

void CallbackList::onEpochBegin() {
  for (const auto& callback : _callbacks) {
    callback->onEpochBegin();
  }
}

void CallbackList::onEpochEnd() {
  for (const auto& callback : _callbacks) {
    callback->onEpochEnd();
  }
}

void CallbackList::onBatchBegin() {
  for (const auto& callback : _callbacks) {
    callback->onBatchBegin();
  }
}

void CallbackList::onBatchEnd() {
  for (const auto& callback : _callbacks) {
    callback->onBatchEnd();
  }
}

void CallbackList::beforeUpdate() {
  for (const auto& callback : _callbacks) {
    callback->beforeUpdate();
  }
}

// --- Schedules ---------------------------------------------------------------

void LearningRateScheduler::onEpochBegin() {
  // The batch counter restarts here, so batch-level steps count from 0 in every epoch.
  _batch = 0;
  if (!_batchLevelSteps) {
    TrainState& state = trainState();
    // The step is taken before the increment, so the first epoch is step 0.
    state.updateLearningRate(getNextLR(state.learningRate(), _epoch));
  }
  _epoch++;
}

void LearningRateScheduler::onBatchBegin() {
  if (_batchLevelSteps) {
    TrainState& state = trainState();
    state.updateLearningRate(getNextLR(state.learningRate(), _batch));
  }
  _batch++;
}

LinearSchedule::LinearSchedule(float start_factor, float end_factor, uint32_t total_iters,
                               bool batch_level_steps)
    : LearningRateScheduler(batch_level_steps),
      _startFactor(start_factor),
      _endFactor(end_factor),
      _totalIters(total_iters) {}

float LinearSchedule::getNextLR(float current_learning_rate, uint32_t step) {
  if (step == 0) {
    // The increment is fixed from the rate seen at step 0. Example: start 1, end 0.5, total_iters
    // 4, rate 0.1 gives increment -0.0125 and rates 0.1, 0.0875, 0.075, 0.0625, 0.05. From step 5
    // on the rate stays 0.05. With batch-level steps, step 0 recurs at each epoch's first batch,
    // so the ramp restarts from the rate current then.
    _increment = (_endFactor - _startFactor) * current_learning_rate /
                 static_cast<float>(_totalIters);
    return _startFactor * current_learning_rate;
  }
  if (step > _totalIters) {
    return current_learning_rate;
  }
  return current_learning_rate + _increment;
}

MultiStepLR::MultiStepLR(float gamma, std::vector<uint32_t> milestones, bool batch_level_steps)
    : LearningRateScheduler(batch_level_steps), _gamma(gamma), _milestones(std::move(milestones)) {}

float MultiStepLR::getNextLR(float current_learning_rate, uint32_t step) {
  // A step listed more than once still multiplies only once. Example: gamma 0.1, milestones {2,
  // 5}, rate 1 gives 0.1 from step 2 and 0.01 from step 5.
  if (std::find(_milestones.begin(), _milestones.end(), step) != _milestones.end()) {
    return current_learning_rate * _gamma;
  }
  return current_learning_rate;
}

CosineAnnealingWarmRestart::CosineAnnealingWarmRestart(float min_lr, float max_lr,
                                                       uint32_t steps_until_restart,
                                                       uint32_t linear_warmup_steps,
                                                       uint32_t steps_until_restart_scaling_factor,
                                                       bool batch_level_steps)
    : LearningRateScheduler(batch_level_steps),
      _minLR(min_lr),
      _maxLR(max_lr),
      _stepsUntilRestart(steps_until_restart),
      _scalingFactor(steps_until_restart_scaling_factor),
      _warmupSteps(linear_warmup_steps) {
  if (!(max_lr > min_lr)) {
    throw std::invalid_argument("max lr should be greater than min lr in Cosine LR schedule.");
  }
  if (steps_until_restart == 0 || steps_until_restart_scaling_factor == 0) {
    throw std::invalid_argument(
        "steps_until_restart and steps_until_restart_scaling_factor must be nonzero.");
  }
}

float CosineAnnealingWarmRestart::getNextLR(float /*current_learning_rate*/, uint32_t /*step*/) {
  // The warm-up shares _stepsSinceRestart with the cosine phase. Example: min 0, max 1, four
  // warm-up steps give 0, 0.25, 0.5, 0.75, and max is first reached at cosine step 0. Zeroing
  // _warmupSteps at the end makes the warm-up run only once.
  if (_warmupSteps > 0) {
    const float rate = _minLR + (_maxLR - _minLR) * (static_cast<float>(_stepsSinceRestart) /
                                                     static_cast<float>(_warmupSteps));
    if (++_stepsSinceRestart == _warmupSteps) {
      _warmupSteps = 0;
      _stepsSinceRestart = 0;
    }
    return rate;
  }
  const float fraction =
      static_cast<float>(_stepsSinceRestart) / static_cast<float>(_stepsUntilRestart);
  // Example with period 4: steps 0 to 3 give min + (max - min) times 1, 0.854, 0.5, 0.146. The
  // next call restarts at max with the period multiplied by the scaling factor.
  const double cosine = 1.0 + std::cos(std::numbers::pi * fraction);
  const float rate = _minLR + (_maxLR - _minLR) * 0.5F * static_cast<float>(cosine);
  if (++_stepsSinceRestart == _stepsUntilRestart) {
    // The period can only grow so far; beyond that it stays at the largest.
    const uint64_t next = static_cast<uint64_t>(_stepsUntilRestart) * _scalingFactor;
    _stepsUntilRestart = static_cast<uint32_t>(
        std::min<uint64_t>(next, std::numeric_limits<uint32_t>::max()));
    _stepsSinceRestart = 0;
  }
  return rate;
}

// --- Metric-driven callbacks ----------------------------------------------------

namespace {

float lastValue(const History& history, const std::string& metric) {
  auto found = history.find(metric);
  // A metric never recorded and one with an empty series both throw.
  if (found == history.end() || found->second.empty()) {
    throw std::invalid_argument("Unable to find metric: '" + metric + "'.");
  }
  return found->second.back();
}

}  // namespace

ReduceLROnPlateau::ReduceLROnPlateau(std::string metric, uint32_t patience, uint32_t cooldown,
                                     float decay_factor, float threshold,
                                     bool relative_threshold, bool maximize, float min_lr)
    : _metric(std::move(metric)),
      _patience(patience),
      _cooldown(cooldown),
      _decayFactor(decay_factor),
      _threshold(threshold),
      _relativeThreshold(relative_threshold),
      _maximize(maximize),
      _minLR(min_lr),
      _patienceLeft(patience),
      _cooldownLeft(cooldown),
      _best(maximize ? 0.0F : std::numeric_limits<float>::max()) {
  if (patience == 0) {
    throw std::invalid_argument("Patience must be > 0.");
  }
  if (!(decay_factor > 0 && decay_factor < 1)) {
    throw std::invalid_argument("Decay factor must be in the range (0, 1).");
  }
  if (threshold < 0) {
    throw std::invalid_argument("Threshold must be >= 0.");
  }
}

bool ReduceLROnPlateau::improved(float value) const {
  if (_maximize) {
    // Example: best 0.8 and threshold 0.01 need a value above 0.808 when relative, or above 0.81
    // when absolute.
    return value > (_relativeThreshold ? (1 + _threshold) * _best : _best + _threshold);
  }
  return value < (_relativeThreshold ? (1 - _threshold) * _best : _best - _threshold);
}

void ReduceLROnPlateau::onEpochEnd() {
  const float value = lastValue(history(), _metric);
  // Order matters here: the improvement check comes first, cooldown then overrides patience, and
  // only then can a reduction happen. At the end of each call _patienceLeft is at least 1, so the
  // decrement never wraps.
  if (improved(value)) {
    _best = value;
    _patienceLeft = _patience;
  } else {
    _patienceLeft--;
  }
  if (_cooldownLeft > 0) {
    _cooldownLeft--;
    // While cooling down, patience is held full, so no reduction happens in the epochs right after
    // a reduction. Cooldown also starts full, which delays the first possible reduction.
    _patienceLeft = _patience;
  }
  TrainState& state = trainState();
  if (_patienceLeft == 0) {
    // Example: patience 2, cooldown 0, rate 0.1, factor 0.5: two epochs without improvement set
    // the rate to 0.05, but never below min_lr.
    state.updateLearningRate(std::max(_minLR, state.learningRate() * _decayFactor));
    _cooldownLeft = _cooldown;
    _patienceLeft = _patience;
  }
  // The rate is recorded every epoch, whether or not it changed.
  history()["learning_rate"].push_back(state.learningRate());
}

Overfitting::Overfitting(std::string metric, float threshold, bool freeze_hash_tables,
                         bool maximize)
    : _metric(std::move(metric)),
      _threshold(threshold),
      _maximize(maximize),
      _freezeHashTables(freeze_hash_tables) {}

void Overfitting::onTrainBegin() {
  if (_freezeHashTables) {
    model().freezeHashTables(/*insert_labels_if_not_found=*/true);
  }
}

void Overfitting::onEpochEnd() {
  const float value = lastValue(history(), _metric);
  // The threshold counts as reached when equal, in both directions.
  if ((_maximize && value >= _threshold) || (!_maximize && value <= _threshold)) {
    trainState().stopTraining();
  }
}

void LambdaOnStoppedCallback::onEpochEnd() {
  // This fires at every epoch end while the stop flag stays set, and it sees a stop made in the
  // same epoch only if the stopping callback comes earlier in the list.
  if (trainState().isTrainingStopped() && _onStopped) {
    _onStopped();
  }
}

}  // namespace velmora::kesh::callbacks
