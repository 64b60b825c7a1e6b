import array
import os
import pathlib

import numpy as np
import pytest

import quelmar


@pytest.fixture
def db(tmp_path):
    with quelmar.connect(tmp_path / "db") as d:
        yield d


def dense_score(table, query_vector):
    res = table.search("x", query_vector=query_vector, strategy="dense", top_k=1).to_dict()
    return res["score"][0]


# Each embedding holds [1, 2, 3] in another form; a dense search with the query [1, 1, 1] scores 6 only
# when every value arrived.
@pytest.mark.parametrize(
    "embedding",
    [
        [1, 2, 3],
        [1.0, 2.0, 3.0],
        [np.float32(1), np.float64(2), np.int64(3)],
        np.array([1, 2, 3], dtype=np.float16),
        np.array([1, 2, 3], dtype=np.float32),
        np.array([1, 2, 3], dtype=np.float64),
        np.array([1, 2, 3], dtype=np.int32),
        np.array([1, 2, 3], dtype=np.uint8),
        np.array([1, 2, 3], dtype=">f4"),  # big-endian
        np.arange(7, dtype=np.float32)[1:7:2] - np.array([0, 1, 2], dtype=np.float32),  # strided view
        array.array("d", [1, 2, 3]),
        memoryview(array.array("i", [1, 2, 3])),
    ],
    ids=lambda e: type(e).__name__ + (f"[{e.dtype}]" if hasattr(e, "dtype") else ""),
)
def test_embeddings_and_query_vectors_accept_arrays(db, embedding):
    t = db.table("docs", create=True)
    assert t.add([{"text": "x", "embedding": embedding}]) == 1
    assert dense_score(t, np.ones(3, dtype=np.float32)) == 6.0
    assert dense_score(t, embedding) == 14.0


class ArrayLike:
    """Only __array__, as tensors of other libraries offer."""

    def __array__(self, dtype=None, copy=None):
        return np.array([1, 2, 3], dtype=np.float64)


def test_array_protocol_objects(db):
    t = db.table("docs", create=True)
    t.add([{"text": "x", "vector": ArrayLike()}])
    assert dense_score(t, ArrayLike()) == 14.0


def test_numpy_scalars_in_metadata(db):
    t = db.table("docs", create=True)
    t.add([{"text": "x", "i": np.int64(-7), "u": np.uint64(2**64 - 1), "f32": np.float32(0.1),
            "f64": np.float64(0.25), "b": np.bool_(True), "big": 10**30}])
    meta = db.fetch_documents("docs", [0])[0]["metadata"]
    # Ints beyond 64 bits keep every digit, as text.
    assert meta == {"i": -7, "u": "18446744073709551615", "f32": 0.1, "f64": 0.25, "b": 1,
                    "big": "1000000000000000000000000000000"}


@pytest.mark.parametrize(
    "doc",
    [
        {"text": "x", "embedding": [1.0, 10**400]},
        {"text": "x", "embedding": [1e39]},
        {"text": "x", "embedding": np.array([1e39, 1.0])},
        {"text": "x", "sparse": {"term": 1e39}},
        {"text": "x", "sparse": {"term": 10**400}},
    ],
    ids=["huge-int", "float-beyond-f32", "array-beyond-f32", "sparse-beyond-f32", "sparse-huge-int"],
)
def test_out_of_range_numbers_raise_overflow_and_store_nothing(db, doc):
    t = db.table("docs", create=True)
    with pytest.raises(OverflowError):
        t.add(["a first valid document", doc])
    assert t.count() == 0


@pytest.mark.parametrize(
    "kwargs",
    [
        {"top_k": 2**32},
        {"top_k": -1},
        {"offset": np.int64(-3)},
        {"query_vector": [1e39, 0.0, 0.0]},
        {"boosts": {"lang": 10**400}},
    ],
)
def test_search_numbers_out_of_range(db, kwargs):
    t = db.table("docs", create=True)
    t.add(["x"])
    with pytest.raises(OverflowError):
        t.search("x", **kwargs)


@pytest.mark.parametrize("kwargs, message", [
    ({"k1": -0.5}, "k1 must be a finite number >= 0"),
    ({"k1": float("inf")}, "k1 must be a finite number >= 0"),
    ({"k1": float("nan")}, "k1 must be a finite number >= 0"),
    ({"b": 1.5}, "b must be between 0 and 1"),
    ({"b": -0.1, "k1": 1.0}, "b must be between 0 and 1"),
])
def test_bm25_parameters_out_of_range(db, kwargs, message):
    t = db.table("docs", create=True)
    t.add(["x"])
    with pytest.raises(ValueError, match=message):
        t.search("x", **kwargs)


def test_search_accepts_numpy_scalars(db):
    t = db.table("docs", create=True)
    t.add(["x y", "x"])
    res = t.search("x", top_k=np.int32(1), k1=np.float32(2.0), b=np.float64(0.5), facet_top_n=np.uint8(3))
    assert len(res) == 1


@pytest.mark.parametrize(
    "embedding",
    [np.zeros((2, 2)), np.array(["a", "b"]), np.array([1 + 2j]), memoryview(b"abc").cast("c")],
    ids=["2-d", "strings", "complex", "chars"],
)
def test_arrays_that_are_not_vectors_raise_type_error(db, embedding):
    t = db.table("docs", create=True)
    with pytest.raises(TypeError, match="one-dimensional array of real numbers"):
        t.add([{"text": "x", "embedding": embedding}])
    assert t.count() == 0


@pytest.mark.parametrize(
    "ids, exc",
    [
        ([-1], OverflowError),
        ([2**64], OverflowError),
        (np.array([-1]), OverflowError),
        (["1"], TypeError),
        ([1.0], TypeError),
        ([True], TypeError),
        ("12", TypeError),
        (np.array([1.0]), TypeError),
        (None, TypeError),
    ],
)
def test_bad_ids(db, ids, exc):
    t = db.table("docs", create=True)
    t.add(["x", "y"])
    with pytest.raises(exc):
        db.fetch_documents("docs", ids)
    with pytest.raises(exc):
        t.delete(ids)
    assert t.count() == 2


def test_ids_from_numpy(db):
    t = db.table("docs", create=True)
    t.add(["x", "y", "z"])
    assert sorted(db.fetch_documents("docs", np.array([0, 2], dtype=np.int64))) == [0, 2]
    assert t.delete(np.array([1], dtype=np.uint32)) == 1
    assert t.count() == 2


def test_nul_bytes_survive(db):
    t = db.table("docs", create=True)
    t.add([{"text": "a\0b", "k\0ey": "v\0al"}, {"text": "a c", "k\0ey": "v\0al"}])
    assert db.fetch_documents("docs", [0])[0] == {"id": 0, "text": "a\0b", "metadata": {"k\0ey": "v\0al"}}
    facets = t.search("a", facets=["k\0ey"]).get_facets()
    assert facets == {"k\0ey": {"v\0al": 2}}
    # Messages quoting a value keep the whole value.
    with pytest.raises(ValueError) as info:
        db.create_table("typed", schema={"year": "in\0t"})
    assert "in\0t" in str(info.value)


class FsPath:
    def __init__(self, p):
        self.p = p

    def __fspath__(self):
        return self.p


@pytest.mark.parametrize("kind", [str, os.fsencode, pathlib.Path, FsPath])
def test_path_kinds(tmp_path, kind):
    path = kind(str(tmp_path / "db"))
    with quelmar.connect(path) as db:
        db.table("docs", create=True).add(["x"])
    with quelmar.Database(path) as db:
        assert db.table("docs", create=True).count() == 1
    assert repr(quelmar.local(path)) == f"Database({tmp_path / 'db'})"


@pytest.mark.parametrize("path, exc", [("a\0b", ValueError), (b"a\0b", ValueError), (pathlib.Path("a\0b"), ValueError),
                                       (5, TypeError), ("", ValueError)])
def test_bad_paths(path, exc):
    with pytest.raises(exc):
        quelmar.connect(path)
    with pytest.raises(exc):
        quelmar.Database(path)


def test_arrow_embeddings_beyond_float_range_overflow(db):
    import pyarrow as pa

    t = db.table("docs", create=True)
    ok = pa.table({"text": ["a"], "embedding": pa.array([[1.0, 2.0, 3.0]], pa.list_(pa.float64()))})
    assert t.add_arrow(ok) == 1
    bad = pa.table({"text": ["b", "c"], "embedding": pa.array([[1.0, 2.0, 3.0], [1e39, 0.0, 0.0]],
                                                             pa.list_(pa.float64()))})
    with pytest.raises(OverflowError, match="embedding at row 1: 1000000000000000000000000000000000000000 is outside"):
        t.add_arrow(bad)
    assert t.count() == 1
