"""A save to a path that is a symbolic link saves what the link points to: the
link stays a link, its target holds the new save, and a load through the link
reads it."""

import os

import pytest

from _velmora import search

QUERIES = ["red fox", "blue whale", "fox"]


def retriever(words):
    made = search.FinetunableRetriever()
    made.index(ids=[1, 2, 3], docs=[words + " fox", "blue whale", "green " + words])
    made.finetune([[2]], ["sea giant"])
    return made


def answers(index):
    return [sorted(index.query(query, 5)) for query in QUERIES]


def make_link(folder, kind, target_name):
    """The path to save through and the target it must reach."""
    target = folder / target_name
    if kind == "absolute":
        os.symlink(target, folder / "link")
    elif kind == "relative":
        os.makedirs(folder / "sub")
        os.symlink(os.path.join("..", target_name), folder / "sub" / "link")
        return folder / "sub" / "link", target
    elif kind == "chain":
        os.symlink("hop", folder / "link")
        os.symlink(target_name, folder / "hop")
    return folder / "link", target


def links_under(folder):
    return {os.path.relpath(os.path.join(root, name), folder): os.readlink(os.path.join(root, name))
            for root, dirs, files in os.walk(folder) for name in dirs + files
            if os.path.islink(os.path.join(root, name))}


def staging_under(folder):
    return [name for root, dirs, files in os.walk(folder) for name in dirs + files
            if ".staged-" in name or ".replaced-" in name]


@pytest.mark.parametrize("kind", ["absolute", "relative", "chain"])
@pytest.mark.parametrize("earlier", ["nothing", "an empty directory", "another save"])
def test_a_retriever_saved_through_a_link_lands_in_its_target(tmp_path, kind, earlier):
    # A dangling link's target may lie in folders that do not exist yet.
    through, target = make_link(tmp_path, kind, "saves/v3" if earlier == "nothing" else "v3")
    if earlier == "an empty directory":
        os.makedirs(target)
    elif earlier == "another save":
        retriever("grey").save(str(target))
    links = links_under(tmp_path)

    saved = retriever("red")
    saved.save(str(through))

    assert links_under(tmp_path) == links
    assert os.path.islink(through)
    assert sorted(os.listdir(target)) == ["id_map", "metadata", "primary", "secondary"]
    assert answers(search.FinetunableRetriever.load(str(through))) == answers(saved)
    assert staging_under(tmp_path) == []

    # Saving again through the link replaces the save in the target.
    again = retriever("brown")
    again.save(str(through))
    assert os.path.islink(through)
    assert answers(search.FinetunableRetriever.load(str(target))) == answers(again)
    assert staging_under(tmp_path) == []


@pytest.mark.parametrize("kind", ["absolute", "relative", "chain"])
@pytest.mark.parametrize("earlier", [False, True])
def test_an_index_file_saved_through_a_link_lands_in_its_target(tmp_path, kind, earlier):
    through, target = make_link(tmp_path, kind, "index_v3")
    if earlier:
        old = search.InvertedIndex()
        old.index([9], ["grey heron"])
        old.save(str(target))
    links = links_under(tmp_path)

    index = search.InvertedIndex()
    index.index([1, 2], ["red fox", "blue whale"])
    index.save(str(through))

    assert links_under(tmp_path) == links
    assert os.path.isfile(target) and not os.path.islink(target)
    assert answers(search.InvertedIndex.load(str(through))) == answers(index)
    assert staging_under(tmp_path) == []


def test_a_link_to_a_file_is_no_place_for_a_retriever(tmp_path):
    (tmp_path / "file").write_text("keep")
    os.symlink("file", tmp_path / "link")
    with pytest.raises(ValueError, match="^Invalid save_path='"):
        retriever("red").save(str(tmp_path / "link"))
    assert (tmp_path / "file").read_text() == "keep"
    assert os.path.islink(tmp_path / "link")
