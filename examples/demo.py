"""The main job on the bundled data sets (examples/data/).

Shows the process-wide seed, the log file and the metrics endpoint scraped
once. Then the main road: a QuorumVectorModel text classifier is trained on
Debian package descriptions labelled by their archive section
(examples/data/debian_*.csv), evaluated, asked for one prediction and its
explanation, saved and loaded back. Then the native example (models are built natively) trains a
sparse-output classifier on examples/data/train.csv, scores it on
examples/data/test.csv, saves it and loads it back. Afterwards the same CSV
and the saved model are looked at from Python.
"""
import atexit
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import urllib.request

import _velmora as velmora

DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
NUM_CLASSES = 256  # as in data/make_sample.py

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    print(f"velmora {velmora.__version__}")
    velmora.set_seed(42)
    velmora.set_global_num_threads(2)

    workdir = tempfile.mkdtemp(prefix="velmora-demo-")
    atexit.register(shutil.rmtree, workdir, True)  # the model and logs are shown, then dropped
    log_path = os.path.join(workdir, "velmora.log")
    velmora.logging.setup(log_to_stderr=False, path=log_path, level="debug")
    velmora.logging.info("demo started")
    velmora.logging.debug("seed 42, 2 threads")

    url = velmora.telemetry.start(free_port())
    with urllib.request.urlopen(url, timeout=10) as response:
        scraped = response.read().decode()
    velmora.telemetry.stop()
    families = sorted({line.split()[2] for line in scraped.splitlines()
                       if line.startswith("# TYPE velmora_")})
    print(f"metrics endpoint {url} serves {len(families)} histogram families:")
    for family in families:
        print(f"  {family}")

    velmora.logging.flush()
    print(f"log file {log_path}:")
    with open(log_path) as log:
        for line in log:
            print(f"  {line.rstrip()}")

    quorum_vector_model(workdir)

    native = os.environ.get("VELMORA_NATIVE_DEMO")
    if native:
        print("native example:")
        sys.stdout.flush()
        # The same two threads as this process, unless the caller chose.
        env = dict(os.environ)
        env.setdefault("OMP_NUM_THREADS", "2")
        subprocess.run([native, workdir, DATA_DIR], check=True, env=env)

    show_data_from_python(os.path.join(DATA_DIR, "test.csv"))
    model_path = os.path.join(workdir, "demo.model")
    if os.path.exists(model_path):
        model = velmora.kesh.nn.Model.load(model_path)
        print(f"from Python: Model.load({model_path!r}) has {model.num_params()} parameters, "
              f"saved by velmora {model.velmora_version()}")


def quorum_vector_model(workdir):
    kesh = velmora.kesh
    train = os.path.join(DATA_DIR, "debian_train.csv")
    test = os.path.join(DATA_DIR, "debian_test.csv")
    with open(test) as f:
        next(f)
        samples = [line.rstrip("\n").rsplit(",", 1) for line in f]
    sections = sorted({section for _, section in samples})

    print(f"QuorumVectorModel: Debian package descriptions -> one of {len(sections)} sections "
          f"({', '.join(sections)})")
    model = kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "section": kesh.types.categorical(n_classes=len(sections))},
        target="section", input_dim=20000, embedding_dimension=128)
    options = kesh.TrainOptions()
    options.verbose = False
    options.batch_size = 64
    model.train(velmora.dataset.FileDataSource(train), learning_rate=0.01, epochs=10,
                options=options)
    metrics = model.evaluate(velmora.dataset.FileDataSource(test),
                             metrics=["categorical_accuracy"], verbose=False)
    print(f"  test accuracy on {len(samples)} held-out packages: "
          f"{metrics['val_categorical_accuracy'][-1]:.3f}")

    text, section = samples[0]
    predicted = model.class_name(model.predict({"text": text}, return_predicted_class=True))
    print(f"  {text!r} ({section}) -> predicted {predicted}; explained by")
    for explanation, weight in model.explain({"text": text})[:3]:
        print(f"    {weight:+.3f}  {explanation}")

    path = os.path.join(workdir, "sections.qvm")
    model.save(path)
    loaded = kesh.QuorumVectorModel.load(path)
    batch = [{"text": text} for text, _ in samples]
    same = (loaded.predict_batch(batch) == model.predict_batch(batch)).all()
    print(f"  saved to {os.path.basename(path)} ({os.path.getsize(path)} bytes) and loaded back: "
          f"{'the same' if same else 'DIFFERENT'} predictions on the test set")


def show_data_from_python(path):
    data = velmora.data
    transformations = data.transformations
    first = data.CsvIterator(path, delimiter=",").next()
    words = transformations.ToStringArrays("text", "words", delimiter=" ")(first)["words"]
    print(f"from Python: CsvIterator over {os.path.basename(path)}: {first.num_rows()} rows, "
          f"columns {sorted(first.columns())}; first row's words {words[0]}")

    loader = data.Loader(data.CsvIterator(path),
                         transformations.ToTokens("label", "label", dim=NUM_CLASSES), None,
                         input_columns=[data.OutputColumns("label")], output_columns=[],
                         batch_size=64, shuffle=False, verbose=False)
    inputs, _ = loader.all()
    tensor = inputs[0][0]
    print(f"  Loader: {len(inputs)} batches; the first label tensor has dim {tensor.dim}, "
          f"{tensor.batch_size} rows, labels {tensor.indices[:5].tolist()} ...")

if __name__ == "__main__":
    main()
