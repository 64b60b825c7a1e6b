"""Results to Arrow: the time of to_arrow() for SQL and search results of 5,000 and 100,000 rows.

    python bench/arrow_results.py [--rows 5000 100000] [--repeat 7]

Prints one line per case: median and best time of to_arrow() over the repeats, and whether the call
imported pandas. Run it with two builds (their own interpreters) to compare them; the numbers are in
bench/RESULTS.md.
"""
import argparse
import statistics
import sys
import tempfile
import time

import quelmar


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - start)
    return out, statistics.median(times), min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, nargs="+", default=[5000, 100000])
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as root:
        db = quelmar.connect(root)
        n_max = max(args.rows)
        t = db.create_table("docs", schema={"year": "int"})
        langs = ["en", "de", "fr", "ja"]
        t.add([{"text": f"common word{i % 97} doc{i}", "year": 1990 + i % 35, "price": (i % 1000) / 7,
                "lang": langs[i % 4]} for i in range(n_max)])
        for rows in args.rows:
            cases = {
                "SQL, id + int/float/str columns": db.sql(f"SELECT id, year, price, lang FROM docs LIMIT {rows}"),
                "search, id + score": t.search("common", top_k=rows, strategy="bm25"),
            }
            for name, res in cases.items():
                pandas_before = "pandas" in sys.modules
                table, median, best = timed(res.to_arrow, args.repeat)
                assert table.num_rows == rows, (name, table.num_rows)
                pandas_loaded = not pandas_before and "pandas" in sys.modules
                print(f"{rows:>7} rows  {name:<34} median {median * 1e3:8.2f} ms  best {best * 1e3:8.2f} ms"
                      f"  schema {table.schema.types}{'  (imported pandas)' if pandas_loaded else ''}")
        db.close()


if __name__ == "__main__":
    main()
