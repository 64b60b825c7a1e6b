"""A database and the processes around it: fork after connect, storage that cannot be written, directories
that cannot be read."""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest
from _helpers import tmpfs

import quelmar


def child_result(fn):
    """Runs fn() in a forked child; returns its exit code (0 when fn returned, 1 when it raised)."""
    pid = os.fork()
    if pid == 0:
        try:
            fn()
            os._exit(0)
        except BaseException:  # noqa: BLE001 - the code is the child's answer
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def test_a_forked_child_gets_an_error_and_writes_nothing(tmp_path):
    path = tmp_path / "db"
    db = quelmar.connect(path)
    t = db.table("t", create=True)
    t.add([f"parent {i}" for i in range(10)])

    def use_inherited():
        with pytest.raises(RuntimeError, match=r"cannot be used in process \d+ \(made by fork\)"):
            t.add(["child"])
        for call in (t.count, lambda: t.search("parent"), lambda: db.sql("SHOW TABLES"), db.list_tables):
            with pytest.raises(RuntimeError, match="made by fork"):
                call()
        # Its own connection is refused while the parent holds the database, naming the parent.
        with pytest.raises(OSError, match=f"in use by process {os.getppid()}"):
            quelmar.connect(path, timeout=0)
        db.close()  # letting go of the copy touches nothing

    assert [child_result(use_inherited) for _ in range(2)] == [0, 0]
    t.add([f"parent again {i}" for i in range(5)])
    db.close()
    # The children held no lock of their own: once the parent closed, a new process opens the database.
    def open_after_close():
        with quelmar.connect(path) as again:
            assert again.table("t").count() == 15
    assert child_result(open_after_close) == 0
    with quelmar.connect(path) as again:
        assert again.table("t").count() == 15
        assert len(again.table("t").search("parent", top_k=50)) == 15


@pytest.fixture
def read_only_mount(tmp_path):
    """A tmpfs holding a database, remounted read-only."""
    with tmpfs(tmp_path / "ro", "8m") as mount:
        with quelmar.connect(mount / "db") as db:
            db.table("t", create=True).add([f"stored document {i}" for i in range(20)])
            db.sql("CREATE MATERIALIZED VIEW v AS SELECT id FROM t SPARSE SEARCH text BM25('stored') LIMIT 3")
        subprocess.run(["mount", "-o", "remount,ro", str(mount)], check=True)
        yield mount / "db"


def test_read_only_storage_is_searched_and_writes_are_refused(read_only_mount):
    with quelmar.connect(read_only_mount) as db:
        t = db.table("t")
        assert t.count() == 20
        assert len(t.search("stored", top_k=5)) == 5
        assert db.sql("SELECT COUNT(*) FROM t")
        refused = [
            lambda: t.add(["new"]), lambda: t.delete([1]), lambda: t.compact(),
            lambda: db.sql("DELETE FROM t WHERE id = 1"), lambda: db.sql("CREATE TABLE u (a text)"),
            lambda: db.sql("DELETE FROM t WHERE id > 3"), lambda: db.sql("UPDATE t SET tag = 'x' WHERE id = 1"),
            lambda: db.sql("ALTER TABLE t ADD COLUMN tag text"),
            lambda: db.drop_table("t"), lambda: db.sql("DROP MATERIALIZED VIEW v"),
        ]
        for call in refused:
            with pytest.raises(PermissionError, match="open for reading only"):
                call()
        assert t.count() == 20


UNREADABLE = """
import importlib.machinery, os, sys
import quelmar
# Everything is imported while the interpreter's files can still be read; then this process is nobody.
os.setgid(65534); os.setuid(65534)
path = sys.argv[1]
with quelmar.connect(path) as db:
    db.table("t", create=True).add(["hidden"])
    db.table("u", create=True).add(["visible"])
os.chmod(os.path.join(path, "t"), 0)
with quelmar.connect(path) as db:
    assert db.list_tables() == ["t", "u"], db.list_tables()
    assert db.table("u").count() == 1
    for call in (lambda: db.table("t").count(), lambda: db.table("t").search("hidden"),
                 lambda: db.sql("SELECT id FROM t LIMIT 1"), lambda: db.table("t").add(["x"])):
        try:
            call()
        except PermissionError as e:
            assert e.filename and e.filename.endswith("/t"), e
        else:
            raise AssertionError("an unreadable table answered")
print("ok")
"""


def test_an_unreadable_table_is_a_permission_error_not_an_empty_table():
    if os.geteuid() != 0:
        pytest.skip("needs root to run the case as another user")
    # pytest's own temporary directories are closed to other users.
    shared = tempfile.mkdtemp(prefix="quelmar-unreadable-")
    try:
        os.chmod(shared, 0o777)
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(UNREADABLE), os.path.join(shared, "db")],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr
    finally:
        shutil.rmtree(shared, ignore_errors=True)


WRITER = """
import sys, time, quelmar
with quelmar.connect(sys.argv[1]) as db:
    t = db.table("t", create=True)
    for i in range(int(sys.argv[2])):
        t.add([f"{sys.argv[3]} {i}"])
    print("holding", flush=True)
    time.sleep(float(sys.argv[4]))
"""


def test_writers_wait_their_turn(tmp_path):
    path = str(tmp_path / "db")
    first = subprocess.Popen([sys.executable, "-c", textwrap.dedent(WRITER), path, "3", "first", "1.0"],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert first.stdout.readline().strip() == "holding"
        # Without a wait the second writer is refused at once, naming the first.
        with pytest.raises(OSError, match=rf"in use by process {first.pid}$"):
            quelmar.connect(path, timeout=0)
        with pytest.raises(OSError, match=rf"in use by process {first.pid} \(waited 0.1 s\)"):
            quelmar.connect(path, timeout=0.1)
        # With one it opens as soon as the first lets go, and both writers' documents are there.
        second = subprocess.run([sys.executable, "-c", textwrap.dedent(WRITER), path, "2", "second", "0"],
                                capture_output=True, text=True, timeout=120)
        assert second.returncode == 0, second.stderr
    finally:
        first.wait(timeout=60)
    with quelmar.connect(path) as db:
        assert db.table("t").count() == 5
