"""Adds go to the table's documents log first: one fsync per add (shared by threads adding together) in
"full" durability, none in "normal" and "off"; a killed process loses no acknowledged add; checkpoints
write the logged documents into segments."""
import gc
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import quelmar
from _helpers import ids_of, reopen

SYNCS = ("fsync", "fdatasync")


def _strace_works():
    if shutil.which("strace") is None:
        return False
    return subprocess.run(["strace", "-f", "-o", os.devnull, "true"], capture_output=True).returncode == 0


needs_strace = pytest.mark.skipif(not _strace_works(), reason="strace is missing or may not trace here")

# The child marks the window to count with stat() calls of paths that do not exist.
BEGIN, END = "/nonexistent-quelmar-begin", "/nonexistent-quelmar-end"

ADDS = """
    import os, sys, threading, quelmar
    path, durability, threads, each = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    db = quelmar.connect(path, durability=durability)
    t = db.table("t", create=True)
    t.add([{"text": f"seed {i}"} for i in range(200)])
    def adds(k):
        for i in range(each):
            t.add([{"text": f"doc {k} {i}"}])
    os.path.exists(BEGIN)
    workers = [threading.Thread(target=adds, args=(k,)) for k in range(threads)]
    for w in workers: w.start()
    for w in workers: w.join()
    os.path.exists(END)
    print(t.count(), flush=True)
    os._exit(0)
"""


def _syncs_in_window(tmp_path, durability, threads, each):
    """fsync-family calls between the markers, and the row count the child printed."""
    trace = str(tmp_path / "trace")
    code = f"BEGIN, END = {BEGIN!r}, {END!r}\n" + textwrap.dedent(ADDS)
    done = subprocess.run(["strace", "-f", "-e", "trace=fsync,fdatasync,newfstatat,stat", "-o", trace,
                           sys.executable, "-c", code, str(tmp_path / "db"), durability, str(threads), str(each)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    counting, syncs = False, 0
    with open(trace) as f:
        for line in f:
            if BEGIN in line:
                counting = True
            elif END in line:
                counting = False
            elif counting and any(f" {name}(" in line or line.startswith(f"{name}(") for name in SYNCS):
                syncs += 1
    return syncs, int(done.stdout.strip())


@needs_strace
@pytest.mark.parametrize("durability,per_add", [("full", 1), ("normal", 0), ("off", 0)])
def test_fsyncs_per_one_document_add(tmp_path, durability, per_add):
    syncs, count = _syncs_in_window(tmp_path, durability, threads=1, each=20)
    assert count == 220
    assert syncs == 20 * per_add


@needs_strace
def test_threads_adding_together_share_fsyncs(tmp_path):
    syncs, count = _syncs_in_window(tmp_path, "full", threads=8, each=25)
    assert count == 400
    assert 0 < syncs < 200


KILLED = """
    import sys, quelmar
    path, durability = sys.argv[1], sys.argv[2]
    db = quelmar.connect(path, durability=durability)
    t = db.table("t", create=True)
    for i in range(100000):
        t.add([{"text": f"key{i} body", "key": f"key{i}"}])
        print(f"key{i}", flush=True)
"""


@pytest.mark.parametrize("durability", ["full", "normal", "off"])
def test_a_killed_process_loses_no_acknowledged_add(tmp_path, durability):
    path = str(tmp_path / "db")
    env = dict(os.environ, QUELMAR_FLUSH_DOCS="25")  # kills land between and during checkpoints too
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(KILLED), path, durability],
                             stdout=subprocess.PIPE, text=True, env=env)
    acked = []
    try:
        while len(acked) < 120:
            line = child.stdout.readline()
            assert line, "the child ended before the kill"
            acked.append(line.strip())
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    db = quelmar.connect(path)
    t = db.table("t")
    rows = db.sql("SELECT id, key FROM t LIMIT 1000000").to_dict()
    keys = list(rows["key"])
    assert len(keys) == len(set(keys)), "a document is stored twice"
    assert set(acked) <= set(keys)
    assert t.count() == len(keys)
    for key in (acked[0], acked[60], acked[-1]):
        assert len(ids_of(t.search(key, top_k=3, strategy="bm25"))) == 1


def _segments(path, table="t"):
    return sorted(glob.glob(os.path.join(path, table, "segments", "*.parquet")))


def _logged_bytes(path, table="t"):
    log = os.path.join(path, table, "wal", "docs.log")
    return os.path.getsize(log) if os.path.exists(log) else 0


def test_checkpoint_writes_logged_documents_and_reopen_finds_them(tmp_path):
    path = str(tmp_path / "db")
    db = quelmar.connect(path)
    t = db.table("t", create=True)
    for i in range(30):
        t.add([{"text": f"doc {i} {'zebra' if i % 10 == 0 else ''}"}])
    assert _segments(path) == []  # only in the log, yet searchable and counted
    assert sorted(ids_of(t.search("zebra", top_k=5))) == [0, 10, 20]
    assert t.count() == 30
    db.checkpoint()
    assert len(_segments(path)) == 1
    assert _logged_bytes(path) == 8  # the header only
    with open(os.path.join(path, "t", "manifest.json")) as f:
        assert json.load(f)["log_seq"] == 30
    t.add([{"text": "after the checkpoint zebra"}])
    del t, db
    db = reopen(path)
    t = db.table("t")
    assert t.count() == 31
    assert sorted(ids_of(t.search("zebra", top_k=5))) == [0, 10, 20, 30]


def test_unflushed_documents_past_the_threshold_are_written_in_the_background(tmp_path):
    path = str(tmp_path / "db")
    code = textwrap.dedent("""
        import os, sys, time, glob, quelmar
        db = quelmar.connect(sys.argv[1])
        t = db.table("t", create=True)
        for i in range(60):
            t.add([{"text": f"doc {i}"}])
        deadline = time.time() + 30
        while not glob.glob(os.path.join(sys.argv[1], "t", "segments", "*.parquet")) and time.time() < deadline:
            time.sleep(0.05)
        print(len(glob.glob(os.path.join(sys.argv[1], "t", "segments", "*.parquet"))), t.count(), flush=True)
        os._exit(0)
    """)
    done = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, QUELMAR_FLUSH_DOCS="50"))
    assert done.returncode == 0, done.stderr
    segments, count = map(int, done.stdout.split())
    assert segments >= 1 and count == 60
    db = quelmar.connect(path)
    assert db.table("t").count() == 60


def test_deletes_and_upserts_of_documents_only_in_the_log(tmp_path):
    path = str(tmp_path / "db")
    db = quelmar.connect(path)
    t = db.table("t", create=True)
    t.add([{"text": f"doc {i} zebra", "key": f"k{i}"} for i in range(5)])
    assert t.delete([1, 3]) == 2
    t.upsert([{"text": "doc 4 rewritten", "key": "k4"}], key="key")
    assert t.count() == 3
    assert sorted(ids_of(t.search("zebra", top_k=10))) == [0, 2]
    del t, db
    db = reopen(path)
    t = db.table("t")
    assert t.count() == 3
    assert sorted(ids_of(t.search("zebra", top_k=10))) == [0, 2]
    assert len(ids_of(t.search("rewritten", top_k=10))) == 1


def test_durability_setting(tmp_path):
    path = str(tmp_path / "db")
    db = quelmar.connect(path)
    assert db.durability == "full"
    db.durability = "off"
    assert db.durability == "off"
    same = quelmar.connect(path, durability="normal")  # one setting for the process's handles
    assert db.durability == same.durability == "normal"
    for bad, kind in [("fast", ValueError), ("", ValueError), ("FULL", ValueError), (1, TypeError)]:
        with pytest.raises(kind, match="durability"):
            quelmar.connect(path, durability=bad)
        with pytest.raises(kind, match="durability"):
            db.durability = bad
    with pytest.raises(ValueError, match='"full", "normal" or "off"'):
        quelmar.connect(path, durability="fast")
    assert db.durability == "normal"
