"""A table's on-disk state is read once and held in memory: warm searches ask the file system nothing about
the table, and the process's own writes are seen by the next search and survive a reopen."""
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pyarrow as pa
import pytest

import quelmar
from _helpers import ids_of, reopen

# Builds a table held in memory (with embeddings) and a bulk-loaded one searched from its segment files,
# searches everything once, then again between two markers the parent finds in the trace.
SEARCHES = textwrap.dedent(
    """
    import os, random, sys
    import pyarrow as pa
    import quelmar

    db = quelmar.connect(sys.argv[1])
    rng = random.Random(1)
    words = "alpha beta gamma delta rust python vector index search table".split()
    text = lambda: " ".join(rng.choice(words) for _ in range(8))
    mem = db.table("mem", create=True)
    for start in range(0, 300, 100):
        mem.add([{"text": text(), "embedding": [rng.random() for _ in range(8)], "topic": str(i % 3)}
                 for i in range(start, start + 100)])
    db.begin_bulk_ingest("bulk")
    for _ in range(3):
        db.table("bulk", create=True).add_arrow(pa.table({"text": [text() for _ in range(200)],
                                                          "topic": [str(i % 3) for i in range(200)]}))
    db.finish_bulk_ingest("bulk")
    qv = [0.5] * 8

    def searches():
        for name in ("mem", "bulk"):
            t = db.table(name, create=True)
            for strategy in ("bm25", "sparse", "hybrid", None):
                t.search("rust vector", top_k=10, strategy=strategy)
            t.search("rust", top_k=5, highlight=True, facets=["topic"])
            db.sql(f"SELECT id FROM {name} SPARSE SEARCH text BM25('rust') LIMIT 10")
        mem = db.table("mem", create=True)
        for strategy in ("dense", "hybrid", "diskann", None):
            mem.search("rust", top_k=10, strategy=strategy, query_vector=qv)
        mem.search("rust", top_k=10, strategy="dense")
        db.sql("SELECT id FROM mem VECTOR SEARCH embedding ANN([0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5]) LIMIT 5")

    searches()
    os.access("/quelmar-warm-begin", os.F_OK)
    searches()
    os.access("/quelmar-warm-end", os.F_OK)
    """
)

PATH_CALL = re.compile(r'^\d+\s+(\w+)\((?:AT_FDCWD, |-?\d+, )?"([^"]*)"')


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_warm_searches_of_every_kind_touch_no_table_file(tmp_path):
    db = str(tmp_path / "db")
    trace = tmp_path / "trace.txt"
    script = tmp_path / "searches.py"
    script.write_text(SEARCHES)
    subprocess.run(
        ["strace", "-f", "-qq", "-e", "trace=openat,open,stat,lstat,newfstatat,statx,access,readlink",
         "-o", str(trace), sys.executable, str(script), db],
        check=True, timeout=600,
    )
    before, during, phase = [], [], None
    for line in trace.read_text().splitlines():
        if "/quelmar-warm-begin" in line:
            phase = during
        elif "/quelmar-warm-end" in line:
            phase = None
        else:
            m = PATH_CALL.match(line)
            if m and m.group(2).startswith(db):
                (phase if phase is not None else before).append(f"{m.group(1)} {m.group(2)[len(db):]}")
    # The trace does see the engine's file calls: the cold part read the manifests.
    assert any(c.endswith("/mem/manifest.json") for c in before)
    assert any(c.endswith("/bulk/manifest.json") for c in before)
    # Only the documents of the bulk-loaded table, which live in its segment files, are read for the
    # snippets and facets; nothing else of either table is opened or looked up.
    others = [c for c in during if not re.fullmatch(r"\w+ /bulk/segments/seg_\d+\.parquet", c)]
    assert others == [], "\n".join(others)
    assert not any("/mem/" in c for c in during)


def _bulk_table(path, batches):
    db = quelmar.connect(path)
    db.begin_bulk_ingest("t")
    for texts in batches:
        db.table("t", create=True).add_arrow(pa.table({"text": texts}))
    db.finish_bulk_ingest("t")
    return db


def _workers(db):
    line = db.table("t", create=True).search("apple", top_k=5, strategy="bm25", explain=True).explain()
    return int(re.search(r"segment_workers=(\d+)", line).group(1))


def test_own_writes_are_seen_by_the_next_search_and_after_reopen(tmp_path):
    path = str(tmp_path / "db")
    db = _bulk_table(path, [["apple one", "pear two"], ["apple three", "plum four"], ["kiwi five"]])
    t = db.table("t", create=True)
    assert sorted(ids_of(t.search("apple", top_k=10, strategy="bm25"))) == [0, 2]  # state now warm

    def hits(query):
        return sorted(ids_of(t.search(query, top_k=10, strategy="bm25")))

    steps = [
        # (what the process writes, what the next search shows, what it must be)
        (lambda: t.add(["apple six"]), lambda: hits("apple"), [0, 2, 5]),
        (lambda: t.delete([2]), lambda: hits("apple"), [0, 5]),
        (lambda: db.sql("ALTER TABLE t SET SEGMENT_WORKERS = 3"), lambda: _workers(db), 3),
        (lambda: db.sql("ALTER TABLE t SET SEGMENT_WORKERS = 1"), lambda: _workers(db), 1),
        # A merge replaces the segment list and its BM25 files: searches follow the new ones.
        (lambda: t.compact(full=True), lambda: hits("apple plum kiwi"), [0, 3, 4, 5]),
        (lambda: t.add(["kiwi seven"]), lambda: hits("kiwi"), [4, 6]),
    ]
    for step, (write, probe, expected) in enumerate(steps):
        write()
        assert probe() == expected, f"step {step}"

    del t
    db.close()
    again = reopen(path)
    t = again.table("t", create=True)
    assert sorted(ids_of(t.search("apple plum kiwi", top_k=10))) == [0, 3, 4, 5, 6]
    assert _workers(again) == 1


def test_build_status_written_by_this_process_gates_searches_at_once(tmp_path):
    # A bulk load in progress refuses searches; once finished, the next search runs without a reopen.
    path = str(tmp_path / "db")
    db = _bulk_table(path, [["apple one", "pear two"]])
    t = db.table("t", create=True)
    assert ids_of(t.search("apple", top_k=5)) == [0]
    db.begin_bulk_ingest("t")
    t.add_arrow(pa.table({"text": ["apple three"]}))
    with pytest.raises(RuntimeError, match="bulk ingest in progress for table t"):
        t.search("apple", top_k=5)
    db.finish_bulk_ingest("t")
    assert sorted(ids_of(t.search("apple", top_k=5))) == [0, 2]
