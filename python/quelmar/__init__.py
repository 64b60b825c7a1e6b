"""quelmar: an embedded hybrid-retrieval database.

    import quelmar
    with quelmar.connect("my.db") as db:          # a directory, created when missing
        docs = db.table("docs", create=True)
        docs.add([{"text": "rust is fast", "lang": "en", "embedding": [0.1, 0.2, 0.3]}])
        print(docs.search("rust", top_k=5).df())
        print(db.sql("SELECT id, lang FROM docs SPARSE SEARCH text BM25('rust') LIMIT 5"))

connect() gives a Database; table() and create_table() give Tables to add() to and search();
sql() runs the SQL dialect (user values go in as parameters: db.sql("... WHERE lang = ?", ["en"])).
Threads may share a Database (calls wait for each other); processes open their own, after any fork(). The `quelmar` command (python -m quelmar) runs SQL, ingests files and describes databases.
"""

# The extension links the Arrow C++ libraries shipped inside pyarrow; importing pyarrow first loads them.
import pyarrow as _pyarrow  # noqa: F401

from . import _arguments, _quelmar_sdk
from . import embeddings
from ._quelmar_sdk import AnalyticsResults, Database, SearchResults, Table, connect, local

_arguments.install(Database, Table)

__version__: str = getattr(_quelmar_sdk, "__version__")

__all__ = ["connect", "local", "embeddings", "Database", "Table", "SearchResults", "AnalyticsResults", "__version__"]
