"""Damaged files: every file kind of a table, truncated, with a flipped byte, or deleted. After reopening,
each query gives the answer it gave before the damage or fails with an OSError naming the file, and
another table of the database answers as before."""
import gc
import glob
import math
import os
import random
import shutil
import subprocess
import sys
import textwrap

import pyarrow as pa
import pytest

import quelmar
from _helpers import ids_of

N = 240
DIM = 8
DELETED = (7, 100)


def _embedding(i):
    rng = random.Random(i)
    v = [rng.uniform(-1.0, 1.0) for _ in range(DIM)]
    norm = math.sqrt(sum(x * x for x in v))
    return [x / norm for x in v]


def _text(i):
    words = ["common", f"w{i % 7}", f"v{i % 11}"]
    if i % 40 == 3:
        words.append("zebra")
    return " ".join(words)


def _build(path):
    db = quelmar.connect(path)
    docs = db.table("docs", create=True)
    for start in range(0, N, 80):  # three segments, below the automatic compaction trigger
        docs.add([{"text": _text(i), "year": str(2000 + i % 19), "embedding": _embedding(i),
                   "sparse": {f"s{i % 5}": 1.0 + i % 3}} for i in range(start, start + 80)])
        db.checkpoint()
    db.sql(f"DELETE FROM docs WHERE id IN ({', '.join(map(str, DELETED))})")
    docs.search("zebra", top_k=3, explain=True)  # a search log line
    db.sql("CREATE MATERIALIZED VIEW docs_zebra AS SELECT id FROM docs SPARSE SEARCH BM25('zebra') LIMIT 4")

    db.begin_bulk_ingest("bulk")
    bulk = db.table("bulk", create=True)
    for start in range(0, N, 80):
        rows = range(start, start + 80)
        bulk.add_arrow(pa.table({"text": [_text(i) for i in rows], "year": [str(2000 + i % 19) for i in rows]}))
    db.finish_bulk_ingest("bulk")
    db.sql(f"DELETE FROM bulk WHERE id IN ({', '.join(map(str, DELETED))})")

    db.sql("CREATE TABLE other USING text")  # the catalog file
    db.table("other", create=True).add([{"text": f"other {i} zebra" if i % 3 == 0 else f"other {i}"} for i in range(30)])
    del docs, bulk, db
    gc.collect()
    # A table whose last adds are only in its documents log: the process ends without closing, as a
    # killed one does. Three records of one size, so that the file's middle byte is in the second.
    subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import os, quelmar
        db = quelmar.connect({path!r})
        t = db.table("logged", create=True)
        t.add([{{"text": f"logged {{i}} zebra" if i % 4 == 0 else f"logged {{i}}"}} for i in range(20)])
        db.checkpoint()
        for start in range(100, 130, 10):
            t.add([{{"text": f"logged {{i}} zebra" if i % 4 == 0 else f"logged {{i}}"}} for i in range(start, start + 10)])
        os._exit(0)
    """)], check=True)


# Per table: the answers every case compares.
QUERIES = {
    "docs": [
        lambda db: ids_of(db.table("docs", create=True).search("zebra", top_k=8)),
        lambda db: ids_of(db.table("docs", create=True).search("common w3", top_k=12)),
        lambda db: ids_of(db.table("docs", create=True).search("", query_vector=_embedding(5), strategy="dense", top_k=4)),
        lambda db: ids_of(db.table("docs", create=True).search("w2 zebra", query_vector=_embedding(83), strategy="hybrid",
                                                  top_k=6)),
        lambda db: ids_of(db.table("docs", create=True).search("", sparse={"s2": 1.0}, strategy="splade", top_k=5)),
        lambda db: sorted(db.fetch_documents("docs", [5, *DELETED, 200])),
        lambda db: db.table("docs", create=True).count(),
        lambda db: list(db.sql("SELECT id FROM docs_zebra").to_dict()["id"]),
    ],
    "bulk": [
        lambda db: ids_of(db.table("bulk", create=True).search("zebra", top_k=8)),
        lambda db: ids_of(db.table("bulk", create=True).search("common w5 v1", top_k=12)),
        lambda db: sorted(db.fetch_documents("bulk", [3, *DELETED])),
        lambda db: db.table("bulk", create=True).count(),
    ],
    "logged": [
        lambda db: ids_of(db.table("logged", create=True).search("zebra", top_k=20)),
        lambda db: sorted(db.fetch_documents("logged", [3, 25, 45])),
        lambda db: db.table("logged", create=True).count(),
    ],
    "other": [
        lambda db: ids_of(db.table("other", create=True).search("zebra", top_k=20)),
        lambda db: db.table("other", create=True).count(),
    ],
}


def _answers(db, table):
    return [query(db) for query in QUERIES[table]]


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("damage") / "db")
    _build(path)
    # Asked of a copy: an open writes the documents log out, and the cases damage the log as it was left.
    answered = path + "_answered"
    shutil.copytree(path, answered)
    db = quelmar.connect(answered)
    expected = {table: _answers(db, table) for table in QUERIES}
    del db
    gc.collect()
    assert all(expected[t][0] for t in QUERIES)  # the queries find something
    assert expected["logged"][2] == 50  # 30 of them only in the log
    return path, expected


def _truncate(path):
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) // 2)


def _flip(path):
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        data[len(data) // 2] ^= 0xFF
        f.seek(0)
        f.write(data)


def _bad_line(path):
    """A line that is no record, before a last line that is one (a torn tail alone is repaired)."""
    with open(path, "ab") as f:
        f.write(b'{"segment": "seg_\xff\n')
        f.write(b'{"segment":"seg_00099.parquet","since_id":900,"doc_count":1}\n')


DAMAGE = {"truncate": _truncate, "flip": _flip, "delete": os.remove, "bad_line": _bad_line}

# (table, file pattern under the table's directory, damage kinds). A log that a clean state leaves empty
# gets a bad line appended instead.
FILES = [
    ("docs", "manifest.json", ("truncate", "flip", "delete")),
    ("docs", "segments/seg_00001.parquet", ("truncate", "flip", "delete")),
    ("docs", "indexes/seg_00001.bm25.bin", ("truncate", "flip", "delete")),
    ("docs", "indexes/seg_00001.bm25.lex.bin", ("truncate", "flip", "delete")),
    ("docs", "indexes/seg_00001.vectors.bin", ("truncate", "flip", "delete")),
    ("docs", "indexes/seg_00001.vectors.q.bin", ("truncate", "flip", "delete")),
    ("docs", "indexes/bm25.bin", ("truncate", "flip", "delete")),
    ("docs", "indexes/sparse.bin", ("truncate", "flip", "delete")),
    ("docs", "indexes/vectors.bin", ("truncate", "flip", "delete")),
    ("docs", "indexes/hnsw.bin", ("truncate", "flip", "delete")),
    ("docs", "indexes/diskann.bin", ("truncate", "flip", "delete")),
    ("docs", "indexes/shard_01.hnsw.bin", ("truncate", "flip", "delete")),
    ("docs", "indexes/tombstones.bin", ("truncate", "flip", "delete")),
    ("bulk", "wal/checkpoint.json", ("truncate", "flip", "delete")),
    ("docs", "wal/flush.jsonl", ("bad_line",)),
    ("docs", "wal/compaction.jsonl", ("bad_line",)),
    ("docs", "_search_log.ndjson", ("truncate", "flip", "delete")),
    ("logged", "wal/docs.log", ("truncate", "flip", "delete")),
    ("bulk", "manifest.json", ("truncate", "flip", "delete")),
    ("bulk", "segments/seg_00001.parquet", ("truncate", "flip", "delete")),
    ("bulk", "indexes/seg_00001.bm25.bin", ("truncate", "flip", "delete")),
    ("bulk", "indexes/seg_00001.bm25.lex.bin", ("truncate", "flip", "delete")),
    ("bulk", "indexes/tombstones.bin", ("truncate", "flip", "delete")),
    ("bulk", "indexes/build_status.json", ("truncate", "flip", "delete")),
    ("bulk", "indexes/build_manifest.json", ("truncate", "flip", "delete")),
    # A view directory without its data file is what a crash mid-create leaves: no view (test_crash_leftovers).
    ("_views", "docs_zebra/data.json", ("truncate", "flip")),
    (".", "catalog.json", ("truncate", "flip", "delete")),
]

# Index files rebuilt from the segments: cut short or deleted, each is written again with a line on stderr.
REBUILT = {"seg_00001.bm25.bin", "seg_00001.bm25.lex.bin", "seg_00001.vectors.bin", "seg_00001.vectors.q.bin",
           "bm25.bin", "vectors.bin", "hnsw.bin", "diskann.bin", "shard_01.hnsw.bin"}

# A known gap: learned-sparse weights are kept only in sparse.bin, and a table whose file is gone cannot
# be told from one whose weights were never saved (a crash before the first save).
# A documents log cut short reads as the torn tail a crash leaves, and a lost one as a table whose adds
# were all checkpointed: the commits in it are gone without an error.
KNOWN = {
    ("docs", "indexes/sparse.bin", "delete"): pytest.mark.xfail(reason="lost weights look like none", strict=True),
    ("logged", "wal/docs.log", "truncate"): pytest.mark.xfail(reason="a cut log looks like a torn tail", strict=True),
    ("logged", "wal/docs.log", "delete"): pytest.mark.xfail(reason="a lost log looks like an empty one", strict=True),
}

CASES = [
    pytest.param(table, name, kind, id=f"{table}/{name}:{kind}", marks=[KNOWN[table, name, kind]]
                 if (table, name, kind) in KNOWN else [])
    for table, name, kinds in FILES
    for kind in kinds
]


@pytest.mark.parametrize("table,name,kind", CASES)
def test_damage_gives_the_right_answer_or_names_the_file(pristine, tmp_path, capfd, table, name, kind):
    source, expected = pristine
    path = str(tmp_path / "db")
    shutil.copytree(source, path)
    target = os.path.join(path, table, name)
    if kind == "bad_line":
        os.makedirs(os.path.dirname(target), exist_ok=True)
    else:
        assert glob.glob(target), f"the fixture has no {table}/{name}"
    DAMAGE[kind](target)

    db = quelmar.connect(path)  # a damaged table never stops the database from opening
    affected = [table] if table in QUERIES else ["docs"]  # a view's and the catalog's answers are docs'
    for t in QUERIES:
        for query, want in zip(QUERIES[t], expected[t]):
            try:
                got = query(db)
            except OSError as e:
                assert t in affected, f"table {t} fails for damage to {table}/{name}: {e}"
                assert os.path.basename(name) in str(e), f"{e} does not name {name}"
                continue
            assert got == want, f"{t}: {got} != {want}"
    assert set(QUERIES) <= set(db.list_tables())
    if os.path.basename(name) in REBUILT and kind in ("truncate", "delete"):
        assert f"rebuilding {target}" in capfd.readouterr().err
        assert os.path.getsize(target) > 0


def _tree_bytes(path):
    out = {}
    for root, _, files in os.walk(path):
        for f in files:
            full = os.path.join(root, f)
            with open(full, "rb") as fh:
                out[os.path.relpath(full, path)] = fh.read()
    return out


@pytest.mark.parametrize("name,kind", [
    ("indexes/tombstones.bin", "flip"),
    ("indexes/tombstones.bin", "truncate"),
    ("indexes/tombstones.bin", "delete"),
    ("manifest.json", "delete"),
])
def test_lost_state_fails_every_use_and_keeps_the_bytes(pristine, tmp_path, name, kind):
    source, expected = pristine
    path = str(tmp_path / "db")
    shutil.copytree(source, path)
    DAMAGE[kind](os.path.join(path, "docs", name))
    before = _tree_bytes(os.path.join(path, "docs"))

    db = quelmar.connect(path)
    docs = db.table("docs", create=True)
    uses = [
        lambda: docs.search("zebra", top_k=5),
        lambda: docs.count(),
        lambda: db.fetch_documents("docs", [5]),
        lambda: db.sql("SELECT id FROM docs SPARSE SEARCH BM25('zebra') LIMIT 3"),
        lambda: docs.add([{"text": "new zebra"}]),
        lambda: docs.delete([5]),
        lambda: db.sql("DELETE FROM docs WHERE id = 6"),
        lambda: docs.compact(),
    ]
    for use in uses:
        with pytest.raises(OSError, match=os.path.basename(name).replace(".", r"\.")):
            use()
    assert "docs" in db.list_tables()
    assert _answers(db, "other") == expected["other"]
    del docs, db
    gc.collect()
    assert _tree_bytes(os.path.join(path, "docs")) == before  # nothing written over what is left


@pytest.mark.parametrize("manifest,shown", [
    (b'{"schema_version": \xff\xfe }', "\\xff"),  # bytes that are not UTF-8, escaped
    (b'{"schema_version": 1, "segments": ["seg_\\u0000x.parquet"]}', "seg_\x00x"),  # NUL kept
])
def test_error_text_keeps_every_byte(tmp_path, manifest, shown):
    path = str(tmp_path / "db")
    db = quelmar.connect(path)
    db.table("t", create=True).add([{"text": "a"}])
    del db
    gc.collect()
    with open(os.path.join(path, "t", "manifest.json"), "wb") as f:
        f.write(manifest)
    db = quelmar.connect(path)
    with pytest.raises(OSError) as raised:
        db.table("t", create=True).search("a")
    assert "table t is damaged" in str(raised.value)
    assert shown in str(raised.value)
