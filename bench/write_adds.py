"""Writes: ordinary adds into a growing table against LanceDB, and bulk ingest against tantivy, same run.

    nice -n 10 .venv/bin/python bench/write_adds.py [--max-docs 100000] [--batch 1000] [--peers /work/bench-venv/bin/python]

Documents are SciFact abstracts repeated (each copy gets its number appended, so no two texts are equal),
with their MiniLM embeddings (384-d) repeated alongside. Measured, for quelmar and the peer on the same data:
  - 1,000-document batches into one table growing to --max-docs, text only and with embeddings: the time
    of the batches around 10%, 50% and 100% of the final size (median of five), and docs/s overall;
  - a one-document add into a new table and into the full table (median of 20);
  - for the vectors, hnswlib add_items of the same batches on one thread (the floor of graph insertion),
    when hnswlib is installed beside the peers;
  - bulk ingest of --max-docs texts (quelmar: begin_bulk_ingest, add_arrow, finish_bulk_ingest; tantivy: one
    writer thread, add_document, commit), in docs/s.
The peers (lancedb, tantivy, hnswlib) live in their own virtualenv; this script runs itself there with --peer for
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


class Clock:
    """Wall and process CPU time (all threads) of one timed step: on a shared machine the CPU time is the
    figure that other work does not stretch."""

    def __enter__(self):
        self.wall, self.cpu = time.perf_counter(), time.process_time()
        return self

    def __exit__(self, *exc):
        self.wall, self.cpu = time.perf_counter() - self.wall, time.process_time() - self.cpu


def one_doc_times(add_one, runs: int = 20) -> tuple[float, float]:
    """Median wall and median CPU seconds of one-document adds."""
    walls, cpus = [], []
    for i in range(runs):
        with Clock() as c:
            add_one(i)
        walls.append(c.wall)
        cpus.append(c.cpu)
    return statistics.median(walls), statistics.median(cpus)


# ---- quelmar ----

def quelmar_adds(texts, vecs, batch, with_vectors):
    import quelmar

    root = tempfile.mkdtemp(prefix="qm_adds_", dir="/tmp")
    db = quelmar.connect(root + "/db")
    t = db.table("t", create=True)

    def docs(lo, hi):
        if with_vectors:
            return [{"text": texts[i], "embedding": vecs[i]} for i in range(lo, hi)]
        return [{"text": texts[i]} for i in range(lo, hi)]

    fresh = db.table("fresh", create=True)
    new_table_one = one_doc_times(lambda i: fresh.add(docs(i, i + 1)))
    times, cpus = [], []
    for lo in range(0, len(texts), batch):
        d = docs(lo, lo + batch)  # converted before the clock starts, as for the peer
        with Clock() as c:
            t.add(d)
        times.append(c.wall)
        cpus.append(c.cpu)
    full_one = one_doc_times(lambda i: t.add(docs(i, i + 1)))
    with Clock() as c:
        db.close()
    return {"batch_s": times, "batch_cpu_s": cpus, "one_new_s": new_table_one, "one_full_s": full_one,
            "close_s": c.wall}


def quelmar_bulk(texts, batch):
    import quelmar

    root = tempfile.mkdtemp(prefix="qm_bulk_", dir="/tmp")
    db = quelmar.connect(root + "/db")
    t = db.table("t", create=True)
    tables = [pa.table({"text": texts[lo:lo + batch * 10]}) for lo in range(0, len(texts), batch * 10)]
    with Clock() as whole:
        with Clock() as feed:
            db.begin_bulk_ingest("t")
            for tb in tables:
                t.add_arrow(tb)
        db.finish_bulk_ingest("t")
    db.close()
    return {"feed_s": feed.wall, "feed_cpu_s": feed.cpu, "total_s": whole.wall, "total_cpu_s": whole.cpu}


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
    times, cpus = [], []
    for lo in range(0, len(texts), batch):
        d = table(lo, lo + batch)
        with Clock() as c:
            if t is None:
                t = db.create_table("t", d)
            else:
                t.add(d)
        times.append(c.wall)
        cpus.append(c.cpu)
    full_one = one_doc_times(lambda i: t.add(table(i, i + 1)))
    return {"batch_s": times, "batch_cpu_s": cpus, "one_new_s": new_table_one, "one_full_s": full_one}


def hnswlib_adds(vecs, batch):
    """The floor of graph insertion: hnswlib add_items of the same vectors, batch by batch."""
    import hnswlib

    index = hnswlib.Index(space="ip", dim=vecs.shape[1])
    index.init_index(max_elements=len(vecs), M=16, ef_construction=100)
    index.set_num_threads(1)
    times, cpus = [], []
    for lo in range(0, len(vecs), batch):
        with Clock() as c:
            index.add_items(vecs[lo:lo + batch], np.arange(lo, min(lo + batch, len(vecs))))
        times.append(c.wall)
        cpus.append(c.cpu)
    return {"batch_s": times, "batch_cpu_s": cpus}


def tantivy_bulk(texts):
    import tantivy

    root = tempfile.mkdtemp(prefix="tantivy_bulk_", dir="/tmp")
    schema = tantivy.SchemaBuilder().add_integer_field("id", stored=True).add_text_field("text").build()
    index = tantivy.Index(schema, path=root)
    with Clock() as whole:
        writer = index.writer(heap_size=256_000_000, num_threads=1)
        for i, text in enumerate(texts):
            writer.add_document(tantivy.Document(id=i, text=text))
        writer.commit()
        writer.wait_merging_threads()
    return {"total_s": whole.wall, "total_cpu_s": whole.cpu}


def run_peer(args, texts, vecs):
    out = {}
    if "adds" in args.parts:
        for with_vectors in (False, True):
            out[f"adds_{'vectors' if with_vectors else 'text'}"] = lancedb_adds(texts, vecs, args.batch, with_vectors)
        try:
            out["hnswlib"] = hnswlib_adds(vecs, args.batch)
        except ImportError:
            pass
    if "bulk" in args.parts:
        out["bulk"] = tantivy_bulk(texts)
    print(json.dumps(out))


def report_adds(args, ours, peer) -> None:
    """Each figure as wall ms and CPU ms; ratios quelmar / lancedb of both (below 1: quelmar is faster)."""
    def pair(q: tuple[float, float], p: tuple[float, float]) -> str:
        return (f"quelmar {q[0] * 1000:.1f} ms ({q[1] * 1000:.1f} CPU), lancedb {p[0] * 1000:.1f} ms "
                f"({p[1] * 1000:.1f} CPU), ratio {q[0] / p[0]:.2f} wall, {q[1] / max(p[1], 1e-9):.2f} CPU")

    marks = checkpoints(args.max_docs, args.batch)
    for kind in ("adds_text", "adds_vectors"):
        q, p = ours[kind], peer[kind]
        print(f"{kind} ({args.batch}-document batches up to {args.max_docs} documents):")
        for label, at in marks.items():
            qa = (around(q["batch_s"], at), around(q["batch_cpu_s"], at))
            pa_ = (around(p["batch_s"], at), around(p["batch_cpu_s"], at))
            print(f"  batch at {label}: {pair(qa, pa_)}")
        qt, pt = sum(q["batch_s"]), sum(p["batch_s"])
        qc, pc = sum(q["batch_cpu_s"]), sum(p["batch_cpu_s"])
        print(f"  overall: quelmar {args.max_docs / qt:,.0f} docs/s ({args.max_docs / qc:,.0f} per CPU s), "
              f"lancedb {args.max_docs / pt:,.0f} docs/s ({args.max_docs / pc:,.0f} per CPU s), "
              f"ratio {qt / pt:.2f} wall, {qc / pc:.2f} CPU (time)")
        print(f"  one-document add, new table: {pair(q['one_new_s'], p['one_new_s'])}")
        print(f"  one-document add, full table: {pair(q['one_full_s'], p['one_full_s'])}")
        print(f"  quelmar close (writes the deferred table-wide files): {q['close_s']:.2f} s", flush=True)
        if kind == "adds_vectors" and "hnswlib" in peer:
            h = peer["hnswlib"]
            for label, at in marks.items():
                print(f"  hnswlib add_items (one thread), batch at {label}: {around(h['batch_s'], at) * 1000:.1f} ms "
                      f"({around(h['batch_cpu_s'], at) * 1000:.1f} CPU)")
            print(f"  hnswlib overall: {sum(h['batch_cpu_s']):.2f} CPU s", flush=True)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--max-docs", type=int, default=100_000)
    ap.add_argument("--batch", type=int, default=1000)
    ap.add_argument("--peers", default="/work/bench-venv/bin/python")
    ap.add_argument("--parts", default="adds,bulk", help="comma-separated: adds, bulk")
    ap.add_argument("--peer", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.parts = set(args.parts.split(","))
    texts, vecs = load_data(args.max_docs)
    if args.peer:
        run_peer(args, texts, vecs)
        return

    cmd = [args.peers, __file__, "--peer", "--max-docs", str(args.max_docs), "--batch", str(args.batch),
           "--parts", ",".join(sorted(args.parts))]
    peer = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.strip().splitlines()[-1])
    ours = {}
    if "adds" in args.parts:
        ours = {f"adds_{'vectors' if v else 'text'}": quelmar_adds(texts, vecs, args.batch, v) for v in (False, True)}
        report_adds(args, ours, peer)
    if "bulk" not in args.parts:
        return
    ours["bulk"] = quelmar_bulk(texts, args.batch)
    qb, pb = ours["bulk"], peer["bulk"]
    n = args.max_docs
    print(f"bulk ingest of {n} texts (add_arrow of {args.batch * 10}-row tables, then finish):")
    print(f"  quelmar {n / qb['total_s']:,.0f} docs/s ({n / qb['total_cpu_s']:,.0f} per CPU s; feeding "
          f"{n / qb['feed_s']:,.0f} docs/s, {n / qb['feed_cpu_s']:,.0f} per CPU s)")
    print(f"  tantivy {n / pb['total_s']:,.0f} docs/s ({n / pb['total_cpu_s']:,.0f} per CPU s)")
    print(f"  ratio quelmar / tantivy time: {qb['total_s'] / pb['total_s']:.2f} wall, "
          f"{qb['total_cpu_s'] / pb['total_cpu_s']:.2f} CPU (below 1: quelmar is faster)")


if __name__ == "__main__":
    main()
