"""A directory save killed at any moment leaves the old save or the new one,
complete and loadable, and the staging of killed saves does not pile up."""

import os
import random
import signal
import subprocess
import sys
import time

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


def test_killed_directory_saves_leave_the_old_or_the_new_save(tmp_path):
    path = str(tmp_path / "retriever")
    old, new = build(1), build(2)
    expected = [answers(old), answers(new)]
    assert expected[0] != expected[1]
    old.save(path)
    with open(os.path.join(path, "notes.txt"), "w") as notes:
        notes.write("kept by every save")

    rng = random.Random(11)
    kills = 10
    for _ in range(kills):
        child = subprocess.Popen([sys.executable, "-c", CHILD, path], stdout=subprocess.PIPE,
                                 env=dict(os.environ, OMP_NUM_THREADS="2"))
        assert child.stdout.readline().strip() == b"ready"
        time.sleep(rng.uniform(0.0, 0.15))
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()

        loaded = search.FinetunableRetriever.load(path, read_only=True)
        assert answers(loaded) in expected
        assert sorted(os.listdir(path)) == ["id_map", "metadata", "notes.txt", "primary",
                                            "secondary"]
        # This kill's staging, and the previous one's if this child was killed
        # before it finished a save of its own.
        assert len(staging_left(str(tmp_path))) <= 2

    # The next finished save removes what the killed ones left.
    new.save(path)
    assert staging_left(str(tmp_path)) == []
    assert answers(search.FinetunableRetriever.load(path)) == expected[1]
