"""Upsert by a metadata key and metadata updates: one commit each, from Python and SQL, and through kills."""
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import quelmar
from _helpers import reopen


def live(db, table="docs"):
    """url -> sorted list of (text, metadata) of the live documents, read back from the engine."""
    ids = db.sql(f"SELECT id FROM {table} LIMIT 100000").to_dict()["id"]
    docs = db.fetch_documents(table, ids)
    out = {}
    for doc in docs.values():
        out.setdefault(doc["metadata"].get("url"), []).append((doc["text"], doc["metadata"]))
    return out


@pytest.fixture
def db(tmp_path):
    with quelmar.connect(tmp_path / "db") as d:
        t = d.create_table("docs")
        t.add([{"text": "old page a", "url": "a"}, {"text": "old page b", "url": "b"},
               {"text": "b copied", "url": "b"}, {"text": "no url at all"}])
        yield d


def test_upsert_replaces_every_match_and_adds_the_rest(tmp_path, db):
    t = db.table("docs")
    ids = t.upsert([{"text": "new page b", "url": "b", "lang": "en"}, {"text": "page c", "url": "c"}], key="url")
    assert ids == [4, 5]
    state = live(db)
    assert state["b"] == [("new page b", {"url": "b", "lang": "en"})]  # both stored b's replaced
    assert [text for text, _ in state["a"]] == ["old page a"] and [text for text, _ in state["c"]] == ["page c"]
    assert t.count() == 4
    assert [r["id"] for r in t.search("copied")] == []
    assert [r["id"] for r in t.search("new page b", top_k=1)] == [4]

    # Keys compare as stored text: an int key matches the same digits.
    t.upsert([{"text": "numbered", "url": 7}], key="url")
    (new_id,) = t.upsert([{"text": "numbered again", "url": "7"}], key="url")
    assert [text for text, _ in live(db)["7"]] == ["numbered again"]

    db.close()
    again = reopen(tmp_path / "db")
    assert live(again) == {**state, "7": [("numbered again", {"url": "7"})]}
    assert again.table("docs").count() == 5
    # Ids keep growing past the replaced documents' after a reopen.
    assert again.table("docs").upsert([{"text": "d", "url": "d"}], key="url") == [new_id + 1]


@pytest.mark.parametrize("docs, key, error, message", [
    ([{"text": "x", "url": "b"}, {"text": "y"}], "url", ValueError, "document 1 has no key field 'url'"),
    (["plain text"], "url", ValueError, "document 0 has no key field 'url'"),
    ([{"text": "x", "url": "b"}, {"text": "y", "url": "b"}], "url", ValueError, "documents 0 and 1 have the same key"),
    ([{"text": "x", "url": 1}, {"text": "y", "url": "1"}], "url", ValueError, "same key url='1'"),
    ([{"text": "x"}], "text", ValueError, "must name a metadata field"),
    ([{"text": "x", "url": "b"}], "", ValueError, "must name a metadata field"),
    ([{"text": "x", "url": "b", "embedding": [1.0, float("nan")]}], "url", ValueError, "NaN"),
    ({"text": "x"}, "url", TypeError, "expected a list"),
])
def test_bad_upserts_store_nothing(db, docs, key, error, message):
    before = live(db)
    with pytest.raises(error, match=message):
        db.table("docs").upsert(docs, key=key)
    assert live(db) == before and db.table("docs").count() == 4


def test_update_changes_metadata_in_one_commit(tmp_path, db):
    t = db.table("docs")
    t.add([{"text": "vector doc", "url": "v", "embedding": [0.5, 0.25]}])
    new = t.update([1, 4, 1], metadata={"lang": "de", "url": None, "year": 2024})
    assert new == [5, 6]  # each id once, in the order given
    docs = db.fetch_documents("docs", [1, 4, 5, 6])
    assert sorted(docs) == [5, 6]
    assert docs[5]["text"] == "old page b" and docs[5]["metadata"] == {"lang": "de", "year": 2024}
    assert docs[6]["metadata"] == {"lang": "de", "year": 2024}
    # The embedding goes with the document: a vector search still finds it under its new id.
    assert t.search("", query_vector=[0.5, 0.25], strategy="dense", top_k=1).to_dict()["id"] == [6]
    assert t.update([], metadata={"lang": "fr"}) == []
    db.close()
    again = reopen(tmp_path / "db")
    assert again.fetch_documents("docs", [5])[5]["metadata"] == {"lang": "de", "year": 2024}


@pytest.mark.parametrize("ids, metadata, error, message", [
    ([0, 99], {"lang": "de"}, ValueError, "has no document with id 99"),
    ([0], {"text": "new text"}, ValueError, "'text' is not one"),
    ([0], {"lang": {"a", "set"}}, TypeError, "field 'lang': set is not a metadata value"),
    ([0], ["lang"], TypeError, "expected a dict"),
    ([-1], {"lang": "de"}, OverflowError, "ids"),
])
def test_bad_updates_change_nothing(db, ids, metadata, error, message):
    before = live(db)
    with pytest.raises(error, match=message):
        db.table("docs").update(ids, metadata=metadata)
    assert live(db) == before


def test_update_of_a_deleted_document_is_refused(db):
    t = db.table("docs")
    t.delete([0])
    with pytest.raises(ValueError, match="no document with id 0"):
        t.update([0], metadata={"lang": "de"})


def test_sql_upsert(tmp_path, db):
    out = db.sql("UPSERT INTO docs (url, text, n, ok, gone) VALUES ('b', 'sql page b', 3, TRUE, NULL), "
                 "('d', 'page d', -2.5, FALSE, 'x') KEY url")
    assert out == "ok: upserted 2 rows into docs (2 replaced)"
    state = live(db)
    # Typed as fetch_documents types a field over the documents it reads: n holds 3 and -2.5, so floats.
    assert state["b"] == [("sql page b", {"url": "b", "n": 3.0, "ok": 1})]
    assert state["d"] == [("page d", {"url": "d", "n": -2.5, "ok": 0, "gone": "x"})]
    # Values may come as parameters.
    db.sql("UPSERT INTO docs (url, text, n) VALUES (?, ?, ?) KEY url", ["e", "it's a param page", 7])
    assert live(db)["e"] == [("it's a param page", {"url": "e", "n": 7})]
    # Python and SQL upserts meet on the same keys.
    db.table("docs").upsert([{"text": "python page d", "url": "d"}], key="url")
    assert [text for text, _ in live(db)["d"]] == ["python page d"]


@pytest.mark.parametrize("statement, message", [
    ("UPSERT INTO docs (url, text) VALUES ('a', 'x')", "UPSERT ends with KEY column"),
    ("UPSERT INTO docs VALUES ('a', 'x') KEY url", "UPSERT needs a column list"),
    ("UPSERT INTO docs (url, text) VALUES ('a') KEY url", "row 1 has 1 values for 2 columns"),
    ("UPSERT INTO docs (url, url) VALUES ('a', 'b') KEY url", "appears twice"),
    ("UPSERT INTO docs (url) VALUES ('a') KEY url", "needs a text column"),
    ("UPSERT INTO docs (url, text) VALUES ('a', NULL) KEY url", "row 1 has no text"),
    ("UPSERT INTO docs (url, text) VALUES ('a', 'x'), ('a', 'y') KEY url", "have the same key"),
    ("UPSERT INTO docs (url, text) VALUES ('a', 'x') KEY lang", "has no key field 'lang'"),
    ("UPSERT INTO docs (id, text) VALUES (1, 'x') KEY id", "not one"),
    ("UPSERT INTO missing (url, text) VALUES ('a', 'x') KEY url", "missing"),
])
def test_bad_sql_upserts_store_nothing(db, statement, message):
    before = live(db)
    with pytest.raises(ValueError, match=message):
        db.sql(statement)
    assert live(db) == before


KEYS = 12


def test_upserts_killed_at_any_instant_leave_each_key_once(tmp_path):
    """A child upserts versions of the same keys in a loop and is killed at random instants: after each kill
    every key is stored exactly once, in a version no older than the last acknowledged one."""
    path = tmp_path / "db"
    acks = tmp_path / "acks"
    code = textwrap.dedent(f"""
        import os, sys, quelmar
        db = quelmar.connect({str(path)!r})
        t = db.table("docs", create=True)
        version = int(sys.argv[1])
        fd = os.open({str(acks)!r}, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
        print("start", flush=True)
        while True:
            version += 1
            t.upsert([{{"text": f"key{{k}} version{{version}}", "url": str(k), "v": version}}
                      for k in range({KEYS})], key="url")
            os.write(fd, f"{{version}}\\n".encode())
    """)
    rng = random.Random(5)
    version = 0  # the version every key holds after the last reopen
    for _ in range(6):
        child = subprocess.Popen([sys.executable, "-c", code, str(version)], stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline().strip() == "start"
            time.sleep(rng.uniform(0.05, 0.4))
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
        acked = max([int(v) for v in acks.read_text().split()] if acks.exists() else [0])
        with quelmar.connect(path) as db:
            state = live(db)
            assert set(state) == (set(range(KEYS)) if state else set())  # the urls read as ints
            assert all(len(versions) == 1 for versions in state.values()), state
            seen = {int(versions[0][1]["v"]) for versions in state.values()}
            # One commit per call: all keys in one version, the acknowledged one or the one the kill cut short.
            assert len(seen) <= 1
            version = seen.pop() if seen else 0
            assert acked <= version <= acked + 1
            assert db.table("docs").count() == len(state)
    assert version > 0
