"""Pieces the benchmark scripts share."""
import subprocess

from _velmora import data


def debian_packages():
    """(name, description) of every entry of the Debian package index
    (`apt-cache dumpavail`), in its order, the description as written
    (wrapped lines included); None (said) without apt-cache."""
    try:
        text = subprocess.run(["apt-cache", "dumpavail"], capture_output=True, text=True,
                              errors="replace", check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        print("apt-cache dumpavail is not available; nothing to measure")
        return None
    entries = []
    for block in text.split("\n\n"):
        fields = dict(line.split(":", 1) for line in block.splitlines()
                      if ":" in line and not line.startswith(" "))
        entries.append((fields.get("Package", "").strip(), fields.get("Description", "")))
    return entries


class Once(data.ColumnMapIterator):
    """One in-memory column map as an iterator, named `name` in messages."""

    def __init__(self, columns, name="documents"):
        super().__init__()
        self.columns = columns
        self.name = name
        self.done = False

    def next(self):
        if self.done:
            return None
        self.done = True
        return self.columns

    def restart(self):
        self.done = False

    def resource_name(self):
        return self.name


class Maps(data.ColumnMapIterator):
    """Column maps handed over one at a time."""

    def __init__(self, maps):
        super().__init__()
        self.maps = maps
        self.at = 0

    def next(self):
        if self.at == len(self.maps):
            return None
        self.at += 1
        return self.maps[self.at - 1]

    def restart(self):
        self.at = 0

    def resource_name(self):
        return "maps"
