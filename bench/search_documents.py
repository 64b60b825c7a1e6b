"""Table.search latency on SciFact, top 10, with and without the documents in the rows.

    .venv/bin/python bench/search_documents.py [--runs 3]

Ingests the SciFact corpus (title + text, with the title and the document id as metadata) into a fresh
on-disk database, reopens it, and times every query of queries.jsonl through Table.search(query,
top_k=10): the call alone, and the call plus reading the rows as a pyarrow.Table. Reports p50 and p95 of
wall time and of process CPU time per query, for the default rows (id, score, text, metadata) and, where
the installed version has columns=, for id and score alone (columns=[]). The same script runs against an
older build (its rows are id and score only) to give the figures before.
"""

import argparse
import json
import tempfile
import time
from pathlib import Path

import quelmar

DATA = Path(__file__).resolve().parent.parent.parent / "shared" / "data" / "scifact"


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * q))]


def measure(label, search, queries, runs):
    """Best-of-runs p50/p95 (ms) of wall and CPU time, for the call alone and with to_arrow()."""
    best = None
    for _ in range(runs):
        wall, cpu, wall_rows, cpu_rows = [], [], [], []
        for q in queries:
            w0, c0 = time.perf_counter(), time.process_time()
            res = search(q)
            w1, c1 = time.perf_counter(), time.process_time()
            res.to_arrow()
            w2, c2 = time.perf_counter(), time.process_time()
            wall.append((w1 - w0) * 1e3)
            cpu.append((c1 - c0) * 1e3)
            wall_rows.append((w2 - w0) * 1e3)
            cpu_rows.append((c2 - c0) * 1e3)
        row = [percentile(v, q) for v in (wall, cpu, wall_rows, cpu_rows) for q in (0.5, 0.95)]
        best = row if best is None or row[0] < best[0] else best
    cols = ", ".join(res.to_arrow().column_names)
    print(f"{label:<22} search p50 {best[0]:6.3f} ms wall {best[2]:6.3f} ms cpu (p95 {best[1]:6.3f} / {best[3]:6.3f})"
          f" | +to_arrow p50 {best[4]:6.3f} ms wall {best[6]:6.3f} ms cpu   rows: {cols}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    docs = [json.loads(line) for line in (DATA / "corpus.jsonl").open()]
    queries = [json.loads(line)["text"] for line in (DATA / "queries.jsonl").open()]
    print(f"quelmar {quelmar.__version__}: scifact {len(docs)} documents, {len(queries)} queries, top_k=10")
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "db"
        with quelmar.connect(path) as db:
            db.table("corpus", create=True).add(
                [{"text": f"{d.get('title', '')} {d['text']}", "title": d.get("title", ""), "doc_id": d["_id"]}
                 for d in docs])
        with quelmar.connect(path) as db:
            table = db.table("corpus")
            for q in queries[:50]:  # warm the lazily opened files
                table.search(q, top_k=10)
            measure("default rows", lambda q: table.search(q, top_k=10), queries, args.runs)
            try:
                table.search(queries[0], top_k=10, columns=[])
            except TypeError:
                return  # an older build: its rows are id and score only
            measure("columns=[] (id, score)", lambda q: table.search(q, top_k=10, columns=[]), queries, args.runs)


if __name__ == "__main__":
    main()
