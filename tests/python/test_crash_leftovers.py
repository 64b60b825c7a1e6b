"""What crashes and failed writes leave in a database directory is ignored or cleared, never read as data."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import quelmar


def make_db(path, texts=("alpha zebra", "beta zebra", "gamma zebra", "delta zebra")):
    with quelmar.connect(path) as db:
        db.table("t", create=True).add(list(texts))
        db.sql("CREATE MATERIALIZED VIEW real_view AS SELECT id FROM t SPARSE SEARCH text BM25('zebra') LIMIT 2")


def test_a_view_directory_without_its_data_file_is_no_view_and_goes_at_the_next_view_write(tmp_path):
    path = tmp_path / "db"
    make_db(path)
    ghost = path / "_views" / "ghost"
    ghost.mkdir()
    (ghost / "data.json.tmp").write_text('{"query": "SEL')  # a staging file the crash left
    with quelmar.connect(path) as db:
        assert "ghost" not in db.list_tables()
        shown = db.sql("SHOW MATERIALIZED VIEWS")
        assert "ghost" not in str(shown) and "real_view" in str(shown)
        with pytest.raises(ValueError, match="unknown table ghost"):
            db.sql("SELECT id FROM ghost LIMIT 1")
        db.sql("CREATE MATERIALIZED VIEW second AS SELECT id FROM t SPARSE SEARCH text BM25('alpha') LIMIT 1")
    assert not ghost.exists()
    assert (path / "_views" / "real_view" / "data.json").exists()


def test_a_flush_log_listing_copies_of_a_segment_replays_each_document_once(tmp_path, capfd):
    path = tmp_path / "db"
    make_db(path)
    segments = path / "t" / "segments"
    (listed,) = [f for f in os.listdir(segments) if f.endswith(".parquet")]
    copies = ["seg_00007.parquet", "seg_00008.parquet"]
    with open(path / "t" / "wal" / "flush.jsonl", "a") as log:
        for name in copies:
            shutil.copy(segments / listed, segments / name)
            log.write(json.dumps({"segment": name, "since_id": 0, "doc_count": 4}) + "\n")
    capfd.readouterr()
    with quelmar.connect(path) as db:
        t = db.table("t")
        assert t.count() == 4
        assert sorted(r["id"] for r in t.search("zebra", top_k=20)) == [0, 1, 2, 3]
        assert db.sql("SELECT COUNT(*) FROM t").to_dict()["count"] == [4]
    err = capfd.readouterr().err
    assert all(err.count(f"segment {name}") == 1 for name in copies), err
    with quelmar.connect(path) as db:  # reported once: the second open has nothing to say
        assert db.table("t").count() == 4
    assert "already holds" not in capfd.readouterr().err
    assert not any((segments / name).exists() for name in copies)


def test_a_table_directory_that_leads_outside_the_database_is_refused(tmp_path):
    path = tmp_path / "db"
    make_db(path)
    outside = tmp_path / "outside"
    shutil.move(str(path / "t"), outside)
    os.symlink(outside, path / "t")
    before = sorted(os.listdir(outside / "segments"))
    with quelmar.connect(path) as db:
        for call in (lambda: db.table("t").add(["written outside"]), lambda: db.table("t").count(),
                     lambda: db.sql("DELETE FROM t WHERE id = 1")):
            with pytest.raises(OSError, match="leads outside the database directory"):
                call()
    assert sorted(os.listdir(outside / "segments")) == before


def test_orphans_older_than_the_manifest_are_removed_at_open(tmp_path):
    path = tmp_path / "db"
    make_db(path)
    table = path / "t"
    stray = [table / "segments" / "seg_00099.parquet", table / "indexes" / "seg_00099.bm25.bin",
             table / "manifest.json.tmp", table / "segments" / "seg_00001.parquet.tmp"]
    for f in stray:
        f.write_bytes(b"partial")
        os.utime(f, (1, 1))
    fresh = table / "segments" / "seg_00100.parquet"  # newer than the manifest: perhaps a write under way
    fresh.write_bytes(b"partial")
    with quelmar.connect(path) as db:
        assert db.table("t").count() == 4
    assert [f for f in stray if f.exists()] == []
    assert fresh.exists()


DAMAGED_STDERR = """
import quelmar, sys
db = quelmar.connect(sys.argv[1])
try:
    db.table("t").count()
except OSError as e:
    print(type(e).__name__)
"""


def test_diagnostics_on_stderr_are_valid_utf8(tmp_path):
    path = tmp_path / "db"
    make_db(path)
    with open(path / "t" / "manifest.json", "wb") as f:
        f.write(b'{"schema_version": \xff\xfe\x80 not json\n')
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(DAMAGED_STDERR), str(path)], capture_output=True,
                          timeout=120)
    assert done.stdout.decode().strip() == "OSError"
    err = done.stderr.decode("utf-8")  # raises on any byte that is not UTF-8
    assert "table t is damaged" in err and "\\xff" in err
    assert len(err.strip().splitlines()) == 1


HEALTHY_RUN = """
import os, signal, sys
import numpy as np, pyarrow as pa, quelmar
path, how = sys.argv[1], sys.argv[2]
vectors = np.random.default_rng(3).random((600, 8), dtype=np.float32)
db = quelmar.connect(path)
if how == "bulk":
    db.begin_bulk_ingest("t")
    db.table("t", create=True).add_arrow(pa.table({"text": [f"doc {i}" for i in range(600)],
                                                   "embedding": pa.array(list(vectors), pa.list_(pa.float32()))}))
    db.finish_bulk_ingest("t")
    db.close()
else:
    t = db.table("t", create=True)
    for i in range(0, 600, 200):
        t.add([{"text": f"doc {j}", "embedding": vectors[j]} for j in range(i, i + 200)])
    os.kill(os.getpid(), signal.SIGKILL)  # the table-wide files adds defer are never written
"""


@pytest.mark.parametrize("how", ["bulk", "adds killed before close"])
def test_a_healthy_run_reports_no_rebuilt_file(tmp_path, how):
    path = str(tmp_path / "db")
    first = subprocess.run([sys.executable, "-c", textwrap.dedent(HEALTHY_RUN), path, how.split()[0]],
                           capture_output=True, text=True, timeout=300)
    assert "rebuilding" not in first.stderr, first.stderr
    reopen = subprocess.run([sys.executable, "-c", "import quelmar, sys; t = quelmar.connect(sys.argv[1]).table('t');"
                             "print(t.count(), len(t.search('doc', query_vector=[0.5] * 8, top_k=5)))", path],
                            capture_output=True, text=True, timeout=300)
    assert reopen.stdout.split() == ["600", "5"], reopen.stderr
    assert "rebuilding" not in reopen.stderr, reopen.stderr
