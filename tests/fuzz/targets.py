"""One fuzz target per reader of outside bytes.

A target has a name, `make(directory)` which builds a small valid saved
object at run time and returns its bytes (a file) or a dict of relative
path to bytes (a save directory), and `run(path)` which reads a possibly
damaged copy from `path` and uses what it read the way a caller would
(predict, search, generate), so that a field that only drives work later is
reached too. `run` must only ever return or raise. Targets whose smallest
valid file is large (`heavy`) run only when named or with --heavy; the
driver then holds several copies of the file and its parsed tree, so the
seismic targets (0.6 GB files) need a machine with memory to spare.
Targets that build or use their files through the test-only module
_velmora_testing say so with `uses_testing_module`: the driver checks that
module before it starts them.
"""

import os
import pickle
import random

import numpy as np

import _velmora
from _velmora import data, kesh, search
from _velmora.kesh import compression, nn, seismic

types = kesh.types

TARGETS = {}


def target(name):
    def register(cls):
        TARGETS[name] = cls()
        cls.name = name
        return cls

    return register


def _quiet():
    options = kesh.TrainOptions()
    options.verbose = False
    return options


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _write_csv(path, header, rows):
    with open(path, "w") as f:
        f.write(header + "\n")
        for row in rows:
            f.write(",".join(str(v) for v in row) + "\n")
    return str(path)


WORDS = ["apple", "banana", "cherry", "engine", "wheel", "brake", "violin", "piano", "drum"]


def _text_rows(count, seed, label=lambda c: c):
    rng = random.Random(seed)
    rows = []
    for _ in range(count):
        c = rng.randrange(3)
        rows.append((" ".join(rng.choice(WORDS[3 * c: 3 * c + 3]) for _ in range(3)), label(c)))
    return rows


def _train_qvm(directory, model, header, rows, epochs=1, **kwargs):
    _velmora.set_seed(3)
    csv = _write_csv(os.path.join(directory, "train.csv"), header, rows)
    model.train(_velmora.dataset.FileDataSource(csv), learning_rate=0.01, epochs=epochs,
                options=_quiet(), **kwargs)
    path = os.path.join(directory, "model.qvm")
    model.save(path)
    return _read(path)


class _QvmTarget:
    samples = [{"text": "apple engine drum"}]

    def run(self, path):
        model = kesh.QuorumVectorModel.load(path)
        model.predict(self.samples[0])
        model.predict_batch(self.samples)


@target("qvm_classifier")
class QvmClassifier(_QvmTarget):
    def make(self, directory):
        model = kesh.QuorumVectorModel(
            data_types={"text": types.text(), "label": types.categorical(n_classes=3)},
            target="label", embedding_dimension=8, input_dim=512)
        return _train_qvm(directory, model, "text,label", _text_rows(30, 1))


@target("qvm_temporal")
class QvmTemporal(_QvmTarget):
    """A classifier over tracked histories (numerical and categorical)."""

    samples = [{"user": "u1", "ts": "2020-02-01", "amount": "5", "item": "i1"}]

    def make(self, directory):
        temporal = kesh.temporal
        model = kesh.QuorumVectorModel(
            data_types={"user": types.categorical(), "ts": types.date(),
                        "amount": types.numerical(range=(0, 100)), "item": types.categorical(),
                        "label": types.categorical(n_classes=2, type="int")},
            temporal_tracking_relationships={
                "user": [temporal.numerical("amount", 4), temporal.categorical("item", 3)]},
            target="label", embedding_dimension=8, input_dim=512)
        rows = [(f"u{i % 3}", f"2020-01-{1 + i:02d}", (i * 7) % 100, f"i{i % 4}", i % 2)
                for i in range(20)]
        return _train_qvm(directory, model, "user,ts,amount,item,label", rows)


@target("qvm_regression")
class QvmRegression(_QvmTarget):
    def make(self, directory):
        model = kesh.QuorumVectorModel(
            data_types={"text": types.text(), "y": types.numerical(range=(0, 100))},
            target="y", embedding_dimension=8, input_dim=512)
        return _train_qvm(directory, model, "text,y", _text_rows(30, 1, lambda c: 10 + 40 * c))


@target("qvm_recurrent")
class QvmRecurrent(_QvmTarget):
    samples = [{"src": "apple engine"}]

    def make(self, directory):
        model = kesh.QuorumVectorModel(
            data_types={"src": types.text(), "tgt": types.sequence(n_classes=4, max_length=3)},
            target="tgt", embedding_dimension=8, input_dim=512)
        rows = [("x", "a b"), ("y", "c d"), ("x y", "a")] * 5
        return _train_qvm(directory, model, "src,tgt", rows)


@target("qvm_graph")
class QvmGraph(_QvmTarget):
    heavy = True  # its feature layer is fixed at 100000 wide: files of ~100 MB
    memory_mb = 4096
    samples = [{"node": "3", "nbrs": "2 4", "weight": "0.9"}]

    def make(self, directory):
        model = kesh.QuorumVectorModel(
            data_types={"node": types.node_id(), "nbrs": types.neighbors(),
                        "weight": types.numerical(range=(0, 1)),
                        "label": types.categorical(n_classes=2, type="int")},
            target="label", embedding_dimension=8, input_dim=512)
        rows = [(n, f"{(n - 1) % 10} {(n + 1) % 10}", 0.1 if n % 2 == 0 else 0.9, n % 2)
                for n in range(10)]
        return _train_qvm(directory, model, "node,nbrs,weight,label", rows)


@target("qvm_mach")
class QvmMach(_QvmTarget):
    def make(self, directory):
        model = kesh.QuorumVectorModel(
            data_types={"text": types.text(), "label": types.categorical(n_classes=3, type="int")},
            target="label", extreme_classification=True, embedding_dimension=8,
            extreme_output_dim=20, input_dim=512)
        return _train_qvm(directory, model, "text,label", _text_rows(30, 1))


@target("qvm_ner")
class QvmNer(_QvmTarget):
    samples = [{"text": "met alice in paris"}]

    def make(self, directory):
        model = kesh.QuorumVectorModel(
            data_types={"text": types.text(),
                        "tags": types.token_tags(tags=["NAME", "CITY"], default_tag="O")},
            target="tags", embedding_dimension=8, input_dim=512)
        rows = [("met alice in paris", "O NAME O CITY"), ("bob saw rome", "NAME O CITY")] * 5
        return _train_qvm(directory, model, "text,tags", rows)


@target("qvm_query_reformulation")
class QvmQueryReformulation(_QvmTarget):
    samples = [{"source": "aple engine"}]

    def make(self, directory):
        model = kesh.QuorumVectorModel(
            data_types={"source": types.text(), "target": types.text()}, target="target",
            dataset_size="small", use_spell_checker=True)
        rows = [("aple banana", "apple banana"), ("enine wheel", "engine wheel"),
                ("violn drum", "violin drum")]
        return _train_qvm(directory, model, "source,target", rows)

    def run(self, path):
        model = kesh.QuorumVectorModel.load(path)
        model.predict(self.samples[0], top_k=2)


def _testing_module():
    # Found beside the build (see run.py); its targets set uses_testing_module.
    import _velmora_testing  # noqa: PLC0415

    return _velmora_testing


@target("ner_qvm")
class NerQvm:
    uses_testing_module = True
    kind = "qvm_ner"

    def make(self, directory):
        path = os.path.join(directory, "ner.model")
        _testing_module().save_small_ner(path, self.kind, {"O": 0, "EMAIL": 1, "NAME": 2},
                                         input_dim=256, dim=8)
        return _read(path)

    def run(self, path):
        ner = kesh.NER.load(path)
        ner.get_ner_tags([["met", "alice", "at", "bob@mail.com"], []])


@target("ner_kesh")
class NerKesh(NerQvm):
    kind = "kesh_ner"

    def run(self, path):
        ner = kesh.NER.load(path)
        ner.get_ner_tags([["12", "7", "200"], []])


@target("engine_model")
class EngineModel:
    uses_testing_module = True
    kind = "sparse"

    def make(self, directory):
        model = _testing_module().make_model(self.kind)
        path = os.path.join(directory, "engine.model")
        model.save(path, save_metadata=False)
        return _read(path)

    def run(self, path):
        model = nn.Model.load(path)
        model.num_params()
        model.get_gradients()
        # One small training step walks every op of the loaded graph.
        _testing_module().train(model, num_batches=1, batch_size=2)


@target("engine_model_embedding")
class EngineModelEmbedding(EngineModel):
    kind = "embedding"


@target("mach_retriever")
class MachRetriever:
    def make(self, directory):
        _velmora.set_seed(5)
        rng = random.Random(3)
        docs = [" ".join(f"w{rng.randrange(50)}" for _ in range(6)) for _ in range(12)]
        csv = _write_csv(os.path.join(directory, "docs.csv"), "text,id",
                         [(d, i) for i, d in enumerate(docs)])
        retriever = (kesh.MachConfig().text_col("text").id_col("id").tokenizer("words")
                     .emb_dim(8).text_feature_dim(256).n_buckets(n_bukcets=16).n_hashes(2)
                     .build())
        retriever.train(csv, 0.01, 1, metrics=[], verbose=False)
        path = os.path.join(directory, "mach.bin")
        retriever.save(path)
        return _read(path)

    def run(self, path):
        retriever = kesh.MachRetriever.load(path)
        retriever.search(["w1 w2 w3", "w4"], 3)


def _small_index():
    index = search.InvertedIndex()
    index.index([1, 2, 3], ["apple banana", "banana cherry pie", "engine wheel"])
    return index


@target("inverted_index")
class InvertedIndexFile:
    def make(self, directory):
        path = os.path.join(directory, "index.bin")
        _small_index().save(path)
        return _read(path)

    def run(self, path):
        index = search.InvertedIndex.load(path)
        index.query("banana pie", 3)
        index.rank("apple", {1, 2}, 2)


@target("finetunable_retriever")
class FinetunableRetrieverDirectory:
    """A save directory: each input damages one of its files."""

    def make(self, directory):
        retriever = search.FinetunableRetriever()
        retriever.index([1, 2, 3], ["apple banana", "banana cherry pie", "engine wheel"])
        retriever.finetune([[1], [3]], ["fruit", "car"])
        path = os.path.join(directory, "retriever")
        retriever.save(path)
        files = {}
        for root, _, names in os.walk(path):
            for name in names:
                full = os.path.join(root, name)
                files[os.path.relpath(full, path)] = _read(full)
        return files

    def run(self, path):
        retriever = search.FinetunableRetriever.load(path)
        retriever.query("banana fruit", 3)


@target("generative_dyadic")
class GenerativeDyadic:
    uses_testing_module = True
    kind = "dyadic"

    def make(self, directory):
        path = os.path.join(directory, "generative.bin")
        _testing_module().save_generative_model(path, kind=self.kind, prompt=True)
        return _read(path)

    def run(self, path):
        model = kesh.GenerativeModel.load(path)
        model.generate([1, 2, 3], prompt=[4], max_predictions=3, beam_width=2)


@target("generative_contextual")
class GenerativeContextual(GenerativeDyadic):
    kind = "contextual"


def _seismic_embedding():
    return seismic.SeismicEmbedding(8, 4, 16, size="small", max_pool=2)


def _subcubes():
    return np.random.default_rng(0).random((2, 8, 8), dtype=np.float32)


@target("seismic_embedding")
class SeismicEmbeddingFile:
    heavy = True  # its patch layer is fixed at 100000 wide: files of ~0.6 GB
    memory_mb = 6144

    def make(self, directory):
        path = os.path.join(directory, "seismic")
        _seismic_embedding().save(path)
        return _read(path)

    def run(self, path):
        seismic.SeismicEmbedding.load(path).embeddings_for_patches(_subcubes())


@target("seismic_classifier")
class SeismicClassifierFile:
    heavy = True
    memory_mb = 6144

    def make(self, directory):
        path = os.path.join(directory, "classifier")
        seismic.SeismicClassifier(_seismic_embedding(), 3, freeze_emb_model=True).save(path)
        return _read(path)

    def run(self, path):
        seismic.SeismicClassifier.load(path).predictions_for_patches(_subcubes())


@target("transformation")
class TransformationBytes:
    def make(self, directory):
        T = data.transformations
        return T.Pipeline([T.ToTokens("a", "b", 5), T.ToTokenArrays("c", "d", ";", 9),
                           T.ToTimestamps("e", "f", "%Y")]).serialize()

    def run(self, path):
        loaded = data.transformations.deserialize(_read(path))
        strings = data.ColumnMap({name: data.columns.StringColumn([value])
                                  for name, value in {"a": "3", "c": "1;2", "e": "2020"}.items()})
        loaded(strings)


@target("compressed_vector")
class CompressedVector:
    # Decompressing allocates the uncompressed size the buffer declares (a
    # 32-bit count, up to the size `compress` accepts): that is the format,
    # so running out of the worker's capped address space is a refusal here.
    memory_by_design = True
    def make(self, directory):
        values = np.random.default_rng(1).standard_normal(300).astype(np.float32)
        dragon = np.asarray(compression.compress(values, "dragon", 0.2, 7, 100))
        sketch = np.asarray(compression.compress(values, "count_sketch", 0.1, 3, 2))
        # Both layouts in one seed: a length word, then each vector's bytes.
        blob = dragon.tobytes()
        return len(blob).to_bytes(4, "little") + blob + sketch.tobytes()

    def run(self, path):
        raw = _read(path)
        split = min(int.from_bytes(raw[:4], "little"), len(raw) - 4)
        for part in (raw[4: 4 + split], raw[4 + split:]):
            buffer = np.frombuffer(part, dtype=np.uint8)
            compression.decompress(buffer)
            compression.concat([buffer, buffer])


def _pickle_state(obj):
    return obj.__getstate__()


@target("pickle_qvm")
class PickleQvm:
    """Pickled state is handed to __setstate__ directly: unpickling
    arbitrary bytes runs arbitrary code by design, so the reader behind it
    is what is fuzzed."""

    cls = kesh.QuorumVectorModel

    def make(self, directory):
        return QvmClassifier().make(directory)

    def state_of(self, path):
        return _read(path)

    def run(self, path):
        obj = self.cls.__new__(self.cls)
        obj.__setstate__(self.state_of(path))


@target("pickle_engine_model")
class PickleEngineModel(PickleQvm):
    uses_testing_module = True
    cls = nn.Model

    def make(self, directory):
        return _pickle_state(_testing_module().make_model("dense"))


@target("pickle_index")
class PickleIndex(PickleQvm):
    cls = search.InvertedIndex

    def make(self, directory):
        return _pickle_state(_small_index())


@target("pickle_ner")
class PickleNer(PickleQvm):
    uses_testing_module = True
    cls = kesh.NER

    def make(self, directory):
        NerQvm().make(directory)
        return _pickle_state(kesh.NER.load(os.path.join(directory, "ner.model")))
