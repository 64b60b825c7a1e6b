"""`quelmar ingest` tells the truth about itself: files are checked before anything is stored, every
phase shows progress, Ctrl-C is answered and says what is committed, and a second run loads the rest."""
import json
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pyarrow as pa
import pyarrow.csv as pcsv
import pyarrow.parquet as pq
import pytest

import quelmar

DIM = 16


def quelmar_cmd(*args):
    return subprocess.run([sys.executable, "-m", "quelmar", *map(str, args)], capture_output=True, text=True,
                          timeout=300)


def rows(n, start=0, dim=DIM):
    vectors = np.random.default_rng(start).standard_normal((n, dim), dtype=np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)  # unit length: a row is its own best match
    return [{"body": f"document {i} about {'rust' if i % 2 else 'python'}", "n": i, "vec": vectors[i - start].tolist()}
            for i in range(start, start + n)]


def write_jsonl(path, records):
    path.write_text("".join(json.dumps(r) + "\n" for r in records))
    return path


def write_parquet(path, records):
    pq.write_table(pa.Table.from_pylist(records), path)
    return path


def write_csv(path, records, drop=()):
    table = [{k: (json.dumps(v) if k == "vec" else v) for k, v in r.items() if k not in drop} for r in records]
    pcsv.write_csv(pa.Table.from_pylist(table), path)
    return path


def stored_texts(db, table):
    """Every stored text (ids are handed out from 0 on, so a window past the count holds them all)."""
    with quelmar.connect(db) as d:
        n = d.table(table).count()
        return [doc["text"] for doc in d.fetch_documents(table, list(range(n + 1000))).values()]


BUILD_STEPS = ["segment indexes", "documents into memory", "text index and vector graphs", "table indexes"]


def test_a_healthy_bulk_load_shows_its_steps_and_no_rebuild(tmp_path):
    src = write_parquet(tmp_path / "in.parquet", rows(2000))
    run = quelmar_cmd("ingest", tmp_path / "db", "t", src, "--text", "body", "--embedding", "vec", "--bulk",
                      "--batch-size", "500")
    assert run.returncode == 0, run.stderr
    assert "rebuilding" not in run.stderr
    # A line ends each step, the short ones too; none shows twice or out of order.
    finished = [line.split(":")[0] for line in run.stderr.splitlines() if line.endswith(", done")]
    assert finished == ["ingest t", *BUILD_STEPS], run.stderr
    graph = [line for line in run.stderr.splitlines() if line.startswith("text index and vector graphs: ")]
    assert graph[-1].startswith("text index and vector graphs: 4000/4000 docs (100%)"), run.stderr
    assert run.stdout.strip() == "ingested 2000 rows into t from 1 file"
    again = quelmar_cmd("ingest", "resume", tmp_path / "db", "t")
    assert again.returncode == 0 and again.stdout.strip() == "table t is ready: nothing to resume", again.stderr
    assert again.stderr == ""


def _good(tmp_path):
    return write_jsonl(tmp_path / "good.jsonl", rows(5))


def _bad_json(tmp_path):
    path = tmp_path / "broken.jsonl"
    lines = [json.dumps(r) for r in rows(4)]
    lines[2] = '{"body": "cut off", "n": '
    path.write_text("\n".join(lines) + "\n")
    return path


def _csv_extra_field(tmp_path):
    path = write_csv(tmp_path / "fields.csv", rows(3), drop=("vec",))
    text = path.read_text().splitlines()
    text[2] += ",surplus"
    path.write_text("\n".join(text) + "\n")
    return path


def _null_text(tmp_path):
    records = rows(6)
    records[3]["body"] = None
    return write_parquet(tmp_path / "holes.parquet", records)


def _short_vector(tmp_path):
    records = rows(4)
    records[1]["vec"] = [0.5, 0.5]
    return write_jsonl(tmp_path / "short.jsonl", records)


def _not_parquet(tmp_path):
    path = tmp_path / "fake.parquet"
    path.write_bytes(b"not a parquet file at all")
    return path


@pytest.mark.parametrize("second, args, expected", [
    (lambda p: write_csv(p / "plain.csv", rows(3), drop=("vec",)), ["--embedding", "vec"],
     "plain.csv: no embedding column 'vec' (columns: body, n); give --embedding"),
    (_bad_json, [], "broken.jsonl: row 3: JSON parse error"),
    (_csv_extra_field, [], "fields.csv: row 2: CSV parse error: Expected 2 columns, got 3"),
    (_null_text, [], "holes.parquet: row 4: no text in column 'body'"),
    (_short_vector, ["--embedding", "vec"], "short.jsonl: row 2: embedding of 2 numbers, but "),
    (_not_parquet, [], "fake.parquet: "),
    (lambda p: p / "absent.csv", [], "no such file: "),
], ids=["csv-without-embeddings", "broken-json", "csv-extra-field", "null-text", "short-embedding", "not-parquet",
        "missing"])
def test_every_file_is_checked_before_the_first_commit(tmp_path, second, args, expected):
    bad = second(tmp_path)
    db = tmp_path / "db"
    run = quelmar_cmd("ingest", db, "t", _good(tmp_path), bad, "--text", "body", *args)
    assert run.returncode == 1 and "Traceback" not in run.stderr
    assert expected in run.stderr and str(bad) in run.stderr, run.stderr
    with quelmar.connect(db) as d:
        assert "t" not in d.list_tables()  # not even the good first file was stored


def _interrupt_when(command, marker):
    """Runs the command in a session of its own, sends Ctrl-C (SIGINT to its process group) once `marker`
    shows on stderr, and returns (exit status, stderr, seconds from the signal to the exit)."""
    proc = subprocess.Popen([sys.executable, "-m", "quelmar", *map(str, command)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True,
                            # A background job may start with SIGINT ignored; the command must see it.
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    # A command that hangs is killed, so that the test fails instead of waiting for ever.
    guard = threading.Timer(120, proc.kill)
    guard.start()
    seen = []
    try:
        for line in proc.stderr:
            seen.append(line)
            if marker in line:
                break
        sent = time.monotonic()
        os.killpg(proc.pid, signal.SIGINT)
        rest = proc.stderr.read()  # through the same buffer as the lines above
        proc.wait()
        return proc.returncode, "".join(seen) + rest, time.monotonic() - sent
    finally:
        guard.cancel()
        proc.stdout.close()
        proc.stderr.close()


INTERRUPTS = [
    # (phase, bulk, how the rest is loaded)
    ("load", False, "again"),
    ("load", True, "resume"),
    ("build", True, "again"),
    ("build", True, "resume"),
]


@pytest.mark.parametrize("phase, bulk, rerun", INTERRUPTS, ids=["-".join(map(str, c)) for c in INTERRUPTS])
def test_ctrl_c_reports_what_is_committed_and_a_rerun_loads_the_rest(tmp_path, phase, bulk, rerun):
    n = 4000
    files = [write_jsonl(tmp_path / "a.jsonl", rows(n // 2)), write_parquet(tmp_path / "b.parquet", rows(n // 2, n // 2))]
    db = tmp_path / "db"
    command = ["ingest", db, "t", *files, "--text", "body", "--embedding", "vec", "--batch-size", "40",
               *(["--bulk"] if bulk else [])]
    marker = "ingest t: " if phase == "load" else "text index and vector graphs: "
    code, err, _ = _interrupt_when(command, marker)
    if code == 0:
        pytest.skip("the ingest finished before the signal arrived")
    assert code == 130 and "Traceback" not in err, err
    last = err.strip().splitlines()[-1]
    assert last.startswith("quelmar: interrupted: ") and "committed" in last, err
    if phase == "build":
        assert "all rows are committed (a.jsonl all 2000, b.parquet all 2000)" in last
    else:
        committed = int(last.split("interrupted: ")[1].split(" row")[0])
        assert 0 < committed < n and f"ingest resume {db} t" in last
        assert len(stored_texts(db, "t")) == committed

    again = quelmar_cmd(*command) if rerun == "again" else quelmar_cmd("ingest", "resume", db, "t")
    assert again.returncode == 0, again.stderr
    if phase == "load":
        assert "continuing an interrupted ingest: " in again.stderr
    texts = stored_texts(db, "t")
    assert len(texts) == n and len(set(texts)) == n
    with quelmar.connect(db) as d:
        status = d.index_build_status("t")
        assert status is None or status.state == "ready"
        query = rows(n // 2)[1234]["vec"]  # the 1235th row of the first file
        assert d.table("t").search("", query_vector=query, strategy="dense", top_k=1).to_dict()["id"] == [1234]


def test_an_unfinished_ingest_of_other_files_is_named(tmp_path):
    db = tmp_path / "db"
    first = write_jsonl(tmp_path / "first.jsonl", rows(3000))
    code, err, _ = _interrupt_when(["ingest", db, "t", first, "--text", "body", "--batch-size", "20"], "ingest t: ")
    if code == 0:
        pytest.skip("the ingest finished before the signal arrived")
    other = write_jsonl(tmp_path / "other.jsonl", rows(2, 5000))
    refused = quelmar_cmd("ingest", db, "t", other, "--text", "body")
    assert refused.returncode == 1
    assert f"table t has an unfinished ingest of {first}" in refused.stderr and "--restart" in refused.stderr
    before = len(stored_texts(db, "t"))
    restarted = quelmar_cmd("ingest", db, "t", other, "--text", "body", "--restart", "--no-progress")
    assert restarted.returncode == 0, restarted.stderr
    assert len(stored_texts(db, "t")) == before + 2
    nothing = quelmar_cmd("ingest", "resume", db, "t")
    assert nothing.stdout.strip() == "table t is ready: nothing to resume"
