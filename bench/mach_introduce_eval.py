"""Are introduced documents found again? MachRetriever and the extreme-
classification QuorumVectorModel, trained on generated documents, then more
documents introduced without training, with the default settings.

Documents: a few words that belong to the document alone among common words
drawn from a skewed vocabulary (all generated, seeded). TRAIN documents are
cold-started (their text as the weak column); NEW more are introduced with
each model's default introduce settings. For 2,000 and 20,000 buckets the
script prints, apart for trained and introduced documents:

- own text: the share of documents found in the top 10 when their whole text
  is the query;
- half text: recall@10 when a seeded half of the document's words is the
  query;
- crowding of the introduced ids: the distinct buckets they use, the share
  of them in the fullest one, the buckets two of them share on average, and
  the share of other introduced ids in the top 10 of the half-text queries
  that miss their document;
- and, for the introduced ids, the approximate load (the rounded-up mean
  number of ids per bucket) and how many of their placements took a bucket
  past it. The buckets the model scores well for a new document are mostly
  at or past the load already; load balancing keeps ids under the load only
  among those. The retriever is run a second time with every bucket a
  candidate (n_buckets_to_sample = the bucket count), where the load holds
  everywhere.

Three kinds of documents: one sentence whose distinctive words belong to
it alone (introduced documents then bring words the model never saw); one
sentence whose distinctive words come from a rare vocabulary that the
trained documents use too; and four such sentences, which the default text
augmentation cuts into several phrases. The trained documents' own-text recall is also printed before the
introduction. Accuracy, not speed, is measured here.

    PYTHONPATH=build/python python3 bench/mach_introduce_eval.py \\
        [train] [new] [buckets,...] [epochs]

`packages`: the same question on real text, for the retriever. The Debian
package index (`apt-cache dumpavail`; packages whose one-line description
no other package shares), a seeded sample of TOTAL packages: TRAIN of them
cold-started on the name (strong column) and description (weak column) for
EPOCHS epochs, or trained on "name description" rows for SUPERVISED epochs;
the rest introduced with the defaults, and again with
text_augmentation=False. Printed as a table: own-text recall@1 and @10
(the query is "name description") of the introduced packages and of a
sample of trained ones, after and before the introduction. Defaults: 15,000
packages, 12,000 trained, 10,000 buckets, 5 and 20 epochs. A few minutes.

    PYTHONPATH=build/python python3 bench/mach_introduce_eval.py packages \\
        [total] [train] [buckets] [epochs] [supervised epochs]
"""
import os
import random
import struct
import sys
import tempfile

import _velmora
from _velmora import data, kesh
from column_maps import Once, debian_packages

ID_DIM = 2**32 - 1


# --- documents ---------------------------------------------------------------

def make_documents(count, seed, common=3000, own=4, shared=8, rare=None, sentences=1):
    """`count` documents of `sentences` sentences, each of `own` distinctive
    words among `shared` common words drawn with Zipf-like weights from
    `common` words. The distinctive words belong to the document alone, or,
    with `rare`, are drawn from `rare` rare words (so that documents written
    later use words the model has seen, in a combination of their own)."""
    rng = random.Random(seed)
    vocabulary = [f"c{i}" for i in range(common)]
    weights = [1.0 / (i + 10) for i in range(common)]
    docs = []
    for d in range(count):
        parts = []
        for s in range(sentences):
            if rare:
                words = [f"r{i}" for i in rng.sample(range(rare), own)]
            else:
                words = [f"u{seed}x{d}x{s}x{j}" for j in range(own)]
            words += rng.choices(vocabulary, weights, k=shared)
            rng.shuffle(words)
            parts.append(" ".join(words))
        docs.append(". ".join(parts) + ("." if sentences > 1 else ""))
    return docs


def half_queries(docs, seed):
    rng = random.Random(seed)
    queries = []
    for doc in docs:
        words = doc.split()
        queries.append(" ".join(rng.sample(words, max(1, len(words) // 2))))
    return queries


def write_csv(path, docs, ids):
    with open(path, "w") as out:
        out.write("text,id\n")
        for doc, doc_id in zip(docs, ids):
            out.write(f"{doc},{doc_id}\n")
    return str(path)


# --- the index's assignment ------------------------------------------------------

def assignment(index, directory):
    """{id: buckets} of a MachIndex, read back from its saved form (counts
    are 64-bit, ids and buckets 32-bit, little-endian)."""
    path = os.path.join(directory, "index.bin")
    index.save(path)
    with open(path, "rb") as f:
        raw = f.read()
    at = 0

    def take(fmt):
        nonlocal at
        values = struct.unpack_from(fmt, raw, at)
        at += struct.calcsize(fmt)
        return values

    result = {}
    (entities,) = take("<Q")
    for _ in range(entities):
        (entity,) = take("<I")
        (count,) = take("<Q")
        result[entity] = list(take(f"<{count}I"))
    return result


def overfilled(before, after, new_ids, num_buckets, num_hashes):
    """(placements of introduced ids that took a bucket past the approximate
    load, that load)."""
    load_cap = ((len(before) + len(new_ids)) * num_hashes + num_buckets - 1) // num_buckets
    loads = [0] * num_buckets
    for buckets in before.values():
        for b in buckets:
            loads[b] += 1
    past = 0
    for doc_id in new_ids:
        for b in after[doc_id]:
            loads[b] += 1
            past += loads[b] > load_cap
    return past, load_cap


# --- models -------------------------------------------------------------------

class Retriever:
    name = "MachRetriever"
    learning_rate = 0.005

    def __init__(self, buckets, emb_dim, load_balancing=True):
        self.load_balancing = load_balancing
        self.model = (kesh.MachConfig().text_col("text").id_col("id").tokenizer("words")
                      .emb_dim(emb_dim).text_feature_dim(100000)
                      .n_buckets(n_bukcets=buckets).build())

    def train(self, path, epochs, learning_rate):
        self.model.coldstart(path, [], ["text"], learning_rate, epochs)

    def introduce(self, docs, ids, directory):
        columns = data.ColumnMap({"text": data.columns.StringColumn(docs),
                                  "id": data.columns.TokenColumn(ids, dim=ID_DIM)})
        if self.load_balancing is True:
            self.model.introduce(Once(columns), [], ["text"])  # the defaults
        else:
            # All buckets as candidates: every bucket below the load competes.
            self.model.introduce(Once(columns), [], ["text"],
                                 n_buckets_to_sample=self.index().output_range())

    def search(self, queries, k):
        return [[doc_id for doc_id, _ in row] for row in self.model.search(queries, k)]

    def index(self):
        return self.model.index


class ExtremeQvm:
    name = "QuorumVectorModel"
    # Sigmoid outputs learn slower: at 0.005 the model fits its documents
    # so loosely (own-text scores near 0.1) that introduced ids outrank them.
    learning_rate = 0.02

    def __init__(self, buckets, emb_dim, n_classes):
        self.model = kesh.QuorumVectorModel(
            data_types={"text": kesh.types.text(),
                        "id": kesh.types.categorical(n_classes=n_classes, type="int")},
            target="id", extreme_classification=True, extreme_output_dim=buckets,
            embedding_dimension=emb_dim)

    def train(self, path, epochs, learning_rate):
        options = kesh.TrainOptions()
        options.verbose = False
        self.model.cold_start(_velmora.dataset.FileDataSource(path), [], ["text"],
                              learning_rate=learning_rate, epochs=epochs, train_metrics=[],
                              val_data=None, val_metrics=[], callbacks=[], options=options)

    def introduce(self, docs, ids, directory):
        path = write_csv(os.path.join(directory, "new.csv"), docs, ids)
        self.model.introduce_documents(_velmora.dataset.FileDataSource(path), [], ["text"],
                                       verbose=False)

    def search(self, queries, k):
        rows = self.model.predict_batch([{"text": q} for q in queries], top_k=k)
        return [[doc_id for doc_id, _ in row] for row in rows]

    def index(self):
        return self.model.get_index()


def crowding(after, new_ids, new_half):
    """How alike the introduced ids' placements are: the number of distinct
    buckets they use, the share of them in the fullest of those buckets, the
    mean number of buckets two introduced ids share, and, over the half-text
    queries that miss their introduced document, the share of their top 10
    taken by other introduced ids (1.00: introduced documents lose to each
    other, not to trained ones)."""
    new = set(new_ids)
    counts = {}
    for doc_id in new_ids:
        for b in set(after[doc_id]):
            counts[b] = counts.get(b, 0) + 1
    sets = [set(after[doc_id]) for doc_id in new_ids]
    pairs = [len(sets[i] & sets[j]) for i in range(len(sets)) for j in range(i + 1, len(sets))]
    missed = [row for doc_id, row in zip(new_ids, new_half) if doc_id not in row]
    slots = sum(len(row) for row in missed)
    return {"new buckets": len(counts),
            "fullest share": max(counts.values(), default=0) / max(1, len(new_ids)),
            "shared per pair": sum(pairs) / max(1, len(pairs)),
            "introduced in missed top 10": sum(d in new for row in missed for d in row) / max(1, slots)}


def recall(model, queries, ids, k=10):
    found = model.search(queries, k)
    return sum(doc_id in row for doc_id, row in zip(ids, found)) / max(1, len(ids))


def evaluate(model, train_docs, new_docs, new_ids, directory, epochs, sample=100, seed=7):
    """The figures of one model: a dict of recalls and load counts."""
    train_ids = list(range(len(train_docs)))
    model.train(write_csv(os.path.join(directory, "train.csv"), train_docs, train_ids),
                epochs, model.learning_rate)
    picked = random.Random(seed).sample(train_ids, min(sample, len(train_ids)))
    trained_docs = [train_docs[i] for i in picked]
    figures = {"trained own (before)": recall(model, trained_docs, picked)}
    index = model.index()
    before = assignment(index, directory)
    model.introduce(new_docs, new_ids, directory)
    after = assignment(index, directory)
    figures["trained own"] = recall(model, trained_docs, picked)
    figures["introduced own"] = recall(model, new_docs, new_ids)
    figures["trained half"] = recall(model, half_queries(trained_docs, seed), picked)
    new_half = model.search(half_queries(new_docs, seed), 10)
    figures["introduced half"] = sum(doc_id in row for doc_id, row in zip(new_ids, new_half)) / \
        max(1, len(new_ids))
    figures.update(crowding(after, new_ids, new_half))
    past, load_cap = overfilled(before, after, new_ids, index.output_range(),
                                index.num_hashes())
    figures["load"] = load_cap
    figures["past load"] = past
    return figures


def run(train=1000, new=100, buckets=(2000, 20000), epochs=10, emb_dim=256, seed=1,
        every_bucket=False, out=lambda line: print(line, flush=True), **kind):
    """Figures for each bucket count and model; with every_bucket, also the
    retriever introducing with every bucket a candidate. `kind`: further
    arguments of make_documents."""
    train_docs = make_documents(train, seed, **kind)
    new_docs = make_documents(new, seed + 1000, **kind)
    new_ids = list(range(train, train + new))
    results = []
    for n_buckets in buckets:
        makers = [lambda: Retriever(n_buckets, emb_dim),
                  lambda: ExtremeQvm(n_buckets, emb_dim, train + new)]
        if every_bucket:
            makers.append(lambda: Retriever(n_buckets, emb_dim, load_balancing="every bucket"))
        for make in makers:
            _velmora.set_seed(seed)
            model = make()
            with tempfile.TemporaryDirectory() as directory:
                figures = evaluate(model, train_docs, new_docs, new_ids, directory, epochs)
            name = model.name + ("" if getattr(model, "load_balancing", True) is True
                                 else " (every bucket)")
            results.append((name, n_buckets, figures))
            out(f"{name:30s} {n_buckets:6d} buckets: " + ", ".join(
                f"{key} {value:.2f}" if isinstance(value, float) else f"{key} {value}"
                for key, value in figures.items()))
    return results


# --- package descriptions ------------------------------------------------------

def load_packages():
    """(name, description) of every package of the Debian package index
    (`apt-cache dumpavail`) whose one-line description no other package
    shares, sorted by name; None (said) without apt-cache."""
    entries = debian_packages()
    if entries is None:
        return None
    described = {}
    for name, description in entries:
        description = " ".join(description.split())
        if name and description:
            described.setdefault(name, description)
    users = {}
    for description in described.values():
        users[description] = users.get(description, 0) + 1
    return sorted((name, description) for name, description in described.items()
                  if users[description] == 1)


def package_columns(packages, ids):
    return data.ColumnMap({"name": data.columns.StringColumn([n for n, _ in packages]),
                           "description": data.columns.StringColumn([d for _, d in packages]),
                           "id": data.columns.TokenColumn(ids, dim=ID_DIM)})


def own_texts(packages):
    return [f"{name} {description}" for name, description in packages]


def recalls(model, queries, ids, ks=(1, 10), batch=2000):
    """Recall@k of each k: the share of queries whose id is among the k best."""
    found = []
    for start in range(0, len(queries), batch):
        found += model.search(queries[start:start + batch], max(ks))
    return {k: sum(doc_id in [d for d, _ in row[:k]] for doc_id, row in zip(ids, found)) /
            max(1, len(ids)) for k in ks}


def package_check(total=15000, train=12000, buckets=10000, epochs=5, supervised_epochs=20,
                  emb_dim=512, learning_rate=0.005, seed=1, sample=3000,
                  out=lambda line: print(line, flush=True)):
    """Own-text recall@1 and @10 (the query is the package's name and
    description) of packages introduced with the defaults, after a cold start
    on the name (strong) and description (weak) of `train` packages and after
    supervised training on the same packages' name and description, each
    beside the trained packages and beside introduction without text
    augmentation. Returns {(case, introduction): {figure: value}}."""
    packages = load_packages()
    if packages is None:
        return None
    if len(packages) < total:
        out(f"only {len(packages)} packages with a description of their own; using them all")
        total = len(packages)
        train = total * 4 // 5
    chosen = random.Random(seed).sample(packages, total)
    trained, introduced = chosen[:train], chosen[train:]
    trained_ids = list(range(len(trained)))
    new_ids = list(range(len(trained), total))
    picked = random.Random(seed + 1).sample(trained_ids, min(sample, len(trained_ids)))
    trained_queries = own_texts([trained[i] for i in picked])
    new_queries = own_texts(introduced)
    out(f"{len(trained)} packages trained, {len(introduced)} introduced, {buckets} buckets, "
        f"cold start {epochs} epochs, supervised {supervised_epochs} epochs; own-text recall "
        f"(query: name and description) of the introduced packages and of "
        f"{len(picked)} trained ones")
    out("| training | introduction | introduced @1 | introduced @10 | trained @1 | "
        "trained @10 | trained @10 before introducing |")
    out("|---|---|---|---|---|---|---|")
    results = {}
    with tempfile.TemporaryDirectory() as directory:
        for case in ("cold start", "supervised"):
            _velmora.set_seed(seed)
            model = (kesh.MachConfig().text_col("text").id_col("id").tokenizer("words")
                     .emb_dim(emb_dim).text_feature_dim(100000)
                     .n_buckets(n_bukcets=buckets).build())
            if case == "cold start":
                model.coldstart(Once(package_columns(trained, trained_ids)), ["name"],
                                ["description"], learning_rate, epochs, verbose=False)
            else:
                rows = data.ColumnMap({
                    "text": data.columns.StringColumn(own_texts(trained)),
                    "id": data.columns.TokenColumn(trained_ids, dim=ID_DIM)})
                model.train(Once(rows), learning_rate, supervised_epochs, verbose=False)
            path = os.path.join(directory, "trained.bin")
            model.save(path)
            before = recalls(model, trained_queries, picked)
            for augmentation in (True, False):
                _velmora.set_seed(seed)
                model = kesh.MachRetriever.load(path)
                # The defaults but for text_augmentation.
                model.introduce(Once(package_columns(introduced, new_ids)), ["name"],
                                ["description"], text_augmentation=augmentation)
                new = recalls(model, new_queries, new_ids)
                old = recalls(model, trained_queries, picked)
                introduction = "defaults" if augmentation else "text_augmentation=False"
                figures = {"introduced @1": new[1], "introduced @10": new[10],
                           "trained @1": old[1], "trained @10": old[10],
                           "trained @10 before": before[10]}
                results[(case, introduction)] = figures
                out(f"| {case} | {introduction} | " +
                    " | ".join(f"{value:.2f}" for value in figures.values()) + " |")
    return results


if __name__ == "__main__" and sys.argv[1:2] == ["packages"]:
    args = sys.argv[2:]
    settings = {}
    for key, value in zip(("total", "train", "buckets", "epochs", "supervised_epochs"), args):
        settings[key] = int(value)
    package_check(**settings)
elif __name__ == "__main__":
    args = sys.argv[1:]
    TRAIN = int(args[0]) if len(args) > 0 else 1000
    NEW = int(args[1]) if len(args) > 1 else 100
    BUCKETS = tuple(int(b) for b in args[2].split(",")) if len(args) > 2 else (2000, 20000)
    EPOCHS = int(args[3]) if len(args) > 3 else 10
    KINDS = [("one sentence, distinctive words unique to each document", {}),
             ("one sentence, distinctive words drawn from 2,500 rare words", {"rare": 2500}),
             ("four sentences of 2 rare and 7 common words (several augmented phrases each)",
              {"rare": 2500, "sentences": 4, "own": 2, "shared": 7})]
    for title, kind in KINDS:
        print(title, flush=True)
        run(TRAIN, NEW, BUCKETS, EPOCHS, every_bucket=True, **kind)
