import datetime

import pandas as pd
import pyarrow as pa
import pytest

import quelmar


@pytest.fixture
def db(tmp_path):
    with quelmar.connect(tmp_path / "db") as d:
        yield d


@pytest.fixture
def typed(db):
    t = db.create_table("docs", schema={"year": "int", "ok": "bool", "at": "timestamp", "day": "date",
                                        "price": "float", "name": "text"})
    t.add([
        {"text": "red apple", "year": 2015, "ok": True, "at": "2024-03-01T10:00:00", "day": "2024/03/01",
         "price": 1.5, "name": "007", "tags": "[1, 2]", "n": 3, "mixed": "4"},
        {"text": "red cherry", "year": 1991, "ok": "false", "at": "2024-03-02", "day": "2024-03-02",
         "price": 2, "name": "x", "tags": "[3]", "n": 4.5, "mixed": "four"},
        {"text": "red plum", "year": "not a year"},
    ])
    return t


SELECT = ("SELECT id, year, ok, at, day, price, name, tags, n, mixed FROM docs "
          "SPARSE SEARCH text BM25('red') ORDER BY id ASC LIMIT 10")


def test_sql_columns_are_typed(db, typed):
    res = db.sql(SELECT)
    table = res.to_arrow()
    assert table.schema == pa.schema([
        ("id", pa.uint64()), ("year", pa.int64()), ("ok", pa.bool_()), ("at", pa.timestamp("ms")),
        ("day", pa.date32()), ("price", pa.float64()), ("name", pa.string()), ("tags", pa.list_(pa.int64())),
        ("n", pa.float64()), ("mixed", pa.string()),
    ])
    rows = table.to_pylist()
    assert rows[0] == {"id": 0, "year": 2015, "ok": True, "at": datetime.datetime(2024, 3, 1, 10, 0),
                       "day": datetime.date(2024, 3, 1), "price": 1.5, "name": "007", "tags": [1, 2], "n": 3.0,
                       "mixed": "4"}
    # Missing values and values that do not read as the declared type are nulls.
    assert rows[2]["year"] is None and rows[2]["tags"] is None and rows[1]["ok"] is False
    # The dict of columns stays as it was: strings as stored.
    assert res.to_pandas()["year"][:2] == ["2015", "1991"]


def test_rows_len_iteration_and_frames(db, typed):
    res = db.sql(SELECT)
    assert len(res) == 3
    assert list(res) == res.to_arrow().to_pylist()
    df = res.df()
    assert isinstance(df, pd.DataFrame) and list(df.columns) == res.to_arrow().column_names
    assert df["year"].tolist()[:2] == [2015, 1991]

    hits = typed.search("red", top_k=2)
    assert hits.to_arrow().schema == pa.schema([("id", pa.uint64()), ("score", pa.float64())])
    assert [r["id"] for r in hits] == hits.to_pandas()["id"] and len(hits) == 2


def test_analytics_results(db, typed):
    res = db.sql("SELECT year, COUNT(*) FROM docs GROUP BY year")
    assert isinstance(res, quelmar.AnalyticsResults)
    table = res.to_arrow()
    assert table.schema.field("year").type == pa.int64() and table.schema.field("count").type == pa.float64()
    assert sorted(r["year"] for r in res if r["year"] is not None) == [1991, 2015]
    assert len(res) == 3 and res.df().shape == (3, 2)


def test_repr_shows_first_rows(db):
    t = db.table("docs", create=True)
    t.add([f"word number{i}" for i in range(25)])
    res = t.search("word", top_k=25)
    text = repr(res)
    lines = text.splitlines()
    assert lines[0] == "SearchResults: 25 rows"
    assert lines[1].split() == ["id", "score"]
    assert len(lines) == 2 + 1 + 10 + 1 and lines[-1] == "… 15 more"
    html = res._repr_html_()
    assert html.count("<tr>") == 11 and "<th>id</th>" in html and "15 more" in html

    empty = t.search("absent")
    assert len(empty) == 0 and list(empty) == [] and repr(empty).startswith("SearchResults: 0 rows")
    assert empty.to_arrow().num_rows == 0
