import json
import os
import subprocess
import sys
from pathlib import Path

import pyarrow as pa
import pyarrow.csv as pcsv
import pyarrow.parquet as pq
import pytest

import quelmar


def quelmar_cmd(*args, stdin=None, cmd=None):
    command = cmd or [sys.executable, "-m", "quelmar"]
    return subprocess.run([*command, *map(str, args)], input=stdin, capture_output=True, text=True, timeout=300)


@pytest.fixture
def db_path(tmp_path):
    path = tmp_path / "db"
    with quelmar.connect(path) as db:
        t = db.create_table("docs", schema={"year": "int"})
        t.add([{"text": "rust is fast", "year": 2015, "lang": "en"},
               {"text": "python is friendly", "year": 1991, "lang": "en"},
               {"text": "rust et python", "year": 2020, "lang": "fr"}])
    return path


@pytest.mark.parametrize("sub", [[], ["sql"], ["ingest"], ["ingest", "resume"], ["info"]])
def test_help(sub):
    run = quelmar_cmd(*sub, "--help")
    assert run.returncode == 0 and "usage: quelmar" in run.stdout


def test_sql_one_shot(db_path):
    run = quelmar_cmd("sql", db_path, "SELECT id, year, lang FROM docs SPARSE SEARCH text BM25('rust') "
                                      "ORDER BY id ASC LIMIT 5")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "id  year  lang",
        "--  ----  ----",
        " 0  2015  en",
        " 2  2020  fr",
        "(2 rows)",
    ]
    bad = quelmar_cmd("sql", db_path, "SELECT id FROM docs WHERE")
    assert bad.returncode == 1 and bad.stderr.startswith("Error: ") and "Traceback" not in bad.stderr


def test_sql_writes_and_explain(db_path):
    for statement, out in [
        ("UPDATE docs SET lang = 'de' WHERE year > 2000", "ok: updated 2 rows in docs"),
        ("ALTER TABLE docs ADD COLUMN stars int", "ok: added column stars int to docs"),
        ("DELETE FROM docs WHERE lang = 'de' AND id > 3", "ok: deleted 1 rows from docs"),
        # The plan prints whole, not cut to a table cell.
        ("EXPLAIN SELECT id FROM docs WHERE year > 1",
         "TableScan(table=docs mode=full where=true order_by=none distinct=false limit=all offset=0)"),
    ]:
        run = quelmar_cmd("sql", db_path, statement)
        assert run.returncode == 0 and run.stdout.strip() == out, run.stderr
    bad = quelmar_cmd("sql", db_path, "UPDATE docs SET year = 'x'")
    assert bad.returncode == 1 and "does not fit column year of type int" in bad.stderr
    run = quelmar_cmd("sql", db_path, "SELECT id, lang, stars FROM docs")
    assert run.stdout.splitlines() == ["id  lang  stars", "--  ----  -----", " 1  en", " 3  de", "(2 rows)"]


def test_sql_scripted_shell(db_path):
    script = "\n".join([
        ".tables",
        "SELECT year, COUNT(*)",
        "  FROM docs GROUP BY year;",
        ".schema docs",
        ".timer on",
        "SELECT id FROM docs SPARSE SEARCH text BM25('python') ORDER BY id ASC LIMIT 5;",
        ".timer off",
        "SELECT id FROM docs WHERE;",
        ".bogus",
        "DELETE FROM docs WHERE id = 1;",
        "SELECT id FROM docs SPARSE SEARCH text BM25('python') LIMIT 5;",
    ]) + "\n"
    run = quelmar_cmd("sql", db_path, stdin=script)
    out = run.stdout.splitlines()
    assert out[0] == "docs"
    assert out[1].split() == ["year", "count"] and "(3 rows)" in out
    assert "CREATE TABLE docs (year int) USING TEXT" in out
    timed = [i for i, line in enumerate(out) if line.startswith("Run Time: ")]
    assert len(timed) == 1 and out[timed[0] - 5:timed[0]] == ["id", "--", " 1", " 2", "(2 rows)"]
    assert out[-1] == "(1 row)" and out[-2] == " 2"
    errors = run.stderr.splitlines()
    assert len(errors) == 2 and errors[0].startswith("Error: ") and "unknown command .bogus" in errors[1]
    assert "Traceback" not in run.stderr
    assert run.returncode == 1  # a scripted session reports that a statement failed


def write_inputs(tmp_path):
    rows = [{"body": f"document number {i} about {'rust' if i % 2 else 'python'}", "n": i,
             "flag": i % 3 == 0, "tags": ["a", str(i)], "vec": [float(i), 1.0, 0.0]} for i in range(12)]
    jsonl = tmp_path / "in.jsonl"
    jsonl.write_text("".join(json.dumps(r) + "\n" for r in rows[:4]))
    table = pa.Table.from_pylist(rows[4:8])
    pq.write_table(table, tmp_path / "in.parquet")
    csv_rows = [{"body": r["body"], "n": r["n"], "vec": json.dumps(r["vec"])} for r in rows[8:]]
    pcsv.write_csv(pa.Table.from_pylist(csv_rows), tmp_path / "in.csv")
    return [jsonl, tmp_path / "in.parquet", tmp_path / "in.csv"]


@pytest.mark.parametrize("bulk", [False, True])
def test_ingest_three_formats(tmp_path, bulk):
    files = write_inputs(tmp_path)
    db = tmp_path / "db"
    args = ["ingest", db, "items", *files, "--text", "body", "--embedding", "vec", "--batch-size", "3"]
    run = quelmar_cmd(*args, *(["--bulk"] if bulk else []))
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "ingested 12 rows into items from 3 files"
    # Not a terminal: plain progress lines; the files are read through before the load, so the total is known.
    progress = [line for line in run.stderr.splitlines() if line.startswith("ingest items: ")]
    assert progress[-1].startswith("ingest items: 12/12 rows (100%)") and progress[-1].endswith(", done")
    with quelmar.connect(db) as d:
        t = d.table("items", create=True)
        assert t.count() == 12
        assert d.bulk_ingest_active("items") is False
        meta = {doc["text"]: doc["metadata"] for doc in d.fetch_documents("items", list(range(12))).values()}
        assert meta["document number 0 about python"] == {"n": 0, "flag": 1, "tags": ["a", "0"]}
        assert meta["document number 9 about rust"] == {"n": 9}
        hits = t.search("rust", strategy="bm25", top_k=20).to_dict()["id"]
        assert len(hits) == 6
        if not bulk:  # a bulk load builds no vector index yet
            best = t.search("x", query_vector=[1.0, 0.0, 0.0], strategy="dense", top_k=1).to_dict()["id"]
            assert d.fetch_documents("items", best)[best[0]]["text"].startswith("document number 11")


def test_ingest_resume_and_errors(tmp_path):
    files = write_inputs(tmp_path)
    db = tmp_path / "db"
    assert quelmar_cmd("ingest", db, "items", files[0], "--text", "body", "--bulk", "--no-progress").returncode == 0
    run = quelmar_cmd("ingest", "resume", db, "items")
    assert run.returncode == 0 and run.stdout.strip() == "table items is ready: nothing to resume", run.stderr

    missing = quelmar_cmd("ingest", db, "items", files[0])
    assert missing.returncode == 1 and "no text column 'text'" in missing.stderr and "Traceback" not in missing.stderr
    unknown = quelmar_cmd("ingest", "resume", db, "nope")
    assert unknown.returncode == 1 and "no table 'nope'" in unknown.stderr

    alias = Path(sys.executable).parent / "quelmar-ingest"
    if alias.exists():
        run = quelmar_cmd("resume", db, "items", cmd=[str(alias)])
        assert run.returncode == 0 and "ready" in run.stdout
        assert quelmar_cmd("--help", cmd=[str(alias)]).stdout.startswith("usage: quelmar ingest")


def test_info(db_path):
    run = quelmar_cmd("info", db_path)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].startswith(f"database {os.path.abspath(db_path)}: 1 table,")
    assert lines[1].split() == ["table", "rows", "segments", "indexes", "build", "size"]
    assert lines[3].split()[:2] == ["docs", "3"]

    one = quelmar_cmd("info", db_path, "docs")
    fields = dict(line.split(":", 1) for line in one.stdout.splitlines())
    assert fields["rows"].strip() == "3" and fields["build"].strip() == "-"
    assert fields["schema"].strip() == "CREATE TABLE docs (year int) USING TEXT"
    assert quelmar_cmd("info", db_path, "nope").returncode == 1
    assert quelmar_cmd("info", db_path.parent / "absent").returncode == 1


def run_in_terminal(args, keystrokes, env_extra):
    """Runs the command with a pseudo-terminal as stdin/stdout/stderr, typing `keystrokes` line by line
    once it prompts; returns everything it wrote."""
    import pty
    import select

    import fcntl
    import struct
    import termios

    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    env = {**os.environ, **env_extra, "TERM": "dumb"}
    proc = subprocess.Popen([sys.executable, "-m", "quelmar", *map(str, args)], stdin=slave, stdout=slave,
                            stderr=slave, env=env, close_fds=True)
    os.close(slave)
    out = b""
    pending = list(keystrokes)
    sent = 0
    try:
        while True:
            ready, _, _ = select.select([master], [], [], 60)
            if not ready:
                break
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal closed: the command ended
                break
            if not chunk:
                break
            out += chunk
            # One line per prompt shown (a prompt may arrive split over reads).
            prompts = out.count(b"quelmar>") + out.count(b"...>")
            if pending and prompts > sent:
                os.write(master, pending.pop(0).encode() + b"\n")
                sent += 1
    finally:
        os.close(master)
        proc.wait(timeout=60)
    return proc.returncode, out.decode(errors="replace").replace("\r\n", "\n")


def test_interactive_shell_has_prompts_and_history(db_path, tmp_path):
    history = tmp_path / "history"
    code, out = run_in_terminal(
        ["sql", db_path],
        ["SELECT id FROM docs", "SPARSE SEARCH text BM25('rust') ORDER BY id ASC LIMIT 5;", "SELEC broken WHERE;",
         ".quit"],
        {"QUELMAR_HISTORY": str(history)},
    )
    assert code == 0, out
    assert "quelmar> " in out and "   ...> " in out
    assert "(2 rows)" in out and "Traceback" not in out
    assert "SPARSE SEARCH text BM25('rust')" in history.read_text()


def test_ingest_on_a_terminal_shows_a_bar(tmp_path):
    pytest.importorskip("tqdm")
    files = write_inputs(tmp_path)
    code, out = run_in_terminal(["ingest", tmp_path / "db", "items", files[1], "--text", "body"], [], {})
    assert code == 0, out
    assert "ingest items: 100%" in out and "rows/s" in out and "4/4" in out


def test_bulk_ingest_keeps_ids_of_an_id_column(tmp_path):
    src = tmp_path / "ids.jsonl"
    src.write_text("".join(json.dumps({"id": i, "text": f"doc {i}", "n": i}) + "\n" for i in (10, 20, 30)))
    db = tmp_path / "db"
    run = quelmar_cmd("ingest", db, "t", src, "--bulk", "--no-progress", "--format", "jsonl")
    assert run.returncode == 0, run.stderr
    with quelmar.connect(db) as d:
        assert sorted(d.fetch_documents("t", [10, 20, 30, 0])) == [10, 20, 30]
        assert d.fetch_documents("t", [10])[10]["metadata"] == {"n": 10}  # the id column is no metadata
