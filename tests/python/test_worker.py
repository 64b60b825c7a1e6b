"""The cluster worker as a user runs it: worker processes on loopback answer a coordinator's distributed
search exactly as a local search would, and failures are named instead of hidden."""

from __future__ import annotations

import contextlib
import errno
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
from typing import Iterator, List

import pytest

import quelmar

WORDS = ["alpha", "beta", "gamma", "delta", "omega", "sigma", "kappa", "theta"]
SEGMENTS = 6
PER_SEGMENT = 150
QUERIES = ["alpha beta", "gamma", "omega kappa theta", "sigma alpha delta", "absentword"]


def spawn_worker(db: str, *extra: str, env: dict | None = None) -> tuple[subprocess.Popen, str]:
    proc = subprocess.Popen(
        [sys.executable, "-m", "quelmar.worker", "--db", db, "--listen", "127.0.0.1:0", *extra],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
    )
    ready, _, _ = select.select([proc.stdout], [], [], 30)
    if not ready:
        proc.kill()
        pytest.fail("worker did not start within 30 s")
    line = proc.stdout.readline()
    assert line.startswith("quelmar worker: listening on "), line + proc.stderr.read()
    return proc, line.split()[4]


def end(proc: subprocess.Popen) -> int:
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=20)
        pytest.fail("worker did not stop on SIGTERM")


@pytest.fixture(scope="module")
def segment_db(tmp_path_factory) -> str:
    """A segment-only table of six segments with a few deleted rows."""
    import pyarrow as pa

    path = str(tmp_path_factory.mktemp("cluster") / "db")
    db = quelmar.connect(path)
    t = db.table("docs", create=True)
    db.begin_bulk_ingest("docs")
    n = 0
    for _ in range(SEGMENTS):
        texts = []
        for _ in range(PER_SEGMENT):
            # Deterministic, uneven term frequencies so scores differ and some tie.
            texts.append(" ".join(WORDS[(n * p) % len(WORDS)] for p in (1, 3, 5, 7, n % 11 + 1)))
            n += 1
        t.add_arrow(pa.table({"text": texts}))
    db.finish_bulk_ingest("docs")
    assert t.delete([3, 10, 151, 152, 700]) == 5
    db.close()
    return path


@pytest.fixture
def workers(segment_db) -> Iterator[List[tuple[subprocess.Popen, str]]]:
    started = [spawn_worker(segment_db) for _ in range(3)]
    yield started
    for proc, _ in started:
        end(proc)


def cluster_file(tmp_path, addrs, **extra) -> str:
    cfg = {"coordinator_db": "coordinator",
           "workers": [{"id": f"w{i}", "addr": a, "db_path": "db"} for i, a in enumerate(addrs)], **extra}
    path = tmp_path / "cluster.json"
    path.write_text(json.dumps(cfg))
    return str(path)


@contextlib.contextmanager
def cluster_config(env_config: str | None) -> Iterator[None]:
    """QUELMAR_CLUSTER_CONFIG set to the file (or unset) for the connections opened inside."""
    if env_config is None:
        os.environ.pop("QUELMAR_CLUSTER_CONFIG", None)
    else:
        os.environ["QUELMAR_CLUSTER_CONFIG"] = env_config
    try:
        yield
    finally:
        os.environ.pop("QUELMAR_CLUSTER_CONFIG", None)


def answers(path: str, env_config: str | None, strategy: str) -> dict:
    """Every query's (ids, scores) page and the SQL answer, through one connection."""
    with cluster_config(env_config):
        db = quelmar.connect(path)
        out = {}
        for q in QUERIES:
            for top_k in (5, 60):
                r = db.table("docs", create=True).search(q, top_k=top_k, strategy=strategy).to_dict()
                out[(q, top_k)] = (list(r["id"]), list(r["score"]))
        flag = " DISTRIBUTED" if strategy == "distributed" else ""
        out["sql"] = list(db.sql(f"SELECT id FROM docs SPARSE SEARCH text BM25('alpha beta'){flag} LIMIT 30")
                          .to_dict()["id"])
        db.close()
        return out


def test_one_to_three_workers_answer_like_a_local_search(segment_db, workers, tmp_path):
    local = answers(segment_db, None, "sparse")
    assert local[("gamma", 60)][0], "the fixture must produce hits"
    assert not {3, 10, 151, 152, 700} & set(local[("gamma", 60)][0])
    for n in (1, 2, 3):
        config = cluster_file(tmp_path, [a for _, a in workers[:n]])
        remote = answers(segment_db, config, "distributed")
        for key, value in local.items():
            assert remote[key] == value, (n, key)


def test_killed_and_silent_workers_are_named(segment_db, workers, tmp_path):
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)  # accepts in the kernel, never answers
    try:
        workers[1][0].kill()
        workers[1][0].wait(timeout=20)
        addrs = [workers[0][1], workers[1][1], "127.0.0.1:%d" % silent.getsockname()[1]]
        os.environ["QUELMAR_CLUSTER_CONFIG"] = cluster_file(tmp_path, addrs, read_timeout_ms=300)
        db = quelmar.connect(segment_db)
        r = db.table("docs", create=True).search("gamma", top_k=60, strategy="distributed", explain=True)
        assert r.explain().endswith(" cluster_workers=3 failed_workers=w1,w2"), r.explain()
        assert r.get_provenance_dict()["failed_workers"] == ["w1", "w2"]
        assert r.get_provenance_dict()["cluster_workers"] == 3
        # Only worker w0's segments (0 and 3) answered.
        ids = list(r.to_dict()["id"])
        assert ids and all(i // PER_SEGMENT in (0, 3) for i in ids)
        # The Database stays usable after the timed-out search.
        assert len(db.table("docs", create=True).search("gamma", top_k=3, strategy="sparse")) == 3
        db.close()
        # Every worker failed: an error naming each, not an empty answer.
        os.environ["QUELMAR_CLUSTER_CONFIG"] = cluster_file(tmp_path, addrs[1:], read_timeout_ms=300)
        db = quelmar.connect(segment_db)
        every = r"every worker failed \(w0: .+; w1: .*timed out"
        with pytest.raises(OSError, match=every):
            db.sql("SELECT id FROM docs SPARSE SEARCH text BM25('gamma') DISTRIBUTED LIMIT 5")
        with pytest.raises(OSError, match=every):
            db.table("docs", create=True).search("gamma", strategy="distributed")
        db.close()
    finally:
        os.environ.pop("QUELMAR_CLUSTER_CONFIG", None)
        silent.close()


def refused_addresses(n: int) -> List[str]:
    """Loopback ports nothing listens on (bound, then closed)."""
    out = []
    for _ in range(n):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            out.append("127.0.0.1:%d" % s.getsockname()[1])
    return out


@pytest.fixture(scope="module")
def merged_db(tmp_path_factory) -> str:
    """A table with embeddings: one merged text index, which workers cannot serve."""
    path = str(tmp_path_factory.mktemp("merged") / "db")
    with quelmar.connect(path) as db:
        db.table("docs", create=True).add([{"text": f"gamma {i}", "embedding": [1.0, float(i)]} for i in range(50)])
    return path


@pytest.mark.parametrize("cluster, which, exc, message", [
    (False, "segments", ValueError, "needs a cluster: QUELMAR_CLUSTER_CONFIG names no configuration file"),
    (True, "merged", ValueError, "cannot run on table docs: its text index is one merged index"),
    (True, "segments", OSError, r"every worker failed \(w0: .+; w1: "),
])
def test_a_distributed_search_the_workers_cannot_answer_is_an_error(segment_db, merged_db, tmp_path, cluster, which,
                                                                     exc, message):
    """Never a local answer that looks like the cluster's: Python and SQL alike."""
    path = segment_db if which == "segments" else merged_db
    with cluster_config(cluster_file(tmp_path, refused_addresses(2)) if cluster else None):
        db = quelmar.connect(path)
        try:
            t = db.table("docs", create=True)
            with pytest.raises(exc, match=message):
                t.search("gamma", top_k=5, strategy="distributed", explain=True)
            with pytest.raises(exc, match=message):
                db.sql("SELECT id FROM docs SPARSE SEARCH text BM25('gamma') DISTRIBUTED LIMIT 5")
            assert len(t.search("gamma", top_k=5)) == 5  # the table itself still answers
        finally:
            db.close()


def test_query_bm25_parameters_reach_the_workers(segment_db, workers, tmp_path):
    config = cluster_file(tmp_path, [a for _, a in workers])
    pages = {}
    for env, strategy in ((None, "sparse"), (config, "distributed")):
        with cluster_config(env):
            db = quelmar.connect(segment_db)
            t = db.table("docs", create=True)
            pages[strategy] = []
            for params in ({}, {"k1": 0.1, "b": 0.0}, {"k1": 2.0, "b": 1.0}):
                r = t.search("alpha beta", top_k=20, strategy=strategy, explain=True, **params)
                assert "failed_workers" not in r.explain(), r.explain()
                table = r.to_arrow()
                pages[strategy].append((table.column("id").to_pylist(), table.column("score").to_pylist()))
            db.close()
    assert pages["distributed"] == pages["sparse"]
    default, *custom = pages["sparse"]
    assert all(scores != default[1] for _, scores in custom)


def test_a_query_vector_is_searched_here_and_explain_says_so(segment_db, workers, tmp_path):
    with cluster_config(cluster_file(tmp_path, [workers[0][1]])):
        db = quelmar.connect(segment_db)
        t = db.table("docs", create=True)
        r = t.search("gamma", top_k=5, strategy="distributed", query_vector=[1.0, 0.0], explain=True)
        assert r.explain().endswith(" cluster_workers=1 dense_local=true"), r.explain()
        assert r.get_provenance_dict()["local_parts"] == ["dense"]
        text_only = t.search("gamma", top_k=5, strategy="distributed", explain=True)
        assert text_only.explain().endswith(" cluster_workers=1"), text_only.explain()
        assert "local_parts" not in text_only.get_provenance_dict()
        db.close()


def rpc(addr: str, payload: bytes) -> dict:
    host, port = addr.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(payload)
        head = s.recv(4, socket.MSG_WAITALL)
        (n,) = struct.unpack("<I", head)
        body = s.recv(n, socket.MSG_WAITALL)
    return json.loads(body)


def frame(obj) -> bytes:
    data = json.dumps(obj).encode() if not isinstance(obj, bytes) else obj
    return struct.pack("<I", len(data)) + data


def test_worker_refuses_bad_requests_and_keeps_serving(segment_db, tmp_path):
    proc, addr = spawn_worker(segment_db)
    try:
        cases = [
            (frame(b"{oops"), "invalid request"),
            (struct.pack("<I", 64 * 1024 * 1024 + 1), "RPC request too large"),
            (frame({"method": "segment_search", "table": "../docs", "segment": 0, "query": "q", "k": 3}), "table"),
            (frame({"method": "segment_search", "table": "docs", "segment": 99, "query": "q", "k": 3}),
             "segment 99 out of range"),
            (frame({"method": "segment_search", "table": "docs", "segment": 0, "query": "q", "k": -1}),
             "invalid request"),
        ]
        for payload, expect in cases:
            reply = rpc(addr, payload)
            assert reply["status"] == "error" and expect in reply["message"], (payload[:40], reply)
        ok = rpc(addr, frame({"method": "segment_search", "table": "DOCS", "segment": 1, "query": "gamma", "k": 4}))
        assert ok["status"] == "ok" and len(ok["candidates"]["ids"]) == 4
        assert all(PER_SEGMENT <= i < 2 * PER_SEGMENT for i in ok["candidates"]["ids"])
    finally:
        assert end(proc) == 0
    assert "stopped" in proc.stdout.read()


def test_token_and_remote_listening(segment_db, tmp_path):
    token_file = tmp_path / "token"
    token_file.write_text("s3cret\n")
    proc, addr = spawn_worker(segment_db, "--token-file", str(token_file))
    try:
        assert rpc(addr, frame({"method": "health"})) == {"status": "error", "message": "unauthorized"}
        assert rpc(addr, frame({"method": "health", "token": "s3cret"}))["status"] == "ok"
        # The coordinator sends the configured token.
        os.environ["QUELMAR_CLUSTER_CONFIG"] = cluster_file(tmp_path, [addr], token="s3cret")
        db = quelmar.connect(segment_db)
        r = db.table("docs", create=True).search("gamma", top_k=5, strategy="distributed", explain=True)
        assert "failed_workers" not in r.explain() and len(r) == 5
        db.close()
    finally:
        os.environ.pop("QUELMAR_CLUSTER_CONFIG", None)
        end(proc)
    for extra, message in ((["--listen", "0.0.0.0:0"], "only loopback"),
                           (["--listen", "0.0.0.0:0", "--allow-remote"], "requires a shared token"),
                           (["--listen", "nonsense"], "--listen expects HOST:PORT"),
                           (["--idle-timeout-ms", "0"], "--idle-timeout-ms must be >= 1")):
        run = subprocess.run([sys.executable, "-m", "quelmar", "worker", "--db", segment_db, *extra],
                             capture_output=True, text=True, timeout=60)
        assert run.returncode == 1 and message in run.stderr, run.stderr


def test_worker_server_object(tmp_path):
    from quelmar import _quelmar_sdk

    server = _quelmar_sdk.WorkerServer(str(tmp_path))
    try:
        assert server.address == f"127.0.0.1:{server.port}" and server.port > 0
        assert rpc(server.address, frame({"method": "health"}))["status"] == "ok"
        # A port another socket holds is the system's refusal, with its errno.
        with pytest.raises(OSError, match=f"listen 127.0.0.1:{server.port}") as taken:
            _quelmar_sdk.WorkerServer(str(tmp_path), port=server.port)
        assert taken.value.errno == errno.EADDRINUSE
    finally:
        server.stop()
    with pytest.raises(ValueError, match="not found"):
        _quelmar_sdk.WorkerServer(str(tmp_path / "absent"))
    with pytest.raises(ValueError, match="port must be"):
        _quelmar_sdk.WorkerServer(str(tmp_path), port=70000)


def test_a_replaced_segment_file_is_read_again(segment_db, tmp_path):
    """The worker notices a file swapped under the same name; here the swap is a wrong file, which the
    coordinator then catches by its ids."""
    import shutil

    db_path = str(tmp_path / "copy")
    shutil.copytree(segment_db, db_path)
    proc, addr = spawn_worker(db_path)
    os.environ["QUELMAR_CLUSTER_CONFIG"] = cluster_file(tmp_path, [addr])
    try:
        db = quelmar.connect(db_path)
        before = db.table("docs", create=True).search("gamma", top_k=60, strategy="distributed", explain=True)
        assert "failed_workers" not in before.explain()
        indexes = os.path.join(db_path, "docs", "indexes")
        first, second = sorted(f for f in os.listdir(indexes) if f.endswith(".bm25.bin"))[:2]
        shutil.copy(os.path.join(indexes, second), os.path.join(indexes, "swap.tmp"))
        os.replace(os.path.join(indexes, "swap.tmp"), os.path.join(indexes, first))
        # The one worker's answer is refused: nothing answered, so the search fails naming it and why.
        with pytest.raises(OSError, match=r"every worker failed \(w0: segment \d+: reply id \d+ is outside segment"):
            db.table("docs", create=True).search("gamma", top_k=60, strategy="distributed")
        db.close()
    finally:
        os.environ.pop("QUELMAR_CLUSTER_CONFIG", None)
        end(proc)


def test_worker_follows_segments_another_process_adds(segment_db, tmp_path):
    """The worker keeps what the directory says in memory; when the writing process adds segments, the
    worker's next answer covers them (a stale list would refuse the new segment numbers)."""
    import shutil

    import pyarrow as pa

    db_path = str(tmp_path / "copy")
    shutil.copytree(segment_db, db_path)
    proc, addr = spawn_worker(db_path)
    os.environ["QUELMAR_CLUSTER_CONFIG"] = cluster_file(tmp_path, [addr])
    try:
        db = quelmar.connect(db_path)
        t = db.table("docs", create=True)
        assert "failed_workers" not in t.search("gamma", top_k=10, strategy="distributed", explain=True).explain()
        db.begin_bulk_ingest("docs")
        for _ in range(2):
            t.add_arrow(pa.table({"text": ["zeta gamma", "zeta zeta alpha"]}))
        db.finish_bulk_ingest("docs")
        local = t.search("zeta", top_k=10, strategy="sparse").to_dict()
        remote = t.search("zeta", top_k=10, strategy="distributed", explain=True)
        assert "failed_workers" not in remote.explain(), remote.explain()
        assert len(local["id"]) == 4
        assert list(remote.to_dict()["id"]) == list(local["id"])
        db.close()
    finally:
        os.environ.pop("QUELMAR_CLUSTER_CONFIG", None)
        end(proc)


@pytest.mark.parametrize("text, expected", [
    ("127.0.0.1:7700", ("127.0.0.1", 7700)),
    ("[::1]:0", ("::1", 0)),
    ("localhost:65535", ("localhost", 65535)),
    ("127.0.0.1", None),
    ("127.0.0.1:70000", None),
    (":80", None),
    ("[::1]80", None),
])
def test_listen_addresses(text, expected):
    from quelmar.worker import parse_listen

    if expected is None:
        with pytest.raises(ValueError, match="--listen expects HOST:PORT"):
            parse_listen(text)
    else:
        assert parse_listen(text) == expected


def test_cluster_without_ray_says_how_to_get_it(monkeypatch, tmp_path):
    from quelmar import cluster

    monkeypatch.setitem(sys.modules, "ray", None)  # makes `import ray` fail
    with pytest.raises(ImportError, match=r"pip install 'quelmar\[ray\]'"):
        cluster.start_workers(str(tmp_path), 1)


@pytest.mark.parametrize("tokenizer,special,queries", [
    # CJK and emoji terms of a unicode table.
    ("unicode", ["\u6771\u4eac\u90fd", "\u0645\u0631\u062d\u0628\u0627", "pizza \U0001f355"],
     ["\u6771\u4eac", "\u0645\u0631\u062d\u0628\u0627", "\U0001f355"]),
    # Stems of an english table, and a phrase (checked by the coordinator) whose words a rival holds apart.
    ("english", ["she runs daily", "two studies", "heart attacks"], ["running", "study", '"heart attack"']),
])
def test_workers_split_queries_with_the_table_tokenizer(tmp_path, tokenizer, special, queries):
    """A table's terms are found through workers as they are locally."""
    import pyarrow as pa

    path = str(tmp_path / "db")
    db = quelmar.connect(path)
    t = db.create_table("docs", tokenizer=tokenizer)
    db.begin_bulk_ingest("docs")
    for seg in range(3):
        texts = [f"filler {seg} {i}" for i in range(20)]
        texts[seg] = special[seg]
        texts[seg + 1] = "attack the heart"
        t.add_arrow(pa.table({"text": texts}))
    db.finish_bulk_ingest("docs")
    db.close()
    proc, addr = spawn_worker(path)
    try:
        local = answers_for(path, None, queries)
        assert [ids[:1] for ids in local] == [[0], [21], [42]]
        assert local[2] == [42]
        assert answers_for(path, cluster_file(tmp_path, [addr]), queries) == local
    finally:
        end(proc)


def answers_for(path: str, env_config: str | None, queries: List[str]) -> List[List[int]]:
    with cluster_config(env_config):
        db = quelmar.connect(path)
        strategy = "sparse" if env_config is None else "distributed"
        out = []
        for q in queries:
            r = db.table("docs", create=True).search(q, top_k=5, strategy=strategy, explain=True)
            assert "failed_workers" not in (r.explain() or ""), r.explain()
            out.append(list(r.to_dict()["id"]))
        db.close()
        return out
