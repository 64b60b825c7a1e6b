import pytest

import quelmar


@pytest.fixture
def db(tmp_path):
    db = quelmar.connect(str(tmp_path / "db"))
    t = db.create_table("docs", mode="hybrid", schema={"lang": "text", "year": "int"})
    assert repr(t) == "Table(docs)"
    t.add(
        [
            {"text": "rust systems language", "lang": "en", "year": 2015},
            {"text": "python scripting language", "lang": "en", "year": 1991},
            {"text": "rust langage rapide", "lang": "fr", "year": 2015},
            {"text": "cooking with rust-free pans", "lang": "en", "year": 2020},
            {"text": "language models", "lang": "en", "year": 2023},
        ]
    )
    return db


def test_select_analytics_and_stream(db, tmp_path):
    res = db.sql("SELECT id FROM docs SPARSE SEARCH text BM25('rust') LIMIT 10")
    assert sorted(res.to_pandas()["id"]) == [0, 2, 3]

    agg = db.sql("SELECT lang, COUNT(*) AS n FROM docs GROUP BY lang")
    cols = agg.to_pandas()
    assert dict(zip(cols["lang"], cols["n"])) == {"en": 4.0, "fr": 1.0}

    pages = db.sql_stream("SELECT id FROM docs SPARSE SEARCH text BM25('language') LIMIT 1", batch_size=2)
    assert [len(p.to_pandas()["id"]) for p in pages] == [2, 1]
    assert db.sql_stream("SELECT id FROM docs SPARSE SEARCH text BM25('zzzz')") == []
    with pytest.raises(ValueError, match="expected a single SELECT"):
        db.sql_stream("")
    with pytest.raises(ValueError, match="sql_stream does not support GROUP BY"):
        db.sql_stream("SELECT lang, COUNT(*) FROM docs GROUP BY lang")

    assert isinstance(db.reindex("docs"), str)
    # The catalog survives a reopen.
    again = quelmar.connect(str(tmp_path / "db"))
    assert sorted(again.sql("SELECT id FROM docs SPARSE SEARCH text BM25('rust') LIMIT 10").to_pandas()["id"]) == [0, 2, 3]


def test_create_table_arguments_cannot_inject_sql(db):
    for bad in ["t; DROP TABLE docs", "a b", "../x", ""]:
        with pytest.raises(ValueError):
            db.create_table(bad)
    with pytest.raises(ValueError):
        db.create_table("ok", mode="text; DROP TABLE docs")
    with pytest.raises(ValueError):
        db.create_table("ok2", schema={"c": "int) USING TEXT; DROP TABLE docs; --"})
    with pytest.raises(ValueError):
        db.reindex("docs", using="BM25; DROP TABLE docs")
    assert sorted(db.sql("SELECT id FROM docs SPARSE SEARCH text BM25('rust') LIMIT 10").to_pandas()["id"]) == [0, 2, 3]
    db.create_table("vec", mode="vector", schema={"emb": "VECTOR(3)", "price": "DECIMAL(10, 2)"})


def test_statement_errors_raise_value_error(db):
    with pytest.raises(ValueError):
        db.sql("SELECT FROM")


@pytest.mark.parametrize("query,params,ids", [
    ("SELECT id FROM docs WHERE lang = ? AND year >= ? LIMIT 10", ["en", 2015], [0, 3, 4]),
    ("SELECT id FROM docs WHERE lang = :lang AND year = :year LIMIT 10", {"lang": "fr", "year": 2015}, [2]),
    ("SELECT id FROM docs SPARSE SEARCH text BM25(?) LIMIT 10", ("rust",), [0, 2, 3]),
    # A spliced value stays one string: no statement is added, no quote closes early.
    ("SELECT id FROM docs WHERE lang = ? LIMIT 10", ["en'; DROP TABLE docs; --"], []),
    ("SELECT id FROM docs WHERE lang = ? LIMIT 10", ["it's"], []),
])
def test_parameters_are_bound_as_values(db, query, params, ids):
    assert sorted(db.sql(query, params).to_pandas()["id"]) == ids
    assert db.list_tables() == ["docs"] and db.table("docs", create=True).count() == 5


@pytest.mark.parametrize("query,params,kind,message", [
    ("SELECT id FROM docs WHERE lang = ?", None, ValueError, r"parameter \? has no value"),
    ("SELECT id FROM docs WHERE lang = ?", [], ValueError, "parameter 1 \\(\\?\\) has no value: 0 given"),
    ("SELECT id FROM docs WHERE lang = ?", ["en", "fr"], ValueError, "has 1 \\? parameters but 2 values"),
    ("SELECT id FROM docs WHERE lang = :lang", {"lng": "en"}, ValueError, "parameter :lang has no value"),
    ("SELECT id FROM docs WHERE lang = ? AND year = :y", ["en"], ValueError, "either all \\? or all :name"),
    ("SELECT id FROM docs WHERE year = ?", [2**40], ValueError, "out of range"),
    ("SELECT id FROM docs WHERE lang = ?", [[1, 2]], TypeError, "params: value 1 is of type list"),
    ("SELECT id FROM docs WHERE lang = ?", "en", TypeError, "expected a sequence"),
])
def test_parameter_errors(db, query, params, kind, message):
    with pytest.raises(kind, match=message):
        db.sql(query, params)


def test_single_refuses_several_statements_before_running_any(db):
    with pytest.raises(ValueError, match="the text holds 2"):
        db.sql("SELECT id FROM docs LIMIT 1; DROP TABLE docs", single=True)
    assert db.list_tables() == ["docs"]
    assert len(db.sql("SELECT id FROM docs LIMIT 1", single=True).to_pandas()["id"]) == 1
    pages = db.sql_stream("SELECT id FROM docs WHERE lang = ? LIMIT 10", params=["en"], batch_size=2)
    assert sorted(i for p in pages for i in p.to_pandas()["id"]) == [0, 1, 3, 4]
