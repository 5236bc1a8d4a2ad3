"""Every recipe of the user guide (docs/*.md) runs: its ```python blocks,
joined in order, run in a fresh interpreter in an empty folder, with nothing
beyond the module and what a user has (the standard library, NumPy).

One recipe cannot run as it stands: the module loads generative models but
cannot make one, so that recipe needs a model file made elsewhere. It says
so, and so does the guide's README; the test brings the file, written by the
test helper module."""

import ast
import os
import pathlib
import re
import subprocess
import sys

import pytest

DOCS = pathlib.Path(__file__).resolve().parents[3] / "docs"
RECIPES = [p for p in sorted(DOCS.glob("*.md")) if p.name != "README.md"]
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)

# Recipes that need a file the module cannot make: its name, and how the
# test helper module writes it.
BROUGHT_FILES = {
    "generative-models": (
        "tiny.model",
        lambda testing, path: testing.save_generative_model(path, kind="dyadic", vocab_size=8,
                                                            prompt=True)),
}


def code_of(recipe):
    return "\n".join(BLOCK.findall(recipe.read_text()))


def run(code, folder):
    """Runs `code` in `folder` with the module under test on the path (and
    whatever the caller's path holds), nothing else."""
    import _velmora

    path = [str(pathlib.Path(_velmora.__file__).resolve().parent),
            os.environ.get("PYTHONPATH", "")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    return subprocess.run([sys.executable, "-c", code], cwd=folder, capture_output=True,
                          text=True, timeout=300, env=env)


def test_there_are_recipes():
    assert len(RECIPES) >= 10
    assert set(BROUGHT_FILES) <= {recipe.stem for recipe in RECIPES}


@pytest.mark.parametrize("recipe", RECIPES, ids=lambda p: p.stem)
def test_recipe_runs(recipe, tmp_path):
    code = code_of(recipe)
    if not code:
        pytest.skip("no code in " + recipe.name)
    if recipe.stem in BROUGHT_FILES:
        from conftest import _import_testing_module

        testing = _import_testing_module()
        if testing is None:
            pytest.skip("the test helper module, which writes the file this recipe needs, "
                        "was not built")
        name, write = BROUGHT_FILES[recipe.stem]
        write(testing, str(tmp_path / name))
    result = run(code, tmp_path)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]


@pytest.mark.parametrize("recipe", RECIPES, ids=lambda p: p.stem)
def test_recipes_import_only_the_module_and_what_a_user_has(recipe):
    imported = set()
    for node in ast.walk(ast.parse(code_of(recipe))):
        if isinstance(node, ast.Import):
            imported |= {alias.name.split(".")[0] for alias in node.names}
        elif isinstance(node, ast.ImportFrom):
            imported.add(node.module.split(".")[0])
    assert imported <= set(sys.stdlib_module_names) | {"_velmora", "numpy"}


@pytest.mark.parametrize("stem", sorted(BROUGHT_FILES))
def test_a_recipe_that_needs_a_file_says_so_and_fails_without_it(stem, tmp_path):
    recipe = DOCS / f"{stem}.md"
    name, _ = BROUGHT_FILES[stem]
    text = " ".join(recipe.read_text().split())
    assert "does not run as it stands" in text and f"`{name}`" in text
    readme = " ".join((DOCS / "README.md").read_text().split())
    assert f"except [{recipe.name}]({recipe.name})" in readme
    result = run(code_of(recipe), tmp_path)
    assert result.returncode != 0 and "Unable to open input file" in result.stderr
