"""Writes: ordinary adds into a growing table against LanceDB, and bulk ingest against tantivy, same run.

    nice -n 10 .venv/bin/python bench/write_adds.py [--max-docs 100000] [--batch 1000] [--peers /work/bench-venv/bin/python]

Documents are SciFact abstracts repeated (each copy gets its number appended, so no two texts are equal),
with their MiniLM embeddings (384-d) repeated alongside. Measured, for quelmar and the peer on the same data:
  - 1,000-document batches into one table growing to --max-docs, text only and with embeddings: the time
    of the batches around 10%, 50% and 100% of the final size (median of five), and docs/s overall;
  - a one-document add into a new table and into the full table (median of 20);
  - bulk ingest of --max-docs texts (quelmar: begin_bulk_ingest, add_arrow, finish_bulk_ingest; tantivy: one
    writer thread, add_document, commit), in docs/s.
The peers (lancedb, tantivy) live in their own virtualenv; this script runs itself there with --peer for
their half and prints one JSON line per engine. Ratios are quelmar / peer: below 1 means quelmar is faster.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pyarrow as pa

DATA = Path("/work/shared/data/scifact")


def load_data(n: int) -> tuple[list[str], np.ndarray]:
    base = [json.loads(line) for line in (DATA / "corpus.jsonl").open()]
    texts0 = [(d.get("title", "") + " " + d.get("text", "")).strip() for d in base]
    vecs0 = np.load(DATA / "minilm" / "corpus.npy").astype(np.float32)
    texts = [f"{texts0[i % len(texts0)]} copy{i // len(texts0)}" for i in range(n)]
    vecs = vecs0[np.arange(n) % len(vecs0)]
    return texts, vecs


def checkpoints(max_docs: int, batch: int) -> dict[str, int]:
    """Batch numbers whose neighbourhood is reported, keyed by table size."""
    total = max_docs // batch
    return {f"{int(max_docs * f) // 1000}k": max(int(total * f) - 1, 0) for f in (0.1, 0.5, 1.0)}


def around(times: list[float], at: int) -> float:
    lo = max(at - 4, 0)
    return statistics.median(times[lo:at + 1])


def one_doc_times(add_one, runs: int = 20) -> float:
    times = []
    for i in range(runs):
        start = time.perf_counter()
        add_one(i)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


# ---- quelmar ----

def quelmar_adds(texts, vecs, batch, with_vectors):
    import quelmar

    root = tempfile.mkdtemp(prefix="qm_adds_", dir="/tmp")
    db = quelmar.connect(root + "/db")
    t = db.table("t")

    def docs(lo, hi):
        if with_vectors:
            return [{"text": texts[i], "embedding": vecs[i]} for i in range(lo, hi)]
        return [{"text": texts[i]} for i in range(lo, hi)]

    fresh = db.table("fresh")
    new_table_one = one_doc_times(lambda i: fresh.add(docs(i, i + 1)))
    times = []
    for lo in range(0, len(texts), batch):
        d = docs(lo, lo + batch)  # converted before the clock starts, as for the peer
        start = time.perf_counter()
        t.add(d)
        times.append(time.perf_counter() - start)
    full_one = one_doc_times(lambda i: t.add(docs(i, i + 1)))
    start = time.perf_counter()
    db.close()
    close_s = time.perf_counter() - start
    return {"batch_s": times, "one_new_s": new_table_one, "one_full_s": full_one, "close_s": close_s}


def quelmar_bulk(texts, batch):
    import quelmar

    root = tempfile.mkdtemp(prefix="qm_bulk_", dir="/tmp")
    db = quelmar.connect(root + "/db")
    t = db.table("t")
    tables = [pa.table({"text": texts[lo:lo + batch * 10]}) for lo in range(0, len(texts), batch * 10)]
    start = time.perf_counter()
    db.begin_bulk_ingest("t")
    for tb in tables:
        t.add_arrow(tb)
    fed = time.perf_counter() - start
    db.finish_bulk_ingest("t")
    total = time.perf_counter() - start
    db.close()
    return {"feed_s": fed, "total_s": total}


# ---- peers (run in the benchmark virtualenv) ----

def lancedb_adds(texts, vecs, batch, with_vectors):
    import lancedb

    root = tempfile.mkdtemp(prefix="lance_adds_", dir="/tmp")
    db = lancedb.connect(root)

    def table(lo, hi):
        cols = {"id": pa.array(range(lo, hi), pa.int64()), "text": texts[lo:hi]}
        if with_vectors:
            cols["vector"] = pa.FixedSizeListArray.from_arrays(pa.array(vecs[lo:hi].reshape(-1)), vecs.shape[1])
        return pa.table(cols)

    fresh = db.create_table("fresh", table(0, 1))
    new_table_one = one_doc_times(lambda i: fresh.add(table(i + 1, i + 2)))
    t = None
    times = []
    for lo in range(0, len(texts), batch):
        d = table(lo, lo + batch)
        start = time.perf_counter()
        if t is None:
            t = db.create_table("t", d)
        else:
            t.add(d)
        times.append(time.perf_counter() - start)
    full_one = one_doc_times(lambda i: t.add(table(i, i + 1)))
    return {"batch_s": times, "one_new_s": new_table_one, "one_full_s": full_one}


def tantivy_bulk(texts):
    import tantivy

    root = tempfile.mkdtemp(prefix="tantivy_bulk_", dir="/tmp")
    schema = tantivy.SchemaBuilder().add_integer_field("id", stored=True).add_text_field("text").build()
    index = tantivy.Index(schema, path=root)
    start = time.perf_counter()
    writer = index.writer(heap_size=256_000_000, num_threads=1)
    for i, text in enumerate(texts):
        writer.add_document(tantivy.Document(id=i, text=text))
    writer.commit()
    writer.wait_merging_threads()
    return {"total_s": time.perf_counter() - start}


def run_peer(args, texts, vecs):
    out = {}
    for with_vectors in (False, True):
        out[f"adds_{'vectors' if with_vectors else 'text'}"] = lancedb_adds(texts, vecs, args.batch, with_vectors)
    out["bulk"] = tantivy_bulk(texts)
    print(json.dumps(out))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--max-docs", type=int, default=100_000)
    ap.add_argument("--batch", type=int, default=1000)
    ap.add_argument("--peers", default="/work/bench-venv/bin/python")
    ap.add_argument("--peer", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    texts, vecs = load_data(args.max_docs)
    if args.peer:
        run_peer(args, texts, vecs)
        return

    cmd = [args.peers, __file__, "--peer", "--max-docs", str(args.max_docs), "--batch", str(args.batch)]
    peer = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.strip().splitlines()[-1])
    ours = {f"adds_{'vectors' if v else 'text'}": quelmar_adds(texts, vecs, args.batch, v) for v in (False, True)}
    ours["bulk"] = quelmar_bulk(texts, args.batch)

    marks = checkpoints(args.max_docs, args.batch)
    for kind in ("adds_text", "adds_vectors"):
        q, p = ours[kind], peer[kind]
        print(f"{kind} ({args.batch}-document batches up to {args.max_docs} documents):")
        for label, at in marks.items():
            qa, pa_ = around(q["batch_s"], at), around(p["batch_s"], at)
            print(f"  batch at {label}: quelmar {qa * 1000:.1f} ms, lancedb {pa_ * 1000:.1f} ms, ratio {qa / pa_:.2f}")
        qr = args.max_docs / sum(q["batch_s"])
        pr = args.max_docs / sum(p["batch_s"])
        print(f"  overall: quelmar {qr:,.0f} docs/s, lancedb {pr:,.0f} docs/s, ratio {pr / qr:.2f} (time)")
        print(f"  one-document add, new table: quelmar {q['one_new_s'] * 1000:.1f} ms, "
              f"lancedb {p['one_new_s'] * 1000:.1f} ms, ratio {q['one_new_s'] / p['one_new_s']:.2f}")
        print(f"  one-document add, full table: quelmar {q['one_full_s'] * 1000:.1f} ms, "
              f"lancedb {p['one_full_s'] * 1000:.1f} ms, ratio {q['one_full_s'] / p['one_full_s']:.2f}")
        print(f"  quelmar close (writes the deferred table-wide files): {q['close_s']:.2f} s")
    qb, pb = ours["bulk"], peer["bulk"]
    print(f"bulk ingest of {args.max_docs} texts: quelmar {args.max_docs / qb['total_s']:,.0f} docs/s "
          f"(feeding {args.max_docs / qb['feed_s']:,.0f} docs/s), tantivy {args.max_docs / pb['total_s']:,.0f} docs/s, "
          f"ratio {qb['total_s'] / pb['total_s']:.2f} (time)")


if __name__ == "__main__":
    main()
