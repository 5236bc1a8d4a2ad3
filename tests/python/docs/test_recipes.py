"""Every recipe of the user guide (docs/*.md) runs: its ```python blocks,
joined in order, run in a fresh interpreter in an empty folder."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

DOCS = pathlib.Path(__file__).resolve().parents[3] / "docs"
RECIPES = [p for p in sorted(DOCS.glob("*.md")) if p.name != "README.md"]
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)


def test_there_are_recipes():
    assert len(RECIPES) >= 10


def module_path():
    """The interpreter's path for the recipes: this one's (so the recipes
    import the _velmora under test), and the folder of the test helper
    module, which the generative recipe uses to write a model file."""
    import _velmora
    from conftest import _import_testing_module

    paths = [str(pathlib.Path(_velmora.__file__).resolve().parent)]
    testing = _import_testing_module()
    if testing is not None:
        paths.append(str(pathlib.Path(testing.__file__).resolve().parent))
    return os.pathsep.join(paths + [os.environ.get("PYTHONPATH", "")])


@pytest.mark.parametrize("recipe", RECIPES, ids=lambda p: p.stem)
def test_recipe_runs(recipe, tmp_path):
    blocks = BLOCK.findall(recipe.read_text())
    if not blocks:
        pytest.skip("no code in " + recipe.name)
    code = "\n".join(blocks)
    if "_velmora_testing" in code:
        pytest.importorskip("conftest")
        from conftest import _import_testing_module
        if _import_testing_module() is None:
            pytest.skip("the test helper module was not built")
    env = dict(os.environ, PYTHONPATH=module_path())
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                            text=True, timeout=300, env=env)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
