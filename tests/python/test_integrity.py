"""Nothing lost, nothing resurrected: one writer per directory, ids, deletes through compaction, graph
membership, bulk vectors, truthful failures and interrupts."""

import gc
import json
import random
import signal
import subprocess
import sys
import textwrap
import warnings

import pyarrow as pa
import pytest

import quelmar
from _helpers import ids_of, interrupt_child, reopen

MAX_ID = 2**64 - 2


def build_state(path, table):
    return json.loads((path / table / "indexes" / "build_status.json").read_text())["state"]


# ---- one writer per database directory ----


def test_handles_on_one_path_share_one_engine(tmp_path):
    path = str(tmp_path / "db")
    first = quelmar.connect(path)
    second = quelmar.connect(str(tmp_path / "." / "db"))  # another spelling of the same directory
    for n in range(3):
        assert first.table("t", create=True).add([f"first {n}"]) == 1
        assert second.table("t", create=True).add([f"second {n}"]) == 1
    # Each handle sees the other's documents at once, and no add overwrote another.
    assert sorted(second.fetch_documents("t", list(range(6)))) == list(range(6))
    del first, second
    again = reopen(path)
    texts = sorted(d["text"] for d in again.fetch_documents("t", list(range(10))).values())
    assert texts == sorted([f"first {n}" for n in range(3)] + [f"second {n}" for n in range(3)])
    del again
    gc.collect()
    # A fresh open without reload starts empty: nothing else holds the directory any more.
    assert ids_of(quelmar.connect(path, reload=False).table("t").search("first")) == []


def test_a_second_process_is_refused_before_it_writes(tmp_path):
    path = tmp_path / "db"
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import sys, quelmar
            db = quelmar.connect({str(path)!r})
            db.table("t", create=True).add(["held"])
            print("ready", flush=True)
            sys.stdin.readline()
        """)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "ready"
        before = {p: p.stat().st_mtime_ns for p in path.rglob("*")}
        with pytest.raises(OSError, match=rf"database directory {path} is in use by process {holder.pid}$"):
            quelmar.connect(str(path), timeout=0)
        with pytest.raises(OSError, match="is in use by process"):
            quelmar.Database(str(path))
        assert {p: p.stat().st_mtime_ns for p in path.rglob("*")} == before
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
    # Once the holder is gone the directory opens again, with its document.
    assert quelmar.connect(str(path)).fetch_documents("t", [0])[0]["text"] == "held"


# ---- ids ----


def test_adds_continue_after_bulk_loaded_ids(tmp_path):
    path = str(tmp_path / "db")
    db = quelmar.connect(path)
    t = db.table("t", create=True)
    assert t.add(["first plain"]) == 1
    db.begin_bulk_ingest("t")
    assert t.add_arrow(pa.table({"text": [f"bulk row {i}" for i in range(10)]})) == 10
    db.finish_bulk_ingest("t")
    assert t.add(["second plain zebra"]) == 1
    for handle in (db, reopen(path)):
        docs = handle.fetch_documents("t", [0, 1, 11])
        assert [docs[i]["text"] for i in (0, 1, 11)] == ["first plain", "bulk row 0", "second plain zebra"]
        assert ids_of(handle.table("t").search("zebra", top_k=3)) == [11]
        del handle


@pytest.mark.parametrize(
    "ids, message",
    [
        ([-1, 3], "negative id -1 at row 0"),
        ([4, None], "null id at row 1"),
        ([6, 6], "duplicate id 6"),
        ([0, 9], "id 0 already exists in table t"),
        ([2**64 - 1], "out of range"),
    ],
)
def test_bulk_ids_must_be_usable_and_unique(tmp_path, ids, message):
    path = str(tmp_path / "db")
    db = quelmar.connect(path)
    t = db.table("t", create=True)
    assert t.add(["existing"]) == 1
    db.begin_bulk_ingest("t")
    with pytest.raises(ValueError, match=message):
        t.add_arrow(pa.table({"text": [f"row {i}" for i in range(len(ids))], "id": pa.array(ids, pa.uint64() if ids == [2**64 - 1] else pa.int64())}))
    db.finish_bulk_ingest("t")
    assert db.sql("SELECT COUNT(*) AS n FROM t").to_dict()["n"] == [1]


@pytest.mark.parametrize("ids", [[0, 100], [5, 3, 4], [9, 2]])
def test_explicit_bulk_ids_count_and_fetch(tmp_path, ids):
    path = str(tmp_path / "db")
    db = quelmar.connect(path)
    t = db.table("t", create=True)
    db.begin_bulk_ingest("t")
    assert t.add_arrow(pa.table({"text": [f"row {i}" for i in ids], "id": ids})) == len(ids)
    db.finish_bulk_ingest("t")
    assert t.add(["after"]) == 1
    for handle in (db, reopen(path)):
        assert handle.sql("SELECT COUNT(*) AS n FROM t").to_dict()["n"] == [len(ids) + 1]
        docs = handle.fetch_documents("t", ids + [max(ids) + 1])
        assert {i: d["text"] for i, d in docs.items()} == {**{i: f"row {i}" for i in ids}, max(ids) + 1: "after"}
        del handle


def test_ids_never_wrap(tmp_path):
    db = quelmar.connect(str(tmp_path / "db"))
    t = db.table("t", create=True)
    db.begin_bulk_ingest("t")
    assert t.add_arrow(pa.table({"text": ["last"], "id": pa.array([MAX_ID - 1], pa.uint64())})) == 1
    with pytest.raises(OSError, match="no ids left for 2"):
        t.add_arrow(pa.table({"text": ["two", "more"]}))
    assert t.add_arrow(pa.table({"text": ["fits"]})) == 1
    with pytest.raises(OSError, match="no ids left"):
        t.add_arrow(pa.table({"text": ["one too many"]}))
    db.finish_bulk_ingest("t")
    assert sorted(db.fetch_documents("t", [MAX_ID - 1, MAX_ID, 0])) == [MAX_ID - 1, MAX_ID]
    assert sorted(ids_of(t.search("last fits", top_k=5))) == [MAX_ID - 1, MAX_ID]


# Ids far apart (64-bit hashes) and next to the largest id: each row is found by its own word, from the
# bulk-built segment files, from rows added after them, and after a reopen.
@pytest.mark.parametrize(
    "ids",
    [
        [0, 2**32, 2**33 + 7],
        [3, 2**63 + 1, MAX_ID - 1],
        [0xDEADBEEFCAFEF00D, 0x0123456789ABCDEF, 0xFEDCBA9876543210, 17],
    ],
)
def test_ids_near_2_to_64_are_found_by_text(tmp_path, ids):
    path = str(tmp_path / "db")
    db = quelmar.connect(path)
    t = db.table("t", create=True)
    db.begin_bulk_ingest("t")
    rows = pa.table({"text": [f"common word{n}" for n in range(len(ids))], "id": pa.array(ids, pa.uint64())})
    assert t.add_arrow(rows) == len(ids)
    db.finish_bulk_ingest("t")
    assert t.add(["common later"]) == 1
    expected = {f"word{n}": i for n, i in enumerate(ids)} | {"later": max(ids) + 1}
    for handle in (db, reopen(path)):
        table = handle.table("t")
        for word, i in expected.items():
            assert ids_of(table.search(word, top_k=3)) == [i], word
        assert sorted(ids_of(table.search("common", top_k=10))) == sorted(expected.values())
        del handle, table


def test_deletes_survive_compaction_and_counts_stay_true(tmp_path):
    path = str(tmp_path / "db")
    db = quelmar.connect(path)
    t = db.table("t", create=True)
    for batch in range(6):
        assert t.add([f"batch {batch} doc {i} kiwi" for i in range(5)]) == 5
    db.sql("DELETE FROM t WHERE id = 12")
    db.sql("DELETE FROM t WHERE id = 3")
    db.sql("DELETE FROM t WHERE id = 999")  # no such row: nothing is recorded
    for sql in ("COMPACT TABLE t", "COMPACT TABLE t FULL"):
        db.sql(sql)
        for handle in (db, reopen(path)):
            assert handle.fetch_documents("t", [3, 12]) == {}
            assert 12 not in ids_of(handle.table("t").search("kiwi", top_k=50))
            assert handle.sql("SELECT COUNT(*) AS n FROM t").to_dict()["n"] == [28]
            del handle
    t.add(["fresh"])  # a new document is not born deleted
    assert db.fetch_documents("t", [30])[30]["text"] == "fresh"


def test_every_vector_stays_reachable_through_compaction(tmp_path):
    path = str(tmp_path / "db")
    db = quelmar.connect(path)
    t = db.table("t", create=True)
    rng = random.Random(15)

    def unit_vector():
        v = [rng.gauss(0.0, 1.0) for _ in range(16)]
        norm = sum(x * x for x in v) ** 0.5
        return [x / norm for x in v]

    vectors = [unit_vector() for _ in range(112)]
    for batch in range(14):
        docs = [{"text": f"vector {8 * batch + i}", "embedding": vectors[8 * batch + i]} for i in range(8)]
        assert t.add(docs) == 8

    def check(handle):
        table = handle.table("t")
        for i, v in enumerate(vectors):
            assert ids_of(table.search("", query_vector=v, strategy="dense", top_k=1)) == [i], i

    check(db)
    db.sql("COMPACT TABLE t FULL")
    check(db)
    del db
    check(reopen(path))


# ---- failures and interrupts are told truthfully ----


def test_a_failed_add_commits_nothing(tmp_path):
    path = tmp_path / "db"
    db = quelmar.connect(str(path))
    t = db.table("t", create=True)
    blocker = path / "t" / "wal" / "docs.log"
    blocker.mkdir(parents=True)  # the documents log cannot be opened
    with pytest.raises(OSError):
        t.add(["one", "two"])
    assert db.fetch_documents("t", [0, 1]) == {}
    blocker.rmdir()
    assert t.add(["one", "two"]) == 2  # the retry writes no duplicates
    # A checkpoint that fails keeps the documents in the log; its retry writes them once.
    segment = path / "t" / "segments" / "seg_00001.parquet"
    segment.mkdir(parents=True)
    with pytest.raises(OSError):
        db.checkpoint()
    assert t.add(["three"]) == 1
    segment.rmdir()
    db.checkpoint()
    for handle in (db, reopen(str(path))):
        assert {i: d["text"] for i, d in handle.fetch_documents("t", [0, 1, 2, 3]).items()} == {
            0: "one", 1: "two", 2: "three"}
        assert handle.table("t").count() == 3
        del handle


def test_a_flipped_bit_in_a_segment_is_an_error_naming_segment_and_row_group(tmp_path):
    path = tmp_path / "db"
    db = quelmar.connect(str(path))
    db.begin_bulk_ingest("t")  # a segment-only table: opening it reads no segment
    db.table("t", create=True).add(["mu eta", "nu theta"])
    db.finish_bulk_ingest("t")
    del db
    (segment,) = (path / "t" / "segments").glob("*.parquet")
    data = segment.read_bytes()
    at = data.index(b"mu eta")
    segment.write_bytes(data[:at + 3] + b"u" + data[at + 4:])  # "eta" -> "uta", one bit
    db = reopen(str(path))
    with pytest.raises(OSError, match=rf"segment \S*{segment.name} row group 0: "):
        db.fetch_documents("t", [0])


def test_follow_up_failure_warns_and_is_retried_at_open(tmp_path):
    path = tmp_path / "db"
    db = quelmar.connect(str(path))
    t = db.table("t", create=True)
    t.add(["seed"])
    db.checkpoint()
    assert t.add([{"text": "apple pie", "sparse": {"apple": 1.0}}, "apple tart"]) == 2
    blocker = path / "t" / "indexes" / "sparse.bin"
    blocker.mkdir(parents=True)  # the learned-sparse file, written by the checkpoint, cannot be
    # A delete writes the logged documents out first; what fails after their segment is listed is
    # follow-up work.
    with pytest.warns(RuntimeWarning, match="were committed, but updating its indexes failed"):
        assert t.delete([0]) == 1
    assert build_state(path, "t") == "failed"
    assert sorted(ids_of(t.search("apple"))) == [1, 2]  # searches are not blocked
    blocker.rmdir()
    del db, t
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        again = reopen(str(path))
    assert build_state(path, "t") == "ready"
    assert blocker.is_file()
    assert sorted(ids_of(again.table("t", create=True).search("apple"))) == [1, 2]
    assert ids_of(again.table("t").search("", sparse={"apple": 1.0}, strategy="splade", top_k=5)) == [1]


def test_ctrl_c_stops_an_add_at_a_batch_boundary(tmp_path):
    path = str(tmp_path / "db")
    out = interrupt_child(f"""
            import quelmar
            t = quelmar.connect({path!r}).table("t", create=True)
            docs = [f"document number {{i}}" for i in range(30000)]
            done = 0
            print("start", flush=True)
            try:
                while True:
                    done += t.add(docs)
            except KeyboardInterrupt as e:
                print(done, e, flush=True)
        """, 3)
    done, message = out.strip().split(" ", 1)
    committed, total = [int(w) for w in message.split() if w.isdigit()]
    assert message == f"interrupted: {committed} of {total} documents were committed" and total == 30000
    assert committed % 10000 == 0
    count = quelmar.connect(path).sql("SELECT COUNT(*) AS n FROM t").to_dict()["n"]
    assert count == [int(done) + committed]


def test_bulk_loads_keep_their_vectors(tmp_path):
    path = str(tmp_path / "db")
    db = quelmar.connect(path)
    t = db.table("t", create=True)
    dim, n = 40, 40

    def unit(i):
        return [1.0 if j == i else 0.0 for j in range(dim)]

    db.begin_bulk_ingest("t")
    embeddings = pa.array([unit(i) for i in range(n)], pa.list_(pa.float32(), dim))  # fixed-size lists
    assert t.add_arrow(pa.table({"text": [f"doc {i}" for i in range(n)], "embedding": embeddings})) == n
    db.finish_bulk_ingest("t")

    def check(handle):
        table = handle.table("t")
        for i in (0, 17, n - 1):
            assert ids_of(table.search("", query_vector=unit(i), strategy="dense", top_k=1)) == [i]
        hits = handle.sql(f"SELECT id FROM t VECTOR SEARCH embedding ANN({unit(5)}) LIMIT 1").to_dict()["id"]
        assert hits == [5]

    check(db)
    assert isinstance(db.reindex("t", using="HNSW", column="embedding"), str)
    del db, t
    check(reopen(path))


def test_ctrl_c_stops_a_bulk_finish_between_segments(tmp_path):
    path = str(tmp_path / "db")
    out = interrupt_child(f"""
            import quelmar, pyarrow as pa
            db = quelmar.connect({path!r})
            t = db.table("t", create=True)
            db.begin_bulk_ingest("t")
            for b in range(400):
                t.add_arrow(pa.table({{"text": [f"doc {{b}} {{i}} word{{i % 7}}" for i in range(50)]}}))
            print("start", flush=True)
            try:
                db.finish_bulk_ingest("t")
                print("finished", flush=True)
            except KeyboardInterrupt as e:
                print(e, flush=True)
        """, 0.3)
    if out.startswith("finished"):
        pytest.skip("the build finished before the signal arrived")
    assert out.strip() == ("interrupted: the 20000 documents of table t stay committed; its index build stopped "
                           "early and is completed by resume_index_build or the table's first search")
    # Stopped on request, the build stays owed: the next open leaves it to the first search, which completes
    # it; every document is there and searchable.
    assert build_state(tmp_path / "db", "t") == "building"
    db = quelmar.connect(path)
    assert build_state(tmp_path / "db", "t") == "building"
    assert db.index_build_status("t").state == "building"
    assert db.sql("SELECT COUNT(*) AS n FROM t").to_dict()["n"] == [20000]
    assert len(ids_of(db.table("t", create=True).search("word3", top_k=5))) == 5
    assert build_state(tmp_path / "db", "t") == "ready"


# ---- builds owed are completed without a manual resume ----


def leave_build_owed(path, table):
    """The state a kill inside a build leaves: the status says "building", a segment lost its BM25 files."""
    indexes = path / table / "indexes"
    for sidecar in indexes.glob("seg_*.bm25*"):
        sidecar.unlink()
    status = {"state": "building", "phase": "segment_bm25", "segments_done": 0, "segments_total": 1,
              "updated_unix_secs": 1}
    (indexes / "build_status.json").write_text(json.dumps(status, indent=2))


@pytest.mark.parametrize("bulk", [False, True], ids=["added", "bulk-loaded"])
def test_a_build_left_building_is_completed_at_open_without_a_resume(tmp_path, monkeypatch, bulk):
    monkeypatch.delenv("QUELMAR_AUTO_RESUME_INDEX", raising=False)
    path = tmp_path / "db"
    db = quelmar.connect(str(path))
    docs = [f"owed doc{i} common" for i in range(30)]
    if bulk:
        db.begin_bulk_ingest("t")
        db.table("t", create=True).add(docs)
        db.finish_bulk_ingest("t")
    else:
        db.table("t", create=True).add(docs)
    del db
    leave_build_owed(path, "t")
    db = reopen(str(path))
    assert build_state(path, "t") == "ready"
    assert list((path / "t" / "indexes").glob("seg_*.bm25.bin"))
    for i in (0, 7, 29):
        assert ids_of(db.table("t", create=True).search(f"doc{i}", top_k=1)) == [i]


def test_a_bulk_load_killed_midway_is_indexed_at_the_next_open(tmp_path):
    path = str(tmp_path / "db")
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import time, quelmar, pyarrow as pa
            db = quelmar.connect({path!r})
            db.begin_bulk_ingest("t")
            for b in range(3):
                db.table("t", create=True).add_arrow(pa.table({{"text": [f"batch{{b}} row{{i}} common" for i in range(40)]}}))
            print("loaded", flush=True)
            time.sleep(600)
        """)],
        stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "loaded"
    assert build_state(tmp_path / "db", "t") == "building"  # owed from the start of the load
    child.kill()
    child.wait()
    db = quelmar.connect(path)
    assert build_state(tmp_path / "db", "t") == "ready"
    assert db.sql("SELECT COUNT(*) AS n FROM t").to_dict()["n"] == [120]
    for b, i in ((0, 0), (1, 17), (2, 39)):
        assert ids_of(db.table("t", create=True).search(f"batch{b} row{i}", top_k=1)) == [b * 40 + i]


# ---- adds leave the table-wide index files to close, compaction and the next load ----

DIM = 16
TABLE_FILES = ("bm25.bin", "vectors.bin", "hnsw.bin", "diskann.bin", "shard_00.hnsw.bin")


def unit_vectors(n, seed=7):
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        v = [rng.gauss(0.0, 1.0) for _ in range(DIM)]
        norm = sum(x * x for x in v) ** 0.5
        out.append([x / norm for x in v])
    return out


def vector_docs(vectors, start, stop):
    return [{"text": f"tok{j} shared", "embedding": vectors[j]} for j in range(start, stop)]


def file_marks(path):
    """(inode, mtime) of each table-wide file: a rewrite (staging file renamed over it) changes both."""
    marks = {}
    for name in TABLE_FILES:
        st = (path / "t" / "indexes" / name).stat()
        marks[name] = (st.st_ino, st.st_mtime_ns)
    return marks


def assert_every_doc_found(db, vectors, count):
    t = db.table("t", create=True)
    for j in range(count):
        assert ids_of(t.search(f"tok{j}", strategy="bm25", top_k=1)) == [j]
        for strategy in ("dense", "diskann"):
            assert ids_of(t.search("", query_vector=vectors[j], strategy=strategy, top_k=1)) == [j], (strategy, j)


@pytest.fixture
def graph_search(monkeypatch):
    # Dense searches walk the graphs instead of scanning exactly, so a graph missing a document shows.
    monkeypatch.setenv("QUELMAR_EXACT_SCAN_MAX_WORK", "1")


def test_adds_killed_before_close_lose_nothing(tmp_path, graph_search):
    path = tmp_path / "db"
    vectors = unit_vectors(80)
    db = quelmar.connect(str(path))
    db.table("t", create=True).add(vector_docs(vectors, 0, 40))
    db.close()  # the table-wide files now cover ids 0..39
    before = file_marks(path)
    child = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(f"""
            import json, os, signal, quelmar
            vectors = json.loads({json.dumps(json.dumps(vectors))})
            t = quelmar.connect({str(path)!r}).table("t", create=True)
            for start, stop in ((40, 41), (41, 42), (42, 60), (60, 61), (61, 80)):
                t.add([{{"text": f"tok{{j}} shared", "embedding": vectors[j]}} for j in range(start, stop)])
                print(stop, flush=True)
            os.kill(os.getpid(), signal.SIGKILL)
        """)],
        capture_output=True, text=True, timeout=300)
    assert child.returncode == -signal.SIGKILL
    assert child.stdout.split()[-1] == "80"  # every add was acknowledged
    assert file_marks(path) == before  # the killed process never rewrote them
    owed = path / "t" / "indexes" / "table_indexes.owed"
    assert owed.is_file()

    again = reopen(str(path))
    assert_every_doc_found(again, vectors, 80)
    assert not owed.exists()  # the load rewrote the files, then dropped the mark
    assert all(mark != before[name] for name, mark in file_marks(path).items())
    again.close()
    # This load trusts the rewritten table-wide files: they must hold every document.
    assert_every_doc_found(reopen(str(path)), vectors, 80)


@pytest.mark.parametrize("catch_up", ["close", "compact"])
def test_small_adds_leave_table_files_until_close_or_compaction(tmp_path, graph_search, catch_up):
    path = tmp_path / "db"
    vectors = unit_vectors(60)
    db = quelmar.connect(str(path))
    t = db.table("t", create=True)
    t.add(vector_docs(vectors, 0, 40))
    db.close()
    before = file_marks(path)
    db = quelmar.connect(str(path))
    t = db.table("t", create=True)
    for j in range(40, 60):
        t.add(vector_docs(vectors, j, j + 1))
    assert file_marks(path) == before
    assert_every_doc_found(db, vectors, 60)  # memory is current meanwhile
    owed = path / "t" / "indexes" / "table_indexes.owed"
    assert owed.is_file()
    if catch_up == "compact":
        t.compact(full=True)
        assert not owed.exists()
    else:
        db.close()
    after = file_marks(path)
    assert all(after[name] != before[name] for name in TABLE_FILES)
    db.close()
    assert_every_doc_found(reopen(str(path)), vectors, 60)


def test_learned_sparse_weights_are_written_with_their_add(tmp_path):
    # No segment stores these weights: unlike the derived files, they cannot wait for close.
    path = tmp_path / "db"
    child = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(f"""
            import os, signal, quelmar
            t = quelmar.connect({str(path)!r}).table("t", create=True)
            t.add([{{"text": "plain one"}}, {{"text": "plain two", "sparse": {{"zebra": 2.0}}}}])
            os.kill(os.getpid(), signal.SIGKILL)
        """)],
        capture_output=True, text=True, timeout=300)
    assert child.returncode == -signal.SIGKILL
    db = reopen(str(path))
    assert ids_of(db.table("t", create=True).search("", sparse={"zebra": 1.0}, strategy="splade", top_k=5)) == [1]


def test_new_documents_never_take_a_deleted_id(tmp_path):
    # A merge killed between dropping the rows of deleted ids and purging their tombstones leaves ids
    # tombstoned beyond the stored rows (here the tail id 2); new documents must not take them.
    path = tmp_path / "db"
    db = quelmar.connect(str(path))
    t = db.table("t", create=True)
    assert t.add(["first zero", "first one"]) == 2
    db.checkpoint()  # two segments, for the merge below
    assert t.add(["first two"]) == 1
    assert t.delete([2]) == 1
    indexes = path / "t" / "indexes"
    saved = (indexes / "tombstones.bin").read_bytes()
    db.sql("COMPACT TABLE t FULL")
    assert not (indexes / "tombstones.bin").exists()
    (indexes / "tombstones.bin").write_bytes(saved)
    del db, t
    db = reopen(str(path))
    t = db.table("t", create=True)
    assert t.add([f"second doc{i}" for i in range(3)]) == 3
    assert db.sql("SELECT COUNT(*) AS n FROM t").to_dict()["n"] == [5]
    assert {i: ids_of(t.search(f"doc{i}", top_k=1)) for i in range(3)} == {0: [3], 1: [4], 2: [5]}
