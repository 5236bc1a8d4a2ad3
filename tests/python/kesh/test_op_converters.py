"""The engine's op converters (native, reached through the test-only module):
op -> dict of settings and weights -> new op."""

import numpy as np
import pytest

from _velmora import hashing

OWN_KIND = {
    "fully_connected": ["fc_dense", "fc_random", "fc_lsh"],
    "embedding": ["embedding"],
    "robe_z": ["robez_sum", "robez_avg", "robez_concat"],
    "layer_norm": ["layer_norm"],
    "concat": ["concat"],
    "tanh": ["tanh"],
}
ALL_KINDS = [kind for kinds in OWN_KIND.values() for kind in kinds] + ["relu"]
ROUND_TRIPS = [(type_, kind) for type_, kinds in OWN_KIND.items() for kind in kinds]


def assert_same_params(actual, expected):
    assert list(actual) == list(expected)
    for key, value in expected.items():
        if isinstance(value, np.ndarray):
            assert actual[key].dtype == np.float32 and actual[key].flags["C_CONTIGUOUS"]
            np.testing.assert_array_equal(actual[key], value, err_msg=key)
        elif isinstance(value, hashing.HashFunction) or key == "hash_table":
            assert actual[key] is value, key
        else:
            assert type(actual[key]) is type(value) and actual[key] == value, key


def test_one_converter_of_each_kind_in_order(native):
    assert native.converter_types() == list(OWN_KIND)


@pytest.mark.parametrize("type_, kind", ROUND_TRIPS)
def test_params_round_trip_through_a_new_op(native, seeded, type_, kind):
    params = native.op_params(type_, kind)
    assert next(iter(params.items())) == ("type", type_)
    assert_same_params(native.rebuild(params), params)


@pytest.mark.parametrize("type_", list(OWN_KIND))
def test_a_converter_takes_only_its_own_kind(native, seeded, type_):
    for kind in ALL_KINDS:
        if kind not in OWN_KIND[type_]:
            assert native.op_params(type_, kind) is None, kind


def test_fully_connected_params_by_neuron_index(native, seeded):
    dense = native.op_params("fully_connected", "fc_dense")
    assert list(dense) == ["type", "dim", "input_dim", "sparsity", "activation", "use_bias",
                           "weights", "biases", "rebuild_hash_tables",
                           "reconstruct_hash_functions"]
    assert (dense["dim"], dense["input_dim"], dense["sparsity"], dense["activation"]) == (
        6, 5, 1.0, "ReLU")
    assert dense["weights"].shape == (6, 5) and dense["biases"].shape == (6,)
    assert (dense["rebuild_hash_tables"], dense["reconstruct_hash_functions"]) == (4, 100)

    random = native.op_params("fully_connected", "fc_random")
    assert list(random)[-1] == "random_sampling" and random["random_sampling"] is True
    assert (random["activation"], random["use_bias"]) == ("Sigmoid", False)

    lsh = native.op_params("fully_connected", "fc_lsh")
    assert list(lsh)[-3:] == ["hash_fn", "hash_table", "hash_table_frozen"]
    assert isinstance(lsh["hash_fn"], hashing.DWTA)
    assert lsh["hash_table"].get_num_tables() == lsh["hash_fn"].get_num_tables()
    assert lsh["hash_table_frozen"] is False


def test_frozen_hash_table_survives_the_round_trip(native, seeded):
    params = native.op_params("fully_connected", "fc_lsh")
    params["hash_table_frozen"] = True
    assert native.rebuild(params)["hash_table_frozen"] is True


def test_hash_entries_are_read_only_as_a_pair(native, seeded):
    params = native.op_params("fully_connected", "fc_lsh")
    del params["hash_table"]
    rebuilt = native.rebuild(params)
    # The layer chose its own index: new objects, not the ones in the dict.
    assert rebuilt["hash_fn"] is not params["hash_fn"]


def test_robez_keeps_reduction_and_tokens(native, seeded):
    assert native.op_params("robe_z", "robez_avg")["reduction"] == "avg"
    assert native.op_params("robe_z", "robez_avg")["num_tokens_per_input"] is None
    concat = native.op_params("robe_z", "robez_concat")
    assert (concat["reduction"], concat["num_tokens_per_input"]) == ("concat", 3)
    # 2^6 offsets plus one lookup beyond, in whole update chunks of 8.
    assert concat["embedding_block"].shape == (64 + 8,)


def test_weights_given_as_float64_are_converted(native, seeded):
    params = native.op_params("embedding", "embedding")
    params["embeddings"] = params["embeddings"].astype(np.float64)
    np.testing.assert_array_equal(native.rebuild(params)["embeddings"],
                                  params["embeddings"].astype(np.float32))


def transposed(key):
    def change(params):
        params[key] = np.ascontiguousarray(params[key].T)
    return change


def resized(key, size):
    def change(params):
        params[key] = np.zeros(size, dtype=np.float32)
    return change


@pytest.mark.parametrize("type_, kind, change, message", [
    ("fully_connected", "fc_dense", transposed("weights"),
     r"^Invalid shape for weights in FullyConnected op. Expected \(6, 5\).$"),
    ("fully_connected", "fc_dense", resized("weights", 30),
     r"^Invalid shape for weights in FullyConnected op. Expected \(6, 5\).$"),
    ("fully_connected", "fc_dense", resized("biases", (6, 1)),
     r"^Invalid shape for biases in FullyConnected op. Expected \(6,\).$"),
    ("embedding", "embedding", transposed("embeddings"),
     r"^Invalid shape for embeddings in Embedding op. Expected \(7, 4\).$"),
    ("embedding", "embedding", resized("biases", 5),
     r"^Invalid shape for biases in Embedding op. Expected \(4,\).$"),
    ("robe_z", "robez_sum", resized("embedding_block", 71),
     "^Expected embedding block to be 1D array of size 72.$"),
    ("robe_z", "robez_sum", resized("embedding_block", (8, 9)),
     "^Expected embedding block to be 1D array of size 72.$"),
    ("layer_norm", "layer_norm", resized("beta", 4),
     "^Expected gamma and beta to be 1D arrays of the same size.$"),
    ("layer_norm", "layer_norm", resized("gamma", (5, 1)),
     "^Expected gamma and beta to be 1D arrays of the same size.$"),
])
def test_misshapen_arrays_are_refused(native, seeded, type_, kind, change, message):
    params = native.op_params(type_, kind)
    change(params)
    with pytest.raises(ValueError, match=message):
        native.rebuild(params)


def test_mismatched_gamma_and_beta(native):
    params = {"type": "layer_norm", "gamma": np.ones(4, dtype=np.float32),
              "beta": np.zeros(5, dtype=np.float32)}
    with pytest.raises(ValueError,
                       match="^Expected gamma and beta to be 1D arrays of the same size.$"):
        native.rebuild(params)


@pytest.mark.parametrize("type_, kind, missing, reported", [
    ("fully_connected", "fc_dense", ["sparsity", "weights"], "sparsity"),
    ("fully_connected", "fc_dense", ["biases"], "biases"),
    ("embedding", "embedding", ["use_bias"], "use_bias"),
    ("robe_z", "robez_sum", ["hash_seed", "embedding_block"], "hash_seed"),
    ("layer_norm", "layer_norm", ["beta"], "beta"),
])
def test_first_missing_key_is_reported(native, seeded, type_, kind, missing, reported):
    params = native.op_params(type_, kind)
    for key in missing:
        del params[key]
    with pytest.raises(KeyError, match=reported):
        native.rebuild(params)


@pytest.mark.parametrize("key, value", [
    ("weights", "not an array"), ("dim", -1), ("dim", "6"), ("activation", 3),
    ("hash_table", 5), ("hash_fn", "dwta"),
])
def test_unconvertible_values_raise_the_cast_error(native, seeded, key, value):
    params = native.op_params("fully_connected", "fc_lsh")
    params[key] = value
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance to C\+\+ type \("):
        native.rebuild(params)


def test_op_factory_errors_pass_through(native, seeded):
    params = native.op_params("fully_connected", "fc_dense")
    params["activation"] = "nope"
    with pytest.raises(ValueError):
        native.rebuild(params)
    robez = native.op_params("robe_z", "robez_sum")
    robez["reduction"] = "product"
    with pytest.raises(ValueError):
        native.rebuild(robez)


def test_a_hash_function_must_fit_the_table(native, seeded):
    params = native.op_params("fully_connected", "fc_lsh")
    tables = params["hash_fn"].get_num_tables()
    params["hash_fn"] = hashing.MinHash(1, tables, params["hash_fn"].get_range() + 1)
    with pytest.raises(ValueError, match="range"):
        native.rebuild(params)


@pytest.mark.parametrize("type_, kind, input_dims, dim", [
    ("fully_connected", "fc_dense", [5], 6),
    ("fully_connected", "fc_dense", [5, 9], 6),
    ("embedding", "embedding", [7], 4),
    ("robe_z", "robez_sum", [100], 4 * 2),
    ("layer_norm", "layer_norm", [5], 5),
    ("concat", "concat", [3, 4, 2], 9),
    ("tanh", "tanh", [6], 6),
])
def test_apply_functions_build_computations(native, seeded, type_, kind, input_dims, dim):
    assert native.apply_rebuilt(native.op_params(type_, kind), input_dims) == dim


def test_apply_functions_check_op_class_and_inputs(native, seeded):
    tanh = native.op_params("tanh", "tanh")
    with pytest.raises(RuntimeError, match="^Op type mismatch in apply func.$"):
        native.apply_rebuilt(tanh, [6], op_kind="robez_sum")
    with pytest.raises(RuntimeError, match="^Op type mismatch in apply func.$"):
        native.apply_rebuilt(native.op_params("concat", "concat"), [6], op_kind="tanh")
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        native.apply_rebuilt(tanh, [])
    with pytest.raises(ValueError):
        native.apply_rebuilt(native.op_params("fully_connected", "fc_dense"), [7])


@pytest.mark.parametrize("code, name", list(enumerate(
    ["ReLU", "Softmax", "Linear", "Tanh", "Sigmoid"])))
def test_activation_names(native, code, name):
    assert native.activation_function_to_str(code) == name


def test_unknown_activation_code(native):
    with pytest.raises(RuntimeError,
                       match="^Invalid activation function passed to activationFunctionToStr.$"):
        native.activation_function_to_str(5)
