"""Errors keep their kind: file-system failures are the OSError subclass of their errno with the file named,
a failed write leaves no partial file, and names that do not exist are errors naming the closest one."""
import errno
import os

import pyarrow as pa
import pytest
from _helpers import tmpfs

import quelmar


@pytest.fixture
def small_disk(tmp_path):
    """A 3 MiB tmpfs: a database on it fills the disk after a few writes."""
    with tmpfs(tmp_path / "small", "3m") as mount:
        yield mount


def fill(path):
    """Takes every free byte of the file system holding `path`."""
    fd = os.open(os.path.join(path, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        for size in (1 << 16, 1 << 10, 1):
            try:
                while True:
                    os.write(fd, b"\0" * size)
            except OSError as e:
                assert e.errno == errno.ENOSPC
    finally:
        os.close(fd)


def segment_files(path):
    """Segment files and staging files: what a failed write could leave half-written."""
    out = set()
    for root, _, files in os.walk(path):
        for name in files:
            rel = os.path.relpath(os.path.join(root, name), path)
            if rel.startswith("segments") or ".tmp" in name:
                out.add(rel)
    return out


WRITES = {
    "add": lambda db, t: t.add([f"new words {i} " * 40 for i in range(300)]),
    "delete": lambda db, t: t.delete(list(range(0, 400, 2))),
    "sql delete": lambda db, t: db.sql("DELETE FROM t WHERE id IN (1, 3, 5)"),
    "compact": lambda db, t: t.compact(full=True),
    "sql compact": lambda db, t: db.sql("COMPACT TABLE t FULL"),
    "bulk": lambda db, t: bulk(db),
}


def bulk(db):
    db.begin_bulk_ingest("t")
    db.table("t").add_arrow(pa.table({"text": [f"bulk row {i} " * 30 for i in range(2000)]}))
    db.finish_bulk_ingest("t")


@pytest.mark.parametrize("write", WRITES)
def test_a_full_disk_is_enospc_naming_the_file_and_leaves_nothing_behind(small_disk, write):
    path = small_disk / "db"
    with quelmar.connect(path) as db:
        t = db.table("t", create=True)
        for start in range(0, 400, 100):  # several segments, so that there is something to merge
            t.add([f"document {i} about zebras" for i in range(start, start + 100)])
            db.checkpoint()
        before_count = t.count()
        before_hits = [r["id"] for r in t.search("zebras", top_k=500)]
        files_before = segment_files(path / "t")
        fill(small_disk)
        with pytest.raises(OSError) as raised:
            WRITES[write](db, t)
        assert raised.value.errno == errno.ENOSPC, raised.value
        assert raised.value.filename and str(path) in raised.value.filename
        os.remove(small_disk / "filler")
        if write == "bulk":  # the load stays open until it is finished
            db.finish_bulk_ingest("t")
        assert t.count() == before_count
        assert [r["id"] for r in t.search("zebras", top_k=500)] == before_hits
    with quelmar.connect(path) as db:
        assert db.table("t").count() == before_count
    # The failed write left no segment and no staging file of its own.
    assert segment_files(path / "t") <= files_before, segment_files(path / "t") - files_before


def test_os_errors_are_the_subclass_of_their_errno(tmp_path):
    # A file where the database wants a directory: the open names it.
    (tmp_path / "file").write_text("x")
    with pytest.raises(NotADirectoryError) as raised:
        quelmar.connect(tmp_path / "file")
    assert raised.value.errno == errno.ENOTDIR and raised.value.filename.startswith(str(tmp_path / "file"))


@pytest.mark.parametrize("call,kind,message", [
    (lambda db: db.table("docz"), ValueError, r"unknown table docz \(did you mean 'docs'\?\)"),
    (lambda db: db.drop_table("nope"), ValueError, "unknown table nope"),
    (lambda db: db.sql("SELECT id FROM docz LIMIT 1"), ValueError, "did you mean 'docs'"),
    (lambda db: db.sql("CREATE INDEX i ON docs (text) USING whatever"), ValueError, "^unsupported index type WHATEVER$"),
    (lambda db: db.sql("CREATE INDEX i ON docs (text) USING ivf"), ValueError, "^unsupported index type IVF$"),
])
def test_names_that_do_not_exist_are_errors(tmp_path, call, kind, message):
    with quelmar.connect(tmp_path / "db") as db:
        db.table("docs", create=True).add(["kept"])
        with pytest.raises(kind, match=message):
            call(db)
        db.drop_table("nope", missing_ok=True)
        assert db.list_tables() == ["docs"]  # nothing was created by the misspelt names
        assert db.table("docs").count() == 1


def test_creating_a_table_again_never_redeclares_it(tmp_path):
    with quelmar.connect(tmp_path / "db") as db:
        docs = db.create_table("docs", mode="hybrid", schema={"year": "int"})
        docs.add([{"text": "kept", "year": 2020}])
        with pytest.raises(ValueError, match="table docs already exists"):
            db.create_table("docs", mode="hybrid", schema={"year": "int"})
        assert db.create_table("docs", mode="hybrid", schema={"year": "int"}, exist_ok=True).count() == 1
        for mode, schema, differs in [("text", {"year": "int"}, "USING HYBRID, not USING TEXT"),
                                      ("hybrid", {"year": "text"}, r"columns \(year int\), not \(year text\)"),
                                      ("hybrid", {"year": "int", "lang": "text"}, "columns")]:
            with pytest.raises(ValueError, match=differs):
                db.create_table("docs", mode=mode, schema=schema, exist_ok=True)
        with pytest.raises(ValueError, match="already exists"):
            db.sql("CREATE TABLE docs (year int) USING hybrid")
        assert db.sql("CREATE TABLE IF NOT EXISTS docs (year int)") == "ok: table docs exists"
        assert db.sql("SHOW CREATE TABLE docs") == "CREATE TABLE docs (year int) USING HYBRID"
        assert db.table("docs").count() == 1


@pytest.fixture
def typed_db(tmp_path):
    db = quelmar.connect(tmp_path / "db")
    t = db.create_table("docs", mode="text", schema={"year": "int", "price": "float"})
    t.add([{"text": "heart attack study", "year": 2016, "lang": "en"}, {"text": "heart study", "year": 2001}])
    yield db
    db.close()


@pytest.mark.parametrize("call,message", [
    (lambda db: db.table("docs").search("heart", filter="yeer >= 2015"), r"unknown field yeer in filter \(did you mean 'year'\?\)"),
    (lambda db: db.table("docs").search("heart", filter="year > 1 AND (lang = 'en' OR lnag = 'x')"), "unknown field lnag in filter"),
    (lambda db: db.table("docs").search("heart", filter="lower(lagn) = 'en'"), "unknown field lagn in filter"),
    (lambda db: db.table("docs").search("heart", facets=["yr"]), r"unknown field yr in facets \(did you mean 'year'\?\)"),
    (lambda db: db.sql("SELECT id FROM docs WHERE yeer > 1"), "unknown field yeer in WHERE"),
    (lambda db: db.sql("SELECT COUNT(*) FROM docs WHERE yeer > 1"), "unknown field yeer in WHERE"),
    (lambda db: db.sql("SELECT id FROM docs SPARSE SEARCH text BM25('heart') FACETS(lagn) LIMIT 5"), "unknown field lagn in FACETS"),
    (lambda db: db.sql("SELECT id FROM docs ORDER BY yaer LIMIT 5"), "unknown field yaer in ORDER BY"),
])
def test_a_misspelt_field_is_an_error_naming_the_closest(typed_db, call, message):
    with pytest.raises(ValueError, match=message):
        call(typed_db)


def test_fields_that_exist_somewhere_are_accepted(typed_db):
    t = typed_db.table("docs")
    assert len(t.search("heart", filter="lang = 'en'")) == 1             # one document has it
    assert len(t.search("heart", filter="price > 1")) == 0               # declared, held by none
    assert len(t.search("heart", filter="id >= 0", facets=["lang"])) == 2
    assert typed_db.sql("SELECT id, year AS y FROM docs ORDER BY y LIMIT 5")
    assert typed_db.sql("SELECT lang, COUNT(*) AS n FROM docs GROUP BY lang ORDER BY n")


@pytest.mark.parametrize("kwargs,kind,message", [
    ({"topk": 5}, TypeError, r"^search\(\) got an unexpected keyword argument 'topk' \(did you mean 'top_k'\?\)$"),
    ({"facets": "year"}, TypeError, r"^argument 'facets': expected a list of str, got a str \(write \[\"year\"\]\)$"),
    ({"top_k": "5"}, TypeError, r"^argument 'top_k': expected int$"),
    ({"filter": "year >> 1"}, ValueError, r"^filter: .* \(at position 7, near >\)$"),
])
def test_wrong_arguments_get_one_line_naming_them(typed_db, kwargs, kind, message):
    with pytest.raises(kind, match=message):
        typed_db.table("docs").search("heart", **kwargs)


@pytest.mark.parametrize("call,message", [
    (lambda db: db.drop_table("docs", missing_ok="yes"), r"^drop_table\(\): argument 'missing_ok' must be bool, not str$"),
    (lambda db: db.create_table(5), r"^create_table\(\): argument 'name' must be str, not int$"),
    (lambda db: db.sql(5), r"^sql\(\): argument 'query' must be str, not int$"),
    (lambda db: db.table("docs").upsert([], key=5), r"^upsert\(\): argument 'key' must be str, not int$"),
    (lambda db: db.table("docs").add(["x"], progress=True), r"^add\(\): got an unexpected keyword argument 'progress'$"),
    (lambda db: db.table("docs").count(1), r"^count\(\): takes 0 positional arguments but 1 were given$"),
    (lambda db: db.drop_table(), r"^drop_table\(\): missing required argument 'name'$"),
])
def test_other_methods_name_the_wrong_argument_in_one_line(typed_db, call, message):
    with pytest.raises(TypeError, match=message):
        call(typed_db)
    assert typed_db.table("docs").count() == 2  # and nothing happened
