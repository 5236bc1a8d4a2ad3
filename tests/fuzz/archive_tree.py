"""The archive tree's byte form, read far enough to damage it on purpose.

A saved tree is a record per node: a polymorphic type word (0 for a null
record; with its top bit set the registered name follows), then a shared
pointer word (with its top bit set the node's body follows, otherwise it
refers back to a node met before). Map bodies hold a count and (key, child)
pairs, List bodies a count and children, ParameterReference bodies a float
vector and Value bodies one value of the type their name carries.

`find_trees` locates the trees inside a file (after whatever header it has),
`null_variants` gives the file once per node with that node replaced by a
null record, and `number_fields` the offsets of the integers a reader takes
from the tree (leaf values and container counts), which the mutator aims at.
Ids stay as written; a name or node first written inside a dropped subtree
is written out in full where it is next used, so every variant is a well
formed stream and the reader gets as far as the null record.
"""

import struct

MAP = "velmora::ar::Map"
LIST = "velmora::ar::List"
PARAMETER = "velmora::ar::ParameterReference"
VALUE_PREFIX = "velmora::ar::Value<"
BASE = "<base>"  # a bare node, written without a name

MSB = 0x80000000
MSB2 = 0x40000000
NAME_MARK = b"velmora::ar::"


class Malformed(Exception):
    """The bytes at the position tried are not a tree record."""


class Node:
    """One record: where it lies, what it is and its children."""

    __slots__ = ("start", "end", "name_id", "name", "ptr_id", "body_start", "body_end",
                 "children", "path", "target", "numbers")

    def __init__(self, start):
        self.start = start
        self.end = start
        self.name_id = 0
        self.name = None
        self.ptr_id = 0
        self.body_start = self.body_end = start
        self.children = []  # (key bytes or None, Node)
        self.path = ""
        self.target = None  # for a back reference: the node it refers to
        self.numbers = []  # (offset, width) of integers inside a leaf body

    @property
    def is_null(self):
        return self.name_id == 0

    def walk(self):
        yield self
        for _, child in self.children:
            yield from child.walk()


def _split_type(text):
    """'std::unordered_map<A, B>' -> ('std::unordered_map', ['A', 'B'])."""
    if "<" not in text:
        return text, []
    head, inner = text[: text.index("<")], text[text.index("<") + 1: -1]
    parts, depth, current = [], 0, ""
    for ch in inner:
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    parts.append(current.strip())
    return head, parts


_FIXED = {"char": 1, "bool": 1, "float": 4, "uint32_t": 4, "int64_t": 8, "uint64_t": 8}
_INTEGERS = {"uint32_t", "int64_t", "uint64_t"}


class _Reader:
    def __init__(self, data):
        self.data = data
        self.names = {}
        self.pointers = {}

    def u32(self, pos):
        if pos + 4 > len(self.data):
            raise Malformed("truncated word")
        return struct.unpack_from("<I", self.data, pos)[0], pos + 4

    def u64(self, pos):
        if pos + 8 > len(self.data):
            raise Malformed("truncated count")
        return struct.unpack_from("<Q", self.data, pos)[0], pos + 8

    def skip_value(self, type_name, pos, numbers):
        if type_name in _FIXED:
            if type_name in _INTEGERS:
                numbers.append((pos, _FIXED[type_name]))
            end = pos + _FIXED[type_name]
            if end > len(self.data):
                raise Malformed("truncated value")
            return end
        if type_name in ("std::string", "std::wstring"):
            numbers.append((pos, 8))
            count, pos = self.u64(pos)
            end = pos + count * (1 if type_name == "std::string" else 2)
            if end > len(self.data):
                raise Malformed("truncated string")
            return end
        head, args = _split_type(type_name)
        numbers.append((pos, 8))
        count, pos = self.u64(pos)
        if count > len(self.data):
            raise Malformed("count past the bytes")
        if head in ("std::vector", "std::unordered_set"):
            element = args[0]
            if element in _FIXED:
                # Long integer arrays are data more than counts: the first
                # few entries are enough to aim at.
                width = _FIXED[element]
                if element in _INTEGERS:
                    numbers.extend((pos + i * width, width) for i in range(min(count, 16)))
                end = pos + count * width
                if end > len(self.data):
                    raise Malformed("truncated vector")
                return end
            for _ in range(count):
                pos = self.skip_value(element, pos, numbers)
            return pos
        if head == "std::unordered_map":
            for _ in range(count):
                pos = self.skip_value(args[0], pos, numbers)
                pos = self.skip_value(args[1], pos, numbers)
            return pos
        raise Malformed("unknown value type " + type_name)

    def record(self, pos, path, depth=0):
        if depth > 200:
            raise Malformed("too deep")
        node = Node(pos)
        node.path = path
        name_id, pos = self.u32(pos)
        node.name_id = name_id
        if name_id == 0:
            node.end = pos
            return node
        if name_id & MSB:
            length, pos = self.u64(pos)
            if length > 200 or pos + length > len(self.data):
                raise Malformed("bad name length")
            name = self.data[pos: pos + length].decode("latin-1")
            pos += length
            self.names[name_id & ~MSB] = name
        elif name_id == MSB2:
            name = BASE
        else:
            if name_id not in self.names:
                raise Malformed("unknown name id")
            name = self.names[name_id]
        node.name = name
        ptr_id, pos = self.u32(pos)
        node.ptr_id = ptr_id
        if not ptr_id & MSB:
            if ptr_id not in self.pointers:
                raise Malformed("unknown pointer id")
            node.target = self.pointers[ptr_id]
            node.body_start = node.body_end = node.end = pos
            return node
        self.pointers[ptr_id & ~MSB] = node
        node.body_start = pos
        if name == MAP:
            count, pos = self.u64(pos)
            if count > len(self.data):
                raise Malformed("map count past the bytes")
            for _ in range(count):
                key_start = pos
                length, pos = self.u64(pos)
                pos += length
                key = self.data[key_start:pos]
                child = self.record(pos, path + "/" + _unscramble(key[8:]), depth + 1)
                node.children.append((key, child))
                pos = child.end
        elif name == LIST:
            count, pos = self.u64(pos)
            if count > len(self.data):
                raise Malformed("list count past the bytes")
            for i in range(count):
                child = self.record(pos, f"{path}/{i}", depth + 1)
                node.children.append((None, child))
                pos = child.end
        elif name == PARAMETER:
            pos = self.skip_value("std::vector<float>", pos, node.numbers)
        elif name.startswith(VALUE_PREFIX):
            pos = self.skip_value(name[len(VALUE_PREFIX): -1], pos, node.numbers)
        elif name != BASE:
            raise Malformed("not a tree node: " + name)
        node.body_end = node.end = pos
        return node


# Map keys and string values are stored XORed with these fixed 8 bytes of
# the byte form; paths in reports show the keys in plain text.
_SCRAMBLE = bytes([0x9C, 0x3E, 0x71, 0xD5, 0x0B, 0xA8, 0x46, 0xE2])


def _unscramble(key):
    return bytes(b ^ _SCRAMBLE[i % 8] for i, b in enumerate(key)).decode("latin-1")


def _tree_starts(data):
    starts, at = [], 0
    while True:
        found = data.find(NAME_MARK, at)
        if found < 0:
            return starts
        start = found - 12
        at = found + 1
        if start < 0:
            continue
        name_id, length = struct.unpack_from("<IQ", data, start)
        if name_id & MSB and 0 < length < 200:
            starts.append(start)


def find_trees(data):
    """The trees in `data` as root Nodes, in file order (shared id tables
    across trees of one stream are kept)."""
    reader = _Reader(data)
    trees, end = [], 0
    for start in _tree_starts(data):
        if start < end:
            continue
        try:
            root = reader.record(start, "")
        except Malformed:
            continue
        if root.name not in (MAP, LIST):
            continue
        trees.append(root)
        end = root.end
    return trees


def _emit(data, trees, drop):
    """`data` with the nodes in `drop` (a set of ids of Node objects)
    written as null records; everything else byte for byte as before,
    except that names and nodes first written inside a dropped subtree are
    written out in full at their next use."""
    names_out, pointers_out = set(), set()
    out, at = bytearray(), 0

    def record(node):
        if node.is_null or id(node) in drop:
            out.extend(b"\0\0\0\0")
            return
        if node.name_id == MSB2:
            out.extend(struct.pack("<I", MSB2))
        else:
            plain = node.name_id & ~MSB
            if plain in names_out:
                out.extend(struct.pack("<I", plain))
            else:
                names_out.add(plain)
                encoded = node.name.encode("latin-1")
                out.extend(struct.pack("<IQ", plain | MSB, len(encoded)) + encoded)
        plain_ptr = node.ptr_id & ~MSB
        if plain_ptr in pointers_out:
            out.extend(struct.pack("<I", plain_ptr))
            return
        pointers_out.add(plain_ptr)
        out.extend(struct.pack("<I", plain_ptr | MSB))
        body = node.target if node.target is not None else node
        if body.children or body.name in (MAP, LIST):
            out.extend(data[body.body_start: body.body_start + 8])
            for key, child in body.children:
                if key is not None:
                    out.extend(key)
                record(child)
        else:
            out.extend(data[body.body_start: body.body_end])

    for root in trees:
        out.extend(data[at: root.start])
        record(root)
        at = root.end
    out.extend(data[at:])
    return bytes(out)


def rewrite(data, trees):
    """The bytes as `_emit` writes them with nothing dropped (for tests of
    this module: equal to `data`)."""
    return _emit(data, trees, set())


def null_variants(data):
    """(path, bytes) for every node of every tree in `data`: the file with
    that one node replaced by a null record."""
    trees = find_trees(data)
    for number, root in enumerate(trees):
        for node in root.walk():
            if node.is_null:
                continue
            label = f"tree{number}:{node.path or '/'}"
            yield label, _emit(data, trees, {id(node)})


def number_fields(data):
    """(offset, width, path) of every integer a reader takes from the trees
    in `data`: leaf integers, string lengths and container counts."""
    fields = []
    for number, root in enumerate(find_trees(data)):
        for node in root.walk():
            label = f"tree{number}:{node.path or '/'}"
            fields.extend((offset, width, label) for offset, width in node.numbers)
            if node.name in (MAP, LIST) and node.target is None and not node.is_null:
                fields.append((node.body_start, 8, label + " (count)"))
    return fields


def node_spans(data):
    """(start, end) of every non-null record, to replace by a null record
    in place during mutation (ids are not repaired there: damage is the
    point)."""
    return [(node.start, node.end) for root in find_trees(data) for node in root.walk()
            if not node.is_null]
