// The Python face of training: the submodule `train` of `kesh` with
// `Trainer` (construction only; the training methods of other classes build
// and run their own), `Communication` and the submodule `callbacks`.
//
// Callback and Communication objects are shared with the native code they
// are handed to, so their state (schedule counters, bound model) is the
// Python object's. Python subclasses of `Callback` and `Communication` are
// reached through trampolines that take the interpreter lock for every call,
// so training code may release it around its native work.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kesh/train/callbacks.hpp"
#include "kesh/train/distributed.hpp"
#include "kesh/train/model.hpp"
#include "kesh/train/train_state.hpp"
#include "kesh/train/trainer.hpp"
#include "python_bindings/interrupt.hpp"
#include "python_bindings/history.hpp"
#include "python_bindings/pybind.hpp"
#include "python_bindings/held_self.hpp"

namespace velmora::kesh::python {

// A Python subclass of Callback; hooks it does not define do nothing.
class PyCallback : public callbacks::Callback {
 public:
  // Each override looks up the Python attribute named in quotes (the snake_case form of the
  // camelCase hook) while holding the interpreter lock. It calls that attribute if the subclass
  // defines it; otherwise the base Callback method runs.
  void onTrainBegin() override {
    PYBIND11_OVERRIDE_NAME(void, callbacks::Callback, "on_train_begin", onTrainBegin);
  }
  void onTrainEnd() override {
    PYBIND11_OVERRIDE_NAME(void, callbacks::Callback, "on_train_end", onTrainEnd);
  }
  void onEpochBegin() override {
    PYBIND11_OVERRIDE_NAME(void, callbacks::Callback, "on_epoch_begin", onEpochBegin);
  }
  void onEpochEnd() override {
    PYBIND11_OVERRIDE_NAME(void, callbacks::Callback, "on_epoch_end", onEpochEnd);
  }
  void onBatchBegin() override {
    PYBIND11_OVERRIDE_NAME(void, callbacks::Callback, "on_batch_begin", onBatchBegin);
  }
  void onBatchEnd() override {
    PYBIND11_OVERRIDE_NAME(void, callbacks::Callback, "on_batch_end", onBatchEnd);
  }
  void beforeUpdate() override {
    PYBIND11_OVERRIDE_NAME(void, callbacks::Callback, "before_update", beforeUpdate);
  }
};

// A Python subclass of Communication; a method it lacks fails with
// "Tried to call pure virtual function \"DistributedComm::<python name>\"".
class PyDistributedComm : public DistributedComm {
 public:
  // The pure variant raises when the subclass lacks the method, rather than calling a
  // DistributedComm implementation. Like PyCallback, it takes the interpreter lock before calling
  // into Python.
  void communicate(const ModelPtr& model) override {
    PYBIND11_OVERRIDE_PURE_NAME(void, DistributedComm, "communicate", communicate, model);
  }

  // The Python result is cast back to uint64_t, so min_num_batches must return a non-negative int.
  uint64_t minNumBatches(uint64_t num_batches) override {
    PYBIND11_OVERRIDE_PURE_NAME(uint64_t, DistributedComm, "min_num_batches", minNumBatches,
                                num_batches);
  }

  std::vector<std::pair<std::string, float>> broadcastMetrics(
      std::vector<std::pair<std::string, float>> metrics) override {
    using Metrics = std::vector<std::pair<std::string, float>>;
    // The Metrics alias is needed because a type containing commas would be split into several
    // macro arguments. The metrics are moved into the Python call, and the returned list of (name,
    // value) pairs is converted back.
    PYBIND11_OVERRIDE_PURE_NAME(Metrics, DistributedComm, "broadcast_metrics", broadcastMetrics,
                                std::move(metrics));
  }
};

}  // namespace velmora::kesh::python

namespace velmora::python {

namespace {

using kesh::Trainer;
using kesh::callbacks::Callback;
using kesh::callbacks::CallbackPtr;

// The constructor lambda adds a default-constructed kesh::python::CtrlCCheck, an argument Python
// callers cannot pass. model refuses None, and None for freeze_hash_tables_epoch becomes an empty
// optional.
void defineTrainer(py::module_& train) {
  // Held by shared pointer like every class here (see held_self.hpp).
  py::class_<Trainer, std::shared_ptr<Trainer>>(train, "Trainer",
      "The training loop of an engine model (epochs, metrics, callbacks, the distributed "
      "hook); the models' train methods run it.")
      .def(py::init([](kesh::ModelPtr model, std::optional<uint32_t> freeze_hash_tables_epoch,
                       uint32_t gradient_update_interval) {
             return std::make_shared<Trainer>(std::move(model), freeze_hash_tables_epoch,
                                              gradient_update_interval,
                                              kesh::python::CtrlCCheck{});
           }),
           py::arg("model").none(false), py::arg("freeze_hash_tables_epoch") = py::none(),
           py::arg("gradient_update_interval") = 1,
           "A trainer of `model`: hash tables frozen after freeze_hash_tables_epoch (None: "
           "never), parameters updated every gradient_update_interval batches.");
}

// Binds a callback class with Callback as its Python base and a shared_ptr holder, so its
// instances convert to the CallbackPtr elements of callbacks lists.
template <class T>
using CallbackClass = py::class_<T, Callback, std::shared_ptr<T>>;

void createCallbacksSubmodule(py::module_& train) {
  auto callbacks = train.def_submodule("callbacks");

  // TrainState has no py::init, so Python only receives it through Callback.train_state.
  // learning_rate pairs the learningRate getter with the updateLearningRate setter.
  py::class_<kesh::TrainState, kesh::TrainStatePtr>(callbacks, "TrainState",
                                                           "The state a callback sees: the "
                                                           "learning rate and the stop flag.")
      .def_property("learning_rate", withHeldSelf(&kesh::TrainState::learningRate),
                    withHeldSelf(&kesh::TrainState::updateLearningRate),
                    "The current learning rate (float); a callback may change it.")
      .def("stop_training", withHeldSelf(&kesh::TrainState::stopTraining),
           "Stops training after the current batch.");

  // Registered with the PyCallback trampoline, so native training calls a Python subclass's
  // overrides. The holder is CallbackPtr, the type the training members take.
  py::class_<Callback, kesh::python::PyCallback, CallbackPtr>(callbacks, "Callback", R"doc(
Base class of training callbacks: subclass it and override any of
on_train_begin, on_train_end, on_epoch_begin, on_epoch_end, on_batch_begin,
on_batch_end and before_update; pass instances as ``callbacks=[...]``.
)doc")
      .def(py::init<>(), "A callback that does nothing until overridden.")
      .def_property_readonly("model", withHeldSelf(&Callback::getModel),
                             "The model being trained (kesh.nn.Model).")
      .def_property_readonly("train_state", withHeldSelf(&Callback::getTrainState),
                             "The TrainState of the run.")
      // A copy taken now; empty before any train call has bound the callback.
      .def_property_readonly("history", [](const CallbackPtr& callback) {
        const auto& history = callback->getHistory();
        // A callback with no history yields an empty dict rather than None.
        return history ? historyToDict(*history) : py::dict();
      },
      "A copy of the metric history so far (dict of name -> list of values).");

  // The py::arg list must follow the constructor's parameter order: metric, patience, cooldown,
  // decay_factor, threshold, relative_threshold, maximize, min_lr. With the defaults, a rate of
  // 0.01 becomes 0.001 after 10 epochs without a 0.1% relative gain.
  CallbackClass<kesh::callbacks::ReduceLROnPlateau>(callbacks, "ReduceLROnPlateau",
      "Multiplies the learning rate by decay_factor when `metric` stops improving.")
      .def(py::init<std::string, uint32_t, uint32_t, float, float, bool, bool, float>(),
           py::arg("metric"), py::arg("patience") = 10, py::arg("cooldown") = 0,
           py::arg("decay_factor") = 0.1, py::arg("threshold") = 0.001,
           py::arg("relative_threshold") = true, py::arg("maximize") = true,
           py::arg("min_lr") = 0,
           "Watches `metric` (a history name, e.g. \"val_categorical_accuracy\"); after "
           "`patience` epochs without an improvement above `threshold` (relative or absolute) "
           "the rate is multiplied by decay_factor, not below min_lr, then `cooldown` epochs "
           "pass before the next check.");

  // Python sees three parameters; the lambda fills in the C++ constructor's third one,
  // freeze_hash_tables.
  CallbackClass<kesh::callbacks::Overfitting>(callbacks, "Overfitting",
      "Stops training once `metric` passes `threshold`.")
      .def(py::init([](std::string metric, float threshold, bool maximize) {
             // The hash tables stay as they are: the Python class offers no
             // way to ask for freezing them.
             return std::make_shared<kesh::callbacks::Overfitting>(
                 std::move(metric), threshold, /*freeze_hash_tables=*/false, maximize);
           }),
           py::arg("metric"), py::arg("threshold") = 0.97, py::arg("maximize") = true,
           "Stops when `metric` rises above `threshold` (below it with maximize=False).");

  // Registered with no constructor, only to serve as the Python base of the three schedules below.
  CallbackClass<kesh::callbacks::LearningRateScheduler>(callbacks, "LearningRateScheduler",
                                                              "Base class of the learning-rate "
                                                              "schedules.");

  using Scheduler = kesh::callbacks::LearningRateScheduler;

  // The C++ LinearSchedule is exposed as LinearLR; end_factor defaults to one third, written out
  // in decimal.
  py::class_<kesh::callbacks::LinearSchedule, Scheduler,
             std::shared_ptr<kesh::callbacks::LinearSchedule>>(callbacks, "LinearLR",
                                                                  "Linear learning-rate schedule.")
      .def(py::init<float, float, uint32_t, bool>(), py::arg("start_factor") = 1.0,
           py::arg("end_factor") = 0.3333333333333333, py::arg("total_iters") = 5,
           py::arg("batch_level_steps") = false,
           "LinearLR scheduler changes the learning rate linearly by a small multiplicative "
           "factor until the number of epochs reaches the total iterations.\n");

  // milestones arrives as a Python list and is converted to a std::vector<uint32_t>.
  py::class_<kesh::callbacks::MultiStepLR, Scheduler,
             std::shared_ptr<kesh::callbacks::MultiStepLR>>(callbacks, "MultiStepLR",
                                                               "Step learning-rate schedule.")
      .def(py::init<float, std::vector<uint32_t>, bool>(), py::arg("gamma"),
           py::arg("milestones"), py::arg("batch_level_steps") = false,
           "The Multi-step learning rate scheduler changesthe learning rate by a factor of gamma "
           "for every milestonespecified in the vector of milestones. \n");

  // Unlike the two schedules above, batch_level_steps defaults to true here.
  py::class_<kesh::callbacks::CosineAnnealingWarmRestart, Scheduler,
             std::shared_ptr<kesh::callbacks::CosineAnnealingWarmRestart>>(
      callbacks, "CosineAnnealingWarmRestart", "Cosine learning-rate schedule with restarts.")
      .def(py::init<float, float, uint32_t, uint32_t, uint32_t, bool>(), py::arg("min_lr"),
           py::arg("max_lr"), py::arg("steps_until_restart"), py::arg("linear_warmup_steps") = 0,
           py::arg("steps_until_restart_scaling_factor") = 1,
           py::arg("batch_level_steps") = true,
           "The cosine annealing warm restart LR scheduler decays the learning rate until the "
           "specified number of steps (steps_until_restart) following a cosine schedule and the "
           "next restart occurs after steps_until_restart * steps_until_restart_scaling_factor");
}

}  // namespace

// Trainer and the callbacks submodule are registered before Communication. installInterruptCheck
// runs last, once each time this submodule is created.
void createTrainSubmodule(py::module_& kesh) {
  auto train = kesh.def_submodule("train");
  defineTrainer(train);
  createCallbacksSubmodule(train);

  // init_alias always constructs PyDistributedComm, so even a bare Communication() goes through
  // the trampoline. Each of its three methods raises the pure-virtual error until a subclass
  // defines it.
  py::class_<kesh::DistributedComm, kesh::python::PyDistributedComm, kesh::DistributedCommPtr>(
      train, "Communication", R"doc(
The distributed-training hook: subclass it and pass an instance as
``comm=`` to ``train``. Every process trains on its own data; the Trainer
calls ``min_num_batches(num_batches)`` once per pass (return the smallest
count over the processes), ``communicate(model)`` before every parameter
update (replace ``model.get_gradients()`` by the average over the processes
with ``model.set_gradients``) and ``broadcast_metrics(metrics)`` after the
pass (a list of (name, value); return the combined list).
See examples/distributed_training.py for one over torch.distributed.
)doc")
      .def(py::init_alias<>(), "A hook to subclass.");

  kesh::python::installInterruptCheck();
}

}  // namespace velmora::python
