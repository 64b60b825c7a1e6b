import datetime
import re
import sys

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
        {"text": "red plum"},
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
    # Missing values are nulls.
    assert rows[2]["year"] is None and rows[2]["tags"] is None and rows[1]["ok"] is False
    assert res.to_dict() == table.to_pydict()


def test_rows_len_iteration_and_frames(db, typed):
    res = db.sql(SELECT)
    assert len(res) == 3
    assert list(res) == res.to_arrow().to_pylist()
    df = res.df()
    assert isinstance(df, pd.DataFrame) and list(df.columns) == res.to_arrow().column_names
    assert df["year"].tolist()[:2] == [2015, 1991]

    hits = typed.search("red", top_k=2, columns=[])
    assert hits.to_arrow().schema == pa.schema([("id", pa.uint64()), ("score", pa.float64())])
    assert [r["id"] for r in hits] == hits.to_dict()["id"] and len(hits) == 2
    assert hits.to_pandas().equals(hits.df()) and isinstance(hits.to_pandas(), pd.DataFrame)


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
    assert lines[1].split() == ["id", "score", "text"]
    assert len(lines) == 2 + 1 + 10 + 1 and lines[-1] == "… 15 more"
    assert "word number" in lines[3]
    html = res._repr_html_()
    assert 'class="dataframe"' in html and "<th>id</th>" in html and "<th>text</th>" in html
    assert html.count("<tr><th>") == 10 and "25 rows (first 10 shown)" in html
    assert '<td class="quelmar-text">word number' in html
    marked = t.search("number3 <b>", top_k=1, highlight=True)._repr_html_()
    assert "<em>number3</em>" in marked and "<b>" not in marked

    empty = t.search("absent")
    assert len(empty) == 0 and list(empty) == [] and repr(empty).startswith("SearchResults: 0 rows")
    assert empty.to_arrow().num_rows == 0


@pytest.fixture
def library(db):
    t = db.create_table("docs", schema={"year": "int", "day": "date"})
    t.add([
        {"text": "red apple pie", "year": 2015, "day": "2015-06-01", "lang": "en", "tags": [1, 2]},
        {"text": "red cherry tart", "year": 1991, "lang": "de"},
        {"text": "green pear", "year": 2001, "lang": "en", "rating": 4.5},
    ])
    return t


TEXTS = {0: "red apple pie", 1: "red cherry tart", 2: "green pear"}
YEARS = {0: 2015, 1: 1991, 2: 2001}


@pytest.mark.parametrize("kwargs", [
    {},
    {"facets": ["lang"]},            # documents fetched for the facets serve the page
    {"boosts": {"rating": 2.0}},     # and those fetched for a ranking knob
    {"filter": "year > 1990", "offset": 1},
    {"strategy": "bm25", "top_k": 1},
    {"column": "lang"},
])
def test_rows_carry_their_documents(db, library, kwargs):
    query = "en" if "column" in kwargs else "red"
    if "column" in kwargs:
        db.sql("CREATE INDEX lang_idx ON docs (lang) USING bm25")
    res = library.search(query, **kwargs)
    table = res.to_arrow()
    # Declared fields first, in declaration order, then the others the page's documents hold, by name.
    assert table.column_names[:5] == ["id", "score", "text", "year", "day"]
    assert table.schema.field("year").type == pa.int64() and table.schema.field("day").type == pa.date32()
    rows = list(res)
    assert rows
    for row in rows:
        assert (row["text"], row["year"]) == (TEXTS[row["id"]], YEARS[row["id"]])


def test_metadata_fields_are_typed_columns(library):
    table = library.search("red", top_k=10).to_arrow()
    assert table.column_names == ["id", "score", "text", "year", "day", "lang", "tags"]
    by_id = {r["id"]: r for r in table.to_pylist()}
    assert by_id[0]["day"] == datetime.date(2015, 6, 1) and by_id[1]["day"] is None
    assert by_id[0]["tags"] == [1, 2] and by_id[1]["lang"] == "de"


def test_columns_choose_and_check_names(library):
    assert library.search("red", columns=["year"]).to_arrow().column_names == ["id", "score", "year"]
    assert library.search("red", columns=["text", "id"]).to_arrow().column_names == ["id", "score", "text"]
    assert library.search("red", columns=[]).to_arrow().column_names == ["id", "score"]
    # A field only some documents hold is a column of nulls where it is missing.
    assert library.search("red", columns=["rating"]).to_dict()["rating"] == [None, None]
    hi = library.search("red", highlight=True, columns=["snippet"])
    assert hi.to_dict()["snippet"] == hi.get_snippets() and "<em>red</em>" in hi.get_snippets()[0]
    for columns, message in [
        (["yeer"], "unknown field yeer in columns (did you mean 'year'?)"),
        (["scor"], "unknown column scor in columns (did you mean 'score'?)"),
        (["snippet"], "'snippet' needs highlight=True"),
    ]:
        with pytest.raises(ValueError, match=re.escape(message)):
            library.search("red", columns=columns)
    with pytest.raises(TypeError, match="columns"):
        library.search("red", columns="year")


def test_snippets_are_a_column_and_frames_keep_them(library):
    res = library.search("red", highlight=True)
    assert res.to_arrow().column_names[-1] == "snippet"
    assert res.df()["snippet"].tolist() == res.get_snippets()
    empty = library.search("absent", highlight=True)
    assert empty.to_arrow().column_names == ["id", "score", "text", "year", "day", "snippet"]


def test_fetch_documents_is_typed(db, library, tmp_path):
    docs = db.fetch_documents("docs", [0, 2, 99])
    assert sorted(docs) == [0, 2]
    assert docs[0] == {"id": 0, "text": "red apple pie", "metadata": {
        "year": 2015, "day": datetime.date(2015, 6, 1), "lang": "en", "tags": [1, 2]}}
    assert docs[2]["metadata"] == {"year": 2001, "lang": "en", "rating": 4.5}


def test_documents_read_back_from_disk_keep_their_types(tmp_path):
    with quelmar.connect(tmp_path / "db") as d:
        t = d.create_table("docs", schema={"year": "int", "day": "date", "at": "timestamp"})
        t.add([{"text": f"red doc {i}", "year": 2000 + i, "day": datetime.date(2020, 1, 1 + i),
                "at": datetime.datetime(2020, 1, 1, 10, i)} for i in range(3)])
        t.compact(full=True)
    with quelmar.connect(tmp_path / "db") as d:
        row = next(iter(d.table("docs").search("red", filter="id = 1")))
        assert (row["year"], row["day"], row["at"]) == (2001, datetime.date(2020, 1, 2),
                                                        datetime.datetime(2020, 1, 1, 10, 1))


def test_to_pandas_without_pandas_says_how_to_install(library, monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError, match=re.escape('pip install "quelmar[pandas]"')):
        library.search("red").to_pandas()
