"""Latency of a distributed segment BM25 search with 1, 2 and 3 worker processes on loopback against the
local search of the same segment-only table, and the cost of one worker request.

    nice -n 10 .venv/bin/python bench/distributed_search.py --docs 1000000 --db /tmp/qm-dist.db

The table is built once by a bulk load (one segment per batch) and reused when --db already holds it.
Synthetic text: words drawn from a Zipf-like vocabulary, so queries hit postings of very different lengths.
"""

from __future__ import annotations

import argparse
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

import quelmar

VOCAB = 50_000
WORDS_PER_DOC = 12


def build(path: str, docs: int, batch: int, seed: int) -> None:
    import pyarrow as pa

    rng = np.random.default_rng(seed)
    ranks = np.arange(1, VOCAB + 1)
    p = 1.0 / ranks
    p /= p.sum()
    db = quelmar.connect(path)
    t = db.table("docs", create=True)
    db.begin_bulk_ingest("docs")
    done = 0
    started = time.perf_counter()
    while done < docs:
        n = min(batch, docs - done)
        words = rng.choice(VOCAB, size=(n, WORDS_PER_DOC), p=p)
        texts = [" ".join(f"w{w}" for w in row) for row in words]
        t.add_arrow(pa.table({"text": texts}))
        done += n
    db.finish_bulk_ingest("docs")
    db.close()
    print(f"built {docs} docs in {time.perf_counter() - started:.1f} s", file=sys.stderr)


def queries(n: int, seed: int) -> list[str]:
    rng = np.random.default_rng(seed + 1)
    # Two or three words from the head, the middle and the tail of the vocabulary.
    out = []
    for i in range(n):
        picks = [int(rng.integers(1, 100)), int(rng.integers(100, 5000)), int(rng.integers(5000, VOCAB))]
        out.append(" ".join(f"w{w}" for w in picks[: 2 + i % 2]))
    return out


def spawn(db: str) -> tuple[subprocess.Popen, str]:
    proc = subprocess.Popen([sys.executable, "-m", "quelmar.worker", "--db", db, "--listen", "127.0.0.1:0"],
                            stdout=subprocess.PIPE, text=True)
    ready, _, _ = select.select([proc.stdout], [], [], 60)
    if not ready:
        proc.kill()
        raise RuntimeError("worker did not start")
    return proc, proc.stdout.readline().split()[4]


def timed(db: "quelmar.Database", qs: list[str], strategy: str, top_k: int, rounds: int) -> list[float]:
    t = db.table("docs", create=True)
    for q in qs:  # warm the file caches and the engine's
        t.search(q, top_k=top_k, strategy=strategy)
    out = []
    for _ in range(rounds):
        for q in qs:
            s = time.perf_counter()
            t.search(q, top_k=top_k, strategy=strategy)
            out.append((time.perf_counter() - s) * 1000)
    return out


def summary(ms: list[float]) -> str:
    a = np.array(ms)
    return f"p50 {np.percentile(a, 50):.2f} ms, p95 {np.percentile(a, 95):.2f} ms, mean {a.mean():.2f} ms"


def rpc_ms(addr: str, body: dict, n: int) -> float:
    host, port = addr.rsplit(":", 1)
    data = json.dumps(body).encode()
    frame = struct.pack("<I", len(data)) + data
    out = []
    for _ in range(n):
        s = time.perf_counter()
        with socket.create_connection((host, int(port))) as c:
            c.sendall(frame)
            (size,) = struct.unpack("<I", c.recv(4, socket.MSG_WAITALL))
            c.recv(size, socket.MSG_WAITALL)
        out.append((time.perf_counter() - s) * 1000)
    return float(np.median(out))


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=1_000_000)
    ap.add_argument("--batch", type=int, default=100_000, help="rows per bulk batch (one segment each)")
    ap.add_argument("--db", default=os.path.join(tempfile.gettempdir(), "quelmar-dist-bench.db"))
    ap.add_argument("--queries", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--top-k", type=int, default=10)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()

    if not os.path.isdir(os.path.join(args.db, "docs")):
        build(args.db, args.docs, args.batch, args.seed)
    qs = queries(args.queries, args.seed)
    os.environ.pop("QUELMAR_CLUSTER_CONFIG", None)
    db = quelmar.connect(args.db)
    print(f"local search: {summary(timed(db, qs, 'sparse', args.top_k, args.rounds))}")
    db.close()

    workers = [spawn(args.db) for _ in range(3)]
    try:
        addr = workers[0][1]
        print(f"one request, health: median {rpc_ms(addr, {'method': 'health'}, 200):.3f} ms")
        seg = {"method": "segment_search", "table": "docs", "segment": 0, "query": qs[0], "k": 20}
        print(f"one request, segment 0 search: median {rpc_ms(addr, seg, 200):.3f} ms")
        cfg_path = os.path.join(tempfile.gettempdir(), f"quelmar-dist-bench-{os.getpid()}.json")
        for n in (1, 2, 3):
            with open(cfg_path, "w") as f:
                json.dump({"coordinator_db": args.db, "workers": [
                    {"id": f"w{i}", "addr": a, "db_path": args.db} for i, (_, a) in enumerate(workers[:n])]}, f)
            os.environ["QUELMAR_CLUSTER_CONFIG"] = cfg_path
            db = quelmar.connect(args.db)
            print(f"distributed, {n} worker(s): {summary(timed(db, qs, 'distributed', args.top_k, args.rounds))}")
            db.close()
            os.environ.pop("QUELMAR_CLUSTER_CONFIG", None)
        os.remove(cfg_path)
    finally:
        for proc, _ in workers:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=60)


if __name__ == "__main__":
    main()
