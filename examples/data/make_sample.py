"""Writes the demo's bundled data set: train.csv and test.csv.

A small extreme-classification-style task. Each of NUM_CLASSES classes owns
a handful of made-up topic words; a row is a few of its class's topic words
mixed with words common to all classes (and now and then a topic word
of another class), in random order, and its label is
the class id. A model has to learn which words point to which of the
hundreds of classes, and the held-out rows use word combinations it has not
seen together.

Deterministic: rerunning it rewrites the same bytes.
    python3 examples/data/make_sample.py
"""
import os
import random

NUM_CLASSES = 256
ROWS_PER_CLASS = 5          # the last row of every class is held out
TOPIC_WORDS_PER_CLASS = 4
TOPIC_WORDS_PER_ROW = 3
COMMON_WORDS = 120
COMMON_WORDS_PER_ROW = 4
# Share of rows that also carry one topic word of another class.
CONFUSED_SHARE = 0.3

SYLLABLES = ["ka", "mo", "ri", "tu", "se", "lan", "vo", "pe", "dri", "nu",
             "shi", "gor", "ba", "el", "fin", "qua", "zo", "ty", "mar", "ix"]


def make_words(rng, count, syllables_per_word, taken):
    words = []
    while len(words) < count:
        word = "".join(rng.choice(SYLLABLES) for _ in range(syllables_per_word))
        if word not in taken:
            taken.add(word)
            words.append(word)
    return words


def main():
    rng = random.Random(20261214)
    taken = set()
    common = make_words(rng, COMMON_WORDS, 2, taken)
    topics = [make_words(rng, TOPIC_WORDS_PER_CLASS, 3, taken) for _ in range(NUM_CLASSES)]

    train, test = [], []
    for label, words in enumerate(topics):
        for r in range(ROWS_PER_CLASS):
            row = rng.sample(words, TOPIC_WORDS_PER_ROW) + rng.sample(common, COMMON_WORDS_PER_ROW)
            if rng.random() < CONFUSED_SHARE:
                other = rng.choice([t for t in range(NUM_CLASSES) if t != label])
                row.append(rng.choice(topics[other]))
            rng.shuffle(row)
            (test if r == ROWS_PER_CLASS - 1 else train).append(f"{' '.join(row)},{label}")
    rng.shuffle(train)
    rng.shuffle(test)

    here = os.path.dirname(os.path.abspath(__file__))
    for name, rows in (("train.csv", train), ("test.csv", test)):
        with open(os.path.join(here, name), "w", newline="\n") as out:
            out.write("text,label\n")
            out.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    main()
