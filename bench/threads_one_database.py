"""Threads sharing one Database: searches per second with one searching thread, and with six searching and
two adding threads on the same Database object.

    nice -n 10 .venv/bin/python bench/threads_one_database.py [--seconds 10]

The table holds the SciFact abstracts (5,183 documents, text only); searches are BM25 top-10 of the SciFact
queries in turn; each adding thread adds one 3-document batch after another. Prints one JSON line per setup
with searches/s, adds/s, process CPU seconds and the errors met (a call that fails for another thread's
sake counts as an error).
"""

from __future__ import annotations

import argparse
import json
import tempfile
import threading
import time
from pathlib import Path

import quelmar

DATA = Path("/work/shared/data/scifact")


def run(table: quelmar.Table, queries: list[str], searchers: int, adders: int, seconds: float) -> dict:
    stop = threading.Event()
    counts = {"searches": 0, "adds": 0}
    errors: list[str] = []
    lock = threading.Lock()

    def search(k: int) -> None:
        n, i = 0, k
        while not stop.is_set():
            try:
                table.search(queries[i % len(queries)], strategy="bm25", top_k=10)
            except Exception as e:  # noqa: BLE001 - counted, not raised
                errors.append(repr(e))
            n += 1
            i += searchers
        with lock:
            counts["searches"] += n

    def add(k: int) -> None:
        n = 0
        while not stop.is_set():
            try:
                table.add([f"thread {k} batch {n} note {j}" for j in range(3)])
            except Exception as e:  # noqa: BLE001
                errors.append(repr(e))
            n += 1
        with lock:
            counts["adds"] += n

    threads = [threading.Thread(target=search, args=(k,)) for k in range(searchers)]
    threads += [threading.Thread(target=add, args=(k,)) for k in range(adders)]
    cpu0, wall0 = time.process_time(), time.perf_counter()
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    wall, cpu = time.perf_counter() - wall0, time.process_time() - cpu0
    return {"searchers": searchers, "adders": adders, "seconds": round(wall, 2),
            "searches_per_s": round(counts["searches"] / wall, 1), "adds_per_s": round(counts["adds"] / wall, 1),
            "cpu_s": round(cpu, 2), "errors": len(errors), "first_error": errors[0] if errors else None}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=10.0)
    args = ap.parse_args()
    docs = [json.loads(line) for line in (DATA / "corpus.jsonl").open()]
    texts = [(d.get("title", "") + " " + d.get("text", "")).strip() for d in docs]
    queries = [json.loads(line)["text"] for line in (DATA / "queries.jsonl").open()]
    with tempfile.TemporaryDirectory() as tmp, quelmar.connect(Path(tmp) / "db") as db:
        table = db.table("scifact", create=True)
        table.add(texts)
        for searchers, adders in [(1, 0), (6, 0), (6, 2)]:
            print(json.dumps(run(table, queries, searchers, adders, args.seconds)), flush=True)


if __name__ == "__main__":
    main()
