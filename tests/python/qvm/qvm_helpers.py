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
