import os
import pickle
import random
import struct
import urllib.request

import numpy as np
import pytest

import _velmora
from conftest import free_port, run_python
from qvm_helpers import quiet, source

kesh = _velmora.kesh
types = kesh.types

# Three keyword families; every row has three words of its class among
# filler words, so a bag-of-words model separates them.
KEYWORDS = {
    0: ["apple", "banana", "cherry", "melon"],
    1: ["engine", "wheel", "brake", "piston"],
    2: ["violin", "piano", "drum", "flute"],
}
FILLER = ["the", "a", "of", "and", "with", "some", "very", "old"]
NAMES = {0: "fruit", 1: "car", 2: "music"}


def write_rows(path, rows, label_of=lambda c: str(c), header="text,label"):
    with open(path, "w") as f:
        f.write(header + "\n")
        for text, c in rows:
            f.write(f"{text},{label_of(c)}\n")


def keyword_rows(n, seed):
    rng = random.Random(seed)
    rows = []
    for _ in range(n):
        c = rng.randrange(3)
        tokens = [rng.choice(KEYWORDS[c]) for _ in range(3)] + rng.sample(FILLER, 3)
        rng.shuffle(tokens)
        rows.append((" ".join(tokens), c))
    return rows


@pytest.fixture(scope="module")
def csvs(tmp_path_factory):
    directory = tmp_path_factory.mktemp("qvm")
    paths = {}
    for name, label_of in [("int", str), ("str", NAMES.get)]:
        write_rows(directory / f"train_{name}.csv", keyword_rows(600, 1), label_of)
        write_rows(directory / f"test_{name}.csv", keyword_rows(200, 2), label_of)
        paths[name] = (str(directory / f"train_{name}.csv"), str(directory / f"test_{name}.csv"))
    return paths


def new_model(kind="int", **kwargs):
    return kesh.QuorumVectorModel(
        data_types={"text": types.text(), "label": types.categorical(n_classes=3, type=kind)},
        target="label", **kwargs)


def trained_model(csvs, kind):
    _velmora.set_seed(7)
    model = new_model(kind, embedding_dimension=64)
    model.train(source(csvs[kind][0]), learning_rate=0.01, epochs=5, options=quiet())
    return model


@pytest.fixture(scope="module")
def trained(csvs):
    return trained_model(csvs, "int")


@pytest.fixture(scope="module")
def trained_str(csvs):
    return trained_model(csvs, "str")


SAMPLES = [{"text": "apple melon the old"}, {"text": "brake piston a"},
           {"text": "violin drum some"}, {"text": "apple wheel flute"}]


def test_text_classifier_announces_itself_learns_and_predicts_classes(csvs, capfd):
    _velmora.set_seed(3)
    model = new_model("int", embedding_dimension=64)
    assert capfd.readouterr().out == "Initialized a QuorumVectorModel for Classification\n"
    train, test = csvs["int"]
    history = model.train(source(train), learning_rate=0.01, epochs=5, options=quiet(),
                          val_data=source(test), val_metrics=["categorical_accuracy"])
    assert history["val_categorical_accuracy"][-1] >= 0.9
    result = model.evaluate(source(test), metrics=["categorical_accuracy"], verbose=False)
    assert result["val_categorical_accuracy"][-1] >= 0.9
    assert model.predict({"text": "banana cherry the"}, return_predicted_class=True) == 0
    assert model.predict({"text": "piano flute a"}, return_predicted_class=True) == 2
    batch = model.predict_batch(SAMPLES[:3], return_predicted_class=True)
    assert batch.dtype == np.uint32 and batch.tolist() == [0, 1, 2]


def test_prediction_shapes_and_top_k(trained):
    single = trained.predict(SAMPLES[0])
    assert single.shape == (3,) and single.dtype == np.float32
    assert trained.predict_batch(SAMPLES[:1]).shape == (1, 3)
    ids, values = trained.predict_batch(SAMPLES, top_k=2)
    assert ids.shape == (4, 2) and values.shape == (4, 2)
    assert np.all(values[:, 0] >= values[:, 1])
    trained.predict(SAMPLES[0], top_k=3)
    for k in (0, 4):
        with pytest.raises(RuntimeError, match=r"top_k value is invalid\. top_k > 0 and top_k <= "
                                               r"number of target classes"):
            trained.predict(SAMPLES[0], top_k=k)
    # Unknown keywords are passed on unread.
    trained.predict(SAMPLES[0], not_a_keyword=1)


@pytest.mark.parametrize("kwargs,message", [
    ({"integer_target": False, "n_target_classes": 3, "options": {}},
     "Argument 'integer_target' is deprecated. Please use kesh.types.categorical(type='int'), "
     "or type='str' for the target data type."),
    ({"n_target_classes": 3, "options": {}},
     "Argument 'n_target_classes' is deprecated. Please use kesh.types.categorical(n_classes=10) "
     "for the target data type."),
    ({"options": {}},
     "Argument 'options' is deprecated. Please use pass any args from options as regular kwargs "
     "to QVM."),
    ({"target": None},
     "The 'target' parameter is required but was not specified. Please provide a valid column "
     "name."),
    ({"target": "missing"}, "Target column 'missing' not found in data types."),
    ({"contextual_columns": "yes"},
     "Expected parameter 'contextual_columns' to have type boolean."),
    ({"use_bias": True},
     "Option 'use_bias' has been depreciated. Please use 'hidden_bias' or 'output_bias'."),
])
def test_constructor_errors_in_order(kwargs, message):
    arguments = {"target": "label"}
    arguments.update(kwargs)
    with pytest.raises(ValueError) as error:
        kesh.QuorumVectorModel(
            data_types={"text": types.text(), "label": types.categorical(n_classes=3)},
            **arguments)
    assert str(error.value) == message


def test_constructor_graph_and_target_checks():
    with pytest.raises(ValueError, match="found 1 neighbor data types and 0 node id data types"):
        kesh.QuorumVectorModel(
            data_types={"n": types.neighbors(), "y": types.numerical(range=(0, 1))}, target="y")
    with pytest.raises(ValueError, match="For classification tasks the target categorical type "
                                         "must have the n_classes attribute specified"):
        kesh.QuorumVectorModel(data_types={"t": types.text(), "y": types.categorical()},
                               target="y")
    with pytest.raises(ValueError, match=r"^Target data type date is not valid\.\n"):
        kesh.QuorumVectorModel(data_types={"t": types.text(), "y": types.date()}, target="y")
    # None for a required argument is an argument error, not a native crash.
    with pytest.raises(TypeError):
        kesh.QuorumVectorModel(data_types=None, target="y")


def integer_refusal(key, value, least):
    return (f"Invalid value {value} for option '{key}': it accepts an integer from {least} to "
            "4294967295.")


@pytest.mark.parametrize("key,value,error,message", [
    # Integers are refused where they are given, by name, with the range the
    # option accepts: sizes need at least 1, every integer fits in 32 bits.
    ("opt", -1, ValueError, integer_refusal("opt", -1, 0)),
    ("opt", 2 ** 32, ValueError, integer_refusal("opt", 2 ** 32, 0)),
    ("opt", 2 ** 70, ValueError, integer_refusal("opt", 2 ** 70, 0)),
    ("embedding_dimension", 0, ValueError, integer_refusal("embedding_dimension", 0, 1)),
    ("embedding_dimension", -5, ValueError, integer_refusal("embedding_dimension", -5, 1)),
    ("embedding_dimension", 2 ** 32, ValueError,
     integer_refusal("embedding_dimension", 2 ** 32, 1)),
    ("embedding_dimension", 2 ** 40, ValueError,
     integer_refusal("embedding_dimension", 2 ** 40, 1)),
    ("input_dim", 0, ValueError, integer_refusal("input_dim", 0, 1)),
    ("fhr", 0, ValueError, integer_refusal("fhr", 0, 1)),
    ("extreme_output_dim", 0, ValueError, integer_refusal("extreme_output_dim", 0, 1)),
    ("extreme_num_hashes", 0, ValueError, integer_refusal("extreme_num_hashes", 0, 1)),
    ("lookahead", -1, ValueError, integer_refusal("lookahead", -1, 0)),
    # An integer outside that range given for an option of another kind is
    # told the kind the option takes; one inside it, the reader's type name.
    ("extreme_classification", -1, ValueError,
     "Invalid value -1 for option 'extreme_classification': it accepts a boolean."),
    ("extreme_classification", 0, ValueError,
     "Expected parameter 'extreme_classification' to have type boolean."),
    ("softmax", 2 ** 32, ValueError, "Invalid value 4294967296 for option 'softmax': it accepts "
                                     "a boolean."),
    ("mach_sampling_threshold", -1, ValueError,
     "Invalid value -1 for option 'mach_sampling_threshold': it accepts a float."),
    ("time_granularity", -1, ValueError,
     "Invalid value -1 for option 'time_granularity': it accepts a string."),
    ("n_grams", -1, ValueError, "Invalid value -1 for option 'n_grams': it accepts a list of "
                                "integers."),
    ("opt", [1, "a"], ValueError, "Invalid type for argument 'opt'. Must be either List[int] or "
                                  "List[dataset.Tokenizer]."),
    ("opt", (1, 2), ValueError, "Invalid type '<class 'tuple'>'. Values of parameters dictionary "
                                "must be bool, int, float, str, list of integers or QVMConfig."),
    ("opt", {"a": 1}, ValueError, "Invalid type '<class 'dict'>'."),
])
def test_option_dictionary_refusals(key, value, error, message):
    with pytest.raises(error) as raised:
        new_model(**{key: value})
    assert str(raised.value).startswith(message)


def test_option_values_of_every_kind_are_accepted_and_none_is_absent(capfd):
    new_model(opt_a=True, opt_b=3, opt_c=0.5, opt_d="x", opt_e=[], opt_f=[1, 2],
              embedding_dimension=None, input_dim=1000)
    # The ends of the integer ranges.
    new_model(opt_a=0, opt_b=2 ** 32 - 1, lookahead=0, embedding_dimension=1, input_dim=1)
    ner_config = _velmora.data.transformations.NerFeatureConfig(*[True] * 7)
    new_model(opt_g=ner_config)
    for wrong in [1000.0, ner_config]:
        with pytest.raises(ValueError,
                           match="Expected parameter 'input_dim' to have type integer."):
            new_model(input_dim=wrong)


def test_string_targets_name_their_classes_and_explain(trained_str):
    predicted = trained_str.predict_batch(SAMPLES[:3], return_predicted_class=True)
    assert [trained_str.class_name(int(c)) for c in predicted] == ["fruit", "car", "music"]
    explanation = trained_str.explain({"text": "apple melon the"})
    weights = [w for _, w in explanation]
    assert abs(sum(abs(w) for w in weights) - 1) < 1e-5
    assert [abs(w) for w in weights] == sorted((abs(w) for w in weights), reverse=True)
    assert all(text.startswith("word '") and text.endswith("' from column 'text'")
               for text, _ in explanation)
    assert len(trained_str.explain({"text": "apple melon the"}, target_class="car")) == 3
    with pytest.raises(ValueError, match="Received an integer but integer_target is set to False"):
        trained_str.explain(SAMPLES[0], target_class=1)
    assert trained_str.get_entity_embedding("music").shape == (64,)
    with pytest.raises(ValueError, match="QVM with a categorical target cannot be trained in "
                                         "distributed setting"):
        trained_str.verify_can_distribute()


def test_integer_targets_refuse_string_classes(trained):
    assert trained.class_name(2) == "2"
    with pytest.raises(ValueError, match="Received a string but integer_target is set to True"):
        trained.explain(SAMPLES[0], target_class="car")
    trained.verify_can_distribute()
    embeddings = trained.embedding_representation(SAMPLES)
    assert embeddings.shape == (4, 64)
    assert trained.embedding_representation(SAMPLES[:1]).shape == (64,)


def test_unsupported_methods_name_themselves(trained):
    with pytest.raises(RuntimeError, match=r"^Method 'scoring' is not supported for this type of "
                                           r"model\.$"):
        trained.score_batch(SAMPLES, classes=[[0]] * 4)
    with pytest.raises(RuntimeError, match="Method 'text_dataset_config' is not supported"):
        trained.text_dataset_config()


def test_files_pickles_and_their_header(trained, tmp_path):
    path = str(tmp_path / "model.qvm")
    trained.save(path)
    with open(path, "rb") as f:
        assert f.read(12) == struct.pack("<IQ", 3, len(_velmora.__version__))
    expected = trained.predict_batch(SAMPLES)
    assert np.array_equal(kesh.QuorumVectorModel.load(path).predict_batch(SAMPLES),
                          expected)
    copy = pickle.loads(pickle.dumps(trained))
    assert np.array_equal(copy.predict_batch(SAMPLES), expected)
    checkpoint = str(tmp_path / "model.ckpt")
    trained.checkpoint(checkpoint)
    assert np.array_equal(kesh.QuorumVectorModel.load(checkpoint).predict_batch(SAMPLES),
                          expected)
    assert os.path.getsize(checkpoint) > os.path.getsize(path)


def test_old_class_versions_are_refused(trained, tmp_path):
    path = str(tmp_path / "old.qvm")
    version = _velmora.__version__.encode()
    with open(path, "wb") as f:
        # The header of class version 1, then a body of an older layout.
        f.write(struct.pack("<IQ", 1, len(version)) + version + bytes(64))
    with pytest.raises(ValueError, match="The model you are loading is not compatible with the "
                                         "current version of velmora"):
        kesh.QuorumVectorModel.load(path)


def test_failed_save_keeps_an_existing_file(trained, tmp_path):
    with pytest.raises(RuntimeError, match=r"^Unable to open output file '/no/dir/x': No such file or directory$"):
        trained.save("/no/dir/x")
    # A write that fails half-way (a file size limit, in a child process so
    # the limit stays there): the earlier file at the path is untouched and
    # no staging file is left beside it.
    pickled = tmp_path / "model.pickle"
    pickled.write_bytes(pickle.dumps(trained))
    path = tmp_path / "model.qvm"
    path.write_bytes(b"earlier model")
    result = run_python(
        "import pickle, resource, signal, _velmora\n"
        f"model = pickle.loads(open({str(pickled)!r}, 'rb').read())\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))\n"
        "try:\n"
        f"    model.save({str(path)!r})\n"
        "except RuntimeError as error:\n"
        "    print('failed:', error)\n")
    assert result.stdout.startswith("failed:"), result.stdout + result.stderr
    assert path.read_bytes() == b"earlier model"
    assert sorted(os.listdir(tmp_path)) == ["model.pickle", "model.qvm"]


def test_parameters_round_trip_and_refusals(trained):
    copy = pickle.loads(pickle.dumps(trained))
    expected = copy.predict_batch(SAMPLES)
    parameters = copy.get_parameters()
    assert parameters.dtype == np.float32 and parameters.ndim == 1
    copy.set_parameters(parameters)
    assert np.array_equal(copy.predict_batch(SAMPLES), expected)
    copy.set_parameters(parameters.astype(np.float64))
    with pytest.raises(ValueError, match=r"^Expected params to be flattened\.$"):
        copy.set_parameters(np.stack([parameters, parameters]))
    with pytest.raises(Exception):
        copy.set_parameters(parameters[:-1])
    with pytest.raises(TypeError):
        copy.class_name(neuron_id=1)


def test_binary_threshold_metric_and_empty_data_are_checked_before_training(tmp_path):
    _velmora.set_seed(21)
    write_rows(tmp_path / "train.csv", [("apple a", 0), ("wheel a", 1)] * 20)
    (tmp_path / "empty.csv").write_text("text,label\n")
    model = kesh.QuorumVectorModel(
        data_types={"text": types.text(), "label": types.categorical(n_classes=2, type="int")},
        target="label", embedding_dimension=16)
    before = model.get_parameters()
    with pytest.raises(ValueError, match="'loss' is not a valid metric."):
        model.train(source(str(tmp_path / "train.csv")), 0.01, 1, train_metrics=["loss"],
                    options=quiet())
    with pytest.raises(ValueError, match=r"^No data found for training\.$"):
        model.train(source(str(tmp_path / "train.csv")), 0.01, 1, options=quiet(),
                    val_data=source(str(tmp_path / "empty.csv")),
                    val_metrics=["categorical_accuracy"])
    assert np.array_equal(model.get_parameters(), before)
    model.train(source(str(tmp_path / "train.csv")), 0.05, 20, options=quiet(),
                train_metrics=["categorical_accuracy"])
    # The threshold tuned on the training data separates its two kinds of row.
    assert model.predict_batch([{"text": "apple a"}, {"text": "wheel a"}],
                               return_predicted_class=True).tolist() == [0, 1]


def test_train_batch_and_output_sparsity(tmp_path):
    model = new_model(embedding_dimension=16)
    batch = [{"text": text, "label": str(c)} for text, c in keyword_rows(64, 5)]
    for _ in range(10):
        model.train_batch(batch, learning_rate=0.05)
    assert model.predict({"text": "engine wheel"}, return_predicted_class=True) == 1
    model.set_output_sparsity(0.5)
    ids, values = model.predict_batch(SAMPLES, sparse_inference=True)
    assert ids.shape == (4, 1)


def test_one_batch_prediction_of_four_samples_counts_four(trained):
    url = _velmora.telemetry.start(free_port())
    try:
        def count():
            with urllib.request.urlopen(url, timeout=10) as response:
                text = response.read().decode()
            line = next(line for line in text.splitlines()
                        if line.startswith("velmora_qvm_batch_prediction_duration_seconds_count"))
            return float(line.split()[-1])
        before = count()
        trained.predict_batch(SAMPLES)
        assert count() - before == 4
    finally:
        _velmora.telemetry.stop()


def test_small_classes():
    options = kesh.TrainOptions()
    assert (options.batch_size, options.max_in_memory_batches, options.steps_per_validation,
            options.logging_interval) == (None, None, None, None)
    assert not options.sparse_validation and options.verbose
    options.batch_size = 256
    options.batch_size = None
    assert options.batch_size is None
    with pytest.raises(TypeError):
        options.batch_size = -1
    options.shuffle_config = _velmora.dataset.ShuffleConfig(min_vecs_in_buffer=10, seed=7)
    config = options.shuffle_config
    del options
    assert isinstance(config, _velmora.dataset.ShuffleConfig)  # keeps its options alive
    validation = kesh.Validation("v.csv", ["categorical_accuracy"])
    assert (validation.filename, validation.metrics, validation.steps_per_validation,
            validation.sparse_validation) == ("v.csv", ["categorical_accuracy"], None, False)
    assert kesh.Validation("v.csv", [], interval=0).steps_per_validation == 0
