"""Keyword arguments that nothing reads: every method of the module that
takes **kwargs warns (UserWarning) naming each unknown keyword and every
keyword it accepts, and the call goes on as before; the keywords it reads
pass without a word."""

import inspect
import os
import pathlib
import re
import sys
import warnings
from dataclasses import dataclass
from typing import Callable

import pytest

import _velmora
from _velmora import data, dataset, kesh

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
from column_maps import Once  # noqa: E402

ID_DIM = 2**32 - 1


def quiet():
    options = kesh.TrainOptions()
    options.verbose = False
    return options


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("keywords")
    rows = [("red hot", "fire sun", 0), ("cold blue", "ice sea", 1)] * 10
    (folder / "labelled.csv").write_text(
        "text,label\n" + "".join(f"{title} {body},{c}\n" for title, body, c in rows))
    (folder / "documents.csv").write_text(
        "title,body,label\n" + "".join(f"{title},{body},{c}\n" for title, body, c in rows))
    (folder / "pairs.csv").write_text(
        "text,id\n" + "".join(f"{title} {body},{c}\n" for title, body, c in rows))
    (folder / "mach_documents.csv").write_text(
        "title,body,id\n" + "".join(f"{title},{body},{c}\n" for title, body, c in rows))
    return {name: str(folder / f"{name}.csv")
            for name in ["labelled", "documents", "pairs", "mach_documents"]}


@pytest.fixture(scope="module")
def qvm(files):
    model = kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "label": kesh.types.categorical(n_classes=2, type="int")},
        target="label", embedding_dimension=16)
    model.train(dataset.FileDataSource(files["labelled"]), 0.01, 1, options=quiet())
    return model


@pytest.fixture(scope="module")
def retriever():
    return (kesh.MachConfig().text_col("text").id_col("id").tokenizer("words").emb_dim(16)
            .text_feature_dim(1000).n_buckets(n_bukcets=50).n_hashes(2).build())


def column_maps(path, text_columns):
    """The rows of a CSV file as one column map of string columns and an id
    column, inside an iterator."""
    lines = pathlib.Path(path).read_text().splitlines()
    header = lines[0].split(",")
    rows = [line.split(",") for line in lines[1:]]
    columns = {name: data.columns.StringColumn([row[header.index(name)] for row in rows])
               for name in text_columns}
    columns["id"] = data.columns.TokenColumn([int(row[-1]) for row in rows], dim=ID_DIM)
    return Once(data.ColumnMap(columns), "one batch")


@dataclass
class Case:
    method: str                      # the name the warning gives
    call: Callable                   # call(objects, **kwargs) -> result
    known: dict                      # keywords the method reads, beyond the call's own
    accepted: set                    # every keyword named as accepted
    accepted_at_least: bool = False  # `accepted` is a part of the named keywords
    returns: type = dict


QVM_TRAIN = {"data", "learning_rate", "epochs", "train_metrics", "val_data", "val_metrics",
             "callbacks", "options", "comm", "splade_config", "use_splade_in_validation", "top_k"}
QVM_PREDICT = {"sparse_inference", "return_predicted_class", "top_k", "threshold",
               "return_offsets"}
MACH_TRAIN = {"learning_rate", "epochs", "metrics", "callbacks", "batch_size",
              "max_in_memory_batches", "verbose"}
MACH_COLDSTART = MACH_TRAIN | {"strong_cols", "weak_cols", "variable_length", "splade_config"}
MACH_EVALUATE = {"metrics", "verbose", "use_sparsity"}
FILE_KEYS = {"filename", "delimiter", "label_delimiter"}


def new_classifier(o, **kwargs):
    return kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "label": kesh.types.categorical(n_classes=2, type="int")},
        target="label", **kwargs)


CASES = [
    Case("QuorumVectorModel", new_classifier, {"embedding_dimension": 16},
         {"embedding_dimension", "input_dim", "extreme_classification", "extreme_output_dim"},
         accepted_at_least=True, returns=kesh.QuorumVectorModel),
    Case("QuorumVectorModel.train",
         lambda o, **kw: o["qvm"].train(dataset.FileDataSource(o["files"]["labelled"]), 0.01, 1,
                                        options=quiet(), **kw),
         {"top_k": 1}, QVM_TRAIN),
    Case("QuorumVectorModel.evaluate",
         lambda o, **kw: o["qvm"].evaluate(dataset.FileDataSource(o["files"]["labelled"]),
                                           metrics=["categorical_accuracy"], verbose=False, **kw),
         {"top_k": 1},
         {"data", "metrics", "sparse_inference", "verbose", "splade_config",
          "use_splade_in_validation", "top_k"}),
    Case("QuorumVectorModel.predict",
         lambda o, **kw: o["qvm"].predict({"text": "red hot"}, **kw),
         {"threshold": 0.5}, {"sample"} | QVM_PREDICT, returns=object),
    Case("QuorumVectorModel.predict_batch",
         lambda o, **kw: o["qvm"].predict_batch([{"text": "red hot"}], **kw),
         {"return_offsets": False}, {"samples"} | QVM_PREDICT, returns=object),
    Case("QuorumVectorModel.cold_start",
         lambda o, **kw: o["qvm"].cold_start(
             dataset.FileDataSource(o["files"]["documents"]), ["title"], ["body"],
             learning_rate=0.01, epochs=1, train_metrics=[], val_data=None, val_metrics=[],
             callbacks=[], options=quiet(), **kw),
         {"variable_length": data.transformations.VariableLengthConfig()},
         QVM_TRAIN | {"strong_column_names", "weak_column_names", "variable_length"}),
    Case("MachRetriever.train",
         lambda o, **kw: o["mach"].train(column_maps(o["files"]["pairs"], ["text"]), 0.01, 1,
                                         **kw),
         {"verbose": False, "batch_size": 8, "max_in_memory_batches": None},
         {"data"} | MACH_TRAIN),
    Case("MachRetriever.train",
         lambda o, **kw: o["mach"].train(o["files"]["pairs"], 0.01, 1, **kw),
         {"verbose": False, "delimiter": ",", "label_delimiter": ":"}, MACH_TRAIN | FILE_KEYS),
    Case("MachRetriever.coldstart",
         lambda o, **kw: o["mach"].coldstart(
             column_maps(o["files"]["mach_documents"], ["title", "body"]), ["title"], ["body"],
             0.01, 1, **kw),
         {"verbose": False, "variable_length": data.transformations.VariableLengthConfig()},
         {"data"} | MACH_COLDSTART),
    Case("MachRetriever.coldstart",
         lambda o, **kw: o["mach"].coldstart(o["files"]["mach_documents"], ["title"], ["body"],
                                             0.01, 1, **kw),
         {"verbose": False, "batch_size": 16, "delimiter": ","}, MACH_COLDSTART | FILE_KEYS),
    Case("MachRetriever.evaluate",
         lambda o, **kw: o["mach"].evaluate(column_maps(o["files"]["pairs"], ["text"]),
                                            ["precision@1"], **kw),
         {"verbose": False, "use_sparsity": True}, {"data"} | MACH_EVALUATE),
    Case("MachRetriever.evaluate",
         lambda o, **kw: o["mach"].evaluate(o["files"]["pairs"], ["precision@1"], **kw),
         {"verbose": False, "label_delimiter": ":"}, MACH_EVALUATE | FILE_KEYS),
]
IDS = [f"{case.method}-{i}" for i, case in enumerate(CASES)]


@pytest.fixture
def objects(files, qvm, retriever):
    return {"files": files, "qvm": qvm, "mach": retriever}


def accepted_keys(message):
    return set(message.split("Accepted keywords: ")[1].rstrip(".").split(", "))


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_unknown_keywords_warn_naming_them_and_the_accepted_ones(case, objects):
    with pytest.warns(UserWarning) as record:
        result = case.call(objects, **case.known, verbos=False, batchsize=8)
    messages = [str(w.message) for w in record if "unknown keyword" in str(w.message)]
    assert len(messages) == 1, messages
    message = messages[0]
    assert message.startswith(case.method + " got unknown keyword argument(s) 'verbos', "
                                            "'batchsize', which nothing reads.")
    if case.accepted_at_least:
        assert case.accepted <= accepted_keys(message)
    else:
        assert accepted_keys(message) == case.accepted
    # The keywords given were all read: none of them is called unknown.
    assert not any(f"'{key}'" in message for key in case.known)
    assert isinstance(result, case.returns)


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_keywords_the_method_reads_give_no_warning(case, objects):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        case.call(objects, **case.known)
        case.call(objects)


def test_a_misspelt_verbose_is_not_read(retriever, files, capfd):
    """The typo of the report: verbos=False is not verbose=False, so the
    epoch line shows, besides the warning."""
    retriever.train(files["pairs"], 0.01, 1, verbose=False)
    assert capfd.readouterr().out == ""
    with pytest.warns(UserWarning, match="'verbos'.*verbose"):
        retriever.train(files["pairs"], 0.01, 1, verbos=False)
    assert "train | epoch" in capfd.readouterr().out


@pytest.mark.parametrize("method", ["train", "cold_start"])
def test_train_option_fields_given_as_keywords_are_pointed_at_the_options(qvm, files, method,
                                                                         capfd):
    """QuorumVectorModel.train and cold_start read batch_size, verbose and the
    rest from their options: given as keywords, the warning says so."""
    call = {"train": lambda **kw: qvm.train(dataset.FileDataSource(files["labelled"]), 0.01, 1,
                                            **kw),
            "cold_start": lambda **kw: qvm.cold_start(
                dataset.FileDataSource(files["documents"]), ["title"], ["body"],
                learning_rate=0.01, epochs=1, train_metrics=[], val_data=None, val_metrics=[],
                callbacks=[], options=kesh.TrainOptions(), **kw)}[method]
    with pytest.warns(UserWarning) as record:
        call(verbose=False, batch_size=8, verbos=False)
    message = str(record[0].message)
    assert message.startswith(f"QuorumVectorModel.{method} got unknown keyword argument(s) "
                              "'verbose', 'batch_size', 'verbos', which nothing reads.")
    assert message.endswith(" 'verbose', 'batch_size': set on a kesh.TrainOptions passed as "
                            "options."), message
    # Not read: the options' own verbose (True) prints the epoch line.
    assert "train | epoch" in capfd.readouterr().out


def test_warnings_turned_into_errors_stop_the_call_before_it_runs(retriever, files, capfd):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="'batchsize'"):
            retriever.train(files["pairs"], 0.01, 1, batchsize=8)
    assert "train | epoch" not in capfd.readouterr().out


SIGNATURE = re.compile(r"^(?:\d+\. )?(\w+)\((.*)\)")


def methods_taking_kwargs(module, path, seen):
    """The dotted names of the callables of the module whose signature (one of
    its overloads) ends in **kwargs."""
    for name, obj in sorted(vars(module).items()):
        if id(obj) in seen or (name.startswith("_") and name != "__init__"):
            continue
        seen.add(id(obj))
        dotted = f"{path}.{name}"
        if inspect.ismodule(obj) and obj.__name__.startswith("_velmora"):
            yield from methods_taking_kwargs(obj, dotted, seen)
        elif isinstance(obj, type):
            yield from methods_taking_kwargs(obj, dotted, seen)
        elif callable(obj):
            lines = (getattr(obj, "__doc__", None) or "").splitlines()
            if lines and lines[0] == f"{name}(*args, **kwargs)":
                lines = lines[1:]  # pybind11's line above the overloads
            if any(m and m.group(1) == name and m.group(2).endswith("**kwargs")
                   for m in map(SIGNATURE.match, lines)):
                yield dotted


def test_every_method_taking_keywords_is_in_the_table():
    found = {name.removeprefix("_velmora.kesh.").removesuffix(".__init__")
             for name in methods_taking_kwargs(_velmora, "_velmora", set())}
    assert found == {case.method for case in CASES}
