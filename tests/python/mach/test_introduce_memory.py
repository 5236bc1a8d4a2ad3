"""Introducing documents takes memory for the model, not for the caller's
batch: one large batch raises the peak resident memory about as much as the
same documents given in batches of 250. Each run is a fresh interpreter that
reports how far its peak (ru_maxrss) rose during the introduction; the
retriever and the extreme-classification QuorumVectorModel (50,000 buckets,
so every scored text holds 200 kB of scores)."""
import os
import subprocess
import sys
import textwrap

import pytest

DOCUMENTS = 1500
SLICE = 250

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "bench")

RUN = textwrap.dedent("""
    import os, random, resource, sys, tempfile
    import _velmora
    from _velmora import data, kesh
    _velmora.set_global_num_threads(2)
    road, documents, per_call = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    sys.path.insert(0, sys.argv[4])
    from column_maps import Once
    rng = random.Random(5)
    names = [f"n{rng.randrange(10**6)}" for _ in range(documents)]
    texts = [". ".join(" ".join(f"w{rng.randrange(3000)}" for _ in range(8)) for _ in range(3))
             for _ in range(documents)]
    directory = tempfile.mkdtemp()

    if road == "retriever":
        model = (kesh.MachConfig().text_col("text").id_col("id").emb_dim(64)
                 .text_feature_dim(10000).n_buckets(n_bukcets=50000).build())
        def introduce(first, last):
            columns = data.ColumnMap({
                "name": data.columns.StringColumn(names[first:last]),
                "body": data.columns.StringColumn(texts[first:last]),
                "id": data.columns.TokenColumn(list(range(first, last)), dim=2**32 - 1)})
            model.introduce(Once(columns), ["name"], ["body"])
    else:
        model = kesh.QuorumVectorModel(
            data_types={"text": kesh.types.text(),
                        "id": kesh.types.categorical(n_classes=documents, type="int")},
            target="id", extreme_classification=True, extreme_output_dim=50000,
            embedding_dimension=64)
        def introduce(first, last):
            path = os.path.join(directory, f"{first}.csv")
            with open(path, "w") as out:
                out.write("name,body,id\\n")
                for i in range(first, last):
                    out.write(f"{names[i]},{texts[i]},{i}\\n")
            model.introduce_documents(_velmora.dataset.FileDataSource(path), ["name"], ["body"],
                                      verbose=False)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for first in range(0, documents, per_call):
        introduce(first, min(documents, first + per_call))
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print((after - before) // 1024)
""")


def peak_growth_mb(road, per_call):
    result = subprocess.run([sys.executable, "-c", RUN, road, str(DOCUMENTS), str(per_call), BENCH],
                            capture_output=True, text=True, env=dict(os.environ), timeout=900)
    assert result.returncode == 0, result.stderr
    return int(result.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("road", ["retriever", "qvm"])
def test_one_large_batch_takes_about_the_memory_of_its_slices(road):
    sliced = peak_growth_mb(road, SLICE)
    whole = peak_growth_mb(road, DOCUMENTS)
    # Before slicing, the whole batch took several times the memory of the
    # sliced calls (every augmented text's 50,000 scores held at once).
    assert whole <= sliced * 1.25 + 40, (whole, sliced)
