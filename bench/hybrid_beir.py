"""Quality of the text, dense and hybrid strategies on a BEIR-layout collection with MiniLM embeddings.

    .venv/bin/python bench/hybrid_beir.py scifact
    .venv/bin/python bench/hybrid_beir.py nfcorpus --tokenizer english

Ingests the corpus (title + text, with its embedding from ../shared/data/<set>/minilm) into a fresh on-disk
database and runs every judged test query with its embedding through `Table.search` for the strategies
"bm25", "dense" and the default (hybrid), reporting nDCG@10, recall@100 and latency. --tokenizer picks the
table's tokenizer ("ascii", the default, "unicode", or a language analyzer such as "english"). --phrases also
times each query with its first two words quoted as a phrase against the same words unquoted (top 10, bm25).
--top-k sets the page size (default 100); --windows 100,1000 adds rows of the default strategy with those
fusion windows (how deep both lists are gathered). Latency is wall time, CPU time beside it. Also prints the
textbook fusion computed here in Python (reciprocal rank, k = 60, of exact BM25 and exact dense, top 100
each) as the reference the default must reach.
"""

import argparse
import json
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np

import quelmar
from bm25_beir import DATA, load, ndcg_at_10, recall_at_100


def time_phrases(table, texts):
    """Latency of each query with its first two words quoted, beside the same words unquoted."""
    for quoted in (False, True):
        lat, found = [], []
        for text in texts:
            words = text.replace('"', " ").split()
            if len(words) < 3:
                continue
            head = " ".join(words[:2])
            query = (f'"{head}" ' if quoted else f"{head} ") + " ".join(words[2:])
            t0 = time.perf_counter()
            res = table.search(query, top_k=10, strategy="bm25")
            lat.append((time.perf_counter() - t0) * 1000)
            found.append(len(res.to_dict()["id"]))
        lat.sort()
        print(f"{'phrase' if quoted else 'unquoted':8s} {len(lat)} queries, {statistics.mean(found):.1f} results on "
              f"average  p50 {lat[len(lat) // 2]:.2f} ms  p95 {lat[int(len(lat) * 0.95)]:.2f} ms")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dataset", nargs="?", default="scifact")
    ap.add_argument("--tokenizer", default="ascii")
    ap.add_argument("--phrases", action="store_true")
    ap.add_argument("--top-k", type=int, default=100)
    ap.add_argument("--windows", default="")
    args = ap.parse_args()
    docs, queries, qrels = load(args.dataset)
    emb_dir = DATA / args.dataset / "minilm"
    ids_json = json.loads((emb_dir / "ids.json").read_text())
    corpus_vecs = np.load(emb_dir / "corpus.npy")
    query_vecs = np.load(emb_dir / "queries.npy")
    row_of_doc = {d: i for i, d in enumerate(ids_json["corpus"])}
    row_of_query = {q: i for i, q in enumerate(ids_json["queries"])}
    print(f"{args.dataset}: {len(docs)} documents, {len(queries)} judged queries, {corpus_vecs.shape[1]}-d, "
          f"tokenizer {args.tokenizer}")

    with tempfile.TemporaryDirectory() as tmp:
        db = quelmar.connect(str(Path(tmp) / "db"))
        table = db.create_table("corpus", tokenizer=args.tokenizer)
        t0 = time.perf_counter()
        batch = 1000
        for start in range(0, len(docs), batch):
            table.add([{"text": f"{d.get('title', '')} {d['text']}",
                        "embedding": corpus_vecs[row_of_doc[d["_id"]]].tolist()} for d in docs[start:start + batch]])
        print(f"ingest {time.perf_counter() - t0:.2f} s")
        ids = [d["_id"] for d in docs]

        runs = [("bm25", None), ("dense", None), (None, None)]
        runs += [(None, int(w)) for w in args.windows.split(",") if w]
        for strategy, window in runs:
            lat, cpu, ndcg, rec = [], [], [], []
            for qid, text in queries.items():
                vec = query_vecs[row_of_query[qid]].tolist()
                t0, c0 = time.perf_counter(), time.process_time()
                res = table.search(text, top_k=args.top_k, strategy=strategy, query_vector=vec, window=window)
                lat.append((time.perf_counter() - t0) * 1000)
                cpu.append((time.process_time() - c0) * 1000)
                ranked = [ids[i] for i in res.to_arrow()["id"].to_pylist()]
                ndcg.append(ndcg_at_10(ranked, qrels[qid]))
                rec.append(recall_at_100(ranked, qrels[qid]))
            lat.sort()
            cpu.sort()
            name = str(strategy or "default") + (f" w={window}" if window else "")
            print(f"{name:14s} nDCG@10 {statistics.mean(ndcg):.4f}  recall@100 {statistics.mean(rec):.4f}  "
                  f"p50 {lat[len(lat) // 2]:.2f} ms (CPU {cpu[len(cpu) // 2]:.2f})  p95 {lat[int(len(lat) * 0.95)]:.2f} ms")

        if args.phrases:
            time_phrases(table, queries.values())

        # Reference: textbook fusion of the engine's own exact lists, computed here.
        ndcg, rec = [], []
        for qid, text in queries.items():
            vec = query_vecs[row_of_query[qid]]
            lexical = [ids[i] for i in table.search(text, top_k=100, strategy="bm25").to_dict()["id"]]
            scores = corpus_vecs @ vec
            dense = [ids_json["corpus"][i] for i in np.argsort(-scores, kind="stable")[:100]]
            fused = {}
            for lst in (lexical, dense):
                for r, d in enumerate(lst):
                    fused[d] = fused.get(d, 0.0) + 1.0 / (60 + r + 1)
            ranked = sorted(fused, key=lambda d: -fused[d])
            ndcg.append(ndcg_at_10(ranked, qrels[qid]))
            rec.append(recall_at_100(ranked, qrels[qid]))
        print(f"{'textbook':8s} nDCG@10 {statistics.mean(ndcg):.4f}  recall@100 {statistics.mean(rec):.4f}")


if __name__ == "__main__":
    main()
