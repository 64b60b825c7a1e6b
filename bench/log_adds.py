"""One-document adds into tables of several sizes: CPU and wall time per add, its p50/p99, and fsyncs per add.

    nice -n 10 .venv/bin/python bench/log_adds.py [--sizes 1000,20000,100000] [--adds 200] [--durability full]

Each table is filled with 1,000-document adds of SciFact abstracts (text alone, or with their 384-d MiniLM
embeddings), checkpointed, and then receives --adds one-document adds, each timed (wall and process CPU
time, all threads). A second run of the same adds under `strace -f` counts fsync and fdatasync calls
between two marker stat() calls. One JSON line per table, then a table for RESULTS.md.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

DATA = Path("/work/shared/data/scifact")
BEGIN, END = "/nonexistent-quelmar-bench-begin", "/nonexistent-quelmar-bench-end"


def load_data(n: int) -> tuple[list[str], np.ndarray]:
    base = [json.loads(line) for line in (DATA / "corpus.jsonl").open()]
    texts0 = [(d.get("title", "") + " " + d.get("text", "")).strip() for d in base]
    vecs0 = np.load(DATA / "minilm" / "corpus.npy").astype(np.float32)
    texts = [f"{texts0[i % len(texts0)]} copy{i // len(texts0)}" for i in range(n)]
    return texts, vecs0[np.arange(n) % len(vecs0)]


def docs(texts, vecs, lo, hi, with_vectors):
    if with_vectors:
        return [{"text": texts[i], "embedding": vecs[i]} for i in range(lo, hi)]
    return [{"text": texts[i]} for i in range(lo, hi)]


def measure(size: int, with_vectors: bool, adds: int, durability: str) -> dict:
    import quelmar

    texts, vecs = load_data(size + adds)
    root = tempfile.mkdtemp(prefix="qm_log_adds_", dir="/tmp")
    try:
        db = quelmar.connect(root + "/db", durability="off")
        t = db.table("t", create=True)
        for lo in range(0, size, 1000):
            t.add(docs(texts, vecs, lo, min(lo + 1000, size), with_vectors))
        db.checkpoint()
        db.durability = durability
        one = [docs(texts, vecs, size + i, size + i + 1, with_vectors) for i in range(adds)]
        walls, cpus = [], []
        os.path.exists(BEGIN)
        for d in one:
            w, c = time.perf_counter(), time.process_time()
            t.add(d)
            walls.append(time.perf_counter() - w)
            cpus.append(time.process_time() - c)
        os.path.exists(END)
        db.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)

    def pct(xs, q):
        return sorted(xs)[min(len(xs) - 1, int(q * len(xs)))]

    return {"size": size, "vectors": with_vectors, "durability": durability, "adds": adds,
            "wall_p50_ms": statistics.median(walls) * 1e3, "wall_p99_ms": pct(walls, 0.99) * 1e3,
            "cpu_p50_ms": statistics.median(cpus) * 1e3, "cpu_p99_ms": pct(cpus, 0.99) * 1e3,
            "cpu_mean_ms": statistics.fmean(cpus) * 1e3}


def batches(max_docs: int, with_vectors: bool, batch: int = 1000) -> dict:
    """1,000-document adds into one table growing to max_docs: wall and CPU of the batches around 10%,
    50% and 100% (median of five), and the total including the checkpoints they start."""
    import quelmar

    texts, vecs = load_data(max_docs)
    root = tempfile.mkdtemp(prefix="qm_log_batches_", dir="/tmp")
    try:
        db = quelmar.connect(root + "/db")
        t = db.table("t", create=True)
        walls, cpus = [], []
        w0, c0 = time.perf_counter(), time.process_time()
        for lo in range(0, max_docs, batch):
            d = docs(texts, vecs, lo, lo + batch, with_vectors)
            w, c = time.perf_counter(), time.process_time()
            t.add(d)
            walls.append(time.perf_counter() - w)
            cpus.append(time.process_time() - c)
        db.close()
        total_wall, total_cpu = time.perf_counter() - w0, time.process_time() - c0
    finally:
        shutil.rmtree(root, ignore_errors=True)
    out = {"max_docs": max_docs, "vectors": with_vectors, "total_wall_s": total_wall, "total_cpu_s": total_cpu}
    for f in (0.1, 0.5, 1.0):
        at = max(int(len(walls) * f) - 1, 0)
        lo = max(at - 4, 0)
        out[f"at_{int(max_docs * f) // 1000}k_wall_ms"] = statistics.median(walls[lo:at + 1]) * 1e3
        out[f"at_{int(max_docs * f) // 1000}k_cpu_ms"] = statistics.median(cpus[lo:at + 1]) * 1e3
    return out


def fsyncs_per_add(size: int, with_vectors: bool, adds: int, durability: str) -> float | None:
    if shutil.which("strace") is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        trace = os.path.join(tmp, "trace")
        cmd = ["strace", "-f", "-e", "trace=fsync,fdatasync,newfstatat,stat", "-o", trace, sys.executable, __file__,
               "--child", "--sizes", str(size), "--adds", str(adds), "--durability", durability]
        if with_vectors:
            cmd.append("--vectors-only")
        else:
            cmd.append("--text-only")
        subprocess.run(cmd, check=True, capture_output=True)
        counting, n = False, 0
        for line in open(trace):
            if BEGIN in line:
                counting = True
            elif END in line:
                counting = False
            elif counting and ("fsync(" in line or "fdatasync(" in line):
                n += 1
    return n / adds


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="1000,20000,100000")
    ap.add_argument("--adds", type=int, default=200)
    ap.add_argument("--durability", default="full")
    ap.add_argument("--strace-max-size", type=int, default=100_000,
                    help="count fsyncs only for tables up to this size (the count repeats the fill)")
    ap.add_argument("--text-only", action="store_true")
    ap.add_argument("--vectors-only", action="store_true")
    ap.add_argument("--batches", type=int, default=0, metavar="MAX_DOCS",
                    help="instead: 1,000-document adds into one table growing to MAX_DOCS")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    kinds = [False] if args.text_only else [True] if args.vectors_only else [False, True]
    sizes = [int(s) for s in args.sizes.split(",")]
    if args.batches:
        for v in kinds:
            print(json.dumps(batches(args.batches, v)), flush=True)
        return
    if args.child:
        for size in sizes:
            for v in kinds:
                measure(size, v, args.adds, args.durability)
        return
    rows = []
    for v in kinds:
        for size in sizes:
            row = measure(size, v, args.adds, args.durability)
            row["fsyncs_per_add"] = (fsyncs_per_add(size, v, min(args.adds, 50), args.durability)
                                     if size <= args.strace_max_size else None)
            print(json.dumps(row), flush=True)
            rows.append(row)
    print("| table | wall p50 | wall p99 | CPU p50 | CPU p99 | CPU mean | p99/p50 (wall) | fsyncs per add |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        kind = "384-d" if r["vectors"] else "text"
        print(f"| {kind}, {r['size']:,} docs | {r['wall_p50_ms']:.2f} ms | {r['wall_p99_ms']:.2f} ms | "
              f"{r['cpu_p50_ms']:.3f} ms | {r['cpu_p99_ms']:.3f} ms | {r['cpu_mean_ms']:.3f} ms | "
              f"{r['wall_p99_ms'] / r['wall_p50_ms']:.1f} | {r['fsyncs_per_add']} |")


if __name__ == "__main__":
    main()
