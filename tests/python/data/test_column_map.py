import gc

import pytest

from _velmora import data
from _velmora.data import columns


class MT19937:
    """The published 32-bit Mersenne Twister, written out independently."""

    def __init__(self, seed):
        self.state = [seed & 0xFFFFFFFF]
        for i in range(1, 624):
            previous = self.state[-1]
            self.state.append((1812433253 * (previous ^ (previous >> 30)) + i) & 0xFFFFFFFF)
        self.index = 624

    def __call__(self):
        if self.index == 624:
            for i in range(624):
                y = (self.state[i] & 0x80000000) | (self.state[(i + 1) % 624] & 0x7FFFFFFF)
                self.state[i] = self.state[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
            self.index = 0
        y = self.state[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        return y & 0xFFFFFFFF


def shuffled(n, seed):
    """Row order after shuffle(seed): rejection draws from [0, i], then swaps."""
    order = list(range(n))
    draw = MT19937(seed)
    for i in range(1, n):
        m = i + 1
        while True:
            r, mask = 0, 0
            while mask < i:
                r = r * 2**32 + draw()
                mask = mask * 2**32 + 2**32 - 1
            if r // m < mask // m or mask % m == m - 1:
                break
        j = r % m
        if j != i:
            order[i], order[j] = order[j], order[i]
    return order


def test_reference_generator_is_the_published_one():
    draw = MT19937(5489)
    for _ in range(9999):
        draw()
    assert draw() == 4123659995


@pytest.mark.parametrize("seed", [0, 1, 42])
def test_shuffle_follows_the_documented_draws(seed):
    column_map = data.ColumnMap({"n": columns.TokenColumn(list(range(1000))),
                                 "s": columns.StringColumn([str(i) for i in range(1000)])})
    column_map.shuffle(seed)
    expected = shuffled(1000, seed)
    assert column_map["n"].data() == expected
    assert column_map["s"].data() == [str(i) for i in expected]


def test_default_shuffle_seed_is_fixed_at_import():
    first = data.ColumnMap({"n": columns.TokenColumn(list(range(50)))})
    second = data.ColumnMap({"n": columns.TokenColumn(list(range(50)))})
    first.shuffle()
    import _velmora
    _velmora.set_seed(3)
    second.shuffle()
    assert first["n"].data() == second["n"].data()


def test_constructors():
    empty = data.ColumnMap({})
    assert empty.num_rows() == 0 and len(empty) == 0 and empty.columns() == [] and list(empty) == []

    one = data.ColumnMap({"a": "x", "b": "y"})
    assert sorted(one.columns()) == ["a", "b"] and one.num_rows() == 1
    assert isinstance(one["a"], columns.StringColumn)

    many = data.ColumnMap([{"a": "1"}, {"a": "2"}])
    assert many["a"].data() == ["1", "2"]
    with pytest.raises(ValueError, match="All columns must have the same number of rows."):
        data.ColumnMap([{"a": "1", "b": "2"}, {"a": "3"}])
    with pytest.raises(ValueError, match="All columns must have the same number of rows."):
        data.ColumnMap({"a": columns.TokenColumn([1]), "b": columns.TokenColumn([1, 2])})
    with pytest.raises(TypeError):
        data.ColumnMap({"a": None})


def test_columns_are_shared_and_most_specific():
    tokens = columns.TokenColumn([1, 2], dim=3)
    column_map = data.ColumnMap({"t": tokens, "a": columns.TokenArrayColumn([[1], []])})
    assert len(column_map) == 2
    assert column_map["t"] is tokens
    kinds = {name: type(column).__name__ for name, column in column_map}
    assert kinds == {"t": "TokenColumn", "a": "TokenArrayColumn"}
    with pytest.raises(ValueError, match="Unable to find column with name 'x'. ColumnMap contains columns"):
        column_map["x"]


def test_iterator_keeps_the_map_alive():
    iterator = iter(data.ColumnMap({"a": columns.TokenColumn([1])}))
    gc.collect()
    name, column = next(iterator)
    assert name == "a" and column.data() == [1]
    with pytest.raises(StopIteration):
        next(iterator)
    with pytest.raises(StopIteration):
        next(iterator)
    assert iter(iterator) is iterator


def test_concat_and_split():
    first = data.ColumnMap({"a": columns.TokenColumn([1, 2])})
    second = data.ColumnMap({"a": columns.TokenColumn([3])})
    with pytest.raises(ValueError, match="Cannot concatenate a ColumnMap with itself."):
        first.concat(first)
    with pytest.raises(TypeError):
        first.concat(None)
    joined = first.concat(second)
    assert joined["a"].data() == [1, 2, 3]
    assert first.num_rows() == 0 and second.num_rows() == 0 and first.columns() == []

    head, tail = joined.split(1)
    assert head["a"].data() == [1] and tail["a"].data() == [2, 3]
    assert joined.num_rows() == 0
    with pytest.raises(ValueError, match="invalid split offset 2 for ColumnMap with 2 rows."):
        tail.split(2)
    with pytest.raises(TypeError):
        tail.split(-1)


def test_failed_concat_leaves_both_maps_intact():
    first = data.ColumnMap({"a": columns.TokenColumn([1], dim=5), "b": columns.TokenColumn([1], dim=5)})
    second = data.ColumnMap({"a": columns.TokenColumn([2], dim=5), "b": columns.TokenColumn([2], dim=6)})
    with pytest.raises(ValueError, match="Cannot concatenate column 'b'"):
        first.concat(second)
    assert first["a"].data() == [1] and first["a"].dim() == 5
    assert second["a"].data() == [2] and second.num_rows() == 1
