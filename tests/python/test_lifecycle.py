import pyarrow as pa
import pytest

import quelmar


def test_context_manager_closes_and_later_calls_raise(tmp_path):
    with quelmar.connect(tmp_path / "db") as db:
        t = db.table("docs", create=True)
        t.add(["kept on disk"])
        assert not db.closed
    assert db.closed and repr(db).endswith(", closed)")
    calls = [
        db.list_tables, lambda: db.sql("SHOW TABLES"), lambda: db.table("docs", create=True), lambda: t.search("kept"),
        lambda: t.add(["x"]), t.count, lambda: t.delete([0]), lambda: db.fetch_documents("docs", [0]),
        lambda: db.index_build_status("docs"), lambda: db.drop_table("docs"),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="Database is closed"):
            call()
    db.close()  # a second close is harmless
    with quelmar.connect(tmp_path / "db") as again:
        assert again.table("docs", create=True).count() == 1


def test_exit_does_not_swallow_errors(tmp_path):
    with pytest.raises(KeyError):
        with quelmar.connect(tmp_path / "db") as db:
            raise KeyError("x")
    assert db.closed


def test_table_delete_count_name_and_drop(tmp_path):
    db = quelmar.connect(tmp_path / "db")
    t = db.table("docs", create=True)
    assert t.name == "docs"
    t.add(["alpha", "beta", "gamma"])
    assert t.count() == 3
    assert t.delete([1, 1, 99]) == 1
    assert t.delete([1]) == 0
    assert t.delete([]) == 0
    assert t.count() == 2
    assert t.search("beta").to_dict()["id"] == []

    db.table("other", create=True).add(["x"])
    assert db.list_tables() == ["docs", "other"]
    db.drop_table("docs")
    assert db.list_tables() == ["other"]
    db.close()
    with quelmar.connect(tmp_path / "db") as db:
        assert db.list_tables() == ["other"]
        assert db.table("docs", create=True).count() == 0
        with pytest.raises(ValueError):
            db.drop_table("../other")
        assert db.list_tables() == ["other"]


def test_index_build_status_objects(tmp_path):
    with quelmar.connect(tmp_path / "db") as db:
        assert db.index_build_status("big") is None
        db.begin_bulk_ingest("big")
        db.table("big", create=True).add_arrow(pa.table({"text": ["a", "b"]}))
        db.finish_bulk_ingest("big")
        status = db.index_build_status("big")
    assert type(status).__name__ == "IndexBuildStatus"
    assert not hasattr(quelmar, "IndexBuildStatus") and not hasattr(quelmar._quelmar_sdk, "IndexBuildStatus")
    assert status.state == "ready"
    assert status.phase is None or isinstance(status.phase, str)
    assert isinstance(status.segments_total, int) and status.segments_done == status.segments_total
    assert status.updated_unix_secs > 0
    with pytest.raises(AttributeError):
        status.state = "failed"
    assert repr(status).startswith("IndexBuildStatus(state=ready")


def test_progress_lines_when_not_a_terminal(tmp_path, capsys):
    with quelmar.connect(tmp_path / "db") as db:
        t = db.table("docs", create=True)
        batches = pa.table({"text": [f"doc {i}" for i in range(30)]}).to_batches(max_chunksize=10)
        assert t.add_arrow(pa.Table.from_batches(batches), progress=True) == 30
        db.begin_bulk_ingest("bulk")
        assert db.table("bulk", create=True).add_arrow(pa.Table.from_batches(batches), progress=True) == 30
        db.finish_bulk_ingest("bulk", progress=True)
        assert t.compact(progress=True)["segments_after"] >= 1
        err = capsys.readouterr().err.splitlines()
        assert t.add_arrow(pa.table({"text": ["quiet"]})) == 1 and capsys.readouterr().err == ""
    assert "add_arrow: 30/30 rows (100%)" in err[1] and err[1].endswith(", done")
    # The finish shows each step of its build, one line ending it: the segments' files, then the routes.
    finish = [line for line in err if line.startswith(("segment indexes: ", "term routes: ")) and line.endswith(", done")]
    assert len(finish) == 2 and finish[0].startswith("segment indexes: 3/3 segments (100%)"), err
    assert finish[1].startswith("term routes: "), err
    assert any(line.startswith("compact: 1/1 steps") for line in err)
