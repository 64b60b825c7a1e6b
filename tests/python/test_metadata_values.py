"""Metadata values are stored as given or refused with an error naming the document and the field; a
refused call stores nothing."""
import datetime

import numpy as np
import pyarrow as pa
import pytest

import quelmar

UTC_PLUS_2 = datetime.timezone(datetime.timedelta(hours=2))
SCHEMA = {"year": "int", "price": "float", "ok": "bool", "day": "date", "at": "timestamp", "emb": "vector(2)",
          "doc": "json", "key": "uuid"}


@pytest.fixture
def store(tmp_path):
    """A database and its table "docs", declared as SCHEMA."""
    with quelmar.connect(tmp_path / "db") as db:
        yield db, db.create_table("docs", schema=SCHEMA)


def fetched(db, field):
    return db.fetch_documents("docs", [0])[0]["metadata"].get(field)


@pytest.mark.parametrize("field, value, expected", [
    # Undeclared fields: lists, tuples and dicts as JSON text, dates and datetimes as ISO text.
    ("tags", [1, 2], [1, 2]),
    ("tags", ("a", None, True), '["a",null,true]'),  # mixed kinds: read back as the JSON text
    ("nested", {"a": [1, 2.5], "b": {"c": "d"}}, '{"a":[1,2.5],"b":{"c":"d"}}'),
    ("when", datetime.date(2024, 3, 1), "2024-03-01"),
    ("when", datetime.datetime(2024, 3, 1, 12, 30, tzinfo=UTC_PLUS_2), "2024-03-01T10:30:00Z"),
    ("when", [datetime.date(2024, 3, 1)], ["2024-03-01"]),
    ("n", np.int16(-3), -3),
    ("none", None, None),  # None is no value: the document has no such field
    # Declared fields: typed by their declaration.
    ("year", 2015, 2015),
    ("year", " 2015 ", 2015),
    ("price", 2, 2.0),
    ("ok", True, True),
    ("ok", "no", False),
    ("day", datetime.date(2024, 2, 29), datetime.date(2024, 2, 29)),
    ("day", "2024/03/01", datetime.date(2024, 3, 1)),
    ("at", datetime.datetime(2024, 3, 1, 10, 20, 30, 500000), datetime.datetime(2024, 3, 1, 10, 20, 30, 500000)),
    ("at", datetime.datetime(2024, 3, 1, 12, 0, tzinfo=UTC_PLUS_2), datetime.datetime(2024, 3, 1, 10, 0)),
    ("emb", [0.5, 1], [0.5, 1.0]),
    ("doc", {"k": [1]}, '{"k":[1]}'),
    ("key", "123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-426614174000"),
])
def test_values_are_stored_as_given(store, field, value, expected):
    db, table = store
    assert table.add([{"text": "x", field: value}]) == 1
    assert fetched(db, field) == expected
    row = next(iter(table.search("x", columns=[field] if field != "none" else [])))
    assert row.get(field) == expected


@pytest.mark.parametrize("value, field, error, match", [
    ("abc", "year", ValueError, r"docs\[1\], field 'year': 'abc' does not fit its declared type int"),
    (1.5, "year", ValueError, "declared type int"),
    (2**63, "year", ValueError, "declared type int"),
    ("", "year", ValueError, "declared type int"),
    ("cheap", "price", ValueError, "declared type float"),
    ("maybe", "ok", ValueError, "declared type bool"),
    ("2023-02-29", "day", ValueError, "declared type date"),
    ("2024-03-01T25:00", "at", ValueError, "declared type timestamp"),
    ([1, 2, 3], "emb", ValueError, r"vector\(2\) \(expected a list of 2 numbers\)"),
    ("not json", "doc", ValueError, "declared type json"),
    ("12345", "key", ValueError, "declared type uuid"),
    ([float("nan")], "tags", ValueError, r"docs\[1\], field 'tags': NaN in it has no JSON form"),
    ([2**70], "tags", ValueError, "does not fit in 64 bits"),
    ({1, 2}, "tags", TypeError, r"docs\[1\], field 'tags': set is not a metadata value"),
    (b"raw", "tags", TypeError, "bytes is not a metadata value"),
    ({1: "a"}, "tags", TypeError, "keys of a dict value must be str"),
    ([object()], "tags", TypeError, "object is not a metadata value"),
    ("abc", "embedding", TypeError, r"docs\[1\], field 'embedding': expected a sequence"),
    ({"term": "x"}, "sparse", TypeError, r"docs\[1\], field 'sparse': expected a dict of str to number"),
])
def test_misfits_are_refused_and_nothing_is_stored(store, value, field, error, match):
    _, table = store
    docs = [{"text": "fine", "year": 1}, {"text": "bad", field: value}]
    with pytest.raises(error, match=match):
        table.add(docs)
    with pytest.raises(error, match=match.replace("docs\\[1\\]", "docs\\[0\\]")):
        table.upsert([dict(docs[1], url="u")], key="url")
    assert table.count() == 0


def test_a_declared_field_matches_in_any_case(store):
    _, table = store
    # Fields reach their declared column whatever the case of their name, so they are checked the same way.
    with pytest.raises(ValueError, match="field 'Year'"):
        table.add([{"text": "x", "Year": "abc"}])


def test_update_checks_declared_types(store):
    db, table = store
    table.add([{"text": "x", "year": 2000}])
    with pytest.raises(ValueError, match="argument 'metadata', field 'year'"):
        table.update([0], {"year": "soon"})
    with pytest.raises(TypeError, match="field 'tags'"):
        table.update([0], {"tags": {1, 2}})
    assert table.update([0], {"tags": ["a"], "day": datetime.date(2024, 1, 2)}) == [1]
    assert db.fetch_documents("docs", [1])[1]["metadata"] == {"year": 2000, "tags": ["a"],
                                                              "day": datetime.date(2024, 1, 2)}


def test_arrow_columns_are_stored_or_refused(store):
    db, table = store
    data = pa.table({
        "text": ["a", "", "b"],
        "flag": [True, None, False],
        "small": pa.array([1, 2, 3], pa.int8()),
        "day": pa.array([datetime.date(2024, 3, 1)] * 3, pa.date32()),
        "at": pa.array([datetime.datetime(2024, 3, 1, 10)] * 3, pa.timestamp("us", tz="UTC")),
        "tags": [[1, 2], None, []],
        "point": [{"x": 1, "y": "z"}] * 3,
        "lang": pa.array(["en", "de", "en"]).dictionary_encode(),
    })
    assert table.add_arrow(data) == 2
    meta = db.fetch_documents("docs", [0, 1])
    assert meta[0]["metadata"] == {"flag": 1, "small": 1, "day": datetime.date(2024, 3, 1),
                                   "at": datetime.datetime(2024, 3, 1, 10), "tags": [1, 2],
                                   "point": '{"x":1,"y":"z"}', "lang": "en"}
    assert meta[1]["metadata"]["tags"] == [] and meta[1]["metadata"]["flag"] == 0

    # Rows are counted over the whole data, empty-text rows included; nothing of the call is stored.
    bad = pa.table({"text": ["c", "", "d"], "year": ["1", "2", "x"]})
    with pytest.raises(ValueError, match="row 2, field 'year': 'x' does not fit its declared type int"):
        table.add_arrow(bad)
    with pytest.raises(TypeError, match="column 'blob': Arrow type binary cannot be stored as metadata"):
        table.add_arrow(pa.table({"text": ["c"], "blob": pa.array([b"\0"], pa.binary())}))
    assert table.count() == 2
