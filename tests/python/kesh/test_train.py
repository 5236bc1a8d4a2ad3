import math
import signal

import pytest

from _velmora.kesh import train
from _velmora.kesh.train import callbacks

pytestmark = pytest.mark.python_runs_inside

HOOKS = ("on_train_begin", "on_train_end", "on_epoch_begin", "on_epoch_end", "on_batch_begin",
         "on_batch_end", "before_update")


class Recorder(callbacks.Callback):
    """Records every hook by name, and the learning rate at each batch."""

    def __init__(self):
        super().__init__()
        self.calls = []
        self.rates = []

    def on_train_begin(self):
        self.calls.append("on_train_begin")

    def on_train_end(self):
        self.calls.append("on_train_end")

    def on_epoch_begin(self):
        self.calls.append("on_epoch_begin")

    def on_epoch_end(self):
        self.calls.append("on_epoch_end")

    def on_batch_begin(self):
        self.calls.append("on_batch_begin")
        self.rates.append(self.train_state.learning_rate)

    def on_batch_end(self):
        self.calls.append("on_batch_end")

    def before_update(self):
        self.calls.append("before_update")


class Comm(train.Communication):
    def __init__(self, batches=None, metrics=None):
        super().__init__()
        self.batches = batches
        self.metrics = metrics
        self.calls = []

    def communicate(self, model):
        self.calls.append(("communicate", model))

    def min_num_batches(self, num_batches):
        self.calls.append(("min_num_batches", num_batches))
        return num_batches if self.batches is None else self.batches

    def broadcast_metrics(self, metrics):
        self.calls.append(("broadcast_metrics", metrics))
        return metrics if self.metrics is None else self.metrics


@pytest.fixture
def model(native, seeded):
    return native.make_model("dense")


def test_trainer_construction(model):
    train.Trainer(model)
    train.Trainer(model, freeze_hash_tables_epoch=2, gradient_update_interval=3)
    train.Trainer(model, None, 1)


@pytest.mark.parametrize("arguments", [
    dict(gradient_update_interval=-1),
    dict(gradient_update_interval=2**32),
    dict(freeze_hash_tables_epoch=-1),
    dict(gradient_update_interval="1"),
])
def test_trainer_refuses_wrong_arguments(model, arguments):
    with pytest.raises(TypeError):
        train.Trainer(model, **arguments)


def test_trainer_needs_a_model():
    with pytest.raises(TypeError):
        train.Trainer(None)
    with pytest.raises(TypeError):
        train.Trainer()


def test_trainer_refuses_a_zero_update_interval(model):
    with pytest.raises(ValueError):
        train.Trainer(model, gradient_update_interval=0)


@pytest.mark.parametrize("make, message", [
    (lambda: callbacks.ReduceLROnPlateau("m", patience=0), "^Patience must be > 0.$"),
    (lambda: callbacks.ReduceLROnPlateau("m", decay_factor=1.0),
     r"^Decay factor must be in the range \(0, 1\).$"),
    (lambda: callbacks.ReduceLROnPlateau("m", threshold=-0.5), "^Threshold must be >= 0.$"),
    (lambda: callbacks.CosineAnnealingWarmRestart(0.1, 0.1, 4),
     "^max lr should be greater than min lr in Cosine LR schedule.$"),
    (lambda: callbacks.CosineAnnealingWarmRestart(0.0, 0.1, 0),
     "^steps_until_restart and steps_until_restart_scaling_factor must be nonzero.$"),
    (lambda: callbacks.CosineAnnealingWarmRestart(0.0, 0.1, 4,
                                                  steps_until_restart_scaling_factor=0),
     "^steps_until_restart and steps_until_restart_scaling_factor must be nonzero.$"),
])
def test_callback_constructors_check_their_settings(make, message):
    with pytest.raises(ValueError, match=message):
        make()


@pytest.mark.parametrize("make", [
    lambda: callbacks.LinearLR(total_iters=-1),
    lambda: callbacks.MultiStepLR(0.1, [2, -4]),
    lambda: callbacks.MultiStepLR(gamma=0.1),
    lambda: callbacks.ReduceLROnPlateau(metric=None),
    lambda: callbacks.Overfitting("m", threshold="high"),
    lambda: callbacks.CosineAnnealingWarmRestart(0.0, 1.0, 4, linear_warmup_steps=-2),
])
def test_callback_constructors_refuse_wrong_types(make):
    with pytest.raises(TypeError):
        make()


def test_constructor_docstrings():
    assert ("LinearLR scheduler changes the learning rate linearly by a small multiplicative "
            "factor until the number of epochs reaches the total iterations.\n"
            in callbacks.LinearLR.__init__.__doc__)
    assert ("The Multi-step learning rate scheduler changesthe learning rate by a factor of "
            "gamma for every milestonespecified in the vector of milestones. \n"
            in callbacks.MultiStepLR.__init__.__doc__)
    assert ("the next restart occurs after steps_until_restart * "
            "steps_until_restart_scaling_factor" in callbacks.CosineAnnealingWarmRestart.__init__.__doc__)


def test_an_unbound_callback_has_no_model_state_or_history():
    for callback in (callbacks.Callback(), Recorder(), callbacks.Overfitting("m")):
        assert callback.model is None
        assert callback.train_state is None
        assert callback.history == {}
    assert isinstance(callbacks.LinearLR(), callbacks.LearningRateScheduler)
    assert isinstance(callbacks.ReduceLROnPlateau("m"), callbacks.Callback)


def test_hooks_run_in_order_and_before_update_only_on_update_batches(native, model):
    recorder = Recorder()
    native.train(model, num_batches=2, epochs=2, callbacks=[recorder],
                 gradient_update_interval=2)
    epoch = ["on_epoch_begin", "on_batch_begin", "on_batch_end", "on_batch_begin",
             "before_update", "on_batch_end", "on_epoch_end"]
    assert recorder.calls == ["on_train_begin"] + epoch * 2 + ["on_train_end"]


def test_a_subclass_receives_only_the_hooks_it_defines(native, model):
    class EpochEnds(callbacks.Callback):
        def __init__(self):
            super().__init__()
            self.count = 0

        def on_epoch_end(self):
            self.count += 1

    callback = EpochEnds()
    plain = callbacks.Callback()
    native.train(model, num_batches=3, epochs=2, callbacks=[callback, plain])
    assert callback.count == 2


def test_bound_callback_sees_model_state_and_history(native, model):
    seen = {}

    class Inspect(callbacks.Callback):
        def on_epoch_end(self):
            seen["model"] = self.model
            seen["rate"] = self.train_state.learning_rate
            seen["history"] = self.history

    callback = Inspect()
    native.train(model, epochs=2, learning_rate=0.125, train_metrics=["loss"],
                 callbacks=[callback])
    assert seen["model"] is model
    assert seen["rate"] == 0.125
    first = seen["history"]
    assert len(first["train_loss"]) == 2
    # A copy: later training does not change it; the Trainer's history grows.
    native.train(model, epochs=1, train_metrics=["loss"], callbacks=[callback])
    assert len(first["train_loss"]) == 2
    assert len(callback.history["train_loss"]) == 1
    assert callback.model is model
    assert isinstance(callback.train_state, callbacks.TrainState)


def test_train_state_steers_the_rate_and_stops_training(native, model):
    before = native.flat_parameters(model)

    class Freeze(callbacks.Callback):
        def on_train_begin(self):
            self.train_state.learning_rate = 0.0

    native.train(model, epochs=2, callbacks=[Freeze()])
    assert (native.flat_parameters(model) == before).all()

    class StopAfterTwo(Recorder):
        def on_batch_end(self):
            super().on_batch_end()
            if self.calls.count("on_batch_end") == 2:
                self.train_state.stop_training()

    recorder = StopAfterTwo()
    native.train(model, num_batches=4, epochs=3, callbacks=[recorder])
    assert recorder.calls.count("on_batch_end") == 2
    assert "on_train_end" not in recorder.calls


def test_a_callback_stays_with_its_first_model(native, model):
    callback = callbacks.Callback()
    native.train(model, callbacks=[callback])
    with pytest.raises(RuntimeError, match="^Cannot bind callback to new model.$"):
        native.train(native.make_model("dense"), callbacks=[callback])


def test_an_exception_in_a_hook_ends_training(native, model):
    class Fails(Recorder):
        def on_batch_begin(self):
            super().on_batch_begin()
            raise ValueError("hook failed")

    callback = Fails()
    with pytest.raises(ValueError, match="^hook failed$"):
        native.train(model, callbacks=[callback])
    assert callback.calls == ["on_train_begin", "on_epoch_begin", "on_batch_begin"]


def test_sigint_from_a_python_hook_stops_training(native, model):
    class Interrupts(Recorder):
        def on_batch_end(self):
            super().on_batch_end()
            signal.raise_signal(signal.SIGINT)

    callback = Interrupts()
    with pytest.raises(KeyboardInterrupt):
        native.train(model, num_batches=4, callbacks=[callback])
    assert callback.calls.count("on_batch_end") == 1


def test_sigint_during_native_work_is_seen_by_the_interrupt_check(native, model):
    # The signal arrives while no Python code runs; only the Trainer's check
    # after the batch turns it into the interpreter's exception.
    recorder = Recorder()
    with pytest.raises(KeyboardInterrupt):
        native.train(model, num_batches=5, epochs=2, callbacks=[recorder],
                     sigint_after_batches=2)
    assert recorder.calls.count("on_batch_end") == 2
    assert "on_epoch_end" not in recorder.calls


@pytest.mark.parametrize("make, rates", [
    # Base rate 1.0, one batch per epoch, so each entry is one epoch's rate.
    (lambda: callbacks.LinearLR(), [1.0, 1.0 - 2 / 15, 1.0 - 4 / 15, 1.0 - 6 / 15,
                                    1.0 - 8 / 15, 1 / 3, 1 / 3]),
    (lambda: callbacks.LinearLR(0.5, 1.0, 4), [0.5, 0.625, 0.75, 0.875, 1.0, 1.0, 1.0]),
    (lambda: callbacks.MultiStepLR(0.1, [2, 4]), [1, 1, 0.1, 0.1, 0.01, 0.01, 0.01]),
    (lambda: callbacks.CosineAnnealingWarmRestart(0.0, 1.0, 4, 2, 2, batch_level_steps=False),
     [0.0, 0.5, 1.0, 0.853553, 0.5, 0.146447, 1.0]),
])
def test_schedules_set_the_rate_of_each_epoch(native, model, make, rates):
    recorder = Recorder()
    native.train(model, num_batches=1, epochs=len(rates), learning_rate=1.0,
                 callbacks=[make(), recorder])
    assert recorder.rates == pytest.approx(rates, rel=1e-5, abs=1e-6)


def test_batch_level_schedule_restarts_its_steps_every_epoch(native, model):
    recorder = Recorder()
    native.train(model, num_batches=3, epochs=2, learning_rate=1.0,
                 callbacks=[callbacks.MultiStepLR(0.5, [1], batch_level_steps=True), recorder])
    assert recorder.rates == [1.0, 0.5, 0.5, 0.5, 0.25, 0.25]


@pytest.mark.parametrize("maximize, epochs_run", [(False, 1), (True, 3)])
def test_overfitting_compares_in_the_direction_asked(native, model, maximize, epochs_run):
    # Any loss is below this threshold: minimizing stops at once, maximizing
    # never reaches it.
    recorder = Recorder()
    native.train(model, epochs=3, train_metrics=["loss"], callbacks=[
        callbacks.Overfitting("train_loss", threshold=1e9, maximize=maximize), recorder])
    assert recorder.calls.count("on_epoch_end") == epochs_run


def test_reduce_lr_on_plateau_decays_and_records_the_rate(native, model):
    # Maximizing a loss that never grows: the first epoch improves on 0, every
    # later one is a plateau of patience 1.
    plateau = callbacks.ReduceLROnPlateau("train_loss", patience=1, decay_factor=0.5,
                                          threshold=100.0)
    history = native.train(model, epochs=3, learning_rate=0.01, train_metrics=["loss"],
                           callbacks=[plateau])
    assert history["learning_rate"] == pytest.approx([0.01, 0.005, 0.0025])
    assert plateau.history["learning_rate"] == history["learning_rate"]


@pytest.mark.parametrize("make", [
    lambda: callbacks.ReduceLROnPlateau("nope"),
    lambda: callbacks.Overfitting("nope"),
])
def test_metric_callbacks_name_a_missing_metric(native, model, make):
    with pytest.raises(ValueError, match="^Unable to find metric: 'nope'.$"):
        native.train(model, train_metrics=["loss"], callbacks=[make()])


def test_communication_hook_is_called_around_updates(native, model):
    comm = Comm(batches=2, metrics=[("train_loss", 42.0)])
    recorder = Recorder()
    history = native.train(model, num_batches=4, train_metrics=["loss"], callbacks=[recorder],
                           comm=comm)
    names = [call[0] for call in comm.calls]
    assert names == ["min_num_batches", "communicate", "communicate", "broadcast_metrics"]
    assert comm.calls[0][1] == 4
    assert all(call[1] is model for call in comm.calls[1:3])
    (name, value), = comm.calls[3][1]
    assert name == "train_loss" and math.isfinite(value)
    assert recorder.calls.count("on_batch_end") == 2
    assert history["train_loss"] == [42.0]


def test_broadcast_results_must_match_the_metrics(native, model):
    comm = Comm(metrics=[("train_loss", 1.0), ("other", 2.0)])
    with pytest.raises(Exception, match="^The number of metric values must match the number "
                                        "of metrics.$"):
        native.train(model, train_metrics=["loss"], comm=comm)


@pytest.mark.parametrize("missing", ["communicate", "min_num_batches", "broadcast_metrics"])
def test_communication_without_a_method_names_it(native, model, missing):
    methods = {"communicate": lambda self, model: None,
               "min_num_batches": lambda self, num_batches: num_batches,
               "broadcast_metrics": lambda self, metrics: metrics}
    del methods[missing]
    partial = type("Partial", (train.Communication,), methods)
    message = f'^Tried to call pure virtual function "DistributedComm::{missing}"$'
    with pytest.raises(RuntimeError, match=message):
        native.train(model, train_metrics=["loss"], comm=partial())


def test_bare_communication_fails_at_its_first_call(native, model):
    with pytest.raises(RuntimeError, match="DistributedComm::min_num_batches"):
        native.train(model, comm=train.Communication())
