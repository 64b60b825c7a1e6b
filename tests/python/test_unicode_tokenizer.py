"""The per-table tokenizer: a `unicode` table finds CJK, Arabic, Hebrew, emoji and case-folded words."""
import json
import os

import pytest

import quelmar
from _helpers import ids_of, table_of_texts

# (text, query that finds only that document); doc 0 is filler so that every hit has a rival.
DOCS = [
    "plain english filler text",
    "\u6771\u4eac\u90fd\u306e\u5929\u6c17\u4e88\u5831",            # 東京都の天気予報
    "\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645",  # مرحبا بالعالم
    "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd",            # שלום עולם
    "I \u2764\ufe0f pizza \U0001f355 tonight",
    "Die STRASSE ist lang",
    "\ud55c\uad6d\uc5b4 \ubb38\uc7a5",                                # 한국어 문장
]
QUERIES = [
    ("\u6771\u4eac", 1),               # 東京: a bigram inside the run
    ("\u5929\u6c17", 1),               # 天気
    ("\u0645\u0631\u062d\u0628\u0627", 2),
    ("\u05e9\u05dc\u05d5\u05dd", 3),
    ("\U0001f355", 4),
    ("\u2764", 4),                     # without the variation selector of the document
    ("stra\u00dfe", 5),                # full case folding: ß is ss
    ("\ud55c\uad6d", 6),
]


def _open(tmp_path, kind):
    return table_of_texts(str(tmp_path / kind), "unicode", DOCS, kind)


@pytest.fixture(scope="module", params=["memory", "reopened", "bulk"])
def table(request, tmp_path_factory):
    return _open(tmp_path_factory.mktemp("unicode"), request.param)


@pytest.mark.parametrize("query,want", QUERIES)
@pytest.mark.parametrize("strategy", [None, "bm25", "hybrid"])
def test_unicode_table_finds_every_script(table, query, want, strategy):
    _, t = table
    hits = ids_of(t.search(query, top_k=3, strategy=strategy))
    # Only the holder matches the text; hybrid adds graph neighbours after it.
    assert hits[:1] == [want] and (strategy == "hybrid" or hits == [want])


def test_sql_search_and_snippets_use_the_table_tokenizer(table):
    db, t = table
    # The two overlapping bigrams 東京 and 京都 are marked as one match.
    marked = "<em>\u6771\u4eac\u90fd</em>\u306e\u5929\u6c17\u4e88\u5831"
    res = db.sql("SELECT id, snippet FROM t SPARSE SEARCH text BM25('\u6771\u4eac\u90fd') HIGHLIGHT LIMIT 5")
    assert ids_of(res) == [1]
    assert list(res.to_dict()["snippet"]) == [marked]
    assert t.search("\u6771\u4eac\u90fd", top_k=1, highlight=True).get_snippets() == [marked]
    assert t.search("pizza \U0001f355", top_k=1, highlight=True).get_snippets() == \
        ["I \u2764\ufe0f <em>pizza</em> <em>\U0001f355</em> tonight"]


def test_ascii_table_keeps_its_tokenizer_and_its_files(tmp_path):
    db = quelmar.connect(str(tmp_path / "db"))
    t = db.create_table("a")
    t.add([{"text": d} for d in DOCS])
    assert ids_of(t.search("\u6771\u4eac", strategy="bm25")) == []  # the ascii tokenizer cannot see CJK
    assert ids_of(t.search("strasse", strategy="bm25")) == [5]
    db.create_table("u", tokenizer="unicode")
    with open(os.path.join(str(tmp_path / "db"), "a", "manifest.json")) as f:
        assert "tokenizer" not in json.load(f)
    with open(os.path.join(str(tmp_path / "db"), "u", "manifest.json")) as f:
        assert json.load(f)["tokenizer"] == "unicode"


def test_unknown_or_conflicting_tokenizer_is_a_value_error(tmp_path):
    db = quelmar.connect(str(tmp_path / "db"))
    for bad in ["icu", "Unicode", "", "unicode') USING vector --"]:
        with pytest.raises(ValueError, match="unknown tokenizer"):
            db.create_table("t", tokenizer=bad)
    for bad in ["icu", "UNICODE"]:
        with pytest.raises(ValueError, match=f"unknown tokenizer '{bad}'"):
            db.sql(f"CREATE TABLE t WITH (tokenizer = '{bad}')")
    with pytest.raises(ValueError):
        db.sql("CREATE TABLE t WITH (stemmer = 'porter')")
    assert "t" not in db.list_tables()
    db.create_table("t", tokenizer="unicode")
    db.create_table("t", tokenizer="unicode", exist_ok=True)  # the same choice again is fine
    with pytest.raises(ValueError, match="already exists with tokenizer 'unicode'"):
        db.create_table("t", tokenizer="ascii")
    db.create_table("a")
    with pytest.raises(ValueError, match="already exists with tokenizer 'ascii'"):
        db.sql("CREATE TABLE a WITH (tokenizer = 'unicode')")


def test_sql_created_table_survives_reopen(tmp_path):
    db, t = _open(tmp_path, "sql")
    assert ids_of(t.search("\u05e9\u05dc\u05d5\u05dd", strategy="bm25")) == [3]
    assert db.sql("SHOW CREATE TABLE t").endswith("WITH (tokenizer = 'unicode')")
