"""Small helpers shared by the QuorumVectorModel tests."""

import os

import _velmora
from _velmora import kesh


def source(path):
    """A data source over the file at `path` (a str or a path object); other
    values go to the constructor as they are, so its refusals show."""
    if isinstance(path, os.PathLike):
        path = os.fspath(path)
    return _velmora.dataset.FileDataSource(path)


def quiet(batch_size=None):
    """Train options that print nothing; with `batch_size` when given."""
    options = kesh.TrainOptions()
    options.verbose = False
    if batch_size is not None:
        options.batch_size = batch_size
    return options


class ActingSource(_velmora.dataset.DataSource):
    """Lines handed over at most 4 at a time; `act(n)` runs at the source's
    n-th call (of any of its methods), before it answers."""

    def __init__(self, lines, act=lambda n: None):
        _velmora.dataset.DataSource.__init__(self)
        self.lines, self.position, self.calls, self.act = lines, 0, 0, act

    def called(self):
        self.calls += 1
        self.act(self.calls)

    def next_batch(self, size):
        self.called()
        batch = self.lines[self.position:self.position + min(size, 4)]
        self.position += len(batch)
        return batch or None

    def next_line(self):
        self.called()
        line = self.lines[self.position:self.position + 1]
        self.position += len(line)
        return line[0] if line else None

    def resource_name(self):
        self.called()
        return "lines"

    def restart(self):
        self.called()
        self.position = 0


def holds(model, label):
    """Whether the extreme classifier's index holds the class."""
    try:
        model.get_entity_embedding(label)
        return True
    except ValueError:
        return False
