"""A directory save killed at any moment leaves the old save or the new one,
complete and loadable, and the staging of killed saves does not pile up."""

import os
import random
import signal
import subprocess
import sys
import time

import pytest

from _velmora import search

BUILD = '''
def build(seed):
    retriever = search.FinetunableRetriever()
    n = 3000
    retriever.index(list(range(n)),
                    ["w%d x%d doc%d" % ((i * seed) % 97, i % 13, i) for i in range(n)])
    retriever.finetune([[seed]] * 12, ["q%d past %d" % (seed, i) for i in range(12)])
    return retriever
'''

# Saves the two retrievers into the path in turn until it is killed.
CHILD = '''
import sys
from _velmora import search
''' + BUILD + '''
old, new = build(1), build(2)
print("ready", flush=True)
while True:
    new.save(sys.argv[1])
    old.save(sys.argv[1])
'''

namespace = {"search": search}
exec(BUILD, namespace)
build = namespace["build"]

QUERIES = ["w5 x3", "q1 past", "q2 past 7", "doc17 w40"]


def answers(retriever):
    return [sorted(retriever.query(query, 10)) for query in QUERIES]


def staging_left(folder):
    return [name for name in os.listdir(folder) if name.startswith(".retriever.")]


def kill_while_saving(script, path, rng):
    """Starts `script` on `path`, waits until it says it is ready, lets it
    save for a random moment and kills it."""
    child = subprocess.Popen([sys.executable, "-c", script, path], stdout=subprocess.PIPE,
                             env=dict(os.environ, OMP_NUM_THREADS="2"))
    assert child.stdout.readline().strip() == b"ready"
    time.sleep(rng.uniform(0.0, 0.15))
    child.send_signal(signal.SIGKILL)
    child.wait()
    child.stdout.close()


@pytest.mark.parametrize("through_link", [False, True])
def test_killed_directory_saves_leave_the_old_or_the_new_save(tmp_path, through_link):
    path = str(tmp_path / "retriever")
    # Through a link the saves land in its target, where their staging lies too.
    staging_folder = str(tmp_path)
    if through_link:
        staging_folder = str(tmp_path / "saves")
        os.makedirs(staging_folder)
        os.symlink(os.path.join("saves", "retriever"), path)
    old, new = build(1), build(2)
    expected = [answers(old), answers(new)]
    assert expected[0] != expected[1]
    old.save(path)
    with open(os.path.join(path, "notes.txt"), "w") as notes:
        notes.write("kept by every save")

    rng = random.Random(11)
    kills = 10
    for _ in range(kills):
        kill_while_saving(CHILD, path, rng)

        loaded = search.FinetunableRetriever.load(path, read_only=True)
        assert answers(loaded) in expected
        assert sorted(os.listdir(path)) == ["id_map", "metadata", "notes.txt", "primary",
                                            "secondary"]
        # This kill's staging, and the previous one's if this child was killed
        # before it finished a save of its own.
        assert len(staging_left(staging_folder)) <= 2
        assert os.path.islink(path) == through_link

    # The next finished save removes what the killed ones left.
    new.save(path)
    assert staging_left(staging_folder) == []
    assert answers(search.FinetunableRetriever.load(path)) == expected[1]
    if through_link:
        assert sorted(os.listdir(tmp_path)) == ["retriever", "saves"]


# Saves the retriever into new directories, one after the other, until it is
# killed: each of them is a first save.
FIRST_SAVES_CHILD = '''
import os, sys
from _velmora import search
''' + BUILD + '''
retriever = build(1)
print("ready", flush=True)
i = 0
while True:
    retriever.save(os.path.join(sys.argv[1], "saves", "r%d" % i))
    i += 1
'''


def test_killed_first_saves_leave_nothing_or_a_whole_save(tmp_path):
    expected = answers(build(1))
    rng = random.Random(5)
    for kill in range(10):
        folder = tmp_path / str(kill)
        kill_while_saving(FIRST_SAVES_CHILD, str(folder), rng)

        saves = folder / "saves"
        names = os.listdir(saves) if saves.exists() else []
        finished = sorted((name for name in names if not name.startswith(".")),
                          key=lambda name: int(name[1:]))
        # Every save there is whole, up to the one the kill interrupted.
        assert finished == ["r%d" % i for i in range(len(finished))]
        for name in finished:
            assert answers(search.FinetunableRetriever.load(str(saves / name))) == expected
        assert all(".staged-" in name for name in names if name.startswith("."))
