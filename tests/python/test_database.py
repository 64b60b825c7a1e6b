import threading

import pytest

import quelmar

DOCS = [
    "rust is a systems programming language",
    {"text": "python is a scripting language", "lang": "en", "year": 2020, "score": 0.5, "flag": True, "tags": ["x"]},
    {"text": "le langage rust est rapide", "lang": "fr"},
    {"text": "databases keep data safe on disk", "lang": "en"},
]


@pytest.fixture
def db(tmp_path):
    return quelmar.connect(str(tmp_path / "nested" / "db"))


def test_module_surface():
    names = [n for n in dir(quelmar._quelmar_sdk) if not n.startswith("_")]
    for n in ["local", "connect", "Database", "Table", "SearchResults", "AnalyticsResults"]:
        assert n in names
    assert "IndexBuildStatus" not in names


def test_add_search_and_reopen(db, tmp_path):
    t = db.table("docs", create=True)
    assert repr(t) == "Table(docs)"
    assert t.add([]) == 0
    assert t.add(DOCS) == 4
    res = t.search("rust language", top_k=2, explain=True, highlight=True)
    cols = res.to_dict()
    # A metadata field named like a fixed column (score) is left out of the rows; fetch_documents has it.
    assert list(cols) == ["id", "score", "text", "flag", "lang", "tags", "year", "snippet"] and len(cols["id"]) == 2
    assert cols["id"][0] == 0
    assert res.get_snippets()[0] == "<em>rust</em> is a systems programming <em>language</em>"
    assert res.explain().startswith("table=docs strategy=default ")
    prov = res.get_provenance_dict()
    assert list(prov) == sorted(prov) and prov["query"] == "rust language"
    assert res.get_provenance().startswith('{\n  "query": "rust language"')

    plain = t.search("rust")
    assert plain.get_provenance() is None
    assert plain.explain().startswith("tier1=")

    fetched = db.fetch_documents("docs", [1, 999])
    assert list(fetched) == [1]
    assert fetched[1]["metadata"] == {"lang": "en", "year": 2020, "score": 0.5, "flag": 1, "tags": ["x"]}

    log = db.search_log("docs")
    assert len(log) == 1 and log[0]["query"] == "rust language"

    again = quelmar.connect(db_path := str(tmp_path / "nested" / "db"))
    assert again.list_tables() == ["docs"]
    res2 = again.table("docs", create=True).search("rust language", top_k=2)
    assert res2.to_dict() == {k: v for k, v in res.to_dict().items() if k != "snippet"}
    # A handle on a directory that is open shares its engine, whatever `reload` says.
    shared = quelmar.connect(db_path, reload=False).table("docs").search("rust").to_dict()["id"]
    assert shared == again.table("docs", create=True).search("rust").to_dict()["id"] != []
    assert repr(again) == f"Database({db_path})"


@pytest.mark.parametrize(
    "docs, exc, message",
    [
        ([{"lang": "en"}], ValueError, "docs[0]: a dict document requires a 'text' field"),
        (["fine", 1], TypeError, "docs[1]: a document is a str or a dict, not int"),
        ("not a list", TypeError, None),
    ],
)
def test_add_rejects_bad_documents_and_writes_nothing(db, docs, exc, message):
    t = db.table("docs", create=True)
    with pytest.raises(exc) as info:
        t.add(docs)
    if message:
        assert str(info.value) == message
    assert t.search("lang").to_dict()["id"] == []


def test_search_argument_types(db):
    t = db.table("docs", create=True)
    t.add(DOCS)
    assert t.search("rust", facets=["lang"]).get_facets()["lang"]
    with pytest.raises(TypeError):
        t.search("rust", facets="lang")
    assert t.search("rust", decay=("ts", 7.0)).to_dict()
    with pytest.raises(TypeError):
        t.search("rust", decay="ts")
    with pytest.raises(OverflowError):
        t.search("rust", top_k=-1)
    with pytest.raises(TypeError):
        t.search("rust", explain=1)


def test_threads_share_one_database_without_errors(db):
    """Six threads search and two add on one Database: every call waits its turn, none fails, and every
    document an add acknowledged is found."""
    t = db.table("docs", create=True)
    t.add([f"seed {i} common" for i in range(200)])
    errors: list[str] = []
    acknowledged: list[str] = []
    lock = threading.Lock()
    stop = threading.Event()

    def searcher():
        while not stop.is_set():
            try:
                assert len(t.search("common", top_k=10)) == 10
                db.list_tables()
            except Exception as e:  # noqa: BLE001 - every failure is the test's finding
                errors.append(repr(e))
                return

    def adder(k):
        for batch in range(15):
            words = [f"unique{k}x{batch}x{j}" for j in range(3)]
            try:
                assert t.add([f"added common {w}" for w in words]) == 3
            except Exception as e:  # noqa: BLE001
                errors.append(repr(e))
                return
            with lock:
                acknowledged.extend(words)

    threads = [threading.Thread(target=searcher) for _ in range(6)]
    adders = [threading.Thread(target=adder, args=(k,)) for k in range(2)]
    for th in threads + adders:
        th.start()
    for th in adders:
        th.join()
    stop.set()
    for th in threads:
        th.join()
    assert errors == []
    assert len(acknowledged) == 2 * 15 * 3
    for word in acknowledged:
        assert len(t.search(word, top_k=5)) == 1, word
    assert t.count() == 200 + len(acknowledged)


def test_open_errors(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(OSError):
        quelmar.Database(str(blocker / "db"))
    with pytest.raises(TypeError):
        quelmar.connect(str(tmp_path), reload="yes")


def test_add_arrow(db):
    import pyarrow as pa

    t = db.table("arrow", create=True)
    table = pa.table(
        {
            "text": ["alpha beta", "", "gamma alpha"],
            "id": [7, 8, 9],
            "year": pa.array([2020, 2021, 2022], pa.int64()),
            "score": [0.5, 1.0, 2.25],
            "tags": [["a"], ["b"], ["c"]],
            "vector": pa.array([[1.0, 0.0], [0.0, 1.0], [0.5, 0.5]], pa.list_(pa.float64())),
        }
    )
    assert t.add_arrow(table) == 2  # the empty text is dropped
    docs = db.fetch_documents("arrow", [0, 1])
    assert docs[0]["metadata"] == {"year": 2020, "score": 0.5, "tags": ["a"]}
    assert docs[1]["text"] == "gamma alpha" and docs[1]["metadata"]["score"] == 2.25
    assert sorted(t.search("alpha", strategy="bm25").to_dict()["id"]) == [0, 1]
    with pytest.raises(ValueError, match="missing text at row 1"):
        t.add_arrow(pa.table({"text": ["ok", None]}))
    with pytest.raises(ValueError, match="Arrow batch requires a Utf8 text column"):
        t.add_arrow(pa.table({"body": ["x"]}))
    with pytest.raises(TypeError):
        t.add_arrow(["not", "arrow"])


def test_bulk_ingest_lifecycle(tmp_path):
    import pyarrow as pa

    path = str(tmp_path / "bulk")
    db = quelmar.connect(path)
    t = db.table("big", create=True)
    db.begin_bulk_ingest("big")
    assert db.bulk_ingest_active("big")
    for start in (0, 100):
        batch = pa.table({"text": [f"doc {i} {'even' if i % 2 == 0 else 'odd'}" for i in range(start, start + 100)]})
        assert t.add_arrow(batch) == 100
    with pytest.raises(RuntimeError, match="bulk ingest in progress for table big"):
        t.search("even")
    db.finish_bulk_ingest("big")
    assert not db.bulk_ingest_active("big")
    with pytest.raises(OSError, match="table big is not in bulk ingest mode"):
        db.finish_bulk_ingest("big")
    hits = t.search("odd", top_k=20).to_dict()["id"]
    assert len(hits) == 20 and all(i % 2 == 1 for i in hits)
    again = quelmar.connect(path).table("big").search("odd", top_k=20).to_dict()["id"]
    assert sorted(again) == sorted(hits)
    assert db.index_build_status("never") is None


def test_cache_stats_count_segment_reads_and_to_polars_matches_to_arrow(tmp_path):
    import pyarrow as pa

    path = tmp_path / "cached"
    db = quelmar.connect(path)
    t = db.table("big", create=True)
    db.begin_bulk_ingest("big")
    t.add_arrow(pa.table({"text": [f"doc {i} {'even' if i % 2 == 0 else 'odd'}" for i in range(300)]}))
    db.finish_bulk_ingest("big")
    assert db.cache_stats() == (0, 0)
    res = t.search("odd", top_k=5, strategy="bm25")
    hits, misses = db.cache_stats()
    assert misses >= 1  # the first search loaded the segment's BM25 file into the cache
    t.search("odd", top_k=5, strategy="bm25")
    assert db.cache_stats() == (hits + 1, misses)  # the second one found it there, and that counts as a hit
    polars = pytest.importorskip("polars", reason="polars is not installed")
    assert res.to_polars().equals(polars.from_arrow(res.to_arrow()))
    agg = db.sql("SELECT COUNT(*) AS n FROM big")
    assert agg.to_polars().to_dict(as_series=False) == agg.to_arrow().to_pydict()
