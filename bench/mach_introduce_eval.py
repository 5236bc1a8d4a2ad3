"""Are introduced documents found again, and where do they land? The MACH
retriever (`kesh.MachRetriever`) and the extreme-classification
QuorumVectorModel, trained (or not), saved, and loaded again for each
introduction of more documents without training: with the default introduce
settings and with each setting that changes the choice of buckets turned
the other way:

- retriever: the defaults (`text_augmentation=True`, `load_balancing=True`),
  `load_balancing=False`, `text_augmentation=False`;
- QuorumVectorModel: the defaults (`fast_approximation=False`,
  `load_balancing=False`), `fast_approximation=True`, `load_balancing=True`.

Three corpora, each document a name (strong column) and a description (weak
column), its own text being "name description":

- packages: the Debian package index (`apt-cache dumpavail`; packages whose
  one-line description no other package shares), a seeded sample;
- entries: generated dictionary-like entries, a made-up headword and a
  definition of 8 to 25 words drawn with Zipf-like weights from 3,000 common
  words (so that every definition lights the same common buckets);
- descriptions: real text of varied length, the English long descriptions
  of Debian's packages (the synopsis, then the long description, its
  paragraphs joined, blanks folded), a seeded sample. Of the packages whose
  description no other package shares, one per source package (the one
  named as the source where there is one, else the first by name), so that
  a family's packages (foo, foo-doc, foo-data) do not stand for one text
  several times; own texts of more than 400 words left out (about 1 in
  1,000). Bookworm's main archive gives about 34,000: 3 to 400 words, median
  52; 3% up to 20, 29% 21-40, 54% 41-99, 14% 100 or more. apt's package
  index on a Debian machine holds only the synopses unless it was set to
  fetch translations, so the benchmark fetches the signed English
  translations (and the Packages files, for the source package) itself,
  once, into a folder of its own, with
  `apt-get -o Dir::State::Lists=DIR/lists -o Dir::Cache=DIR/cache
  -o Acquire::Languages=en update` (as root; the machine's own lists and
  cache stay as they are; DIR is $VELMORA_BENCH_CACHE, else
  $XDG_CACHE_HOME/velmora, else ~/.cache/velmora, followed by /apt),
  and reads them from there afterwards (delete the folder to fetch them
  anew). Where apt cannot fetch them it says so and the run stops; a
  lists/ folder copied from a machine that could serves as well.

Regimes (documents trained + introduced, buckets):

- small: 400 + 100, 1,000 buckets, every corpus; cold-started for 5 epochs on
  the name and description, or trained for 20 epochs on own-text rows; each
  model with its defaults but for the bucket count (the retriever's
  `MachConfig`: character 4-grams, 512-wide embedding, 7 hashes);
- supervised: 1,000 + 100 packages, 2,000 and 20,000 buckets, trained for 10
  epochs on own-text rows; the retriever with the "words" tokenizer, a
  256-wide embedding and 7 hashes (otherwise `MachConfig`'s defaults), the
  QuorumVectorModel (words already) with a 256-wide embedding and 7 hashes;
  newcomers' texts light the buckets of the trained documents most like
  them;
- untrained: 0 + 500 packages into a model never trained, 100 buckets, 7
  hashes;
- current: 12,000 + 3,000, 10,000 buckets, every corpus, trained as small;
- default buckets: as current with each model's own bucket count (the
  retriever's 50,000, the QuorumVectorModel's one per 25 classes, 600).

The learning rate is 0.005 for the retriever and 0.02 for the
QuorumVectorModel (its sigmoid outputs learn slower); training runs in
batches of 2,048 rows, so 1,000 documents take one step an epoch (the
QuorumVectorModel of the supervised regime is barely trained at 2,000
buckets: its trained documents' own-text recall@10 is below 0.5 before any
introduction).

A row per regime, corpus, bucket count, road, training and introduce
setting: own-text recall@1 and @10 and half-text (a seeded random half of
the words) recall@10 of the introduced documents; own-text and half-text
recall@10 of up to 1,000 trained documents before and after the
introduction; own-text recall@10 of the introduced and the trained
documents through sparse inference (the trained ones before and after);
the largest group of
introduced ids with identical bucket sets (they score alike for every query
and rank by id); the mean number of ids in a bucket, the most ids in one
bucket and how many of them are introduced. Each seed draws its own
documents and trains its own models; a cell gives each seed's value and,
over several, their mean (a single value: the same on every seed). At 1
thread (the default) a run is repeatable; training on several threads moves
the figures from run to run, at the small scale after a cold start by up to
a few tenths.
After the table, the targets (with the defaults, on every seed) and whether
each is met:

- supervised, retriever, 20,000 buckets: introduced own-text recall@10 >=
  0.95, trained own-text recall@10 after the introduction >= 0.93, at most 3
  introduced ids sharing one bucket set;
- small, retriever, cold start: introduced @10 >= 0.90, at most 3 sharing
  one bucket set, trained own-text @10 falls by at most 0.05 and half-text
  @10 by at most 0.25;
- small, QuorumVectorModel: introduced @10 >= 0.95, trained own-text @10
  falls by at most 0.15;
- current: introduced @10 >= 0.98 on both roads, the retriever's trained
  @10 >= 0.98;
- every regime, retriever: the defaults find the introduced documents by
  their own text and by half of it within 0.02 @10 of
  `text_augmentation=False` (the whole text alone) on the same seed;
- every regime, both roads: the trained documents' own-text recall@10
  through sparse inference falls by at most 0.02.

    PYTHONPATH=build/python python3 bench/mach_introduce_eval.py \\
        [quick|small|supervised|untrained|current|defaults|both|all|a,b,...] \\
        [packages|entries|descriptions|both|all] [threads] [seeds] \\
        [cold-start epochs]

`quick` (the default) is small, supervised and untrained: 3 to 5 minutes
for the default 3 seeds (1,2,3) on 1 thread (small about 2, supervised about
1.5, untrained a few seconds). `both` is small and current,
`all` every regime; regimes may be joined by commas (`small,untrained`).
The corpus argument keeps only that corpus; `both` (the default) is packages
and entries, `all` every corpus (the supervised and untrained regimes use
packages only). current takes about 10 minutes a seed on 3
threads (give one seed: `current both 3 1`). Accuracy, not speed, is
measured here.

`full`: the retriever with the default `MachConfig` over the whole package
index (every package with a description, about 63,700), 57,000 of them
cold-started, the rest introduced with the defaults and with
`load_balancing=False`, the figures of the table for one seed (about 15
minutes on 3 threads, 2 GB):

    PYTHONPATH=build/python python3 bench/mach_introduce_eval.py full \\
        [threads] [seed] [cold-start epochs]

`long`: an introduced document second behind a long trained entry. 400
generated dictionary entries (a made-up headword, 1 to 4 senses of 4 to 18
common words), 4 of them 800 to 1,600 words long, cold-started for 5 epochs
(the retriever's default `MachConfig` with 1,000 buckets), 100 more
introduced; the defaults against `load_balancing=False`, what follows the
introduction (`upvote` of each new document's own text, `associate` of it
with itself), more cold-start epochs, 2,000 and 5,000 buckets, the long
descriptions cut for the cold start, no long entries, and the
QuorumVectorModel. Per variant: the trained entry that comes first for the
most new texts before the introduction (how many, its words), the new
documents' recall@1/@10 and half-text recall@10, how many are not first and
how many of those are behind the one trained entry most often ahead of them
(its words), and the trained entries' @1, @10 and half-text @10 before and
after (2 to 3 minutes a seed on 1 thread):

    PYTHONPATH=build/python python3 bench/mach_introduce_eval.py long \\
        [seeds] [threads]

`sparse`: what the output layer's sparse-inference tables keep. 1,000
documents cold-started at 10,000 buckets, then 1, 2 and 10 times as many
introduced with the defaults, one step after another into the same model;
after each step own-text recall@10 of every trained document and its
change since before the introductions, own-text and half-text recall@10 of
a sample of up to 3,000 of the introduced ones, through sparse inference
and dense, and the processor seconds of the introduce call; then a second
table: the introduced documents' own-text recall@10 by the words of their
text (up to 20, 21-40, 41-99, 100 or more), sparse beside dense; then the
same by what else may set it: the distinct words of the text (lower case,
letters and digits), the largest share of those words that one other
document of the model holds, how many documents were introduced after it,
and the largest share of its buckets that one other id holds. Corpora:
packages, descriptions (real text of varied length, above), and "long
entries", a stress case of made-up text (dictionary-like entries of common
words, a quarter of whose definitions have 60 to 400 words, the rest 8 to
40; a long text enters the retriever's tables by its windows); `both` is
packages and long entries, `all` every corpus. About 25 minutes a seed for
packages and long entries on both roads, one thread; descriptions about 12
minutes a seed for the retriever and 3 to 5 for the QuorumVectorModel.
Seeds and roads may run as separate processes: given a file, a run saves
its rows there, and `sparse-merge` prints the tables of several such files
as one run would (each seed's figures and their mean):

    PYTHONPATH=build/python python3 bench/mach_introduce_eval.py sparse \\
        [packages|long|descriptions|both|all] [seeds] [retriever|qvm|both] \\
        [file to save the rows in]
    PYTHONPATH=build/python python3 bench/mach_introduce_eval.py sparse-merge \\
        FILE...

`generated`: the earlier measure on generated documents (their own words
among common words; own-text and half-text recall@10, how introduced ids
crowd their buckets and go past the approximate load), whose pieces the
tests use:

    PYTHONPATH=build/python python3 bench/mach_introduce_eval.py generated \\
        [train] [new] [buckets,...] [epochs]
"""
import contextlib
import csv
import functools
import io
import json
import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import time

import numpy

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


def overfilled(before, after, new_ids, num_buckets, num_hashes, factor=1):
    """(placements of introduced ids that took a bucket past `factor` times
    the approximate load, that load)."""
    load_cap = ((len(before) + len(new_ids)) * num_hashes + num_buckets - 1) // num_buckets
    loads = [0] * num_buckets
    for buckets in before.values():
        for b in buckets:
            loads[b] += 1
    past = 0
    for doc_id in new_ids:
        for b in after[doc_id]:
            loads[b] += 1
            past += loads[b] > factor * load_cap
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
            # All buckets as candidates: each id chooses among the best of every
            # bucket its texts name.
            self.model.introduce(Once(columns), [], ["text"],
                                 n_buckets_to_sample=self.index().output_range())

    def search(self, queries, k, sparse_inference=False):
        return [[doc_id for doc_id, _ in row]
                for row in self.model.search(queries, k, sparse_inference=sparse_inference)]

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

    def search(self, queries, k, sparse_inference=False):
        rows = self.model.predict_batch([{"text": q} for q in queries], top_k=k,
                                        sparse_inference=sparse_inference)
        return [[doc_id for doc_id, _ in row] for row in rows]

    def index(self):
        return self.model.get_index()


def bucket_loads(assigned, ids):
    """{bucket: how many of `ids` it holds} of an {id: buckets} assignment."""
    loads = {}
    for doc_id in ids:
        for b in set(assigned[doc_id]):
            loads[b] = loads.get(b, 0) + 1
    return loads


def placement(assigned, new_ids, num_buckets):
    """How the introduced ids sit in the index: the largest group of them
    with identical bucket sets (such ids score alike for every query), the
    mean number of ids in a bucket, the most ids of all in one bucket and how
    many of those are introduced."""
    groups = {}
    for doc_id in new_ids:
        key = frozenset(assigned[doc_id])
        groups[key] = groups.get(key, 0) + 1
    loads = bucket_loads(assigned, assigned)
    new_loads = bucket_loads(assigned, new_ids)
    fullest = max(loads, key=lambda b: (loads[b], new_loads.get(b, 0)), default=None)
    return {"identical sets": max(groups.values(), default=0),
            "mean load": sum(loads.values()) / num_buckets,
            "fullest bucket": loads.get(fullest, 0),
            "introduced in it": new_loads.get(fullest, 0)}


def crowding(after, new_ids, new_half):
    """How alike the introduced ids' placements are: the number of distinct
    buckets they use, the share of them in the fullest of those buckets, the
    mean number of buckets two introduced ids share, and, over the half-text
    queries that miss their introduced document, the share of their top 10
    taken by other introduced ids (1.00: introduced documents lose to each
    other, not to trained ones)."""
    new = set(new_ids)
    counts = bucket_loads(after, new_ids)
    sets = [set(after[doc_id]) for doc_id in new_ids]
    pairs = [len(sets[i] & sets[j]) for i in range(len(sets)) for j in range(i + 1, len(sets))]
    missed = [row for doc_id, row in zip(new_ids, new_half) if doc_id not in row]
    slots = sum(len(row) for row in missed)
    return {"new buckets": len(counts),
            "fullest share": max(counts.values(), default=0) / max(1, len(new_ids)),
            "shared per pair": sum(pairs) / max(1, len(pairs)),
            "introduced in missed top 10": sum(d in new for row in missed for d in row) / max(1, slots)}


def recalls(search, queries, ids, ks=(1, 10), batch=500):
    """Recall@k for each k: the share of queries whose id is among the first
    k that `search(queries, k)` returns, asked `batch` queries at a time."""
    found = []
    for start in range(0, len(queries), batch):
        found += search(queries[start:start + batch], max(ks))
    return {k: sum(doc_id in row[:k] for doc_id, row in zip(ids, found)) / max(1, len(ids))
            for k in ks}


def recall(model, queries, ids, k=10):
    return recalls(model.search, queries, ids, (k,))[k]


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
    figures["introduced own sparse"] = recalls(
        functools.partial(model.search, sparse_inference=True), new_docs, new_ids, (10,))[10]
    figures["trained half"] = recall(model, half_queries(trained_docs, seed), picked)
    new_half = model.search(half_queries(new_docs, seed), 10)
    figures["introduced half"] = sum(doc_id in row for doc_id, row in zip(new_ids, new_half)) / \
        max(1, len(new_ids))
    figures.update(crowding(after, new_ids, new_half))
    past, load_cap = overfilled(before, after, new_ids, index.output_range(),
                                index.num_hashes())
    figures["load"] = load_cap
    figures["past load"] = past
    # Placements past twice the approximate load: the piles of ids.
    figures["past full load"] = overfilled(before, after, new_ids, index.output_range(),
                                           index.num_hashes(), factor=2)[0]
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

@functools.lru_cache(maxsize=None)
def described_packages():
    """Package name to its description (blanks folded), first entry of a
    name kept, packages without a description left out; None without
    apt-cache."""
    entries = debian_packages()
    if entries is None:
        return None
    described = {}
    for name, description in entries:
        description = " ".join(description.split())
        if name and description:
            described.setdefault(name, description)
    return described


@functools.lru_cache(maxsize=None)
def load_packages():
    """(name, description) of every package of the Debian package index
    (`apt-cache dumpavail`) whose one-line description no other package
    shares, sorted by name; None (said) without apt-cache."""
    described = described_packages()
    if described is None:
        return None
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


# --- package long descriptions -------------------------------------------------

# Where the long descriptions are kept once fetched: $VELMORA_BENCH_CACHE,
# else $XDG_CACHE_HOME/velmora, else ~/.cache/velmora.
CACHE = os.environ.get("VELMORA_BENCH_CACHE") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "velmora")
# Own texts (name and description) of more words are left out.
DESCRIPTION_MOST_WORDS = 400


def apt_options(folder):
    """apt's options that keep its package lists in `folder` (lists/ and
    cache/) and fetch the English translations, whatever the machine's own
    settings; the machine's lists and cache are left as they are."""
    options = ["-o", f"Dir::State::Lists={os.path.join(folder, 'lists')}",
               "-o", f"Dir::Cache={os.path.join(folder, 'cache')}",
               "-o", "Acquire::Languages=en"]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        # apt's download user cannot reach a folder under root's home.
        options += ["-o", "APT::Sandbox::User=root"]
    return options


def fetch_command(folder):
    return ["apt-get", *apt_options(folder), "update"]


def list_files(folder, suffix):
    lists = os.path.join(folder, "lists")
    if not os.path.isdir(lists):
        return []
    return sorted(os.path.join(lists, name) for name in os.listdir(lists)
                  if os.path.splitext(name)[0].endswith(suffix) or name.endswith(suffix))


def read_list(path):
    """The text of one of apt's list files, compressed or not."""
    for command in (["/usr/lib/apt/apt-helper", "cat-file", path], ["lz4", "-dc", path]):
        try:
            return subprocess.run(command, capture_output=True, text=True, errors="replace",
                                  check=True).stdout
        except (OSError, subprocess.CalledProcessError):
            continue
    raise OSError(f"cannot read {path} (neither apt-helper nor lz4 could)")


def stanzas(text):
    """Each stanza of a Debian control text as {field: value}, a field's
    continuation lines kept (without their leading blank)."""
    for block in text.split("\n\n"):
        fields, name = {}, None
        for line in block.split("\n"):
            if line.startswith((" ", "\t")) and name is not None:
                fields[name] += "\n" + line[1:]
            elif ":" in line:
                name, value = line.split(":", 1)
                fields[name] = value.strip()
        if fields:
            yield fields


def long_description(value):
    """A Description-en value (the synopsis, then the long description,
    whose lines of a lone "." part paragraphs) as one line of words."""
    lines = [line for line in value.split("\n") if line.strip() != "."]
    return " ".join(" ".join(lines).split())


def fetch_descriptions(folder=None, out=print):
    """The English package descriptions in `folder` (CACHE/apt), fetched
    with apt into that folder first unless they are there: (list of
    Translation-en files, list of Packages files), or None with what went
    wrong said."""
    folder = folder or os.path.join(CACHE, "apt")
    translations = list_files(folder, "_i18n_Translation-en")
    packages = list_files(folder, "_Packages")
    if translations and packages:
        return translations, packages
    os.makedirs(os.path.join(folder, "lists", "partial"), exist_ok=True)
    os.makedirs(os.path.join(folder, "cache"), exist_ok=True)
    command = fetch_command(folder)
    out(f"fetching the Debian package descriptions into {folder}: {' '.join(command)}")
    try:
        done = subprocess.run(command, capture_output=True, text=True, errors="replace")
    except OSError as error:
        out(f"cannot fetch the package descriptions ({error}): this corpus needs apt-get")
        return None
    translations = list_files(folder, "_i18n_Translation-en")
    packages = list_files(folder, "_Packages")
    if done.returncode != 0 or not translations or not packages:
        out(f"cannot fetch the package descriptions (apt-get exited {done.returncode}, "
            f"{len(translations)} Translation-en and {len(packages)} Packages files):\n"
            + done.stderr.strip() + "\nRun the command above as root on a Debian machine "
            "whose apt reaches a Debian archive, or put its lists/ folder in " + folder)
        return None
    return translations, packages


@functools.lru_cache(maxsize=None)
def load_descriptions(folder=None):
    """(name, description) of one package per source package, sorted by
    name: the English long descriptions of the archive's packages of this
    machine's architectures (the synopsis and the long description, blanks
    folded); of packages whose description no other package shares, the one
    named as its source package where there is one, else the first by name;
    own texts of more than DESCRIPTION_MOST_WORDS words left out. None (said)
    where the descriptions cannot be had."""
    files = fetch_descriptions(folder)
    if files is None:
        return None
    translations, package_lists = files
    described = {}
    for path in translations:
        for fields in stanzas(read_list(path)):
            name, value = fields.get("Package"), fields.get("Description-en")
            if name and value:
                described.setdefault(name, long_description(value))
    sources = {}
    for path in package_lists:
        for fields in stanzas(read_list(path)):
            name = fields.get("Package")
            if name:
                sources.setdefault(name, (fields.get("Source") or name).split()[0])
    users = {}
    for description in described.values():
        users[description] = users.get(description, 0) + 1
    chosen = {}
    for name in sorted(described):
        source = sources.get(name)
        if source is None or users[described[name]] != 1:
            continue
        if source not in chosen or name == source:
            chosen[source] = name
    kept = sorted((name, described[name]) for name in chosen.values()
                  if len(f"{name} {described[name]}".split()) <= DESCRIPTION_MOST_WORDS)
    print(f"{len(kept)} package descriptions ({len(described)} described packages, "
          f"{len(chosen)} source packages)", flush=True)
    return kept


# --- the table -----------------------------------------------------------------

# Each regime: the corpora it draws from, how many documents in all and how
# many of them trained (the rest introduced), its bucket counts (None: each
# model's own, the retriever's 50,000 and the QuorumVectorModel's one per 25
# classes from 5,000 classes on), its trainings, the epochs of supervised
# training, and the model's settings beyond its defaults.
REGIMES = {
    "small": {"corpora": ("packages", "entries", "descriptions"), "total": 500, "train": 400,
              "buckets": (1000,), "trainings": ("cold start", "supervised"), "epochs": 20},
    # Trained by their own text, then newcomers: the texts of a trained
    # model's newcomers light the buckets of the documents most like them.
    "supervised": {"corpora": ("packages",), "total": 1100, "train": 1000,
                   "buckets": (2000, 20000), "trainings": ("supervised",), "epochs": 10,
                   "shape": {"tokenizer": "words", "emb_dim": 256, "n_hashes": 7}},
    # A model never trained scores every text alike.
    "untrained": {"corpora": ("packages",), "total": 500, "train": 0, "buckets": (100,),
                  "trainings": ("untrained",), "shape": {"n_hashes": 7}},
    "current": {"corpora": ("packages", "entries", "descriptions"), "total": 15000,
                "train": 12000,
                "buckets": (10000,), "trainings": ("cold start", "supervised"), "epochs": 20},
    "default buckets": {"corpora": ("packages", "entries", "descriptions"), "total": 15000,
                        "train": 12000,
                        "buckets": (None,), "trainings": ("cold start", "supervised"),
                        "epochs": 20},
}
# Named sets of regimes; "quick" is every regime that takes minutes, not hours.
GROUPS = {"quick": ("small", "supervised", "untrained"), "both": ("small", "current"),
          "defaults": ("default buckets",), "all": tuple(REGIMES)}
COLD_START_EPOCHS = 5
TRAINED_SAMPLE = 1000


def entries(count, seed, common=3000):
    """Dictionary-like (headword, definition) pairs: a made-up headword of 5
    to 10 letters and 8 to 25 words drawn with Zipf-like weights from
    `common` words."""
    rng = random.Random(seed)
    vocabulary = [f"w{i}" for i in range(common)]
    weights = [1.0 / (i + 10) for i in range(common)]
    letters = "abcdefghijklmnopqrstuvwxyz"
    result = []
    for _ in range(count):
        head = "".join(rng.choice(letters) for _ in range(rng.randint(5, 10)))
        result.append((head, " ".join(rng.choices(vocabulary, weights, k=rng.randint(8, 25)))))
    return result


def long_entries(count, seed, long_at=(), long_words=(800, 1600), senses=(1, 4), common=3000):
    """Dictionary-like (headword, definition) pairs as `entries` makes them,
    a definition being 1 to 4 senses (`senses`) of 4 to 18 words joined by
    "; "; the entries at the positions `long_at` run to `long_words` words
    (a word that has a page of senses)."""
    rng = random.Random(seed)
    vocabulary = [f"w{i}" for i in range(common)]
    weights = [1.0 / (i + 10) for i in range(common)]
    letters = "abcdefghijklmnopqrstuvwxyz"
    long_at = set(long_at)
    result = []
    for position in range(count):
        head = "".join(rng.choice(letters) for _ in range(rng.randint(5, 10)))
        if position in long_at:
            left, parts = rng.randint(*long_words), []
            while left > 0:
                words = min(left, rng.randint(4, 18))
                parts.append(" ".join(rng.choices(vocabulary, weights, k=words)))
                left -= words
        else:
            parts = [" ".join(rng.choices(vocabulary, weights, k=rng.randint(4, 18)))
                     for _ in range(rng.randint(*senses))]
        result.append((head, "; ".join(parts)))
    return result


def corpus(kind, total, seed):
    """`total` (name, description) documents of the corpus, or None."""
    if kind == "entries":
        return entries(total, seed)
    packages = load_descriptions() if kind == "descriptions" else load_packages()
    if packages is None:
        return None
    if len(packages) < total:
        return None
    return random.Random(seed).sample(packages, total)


def write_documents(path, documents, ids, whole=False):
    """A CSV file of name, description and id (or "name description" as text
    and id), quoted where needed."""
    with open(path, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["text", "id"] if whole else ["name", "description", "id"])
        for (name, description), doc_id in zip(documents, ids):
            writer.writerow([f"{name} {description}", doc_id] if whole
                            else [name, description, doc_id])
    return path


class RetrieverRoad:
    name = "retriever"
    learning_rate = 0.005
    settings = [("defaults", {}), ("load_balancing=False", {"load_balancing": False}),
                ("text_augmentation=False", {"text_augmentation": False})]

    def build(self, buckets, n_classes, tokenizer=None, emb_dim=None, n_hashes=None):
        config = kesh.MachConfig().text_col("text").id_col("id")
        if buckets is not None:
            config = config.n_buckets(n_bukcets=buckets)
        if tokenizer is not None:
            config = config.tokenizer(tokenizer)
        if emb_dim is not None:
            config = config.emb_dim(emb_dim)
        if n_hashes is not None:
            config = config.n_hashes(n_hashes)
        return config.build()

    def cold_start(self, model, documents, ids, epochs, directory):
        model.coldstart(Once(package_columns(documents, ids)), ["name"], ["description"],
                        self.learning_rate, epochs, verbose=False)

    def supervised(self, model, documents, ids, epochs, directory):
        rows = data.ColumnMap({"text": data.columns.StringColumn(own_texts(documents)),
                               "id": data.columns.TokenColumn(ids, dim=ID_DIM)})
        model.train(Once(rows), self.learning_rate, epochs, verbose=False)

    def load(self, path):
        return kesh.MachRetriever.load(path)

    def introduce(self, model, documents, ids, settings, directory):
        model.introduce(Once(package_columns(documents, ids)), ["name"], ["description"],
                        **settings)

    def search(self, model, queries, k, sparse_inference=False):
        return [[doc_id for doc_id, _ in row]
                for row in model.search(queries, k, sparse_inference=sparse_inference)]

    def index(self, model):
        return model.index


class QvmRoad:
    name = "QuorumVectorModel"
    # Sigmoid outputs learn slower than the retriever's softmax.
    learning_rate = 0.02
    settings = [("defaults", {}), ("fast_approximation=True", {"fast_approximation": True}),
                ("load_balancing=True", {"load_balancing": True})]

    def build(self, buckets, n_classes, tokenizer=None, emb_dim=None, n_hashes=None):
        options = {name: value for name, value in (("extreme_output_dim", buckets),
                                                   ("embedding_dimension", emb_dim),
                                                   ("extreme_num_hashes", n_hashes))
                   if value is not None}
        text = kesh.types.text() if tokenizer is None else kesh.types.text(tokenizer=tokenizer)
        # The constructor's status line would cut through the table.
        with contextlib.redirect_stdout(io.StringIO()):
            return kesh.QuorumVectorModel(
                data_types={"text": text,
                            "id": kesh.types.categorical(n_classes=n_classes, type="int")},
                target="id", extreme_classification=True, **options)

    @staticmethod
    def quiet():
        options = kesh.TrainOptions()
        options.verbose = False
        return options

    def cold_start(self, model, documents, ids, epochs, directory):
        path = write_documents(os.path.join(directory, "cold.csv"), documents, ids)
        model.cold_start(_velmora.dataset.FileDataSource(path), ["name"], ["description"],
                         learning_rate=self.learning_rate, epochs=epochs, train_metrics=[],
                         val_data=None, val_metrics=[], callbacks=[], options=self.quiet())

    def supervised(self, model, documents, ids, epochs, directory):
        path = write_documents(os.path.join(directory, "train.csv"), documents, ids, whole=True)
        model.train(_velmora.dataset.FileDataSource(path), self.learning_rate, epochs,
                    options=self.quiet())

    def load(self, path):
        return kesh.QuorumVectorModel.load(path)

    def introduce(self, model, documents, ids, settings, directory):
        path = write_documents(os.path.join(directory, "new.csv"), documents, ids)
        model.introduce_documents(_velmora.dataset.FileDataSource(path), ["name"],
                                  ["description"], verbose=False, **settings)

    def search(self, model, queries, k, sparse_inference=False):
        rows = model.predict_batch([{"text": query} for query in queries], top_k=k,
                                   sparse_inference=sparse_inference)
        return [[doc_id for doc_id, _ in row] for row in rows]

    def index(self, model):
        return model.get_index()


# Each figure of a row: introduced documents found by their own text ("name
# description") and by a seeded random half of its words; a sample of the
# trained ones by their own text and by half of it, before and after the
# introduction; both found by their own text through sparse inference
# (`sparse_inference=True`), the trained ones before the introduction too;
# and how the introduced ids sit in the index.
FIGURES = ("introduced @1", "introduced @10", "introduced half @10", "trained @10 before",
           "trained @10", "trained half @10 before", "trained half @10",
           "introduced sparse @10", "trained sparse @10 before", "trained sparse @10",
           "identical sets", "mean load", "fullest bucket", "introduced in it")
HEADINGS = {"identical sets": "most introduced ids with one bucket set",
            "fullest bucket": "most ids in a bucket", "introduced in it": "of them introduced"}


def cell(values):
    """Each seed's value, then over several seeds the mean; one value where
    every seed gives it, "-" where a figure does not apply."""
    if any(value is None for value in values):
        return "-"
    shown = [str(value) if isinstance(value, int) else f"{value:.3f}" for value in values]
    if len(set(shown)) == 1:
        return shown[0]
    return f"{'/'.join(shown)} (mean {sum(values) / len(values):.3f})"


def table(regimes=GROUPS["quick"], kinds=None, seeds=(1, 2, 3),
          cold_start_epochs=COLD_START_EPOCHS, out=lambda line: print(line, flush=True)):
    """Prints one row per (regime, corpus, buckets, road, training,
    introduction setting), each figure per seed and, over several, its
    mean; then the targets. Each seed draws its own documents and trains its
    own models. `kinds` keeps only those corpora (None: each regime's own).
    Returns the rows as dicts, each figure a list of one value per seed."""
    labels = ["regime", "corpus", "buckets", "road", "training", "introduction"]
    out("| " + " | ".join(labels + [HEADINGS.get(name, name) for name in FIGURES]) + " |")
    out("|---" * (len(labels) + len(FIGURES)) + "|")
    rows = []
    for regime in regimes:
        sizes = REGIMES[regime]
        for kind in sizes["corpora"]:
            if kinds is not None and kind not in kinds:
                continue
            documents = {seed: corpus(kind, sizes["total"], seed) for seed in seeds}
            if any(drawn is None for drawn in documents.values()):
                out(f"| {regime} | {kind} | (no data) |")
                continue
            for buckets in sizes["buckets"]:
                for road in (RetrieverRoad(), QvmRoad()):
                    for training in sizes["trainings"]:
                        epochs = cold_start_epochs if training == "cold start" else \
                            sizes.get("epochs")
                        figures = {}
                        for seed in seeds:
                            measured = measure(road, training, documents[seed], sizes["train"],
                                               buckets, seed, epochs, sizes.get("shape"))
                            for label, values in measured.items():
                                for name, value in values.items():
                                    figures.setdefault(label, {}).setdefault(name, []).append(
                                        value)
                        for label, _ in road.settings:
                            row = {"regime": regime, "corpus": kind,
                                   "buckets": "own" if buckets is None else buckets,
                                   "road": road.name, "training": training,
                                   "introduction": label}
                            row.update(figures[label])
                            rows.append(row)
                            out("| " + " | ".join(
                                cell(value) if isinstance(value, list) else str(value)
                                for value in row.values()) + " |")
    report_targets(rows, out)
    return rows


# What the introduction must reach with the defaults, on every seed:
# (regime, road, training, buckets (each None: any), figure, "min" or "max",
# bound), the last keeping the trained documents through sparse inference.
# A figure "... drop" is its value before the introduction less after.
TARGETS = (
    ("supervised", "retriever", "supervised", 20000, "introduced @10", "min", 0.95),
    ("supervised", "retriever", "supervised", 20000, "trained @10", "min", 0.93),
    ("supervised", "retriever", "supervised", 20000, "identical sets", "max", 3),
    ("small", "retriever", "cold start", None, "introduced @10", "min", 0.90),
    ("small", "retriever", "cold start", None, "identical sets", "max", 3),
    ("small", "retriever", "cold start", None, "trained @10 drop", "max", 0.05),
    ("small", "retriever", "cold start", None, "trained half @10 drop", "max", 0.25),
    ("small", "QuorumVectorModel", None, None, "introduced @10", "min", 0.95),
    ("small", "QuorumVectorModel", None, None, "trained @10 drop", "max", 0.15),
    ("current", None, None, None, "introduced @10", "min", 0.98),
    ("current", "retriever", None, None, "trained @10", "min", 0.98),
    (None, None, None, None, "trained sparse @10 drop", "max", 0.02),
)


def target_values(row, figure):
    if figure.endswith(" drop"):
        name = figure[:-len(" drop")]
        pairs = list(zip(row[name + " before"], row[name]))
        if any(value is None for pair in pairs for value in pair):
            return None
        return [before - after for before, after in pairs]
    return row[figure]


# Figures in which the defaults must come within 0.02 of the whole text
# alone (the retriever's text_augmentation=False) on every seed.
AS_WELL_AS_THE_WHOLE_TEXT = ("introduced @10", "introduced half @10")


def report_targets(rows, out):
    """One line per target and row it applies to: each seed's value, and
    whether every seed meets the bound."""
    lines = []
    for row in rows:
        if row["introduction"] != "defaults" or row["road"] != "retriever":
            continue
        alone = next((other for other in rows if other["introduction"] ==
                      "text_augmentation=False" and all(
                          other[key] == row[key]
                          for key in ("regime", "corpus", "buckets", "road", "training"))), None)
        if alone is None:
            continue
        for figure in AS_WELL_AS_THE_WHOLE_TEXT:
            gaps = [ours - theirs for ours, theirs in zip(row[figure], alone[figure])]
            met = all(gap >= -0.02 - 1e-9 for gap in gaps)
            lines.append(f"- {row['regime']}, {row['corpus']}, {row['buckets']} buckets, "
                         f"retriever, {row['training']}: {figure} of the defaults less "
                         f"text_augmentation=False >= -0.02: {cell(gaps)}: "
                         f"{'met' if met else 'MISSED'}")
    for regime, road, training, buckets, figure, kind, bound in TARGETS:
        for row in rows:
            if row["introduction"] != "defaults" or regime not in (None, row["regime"]) or \
                    road not in (None, row["road"]) or training not in (None, row["training"]) \
                    or buckets not in (None, row["buckets"]):
                continue
            values = target_values(row, figure)
            if values is None:
                continue
            met = all(value <= bound + 1e-9 if kind == "max" else value >= bound - 1e-9
                      for value in values)
            lines.append(f"- {row['regime']}, {row['corpus']}, {row['buckets']} buckets, "
                         f"{row['road']}, {row['training']}: {figure} "
                         f"{'<=' if kind == 'max' else '>='} {bound}: {cell(values)}: "
                         f"{'met' if met else 'MISSED'}")
    if lines:
        out("")
        out("Targets (the defaults, every seed):")
        for line in lines:
            out(line)


def measure(road, training, documents, trained_count, buckets, seed, epochs=COLD_START_EPOCHS,
            shape=None, trained_sample=TRAINED_SAMPLE, settings=None):
    """One model built with `shape` (tokenizer, emb_dim, n_hashes; None:
    the road's defaults), trained ("cold start" or "supervised", `epochs`
    epochs; "untrained": not at all) on the first `trained_count`
    documents, saved, and loaded again for each introduction of the rest:
    {setting: {figure: value}}, the trained figures None without trained
    documents."""
    trained, introduced = documents[:trained_count], documents[trained_count:]
    trained_ids = list(range(len(trained)))
    new_ids = list(range(len(trained), len(documents)))
    picked = random.Random(seed + 1).sample(trained_ids, min(trained_sample, len(trained_ids)))
    sample = own_texts([trained[i] for i in picked])
    halves = half_queries(sample, seed)
    result = {}
    with tempfile.TemporaryDirectory() as directory:
        _velmora.set_seed(seed)
        model = road.build(buckets, len(documents), **(shape or {}))
        if training == "cold start":
            road.cold_start(model, trained, trained_ids, epochs, directory)
        elif training == "supervised":
            road.supervised(model, trained, trained_ids, epochs, directory)
        path = os.path.join(directory, "trained.bin")
        model.save(path)
        del model
        before = None
        for label, setting in settings or road.settings:
            _velmora.set_seed(seed)
            model = road.load(path)
            search = functools.partial(road.search, model)
            sparse_search = functools.partial(road.search, model, sparse_inference=True)

            def trained_figures():
                if not picked:
                    return {10: None}, {10: None}, {10: None}
                return (recalls(search, sample, picked, (10,)),
                        recalls(search, halves, picked, (10,)),
                        recalls(sparse_search, sample, picked, (10,)))

            if before is None:
                before = trained_figures()
            road.introduce(model, introduced, new_ids, setting, directory)
            new = recalls(search, own_texts(introduced), new_ids)
            new_half = recalls(search, half_queries(own_texts(introduced), seed), new_ids, (10,))
            own, half, trained_sparse = trained_figures()
            sparse = {"introduced sparse @10": recalls(sparse_search, own_texts(introduced),
                                                       new_ids, (10,))[10],
                      "trained sparse @10 before": before[2][10],
                      "trained sparse @10": trained_sparse[10]}
            result[label] = {"introduced @1": new[1], "introduced @10": new[10],
                             "introduced half @10": new_half[10],
                             "trained @10 before": before[0][10], "trained @10": own[10],
                             "trained half @10 before": before[1][10], "trained half @10": half[10],
                             **sparse}
            index = road.index(model)
            result[label].update(placement(assignment(index, directory), new_ids,
                                           index.output_range()))
            del model
    return result


# The package index at full size: every package with a description (name
# and description, the first description of a name), cold-started up to
# FULL_TRAINED, the rest introduced.
FULL_TRAINED = 57000


@functools.lru_cache(maxsize=None)
def all_packages():
    """(name, description) of every package of the index with a
    description, sorted by name; None without apt-cache."""
    described = described_packages()
    return None if described is None else sorted(described.items())


def full_scale(seed=1, cold_start_epochs=COLD_START_EPOCHS,
               out=lambda line: print(line, flush=True)):
    """The retriever with the default MachConfig over the whole package
    index: own-text recall of the introduced packages and of a sample of the
    cold-started ones, with the defaults and with load_balancing=False."""
    packages = all_packages()
    if packages is None:
        out("(no data)")
        return None
    documents = random.Random(seed).sample(packages, len(packages))
    road = RetrieverRoad()
    settings = [("defaults", {}), ("load_balancing=False", {"load_balancing": False})]
    measured = measure(road, "cold start", documents, FULL_TRAINED, None, seed,
                       cold_start_epochs, settings=settings)
    out(f"{len(documents)} packages, {FULL_TRAINED} cold-started for {cold_start_epochs} epochs, "
        f"{len(documents) - FULL_TRAINED} introduced, default MachConfig")
    out("| introduction | " + " | ".join(HEADINGS.get(name, name) for name in FIGURES) + " |")
    out("|---" * (1 + len(FIGURES)) + "|")
    for label, values in measured.items():
        out(f"| {label} | " + " | ".join(cell([values[name]]) for name in FIGURES) + " |")
    return measured


# --- a few very long trained entries -------------------------------------------

# Dictionary-like entries (long_entries): LONG_TRAINED cold-started, a few
# of them LONG_WORDS words long, then LONG_INTRODUCED introduced.
LONG_TRAINED, LONG_INTRODUCED, LONG_COUNT, LONG_WORDS = 400, 100, 4, (800, 1600)
LONG_BUCKETS = 1000


def long_entry_corpus(seed, count=LONG_COUNT):
    """The entries of one seed, `count` of the trained ones long."""
    positions = random.Random(seed).sample(range(LONG_TRAINED), count)
    return long_entries(LONG_TRAINED + LONG_INTRODUCED, seed, long_at=positions,
                        long_words=LONG_WORDS)


def cut_descriptions(documents, words):
    return [(name, " ".join(description.split()[:words])) for name, description in documents]


# Each variant: its label; the road; the model's training (buckets,
# cold-start epochs, long trained entries, the words a description keeps for
# the cold start or None); the introduce settings; what follows the
# introduction (None, "upvote": each introduced document's own text upvoted
# for its id; "associate": each introduced text associated with itself).
LONG_VARIANTS = (
    ("defaults", "retriever", (LONG_BUCKETS, 5, LONG_COUNT, None), {}, None),
    ("load_balancing=False", "retriever", (LONG_BUCKETS, 5, LONG_COUNT, None),
     {"load_balancing": False}, None),
    ("defaults, then upvote of each introduced text", "retriever",
     (LONG_BUCKETS, 5, LONG_COUNT, None), {}, "upvote"),
    ("defaults, then associate of each introduced text with itself", "retriever",
     (LONG_BUCKETS, 5, LONG_COUNT, None), {}, "associate"),
    ("10 epochs of cold start", "retriever", (LONG_BUCKETS, 10, LONG_COUNT, None), {}, None),
    ("10 epochs of cold start, load_balancing=False", "retriever",
     (LONG_BUCKETS, 10, LONG_COUNT, None), {"load_balancing": False}, None),
    ("20 epochs of cold start", "retriever", (LONG_BUCKETS, 20, LONG_COUNT, None), {}, None),
    ("20 epochs of cold start, load_balancing=False", "retriever",
     (LONG_BUCKETS, 20, LONG_COUNT, None), {"load_balancing": False}, None),
    ("2,000 buckets", "retriever", (2000, 5, LONG_COUNT, None), {}, None),
    ("2,000 buckets, load_balancing=False", "retriever", (2000, 5, LONG_COUNT, None),
     {"load_balancing": False}, None),
    ("5,000 buckets", "retriever", (5000, 5, LONG_COUNT, None), {}, None),
    ("5,000 buckets, load_balancing=False", "retriever", (5000, 5, LONG_COUNT, None),
     {"load_balancing": False}, None),
    ("descriptions cut to 100 words for the cold start", "retriever",
     (LONG_BUCKETS, 5, LONG_COUNT, 100), {}, None),
    ("no long entries", "retriever", (LONG_BUCKETS, 5, 0, None), {}, None),
    ("no long entries, load_balancing=False", "retriever", (LONG_BUCKETS, 5, 0, None),
     {"load_balancing": False}, None),
    ("QuorumVectorModel, defaults", "QuorumVectorModel", (LONG_BUCKETS, 5, LONG_COUNT, None),
     {}, None),
    ("QuorumVectorModel, load_balancing=True", "QuorumVectorModel",
     (LONG_BUCKETS, 5, LONG_COUNT, None), {"load_balancing": True}, None),
)
LONG_FIGURES = ("first before introduction", "its words before", "introduced @1",
                "introduced @10", "introduced half @10", "not first",
                "behind one trained entry", "its words", "trained @1 before", "trained @1",
                "trained @10 before", "trained @10", "trained half @10 before",
                "trained half @10")


def first_results(search, queries, ids, trained_count):
    """(recall@1, recall@10, how many ids are not first for their own
    query, the trained id (below `trained_count`) most often first in their
    place and how often)."""
    rows = search(queries, 10)
    missed = [row[0] for doc_id, row in zip(ids, rows) if row and row[0] != doc_id]
    counts = {}
    for first in missed:
        if first < trained_count:
            counts[first] = counts.get(first, 0) + 1
    top = max(counts, key=counts.get, default=None)
    return (sum(bool(row) and row[0] == doc_id for doc_id, row in zip(ids, rows)) / len(ids),
            sum(doc_id in row for doc_id, row in zip(ids, rows)) / len(ids), len(missed), top,
            counts.get(top, 0))


def long_entry_figures(seed):
    """{variant label: {figure: value}} of one seed: each model trained
    once, saved, and loaded again for each variant trained that way."""
    roads = {"retriever": RetrieverRoad(), "QuorumVectorModel": QvmRoad()}
    result = {}
    trainings = {}
    for label, road, training, settings, after in LONG_VARIANTS:
        trainings.setdefault((road, training), []).append((label, settings, after))
    for (road_name, training), variants in trainings.items():
        buckets, epochs, long_count, cut = training
        road = roads[road_name]
        documents = long_entry_corpus(seed, long_count)
        trained, introduced = documents[:LONG_TRAINED], documents[LONG_TRAINED:]
        trained_ids = list(range(LONG_TRAINED))
        new_ids = list(range(LONG_TRAINED, len(documents)))
        own, trained_own = own_texts(introduced), own_texts(trained)
        half, trained_half = half_queries(own, seed), half_queries(trained_own, seed)
        with tempfile.TemporaryDirectory() as directory:
            _velmora.set_seed(seed)
            model = road.build(buckets, len(documents))
            road.cold_start(model, trained if cut is None else cut_descriptions(trained, cut),
                            trained_ids, epochs, directory)
            path = os.path.join(directory, "trained.bin")
            model.save(path)
            search = functools.partial(road.search, model)
            before = (first_results(search, trained_own, trained_ids, LONG_TRAINED),
                      recalls(search, trained_half, trained_ids, (10,))[10],
                      first_results(search, own, new_ids, LONG_TRAINED))
            del model, search
            for label, settings, after in variants:
                _velmora.set_seed(seed)
                model = road.load(path)
                road.introduce(model, introduced, new_ids, settings, directory)
                if after == "upvote":
                    model.upvote(own, new_ids)
                elif after == "associate":
                    model.associate(own, own, model.index.num_hashes())
                search = functools.partial(road.search, model)
                at1, at10, missed, top, behind = first_results(search, own, new_ids,
                                                               LONG_TRAINED)
                trained_after = first_results(search, trained_own, trained_ids, LONG_TRAINED)
                ahead = before[2][3]
                result[label] = {
                    "first before introduction": before[2][4],
                    "its words before":
                        0 if ahead is None else len(own_texts([documents[ahead]])[0].split()),
                    "introduced @1": at1, "introduced @10": at10,
                    "introduced half @10": recalls(search, half, new_ids, (10,))[10],
                    "not first": missed, "behind one trained entry": behind,
                    "its words":
                        0 if top is None else len(own_texts([documents[top]])[0].split()),
                    "trained @1 before": before[0][0], "trained @1": trained_after[0],
                    "trained @10 before": before[0][1], "trained @10": trained_after[1],
                    "trained half @10 before": before[1],
                    "trained half @10": recalls(search, trained_half, trained_ids, (10,))[10]}
                del model, search
    return result


def long_entry_table(seeds=(1, 2, 3), out=lambda line: print(line, flush=True)):
    """One row per variant, each figure per seed and over several its mean."""
    figures = {}
    for seed in seeds:
        for label, values in long_entry_figures(seed).items():
            for name, value in values.items():
                figures.setdefault(label, {}).setdefault(name, []).append(value)
    out(f"{LONG_TRAINED} entries cold-started ({LONG_COUNT} of them {LONG_WORDS[0]} to "
        f"{LONG_WORDS[1]} words long), {LONG_INTRODUCED} introduced, seeds "
        f"{','.join(map(str, seeds))}")
    out("| variant | " + " | ".join(LONG_FIGURES) + " |")
    out("|---" * (1 + len(LONG_FIGURES)) + "|")
    for label, *_ in LONG_VARIANTS:
        out(f"| {label} | " + " | ".join(cell(figures[label][name]) for name in LONG_FIGURES)
            + " |")
    return figures


# --- the sparse-inference tables -------------------------------------------------

def quarter_long_entries(count, seed, common=3000):
    """Dictionary-like (headword, definition) pairs as `entries` makes
    them, but a quarter of the definitions long: 60 to 400 words (the rest
    8 to 40). A text of more than 40 words also enters the sparse-inference
    tables by its windows."""
    rng = random.Random(seed)
    vocabulary = [f"w{i}" for i in range(common)]
    weights = [1.0 / (i + 10) for i in range(common)]
    letters = "abcdefghijklmnopqrstuvwxyz"
    result = []
    for _ in range(count):
        head = "".join(rng.choice(letters) for _ in range(rng.randint(5, 10)))
        words = rng.randint(8, 40) if rng.random() < 0.75 else rng.randint(60, 400)
        result.append((head, " ".join(rng.choices(vocabulary, weights, k=words))))
    return result


SPARSE_CORPORA = {"packages": lambda count, seed: corpus("packages", count, seed),
                  "long entries": quarter_long_entries,
                  "descriptions": lambda count, seed: corpus("descriptions", count, seed)}
# Introduced documents, as multiples of the trained count, one introduction
# after another into the same model.
SPARSE_MULTIPLES = (1, 2, 10)
SPARSE_FIGURES = ("trained sparse @10", "trained dense @10", "trained sparse change",
                  "trained dense change", "introduced sparse @10", "introduced dense @10",
                  "introduced half sparse @10", "introduced half dense @10", "introduce seconds")
# Introduced documents by the words of their own text (name and
# description): (label, fewest, most).
LENGTHS = (("up to 20 words", 0, 20), ("21-40 words", 21, 40), ("41-99 words", 41, 99),
           ("100 words or more", 100, None))
# Other ways of grouping the introduced documents of the sample, each
# (key, what it counts, bands as LENGTHS gives them): the distinct words of
# their text (lower case, letters and digits); the share of those words (in
# hundredths) that the one other document of the model holding most of them
# holds; the documents introduced after them; the share of their buckets
# (in hundredths) that the one other id of the index holding most of them
# holds.
GROUPINGS = (
    ("distinct words", "distinct words of their text",
     (("up to 15", 0, 15), ("16-30", 16, 30), ("31-60", 31, 60), ("61 or more", 61, None))),
    ("nearest", "share of their distinct words that the other document holding most of "
                "them holds",
     (("below 0.5", 0, 49), ("0.5-0.79", 50, 79), ("0.8 or more", 80, None))),
    ("after", "documents introduced after them",
     (("fewer than 1,000", 0, 999), ("1,000-4,999", 1000, 4999), ("5,000 or more", 5000, None))),
    ("shared buckets", "share of their buckets that the other id holding most of them "
                       "holds",
     (("below 0.5", 0, 49), ("0.5-0.79", 50, 79), ("0.8 or more", 80, None))),
)
WORD = re.compile(r"[a-z0-9]+")


def nearest_shares(sets, picked):
    """For each key of `picked`, the largest share (in hundredths) of its
    set in `sets` ({key: iterable of items}, keys 0 to len - 1) that one
    other set holds."""
    items = {}
    rows = [sorted({items.setdefault(item, len(items)) for item in sets[key]})
            for key in range(len(sets))]
    postings = [[] for _ in items]
    for key, row in enumerate(rows):
        for item in row:
            postings[item].append(key)
    postings = [numpy.array(posting, dtype=numpy.int64) for posting in postings]
    shares = []
    for key in picked:
        row = rows[key]
        if not row:
            shares.append(0)
            continue
        counts = numpy.bincount(numpy.concatenate([postings[item] for item in row]),
                                minlength=len(rows))
        counts[key] = 0
        shares.append(int(100 * counts.max() / len(row)))
    return shares


def distinct_words(text):
    return set(WORD.findall(text.lower()))


def banded(figures, key, bands, values, sparse, dense):
    """Sparse and dense recall and the count of the sample per band of
    `values` into `figures`, under "<key>: <band> sparse" and so on (for
    the words of the text, the key is left out)."""
    for label, fewest, most in bands:
        within = [i for i, value in enumerate(values)
                  if value >= fewest and (most is None or value <= most)]
        name = label if key is None else f"{key}: {label}"
        figures[f"{name} sparse"] = share([sparse[i] for i in within])
        figures[f"{name} dense"] = share([dense[i] for i in within])
        figures[f"{name} count"] = len(within)


def hits(search, queries, ids, k=10, batch=500):
    """Per query, whether its id is among the first k that `search(queries,
    k)` returns, asked `batch` queries at a time."""
    found = []
    for start in range(0, len(queries), batch):
        found += search(queries[start:start + batch], k)
    return [doc_id in row[:k] for doc_id, row in zip(ids, found)]


def share(flags):
    return sum(flags) / len(flags) if flags else None


def sparse_tables(road, documents, trained_count, buckets, seed, epochs=COLD_START_EPOCHS,
                  multiples=SPARSE_MULTIPLES, sample=3000, groupings=False):
    """One model cold-started on the first `trained_count` documents, then
    the next ones introduced in steps until `multiples` x `trained_count`
    are in: {introduced count: {figure: value}}, with the trained documents'
    figures before any introduction at 0. Own-text recall@10 of every
    trained document (and its change since before the introductions), and
    own-text and half-text (a seeded random half of the words) recall@10 of
    a seeded sample of up to `sample` of the introduced ones, all through
    sparse inference and dense; the introduced ones' own-text recall also by
    the words of their text (LENGTHS: "<label> sparse", "<label> dense" and
    "<label> count", None where the sample has none), with `groupings` also
    by each of GROUPINGS ("<key>: <label> sparse" and so on); and the
    processor seconds of each introduce call."""
    trained = documents[:trained_count]
    trained_ids = list(range(trained_count))
    result = {}
    with tempfile.TemporaryDirectory() as directory:
        _velmora.set_seed(seed)
        model = road.build(buckets, len(documents))
        road.cold_start(model, trained, trained_ids, epochs, directory)

        def found(queries, ids, sparse):
            search = functools.partial(road.search, model, sparse_inference=sparse)
            return hits(search, queries, ids)

        own = own_texts(trained)
        before = share(found(own, trained_ids, True))
        dense_before = share(found(own, trained_ids, False))
        result[0] = {"trained sparse @10": before, "trained dense @10": dense_before}
        done = trained_count
        for multiple in multiples:
            end = trained_count * (1 + multiple)
            new_ids = list(range(done, end))
            start = time.process_time()
            road.introduce(model, documents[done:end], new_ids, {}, directory)
            seconds = time.process_time() - start
            done = end
            picked = random.Random(seed + multiple).sample(
                range(trained_count, done), min(sample, done - trained_count))
            queries = own_texts([documents[i] for i in picked])
            halves = half_queries(queries, seed + multiple)
            sparse, dense = found(queries, picked, True), found(queries, picked, False)
            trained_sparse = share(found(own, trained_ids, True))
            trained_dense = share(found(own, trained_ids, False))
            figures = {"trained sparse @10": trained_sparse, "trained dense @10": trained_dense,
                       "trained sparse change": trained_sparse - before,
                       "trained dense change": trained_dense - dense_before,
                       "introduced sparse @10": share(sparse),
                       "introduced dense @10": share(dense),
                       "introduced half sparse @10": share(found(halves, picked, True)),
                       "introduced half dense @10": share(found(halves, picked, False)),
                       "introduce seconds": seconds}
            banded(figures, None, LENGTHS, [len(query.split()) for query in queries], sparse,
                   dense)
            if groupings:
                words = [distinct_words(text) for text in own_texts(documents[:done])]
                values = {"distinct words": [len(words[i]) for i in picked],
                          "nearest": nearest_shares(words, picked),
                          "after": [done - 1 - i for i in picked],
                          "shared buckets": nearest_shares(
                              assignment(road.index(model), directory), picked)}
                for key, _, bands in GROUPINGS:
                    banded(figures, key, bands, values[key], sparse, dense)
            result[done - trained_count] = figures
    return result


def seconds_cell(values):
    """Each seed's seconds, then their median; "-" where none apply."""
    if any(value is None for value in values):
        return "-"
    shown = "/".join(f"{value:.1f}" for value in values)
    return shown if len(values) == 1 else f"{shown} (median {sorted(values)[len(values) // 2]:.1f})"


def sparse_heading(trained_count, buckets, out):
    out(f"{trained_count} documents cold-started for {COLD_START_EPOCHS} epochs at {buckets} "
        f"buckets, then introduced in steps with the defaults")
    out("| " + " | ".join(SPARSE_LABELS + list(SPARSE_FIGURES)) + " |")
    out("|---" * (len(SPARSE_LABELS) + len(SPARSE_FIGURES)) + "|")


def sparse_line(row):
    return "| " + " | ".join(
        [row["corpus"], row["road"], f"{row['introduced']:,}"] +
        [seconds_cell(row.get(name, [None])) if name == "introduce seconds"
         else cell(row.get(name, [None])) for name in SPARSE_FIGURES]) + " |"


SPARSE_LABELS = ["corpus", "road", "introduced"]


def sparse_groups(rows, out):
    """The introduced documents' own-text recall@10 by the words of their
    text, then by each of GROUPINGS the rows have, sparse / dense, with how
    many of the sample each band holds on each seed."""
    for key, what, bands in ((None, "words of their text", LENGTHS),) + GROUPINGS:
        names = [label if key is None else f"{key}: {label}" for label, _, _ in bands]
        shown = [row for row in rows if row["introduced"] != 0 and names[0] + " count" in row]
        if not shown:
            continue
        out("")
        out(f"Introduced documents' own-text recall@10 by the {what}, sparse / dense "
            "(documents of the sample per seed):")
        out("| " + " | ".join(SPARSE_LABELS + [label for label, _, _ in bands]) + " |")
        out("|---" * (len(SPARSE_LABELS) + len(bands)) + "|")
        for row in shown:
            out("| " + " | ".join(
                [row["corpus"], row["road"], f"{row['introduced']:,}"] +
                [f"{cell(row[name + ' sparse'])} / {cell(row[name + ' dense'])} "
                 f"({'/'.join(map(str, row[name + ' count']))})" for name in names]) + " |")


def sparse_table(corpora=tuple(SPARSE_CORPORA), seeds=(1, 2, 3), trained_count=1000,
                 buckets=10000, roads=None, out=lambda line: print(line, flush=True)):
    """Prints, per corpus, road and introduced count, the trained and
    introduced documents' recall@10 through sparse inference and dense, each
    seed's value and their mean; then the introduced documents' own-text
    recall@10 by the words of their text, sparse / dense, with how many of
    the sample each length holds, and by each of GROUPINGS. Returns the
    rows, each figure a list of one value per seed."""
    roads = roads or (RetrieverRoad(), QvmRoad())
    sparse_heading(trained_count, buckets, out)
    rows = []
    for kind in corpora:
        total = trained_count * (1 + max(SPARSE_MULTIPLES))
        documents = {seed: SPARSE_CORPORA[kind](total, seed) for seed in seeds}
        if any(drawn is None for drawn in documents.values()):
            out(f"| {kind} | (no data) |")
            continue
        for road in roads:
            per_seed = [sparse_tables(road, documents[seed], trained_count, buckets, seed,
                                      groupings=True)
                        for seed in seeds]
            for introduced in per_seed[0]:
                row = {"corpus": kind, "road": road.name, "introduced": introduced,
                       "seeds": list(seeds)}
                for name in per_seed[0][introduced]:
                    row[name] = [figures[introduced].get(name) for figures in per_seed]
                rows.append(row)
                out(sparse_line(row))
    sparse_groups(rows, out)
    return rows


def merge_sparse_rows(files, out=lambda line: print(line, flush=True)):
    """The tables of `sparse` from the rows that runs of it saved (each a
    JSON file, one run a seed or a road): rows of one corpus, road and
    introduced count joined, their seeds in order."""
    joined = {}
    for path in files:
        with open(path) as source:
            saved = json.load(source)
        for row in saved["rows"]:
            key = (row["corpus"], row["road"], row["introduced"])
            joined.setdefault(key, []).append(row)
    rows = []
    for key, parts in joined.items():
        parts.sort(key=lambda part: part["seeds"])
        row = {"corpus": key[0], "road": key[1], "introduced": key[2],
               "seeds": [seed for part in parts for seed in part["seeds"]]}
        for name in parts[0]:
            if name not in row:
                row[name] = [value for part in parts for value in part.get(name, [None])]
        rows.append(row)
    sparse_heading(saved["trained"], saved["buckets"], out)
    out(f"(seeds {', '.join(sorted({str(row['seeds']) for row in rows}))})")
    for row in rows:
        out(sparse_line(row))
    sparse_groups(rows, out)
    return rows


if __name__ == "__main__" and sys.argv[1:2] == ["generated"]:
    args = sys.argv[2:]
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
elif __name__ == "__main__" and sys.argv[1:2] == ["long"]:
    args = sys.argv[2:]
    _velmora.set_global_num_threads(int(args[1]) if len(args) > 1 else 1)
    long_entry_table(tuple(int(seed) for seed in args[0].split(",")) if args else (1, 2, 3))
elif __name__ == "__main__" and sys.argv[1:2] == ["sparse"]:
    args = sys.argv[2:]
    chosen_corpora = {"packages": ("packages",), "long": ("long entries",),
                      "descriptions": ("descriptions",), "both": ("packages", "long entries"),
                      "all": tuple(SPARSE_CORPORA)}.get(args[0] if args else "both")
    if chosen_corpora is None:
        sys.exit(f"unknown corpus {args[0]}: choose packages, long, descriptions, both "
                 "(packages and long) or all")
    if "descriptions" in chosen_corpora and load_descriptions() is None:
        sys.exit("the descriptions corpus cannot be had on this machine (said above)")
    _velmora.set_global_num_threads(1)
    measured = sparse_table(
        chosen_corpora,
        tuple(int(seed) for seed in args[1].split(",")) if len(args) > 1 else (1, 2, 3),
        roads={"retriever": (RetrieverRoad(),), "qvm": (QvmRoad(),)}.get(
            args[2] if len(args) > 2 else "both"))
    if len(args) > 3:
        with open(args[3], "w") as saved:
            json.dump({"trained": 1000, "buckets": 10000, "rows": measured}, saved)
elif __name__ == "__main__" and sys.argv[1:2] == ["sparse-merge"]:
    if len(sys.argv) < 3:
        sys.exit("give the files that runs of sparse saved their rows in")
    merge_sparse_rows(sys.argv[2:])
elif __name__ == "__main__" and sys.argv[1:2] == ["full"]:
    args = sys.argv[2:]
    _velmora.set_global_num_threads(int(args[0]) if len(args) > 0 else 3)
    full_scale(seed=int(args[1]) if len(args) > 1 else 1,
               cold_start_epochs=int(args[2]) if len(args) > 2 else COLD_START_EPOCHS)
elif __name__ == "__main__":
    args = sys.argv[1:]
    chosen = args[0] if args else "quick"
    chosen_regimes = GROUPS.get(chosen) or tuple(
        "default buckets" if name == "defaults" else name for name in chosen.split(","))
    unknown = [name for name in chosen_regimes if name not in REGIMES]
    if unknown:
        sys.exit(f"unknown regime {', '.join(unknown)}: choose from {', '.join(GROUPS)}, "
                 f"full, generated, or regimes joined by commas "
                 f"({', '.join(name.replace('default buckets', 'defaults') for name in REGIMES)})")
    chosen_kinds = {"packages": ("packages",), "entries": ("entries",),
                    "descriptions": ("descriptions",), "both": ("packages", "entries"),
                    "all": None}.get(args[1] if len(args) > 1 else "both", ())
    if chosen_kinds == ():
        sys.exit(f"unknown corpus {args[1]}: choose packages, entries, descriptions, both "
                 "(packages and entries) or all")
    _velmora.set_global_num_threads(int(args[2]) if len(args) > 2 else 1)
    chosen_seeds = tuple(int(seed) for seed in args[3].split(",")) if len(args) > 3 else (1, 2, 3)
    table(chosen_regimes, chosen_kinds, chosen_seeds,
          int(args[4]) if len(args) > 4 else COLD_START_EPOCHS)
