"""Dense and hybrid quality on SciFact with MiniLM embeddings, per graph build, beside exact dense search;
and the time to add 1,000 documents to a 50,000-document table with 384-d embeddings.

    nice -n 10 .venv/bin/python bench/dense_scifact.py [--builds diversified,exact] [--add-bench]

Embeddings come from ../shared/data/scifact/minilm (unit length, dot product). Each build runs in a fresh
on-disk database, chosen with QUELMAR_GRAPH_BUILD before the table's first add.
"""
import argparse
import json
import os
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np

import quelmar
from bm25_beir import DATA, load, ndcg_at_10


def scifact():
    docs, queries, qrels = load("scifact")
    root = DATA / "scifact" / "minilm"
    order = json.loads((root / "ids.json").read_text())
    corpus_vecs = np.load(root / "corpus.npy")
    query_vecs = np.load(root / "queries.npy")
    by_id = {d["_id"]: d for d in docs}
    qindex = {q: i for i, q in enumerate(order["queries"])}
    docs = [by_id[d] for d in order["corpus"]]  # table ids 0.. follow the embedding rows
    return docs, corpus_vecs, queries, qrels, {q: query_vecs[qindex[q]] for q in queries}


def mean_ndcg(run, queries, qrels):
    return statistics.mean(ndcg_at_10(run(qid, text), qrels[qid]) for qid, text in queries.items())


def quality(builds):
    docs, vecs, queries, qrels, qvecs = scifact()
    ids = [d["_id"] for d in docs]
    exact = mean_ndcg(lambda qid, _: [ids[i] for i in np.argsort(-(vecs @ qvecs[qid]), kind="stable")[:100]],
                      queries, qrels)
    print(f"scifact: {len(docs)} documents, {len(queries)} judged queries; exact dense nDCG@10 {exact:.4f}")
    for build in builds:
        os.environ["QUELMAR_GRAPH_BUILD"] = build
        with tempfile.TemporaryDirectory() as tmp:
            table = quelmar.connect(str(Path(tmp) / "db")).table("corpus")
            t0 = time.perf_counter()
            table.add([{"text": f"{d.get('title', '')} {d['text']}", "embedding": vecs[i].tolist()}
                       for i, d in enumerate(docs)])
            took = time.perf_counter() - t0

            def run(strategy):
                def one(qid, text):
                    res = table.search(text, top_k=100, query_vector=qvecs[qid].tolist(), strategy=strategy)
                    return [ids[i] for i in res.to_dict()["id"]]
                return one

            dense = mean_ndcg(run("dense"), queries, qrels)
            hybrid = mean_ndcg(run("hybrid"), queries, qrels)
            print(f"{build:12s} ingest {took:.2f} s  dense nDCG@10 {dense:.4f}  hybrid nDCG@10 {hybrid:.4f}")
    os.environ.pop("QUELMAR_GRAPH_BUILD", None)


def add_bench(builds, base=50000, extra=1000, dim=384):
    rng = np.random.default_rng(7)
    vecs = rng.standard_normal((base + extra, dim)).astype(np.float32)
    vecs /= np.linalg.norm(vecs, axis=1, keepdims=True)
    for build in builds:
        os.environ["QUELMAR_GRAPH_BUILD"] = build
        with tempfile.TemporaryDirectory() as tmp:
            table = quelmar.connect(str(Path(tmp) / "db")).table("t")
            t0 = time.perf_counter()
            table.add([{"text": f"doc {i}", "embedding": vecs[i].tolist()} for i in range(base)])
            first = time.perf_counter() - t0
            t0 = time.perf_counter()
            table.add([{"text": f"doc {i}", "embedding": vecs[i].tolist()} for i in range(base, base + extra)])
            print(f"{build:12s} first add of {base}: {first:.1f} s; then adding {extra}: {time.perf_counter() - t0:.2f} s")
    os.environ.pop("QUELMAR_GRAPH_BUILD", None)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--builds", default="diversified,exact")
    ap.add_argument("--add-bench", action="store_true")
    args = ap.parse_args()
    builds = args.builds.split(",")
    quality(builds)
    if args.add_bench:
        add_bench(builds)


if __name__ == "__main__":
    main()
