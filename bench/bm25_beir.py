"""BM25 quality and latency on a BEIR-layout collection from ../shared/data.

    .venv/bin/python bench/bm25_beir.py scifact [--peer]

Ingests the corpus (title + text) into a fresh on-disk database, runs every judged test query with the
"bm25" strategy and reports ingest time, nDCG@10, recall@100 and per-query latency. With --peer the same
queries run through the rank_bm25 package (if installed) for comparison.
"""

import argparse
import json
import math
import statistics
import tempfile
import time
from pathlib import Path

import quelmar

DATA = Path(__file__).resolve().parent.parent.parent / "shared" / "data"


def load(name):
    root = DATA / name
    docs = [json.loads(line) for line in (root / "corpus.jsonl").open()]
    queries = {q["_id"]: q["text"] for q in map(json.loads, (root / "queries.jsonl").open())}
    qrels = {}
    split = "test" if (root / "qrels" / "test.tsv").exists() else sorted(p.stem for p in (root / "qrels").glob("*.tsv"))[0]
    for i, line in enumerate((root / "qrels" / f"{split}.tsv").open()):
        if i == 0 and line.startswith("query-id"):
            continue
        qid, did, score = line.rstrip("\n").split("\t")
        if int(score) > 0:
            qrels.setdefault(qid, {})[did] = int(score)
    return docs, {q: queries[q] for q in qrels if q in queries}, qrels


def ndcg_at_10(ranked, rel):
    dcg = sum(rel.get(d, 0) / math.log2(i + 2) for i, d in enumerate(ranked[:10]))
    ideal = sorted(rel.values(), reverse=True)[:10]
    idcg = sum(g / math.log2(i + 2) for i, g in enumerate(ideal))
    return dcg / idcg if idcg else 0.0


def recall_at_100(ranked, rel):
    return len(set(ranked[:100]) & set(rel)) / len(rel)


def evaluate(name, run_query, queries, qrels):
    lat, ndcg, rec = [], [], []
    for qid, text in queries.items():
        t0 = time.perf_counter()
        ranked = run_query(text)
        lat.append((time.perf_counter() - t0) * 1000)
        ndcg.append(ndcg_at_10(ranked, qrels[qid]))
        rec.append(recall_at_100(ranked, qrels[qid]))
    lat.sort()
    print(f"{name:10s} nDCG@10 {statistics.mean(ndcg):.4f}  recall@100 {statistics.mean(rec):.4f}  "
          f"latency p50 {lat[len(lat) // 2]:.2f} ms  p95 {lat[int(len(lat) * 0.95)]:.2f} ms  ({len(lat)} queries)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dataset", nargs="?", default="scifact")
    ap.add_argument("--peer", action="store_true")
    args = ap.parse_args()
    docs, queries, qrels = load(args.dataset)
    print(f"{args.dataset}: {len(docs)} documents, {len(queries)} judged queries")

    with tempfile.TemporaryDirectory() as tmp:
        db = quelmar.connect(str(Path(tmp) / "db"))
        table = db.table("corpus", create=True)
        t0 = time.perf_counter()
        table.add([{"text": f"{d.get('title', '')} {d['text']}", "doc_id": d["_id"]} for d in docs])
        print(f"quelmar ingest {time.perf_counter() - t0:.2f} s")
        ids = [d["_id"] for d in docs]  # documents get ids 0.. in insertion order

        def run(text):
            res = table.search(text, top_k=100, strategy="bm25")
            return [ids[i] for i in res.to_dict()["id"]]

        evaluate("quelmar", run, queries, qrels)

    if args.peer:
        try:
            from rank_bm25 import BM25Okapi
        except ImportError:
            print("rank_bm25 not installed; skipping the peer")
            return
        import re

        tok = lambda s: re.findall(r"[a-z0-9]+", s.lower())  # noqa: E731
        t0 = time.perf_counter()
        bm = BM25Okapi([tok(f"{d.get('title', '')} {d['text']}") for d in docs])
        print(f"rank_bm25 build {time.perf_counter() - t0:.2f} s")

        def run_peer(text):
            scores = bm.get_scores(tok(text))
            top = sorted(range(len(scores)), key=lambda i: -scores[i])[:100]
            return [ids[i] for i in top]

        evaluate("rank_bm25", run_peer, queries, qrels)


if __name__ == "__main__":
    main()
