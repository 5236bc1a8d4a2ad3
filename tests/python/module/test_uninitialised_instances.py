"""An instance made by __new__ and never initialised (as pickle does before
__setstate__) holds no native object: every method on it, and every call that
takes it as an argument, raises a clear error. Each call runs in a fresh
interpreter, so a crash fails its own case instead of ending the test run."""

import json

import pytest

from conftest import run_python

# (class, statement run with `empty` = class.__new__(class))
CASES = [
    # hashing
    ("hashing.DWTA", "empty.get_num_tables()"),
    ("hashing.DWTA", "empty.save('unused')"),
    ("hashing.DWTA", "pickle.dumps(empty)"),
    ("hashing.MinHash", "empty.get_range()"),
    # data
    ("data.ColumnMap", "empty.num_rows()"),
    ("data.ColumnMap", "list(empty)"),
    ("data.ColumnMap", "empty['a']"),
    ("data.columns.TokenColumn", "empty[0]"),
    ("data.columns.DecimalColumn", "len(empty)"),
    ("data.columns.StringArrayColumn", "empty.data()"),
    ("data.transformations.ToTokens", "empty.serialize()"),
    ("data.transformations.Pipeline", "empty.then(transformations.ToDecimals('a', 'b'))"),
    ("data.CsvIterator", "empty.next()"),
    ("data.Tensor", "empty.indices"),
    ("data.Tensor", "empty.lengths"),
    ("data.Tensor", "len(empty)"),
    ("data.Loader", "empty.all()"),
    # dataset
    ("dataset.MachIndex", "empty.num_entities()"),
    ("dataset.WordpieceTokenizer", "empty.tokenize('a b')"),
    ("dataset.DatasetLoader", "empty.get_input_dim()"),
    ("dataset.FileDataSource", "empty.next_line()"),
    ("dataset.KeshDataset", "len(empty)"),
    # kesh
    ("kesh.nn.Model", "empty.num_params()"),
    ("kesh.nn.Model", "pickle.dumps(empty)"),
    ("kesh.train.callbacks.TrainState", "empty.learning_rate"),
    ("kesh.train.callbacks.LinearLR", "empty.model"),
    ("kesh.QuorumVectorModel", "empty.predict({'a': 'b'})"),
    ("kesh.QuorumVectorModel", "empty.save('unused')"),
    ("kesh.QuorumVectorModel", "empty.get_parameters()"),
    ("kesh.QuorumVectorModel", "pickle.dumps(empty)"),
    ("kesh.TrainOptions", "empty.batch_size"),
    ("kesh.TrainOptions", "empty.shuffle_config"),
    ("kesh.TrainOptions", "empty.verbose = False"),
    ("kesh.TextDatasetConfig", "empty.label_column"),
    ("kesh.Validation", "empty.metrics"),
    # the empty instance as an argument
    ("data.ColumnMap", "transformations.ToTokens('a', 'b')(empty)"),
    ("data.ColumnMap", "data.ColumnMap({'a': data.columns.TokenColumn([1], 5)}).concat(empty)"),
    ("data.ColumnMap", "data.to_tensors(empty, [], 1)"),
    ("data.OutputColumns",
     "data.to_tensors(data.ColumnMap({'a': data.columns.TokenColumn([1], 5)}), [empty], 1)"),
    ("data.OutputColumns",
     "data.Loader(data.ColumnMapIterator(), transformations.ToTokens('a', 'b'), None, [empty], "
     "[], 1)"),
    ("kesh.nn.Model", "kesh.train.Trainer(empty)"),
    # the empty instance as a keyword the bound code reads from **kwargs
    ("data.transformations.SpladeConfig",
     "kesh.MachConfig().text_col('t').id_col('i').build().coldstart("
     "data.ColumnMapIterator(), ['t'], [], 0.01, 1, splade_config=empty)"),
    ("data.transformations.VariableLengthConfig",
     "kesh.MachConfig().text_col('t').id_col('i').build().coldstart("
     "data.ColumnMapIterator(), ['t'], [], 0.01, 1, variable_length=empty)"),
    ("data.transformations.NerFeatureConfig",
     "kesh.QuorumVectorModel(data_types={'t': kesh.types.text(), "
     "'c': kesh.types.categorical(n_classes=2)}, target='c', feature_config=empty)"),
]

CHILD = """
import pickle
import _velmora
from _velmora import data, dataset, kesh
from _velmora.data import transformations
cls = _velmora.{cls}
empty = cls.__new__(cls)
try:
    {call}
except Exception as error:
    print(type(error).__name__ + ": " + str(error))
else:
    print("no error")
"""


@pytest.mark.parametrize("cls, call", CASES)
def test_uninitialised_instance_raises_a_clear_error(cls, call):
    proc = run_python(CHILD.format(cls=cls, call=call))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == (
        "RuntimeError: This object was never initialised: it holds no native object (it was "
        "made by __new__ without __init__, or a __setstate__ failed).\n")


def test_instance_left_empty_by_a_failed_setstate_raises_the_same_error():
    from _velmora import hashing

    target = hashing.DWTA.__new__(hashing.DWTA)
    with pytest.raises(RuntimeError):
        target.__setstate__(b"\x01")
    with pytest.raises(RuntimeError, match="^This object was never initialised"):
        target.get_num_tables()


# --- every member of every class, one fresh interpreter per submodule --------
#
# The child makes `cls.__new__(cls)` of each bound class of one submodule and
# reads every property, sets every writable one, calls repr and str, and calls
# every method with 0, 1, 2, ... trivial arguments until a call gets past the
# count check; each must raise the error above (repr and str may also be
# object's own). Classes with __setstate__ get the same on an instance whose
# __setstate__ failed on junk. Each access prints a line before it runs, so a
# crash names the access that caused it.

SWEEP = r"""
import importlib, inspect, json, sys

sys.path[:0] = {paths!r}
module = importlib.import_module({root!r})
for part in {parts!r}:
    module = getattr(module, part)

NEVER = "This object was never initialised: it holds no native object"
MOST_ARGUMENTS = 12
SKIPPED_METHODS = {{"__init__", "__new__", "__setstate__"}}


def is_bound_class(value):
    return isinstance(value, type) and type(value).__name__ == "pybind11_type"


def is_bound_method(value):
    return type(value).__name__ == "instancemethod"


def classes_of(scope, found):
    for value in vars(scope).values():
        if is_bound_class(value) and value.__module__ == module.__name__ and value not in found:
            found.append(value)
            classes_of(value, found)
    return found


def outcome(where, action):
    print("> " + where, flush=True)
    try:
        action()
    except RuntimeError as error:
        return "refused" if str(error).startswith(NEVER) else "RuntimeError: " + str(error)
    except TypeError:
        return "TypeError"
    except Exception as error:
        return type(error).__name__ + ": " + str(error)
    return "worked"


def record(where, result, allowed):
    print(json.dumps({{"where": where, "outcome": result, "ok": result in allowed}}),
          flush=True)


def call_method(empty, name):
    # Arguments of None, or of 0 where None is refused by name: the call then
    # reaches the guard, which refuses before any argument is converted.
    for count in range(MOST_ARGUMENTS + 1):
        for value in (None, 0):
            result = outcome("%s with %d arguments %r" % (name, count, value),
                             lambda: getattr(empty, name)(*[value] * count))
            if result != "TypeError":
                return result
    return "TypeError"


def sweep(cls, empty, label):
    for name in sorted(dir(cls)):
        member = inspect.getattr_static(cls, name)
        where = label + "." + name
        if isinstance(member, property):
            if type(member).__name__ == "pybind11_static_property":
                continue
            record(where + " (get)", outcome(where + " (get)", lambda: getattr(empty, name)),
                   {{"refused"}})
            if member.fset is not None:
                for value in (None, 0):
                    result = outcome(where + " (set %r)" % value,
                                     lambda: setattr(empty, name, value))
                    if result != "TypeError":
                        break
                record(where + " (set)", result, {{"refused"}})
        elif is_bound_method(member) and name not in SKIPPED_METHODS:
            record(where + "()", call_method(empty, name), {{"refused"}})
    for show in (repr, str):
        slot = "__%s__" % show.__name__
        # The default of object works without the native object.
        bound = is_bound_method(inspect.getattr_static(cls, slot))
        allowed = {{"refused"}} if bound else {{"worked"}}
        record(label + "." + slot, outcome(label + " " + show.__name__, lambda: show(empty)),
               allowed)


for cls in classes_of(module, []):
    name = cls.__qualname__
    try:
        empty = cls.__new__(cls)
    except TypeError:
        print(json.dumps({{"class": name, "new": "refused"}}), flush=True)
        continue
    print(json.dumps({{"class": name, "new": "made"}}), flush=True)
    sweep(cls, empty, name)
    if is_bound_method(inspect.getattr_static(cls, "__setstate__", None)):
        failed = cls.__new__(cls)
        result = outcome(name + ".__setstate__", lambda: failed.__setstate__(b"\x00"))
        # Junk state is refused (how depends on the class); the instance stays empty.
        print(json.dumps({{"where": name + ".__setstate__(junk)", "outcome": result,
                          "ok": result != "worked"}}), flush=True)
        if result != "worked":
            sweep(cls, failed, name + " after a failed __setstate__")
"""


def _bound_modules():
    """(root module name, attribute path, search path, class names) for each
    submodule of the public module and of the test-only one where built."""
    import inspect
    import pathlib

    import _velmora
    from conftest import _import_testing_module

    roots = [(_velmora, [])]
    testing = _import_testing_module()
    if testing is not None:
        roots.append((testing, [str(pathlib.Path(testing.__file__).parent)]))
    found = []
    for root, paths in roots:
        stack = [root]
        while stack:
            module = stack.pop()
            parts = module.__name__.split(".")[1:]
            classes = sorted(value.__qualname__ for value in vars(module).values()
                             if isinstance(value, type)
                             and type(value).__name__ == "pybind11_type"
                             and value.__module__ == module.__name__)
            found.append((root.__name__, parts, paths, classes))
            stack.extend(value for value in vars(module).values()
                         if inspect.ismodule(value)
                         and value.__name__.startswith(module.__name__ + "."))
    return found


BOUND_MODULES = _bound_modules()


@pytest.mark.parametrize("root, parts, paths, classes", BOUND_MODULES,
                         ids=[".".join([root] + parts) for root, parts, _, _ in BOUND_MODULES])
def test_every_member_refuses_an_uninitialised_instance(root, parts, paths, classes):
    proc = run_python(SWEEP.format(root=root, parts=parts, paths=paths))
    lines = proc.stdout.splitlines()
    last = next((line for line in reversed(lines) if line.startswith("> ")), "(nothing)")
    assert proc.returncode == 0, (
        f"the interpreter ended with {proc.returncode} at {last}\n{proc.stderr[-3000:]}")
    records = [json.loads(line) for line in lines if not line.startswith("> ")]
    made = {entry["class"] for entry in records if "class" in entry}
    assert set(classes) <= made
    wrong = [f"{entry['where']}: {entry['outcome']}" for entry in records
             if "where" in entry and not entry["ok"]]
    assert not wrong, "\n".join(wrong)


# --- the common base of the bound classes ---------------------------------
#
# Pickle protocols 0 and 1 (and object.__reduce__) make an instance of the
# first base that is not the object's own class, here the base every bound
# class shares, which holds no native type: that aborted the interpreter.
# Now it is a TypeError, and pickling and copying at the default protocol,
# and Python subclasses of bound classes, work as before.

BASE_OBJECTS = {
    "options": "kesh.TrainOptions()",
    "index": "search.InvertedIndex(); obj.index([1, 2], ['apple pie', 'cherry jam'])",
    "columns": "data.ColumnMap({'a': data.columns.TokenColumn([1], 5)})",
    "enum": "data.ValueFillType.Ones",
}
BASE_CALLS = ["pickle.dumps(obj, 0)", "pickle.dumps(obj, 1)", "obj.__reduce__()",
              "type(obj).__mro__[1]()"]

BASE_CHILD = """
import pickle
from _velmora import data, kesh, search
obj = {make}
try:
    {call}
except TypeError as error:
    print("TypeError: " + str(error))
else:
    print("no error")
"""


@pytest.mark.parametrize("call", BASE_CALLS)
@pytest.mark.parametrize("make", BASE_OBJECTS.values(), ids=BASE_OBJECTS.keys())
def test_making_the_common_base_is_refused_without_ending_the_interpreter(make, call):
    proc = run_python(BASE_CHILD.format(make=make, call=call))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("TypeError: pybind11_object cannot be made") \
        and "protocol 2 or higher" in proc.stdout, proc.stdout


def test_default_pickling_copying_and_subclasses_still_work():
    import copy
    import pickle

    from _velmora import data, kesh, search

    index = search.InvertedIndex()
    index.index([1, 2], ["apple pie", "cherry jam"])
    for again in (pickle.loads(pickle.dumps(index)), copy.copy(index), copy.deepcopy(index)):
        assert again.query("apple", k=1) == index.query("apple", k=1)
    assert pickle.loads(pickle.dumps(data.ValueFillType.Ones)) == data.ValueFillType.Ones

    class Index(search.InvertedIndex):
        pass

    mine = Index()
    mine.index([3], ["plum tart"])
    assert copy.deepcopy(mine).size() == 1
    assert type(Index.__new__(Index)) is Index
    with pytest.raises(RuntimeError, match="^This object was never initialised"):
        kesh.TrainOptions.__new__(kesh.TrainOptions).batch_size
