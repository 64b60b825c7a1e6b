"""Answers on the everyday search paths: text relevance with embeddings, fusion, depth, filters, deletes."""
import math
import random

import pyarrow as pa
import pytest

import quelmar
from _helpers import ids_of, reopen

N = 600
DIM = 8
STRATEGIES = [None, "bm25", "text", "sparse", "dense", "vector", "hnsw", "ann", "diskann", "hybrid", "graph",
              "hyde", "crag", "ivf", "splade"]  # "distributed" needs workers: test_worker.py


def _embedding(i):
    rng = random.Random(i)
    v = [rng.uniform(-1.0, 1.0) for _ in range(DIM)]
    norm = math.sqrt(sum(x * x for x in v))
    return [x / norm for x in v]  # unit length: a document's own vector is its best match


def _text(i):
    words = ["common", f"w{i % 7}", f"v{i % 11}"]
    if i in (77, 78):
        words.append("zebra")
    return " ".join(words)


def _docs():
    return [{"text": _text(i), "year": 2020 if i % 50 == 0 else 2000 + i % 19, "embedding": _embedding(i)}
            for i in range(N)]


def _open(tmp_path, kind):
    """A table of N documents, doc 78 deleted: in memory, reopened from disk, or bulk-loaded (segments only)."""
    path = str(tmp_path / kind)
    db = quelmar.connect(path)
    t = db.table("t", create=True)
    if kind == "bulk":
        db.begin_bulk_ingest("t")
        for start in range(0, N, 200):
            rows = range(start, start + 200)
            t.add_arrow(pa.table({"text": [_text(i) for i in rows],
                                  "year": [str(2020 if i % 50 == 0 else 2000 + i % 19) for i in rows]}))
        db.finish_bulk_ingest("t")
    else:
        for start in range(0, N, 150):
            assert t.add(_docs()[start:start + 150]) == 150
    db.sql("DELETE FROM t WHERE id = 78")
    if kind != "memory":
        del t, db
        db = reopen(path)
    return db, db.table("t", create=True)


@pytest.fixture(scope="module", params=["memory", "reopened", "bulk"])
def table(request, tmp_path_factory):
    return _open(tmp_path_factory.mktemp("answers"), request.param)


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_text_decides_without_a_query_vector_and_deleted_ids_stay_gone(table, strategy):
    _, t = table
    hits = ids_of(t.search("zebra", top_k=5, strategy=strategy))
    assert hits and hits[0] == 77
    assert 78 not in hits
    assert 78 not in ids_of(t.search("common", top_k=N, strategy=strategy))


@pytest.mark.parametrize("strategy", [s for s in STRATEGIES if s != "crag"])
def test_depth_is_not_capped_and_offset_pages_on(table, strategy):
    _, t = table
    full = ids_of(t.search("common", top_k=500, strategy=strategy))
    assert len(full) == 500 and len(set(full)) == 500
    assert ids_of(t.search("common", top_k=100, offset=450, strategy=strategy)) == \
        ids_of(t.search("common", top_k=N, strategy=strategy))[450:550]
    # Every live document matches "common": the last page ends at N - 1 documents.
    assert len(ids_of(t.search("common", top_k=200, offset=500, strategy=strategy))) == N - 1 - 500


def test_pages_are_slices_of_one_order(tmp_path):
    # Every live document scores the same for "common": only the order of ties and the depth the lists are
    # gathered to could make a page differ from the same ranks of a longer page.
    _, t = _open(tmp_path, "reopened")
    vec = _embedding(5)
    for strategy in (None, "hybrid", "graph", "dense", "bm25"):
        whole = ids_of(t.search("common", top_k=N, strategy=strategy, query_vector=vec))
        assert len(set(whole)) == N - 1, strategy
        for offset, k in ((0, 10), (10, 10), (500, 25), (450, 149)):
            page = t.search("common", top_k=k, offset=offset, strategy=strategy, query_vector=vec)
            assert ids_of(page) == whole[offset:offset + k], (strategy, offset)
        # A narrower window: pages inside it still agree with each other.
        first = ids_of(t.search("common", top_k=50, strategy=strategy, query_vector=vec, window=50))
        assert ids_of(t.search("common", top_k=10, offset=20, strategy=strategy, query_vector=vec,
                               window=50)) == first[20:30], strategy
    with pytest.raises(ValueError, match="window"):
        t.search("common", window=0)


@pytest.mark.parametrize("strategy", [None, "bm25"])
def test_a_text_page_asks_for_no_more_than_it_shows(table, strategy):
    _, t = table
    line = t.search("common", top_k=10, offset=5, strategy=strategy, explain=True).explain()
    # The 15 ranks of the page, plus one for the deleted document the list may have to step over.
    assert int(line.split(" tier1=")[1].split()[0]) in (15, 16), line


@pytest.mark.parametrize("graphs", ["0", None])
def test_deleted_ids_never_come_back_from_vector_paths(tmp_path, monkeypatch, graphs):
    # "0" forces the graph paths (table and per-segment graphs) even on a table this small.
    if graphs is not None:
        monkeypatch.setenv("QUELMAR_EXACT_SCAN_MAX_WORK", graphs)
    db, t = _open(tmp_path, "reopened")
    vec = _embedding(78)
    for strategy in (None, "hybrid", "dense", "vector", "diskann"):
        hits = ids_of(t.search("zebra common", top_k=N, strategy=strategy, query_vector=vec))
        assert 78 not in hits and len(hits) == N - 1
    assert db.sql("SELECT id FROM t VECTOR SEARCH embedding ANN([" + ", ".join(map(str, vec)) + "]) LIMIT 10") \
        .to_dict()["id"][0] != 78


def test_query_vector_fuses_with_text_or_ranks_alone(tmp_path):
    db, t = _open(tmp_path, "memory")
    vec = _embedding(5)
    # Default and hybrid: reciprocal-rank fusion of the text list and the vector list, sorted by fused score.
    for strategy in (None, "hybrid"):
        res = t.search("zebra", top_k=3, query_vector=vec, strategy=strategy).to_dict()
        # 5 is first in the vector list and matches no word; 77, the only text match, also has a rank in the
        # vector list (every document has one), so its fused score is higher.
        assert list(res["id"][:2]) == [77, 5]
        assert res["score"][1] == pytest.approx(1 / 61)
        assert res["score"][0] > 1 / 61
        assert list(res["score"]) == sorted(res["score"], reverse=True)
    # Dense alone: the exact dot product.
    res = t.search("zebra", top_k=3, query_vector=vec, strategy="dense").to_dict()
    assert res["id"][0] == 5
    assert res["score"][0] == pytest.approx(1.0, rel=1e-5)
    # BM25 alone ignores the vector.
    assert ids_of(t.search("zebra", top_k=3, query_vector=vec, strategy="bm25")) == [77]


def test_filter_keyword_fills_the_page(tmp_path):
    db, t = _open(tmp_path, "memory")
    res = t.search("common", top_k=5, filter="year = 2020", explain=True)
    ids = ids_of(res)
    assert len(ids) == 5 and all(i % 50 == 0 for i in ids)
    assert "filter=in_retrieval" in res.explain()
    assert len(ids_of(t.search("common", top_k=50, filter="year = 2020"))) == N // 50
    assert ids_of(t.search("zebra", filter="year > 3000")) == []
    for bad in ("year = ", "year = 1; DROP TABLE t", "year = 1 LIMIT 3"):
        with pytest.raises(ValueError):
            t.search("common", filter=bad)
    with pytest.raises(TypeError):
        t.search("common", filter=1)
    assert db.list_tables() == ["t"]


@pytest.mark.parametrize("kind", ["memory", "bulk"])
def test_sql_where_and_limit_fill_the_page(tmp_path, kind):
    db, _ = _open(tmp_path, kind)
    rows = db.sql("SELECT id, year FROM t SPARSE SEARCH text BM25('common') WHERE year = 2020 LIMIT 5").to_dict()
    assert len(rows["id"]) == 5 and all(i % 50 == 0 for i in rows["id"])
    assert len(db.sql("SELECT id FROM t SPARSE SEARCH text BM25('common') LIMIT 300").to_dict()["id"]) == 300
    assert len(db.sql("SELECT id FROM t SPARSE SEARCH text BM25('common') LIMIT 300 OFFSET 450")
               .to_dict()["id"]) == N - 1 - 450
    pages = db.sql_stream("SELECT id FROM t SPARSE SEARCH text BM25('common')", batch_size=128)
    streamed = [i for p in pages for i in p.to_dict()["id"]]
    assert len(streamed) == N - 1 and len(set(streamed)) == N - 1
    plan = db.sql("EXPLAIN SELECT id FROM t SPARSE SEARCH text BM25('common') WHERE year = 2020 LIMIT 5")
    assert plan.explain().endswith(" filter=in_retrieval)")


def test_facets_count_every_retrieved_candidate(tmp_path):
    _, t = _open(tmp_path, "memory")
    # A page of 10 gathers min(20 x 10, 1000) candidates; facets count all of them, not the page.
    res = t.search("common", top_k=10, facets=["year"], facet_top_n=50)
    assert len(ids_of(res)) == 10
    assert sum(res.get_facets()["year"].values()) == 200
    deep = t.search("common", top_k=N, facets=["year"], facet_top_n=50)
    assert deep.get_facets()["year"]["2020"] == N // 50
    assert sum(deep.get_facets()["year"].values()) == N - 1


@pytest.mark.parametrize(
    "embedding, message",
    [([1.0] * (DIM - 1), "embedding of document 1 has 7 values; the table's vectors have 8"),
     ([math.nan] + [0.0] * (DIM - 1), "embedding of document 1 holds NaN or infinity at position 0"),
     ([0.0, math.inf] + [0.0] * (DIM - 2), "embedding of document 1 holds NaN or infinity at position 1")],
)
def test_bad_embeddings_are_refused_and_nothing_is_stored(tmp_path, embedding, message):
    db = quelmar.connect(str(tmp_path / "v"))
    t = db.table("v", create=True)
    t.add([{"text": "first", "embedding": _embedding(0)}])
    with pytest.raises(ValueError, match=message):
        t.add([{"text": "second ok", "embedding": _embedding(1)}, {"text": "third", "embedding": embedding}])
    with pytest.raises(ValueError, match=message):
        t.add_arrow(pa.table({"text": ["second ok", "third"], "embedding": [_embedding(1), embedding]}))
    assert ids_of(t.search("second")) == []
    assert db.sql("SELECT COUNT(*) FROM v").to_dict()["count"] == [1.0]


def test_bad_query_vectors_are_refused(tmp_path):
    db = quelmar.connect(str(tmp_path / "q"))
    t = db.table("q", create=True)
    t.add([{"text": "a b", "embedding": _embedding(i)} for i in range(3)])
    with pytest.raises(ValueError, match="query vector has 3 values; the table's vectors have 8"):
        t.search("a", query_vector=[1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match="NaN or infinity"):
        t.search("a", query_vector=[math.nan] * DIM)
    with pytest.raises(ValueError, match="the table's vectors have 8"):
        db.sql("SELECT id FROM q VECTOR SEARCH embedding ANN([1.0, 2.0]) LIMIT 3")
