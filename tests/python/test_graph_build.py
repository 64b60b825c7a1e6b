"""Table.set_graph_build: the setting is kept with the table, checked, and searches answer with either build."""
import gc
import json
import math
import random

import pytest

import quelmar

N = 300
DIM = 8


def _embedding(i):
    rng = random.Random(1000 + i)
    v = [rng.uniform(-1.0, 1.0) for _ in range(DIM)]
    norm = math.sqrt(sum(x * x for x in v))
    return [x / norm for x in v]


def _self_hits(t):
    """How many of 30 documents come back first when searched by their own (unit) vector."""
    hits = 0
    for i in range(0, N, 10):
        res = t.search("", top_k=1, query_vector=_embedding(i), strategy="dense").to_dict()
        hits += list(res["id"]) == [i]
    return hits


def test_setting_is_kept_and_both_builds_answer(tmp_path):
    path = str(tmp_path / "db")
    db = quelmar.connect(path)
    t = db.table("t", create=True)
    t.add([{"text": f"doc {i}", "embedding": _embedding(i)} for i in range(N)])
    assert _self_hits(t) == 30
    t.set_graph_build("exact")
    manifest = json.loads((tmp_path / "db" / "t" / "manifest.json").read_text())
    assert manifest["graph_build"] == "exact"
    assert _self_hits(t) == 30
    t.add([{"text": "late", "embedding": _embedding(N)}])
    del t, db
    gc.collect()
    db = quelmar.connect(path)
    t = db.table("t", create=True)
    assert _self_hits(t) == 30
    assert list(t.search("", top_k=1, query_vector=_embedding(N), strategy="dense").to_dict()["id"]) == [N]
    t.set_graph_build("diversified")
    assert json.loads((tmp_path / "db" / "t" / "manifest.json").read_text())["graph_build"] == "diversified"
    assert _self_hits(t) == 30


@pytest.mark.parametrize("bad", ["", "EXACT", "hnsw", "exact'; DROP TABLE t"])
def test_bad_names_are_refused_and_change_nothing(tmp_path, bad):
    db = quelmar.connect(str(tmp_path / "db"))
    t = db.table("t", create=True)
    t.add([{"text": "a", "embedding": _embedding(0)}])
    with pytest.raises(ValueError, match="graph_build must be 'exact' or 'diversified'"):
        t.set_graph_build(bad)
    assert "graph_build" not in json.loads((tmp_path / "db" / "t" / "manifest.json").read_text())


def test_unknown_table_is_an_os_error(tmp_path):
    db = quelmar.connect(str(tmp_path / "db"))
    with pytest.raises(OSError, match="table nope not found"):
        db.table("nope", create=True).set_graph_build("exact")
