"""The type stubs resolve overloaded calls the way the module does: a call
with one string takes the one-string overload, a call with a list takes the
batch overload, and a call with neither is refused."""

import os
import pathlib
import runpy
import subprocess
import sys
import textwrap
import types

import pytest

import _velmora

ROOT = pathlib.Path(__file__).resolve().parents[3]
FIX_STUBS = ROOT / "scripts" / "fix-stubs.py"


def built_stubs():
    """The folder mypy finds the built stubs in (through MYPYPATH), "" for the
    stub package beside an installed module, None when there are none."""
    module = pathlib.Path(_velmora.__file__).parent
    if (module / "stubs" / "_velmora" / "__init__.pyi").exists():
        return module / "stubs"
    if (module / "_velmora-stubs" / "__init__.pyi").exists():
        return ""
    return None


def mypy(folder, script, stubs):
    pytest.importorskip("mypy")
    path = folder / "use.py"
    path.write_text(textwrap.dedent(script))
    env = dict(os.environ)
    if stubs:
        env["MYPYPATH"] = str(stubs)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--ignore-missing-imports",
         "--implicit-optional", "--follow-imports=silent", str(path)],
        capture_output=True, text=True, env=env, cwd=folder, timeout=300)


@pytest.fixture(scope="module")
def stubs():
    found = built_stubs()
    if found is None:
        pytest.skip("the build made no stubs (VELMORA_BUILD_STUBS off, as in the sanitizer build, "
                    "or pybind11-stubgen not installed)")
    return found


# Each overloaded search call in its one-string and its list form, with the
# result types the module returns for them.
TYPED_CALLS = """
    from _velmora import data, kesh, search

    One = list[tuple[int, float]]
    Many = list[list[tuple[int, float]]]

    def use(index: search.InvertedIndex, tuned: search.FinetunableRetriever,
            mach: kesh.MachRetriever) -> None:
        for doc, score in index.query("a", k=3):
            doc + 1
            score * 2.0
        a: One = index.query("a", k=3)
        b: Many = index.query(["a", "b"], k=3)
        c: One = index.rank("a", {1, 2}, k=3)
        d: Many = index.rank(["a"], [{1}], k=3)
        e: One = tuned.query("a", k=3)
        f: Many = tuned.query(["a"], k=3)
        g: One = tuned.rank("a", {1}, k=3)
        h: Many = tuned.rank(["a"], [{1}], k=3)
        i: One = mach.search("a", top_k=3)
        j: Many = mach.search(["a"], top_k=3)
        k: One = mach.rank("a", {1}, top_k=3)
        m: Many = mach.rank(["a"], [{1}], top_k=3)
        n: str = data.stem("running")
        o: list[str] = data.stem(["running"])
"""

WRONG_CALLS = [
    ("search.InvertedIndex().query(3)", "query"),
    ("search.InvertedIndex().query('a', k=3)[0][0] + 'x'", "operator"),
    ("search.FinetunableRetriever().rank(['a'], {1}, k=3)", "rank"),
    ("data.stem(7)", "stem"),
]


def test_overloaded_search_calls_type_check_like_the_module_dispatches(stubs, tmp_path):
    good = mypy(tmp_path, TYPED_CALLS, stubs)
    assert good.returncode == 0, good.stdout + good.stderr


@pytest.mark.parametrize("call, reported", WRONG_CALLS, ids=[c for c, _ in WRONG_CALLS])
def test_wrong_calls_are_refused_by_the_stubs(stubs, tmp_path, call, reported):
    result = mypy(tmp_path, f"from _velmora import data, search\n{call}\n", stubs)
    assert result.returncode == 1 and reported in result.stdout, result.stdout + result.stderr


def test_the_module_returns_what_the_stubs_say():
    index = _velmora.search.InvertedIndex()
    index.index(ids=[1, 2], docs=["a b", "a c"])
    one = index.query("a", k=3)
    assert sorted(doc for doc, _ in one) == [1, 2]
    assert [len(results) for results in index.query(["a", "c"], k=3)] == [2, 1]
    assert [doc for doc, _ in index.rank("a", {2}, k=3)] == [2]
    assert isinstance(_velmora.data.stem("running"), str)
    assert _velmora.data.stem(["running"]) == [_velmora.data.stem("running")]


def load_fix_stubs():
    """The names the stub-ordering script defines (it runs nothing on load)."""
    return types.SimpleNamespace(**runpy.run_path(str(FIX_STUBS)))


def test_the_built_stubs_list_one_string_overloads_first(stubs):
    if not stubs:
        pytest.skip("the stubs are installed, not built here")
    order = load_fix_stubs().order_overloads
    for stub in pathlib.Path(stubs).rglob("*.pyi"):
        text = stub.read_text()
        assert order(text) == text, stub


# What a stub generator writes for a binding that registers the batch form
# first, with sequence parameters spelled as newer binding libraries spell
# them: the order the fix must change, and overloads it must leave alone.
GENERATED = '''
import collections.abc
import typing

class Index:
    @typing.overload
    def query(self, queries: collections.abc.Sequence[str], k: int) -> list[list[int]]:
        """
        The best documents.
        """
    @typing.overload
    def query(self, query: str, k: int) -> list[int]:
        ...
    @typing.overload
    def rank(self, queries: typing.List[str], candidates: list[set[int]]) -> list[list[int]]:
        ...
    @typing.overload
    def rank(self, queries: int, candidates: list[set[int]]) -> int:
        ...
    @typing.overload
    def rank(self, query: str, candidates: set[int]) -> list[int]:
        ...
    @typing.overload
    def ids(self, ids: collections.abc.Sequence[int]) -> list[int]:
        ...
    @typing.overload
    def ids(self, ids: int) -> int:
        ...
    def size(self) -> int:
        ...

@typing.overload
def stem(words: collections.abc.Sequence[str]) -> list[str]:
    ...
@typing.overload
def stem(word: str) -> str:
    ...
'''


def overload_signatures(text, name):
    return [line.split("(", 1)[1].split(")")[0] for line in text.splitlines()
            if f"def {name}(" in line]


def test_the_stub_fix_puts_one_string_overloads_first(tmp_path):
    package = tmp_path / "stubs" / "generated"
    package.mkdir(parents=True)
    (package / "__init__.pyi").write_text(GENERATED)
    script = """
        from generated import Index, stem
        def use(index: Index) -> None:
            for doc in index.query("a", k=3):
                doc + 1
            many: list[list[int]] = index.query(["a"], k=3)
            one: list[int] = index.rank("a", {1})
            n: int = index.rank(3, [{1}])
            s: str = stem("a")
    """
    before = mypy(tmp_path, script, tmp_path / "stubs")
    assert before.returncode == 1, before.stdout  # the generated order misleads the checker

    fixed = subprocess.run([sys.executable, str(FIX_STUBS), str(tmp_path / "stubs")],
                           capture_output=True, text=True, timeout=60)
    assert fixed.returncode == 0, fixed.stderr
    text = (package / "__init__.pyi").read_text()
    assert overload_signatures(text, "query") == [
        "self, query: str, k: int", "self, queries: collections.abc.Sequence[str], k: int"]
    # The one-string form first; the others keep their order.
    assert overload_signatures(text, "rank") == [
        "self, query: str, candidates: set[int]",
        "self, queries: typing.List[str], candidates: list[set[int]]",
        "self, queries: int, candidates: list[set[int]]"]
    # An int is no sequence of ints: that order is left as generated.
    assert overload_signatures(text, "ids") == [
        "self, ids: collections.abc.Sequence[int]", "self, ids: int"]
    assert overload_signatures(text, "stem") == [
        "word: str", "words: collections.abc.Sequence[str]"]
    assert "The best documents." in text and "def size(self) -> int:" in text

    after = mypy(tmp_path, script, tmp_path / "stubs")
    assert after.returncode == 0, after.stdout + after.stderr


def test_the_stub_fix_types_iterators_by_what_int_indexing_returns():
    text = """
import typing

class Batch:
    def __getitem__(self, i: int) -> Vector:
        ...
    def __iter__(self) -> typing.Iterator:
        ...

class Columns:
    def __getitem__(self, name: str) -> typing.Any:
        ...
    def __iter__(self) -> typing.Iterator:
        ...
"""
    fixed = load_fix_stubs().type_iterators(text)
    assert "    def __iter__(self) -> typing.Iterator[Vector]:" in fixed
    # Indexed by str: nothing says what a loop gives, so it stays as generated.
    assert fixed.count("-> typing.Iterator:") == 1
    assert load_fix_stubs().type_iterators(fixed) == fixed
