"""SQL text and names that never fail silently: typos, signs, limits, several statements, unknown
tables and columns, table names shared by every entry point, checked strategies, and views that keep
their definition."""

import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quelmar
from quelmar import _quelmar_sdk


@pytest.fixture
def db(tmp_path):
    db = quelmar.connect(str(tmp_path / "db"))
    t = db.create_table("docs", mode="hybrid", schema={"n": "int"})
    t.add(
        [
            {"text": "keep rust fast", "source": "arxiv", "n": -7},
            {"text": "keep python simple", "source": "blog", "n": 3},
            {"text": "it's rust again", "source": "arxiv", "n": 10},
            {"text": "unrelated words", "source": "blog", "n": -2},
        ]
    )
    return db


def ids(result):
    return list(result.to_dict()["id"])


# (statement, expected ids or an error pattern)
CASES = [
    # Unknown words, unterminated strings and brackets name what was found and where; nothing runs.
    ("SELEC id FROM docs", r"syntax error at position 1: unknown statement SELEC"),
    ("SELECT id FROM docs WHER source = 'arxiv'", r"position 21: unexpected WHER where a clause belongs"),
    ("SELECT id FROM docs LIMT 3", r"position 21: unexpected LIMT"),
    ("SELECT id FROM docs SPARSE SEARCH BM25('keep LIMIT 3", r"position 40: unterminated string"),
    ("SELECT id FROM docs SPARSE SEARCH BM25('keep' LIMIT 3", r"position 39: unclosed \( of SPARSE SEARCH"),
    ("SELECT nosuch FROM docs", r"binding error at position 8: unknown column nosuch"),
    # Numbers keep their sign; LIMIT 0 returns nothing, a negative count is an error.
    ("SELECT id FROM docs WHERE n > -5", [1, 2, 3]),
    ("SELECT id FROM docs WHERE n < -5", [0]),
    ("SELECT id FROM docs LIMIT 0", []),
    ("SELECT id FROM docs LIMIT -1", r"position 27: LIMIT must not be negative, got -1"),
    ("SELECT id FROM docs OFFSET -1", r"OFFSET must not be negative"),
    ("SELECT id FROM docs WHERE source = 'arxiv' LIMIT 1", [0]),
    # Unknown tables are errors that list the tables there are.
    ("SELECT id FROM nope", r"^unknown table nope \(tables: docs\)$"),
    ("DESCRIBE nope", r"unknown table nope"),
    ("SHOW CREATE TABLE nope", r"unknown table nope"),
    ("DELETE FROM nope WHERE id = 1", r"unknown table nope"),
    ("COMPACT TABLE nope", r"unknown table nope"),
    ("DROP TABLE nope", r"unknown table nope"),
]


@pytest.mark.parametrize("sql,want", CASES)
def test_statement_table(db, sql, want):
    if isinstance(want, str):
        with pytest.raises(ValueError, match=want):
            db.sql(sql)
    else:
        assert ids(db.sql(sql)) == want
    # Nothing a failed statement held ran: every document is still there.
    assert ids(db.sql("SELECT id FROM docs")) == [0, 1, 2, 3]


def test_several_statements_run_in_order(db):
    assert db.sql("DROP TABLE IF EXISTS nope") == "ok: table nope does not exist"
    out = db.sql("DELETE FROM docs WHERE id = 3; SELECT id FROM docs WHERE n > -100")
    assert ids(out) == [0, 1, 2]
    with pytest.raises(ValueError, match=r"^statement 2 of 3 failed: unknown table nope"):
        db.sql("DELETE FROM docs WHERE id = 2; DROP TABLE nope; DROP TABLE docs")
    # The first statement ran, the third did not.
    assert ids(db.sql("SELECT id FROM docs")) == [0, 1]
    with pytest.raises(ValueError, match="sql_stream runs exactly one SELECT; the text holds 2 statements"):
        db.sql_stream("SELECT id FROM docs; DROP TABLE docs")
    assert db.list_tables() == ["docs"]


def test_one_name_per_table_from_every_entry_point(db, tmp_path):
    t = db.create_table("Notes")
    assert repr(t) == "Table(notes)"
    db.table("NOTES", create=True).add(["hello there"])
    assert ids(db.sql("SELECT id FROM notes")) == [0]
    assert db.list_tables() == ["docs", "notes"]

    ns = db.create_table("Team.Docs")
    ns.add(["alpha", "beta"])
    assert db.sql("DELETE FROM TEAM.docs WHERE id = 1") == "ok: deleted 1 rows from team.docs"
    assert ids(db.sql("SELECT id FROM team.docs")) == [0]
    assert list(db.fetch_documents("team.docs", [0, 1])) == [0]
    assert ids(db.table("team.DOCS", create=True).search("alpha")) == [0]

    bad = ["x'; DROP TABLE docs; --", "../victim/docs", "..", "a/b", "", "_views", "1st", "a.b.c", "catalog.json"]
    for name in bad:
        with pytest.raises(ValueError) as created:
            db.create_table(name)
        with pytest.raises(ValueError) as opened:
            db.table(name, create=True)
        assert str(created.value) == str(opened.value)
        for call in [
            lambda: db.fetch_documents(name, [0]),
            lambda: db.resume_index_build(name, False),
            lambda: db.begin_bulk_ingest(name),
            lambda: db.finish_bulk_ingest(name),
            lambda: db.bulk_ingest_active(name),
            lambda: db.search_log(name),
            lambda: db.index_build_status(name),
            lambda: db.reindex(name),
        ]:
            with pytest.raises(ValueError, match=re.escape(str(created.value))):
                call()
    with pytest.raises(ValueError, match="reserved for the engine"):
        db.sql("CREATE TABLE _views")
    assert sorted(p.name for p in (tmp_path / "db").iterdir() if p.is_dir()) == ["docs", "notes", "team.docs"]
    assert "lower-cased" in quelmar.Database.create_table.__doc__
    assert "lower-cased" in quelmar.Database.table.__doc__


def test_strategies_are_checked(db):
    t = db.table("docs", create=True)
    assert ids(t.search("rust", strategy="BM25")) == ids(t.search("rust", strategy="bm25"))
    with pytest.raises(ValueError, match=r"unknown strategy 'bm26'; expected one of: bm25, text, sparse, .*hybrid"):
        t.search("rust", strategy="bm26")


# ---- the formatter round trip over generated SELECT trees ----

NAMES = st.sampled_from(["a", "b", "title", "lang", "n", "x_1"])
TEXT = st.text(alphabet=st.characters(min_codepoint=32, max_codepoint=0x2FF), max_size=8)
SIGNED = st.integers(min_value=-1000, max_value=1000).map(str)


def quoted(s):
    return "'" + s.replace("'", "''") + "'"


LITERAL = st.one_of(TEXT.map(quoted), SIGNED, NAMES)
FLOAT = st.floats(min_value=-1e6, max_value=1e6, allow_nan=False, width=32).map(lambda f: repr(float(f)).replace("e", "E"))
NUMBER = st.one_of(st.integers(min_value=-50, max_value=50).map(str), st.decimals(min_value=-99, max_value=99, places=3).map(str))


def is_call(e):
    return re.match(r"^[a-z]+\(", e) is not None


def expr(depth=2):
    leaf = st.one_of(NAMES, TEXT.map(quoted), SIGNED)
    if depth == 0:
        return leaf
    sub = expr(depth - 1)
    return st.one_of(
        leaf,
        st.tuples(st.sampled_from(["lower", "upper", "trim", "length", "abs"]), sub).map(lambda t: f"{t[0]}({t[1]})"),
        st.tuples(sub, sub).map(lambda t: f"concat({t[0]}, {t[1]})"),
        st.tuples(sub, SIGNED).map(lambda t: f"substr({t[0]}, {t[1]})"),
    )


def predicate(depth=2):
    op = st.sampled_from(["=", "!=", "<", "<=", ">", ">="])
    primary = st.one_of(
        st.tuples(NAMES, op, LITERAL).map(" ".join),
        st.tuples(expr(1).filter(is_call), op, LITERAL).map(" ".join),
        st.tuples(NAMES, st.lists(LITERAL, min_size=1, max_size=3)).map(lambda t: f"{t[0]} IN ({', '.join(t[1])})"),
        st.tuples(NAMES, st.booleans(), LITERAL, LITERAL).map(
            lambda t: f"{t[0]} {'NOT ' if t[1] else ''}BETWEEN {t[2]} AND {t[3]}"),
        st.tuples(NAMES, st.booleans(), TEXT.map(quoted)).map(lambda t: f"{t[0]} {'NOT ' if t[1] else ''}LIKE {t[2]}"),
    )
    if depth == 0:
        return primary
    sub = predicate(depth - 1)
    return st.one_of(
        primary,
        st.lists(sub, min_size=2, max_size=3).map(lambda ps: " AND ".join(f"({p})" for p in ps)),
        st.lists(sub, min_size=2, max_size=3).map(lambda ps: " OR ".join(f"({p})" for p in ps)),
    )


ITEM = st.one_of(
    st.just("*"),
    st.tuples(NAMES, st.none() | NAMES).map(lambda t: t[0] + (f" AS {t[1]}" if t[1] else "")),
    expr(2).filter(is_call),
)

CLAUSES = {
    "where": predicate().map(lambda p: f"WHERE {p}"),
    "sparse": st.tuples(st.none() | NAMES, st.sampled_from(["BM25", "splade"]), st.none() | TEXT,
                        st.none() | NUMBER, st.none() | NUMBER).map(
        lambda t: "SPARSE SEARCH " + (t[0] + " " if t[0] else "") + t[1] + "(" + ", ".join(
            ([quoted(t[2])] if t[2] is not None else []) + ([f"k1={t[3]}"] if t[3] else []) +
            ([f"b={t[4]}"] if t[4] else [])) + ")"),
    "vector": st.one_of(
        st.lists(NUMBER, min_size=1, max_size=4).map(lambda v: f"VECTOR SEARCH embedding ANN([{', '.join(v)}])"),
        TEXT.filter(lambda s: "," not in s).map(lambda s: f"VECTOR SEARCH embedding ANN({quoted(s)})"),
        st.just("VECTOR SEARCH")),
    "order": st.tuples(st.one_of(NAMES, st.just("score"), expr(1).filter(is_call)),
                       st.sampled_from(["", " ASC", " DESC"])).map(lambda t: f"ORDER BY {t[0]}{t[1]}"),
    "group": st.lists(st.one_of(NAMES, expr(1).filter(is_call)), min_size=1, max_size=2).map(
        lambda ks: "GROUP BY " + ", ".join(ks)),
    "having": predicate(0).map(lambda p: f"HAVING {p}"),
    "facets": st.lists(NAMES, min_size=1, max_size=3).map(lambda fs: f"FACETS ({', '.join(fs)})"),
    "boost": st.tuples(NAMES, NUMBER).map(lambda t: f"BOOST({t[0]}, {t[1]})"),
    "decay": st.tuples(NAMES, NUMBER).map(lambda t: f"DECAY({t[0]}, half_life={t[1]})"),
    "highlight": st.one_of(st.just("HIGHLIGHT"), st.integers(0, 500).map(lambda n: f"HIGHLIGHT({n})")),
    "limit": st.integers(0, 10**6).map(lambda n: f"LIMIT {n}"),
    "offset": st.integers(0, 10**6).map(lambda n: f"OFFSET {n}"),
    "graph": st.integers(0, 5).map(lambda n: f"GRAPH EXPAND {n}"),
    "fusion": st.integers(0, 100).map(lambda n: f"FUSION K = {n}"),
    "flags": st.sets(st.sampled_from(["HYDE", "CRAG", "DISTRIBUTED", "STREAM", "EXPLAIN"])).map(" ".join),
}


@st.composite
def select_text(draw):
    items = draw(st.lists(ITEM, max_size=3))
    distinct = draw(st.booleans())
    table = draw(st.sampled_from(["docs", "ns.docs", "t"]))
    chosen = draw(st.lists(st.sampled_from(sorted(CLAUSES)), unique=True, max_size=6))
    clauses = [draw(CLAUSES[c]) for c in chosen]
    join = draw(st.none() | NAMES)
    head = f"SELECT {'DISTINCT ' if distinct else ''}{', '.join(items)} FROM {table}"
    if join:
        short = table.split(".")[-1]
        head += f" JOIN other ON {short}.{join} = other.{join}"
    return " ".join([head] + [c for c in clauses if c])


@settings(max_examples=400, deadline=None)
@given(select_text())
def test_formatter_round_trip(sql):
    formatted, error, same = _quelmar_sdk._sql_round_trip(sql)
    assert error is None, (sql, formatted, error)
    assert same, (sql, formatted)


def test_views_keep_their_definition(db):
    db.sql("CREATE TABLE vecs USING hybrid")
    db.table("vecs", create=True).add(
        [{"text": f"doc {i} it's here", "k": str(i), "embedding": [1.0, float(i - 3), -1.0]} for i in range(6)]
    )
    query = (
        "SELECT id, k FROM vecs VECTOR SEARCH embedding ANN([-1, -0.5, 2]) SPARSE SEARCH BM25('it''s here') "
        "WHERE k != '2' ORDER BY k DESC LIMIT 3"
    )
    db.sql("CREATE MATERIALIZED VIEW v AS " + query)
    first = db.sql("SELECT id, score FROM v").to_dict()
    assert first["id"] == ids(db.sql(query)) and len(first["id"]) == 3 and 2 not in first["id"]
    assert db.sql("REFRESH MATERIALIZED VIEW v") == "ok: refreshed materialized view v (3 rows)"
    assert db.sql("SELECT id, score FROM v").to_dict() == first


def test_columns_mean_what_they_say(db, tmp_path):
    db.sql("CREATE TABLE papers (title text, year int) USING text")
    papers = db.table("papers", create=True)
    papers.add(
        [
            {"text": "body about cats", "title": "graph neural networks", "year": 2020},
            {"text": "body about graphs", "title": "cats and dogs", "year": 2021},
            {"text": "nothing here", "title": "neural cats", "year": 2022},
        ]
    )
    # Before any index on it, a named column is an error, not a search of the text.
    with pytest.raises(ValueError, match="column title of papers has no BM25 index"):
        db.sql("SELECT id FROM papers SPARSE SEARCH title BM25('cats')")
    with pytest.raises(ValueError, match="column title of papers has no BM25 index"):
        papers.search("cats", column="title")

    assert db.reindex("papers", column="title") == "ok: created index SDK_REINDEX on papers (TITLE) USING BM25"
    assert db.sql("SHOW CREATE TABLE papers").endswith("USING TEXT")
    assert "bm25(title)" in db.sql("SHOW INDEXES FROM papers")
    assert sorted(ids(db.sql("SELECT id FROM papers SPARSE SEARCH title BM25('cats')"))) == [1, 2]
    assert sorted(ids(db.sql("SELECT id FROM papers SPARSE SEARCH text BM25('cats')"))) == [0]
    assert sorted(ids(papers.search("cats", column="title"))) == [1, 2]
    assert ids(papers.search("cats", column="title", filter="year > 2021")) == [2]

    # The index follows the table: new and deleted rows are seen, and it survives a reopen.
    papers.add([{"text": "x", "title": "cats again"}])
    db.sql("DELETE FROM papers WHERE id = 1")
    assert sorted(ids(db.sql("SELECT id FROM papers SPARSE SEARCH title BM25('cats')"))) == [2, 3]
    # One row in and one out leaves the row count as it was; the index still sees the change.
    papers.add([{"text": "y", "title": "more cats"}])
    db.sql("DELETE FROM papers WHERE id = 3")
    assert sorted(ids(db.sql("SELECT id FROM papers SPARSE SEARCH title BM25('cats')"))) == [2, 4]
    again = quelmar.connect(str(tmp_path / "db"))
    assert sorted(ids(again.table("papers", create=True).search("cats", column="title"))) == [2, 4]

    # What is not supported is an error, not "ok".
    for sql, message in [
        ("CREATE INDEX i ON papers (year) USING bm25", "column year of papers is int; a BM25 index needs a text column"),
        ("CREATE INDEX i ON papers (nosuch) USING bm25", "unknown column nosuch: no document of papers has it"),
        ("CREATE INDEX i ON papers (title) USING hnsw", "USING HNSW indexes the embeddings; column title holds no"),
        ("CREATE INDEX i ON papers (text) USING hnsw", "USING HNSW indexes embeddings, not the text column text"),
        ("SELECT id FROM papers SPARSE SEARCH title splade('cats')", "a column other than the text has a BM25 index only"),
        ("SELECT id FROM papers SPARSE SEARCH title BM25('cats') VECTOR SEARCH embedding ANN([1, 2])",
         "cannot be combined with VECTOR SEARCH"),
        ("SELECT id FROM papers SPARSE SEARCH foo('cats')", r"unknown sparse search method foo \(bm25, splade or seismic\)"),
    ]:
        with pytest.raises(ValueError, match=message):
            db.sql(sql)
    with pytest.raises(ValueError, match="strategy is not supported with it"):
        papers.search("cats", column="title", strategy="bm25")
    with pytest.raises(ValueError, match="invalid column name"):
        papers.search("cats", column="../x")
