"""Trains one text classifier in two processes through the Trainer's
distributed hook (kesh.train.Communication), with torch.distributed (gloo
backend, loopback) as the engine that averages the gradients.

Each process reads its own half of the training rows; before every
parameter update the hook replaces the local gradients by the average over
both processes, so both apply the same update and end with the same
parameters. A one-process run over all the rows (batches twice as large)
is trained afterwards for comparison.

PyTorch is needed for this example only (never for the build or the
tests). Run from a checkout after `make build`:

    pip install torch==2.13.0
    PYTHONPATH=build/python python3 examples/distributed_training.py
"""

import os
import random
import sys
import tempfile

import numpy as np
import torch
import torch.distributed as dist
import torch.multiprocessing as mp

import _velmora
from _velmora import dataset, kesh

WORLD = 2
BATCH = 32          # rows per batch in each process
EPOCHS = 3
WORDS = {0: ["apple", "pear", "plum", "fig"], 1: ["engine", "wheel", "brake", "gear"],
         2: ["violin", "piano", "drum", "flute"], 3: ["river", "lake", "sea", "pond"]}


class TorchCommunication(kesh.train.Communication):
    """The Trainer calls communicate before each update, min_num_batches
    once per epoch (every process must run the same number of batches) and
    broadcast_metrics after it."""

    def communicate(self, model):
        gradients = torch.from_numpy(model.get_gradients())
        dist.all_reduce(gradients, op=dist.ReduceOp.SUM)
        gradients /= WORLD
        model.set_gradients(gradients.numpy())

    def min_num_batches(self, num_batches):
        count = torch.tensor([num_batches], dtype=torch.int64)
        dist.all_reduce(count, op=dist.ReduceOp.MIN)
        return int(count.item())

    def broadcast_metrics(self, metrics):
        values = torch.tensor([value for _, value in metrics], dtype=torch.float64)
        dist.all_reduce(values, op=dist.ReduceOp.SUM)
        return [(name, float(value) / WORLD) for (name, _), value in zip(metrics, values)]


def write_rows(path, rows):
    with open(path, "w") as f:
        f.write("text,label\n")
        for text, label in rows:
            f.write(f"{text},{label}\n")


def make_data(folder):
    rng = random.Random(7)
    rows = []
    for _ in range(1280):
        label = rng.randrange(4)
        rows.append((" ".join(rng.choice(WORDS[label]) for _ in range(3)) + " "
                     + rng.choice(["x", "y", "z"]), label))
    for rank in range(WORLD):
        write_rows(os.path.join(folder, f"part{rank}.csv"), rows[rank::WORLD])
    write_rows(os.path.join(folder, "all.csv"), rows)
    test = [(" ".join(rng.choice(WORDS[label]) for _ in range(3)), label)
            for label in [rng.randrange(4) for _ in range(200)]]
    write_rows(os.path.join(folder, "test.csv"), test)


def new_model():
    # The same seed in every process: the same initial parameters.
    _velmora.set_seed(42)
    model = kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "label": kesh.types.categorical(n_classes=4, type="int")},
        target="label", embedding_dimension=64, input_dim=20000)
    # Every process must update the same rows: dense updates, since the rows a
    # process touched itself are not all the rows the averaged gradient has.
    model._get_model().disable_sparse_parameter_updates()
    return model


def options(batch_size):
    train_options = kesh.TrainOptions()
    train_options.batch_size = batch_size
    train_options.verbose = False
    return train_options


def accuracy(model, folder):
    history = model.evaluate(dataset.FileDataSource(os.path.join(folder, "test.csv")),
                             metrics=["categorical_accuracy"], verbose=False)
    return history["val_categorical_accuracy"][-1]


def worker(rank, folder, port):
    dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=rank,
                            world_size=WORLD)
    model = new_model()
    model.train(dataset.FileDataSource(os.path.join(folder, f"part{rank}.csv")),
                learning_rate=0.01, epochs=EPOCHS, train_metrics=["loss"],
                options=options(BATCH), comm=TorchCommunication())
    np.save(os.path.join(folder, f"params{rank}.npy"), model.get_parameters())
    with open(os.path.join(folder, f"accuracy{rank}.txt"), "w") as f:
        f.write(str(accuracy(model, folder)))
    dist.destroy_process_group()


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    with tempfile.TemporaryDirectory() as folder:
        make_data(folder)
        mp.spawn(worker, args=(folder, free_port()), nprocs=WORLD, join=True)
        params = [np.load(os.path.join(folder, f"params{rank}.npy")) for rank in range(WORLD)]
        accuracies = [float(open(os.path.join(folder, f"accuracy{r}.txt")).read())
                      for r in range(WORLD)]

        # One process over all the rows, batches of both halves' size; the
        # loader shuffles, so its batches mix the rows differently: a second
        # one-process run with another shuffle seed shows how far apart that
        # alone puts two runs.
        singles = []
        for seed in (1, 2):
            single = new_model()
            single_options = options(BATCH * WORLD)
            single_options.shuffle_config = dataset.ShuffleConfig(seed=seed)
            single.train(dataset.FileDataSource(os.path.join(folder, "all.csv")),
                         learning_rate=0.01, epochs=EPOCHS, options=single_options)
            singles.append(single)
        single = singles[0]
        reference = single.get_parameters()

        for rank in range(WORLD):
            print(f"process {rank}: {params[rank].size} parameters, first five "
                  f"{np.array2string(params[rank][:5], precision=6)}, "
                  f"checksum {params[rank].astype(np.float64).sum():.6f}, "
                  f"test accuracy {accuracies[rank]:.3f}")
        equal = np.array_equal(params[0], params[1])
        print("parameters equal in both processes:", equal)
        distance = np.linalg.norm(params[0] - reference) / np.linalg.norm(reference)
        baseline = (np.linalg.norm(singles[1].get_parameters() - reference)
                    / np.linalg.norm(reference))
        print(f"one-process run: test accuracy {accuracy(single, folder):.3f}; relative "
              f"parameter distance to the two-process run {distance:.4f}, to a one-process "
              f"run with another shuffle seed {baseline:.4f}")
        if not equal:
            sys.exit("the processes ended with different parameters")


if __name__ == "__main__":
    main()
