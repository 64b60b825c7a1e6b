"""Top-10 BM25 latency and index size against tantivy-py, on SciFact and on a large corpus made of copies
of SciFact with perturbed words (generated here, never stored in the repository).

    nice -n 10 .venv/bin/python bench/bm25_vs_tantivy.py [--docs 1000000] [--words 48] [--peer-python P]

quelmar runs in this interpreter; tantivy runs in the benchmark virtualenv (`--peer-python`, default
/work/bench-venv/bin/python) as a child process of this script, over the same generated documents (the
generator is seeded) and the same queries, one after the other in the same run. Both engines get the
queries as plain words (lower-cased runs of letters and digits) so that neither's query syntax differs.
Each query set runs once to warm up, then is timed query by query; QPS = queries / time of the timed pass.
tantivy's time covers `searcher.search(query, 10)` (scores and addresses, no stored-field fetch): its cheapest
form. quelmar's covers `Table.search(text, top_k=10, strategy="bm25")` returning a result object.
"""

import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

DATA = Path(__file__).resolve().parent.parent.parent / "shared" / "data" / "scifact"
WORD = re.compile(r"[a-z0-9]+")
BATCH = 50_000


def words(text):
    return WORD.findall(text.lower())


def scifact():
    docs = [json.loads(line) for line in (DATA / "corpus.jsonl").open()]
    texts = [f"{d.get('title', '')} {d['text']}" for d in docs]
    queries = [" ".join(words(json.loads(line)["text"])) for line in (DATA / "queries.jsonl").open()]
    return texts, [q for q in queries if q]


def large_corpus(texts, total, max_words, seed=7):
    """Batches of `total` documents: SciFact documents cut to `max_words` words, each copy after the first
    with about one word in seven replaced by a word drawn from the collection's vocabulary (by frequency)."""
    base = [words(t)[:max_words] for t in texts]
    vocab = Counter(w for doc in base for w in doc)
    pool = list(vocab.elements())
    rng = random.Random(seed)
    batch = []
    for i in range(total):
        doc = base[i % len(base)]
        if i >= len(base):
            doc = [rng.choice(pool) if rng.random() < 0.15 else w for w in doc]
        batch.append(" ".join(doc))
        if len(batch) == BATCH:
            yield batch
            batch = []
    if batch:
        yield batch


def percentile(sorted_ms, p):
    return sorted_ms[min(len(sorted_ms) - 1, int(len(sorted_ms) * p))]


def timed_queries(run, queries):
    for q in queries:  # warm-up pass: files mapped, caches filled
        run(q)
    lat, cpu = [], []
    start = time.perf_counter()
    for q in queries:
        t0, c0 = time.perf_counter(), time.process_time()
        run(q)
        lat.append((time.perf_counter() - t0) * 1000)
        cpu.append((time.process_time() - c0) * 1000)
    total = time.perf_counter() - start
    lat.sort()
    cpu.sort()
    # CPU time of the process (all its threads) per query: what the query costs, without the waits for a
    # core that a shared machine adds to the wall-clock figures.
    return {"p50_ms": percentile(lat, 0.5), "p95_ms": percentile(lat, 0.95), "qps": len(queries) / total,
            "cpu_p50_ms": percentile(cpu, 0.5), "cpu_p95_ms": percentile(cpu, 0.95)}


def dir_bytes(path, by_kind=False):
    sizes = Counter()
    for root, _, files in os.walk(path):
        for f in files:
            kind = re.sub(r"_\d+", "_N", f)  # seg_00001.bm25.bin -> seg_N.bm25.bin
            sizes[kind if by_kind else "all"] += os.path.getsize(os.path.join(root, f))
    return dict(sizes) if by_kind else sizes["all"]


def corpus_batches(args, texts):
    return [texts] if args.docs == 0 else large_corpus(texts, args.docs, args.words)


# ---- tantivy, in the benchmark virtualenv ----

def run_tantivy(args, texts, queries):
    import tantivy

    out = {}
    with tempfile.TemporaryDirectory(dir=args.tmp) as tmp:
        builder = tantivy.SchemaBuilder()
        builder.add_text_field("body", stored=False)
        schema = builder.build()
        index = tantivy.Index(schema, path=tmp)
        writer = index.writer(heap_size=256_000_000, num_threads=1)
        t0 = time.perf_counter()
        n = 0
        for batch in corpus_batches(args, texts):
            for text in batch:
                writer.add_document(tantivy.Document(body=text))
            n += len(batch)
        writer.commit()
        writer.wait_merging_threads()
        out["build_s"] = time.perf_counter() - t0
        out["docs"] = n
        index.reload()
        searcher = index.searcher()
        parsed = {q: index.parse_query(q, ["body"]) for q in queries}
        out.update(timed_queries(lambda q: searcher.search(parsed[q], 10).hits, queries))
        out["index_bytes"] = dir_bytes(tmp)
    return out


# ---- quelmar ----

def run_quelmar(args, texts, queries):
    import pyarrow as pa
    import quelmar

    out = {}
    with tempfile.TemporaryDirectory(dir=args.tmp) as tmp:
        db = quelmar.connect(str(Path(tmp) / "db"))
        table = db.table("corpus", create=True)
        t0 = time.perf_counter()
        n = 0
        if args.docs == 0:
            table.add(texts)  # one add: the table's documents and BM25 index stay in memory
            n = len(texts)
        else:
            db.begin_bulk_ingest("corpus")  # bulk: segments and their BM25 files, searched from disk
            for batch in corpus_batches(args, texts):
                n += table.add_arrow(pa.table({"text": batch}))
            db.finish_bulk_ingest("corpus")
        out["build_s"] = time.perf_counter() - t0
        if args.segment_workers:
            db.sql(f"ALTER TABLE corpus SET SEGMENT_WORKERS = {args.segment_workers}")
        out["docs"] = n
        out.update(timed_queries(lambda q: table.search(q, top_k=10, strategy="bm25"), queries))
        out["index_bytes"] = dir_bytes(Path(tmp) / "db")
        out["bytes_by_kind"] = dir_bytes(Path(tmp) / "db", by_kind=True)
        del table, db
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=0, help="0: SciFact itself; otherwise the generated corpus size")
    ap.add_argument("--words", type=int, default=48, help="words kept per document of the generated corpus")
    ap.add_argument("--peer-python", default="/work/bench-venv/bin/python")
    ap.add_argument("--tmp", default=None, help="directory for the indexes")
    ap.add_argument("--segment-workers", type=int, default=0,
                    help="threads per search over a bulk-loaded table's segments (0: the table's default)")
    ap.add_argument("--engine", choices=["both", "quelmar", "tantivy"], default="both")
    args = ap.parse_args()
    texts, queries = scifact()

    if args.engine == "tantivy":
        print(json.dumps(run_tantivy(args, texts, queries)))
        return
    results = {"quelmar": run_quelmar(args, texts, queries)}
    if args.engine == "both":
        cmd = [args.peer_python, __file__, "--engine", "tantivy", "--docs", str(args.docs), "--words", str(args.words)]
        if args.tmp:
            cmd += ["--tmp", args.tmp]
        done = subprocess.run(cmd, capture_output=True, text=True, check=True)
        results["tantivy"] = json.loads(done.stdout.strip().splitlines()[-1])
    label = "scifact" if args.docs == 0 else f"generated {args.docs} docs x <= {args.words} words"
    if args.segment_workers:
        label += f", segment_workers={args.segment_workers}"
    print(f"{label}: {len(queries)} queries, top 10")
    for name, r in results.items():
        print(f"  {name:8s} docs {r['docs']:>9,}  build {r['build_s']:7.1f} s  p50 {r['p50_ms']:.3f} ms  "
              f"p95 {r['p95_ms']:.3f} ms  QPS {r['qps']:8.0f}  CPU p50 {r['cpu_p50_ms']:.3f} ms  "
              f"p95 {r['cpu_p95_ms']:.3f} ms  index {r['index_bytes'] / 1e6:8.1f} MB")
    if "tantivy" in results:
        q, t = results["quelmar"], results["tantivy"]
        print(f"  ratios quelmar/tantivy: p50 {q['p50_ms'] / t['p50_ms']:.2f}  p95 {q['p95_ms'] / t['p95_ms']:.2f}  "
              f"QPS {q['qps'] / t['qps']:.2f}  index {q['index_bytes'] / t['index_bytes']:.2f}")
        print(f"  ratios of CPU per query: p50 {q['cpu_p50_ms'] / t['cpu_p50_ms']:.2f}  "
              f"p95 {q['cpu_p95_ms'] / t['cpu_p95_ms']:.2f}")
        print(f"  quelmar p95/p50 {q['p95_ms'] / q['p50_ms']:.2f} (CPU {q['cpu_p95_ms'] / q['cpu_p50_ms']:.2f})")
    kinds = sorted(results["quelmar"]["bytes_by_kind"].items(), key=lambda kv: -kv[1])
    print("  quelmar bytes by file kind: " + ", ".join(f"{k} {v / 1e6:.2f} MB" for k, v in kinds))


if __name__ == "__main__":
    main()
