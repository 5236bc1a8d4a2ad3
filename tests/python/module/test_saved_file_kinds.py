"""Every loader of saved files, given junk or a saved file of another kind,
says that the file (named by its path) is not of its kind, and what the
file holds when the file says so."""

import pathlib
import re
import shutil
import struct

import numpy as np
import pytest

from _velmora import dataset, hashing, kesh, search
from _velmora.data import transformations as T
from _velmora.kesh import nn, seismic


def u32(*values):
    return struct.pack(f"<{len(values)}I", *values)


def text(value):
    return struct.pack("<Q", len(value)) + value


NEW_RECORD_1, NEW_RECORD_2, NEW_RECORD_3 = 0x80000001, 0x80000002, 0x80000003
SCRAMBLE = bytes([0x9C, 0x3E, 0x71, 0xD5, 0x0B, 0xA8, 0x46, 0xE2])


def key(name):
    return text(bytes(c ^ SCRAMBLE[i % 8] for i, c in enumerate(name)))


def pretrained_base_bytes():
    """An archive tree with the two lists a PretrainedBase file begins with
    (the module makes no PretrainedBase of its own)."""
    return (u32(NEW_RECORD_1) + text(b"velmora::ar::Map") + u32(NEW_RECORD_1) + struct.pack("<Q", 2)
            + key(b"models") + u32(NEW_RECORD_2) + text(b"velmora::ar::List") + u32(NEW_RECORD_2)
            + struct.pack("<Q", 0)
            + key(b"indexes") + u32(2, NEW_RECORD_3) + struct.pack("<Q", 0))


def seismic_bytes(model_file, embedding):
    """A seismic model's layout around a small engine model (real seismic
    models weigh hundreds of megabytes): the base record, the model, the
    embedding's name, the subcube and patch shapes, no max pool, and for an
    embedding its label cube size and mode."""
    data = u32(0, NEW_RECORD_1) + model_file + text(b"out") + u32(2, 2, 2, 1, 1, 1) + b"\x01"
    if embedding:
        data += struct.pack("<QI", 1, 0)
    return data


def small_dataset_bytes():
    vector = u32(2) + b"\x00\x00" + struct.pack("<2f", 1.0, 2.0)  # dense, no gradients
    return (struct.pack("<QQ", 1, 1) + vector + struct.pack("<QQ", 1, 1))


def small_mach_index_bytes():
    return (struct.pack("<Q", 1) + u32(4) + struct.pack("<Q", 2) + u32(0, 2)
            + struct.pack("<Q", 3) + struct.pack("<Q", 1) + u32(4) + struct.pack("<Q", 0)
            + struct.pack("<Q", 1) + u32(4) + u32(2))


def save_kinds(directory, native):
    """One small saved file of every kind, by name: (bytes, what the file
    says it holds, or None for the kinds whose bytes carry no mark)."""
    paths = {}

    def saved(name, save):
        path = directory / name
        save(str(path))
        paths[name] = path.read_bytes()

    model = kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "label": kesh.types.categorical(n_classes=2, type="int")},
        target="label", embedding_dimension=8, input_dim=64)
    saved("qvm", model.save)
    saved("engine", lambda p: native.make_model("sparse").save(p, save_metadata=False))
    retriever = (kesh.MachConfig().text_col("text").id_col("id").tokenizer("words").emb_dim(8)
                 .text_feature_dim(64).n_buckets(n_bukcets=16).n_hashes(2).build())
    saved("mach", retriever.save)
    index = search.InvertedIndex()
    index.index([1, 2], ["apple banana", "cherry pie"])
    saved("index", index.save)
    saved("ner", lambda p: native.save_small_ner(p, "kesh_ner", {"O": 0, "NAME": 1},
                                                 input_dim=64, dim=8))
    saved("generative", lambda p: native.save_generative_model(p, kind="dyadic"))
    centroids = np.random.default_rng(0).random((4, 8)).tolist()
    saved("doc", search.DocRetrieval(centroids, 4, 8, 8).serialize_to_file)
    # DWTA over 4 inputs, two tables of one hash (as tests/python/hashing builds it).
    paths["dwta"] = (u32(2, 2, 1, 2, 4, 2, 1, 1) + struct.pack("<Q", 4) + u32(0, 1, 1, 0)
                     + struct.pack("<Q", 4) + u32(0, 0, 1, 1) + u32(12345))
    paths["pretrained"] = pretrained_base_bytes()
    paths["seismic_embedding"] = seismic_bytes(paths["engine"], embedding=True)
    paths["seismic_classifier"] = seismic_bytes(paths["engine"], embedding=False)
    paths["mach_index"] = small_mach_index_bytes()
    paths["dataset"] = small_dataset_bytes()
    finetunable = search.FinetunableRetriever()
    finetunable.index([1, 2], ["apple banana", "cherry pie"])
    finetunable.save(str(directory / "finetunable"))
    paths["finetunable_metadata"] = (directory / "finetunable" / "metadata").read_bytes()
    paths["id_map"] = (directory / "finetunable" / "id_map").read_bytes()
    return paths


# What each kind's file says it holds, as the messages put it.
HOLDS = {
    "qvm": "a QuorumVectorModel",
    "engine": "an nn.Model",
    "mach": "a MachRetriever",
    "index": "an InvertedIndex",
    "ner": "an NER model",
    "generative": "a GenerativeModel",
    "doc": "a DocRetrieval index",
    "dwta": None,
    "pretrained": "a PretrainedBase",
    "seismic_embedding": "a seismic model",
    "seismic_classifier": "a seismic model",
    "mach_index": None,
    "dataset": None,
    "finetunable_metadata": "a FinetunableRetriever's metadata",
    "id_map": "an id map",
}


@pytest.fixture(scope="module")
def kinds(tmp_path_factory, native):
    return save_kinds(tmp_path_factory.mktemp("kinds"), native)


class Loader:
    def __init__(self, load, own, kind, model_file=False, reader_words_first=False):
        self.load = load        # the path in, or raises
        self.own = own          # the name of its own kind of file
        self.kind = kind        # how the messages name its kind
        self.model_file = model_file
        self.reader_words_first = reader_words_first


def splade_config(path):
    """SpladeConfig reads its model with nn.Model's loader."""
    vocab = pathlib.Path(path).parent / "vocab.txt"
    vocab.write_text("[UNK]\n[MASK]\napple\n")
    T.SpladeConfig(path, str(vocab))


LOADERS = {
    "QuorumVectorModel.load": Loader(kesh.QuorumVectorModel.load, "qvm", "a QuorumVectorModel",
                                     model_file=True),
    "nn.Model.load": Loader(nn.Model.load, "engine", "an nn.Model", model_file=True),
    "SpladeConfig": Loader(splade_config, "engine", "an nn.Model", model_file=True),
    "MachRetriever.load": Loader(kesh.MachRetriever.load, "mach", "a MachRetriever"),
    "InvertedIndex.load": Loader(search.InvertedIndex.load, "index", "an InvertedIndex"),
    "NER.load": Loader(kesh.NER.load, "ner", "an NER model"),
    "GenerativeModel.load": Loader(kesh.GenerativeModel.load, "generative", "a GenerativeModel"),
    "DocRetrieval.deserialize_from_file": Loader(search.DocRetrieval.deserialize_from_file, "doc",
                                                 "a DocRetrieval index", reader_words_first=True),
    "DWTA.load": Loader(hashing.DWTA.load, "dwta", "a DWTA hash function"),
    "PretrainedBase.load": Loader(kesh.PretrainedBase.load, "pretrained", "a PretrainedBase"),
    "SeismicEmbedding.load": Loader(seismic.SeismicEmbedding.load, "seismic_embedding",
                                    "a SeismicEmbedding"),
    "SeismicClassifier.load": Loader(seismic.SeismicClassifier.load, "seismic_classifier",
                                     "a SeismicClassifier"),
    "MachIndex.load": Loader(dataset.MachIndex.load, "mach_index", "a MachIndex"),
    "KeshDataset.load": Loader(dataset.KeshDataset.load, "dataset", "a KeshDataset"),
}

JUNK = {
    "empty": lambda own: b"",
    "zeros": lambda own: bytes(256),
    "text": lambda own: b"text,label\nhello world,1\nbye,0\n",
    "cut": lambda own: own[: len(own) // 2],
}

# A model file of the other model kind cut short, by the bytes kept after its
# header (class version, build version): none, a few, part of its first
# record's type name, half the file. Its header's class version is one the
# loader refuses, yet it is no file of another format version.
CUT_MODELS = {f"{kind} cut {kept}": (kind, kept) for kind in ("qvm", "engine")
              for kept in (0, 5, 14, "half")}


def cut_model(data, kept):
    header = 4 + 8 + struct.unpack_from("<Q", data, 4)[0]
    return data[:len(data) // 2] if kept == "half" else data[:header + kept]


# The two seismic classes share their first bytes; which of them a file is
# shows only past the model (tests/cpp/kesh/seismic covers it).
SAME_START = {frozenset({"seismic_embedding", "seismic_classifier"})}


def cases():
    for loader in LOADERS:
        for junk in JUNK:
            yield loader, junk
        for other in HOLDS:
            if other != LOADERS[loader].own and \
                    frozenset({other, LOADERS[loader].own}) not in SAME_START:
                yield loader, other
        if LOADERS[loader].model_file:
            for given, (other, _) in CUT_MODELS.items():
                if other != LOADERS[loader].own:
                    yield loader, given


def refusal(loader, path, kind):
    with pytest.raises((ValueError, RuntimeError)) as raised:
        loader.load(str(path))
    message = str(raised.value)
    if loader.reader_words_first and not message.startswith("The file"):
        # The document index keeps its reader's words ("Failed to read ...")
        # in front, the file after them.
        assert message.endswith(f" (the file '{path}' is cut short or is not {kind} file)"), message
        return message
    assert message.startswith(f"The file '{path}' is not {kind} file"), message
    return message


@pytest.mark.parametrize("name,given", list(cases()))
def test_a_file_of_another_kind_or_junk_is_named_and_refused(kinds, tmp_path, name, given):
    loader = LOADERS[name]
    path = tmp_path / given.replace(" ", "_")
    if given in CUT_MODELS:
        other, kept = CUT_MODELS[given]
        path.write_bytes(cut_model(kinds[other], kept))
        message = refusal(loader, path, loader.kind)
        assert ": it is cut short or damaged" in message and "downgrade" not in message, message
        return
    if given in JUNK:
        path.write_bytes(JUNK[given](kinds[loader.own]))
    else:
        path.write_bytes(kinds[given])
    unmarked = given in JUNK or HOLDS[given] is None
    if unmarked and given != "cut" and loader.model_file:
        # Bytes that cannot begin a model file keep the model files' refusal.
        message = refusal(loader, path, "a velmora model")
        assert message.endswith(": it holds no velmora build version."), message
        return
    message = refusal(loader, path, loader.kind)
    if not message.startswith("The file"):
        return  # the reader's words first, checked by refusal
    if given == "empty":
        assert ": it is empty" in message
    elif given == "cut" and HOLDS[loader.own] is None:
        # Unmarked bytes: the reader's reason is all there is to say.
        assert re.search(r" \(.+\)\.$", message), message
    elif given == "cut":
        assert ": it is cut short or damaged (" in message
    elif not unmarked:
        assert message.endswith(f": it holds {HOLDS[given]}."), message


def test_each_kind_loads_its_own_file(kinds, tmp_path):
    """The files the table uses are what they claim: the real ones load."""
    for loader in LOADERS.values():
        if loader.own in ("pretrained", "seismic_embedding", "seismic_classifier"):
            continue  # built by hand around parts of real files
        path = tmp_path / loader.own
        path.write_bytes(kinds[loader.own])
        loader.load(str(path))


@pytest.mark.parametrize("given", ["empty", "zeros", "text", "cut"] +
                         [kind for kind in HOLDS if kind != "finetunable_metadata"])
def test_a_finetunable_retriever_directory_names_its_wrong_metadata(kinds, tmp_path, given):
    directory = tmp_path / "retriever"
    retriever = search.FinetunableRetriever()
    retriever.index([1, 2], ["apple banana", "cherry pie"])
    retriever.save(str(directory))
    metadata = directory / "metadata"
    own = metadata.read_bytes()
    metadata.write_bytes(JUNK[given](own) if given in JUNK else kinds[given])
    with pytest.raises((ValueError, RuntimeError)) as raised:
        search.FinetunableRetriever.load(str(directory))
    message = str(raised.value)
    assert message.startswith(
        f"The file '{metadata}' is not a FinetunableRetriever's metadata file"), message
    if given in HOLDS and HOLDS[given] is not None:
        assert message.endswith(f": it holds {HOLDS[given]}."), message


# What a path given for a FinetunableRetriever save directory holds, how to
# make it, and the error that names it.
NOT_A_RETRIEVER_DIRECTORY = {
    "missing": (lambda path: None, RuntimeError, "it does not exist"),
    "empty directory": (lambda path: path.mkdir(), RuntimeError, "it holds no saved retriever"),
    "directory of other files": (
        lambda path: (path.mkdir(), (path / "notes.txt").write_text("x")), RuntimeError,
        "it holds no saved retriever"),
}


@pytest.mark.parametrize("given", ["empty", "text", "qvm", "mach"] +
                         list(NOT_A_RETRIEVER_DIRECTORY))
@pytest.mark.parametrize("trailing_slash", [False, True])
def test_a_path_given_for_a_finetunable_retriever_directory(kinds, tmp_path, given,
                                                            trailing_slash):
    path = tmp_path / "retriever"
    if given in NOT_A_RETRIEVER_DIRECTORY:
        make, error, detail = NOT_A_RETRIEVER_DIRECTORY[given]
        make(path)
    else:
        path.write_bytes(JUNK[given](b"") if given in JUNK else kinds[given])
        holds = f" that holds {HOLDS[given]}" if given in HOLDS else ""
        error, detail = ValueError, f"it is a file{holds}"
    # The path is named as it was given.
    shown = str(path) + ("/" if trailing_slash else "")
    with pytest.raises(error) as raised:
        search.FinetunableRetriever.load(shown)
    assert str(raised.value) == (
        f"The path '{shown}' is not a FinetunableRetriever save directory: {detail}.")


def test_the_loaders_error_is_the_cause(kinds, tmp_path):
    path = tmp_path / "text"
    path.write_bytes(b"text,label\nhello,1\n")
    with pytest.raises(RuntimeError) as raised:
        kesh.MachRetriever.load(str(path))
    assert str(raised.value) == f"The file '{path}' is not a MachRetriever file."
    assert isinstance(raised.value.__cause__, RuntimeError)
    assert str(raised.value.__cause__).startswith("Error while trying to deserialize")


def test_a_damaged_file_of_the_right_kind_keeps_its_own_message(kinds, tmp_path):
    """An old model of the right kind still gets the version message, not a
    wrong-kind one."""
    path = tmp_path / "old"
    path.write_bytes(u32(1) + text(b"0.0.1") + bytes(64))
    with pytest.raises(ValueError, match="^The model you are loading is not compatible"):
        nn.Model.load(str(path))


PICKLED = {
    "QuorumVectorModel": (kesh.QuorumVectorModel, "qvm", "a QuorumVectorModel", True),
    "nn.Model": (nn.Model, "engine", "an nn.Model", True),
    "NER": (kesh.NER, "ner", "an NER model", False),
    "GenerativeModel": (kesh.GenerativeModel, "generative", "a GenerativeModel", False),
    "SeismicEmbedding": (seismic.SeismicEmbedding, "seismic_embedding", "a SeismicEmbedding", False),
    "SeismicClassifier": (seismic.SeismicClassifier, "seismic_classifier", "a SeismicClassifier",
                          False),
    "DWTA": (hashing.DWTA, "dwta", "a DWTA hash function", False),
    # Only unpickled (its pickling is refused): no state of its own here.
    "FinetunableRetriever": (search.FinetunableRetriever, None, "a FinetunableRetriever", False),
}


@pytest.mark.parametrize("name, given", [
    (name, given) for name in PICKLED
    for given in ["empty", "zeros", "text", "mach", "qvm", "index"] if given != PICKLED[name][1]])
def test_pickled_state_of_another_kind_or_junk_is_refused(kinds, name, given):
    cls, _, kind, model_file = PICKLED[name]
    state = JUNK[given](b"") if given in JUNK else kinds[given]
    with pytest.raises((ValueError, RuntimeError)) as raised:
        cls.__new__(cls).__setstate__(state)
    message = str(raised.value)
    if given in JUNK and model_file:
        assert message == ("The data being loaded is not a velmora model: it holds no velmora "
                           "build version."), message
    elif given in JUNK:
        assert message.startswith(f"The data being loaded is not {kind}"), message
    else:
        assert message == f"The data being loaded is not {kind}: it holds {HOLDS[given]}.", message


# Saved files of the kinds users keep, each damaged by one flipped bit at a
# spread of offsets (a different bit at each): whatever the damage leads the
# loader to refuse (a tree the reader cannot follow, a key or record missing,
# a count out of range), the refusal names the file, inside a save directory
# the file inside it, and says it is damaged. A flip may leave a loadable
# file (a weight changed), which is no refusal to check.
DAMAGED_FILES = {
    "QuorumVectorModel": (kesh.QuorumVectorModel.load, "qvm", None, "a QuorumVectorModel"),
    "nn.Model": (nn.Model.load, "engine", None, "an nn.Model"),
    "MachRetriever": (kesh.MachRetriever.load, "mach", None, "a MachRetriever"),
    **{f"FinetunableRetriever {name}": (search.FinetunableRetriever.load, "finetunable", name,
                                        kind)
       for name, kind in [("metadata", "a FinetunableRetriever's metadata"),
                          ("primary", "an InvertedIndex"), ("secondary", "an InvertedIndex"),
                          ("id_map", "an id map")]},
}
FLIPS = 48


@pytest.fixture(scope="module")
def trained_saves(tmp_path_factory, kinds, native):
    """Saves with contents: a MACH retriever that has met ids, a finetunable
    retriever with documents and queries; small model files, whose bytes are
    not mostly weights."""
    directory = tmp_path_factory.mktemp("damaged")
    data = directory / "train.csv"
    words = ["apple", "banana", "cherry", "engine", "wheel", "brake", "violin", "piano"]
    data.write_text("text,id\n" + "".join(f"{words[i % 8]} {words[i * 3 % 8]},{i % 10}\n"
                                          for i in range(40)))
    retriever = (kesh.MachConfig().text_col("text").id_col("id").tokenizer("words").emb_dim(8)
                 .text_feature_dim(64).n_buckets(n_bukcets=16).n_hashes(2).build())
    retriever.train(str(data), learning_rate=0.01, epochs=1)
    retriever.save(str(directory / "mach"))
    finetunable = search.FinetunableRetriever()
    finetunable.index([1, 2, 3], ["apple banana", "cherry pie", "engine wheel"])
    finetunable.finetune([[1], [3]], ["fruit salad", "car parts"])
    finetunable.save(str(directory / "finetunable"))
    (directory / "qvm").write_bytes(kinds["qvm"])
    native.make_model("dense").save(str(directory / "engine"), save_metadata=False)
    return directory


@pytest.mark.parametrize("name", list(DAMAGED_FILES))
def test_a_damaged_file_is_named_in_every_refusal(trained_saves, tmp_path, name):
    load, save, inside, kind = DAMAGED_FILES[name]
    original = trained_saves / save
    path = tmp_path / save
    damaged = path / inside if inside else path
    own = (original / inside if inside else original).read_bytes()
    refused = 0
    for step in range(FLIPS):
        offset = min(step * len(own) // FLIPS + step % 7, len(own) - 1)
        if original.is_dir():
            shutil.rmtree(path, ignore_errors=True)
            shutil.copytree(original, path)
        data = bytearray(own)
        data[offset] ^= 1 << (step % 8)
        damaged.write_bytes(bytes(data))
        try:
            load(str(path))
        except (ValueError, RuntimeError) as error:
            refused += 1
            message = str(error)
            where = f"offset {offset}: {message}"
            # A table asking for more memory than the process can spare may
            # be genuine: the file is named after that refusal.
            assert (message.startswith(f"The file '{damaged}' is not {kind} file") or
                    message.endswith(f" The file '{damaged}' asks for it: it is damaged or "
                                     "needs more memory than this process can obtain.")), where
            assert message.endswith("."), where
            # The reader's advice to its own users is left out.
            assert "Make sure" not in message, where
    assert refused > FLIPS // 4
