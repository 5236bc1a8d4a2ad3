"""Writes the demo's text-classification data set: debian_train.csv and
debian_test.csv, package descriptions labelled by their archive section.

Source: the package index of a Debian system, as `apt-cache dumpavail` prints
it (apt is part of every Debian system; `apt-get update` fills the index).
A path to a Packages file or to /var/lib/dpkg/status may be given instead.
For each of SECTIONS, ROWS_PER_SECTION packages are drawn (by a fixed seed,
from the packages sorted by name); the first TEST_ROWS of each section go to
the test file. A row is the description (the index of a current release holds
the one-line synopsis; a dpkg status file also the long text), cut to
MAX_CHARS, with commas and quotes removed (the files are plain
comma-separated text), and the section name as the label.

The texts are the package maintainers' descriptions of free software, each
under the licence of its package (see debian-descriptions.LICENSE).

    python3 examples/data/make_debian_descriptions.py [Packages file]
"""
import os
import random
import subprocess
import sys

SECTIONS = ["fonts", "games", "graphics", "net", "science", "sound"]
ROWS_PER_SECTION = 220
TEST_ROWS = 40
MAX_CHARS = 240
SEED = 17
HERE = os.path.dirname(os.path.abspath(__file__))


def read_index(argv):
    if len(argv) > 1:
        with open(argv[1], encoding="utf-8", errors="replace") as f:
            return f.read()
    return subprocess.run(["apt-cache", "dumpavail"], check=True, capture_output=True,
                          text=True, errors="replace").stdout


def stanzas(text):
    for block in text.split("\n\n"):
        fields = {}
        key = None
        for line in block.splitlines():
            if line.startswith((" ", "\t")) and key:
                fields[key] += "\n" + line.strip()
            elif ":" in line:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        if "Package" in fields:
            yield fields


def clean(description):
    lines = [line for line in description.splitlines() if line != "."]
    text = " ".join(lines)
    for ch in ",\"'\r\t":
        text = text.replace(ch, " ")
    text = " ".join(text.split())
    if len(text) > MAX_CHARS:
        text = text[:MAX_CHARS].rsplit(" ", 1)[0]
    return text


def main(argv):
    by_section = {section: {} for section in SECTIONS}
    for fields in stanzas(read_index(argv)):
        section = fields.get("Section", "").split("/")[-1]
        description = fields.get("Description", "")
        if section not in by_section or not description:
            continue
        if "transitional" in description.lower() or "dummy package" in description.lower():
            continue
        by_section[section].setdefault(fields["Package"], clean(description))
    rng = random.Random(SEED)
    train, test = [], []
    for section in SECTIONS:
        names = sorted(by_section[section])
        chosen = rng.sample(names, min(ROWS_PER_SECTION, len(names)))
        rows = [(by_section[section][name], section) for name in chosen]
        test += rows[:TEST_ROWS]
        train += rows[TEST_ROWS:]
    rng.shuffle(train)
    rng.shuffle(test)
    for name, rows in [("debian_train.csv", train), ("debian_test.csv", test)]:
        with open(os.path.join(HERE, name), "w", encoding="utf-8") as f:
            f.write("text,section\n")
            for text, section in rows:
                f.write(f"{text},{section}\n")
    print(f"{len(train)} training and {len(test)} test rows in {len(SECTIONS)} sections")


if __name__ == "__main__":
    main(sys.argv)
