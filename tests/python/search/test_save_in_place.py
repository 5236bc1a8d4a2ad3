"""A retriever save into a directory whose folder the saving user may not
write cannot stage beside the directory and updates it in place. Killed at
any of its renames, removals, directory creations or writes (strace injects
the kill, where it is installed), such a save leaves the old save, the new
one, or a directory that `load` refuses as an interrupted save, never a mix;
the next save repairs it. Failed saves name the path the user gave, and a
loop of links is called one."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

import _velmora
from _velmora import search

BUILD = '''
def build(seed):
    retriever = search.FinetunableRetriever()
    retriever.index(list(range(40)),
                    ["w%d x%d doc%d" % ((i * seed) % 7, i % 3, i) for i in range(40)])
    retriever.finetune([[seed]] * (10 + seed), ["q%d past %d" % (seed, i) for i in range(10 + seed)])
    return retriever
'''

# Saves build(seed) into the path; with a size limit, prints the error.
CHILD = '''
import resource, signal, sys
from _velmora import search
''' + BUILD + '''
retriever = build(int(sys.argv[2]))
if len(sys.argv) > 3:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[3]), resource.RLIM_INFINITY))
    try:
        retriever.save(sys.argv[1])
    except RuntimeError as error:
        print(error)
else:
    retriever.save(sys.argv[1])
'''

namespace = {"search": search}
exec(BUILD, namespace)
build = namespace["build"]

QUERIES = ["w3 x1", "q1 past", "q2 past 7", "doc17 w5", "w0"]
MARK = ".unfinished-save"
MODULE_DIR = os.path.dirname(os.path.abspath(_velmora.__file__))


def answers(retriever):
    return [sorted(retriever.query(query, 10)) for query in QUERIES]


class InPlaceSaver:
    """A folder the saving user may not write, holding the directory "saved"
    that the user owns; saves run in child processes as that user (as root:
    the user nobody, in a folder root owns; otherwise this user, in a folder
    made read-only while the child saves)."""

    def __init__(self, tmp_path):
        self.root = os.geteuid() == 0
        self.user = "nobody" if self.root else None
        if self.root:
            # Reachable for nobody, unlike the test's own temporary folder.
            self.folder = tempfile.mkdtemp(prefix="velmora-in-place-", dir="/tmp")
            os.chmod(self.folder, 0o755)
        else:
            self.folder = str(tmp_path / "folder")
            os.makedirs(self.folder)
        self.path = os.path.join(self.folder, "saved")
        self.python = self._interpreter()

    def _interpreter(self):
        """An interpreter that the saving user can run and that imports the
        module; None when there is none."""
        for python in dict.fromkeys([sys.executable, shutil.which("python3"), "/usr/bin/python3"]):
            try:
                if python and self.run([python, "-c", "import _velmora"]).returncode == 0:
                    return python
            except OSError:
                pass  # not the user's to run
        return None

    def env(self):
        return dict(os.environ, PYTHONPATH=MODULE_DIR, OMP_NUM_THREADS="1")

    def run(self, command, prefix=()):
        """Runs `command` as the saving user with the folder closed to it."""
        if not self.root:
            os.chmod(self.folder, 0o555)
        try:
            return subprocess.run(list(prefix) + command, user=None if prefix else self.user,
                                  env=self.env(), capture_output=True, text=True, timeout=120,
                                  cwd="/")
        finally:
            if not self.root:
                os.chmod(self.folder, 0o755)

    def save(self, seed, *extra, prefix=()):
        return self.run([self.python, "-c", CHILD, self.path, str(seed)] + list(extra),
                        prefix=prefix)

    def reset(self, retriever):
        """The directory holds `retriever`'s save and the user's notes."""
        shutil.rmtree(self.path, ignore_errors=True)
        retriever.save(self.path)
        with open(os.path.join(self.path, "notes.txt"), "w") as notes:
            notes.write("kept")
        if self.root:
            for name in [""] + os.listdir(self.path):
                shutil.chown(os.path.join(self.path, name), user="nobody")

    def leftovers(self):
        return sorted(name for name in os.listdir(self.path) + os.listdir(self.folder)
                      if name.startswith("."))

    def close(self):
        os.chmod(self.folder, 0o755)
        if self.root:
            shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture
def saver(tmp_path):
    made = InPlaceSaver(tmp_path)
    if made.python is None:
        made.close()
        pytest.skip("no interpreter that the saving user may run imports the module")
    yield made
    made.close()


def loaded_state(path, expected):
    """The index of the save that loads from `path` in `expected`, or
    "interrupted"."""
    try:
        got = answers(search.FinetunableRetriever.load(path, read_only=True))
    except RuntimeError as error:
        assert str(error) == (
            "The save in the directory '%s' was interrupted before it finished: its entries may "
            "come from different saves. Save into it again." % path)
        return "interrupted"
    assert got in expected, "a load that is neither save"
    return expected.index(got)


def strace_works():
    strace = shutil.which("strace")
    return strace is not None and subprocess.run(
        [strace, "-qq", "-o", os.devnull, "true"], capture_output=True).returncode == 0


def test_an_in_place_save_replaces_the_entries_and_keeps_the_users(saver):
    old, new = build(1), build(2)
    saver.reset(old)
    result = saver.save(2)
    assert result.returncode == 0, result.stderr
    assert answers(search.FinetunableRetriever.load(saver.path)) == answers(new)
    assert sorted(os.listdir(saver.path)) == ["id_map", "metadata", "notes.txt", "primary",
                                              "secondary"]
    assert saver.leftovers() == []


@pytest.mark.skipif(not strace_works(), reason="strace is not installed or may not trace")
def test_an_in_place_save_killed_at_any_change_never_loads_as_a_mix(saver):
    old, new = build(1), build(2)
    expected = [answers(old), answers(new)]
    assert expected[0] != expected[1]
    prefix = [shutil.which("strace"), "-f", "-qq", "-o", os.devnull]
    if saver.root:
        prefix += ["-u", "nobody"]
    seen = set()
    for call in ["rename", "renameat2", "unlink", "unlinkat", "rmdir", "mkdir", "write"]:
        for n in range(1, 200):
            saver.reset(old)
            kill = ["-e", "trace=" + call, "-e", "inject=%s:signal=SIGKILL:when=%d" % (call, n)]
            result = saver.save(2, prefix=prefix + kill)
            assert result.returncode in (0, -signal.SIGKILL), result.stderr
            state = loaded_state(saver.path, expected)
            seen.add(state)
            # The next save repairs whatever the killed one left.
            repair = saver.save(2)
            assert repair.returncode == 0, repair.stderr
            assert loaded_state(saver.path, expected) == 1
            assert saver.leftovers() == []
            assert open(os.path.join(saver.path, "notes.txt")).read() == "kept"
            if result.returncode == 0:
                break  # the save made fewer than n such calls
        else:
            pytest.fail("the save never finished")
    # Kills before, during and after the moves of the entries.
    assert seen == {0, 1, "interrupted"}


@pytest.mark.parametrize("in_place", [False, True])
def test_a_save_that_fails_names_the_users_path(saver, in_place):
    old = build(1)
    saver.reset(old)
    if in_place:
        result = saver.save(2, "64")
    else:
        # The folder open to the saving user: the save stages beside.
        result = subprocess.run([saver.python, "-c", CHILD, saver.path, "2", "64"],
                                env=saver.env(), capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == ("Failed to write the file '%s': File too large."
                                     % os.path.join(saver.path, "primary"))
    assert answers(search.FinetunableRetriever.load(saver.path)) == answers(old)
    assert saver.leftovers() == []


def test_a_loop_of_links_is_called_one(tmp_path):
    os.symlink("b", tmp_path / "a")
    os.symlink("a", tmp_path / "b")
    retriever = build(1)
    index = search.InvertedIndex()
    index.index([1], ["red fox"])
    for path in [str(tmp_path / "a"), str(tmp_path / "a" / "inside")]:
        message = ("The path '%s' is a loop of symbolic links: following them never ends at a "
                   "file or directory." % path)
        for save in [retriever.save, index.save]:
            with pytest.raises(RuntimeError) as raised:
                save(path)
            assert str(raised.value) == message
    assert sorted(os.listdir(tmp_path)) == ["a", "b"]
