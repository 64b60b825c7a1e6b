"""How the form of the input changes the cost of adding documents from Python, and what typed results cost.

    .venv/bin/python bench/py_ingest_forms.py [--docs 5000] [--dim 128]

Each form adds the same documents (text, two metadata fields, an embedding) to a fresh on-disk table, so the
engine's own work is the same and the differences are the conversion of the Python values. Then one SQL
select of every row is turned into a dict of lists, a typed Arrow table and a DataFrame.
"""

from __future__ import annotations

import argparse
import tempfile
import time
from pathlib import Path
from typing import Any, Callable

import numpy as np
import pyarrow as pa

import quelmar


def best_of(runs: int, fn: Callable[[], Any]) -> float:
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--docs", type=int, default=5000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((args.docs, args.dim)).astype(np.float32)
    texts = [f"document {i} about topic {i % 50}" for i in range(args.docs)]
    years = [2000 + i % 25 for i in range(args.docs)]

    forms: dict[str, Callable[[], tuple[str, Any]]] = {
        "add, embeddings as lists of float": lambda: ("add", [
            {"text": t, "year": y, "lang": "en", "embedding": v.tolist()} for t, y, v in zip(texts, years, vectors)]),
        "add, embeddings as numpy float32 rows": lambda: ("add", [
            {"text": t, "year": y, "lang": "en", "embedding": v} for t, y, v in zip(texts, years, vectors)]),
        "add, numpy scalars in metadata too": lambda: ("add", [
            {"text": t, "year": np.int64(y), "lang": "en", "embedding": v} for t, y, v in zip(texts, years, vectors)]),
        "add_arrow, one table": lambda: ("arrow", pa.table({
            "text": texts, "year": years, "lang": ["en"] * args.docs,
            "embedding": pa.FixedSizeListArray.from_arrays(pa.array(vectors.ravel()), args.dim)})),
    }
    print(f"{args.docs} documents, {args.dim}-d embeddings, best of {args.runs}")
    with tempfile.TemporaryDirectory() as tmp:
        for i, (name, make) in enumerate(forms.items()):
            def run(i: int = i, make: Callable[[], tuple[str, Any]] = make) -> None:
                kind, payload = make()
                path = Path(tmp) / f"db{i}_{time.perf_counter_ns()}"
                with quelmar.connect(path) as db:
                    t = db.table("docs", create=True)
                    n = t.add(payload) if kind == "add" else t.add_arrow(payload)
                    assert n == args.docs
            print(f"  {name:<40} {best_of(args.runs, run) * 1000:8.1f} ms")

        path = Path(tmp) / "results"
        with quelmar.connect(path) as db:
            db.create_table("docs", schema={"year": "int"}).add(
                [{"text": t, "year": y, "lang": "en"} for t, y in zip(texts, years)])
            res = db.sql(f"SELECT id, year, lang FROM docs SPARSE SEARCH text BM25('document') LIMIT {args.docs}")
            assert not isinstance(res, str) and len(res) == args.docs
            print(f"results of {len(res)} rows, 3 columns")
            for name, fn in [("to_dict() dict of lists", res.to_dict), ("to_arrow() typed", res.to_arrow),
                             ("df() DataFrame", res.df), ("iterate rows as dicts", lambda: list(res))]:
                print(f"  {name:<40} {best_of(args.runs, fn) * 1000:8.1f} ms")


if __name__ == "__main__":
    main()
