"""The package description agrees with the build."""

import pathlib
import re
import tomllib

import _velmora

ROOT = pathlib.Path(__file__).resolve().parents[3]


def test_the_package_version_is_the_release_number():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    cmake = re.search(r"project\(velmora VERSION ([0-9.]+)",
                      (ROOT / "CMakeLists.txt").read_text()).group(1)
    assert project["version"] == cmake
    assert _velmora.__version__.split("+")[0] == cmake

