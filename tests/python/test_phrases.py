"""Quoted phrases: `"heart attack" risk` keeps only documents in which the quoted words stand next to each
other in order, on the text and BM25 paths, in SQL BM25('...') and on indexed columns."""
import pyarrow as pa
import pytest

import quelmar
from _helpers import ids_of, reopen

DOCS = [
    "A heart attack raises the risk",       # 0: the phrase
    "The attack on the heart was sudden",   # 1: both words, apart and reversed
    "Heart attacks and other risk factors",  # 2: the phrase by its stems only
    "risk of falling",                      # 3: no phrase word
    "heart of gold",                        # 4
    "heart in gold",                        # 5
]
# (tokenizer, query, ids kept); quoted words compare by the table's terms, stop words included.
CASES = [
    ("ascii", '"heart attack"', [0]),
    ("english", '"heart attack"', [0, 2]),
    ("ascii", '"heart attack" risk', [0]),
    ("english", '"heart attacks" risk', [0, 2]),
    ("ascii", '"attack heart"', []),
    ("ascii", 'heart attack', [0, 1, 2, 4, 5]),        # unquoted: any of the words
    ("ascii", '"heart of gold"', [4]),
    ("english", '"heart of gold"', [4]),             # the stop word "of" must be there, "in" is not it
    ("english", '"heart gold"', []),                 # nor may it be left out
    ("english", '"of gold" heart', [4]),             # a stop-word phrase narrows the other words' matches
    ("english", '"of the"', []),                     # and alone finds nothing: it has no term
    ("ascii", '"heart" "risk"', [0, 2]),             # every phrase is required
    ("ascii", '"" heart', [0, 1, 2, 4, 5]),          # an empty phrase asks for nothing
]


def _db(tmp_path, tokenizer, reopened):
    path = str(tmp_path / f"{tokenizer}-{reopened}")
    db = quelmar.connect(path)
    t = db.create_table("t", tokenizer=tokenizer)
    t.add([{"text": d, "title": d} for d in DOCS])
    db.sql("CREATE INDEX title_bm25 ON t (title) USING bm25")
    if reopened:
        del t, db
        db = reopen(path)
    return db


@pytest.fixture(scope="module")
def dbs(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("phrases")
    return {(tok, r): _db(tmp, tok, r) for tok in ("ascii", "english") for r in (False, True)}


@pytest.mark.parametrize("reopened", [False, True])
@pytest.mark.parametrize("tokenizer,query,want", CASES)
def test_phrase_keeps_documents_with_the_words_in_order(dbs, tokenizer, query, want, reopened):
    db = dbs[(tokenizer, reopened)]
    t = db.table("t", create=True)
    for strategy in (None, "bm25", "text"):
        assert sorted(ids_of(t.search(query, top_k=10, strategy=strategy))) == want, strategy
    # The graph strategy follows the ranked matches with their neighbours.
    assert sorted(ids_of(t.search(query, top_k=10, strategy="hybrid"))[:len(want)]) == want
    assert sorted(ids_of(t.search(query, top_k=10, column="title"))) == want
    sql_query = query.replace("'", "''")
    for column in ("text", "title"):
        res = db.sql(f"SELECT id FROM t SPARSE SEARCH {column} BM25('{sql_query}') LIMIT 10")
        assert sorted(ids_of(res)) == want, column


@pytest.mark.parametrize("segments", [False, True])
def test_search_deepens_until_the_page_is_full(tmp_path, segments):
    # Rivals hold both words many times, apart, and outrank the two short phrase holders by far; the
    # first round's lexical list (5 entries for top_k=1) holds only rivals.
    rivals = ["attack " * 8 + "heart " * 8 + f"rival {i}" for i in range(60)]
    docs = rivals[:30] + ["once a heart attack " + "filler " * 40] + rivals[30:] + ["heart attack heart attack"]
    path = str(tmp_path / "db")
    db = quelmar.connect(path)
    t = db.table("t", create=True)
    if segments:
        db.begin_bulk_ingest("t")
        t.add_arrow(pa.table({"text": docs}))
        db.finish_bulk_ingest("t")
        del t, db
        db = reopen(path)
        t = db.table("t", create=True)
    else:
        t.add([{"text": d} for d in docs])
    assert ids_of(t.search('"heart attack"', top_k=1, strategy="bm25")) == [61]
    assert sorted(ids_of(t.search('"heart attack"', top_k=5))) == [30, 61]  # no more exist
    assert ids_of(t.search('"heart attack"', top_k=1, offset=1)) == [30]
    res = db.sql("SELECT id FROM t SPARSE SEARCH text BM25('\"heart attack\"') LIMIT 3")
    assert sorted(ids_of(res)) == [30, 61]
    # A deleted holder is gone from the answer.
    assert t.delete([61]) == 1
    assert ids_of(t.search('"heart attack"', top_k=3)) == [30]


def test_a_query_vector_still_adds_its_neighbours(tmp_path):
    # The phrase narrows the text side; the dense side's own answers stay.
    db = quelmar.connect(str(tmp_path / "db"))
    t = db.table("t", create=True)
    t.add([{"text": d, "embedding": [1.0 if i == j else 0.0 for j in range(len(DOCS))]} for i, d in enumerate(DOCS)])
    vec = [1.0 if j == 3 else 0.0 for j in range(len(DOCS))]  # document 3 has no phrase word
    assert sorted(ids_of(t.search('"heart attack"', top_k=10, query_vector=vec))[:2]) == [0, 3]
    assert ids_of(t.search('"heart attack"', top_k=10, strategy="bm25", query_vector=vec)) == [0]


@pytest.mark.parametrize("query,position", [
    ('risk "heart', 6),
    ('"a" "b', 5),
    ('"', 1),
    ('\u00e9t\u00e9 "x', 5),  # characters, not bytes
])
def test_unbalanced_quote_is_a_value_error_with_its_position(dbs, query, position):
    db = dbs[("english", False)]
    t = db.table("t", create=True)
    message = f'unbalanced quote: the " at position {position} of the query has no closing "'
    for kwargs in ({}, {"strategy": "bm25"}, {"strategy": "hybrid"}, {"column": "title"}):
        with pytest.raises(ValueError) as err:
            t.search(query, **kwargs)
        assert str(err.value) == message, kwargs
    for column in ("text", "title"):
        with pytest.raises(ValueError) as err:
            db.sql(f"SELECT id FROM t SPARSE SEARCH {column} BM25('{query}') LIMIT 3")
        assert str(err.value) == message, column
