"""Bulk add_arrow: many batches converted and written at once, committed in order."""

import json
import os

import pyarrow as pa
import pytest

import quelmar
from _helpers import interrupt_child

WORDS = ["kiwi", "mango", "pear", "plum", "fig", "lime", "date", "yuzu"]


TEXT_ONLY = pa.schema([("text", pa.string())])


def counted_batches():
    """Empty texts (they take no id), a batch with nothing to keep, and many more batches than threads."""
    batches = [pa.record_batch({"text": ["kiwi zero", "", "mango one"]}, schema=TEXT_ONLY),
               pa.record_batch({"text": ["", ""]}, schema=TEXT_ONLY)]
    for b in range(12):
        batches.append(pa.record_batch({"text": [f"{WORDS[(b + i) % 8]} {WORDS[i % 8]} b{b}" for i in range(7)]},
                                       schema=TEXT_ONLY))
    return batches


def bulk_load(path, threads, monkeypatch):
    monkeypatch.setenv("QUELMAR_INGEST_THREADS", str(threads))
    db = quelmar.connect(str(path))
    t = db.table("t", create=True)
    db.begin_bulk_ingest("t")
    written = t.add_arrow(pa.Table.from_batches(counted_batches(), schema=TEXT_ONLY))
    # Explicit ids, out of order; the next counted ids start after the largest.
    written += t.add_arrow(pa.table({"text": ["pear two hundred", "plum one fifty"],
                                     "id": pa.array([200, 150], pa.uint64())}))
    written += t.add_arrow(pa.table({"text": ["fig", "lime", "date"]}))
    db.finish_bulk_ingest("t")
    return db, t, written


def manifest(path):
    with open(os.path.join(path, "t", "manifest.json")) as f:
        return json.load(f)


def test_parallel_load_matches_one_thread(tmp_path, monkeypatch):
    one_db, one, one_written = bulk_load(tmp_path / "one", 1, monkeypatch)
    many_db, many, many_written = bulk_load(tmp_path / "many", 4, monkeypatch)
    assert one_written == many_written == 2 + 12 * 7 + 2 + 3

    # One segment per batch that keeps a row, named and ranged in batch order.
    a, b = manifest(tmp_path / "one"), manifest(tmp_path / "many")
    assert b["segments"] == [f"seg_{i:05d}.parquet" for i in range(1, 16)]
    ranges = [(m["min_id"], m["max_id"], m["row_count"]) for m in b["segment_meta"]]
    assert ranges[:3] == [(0, 1, 2), (2, 8, 7), (9, 15, 7)] and ranges[-2:] == [(150, 200, 2), (201, 203, 3)]
    assert (a["segments"], ranges) == (b["segments"], [(m["min_id"], m["max_id"], m["row_count"])
                                                      for m in a["segment_meta"]])

    wanted = list(range(0, 86)) + [150, 200, 201, 202, 203]
    docs = many_db.fetch_documents("t", list(range(0, 300)))
    assert sorted(docs) == wanted
    assert [docs[i]["text"] for i in (0, 1, 2, 150, 200, 201, 203)] == [
        "kiwi zero", "mango one", "kiwi kiwi b0", "plum one fifty", "pear two hundred", "fig", "date"]
    assert {i: d["text"] for i, d in one_db.fetch_documents("t", list(range(0, 300))).items()} == {
        i: d["text"] for i, d in docs.items()}
    for query in ("kiwi", "plum one", "mango b3", "lime date"):
        ra, rb = one.search(query, top_k=20).to_dict(), many.search(query, top_k=20).to_dict()
        assert (rb["id"], rb["score"]) == (ra["id"], ra["score"]) and len(rb["id"]) > 0
    assert many.count() == one.count() == many_written


def segment_files(path):
    return sorted(os.listdir(os.path.join(path, "t", "segments")))


def sidecars(path):
    return sorted(f for f in os.listdir(os.path.join(path, "t", "indexes")) if f.startswith("seg_"))


@pytest.mark.parametrize("bad", ["null text", "unwritable segment"])
def test_a_failing_batch_leaves_exactly_the_batches_before_it(tmp_path, monkeypatch, bad):
    monkeypatch.setenv("QUELMAR_INGEST_THREADS", "2")
    path = tmp_path / "db"
    db = quelmar.connect(str(path))
    t = db.table("t", create=True)
    db.begin_bulk_ingest("t")
    good = [pa.record_batch({"text": [f"kiwi batch{b} row{i}" for i in range(50)]}) for b in range(8)]
    batches = list(good)
    if bad == "null text":
        batches[3] = pa.record_batch({"text": pa.array(["fine", None], pa.string())})
        message = "missing text at row 1"
    else:
        # The fourth segment's file cannot be written: its name is taken by a directory.
        os.makedirs(path / "t" / "segments" / "seg_00004.parquet")
        message = "Is a directory"
    with pytest.raises(OSError, match=message) as raised:
        t.add_arrow(pa.Table.from_batches(batches))
    assert "150 of" in str(raised.value)
    if bad == "unwritable segment":
        os.rmdir(path / "t" / "segments" / "seg_00004.parquet")

    # Exactly the three batches before the failing one: listed, on disk, nothing else left behind.
    listed = manifest(path)["segments"]
    assert listed == ["seg_00001.parquet", "seg_00002.parquet", "seg_00003.parquet"]
    assert segment_files(path) == listed
    assert all(s.split(".")[0] in {"seg_00001", "seg_00002", "seg_00003"} for s in sidecars(path))

    # The table goes on: the next batch takes the next ids and segment, and the load finishes.
    assert t.add_arrow(pa.Table.from_batches(good[7:])) == 50
    db.finish_bulk_ingest("t")
    assert t.count() == 200
    assert sorted(db.fetch_documents("t", list(range(250)))) == list(range(200))
    assert sorted(t.search("batch7", top_k=100).to_dict()["id"]) == list(range(150, 200))
    del t, db
    again = quelmar.connect(str(path))
    assert again.table("t", create=True).count() == 200


def test_bulk_load_with_embeddings_gets_every_segment_sidecar(tmp_path):
    # The batches' BM25 sidecars are written with their segments; the finish still owes the dense ones.
    np = pytest.importorskip("numpy")
    path = tmp_path / "db"
    db = quelmar.connect(str(path))
    t = db.table("t", create=True)
    vecs = np.random.default_rng(3).standard_normal((300, 8)).astype(np.float32)
    vecs /= np.linalg.norm(vecs, axis=1, keepdims=True)
    data = pa.table({"text": [f"doc {i} {WORDS[i % 8]}" for i in range(300)],
                     "embedding": pa.FixedSizeListArray.from_arrays(pa.array(vecs.reshape(-1)), 8)})
    db.begin_bulk_ingest("t")
    assert t.add_arrow(pa.Table.from_batches(data.to_batches(max_chunksize=100))) == 300
    db.finish_bulk_ingest("t")
    for seg in ("seg_00001", "seg_00002", "seg_00003"):
        assert {f"{seg}.bm25.bin", f"{seg}.vectors.bin", f"{seg}.vectors.q.bin"} <= set(sidecars(path))
    for i in (0, 150, 299):
        assert t.search("", query_vector=vecs[i], top_k=1, strategy="dense").to_dict()["id"] == [i]


def test_ctrl_c_stops_a_bulk_add_after_the_batches_under_way(tmp_path):
    path = str(tmp_path / "db")
    out = interrupt_child(f"""
            import quelmar, pyarrow as pa
            db = quelmar.connect({path!r})
            t = db.table("t", create=True)
            db.begin_bulk_ingest("t")
            data = pa.Table.from_batches(
                [pa.record_batch({{"text": [f"doc {{b}} {{i}} kiwi" for i in range(500)]}}) for b in range(40)])
            done = 0
            print("start", flush=True)
            try:
                while True:
                    done += t.add_arrow(data)
            except KeyboardInterrupt as e:
                print(done, e, flush=True)
            db.finish_bulk_ingest("t")
        """, 3)
    done, message = out.strip().split(" ", 1)
    committed, total = [int(w) for w in message.split() if w.isdigit()]
    assert message == f"interrupted: {committed} of {total} documents were committed" and total == 20000
    assert committed % 500 == 0
    # Ids stay dense: the rows of the interrupted call follow the earlier ones without a gap.
    n = int(done) + committed
    db = quelmar.connect(path)
    assert db.table("t", create=True).count() == n
    assert sorted(db.fetch_documents("t", [0, n - 1, n, n + 1])) == [0, n - 1]


def test_bulk_batches_never_take_a_deleted_id(tmp_path, monkeypatch):
    # A merge killed between dropping the rows of deleted ids and purging their tombstones leaves the tail
    # id 2 tombstoned beyond the stored rows; the batches of a bulk load hand out ids after it.
    monkeypatch.setenv("QUELMAR_INGEST_THREADS", "2")
    path = tmp_path / "db"
    db = quelmar.connect(str(path))
    t = db.table("t", create=True)
    assert t.add(["first zero", "first one", "first two"]) == 3
    assert t.delete([2]) == 1
    indexes = path / "t" / "indexes"
    saved = (indexes / "tombstones.bin").read_bytes()
    db.sql("COMPACT TABLE t FULL")
    (indexes / "tombstones.bin").write_bytes(saved)
    del db, t
    db = quelmar.connect(str(path))
    t = db.table("t", create=True)
    db.begin_bulk_ingest("t")
    batches = [pa.record_batch({"text": [f"bulk {b} {i}" for i in range(2)]}) for b in range(3)]
    assert t.add_arrow(pa.Table.from_batches(batches)) == 6
    db.finish_bulk_ingest("t")
    docs = db.fetch_documents("t", list(range(12)))
    assert {i: d["text"] for i, d in docs.items()} == {
        0: "first zero", 1: "first one", 3: "bulk 0 0", 4: "bulk 0 1", 5: "bulk 1 0", 6: "bulk 1 1",
        7: "bulk 2 0", 8: "bulk 2 1"}
    assert t.count() == 8
