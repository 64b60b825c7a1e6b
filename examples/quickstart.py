"""quelmar quickstart: open a database, add documents, search them, reopen and search again."""

import tempfile
from pathlib import Path

import quelmar

DOCS = [
    {"text": "Rust is a systems programming language focused on safety and speed.", "lang": "en", "year": 2015},
    {"text": "Python is a scripting language loved for data science.", "lang": "en", "year": 1991},
    {"text": "Le langage Rust garantit la sûreté de la mémoire.", "lang": "fr", "year": 2015},
    {"text": "Embedded databases run inside the application process.", "lang": "en", "year": 2000},
    {"text": "Hybrid search fuses lexical BM25 scores with dense vectors.", "lang": "en", "year": 2023},
]


def main() -> None:
    print(f"quelmar {quelmar.__version__}")
    with tempfile.TemporaryDirectory() as tmp:
        path = str(Path(tmp) / "db")
        db = quelmar.connect(path)
        docs = db.table("docs")
        print("added", docs.add(DOCS), "documents")

        res = docs.search("rust language", top_k=3, explain=True, highlight=True, facets=["lang"])
        print(res.explain())
        for doc_id, score, snippet in zip(res.to_pandas()["id"], res.to_pandas()["score"], res.get_snippets()):
            print(f"  {doc_id:>3}  {score:.4f}  {snippet}")
        print("facets:", res.get_facets())

        # Everything added is on disk: a new connection answers the same way.
        before = docs.search("rust language", top_k=3).to_pandas()
        del db, docs
        again = quelmar.connect(path).table("docs").search("rust language", top_k=3).to_pandas()
        assert again == before, (again, before)
        print("reopened:", again)
        print("documents 0 and 2:", quelmar.connect(path).fetch_documents("docs", [0, 2]))


if __name__ == "__main__":
    main()
