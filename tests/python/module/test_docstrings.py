"""What help() shows: every public member of the main classes has text
beyond its signature, and signatures name Python types; the type stubs load
in a type checker."""

import inspect
import os
import pathlib
import re
import subprocess
import sys

import pytest

import _velmora

# Classes whose every public member is documented.
DOCUMENTED = [
    _velmora.kesh.QuorumVectorModel,
    _velmora.kesh.TrainOptions,
    _velmora.kesh.Validation,
    _velmora.kesh.MachConfig,
    _velmora.kesh.MachRetriever,
    _velmora.kesh.NER,
    _velmora.search.IndexConfig,
    _velmora.search.InvertedIndex,
    _velmora.search.FinetunableRetriever,
    _velmora.kesh.nn.Model,
    _velmora.kesh.nn.optimizers.Optimizer,
    _velmora.kesh.nn.optimizers.Adam,
    _velmora.kesh.nn.optimizers.SGD,
    _velmora.kesh.seismic.SeismicBase,
    _velmora.kesh.seismic.SeismicEmbedding,
    _velmora.kesh.seismic.SeismicClassifier,
    _velmora.kesh.seismic.Checkpoint,
    _velmora.search.Tokenizer,
    _velmora.search.DefaultTokenizer,
    _velmora.search.WordKGrams,
    _velmora.kesh.TextDatasetConfig,
    _velmora.kesh.GenerativeModel,
    _velmora.kesh.GenerativeDecoder,
    _velmora.kesh.train.Trainer,
    _velmora.kesh.train.Communication,
    _velmora.kesh.train.callbacks.TrainState,
    _velmora.kesh.train.callbacks.Callback,
    _velmora.kesh.train.callbacks.ReduceLROnPlateau,
    _velmora.kesh.train.callbacks.Overfitting,
    _velmora.kesh.train.callbacks.LinearLR,
    _velmora.kesh.train.callbacks.MultiStepLR,
    _velmora.kesh.train.callbacks.CosineAnnealingWarmRestart,
] + [cls for cls in vars(_velmora.kesh.types).values() if isinstance(cls, type)]

SIGNATURE = re.compile(r"^(\d+\. )?[A-Za-z_][\w.]*\(.*\)( -> .*)?$")


def text_of(doc):
    """The docstring without pybind11's signature lines."""
    lines = [line.strip() for line in (doc or "").splitlines()]
    return " ".join(line for line in lines
                    if line and line != "Overloaded function." and not SIGNATURE.match(line))


def public_members(cls):
    for name, member in vars(cls).items():
        if name.startswith("_") and name != "__init__":
            continue
        if isinstance(member, (staticmethod, classmethod)):
            member = member.__func__
        if isinstance(member, property) or callable(member):
            yield name, member


@pytest.mark.parametrize("cls", DOCUMENTED, ids=lambda c: c.__name__)
def test_every_public_member_has_a_docstring(cls):
    assert text_of(cls.__doc__), cls.__name__
    undocumented = [name for name, member in public_members(cls) if not text_of(member.__doc__)]
    assert undocumented == []


@pytest.mark.parametrize("cls", DOCUMENTED, ids=lambda c: c.__name__)
def test_signatures_name_python_types(cls):
    for name, member in public_members(cls):
        doc = member.__doc__ or ""
        assert "velmora::" not in doc, (name, doc)
        assert " object at 0x" not in doc, (name, doc)


def test_constructor_documents_the_option_keys_and_metric_names():
    init = _velmora.kesh.QuorumVectorModel.__init__.__doc__
    for key in ["embedding_dimension", "input_dim", "extreme_classification",
                "extreme_num_hashes", "extreme_output_dim", "rlhf", "rules",
                "ignore_rule_tags", "use_spell_checker", "dataset_size"]:
        assert key in init, key
    train = _velmora.kesh.QuorumVectorModel.train.__doc__
    for metric in ["categorical_accuracy", "precision@k", "recall@k", "f_measure(0.x)", "loss"]:
        assert metric in train, metric
    assert "None means" in _velmora.kesh.TrainOptions.__doc__
    assert "JSON lines" in _velmora.kesh.NER.train.__doc__


def stub_search_path():
    """Where mypy finds the stubs beside the module: build/python/stubs in a
    build tree (through MYPYPATH), the stub package _velmora-stubs beside an
    installed module (found by itself: ""); None when there are none."""
    module = pathlib.Path(_velmora.__file__).parent
    if (module / "stubs" / "_velmora" / "__init__.pyi").exists():
        return str(module / "stubs")
    if (module / "_velmora-stubs" / "__init__.pyi").exists():
        return ""
    return None


def test_the_stubs_check_a_typed_script(tmp_path):
    pytest.importorskip("mypy")
    stubs = stub_search_path()
    if stubs is None:
        pytest.skip("the build made no stubs (VELMORA_BUILD_STUBS off, as in the sanitizer build, "
                    "or pybind11-stubgen not installed)")
    script = tmp_path / "use.py"
    script.write_text(
        "from _velmora import dataset, kesh, search\n"
        "model = kesh.QuorumVectorModel(data_types={'text': kesh.types.text()}, target='text')\n"
        "history: dict = model.evaluate(dataset.FileDataSource('x.csv'), metrics=['loss'])\n"
        "index = search.InvertedIndex()\n"
        "index.index(ids=[1], docs=['a'])\n"
        "count: int = index.size()\n")
    bad = tmp_path / "bad.py"
    bad.write_text("from _velmora import search\nsearch.InvertedIndex().size(3, 4, 5)\n")
    env = dict(os.environ, MYPYPATH=stubs) if stubs else dict(os.environ)
    run = lambda path: subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--ignore-missing-imports",
         "--implicit-optional",
         "--follow-imports=silent", str(path)], capture_output=True, text=True, env=env,
        cwd=tmp_path, timeout=300)
    good = run(script)
    assert good.returncode == 0, good.stdout + good.stderr
    wrong = run(bad)
    assert wrong.returncode == 1 and "size" in wrong.stdout, wrong.stdout


def test_the_stubs_type_the_loops_of_the_numpy_recipe(tmp_path):
    """The NumPy recipe loops over a dataset and over its batches: the stubs
    accept it, and know what the loops give (a misspelt member of a vector
    is the one error)."""
    pytest.importorskip("mypy")
    stubs = stub_search_path()
    if stubs is None:
        pytest.skip("the build made no stubs (VELMORA_BUILD_STUBS off, as in the sanitizer build, "
                    "or pybind11-stubgen not installed)")
    recipe = pathlib.Path(__file__).resolve().parents[3] / "docs" / "numpy-datasets.md"
    code = "\n".join(re.findall(r"^```python\n(.*?)^```", recipe.read_text(), re.S | re.M))
    assert "for batch in" in code
    wrong = "for batch in dense:\n    for vector in batch:\n        vector.to_nupy()\n"
    script = tmp_path / "recipe.py"
    script.write_text(code + "\n" + wrong)
    env = dict(os.environ, MYPYPATH=stubs) if stubs else dict(os.environ)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--ignore-missing-imports",
         "--implicit-optional", "--follow-imports=silent", script.name],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    last_line = len(script.read_text().splitlines())
    assert len(errors) == 1 and errors[0].startswith(f"{script.name}:{last_line}:") \
        and "to_nupy" in errors[0], result.stdout + result.stderr


def walk_public_callables(module, path, seen):
    """(dotted name, object) of every public class, function, method and
    property reachable from `module` through its submodules and classes.
    Members that pybind11 makes for enumerations (name, value, __init__) and
    pickling are not the module's own and are left out."""
    for name, obj in sorted(vars(module).items()):
        if name.startswith("_") or id(obj) in seen:
            continue
        dotted = f"{path}.{name}"
        if inspect.ismodule(obj):
            if obj.__name__.startswith("_velmora"):
                seen.add(id(obj))
                yield from walk_public_callables(obj, dotted, seen)
        elif isinstance(obj, type):
            seen.add(id(obj))
            yield dotted, obj
            if hasattr(obj, "__members__"):  # a bound enumeration
                continue
            for member_name, member in public_members(obj):
                yield f"{dotted}.{member_name}", member
        elif callable(obj):
            yield dotted, obj


def test_every_public_callable_of_the_module_has_a_docstring():
    found = list(walk_public_callables(_velmora, "_velmora", set()))
    names = {name for name, _ in found}
    # The walk reaches the submodules and their nested submodules.
    for expected in ["_velmora.set_seed", "_velmora.data.columns.TokenColumn.__init__",
                     "_velmora.data.transformations.Pipeline.then",
                     "_velmora.dataset.blocks.TextBlock", "_velmora.hashing.DWTA.load",
                     "_velmora.kesh.compression.decompress", "_velmora.telemetry.start"]:
        assert expected in names, expected
    undocumented = [name for name, member in found if not text_of(member.__doc__)]
    assert undocumented == []
