"""Pieces the benchmark scripts share."""
from _velmora import data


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
