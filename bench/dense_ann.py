"""Graph index build and search against hnswlib on Fashion-MNIST (inner product), same data, same run.

Run with the benchmark virtualenv (hnswlib and numpy live there, never in the package):

    nice -n 10 /work/bench-venv/bin/python bench/dense_ann.py --n 20000 --queries 1000

The base is the first N training images, the queries the first NQ test images, pixels scaled to [0, 1]
and each image scaled to unit length (--raw keeps the pixel vectors, a harder maximum inner product case);
the truth is the exact best 10 by dot product. quelmar is driven through build/py/quelmar_ann_tool (one
thread per query, the build on --threads); hnswlib through knn_query with num_threads=1. Besides wall-clock
QPS both report queries per CPU second of the searching thread, and builds their process CPU time: on a
shared machine those ratios do not depend on what else ran at the time.
"""
import argparse
import gzip
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

DATA = "/usr/share/datasets/fashion-mnist"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read_idx_images(path):
    with gzip.open(path, "rb") as f:
        raw = f.read()
    magic, count, rows, cols = np.frombuffer(raw[:16], dtype=">u4")
    if magic != 2051:
        sys.exit(f"{path}: not an idx image file")
    return np.frombuffer(raw[16:], dtype=np.uint8).reshape(count, rows * cols).astype(np.float32) / 255.0


def exact_top(base, queries, k):
    out = np.empty((len(queries), k), dtype=np.uint32)
    for s in range(0, len(queries), 256):
        scores = queries[s:s + 256] @ base.T
        part = np.argpartition(-scores, k, axis=1)[:, :k]
        order = np.take_along_axis(scores, part, axis=1).argsort(axis=1)[:, ::-1]
        out[s:s + 256] = np.take_along_axis(part, order, axis=1)
    return out


def recall(found, truth):
    return float(np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found, truth)]))


def best_of(rows):
    """One row per budget: the fastest of its repeated passes (the answers are the same every pass)."""
    out = {}
    for r in rows:
        kept = out.get(r["ef"])
        out[r["ef"]] = r if kept is None else dict(kept, qps=max(kept["qps"], r["qps"]),
                                                    cpu_qps=max(kept["cpu_qps"], r["cpu_qps"]))
    return list(out.values())


def run_hnswlib(base, queries, truth, k, efs, threads, repeat):
    import hnswlib

    index = hnswlib.Index(space="ip", dim=base.shape[1])
    t0, c0 = time.perf_counter(), time.process_time()
    index.init_index(max_elements=len(base), M=16, ef_construction=200, random_seed=100)
    index.set_num_threads(threads)
    index.add_items(base, np.arange(len(base)))
    build, build_cpu = time.perf_counter() - t0, time.process_time() - c0
    rows = [{"build": "hnswlib", "threads": threads, "build_s": round(build, 3), "build_cpu_s": round(build_cpu, 3)}]
    for ef in [e for e in efs for _ in range(repeat)]:
        index.set_ef(max(ef, k))
        t0, c0 = time.perf_counter(), time.thread_time()
        labels, _ = index.knn_query(queries, k=k, num_threads=1)  # runs on this thread
        took, took_cpu = time.perf_counter() - t0, time.thread_time() - c0
        rows.append({"ef": ef, "recall": round(recall(labels, truth), 4), "qps": round(len(queries) / took, 1),
                     "cpu_qps": round(len(queries) / took_cpu, 1)})
    return rows[:1] + best_of(rows[1:])


def run_quelmar(tool, files, n, nq, dim, k, build, threads, efs, repeat):
    cmd = [tool, files["base"], str(n), str(dim), files["queries"], str(nq), files["truth"], str(k), build,
           str(threads), ",".join(str(e) for e in efs for _ in range(repeat))]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    rows = [json.loads(line) for line in out.splitlines() if line.strip()]
    return rows[:1] + best_of(rows[1:])


def qps_at(rows, target, key="qps"):
    """QPS at the smallest budget whose recall reaches the target, or None (the budgets ascend)."""
    ok = [r[key] for r in rows if "recall" in r and r["recall"] >= target]
    return ok[0] if ok else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=20000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--threads", type=int, default=2, help="build threads for both libraries")
    ap.add_argument("--builds", default="diversified,exact")
    ap.add_argument("--quelmar-ef", default="16,32,64,128,256,512")
    ap.add_argument("--hnswlib-ef", default="10,20,40,80,160,320")
    ap.add_argument("--tool", default=os.path.join(ROOT, "build/py/quelmar_ann_tool"))
    ap.add_argument("--raw", action="store_true", help="keep pixel vectors as they are (default: unit length)")
    ap.add_argument("--repeat", type=int, default=3, help="query passes per budget; the fastest counts")
    ap.add_argument("--json", help="write all rows to this file")
    args = ap.parse_args()
    k = 10

    base = read_idx_images(f"{DATA}/train-images-idx3-ubyte.gz")[: args.n]
    queries = read_idx_images(f"{DATA}/t10k-images-idx3-ubyte.gz")[: args.queries]
    if not args.raw:
        base = base / np.linalg.norm(base, axis=1, keepdims=True)
        queries = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    truth = exact_top(base, queries, k)
    n, dim = base.shape
    results = {"n": n, "queries": len(queries), "dim": dim, "unit_length": not args.raw}
    with tempfile.TemporaryDirectory() as tmp:
        files = {"base": f"{tmp}/base.f32", "queries": f"{tmp}/queries.f32", "truth": f"{tmp}/truth.u32"}
        base.astype("<f4").tofile(files["base"])
        queries.astype("<f4").tofile(files["queries"])
        truth.astype("<u4").tofile(files["truth"])
        results["hnswlib"] = run_hnswlib(base, queries, truth, k, [int(e) for e in args.hnswlib_ef.split(",")],
                                         args.threads, args.repeat)
        efs = [int(e) for e in args.quelmar_ef.split(",")]
        for build in args.builds.split(","):
            results[build] = run_quelmar(args.tool, files, n, len(queries), dim, k, build, args.threads, efs,
                                         args.repeat)

    for name in ["hnswlib"] + args.builds.split(","):
        rows = results[name]
        print(f"{name}: build {rows[0]['build_s']:.2f} s, {rows[0]['build_cpu_s']:.2f} CPU s ({rows[0]['threads']} threads)")
        for r in rows[1:]:
            scored = f"  {r['scored_per_query']:.0f} vectors scored per query" if "scored_per_query" in r else ""
            print(f"  ef {r['ef']:>4}  recall@10 {r['recall']:.4f}  {r['qps']:>8.1f} QPS  {r['cpu_qps']:>8.1f} per CPU s{scored}")
    peer = results["hnswlib"]
    for build in args.builds.split(","):
        rows = results[build]
        line = (f"{build} / hnswlib: build time x{rows[0]['build_s'] / peer[0]['build_s']:.2f}"
                f" (CPU x{rows[0]['build_cpu_s'] / peer[0]['build_cpu_s']:.2f})")
        for target in (0.95, 0.99):
            ours, theirs = qps_at(rows, target), qps_at(peer, target)
            if ours and theirs:
                cpu = qps_at(rows, target, "cpu_qps") / qps_at(peer, target, "cpu_qps")
                line += f"; QPS at recall {target} x{ours / theirs:.2f} (per CPU second x{cpu:.2f})"
            else:
                line += f"; recall {target}: {'reached' if ours else 'not reached'} by {build}"
        print(line)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)


if __name__ == "__main__":
    main()
