"""Language analyzers: an `english` table finds a word by its stem, drops stop words, and highlights the words
as written; other languages stem by their own rules."""
import json
import os

import pytest

import quelmar
from _helpers import ids_of, table_of_texts

DOCS = [
    "plain filler text",
    "She was running every morning",
    "Two studies of mice",
    "Connected devices talk",
    "the runner and the study",
]
# (query, ids that hold it in some form, best first); every query of the english table matches by a stem.
QUERIES = [
    ("run", [1]),
    ("runs", [1]),
    ("study", [2, 4]),
    ("STUDYING", [2, 4]),
    ("connections", [3]),
    ("runners", [4]),
    # Stop words are no terms: "was" and "the" find nothing, and add nothing to a query.
    ("was", []),
    ("the of and", []),
    ("the mice", [2]),
]


@pytest.fixture(scope="module", params=["memory", "sql", "bulk"])
def table(request, tmp_path_factory):
    return table_of_texts(str(tmp_path_factory.mktemp("english") / "db"), "english", DOCS, request.param)


@pytest.mark.parametrize("query,want", QUERIES)
@pytest.mark.parametrize("strategy", [None, "bm25"])
def test_english_table_finds_words_by_their_stems(table, query, want, strategy):
    db, t = table
    assert sorted(ids_of(t.search(query, top_k=10, strategy=strategy))) == sorted(want)
    sql = db.sql(f"SELECT id FROM t SPARSE SEARCH text BM25('{query}') LIMIT 10")
    assert sorted(ids_of(sql)) == sorted(want)


def test_highlights_mark_the_words_as_written(table):
    db, t = table
    assert t.search("runs", top_k=1, highlight=True).get_snippets() == ["She was <em>running</em> every morning"]
    # A stop word of the query marks nothing; "the" in the document stays plain.
    res = db.sql("SELECT id, snippet FROM t SPARSE SEARCH text BM25('the runners studied') HIGHLIGHT LIMIT 1")
    assert list(res.to_dict()["snippet"]) == ["the <em>runner</em> and the <em>study</em>"]


def test_english_is_recorded_and_shown(table):
    db, _ = table
    assert db.sql("SHOW CREATE TABLE t").endswith("WITH (tokenizer = 'english')")


@pytest.mark.parametrize("tokenizer,docs,query,want", [
    # Snowball's French, German and Russian stems; no stop words outside English, so "les" is a term.
    ("french", ["un cheval blanc", "les chevaux", "rien"], "cheval", [0, 1]),
    ("french", ["un cheval blanc", "les chevaux", "rien"], "les", [1]),
    ("german", ["Die H\u00e4user", "ein Haus", "nichts"], "haus", [0, 1]),
    ("russian", ["\u041a\u043d\u0438\u0433\u0438", "\u043a\u043d\u0438\u0433\u0430", "\u043c\u0438\u0440"],
     "\u043a\u043d\u0438\u0433\u0443", [0, 1]),
    # Without an analyzer the same words stay apart.
    ("unicode", ["un cheval blanc", "les chevaux", "rien"], "cheval", [0]),
    ("ascii", DOCS, "run", []),
    ("ascii", DOCS, "was", [1]),
])
def test_other_languages_stem_by_their_rules(tmp_path, tokenizer, docs, query, want):
    _, t = table_of_texts(str(tmp_path / "db"), tokenizer, docs, "reopened")
    assert sorted(ids_of(t.search(query, strategy="bm25"))) == want


def test_analyzer_is_kept_in_the_manifest_and_checked(tmp_path):
    path = str(tmp_path / "db")
    db = quelmar.connect(path)
    db.create_table("e", tokenizer="english")
    db.create_table("a")
    with open(os.path.join(path, "e", "manifest.json")) as f:
        assert json.load(f)["tokenizer"] == "english"
    with open(os.path.join(path, "a", "manifest.json")) as f:
        assert "tokenizer" not in json.load(f)  # the default writes what it always wrote
    for bad in ["English", "porter", "klingon", "english ", "english') --"]:
        with pytest.raises(ValueError, match=r"unknown tokenizer '.*' \(expected 'ascii', 'unicode' or a "
                                             r"language: arabic, armenian, .*, english, .*, yiddish\)"):
            db.create_table("x", tokenizer=bad)
        with pytest.raises(ValueError, match="unknown tokenizer"):
            db.sql(f"CREATE TABLE x WITH (tokenizer = '{bad.replace(chr(39), chr(39) * 2)}')")
    assert "x" not in db.list_tables()
    with pytest.raises(ValueError, match="already exists with tokenizer 'english'"):
        db.create_table("e", tokenizer="french")
    with pytest.raises(ValueError, match="already exists with tokenizer 'ascii'"):
        db.sql("CREATE TABLE a WITH (tokenizer = 'english')")
