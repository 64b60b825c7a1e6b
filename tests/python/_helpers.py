"""Small helpers shared by the Python tests (imported as a plain module from this folder)."""
import contextlib
import gc
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import quelmar


def ids_of(results):
    """The ids of a result page, in order."""
    return list(results.to_dict()["id"])


def reopen(path):
    """A new connection after the old handles were dropped, so the database is read back from disk."""
    gc.collect()
    return quelmar.connect(path)


def table_of_texts(path, tokenizer, texts, kind):
    """A table "t" under `tokenizer` holding `texts` (ids 0..), as (db, table). kind: "memory" (added, the
    connection kept), "reopened" (added, then read back from disk), "bulk" (a bulk load, read back) or "sql"
    (created by CREATE TABLE, added, read back)."""
    import pyarrow as pa

    db = quelmar.connect(path)
    if kind == "sql":
        assert db.sql(f"CREATE TABLE t WITH (tokenizer = '{tokenizer}')").startswith("ok")
        t = db.table("t", create=True)
    else:
        t = db.create_table("t", tokenizer=tokenizer)
    if kind == "bulk":
        db.begin_bulk_ingest("t")
        t.add_arrow(pa.table({"text": texts}))
        db.finish_bulk_ingest("t")
    else:
        assert t.add([{"text": d} for d in texts]) == len(texts)
    if kind != "memory":
        del t, db
        db = reopen(path)
    return db, db.table("t", create=True)


def interrupt_child(code, delay):
    """Runs `code` in a new interpreter, sends it SIGINT `delay` seconds after it prints "start", and returns
    what it printed after that. A child that does not end is killed, so a failing run leaves nothing behind."""
    # Started from a background job, SIGINT arrives ignored and Python would install no handler.
    prelude = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"
    child = subprocess.Popen([sys.executable, "-c", prelude + textwrap.dedent(code)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "start"
        time.sleep(delay)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=300)
        return out
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


@contextlib.contextmanager
def tmpfs(mount, size):
    """A tmpfs of `size` ("3m") mounted at the directory `mount` for the block; the test is skipped where
    this process may not mount."""
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(mount)], capture_output=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.decode().strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)
