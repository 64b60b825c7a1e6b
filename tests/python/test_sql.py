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
    assert sorted(res.to_dict()["id"]) == [0, 2, 3]

    agg = db.sql("SELECT lang, COUNT(*) AS n FROM docs GROUP BY lang")
    cols = agg.to_dict()
    assert dict(zip(cols["lang"], cols["n"])) == {"en": 4.0, "fr": 1.0}

    pages = db.sql_stream("SELECT id FROM docs SPARSE SEARCH text BM25('language') LIMIT 1", batch_size=2)
    assert [len(p.to_dict()["id"]) for p in pages] == [2, 1]
    assert db.sql_stream("SELECT id FROM docs SPARSE SEARCH text BM25('zzzz')") == []
    with pytest.raises(ValueError, match="expected a single SELECT"):
        db.sql_stream("")
    with pytest.raises(ValueError, match="sql_stream does not support GROUP BY"):
        db.sql_stream("SELECT lang, COUNT(*) FROM docs GROUP BY lang")

    assert isinstance(db.reindex("docs"), str)
    # The catalog survives a reopen.
    again = quelmar.connect(str(tmp_path / "db"))
    assert sorted(again.sql("SELECT id FROM docs SPARSE SEARCH text BM25('rust') LIMIT 10").to_dict()["id"]) == [0, 2, 3]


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
    assert sorted(db.sql("SELECT id FROM docs SPARSE SEARCH text BM25('rust') LIMIT 10").to_dict()["id"]) == [0, 2, 3]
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
    assert sorted(db.sql(query, params).to_dict()["id"]) == ids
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
    assert len(db.sql("SELECT id FROM docs LIMIT 1", single=True).to_dict()["id"]) == 1
    pages = db.sql_stream("SELECT id FROM docs WHERE lang = ? LIMIT 10", params=["en"], batch_size=2)
    assert sorted(i for p in pages for i in p.to_dict()["id"]) == [0, 1, 3, 4]


def rows_of(result, *columns):
    return [tuple(r[c] for c in columns) for r in result.to_arrow().to_pylist()]


@pytest.fixture
def many(tmp_path):
    """More rows and groups than a retrieval's default page of 20."""
    db = quelmar.connect(str(tmp_path / "many"))
    db.create_table("t", schema={"n": "int", "grp": "text"}).add(
        [{"text": f"word doc{i}", "n": i, "grp": f"g{i % 25:02}"} for i in range(60)])
    return db


@pytest.mark.parametrize("query,count", [
    # A scan answers every row it selects; a retrieval keeps its page of 20 unless LIMIT says otherwise.
    ("SELECT id FROM t", 60),
    ("SELECT id FROM t WHERE n >= 10", 50),
    ("SELECT id FROM t WHERE n >= 10 LIMIT 5", 5),
    ("SELECT id FROM t OFFSET 55", 5),
    ("SELECT DISTINCT grp FROM t", 25),
    ("SELECT grp, COUNT(*) FROM t GROUP BY grp", 25),
    ("WITH c AS (SELECT id, n FROM t) SELECT id FROM c WHERE n < 30", 30),
    ("SELECT id FROM t SPARSE SEARCH text BM25('word')", 20),
    ("SELECT id FROM t SPARSE SEARCH text BM25('word') LIMIT 30", 30),
])
def test_rows_without_limit(many, query, count):
    assert len(many.sql(query)) == count


@pytest.mark.parametrize("where,count", [
    ("id < 10", 10), ("id < 10 AND n >= 5", 5), ("id IN (3, 3, 99)", 1), ("grp = 'g01'", 3), ("n > 1000", 0),
])
def test_count_with_where(many, where, count):
    assert rows_of(many.sql(f"SELECT COUNT(*) FROM t WHERE {where}"), "count") == [(count,)]


def test_explain_answers_its_plan_as_rows(many):
    scan = many.sql("EXPLAIN SELECT id FROM t WHERE n > 3")
    table = scan.to_arrow()
    assert table.column_names == ["plan"] and table.schema.field("plan").type == "string"
    assert table.column("plan").to_pylist() == [scan.explain()]
    assert scan.explain().startswith("TableScan(table=t mode=full where=true") and "limit=all" in scan.explain()
    assert "limit=20" in many.sql("EXPLAIN SELECT id FROM t SPARSE SEARCH text BM25('word')").explain()
    # A declared column named plan does not retype the plan's text.
    many.create_table("p", schema={"plan": "int"}).add([{"text": "x", "plan": 1}])
    assert many.sql("EXPLAIN SELECT id FROM p").to_arrow().column("plan")[0].as_py().startswith("TableScan(table=p")


def test_delete_update_and_add_column(db, tmp_path):
    assert db.sql("DELETE FROM docs WHERE year < 2000 OR lang = 'fr'") == "ok: deleted 2 rows from docs"
    assert db.sql("SELECT id FROM docs").to_arrow().column("id").to_pylist() == [0, 3, 4]
    # Updated rows keep their text and get new ids; the values are bound parameters.
    assert db.sql("UPDATE docs SET lang = ?, year = ? WHERE year >= 2020", ["de", 2024]) == "ok: updated 2 rows in docs"
    assert db.sql("ALTER TABLE docs ADD COLUMN stars int") == "ok: added column stars int to docs"
    assert db.sql("UPDATE docs SET stars = 4 WHERE lang = 'de' AND id > 5") == "ok: updated 1 rows in docs"
    want = [(0, "en", 2015, None), (5, "de", 2024, None), (7, "de", 2024, 4)]
    assert rows_of(db.sql("SELECT id, lang, year, stars FROM docs"), "id", "lang", "year", "stars") == want
    assert db.sql("SELECT id FROM docs SPARSE SEARCH text BM25('models')").to_arrow().column("id").to_pylist() == [7]
    again = quelmar.connect(str(tmp_path / "db"))
    assert rows_of(again.sql("SELECT id, lang, year, stars FROM docs"), "id", "lang", "year", "stars") == want
    assert again.sql("SHOW CREATE TABLE docs") == "CREATE TABLE docs (lang text, year int, stars int) USING HYBRID"
    assert again.sql("UPDATE docs SET stars = NULL") == "ok: updated 3 rows in docs"
    assert again.sql("SELECT COUNT(*) FROM docs WHERE stars >= 0").to_arrow().column("count").to_pylist() == [0]
    assert again.sql("DELETE FROM docs") == "ok: deleted 3 rows from docs"
    assert len(again.sql("SELECT id FROM docs")) == 0


@pytest.mark.parametrize("query,message", [
    ("UPDATE docs SET year = 'soon'", r"value 'soon' does not fit column year of type int; nothing was updated"),
    ("UPDATE docs SET lang = 'xx', year = 1.5 WHERE id = 0", r"value '1.5' does not fit column year"),
    ("UPDATE docs SET text = 'x'", r"update changes metadata fields only; 'text' is not one"),
    ("UPDATE docs SET id = 9", r"'id' is not one"),
    ("UPDATE docs SET yeer = 1", r"unknown field yeer in SET \(did you mean 'year'\?\)"),
    ("UPDATE docs SET lang = 'xx' WHERE lnag = 'en'", r"unknown field lnag in WHERE"),
    ("DELETE FROM docs WHERE yeer = 1991", r"unknown field yeer in WHERE"),
    ("ALTER TABLE docs ADD COLUMN Year int", r"table docs already has a column year"),
    ("ALTER TABLE docs ADD COLUMN n blob", r"unknown column type blob"),
    ("ALTER TABLE docs ADD COLUMN n", r"expected the type of column n"),
])
def test_refused_writes_change_nothing(db, query, message):
    before = db.sql("SELECT id, lang, year FROM docs").to_arrow()
    with pytest.raises(ValueError, match=message):
        db.sql(query)
    assert db.sql("SELECT id, lang, year FROM docs").to_arrow().equals(before)
    assert db.sql("SHOW CREATE TABLE docs") == "CREATE TABLE docs (lang text, year int) USING HYBRID"
