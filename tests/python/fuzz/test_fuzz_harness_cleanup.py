"""The fuzzing harness (tests/fuzz/run.py) keeps nothing but its findings:
a short run, a refused start and an interrupted run all leave the temporary
folder as they found it. The runs that get past the start need the
test-only module and are skipped without it, as the other tests that use it
are."""

import glob
import os
import pathlib
import shutil
import signal
import subprocess
import sys

import pytest

import _velmora

RUN = pathlib.Path(__file__).resolve().parents[2] / "fuzz" / "run.py"
# A fast target and one made through the test-only module.
TINY = ["--targets", "transformation,ner_kesh", "--jobs", "1", "--no-sweep"]


def harness(tmp_path, *args, env=None, **popen):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    environment = dict(os.environ, TMPDIR=str(temporary), **(env or {}))
    process = subprocess.Popen([sys.executable, str(RUN), *args], env=environment, text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen)
    return process, temporary


def an_installed_copy(tmp_path):
    """A folder holding a copy of _velmora, as an installation would: the
    test-only module still loads the build's file."""
    folder = tmp_path / "installed"
    folder.mkdir()
    shutil.copy2(_velmora.__file__, folder)
    return {"PYTHONPATH": str(folder)}


@pytest.mark.parametrize("case", ["finished", "finished with --out", "no testing module",
                                  "an installed _velmora"])
def test_a_run_leaves_nothing_in_the_temporary_folder(tmp_path, request, case):
    if case != "no testing module":
        request.getfixturevalue("native")
    args, env, status = ["--inputs", "3"], {}, 0
    if case == "finished with --out":
        args += ["--out", str(tmp_path / "found")]
    elif case == "no testing module":
        (tmp_path / "empty").mkdir()
        env, status = {"VELMORA_TESTING_MODULE_DIR": str(tmp_path / "empty")}, 2
    elif case == "an installed _velmora":
        env, status = an_installed_copy(tmp_path), 2
        # The build's test-only module, found as it is for the build.
        build = pathlib.Path(_velmora.__file__).resolve().parent.parent
        env["VELMORA_TESTING_MODULE_DIR"] = str(build / "tests" / "python")
    process, temporary = harness(tmp_path, *TINY, *args, env=env)
    out, err = process.communicate(timeout=600)
    assert process.returncode == status, out + err
    assert os.listdir(temporary) == []
    if status == 2:
        # Said before anything was made, naming the targets that need it.
        assert "seeds made" not in out
        assert "ner_kesh need the test-only module _velmora_testing" in err
        assert ("it is not there" if case == "no testing module" else "a second copy") in err
    else:
        assert "findings: 0" in out
        assert not (tmp_path / "found").exists()


def test_an_interrupted_run_leaves_nothing_in_the_temporary_folder(tmp_path, native):
    # Far more inputs than it reaches: the interrupt comes while it runs.
    process, temporary = harness(tmp_path, *TINY, "--inputs", "1000000")
    for line in process.stdout:
        if line.startswith("seeds made"):
            break
    assert glob.glob(str(temporary / "velmora-fuzz-*"))
    process.send_signal(signal.SIGINT)
    process.communicate(timeout=600)
    assert process.returncode == 130
    assert os.listdir(temporary) == []
