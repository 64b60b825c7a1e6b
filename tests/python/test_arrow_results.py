"""Results leave through the Arrow C stream interface, typed by the engine: pyarrow, polars and DuckDB read
them directly."""
import datetime

import pyarrow as pa
import pytest

import quelmar


@pytest.fixture
def db(tmp_path):
    with quelmar.connect(tmp_path / "db") as d:
        yield d


def typed_column(db, values, declared=None):
    """The Arrow column a metadata field with these stored values becomes in a SQL result."""
    t = db.create_table("docs", schema={"f": declared} if declared else None)
    t.add([{"text": f"row{i}", **({} if v is None else {"f": v})} for i, v in enumerate(values)])
    table = db.sql("SELECT id, f FROM docs ORDER BY id ASC LIMIT 100").to_arrow()
    return table.schema.field("f").type, table.column("f").to_pylist()


@pytest.mark.parametrize("values, declared, arrow_type, expected", [
    # Inferred from what every value reads as in JSON; a missing value is null.
    (["1", "-2", None], None, pa.int64(), [1, -2, None]),
    (["1", "2.5", "1e3"], None, pa.float64(), [1.0, 2.5, 1000.0]),
    (["true", "false", None], None, pa.bool_(), [True, False, None]),
    (["[1, 2]", "[3.5]", "[]"], None, pa.list_(pa.float64()), [[1.0, 2.0], [3.5], []]),
    (['["a", null]', '["b"]'], None, pa.list_(pa.string()), [["a", None], ["b"]]),
    (["1", "x"], None, pa.string(), ["1", "x"]),
    (["1", "true"], None, pa.string(), ["1", "true"]),
    (["007", "8"], None, pa.string(), ["007", "8"]),
    (["9223372036854775808", "1"], None, pa.string(), ["9223372036854775808", "1"]),
    (['{"a": 1}'], None, pa.string(), ['{"a": 1}']),
    (["NaN", "1"], None, pa.string(), ["NaN", "1"]),
    (["[[1], [2]]"], None, pa.string(), ["[[1], [2]]"]),
    # Declared: read as the type (values that do not fit it are refused when added); missing ones are null.
    ([" 12 ", "+7", None], "int", pa.int64(), [12, 7, None]),
    (["2.5", "inf", "1e-3"], "float", pa.float64(), [2.5, float("inf"), 0.001]),
    (["yes", "F", None], "bool", pa.bool_(), [True, False, None]),
    (["2024-02-29", "2024/03/01"], "date", pa.date32(), [datetime.date(2024, 2, 29), datetime.date(2024, 3, 1)]),
    (["2024-03-01T10:20:30.5", "2024-03-01 23:59", "2024-03-01"], "timestamp",
     pa.timestamp("ms"), [datetime.datetime(2024, 3, 1, 10, 20, 30, 500000), datetime.datetime(2024, 3, 1, 23, 59),
                          datetime.datetime(2024, 3, 1)]),
    (["[0.5, 1]", None], "vector(2)", pa.list_(pa.float32()), [[0.5, 1.0], None]),
    (["a", "007"], "text", pa.string(), ["a", "007"]),
])
def test_columns_are_typed_by_the_engine(db, values, declared, arrow_type, expected):
    got_type, got = typed_column(db, values, declared)
    assert got_type == arrow_type
    assert got == expected


def test_results_implement_the_arrow_stream_interface(db):
    t = db.create_table("docs")
    t.add([{"text": f"red word{i}", "n": i, "lang": "en" if i % 2 else "de"} for i in range(50)])
    hits = t.search("red", top_k=5)
    reader = pa.RecordBatchReader.from_stream(hits)
    assert reader.schema == pa.schema([("id", pa.uint64()), ("score", pa.float64()), ("text", pa.string()),
                                       ("lang", pa.string()), ("n", pa.int64())])
    assert reader.read_all().num_rows == 5
    # Each call hands out a fresh stream; to_arrow reads one.
    assert hits.to_arrow().equals(pa.table(hits))
    res = db.sql("SELECT id, n, lang FROM docs ORDER BY id ASC LIMIT 3")
    assert pa.table(res).to_pylist() == [{"id": 0, "n": 0, "lang": "de"}, {"id": 1, "n": 1, "lang": "en"},
                                         {"id": 2, "n": 2, "lang": "de"}]
    agg = db.sql("SELECT lang, COUNT(*) FROM docs GROUP BY lang")
    assert sorted(pa.table(agg).to_pylist(), key=lambda r: r["lang"]) == [{"lang": "de", "count": 25.0},
                                                                         {"lang": "en", "count": 25.0}]
    # A capsule nobody imports is released with its stream.
    for _ in range(1000):
        hits.__arrow_c_stream__()
    empty = t.search("absent")
    assert pa.table(empty).schema == pa.schema([("id", pa.uint64()), ("score", pa.float64()), ("text", pa.string())])


def test_polars_and_duckdb_read_results_directly(db):
    polars = pytest.importorskip("polars", reason="polars is not installed")
    duckdb = pytest.importorskip("duckdb", reason="duckdb is not installed")
    t = db.create_table("docs", schema={"year": "int"})
    t.add([{"text": f"red word{i}", "year": 2000 + i} for i in range(10)])
    res = db.sql("SELECT id, year FROM docs ORDER BY id ASC LIMIT 10")
    frame = polars.DataFrame(res)
    assert frame.schema == polars.Schema({"id": polars.UInt64, "year": polars.Int64})
    assert frame["year"].sum() == sum(range(2000, 2010))
    assert res.to_polars().equals(frame)
    # from_arrow reads a stream as one struct column of the rows.
    assert polars.from_arrow(res).struct.unnest().equals(frame)
    assert duckdb.sql("SELECT sum(year) AS s FROM res").fetchall() == [(sum(range(2000, 2010)),)]
    agg = db.sql("SELECT year, COUNT(*) FROM docs GROUP BY year")
    assert duckdb.sql("SELECT count(*) FROM agg").fetchall() == [(10,)]
