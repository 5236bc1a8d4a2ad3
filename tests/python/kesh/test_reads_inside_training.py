import json
import os
import textwrap

import pytest

from conftest import run_python

pytestmark = pytest.mark.python_runs_inside

# One training run of a text classifier in a fresh single-threaded
# interpreter (gradient sums in one order, so two runs compare bit for bit),
# with train metrics. POINT names where Python code runs inside the training
# call: a callback's before_update or the communication hook's communicate,
# both between a batch's backward pass and its update. There READ predicts,
# explains or evaluates with the model being trained, on other rows than the
# batch's (in this thread, or in another one that this one waits for), or
# does nothing. Prints the history.
RUN = textwrap.dedent("""
    import json, os, random, threading
    import _velmora
    from _velmora import dataset, kesh
    from _velmora.kesh import train
    _velmora.set_global_num_threads(1)
    read, point, where = os.environ["READ"], os.environ["POINT"], os.environ["WHERE"]
    rng = random.Random(1)
    words = ["w%d" % i for i in range(200)]
    lines = ["text,label"]
    for _ in range(1536):
        c = rng.randrange(20)
        lines.append(" ".join([words[c], words[c + 20]] + rng.sample(words, 3)) + "," + str(c))
    path = os.path.join(os.environ["TMP"], "train.csv")
    with open(path, "w") as out:
        out.write("\\n".join(lines) + "\\n")
    _velmora.set_seed(3)
    model = kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "label": kesh.types.categorical(n_classes=20, type="int")},
        target="label", embedding_dimension=32)

    def do_read():
        if read == "predict":
            model.predict({"text": "w1 w21"})
        elif read == "predict_batch":
            model.predict_batch([{"text": "w1 w21"}, {"text": "w2"}, {"text": "w3 w4"}])
        elif read == "explain":
            model.explain({"text": "w1 w21 w7"})
        elif read == "evaluate":
            model.evaluate(dataset.FileDataSource(path), metrics=["categorical_accuracy"],
                           verbose=False)

    def reads():
        if where == "in this thread":
            do_read()
        else:
            thread = threading.Thread(target=do_read)
            thread.start()
            thread.join()

    class Reads(train.callbacks.Callback):
        def before_update(self):
            if point == "before_update":
                reads()

    class Comm(train.Communication):
        def communicate(self, model):
            if point == "communicate":
                reads()
        def min_num_batches(self, num_batches):
            return num_batches
        def broadcast_metrics(self, metrics):
            return metrics

    options = kesh.TrainOptions()
    options.batch_size = 256
    options.verbose = False
    history = model.train(dataset.FileDataSource(path), learning_rate=0.01, epochs=2,
                          train_metrics=["categorical_accuracy", "loss"], callbacks=[Reads()],
                          options=options, comm=Comm())
    print(json.dumps({name: history[name] for name in ("train_categorical_accuracy",
                                                       "train_loss")}))
""")


def history(tmp_path, read, point="before_update", where="in this thread"):
    done = run_python(RUN, env=dict(os.environ, OMP_NUM_THREADS="1", READ=read, POINT=point,
                                    WHERE=where, TMP=str(tmp_path)))
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def undisturbed(tmp_path_factory):
    return history(tmp_path_factory.mktemp("undisturbed"), "nothing")


@pytest.mark.parametrize("where", ["in this thread", "from another thread"])
@pytest.mark.parametrize("point", ["before_update", "communicate"])
@pytest.mark.parametrize("read", ["predict", "predict_batch", "explain", "evaluate"])
def test_reads_between_backward_pass_and_update_leave_the_train_metrics_as_they_were(
        tmp_path, undisturbed, read, point, where):
    # The metrics of a batch are those of its own rows: a read of other rows
    # in between neither moves them nor makes them read past its tensors.
    assert history(tmp_path, read, point, where) == undisturbed


def test_the_undisturbed_run_learns(undisturbed):
    # Metrics that move, so that equal histories say something.
    accuracy = undisturbed["train_categorical_accuracy"]
    assert len(accuracy) == 2 and accuracy[1] > max(accuracy[0], 0.3)
