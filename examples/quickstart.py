"""quelmar quickstart: a table of documents with metadata and embeddings, hybrid search, SQL, a delete,
and a reopen that shows the data is on disk.

Run it with `make demo` (or `python examples/quickstart.py` once quelmar is installed).
"""

from __future__ import annotations

import math
import tempfile
import zlib
from pathlib import Path

import quelmar

DIM = 16

TOPICS = {
    "rust": ["Rust ownership makes memory safety a compile-time property",
             "The Rust borrow checker rejects data races before the program runs",
             "Cargo builds Rust crates and runs their tests",
             "Rust async runtimes schedule futures on a thread pool"],
    "python": ["Python is loved for data science and quick scripts",
               "NumPy arrays make Python fast for numerical work",
               "Python packages are installed from PyPI with pip",
               "The Python interpreter lock lets one thread run bytecode at a time"],
    "databases": ["Embedded databases run inside the application process",
                  "A write-ahead log makes committed writes survive a crash",
                  "Columnar segments compress well and scan fast",
                  "Compaction merges small segments into larger ones"],
    "search": ["BM25 ranks documents by term frequency and rarity",
               "Dense retrieval compares embeddings by their dot product",
               "Hybrid search fuses lexical and vector rankings",
               "Reciprocal rank fusion adds one over rank plus sixty"],
}
LANGS = ["en", "en", "de", "fr"]


def embed(text: str) -> list[float]:
    """A small deterministic embedding: words hashed into DIM buckets, scaled to unit length. Real
    applications use a trained model; any list or numpy array of floats works the same."""
    v = [0.0] * DIM
    for word in text.lower().split():
        h = zlib.crc32(word.strip(".,").encode())
        v[h % DIM] += 1.0 if (h >> 8) & 1 else -1.0
    norm = math.sqrt(sum(x * x for x in v)) or 1.0
    return [x / norm for x in v]


def documents() -> list[str | dict[str, object]]:
    docs: list[str | dict[str, object]] = []
    for t, (topic, texts) in enumerate(TOPICS.items()):
        for round_ in range(2):
            for i, text in enumerate(texts):
                body = text if round_ == 0 else f"{text}, as explained in part {i + 2}"
                docs.append({"text": body, "topic": topic, "lang": LANGS[(t + i + round_) % 4],
                             "year": 2010 + (3 * t + i + round_) % 15, "embedding": embed(body)})
    return docs


def main() -> None:
    print(f"quelmar {quelmar.__version__}")
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "db"

        with quelmar.connect(path) as db:
            # A declared schema types the metadata: year compares and returns as an int.
            docs = db.create_table("docs", mode="hybrid", schema={"topic": "text", "lang": "text", "year": "int"})
            print("added", docs.add(documents()), "documents;", docs.count(), "in the table")

            query = "rust memory safety"
            res = docs.search(query, query_vector=embed(query), top_k=5, highlight=True, explain=True,
                              facets=["topic", "lang"], filter="year >= 2011")
            print(f"\nhybrid search for {query!r}, years from 2011:")
            print(res)
            # Rows carry their documents: text, the metadata fields (typed: year is an int) and a snippet.
            for row in list(res)[:3]:
                print(f"  {row['id']:>3} {row['year']} {row['topic']:<9} {row['snippet']}")
            print("facets:", res.get_facets())
            print("explain:", res.explain())

            # The same filters in SQL; values go in as parameters, never into the text. Results come back
            # typed (year is an int column).
            sql = ("SELECT id, topic, lang, year FROM docs SPARSE SEARCH text BM25(?) "
                   "WHERE year >= ? AND lang = ? LIMIT 5")
            filtered = db.sql(sql, ["python data", 2012, "en"])
            assert not isinstance(filtered, str)
            print("\nfiltered with SQL, as a DataFrame:")
            print(filtered.df())

            per_topic = db.sql("SELECT topic, COUNT(*) FROM docs GROUP BY topic")
            print("\ndocuments per topic:")
            print(per_topic)

            first = [row["id"] for row in docs.search("compaction segments", strategy="bm25", top_k=2)]
            print("\ndeleting", first, "->", docs.delete(first), "deleted;", docs.count(), "left")
            before = docs.search("python packages", top_k=3).to_dict()

        # Everything written is on disk: a new connection sees the same table.
        with quelmar.connect(path) as db:
            docs = db.table("docs")
            again = docs.search("python packages", top_k=3, columns=["text", "year"])
            assert again.to_dict() == {k: before[k] for k in ("id", "score", "text", "year")}, (again, before)
            print("\nreopened:", docs.count(), "documents; same answers:")
            print(again.to_pandas())
            assert db.fetch_documents("docs", first) == {}, "deleted documents stay deleted"


if __name__ == "__main__":
    main()
