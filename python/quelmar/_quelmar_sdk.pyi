"""
quelmar: an embedded hybrid-retrieval database.

connect(path) opens a database directory; Database.table(name) or create_table() give a Table
to add() documents to and search(); Database.sql() runs the SQL dialect.
"""

from collections.abc import Callable, Iterator, Mapping, Sequence
import os
import types
from typing import Any

import numpy.typing
import pyarrow


def local(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], reload: bool | None = None, *, timeout: float | None = None, durability: str | None = None) -> Database:
    """The same as :func:`connect`."""

def connect(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], reload: bool | None = None, *, timeout: float | None = None, durability: str | None = None) -> Database:
    """
    Open the database in directory ``path`` (created with its parents when missing).

    reload: load the tables stored on disk (the default); False opens without loading them.
    timeout: seconds to wait while another process writes the database (default 5; 0 fails at once);
    the error after the wait names that process.
    durability: when an add is durable (see Database.durability); None keeps the setting of the
    database's open handles in this process, else "full".
    Use the result as a context manager, or call close(), to release it.
    """

class Database:
    """
    An open database directory. Threads may share it: each call waits for the running call of another thread to finish.
    """

    def __init__(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None: ...

    def close(self) -> None:
        """
        Release the database: its files, caches and memory (kept while another handle of this process on the same directory is open). Later calls on it, or on its tables, raise ValueError. Closing twice is harmless.
        """

    @property
    def closed(self) -> bool:
        """True after close()."""

    def __enter__(self) -> Database: ...

    def __exit__(self, exc_type: type[BaseException] | None, exc_value: BaseException | None, traceback: types.TracebackType | None) -> None: ...

    def drop_table(self, name: str, *, missing_ok: bool = False) -> None:
        """
        Delete the table ``name`` with all its data and index files. A table that does not exist raises ValueError unless ``missing_ok``.
        """

    def table(self, name: str, *, create: bool = False, embedding: Callable[[list[str]], Any] | None = None) -> Table:
        """
        Open an existing table; a name no table has raises ValueError (naming the closest table). With ``create=True`` a missing table is made by its first add (as ``create_table`` without a schema).

        embedding: the table's embedding function, passed again after a reopen (see create_table);
        one of another dimension than the table records raises ValueError.

        Names are checked as `create_table` checks them and are case-insensitive: `Docs` and `docs` are one table, held under the lower-cased name; `ns.name` names a table in a namespace.
        """

    def list_tables(self) -> list[str]: ...

    def begin_bulk_ingest(self, table: str) -> None:
        """
        Start bulk ingest: defer per-batch dense rebuilds and table index writes until finish_bulk_ingest().
        """

    def finish_bulk_ingest(self, table: str, compact: bool = False, reindex_bm25: bool = False, progress: bool = False) -> None:
        """
        Finalize table indexes after bulk load. Optionally compact segments and reindex BM25.
        """

    def resume_index_build(self, table: str, compact: bool = False, progress: bool = False) -> None:
        """
        Run the index build of a table again: after a crash, a stop (Ctrl-C) or a failed finish.

        progress=True shows each step of the build (a bar on a terminal; plain lines otherwise).
        Ctrl-C stops it within a fraction of a second; the build is then still owed.
        """

    def bulk_ingest_active(self, table: str) -> bool: ...

    def index_build_status(self, table: str) -> IndexBuildStatus | None:
        """Read on-disk index build progress without loading the full corpus."""

    def fetch_documents(self, table: str, ids: Sequence[int] | numpy.typing.ArrayLike) -> dict[int, dict[str, Any]]:
        """
        The text and metadata of documents by id: {id: {"id", "text", "metadata"}}; ids that are not
        live documents are left out. Metadata is typed as in search results (a declared int field is an
        int, a declared date a datetime.date); a field a document lacks is absent from its dict.
        """

    def search_log(self, table: str, limit: int = 50) -> list[dict[str, Any]]:
        """
        The provenance records of the most recent searches of a table (at most limit).
        """

    @property
    def durability(self) -> str:
        """
        When an add is durable, for every handle of this process on the database:
        "full" (the default): its log record is fsynced before add returns (adds of several threads
        share one fsync); nothing acknowledged is lost.
        "normal": the log is not fsynced, segments and manifests are at every checkpoint; a crash of
        the process loses nothing, a power loss may lose the adds since the last checkpoint.
        "off": nothing is fsynced at commits; for bulk jobs and tests.
        """

    @durability.setter
    def durability(self, value: str, /) -> None: ...

    def checkpoint(self) -> None:
        """
        Write the documents that adds left in the log (and in memory) into segments now. Happens by
        itself when a table's unflushed documents pass its threshold, before deletes, upserts and
        compaction, and at close.
        """

    def cache_stats(self) -> tuple[int, int]:
        """
        LRU cache hits/misses for segment BM25, segment parquet, and index blobs.
        """

    def __repr__(self) -> str: ...

    def sql(self, query: str, params: Sequence[str | int | float | bool] | Mapping[str, str | int | float | bool] | None = None, *, single: bool = False) -> str | SearchResults | AnalyticsResults:
        """
        Run SQL: a message (str) for DDL and writes, SearchResults for a SELECT (EXPLAIN: its plan, a
        `plan` row per line), AnalyticsResults for aggregates. A SELECT without LIMIT returns every
        matching row of a table scan, and the first 20 of a retrieval (SPARSE/VECTOR SEARCH). Errors
        raise ValueError (OSError for file errors).

        params: values for the statement's parameters, bound as values and never read as SQL: a
        sequence for ``?`` (in order) or a mapping for ``:name``. Pass user input this way, never by
        formatting it into the text. single: refuse text that holds more than one statement.
        """

    def sql_stream(self, query: str, batch_size: int = 128, params: Sequence[str | int | float | bool] | Mapping[str, str | int | float | bool] | None = None) -> list[SearchResults]:
        """
        Run a retrieval `SELECT` in pages (uses `LIMIT` / `OFFSET` under the hood).
        """

    def create_table(self, name: str, mode: str | None = None, schema: Mapping[str, str] | None = None, tokenizer: str | None = None, embedding: Callable[[list[str]], Any] | None = None, *, exist_ok: bool = False) -> Table:
        """
        Create a table. mode: "text" (default), "hybrid" or "vector"; schema: column name ->
        SQL type (text, int, float, bool, date, timestamp, json, uuid, vector(N)); tokenizer: "ascii"
        (default: ASCII letters and digits), "unicode" (words of every script, case-folded, CJK as
        character bigrams, each emoji a term) or a language analyzer such as "english" (unicode words,
        stop words dropped, Snowball stems), fixed for the table's life; embedding: a function mapping
        a list of texts to a 2-D array (or quelmar.embeddings.SentenceTransformer(...)): add() then embeds
        documents without an embedding and search(text) the query. The table records its name and
        dimension (`fn.name` and `fn.dim` when it has them); a reopened database needs it passed again
        through table(name, embedding=fn).

        A table of that name raises ValueError; with ``exist_ok`` it is returned when its mode, schema and
        tokenizer are the ones given (ValueError naming the difference otherwise).

        A name is letters, digits and underscores starting with a letter, optionally as `namespace.name`; names are case-insensitive (`Docs` and `docs` are one table, held under the lower-cased name) and names starting with `_` are reserved. The same name reaches the table from `table()` and SQL.
        """

    def reindex(self, table: str, using: str | None = None, column: str | None = None) -> str:
        """Rebuild an index of a table (BM25 over the text column by default)."""

class Table:
    """A table of an open Database: add documents, search them, delete them."""

    def upsert(self, docs: list[str | dict[str, Any]], key: str) -> list[int]:
        """
        Add or replace documents by a metadata field; returns the new ids, in the order of docs.

        Each document (a dict as for add()) whose `key` field equals that of stored documents replaces
        them; the others are added. The deletes and the adds are one commit: a crash leaves the old
        documents or the new, never both or neither. Every document must have the key field and no two
        may share its value (ValueError, nothing stored). Needs a database on disk.
        """

    def update(self, ids: Sequence[int] | numpy.typing.ArrayLike, metadata: Mapping[str, Any]) -> list[int]:
        """
        Change metadata fields of stored documents in one commit; returns their new ids, in the
        order of ids (an id given twice counts once).

        metadata maps a field to its new value (as for add()); None removes the field. The
        documents keep their text and embedding but get new ids, as for upsert(). An id that is not
        a live document raises ValueError and nothing changes. Needs a database on disk.
        """

    @property
    def name(self) -> str:
        """The table's name."""

    def add(self, docs: list[str | dict[str, Any]]) -> int:
        """
        Add documents; returns how many were written.

        Each document is a str (its text) or a dict with a str "text" and optionally "embedding"
        (a sequence or 1-D array of numbers), "sparse" (term -> weight) and metadata fields: str,
        int, float, bool and numpy scalars as they are, lists, tuples and dicts as JSON text,
        datetime.date and datetime.datetime as ISO-8601 text (an aware datetime in UTC); None is no
        value. A value of another type raises TypeError; a value that does not fit the field's
        declared type ("abc" or 1.5 in an int field) raises ValueError naming the document
        (docs[i]) and the field. A table with an embedding function embeds the texts of documents
        without an embedding. The whole list is checked before anything is stored.
        """

    def add_arrow(self, table: Any, progress: bool = False) -> int:
        """
        Ingest a PyArrow Table via the Arrow PyCapsule interface (columns are read in place from the Arrow buffers, without a copy through Python objects). Outside a bulk load, a table with an embedding function embeds the rows that have no embedding.

        progress=True shows a progress bar (on a terminal; plain lines otherwise).
        """

    def delete(self, ids: Sequence[int] | numpy.typing.ArrayLike) -> int:
        """
        Delete documents by id; returns how many were newly deleted (ids already deleted or never
        stored count 0).
        """

    def count(self) -> int:
        """The number of documents in the table, deleted ones not counted."""

    def compact(self, full: bool = False, progress: bool = False) -> dict[str, int]:
        """
        Merge small segments (all of them with full=True); returns merges and segment counts.
        """

    def set_graph_build(self, build: str) -> None:
        """
        Choose how this table's vector graphs are built: "diversified" (the default: high recall,
        built in parallel, extended in place by adds) or "exact" (each node keeps its 16 most similar
        earlier nodes, found by comparing it with all of them). Kept with the table; its graphs are
        rebuilt at once. Without a setting, QUELMAR_GRAPH_BUILD decides.
        """

    def search(self, query: str, top_k: int | None = None, offset: int | None = None, strategy: str | None = None, explain: bool | None = None, graph_expand: bool | None = None, depth: int | None = None, query_vector: Sequence[float] | numpy.typing.ArrayLike | None = None, facets: Sequence[str] | None = None, facet_top_n: int | None = None, sparse: Mapping[str, float] | None = None, k1: float | None = None, b: float | None = None, boosts: Mapping[str, float] | None = None, decay: tuple[str, float] | None = None, highlight: bool | None = None, snippet_len: int | None = None, filter: str | None = None, column: str | None = None, window: int | None = None, columns: Sequence[str] | None = None) -> SearchResults:
        """
        Hybrid search of this table; returns a page of SearchResults.

        Each row holds id, score, text and the document's metadata fields (a declared field typed by its
        declaration: an int field is an int), then snippet with highlight=True; columns=[...] chooses.

        query         the text of the query (BM25 over the text column; learned-sparse and dense
                      retrieval run as the strategy asks).
        top_k         how many results the page holds (default 20).
        offset        how many of the best results to skip before the page (default 0).
        strategy      "bm25" (also "text", "sparse"): lexical only; "dense" (also "ann", "hnsw",
                      "vector"): embeddings only; "hybrid" (also "graph"): both fused, plus a graph
                      expansion; "diskann", "ivf", "splade", "seismic", "hyde", "crag", "distributed".
                      None lets the engine fuse lexical and dense results.
        explain       True records how the scores came about: see explain() and get_provenance().
        graph_expand  True also follows the neighbour graph from the first hits.
        depth         how many graph hops graph_expand follows (default 2).
        query_vector  the query embedding: a sequence of numbers or a 1-D array (numpy float16/32/64,
                      ints); its length must be the table's embedding dimension.
        facets        metadata fields to count values of over the results (a list, not a lone str).
        facet_top_n   how many values each facet keeps (default 20).
        sparse        learned-sparse query weights, term -> weight.
        k1, b         BM25 parameters for this query (defaults 1.2 and 0.75 when one is given).
        boosts        metadata field -> factor multiplied into the score of every document with a
                      non-blank value in that field.
        decay         (field, half_life_days): the score halves every half_life_days of age of the
                      timestamp held in field (future or unreadable timestamps: no change).
        highlight     True returns a snippet per result with the matched terms marked.
        snippet_len   the length of a snippet in characters (default 160).
        filter        a SQL WHERE predicate over the metadata, applied inside retrieval, such as
                      "year >= 2020 AND lang = 'en'" (a malformed one raises ValueError).
        column        search this metadata column's own BM25 index instead of the text (built by
                      reindex(table, column=...) or CREATE INDEX ... (column) USING bm25); takes
                      top_k, offset, k1, b and filter only.
        window        how deep fused (text + vector) lists are gathered, whatever the page (default
                      1000; a page reaching deeper rounds it up to a multiple). Pages inside one window
                      are slices of one order: offset=10 gives ranks 11-20 of the same ranking.
        columns       the columns each row shows after id and score, in this order: "text", metadata
                      fields, "snippet" (with highlight=True). Default: all of them. An unknown name
                      raises ValueError naming the closest known one.

        Raises TypeError for an argument of the wrong type, OverflowError for a number outside its
        range, RuntimeError when the table cannot be searched.
        """

    def __repr__(self) -> str: ...

class SearchResults:
    """
    A page of search results: a row per document (id, score, text, metadata fields, snippet) or SQL's
    columns, with facets, snippets and the explain line.
    """

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        """
        The rows as an Arrow C stream (a PyCapsule), typed as in to_arrow: pyarrow, polars and DuckDB
        read results through it without a copy through Python objects.
        """

    def to_arrow(self) -> pyarrow.Table:
        """
        The rows as a pyarrow.Table with typed columns: a column's declared type where the table has
        one, else the type its values read as (int, float, bool, list, ...), else str.
        """

    def to_pandas(self) -> Any:
        """
        The rows as a pandas.DataFrame (typed as in to_arrow). Needs pandas: pip install "quelmar[pandas]".
        """

    def df(self) -> Any:
        """The same as to_pandas()."""

    def to_dict(self) -> dict[str, list[Any]]:
        """
        The columns as a dict of column name to a list of values, typed as in to_arrow.
        """

    def to_polars(self) -> Any:
        """
        The rows as a polars.DataFrame (typed as in to_arrow). Needs polars installed.
        """

    def __len__(self) -> int:
        """The number of rows."""

    def __iter__(self) -> Iterator[dict[str, Any]]:
        """The rows, each a dict of column name to typed value."""

    def __repr__(self) -> str: ...

    def explain(self) -> str:
        """The explain line of the search, or its tier and decompression counts."""

    def get_facets(self) -> dict[str, dict[str, int]]:
        """Facet field -> value -> count."""

    def get_snippets(self) -> list[str]:
        """One highlighted snippet per result (with highlight=True)."""

    def get_provenance(self) -> str | None:
        """
        How the scores came about, as JSON text (with explain=True), else None.
        """

    def get_provenance_dict(self) -> dict[str, Any] | None:
        """get_provenance() parsed into Python objects, or None."""

class AnalyticsResults:
    """The groups and aggregates of a GROUP BY query."""

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        """
        The rows as an Arrow C stream (a PyCapsule), typed as in to_arrow: pyarrow, polars and DuckDB
        read results through it without a copy through Python objects.
        """

    def to_arrow(self) -> pyarrow.Table:
        """
        The rows as a pyarrow.Table with typed columns: a column's declared type where the table has
        one, else the type its values read as (int, float, bool, list, ...), else str.
        """

    def to_pandas(self) -> Any:
        """
        The rows as a pandas.DataFrame (typed as in to_arrow). Needs pandas: pip install "quelmar[pandas]".
        """

    def df(self) -> Any:
        """The same as to_pandas()."""

    def to_dict(self) -> dict[str, list[Any]]:
        """
        The columns as a dict of column name to a list of values, typed as in to_arrow.
        """

    def to_polars(self) -> Any:
        """
        The rows as a polars.DataFrame (typed as in to_arrow). Needs polars installed.
        """

    def __len__(self) -> int:
        """The number of rows."""

    def __iter__(self) -> Iterator[dict[str, Any]]:
        """The rows, each a dict of column name to typed value."""

    def __repr__(self) -> str: ...

class WorkerServer:
    """A running cluster worker serving one database directory read-only."""

    def __init__(self, db: str, host: str = '127.0.0.1', port: int = 0, token: str = '', allow_remote: bool = False, threads: int = 4, read_timeout_ms: int = 30000, idle_timeout_ms: int = 5000, max_connections: int = 1024, max_connections_per_client: int = 32) -> None:
        """
        Starts listening at once; port 0 picks a free port (see `port`). A host other than loopback needs allow_remote=True and a token.

        A request must arrive whole within read_timeout_ms of connecting; a connection that sends nothing for idle_timeout_ms is closed; at most max_connections are open at once, and at most max_connections_per_client from one address.
        """

    @property
    def port(self) -> int:
        """The port the worker listens on."""

    @property
    def address(self) -> str:
        """host:port to put in the cluster file."""

    def stop(self) -> None:
        """
        Stops accepting, finishes the requests in progress and ends the worker's threads.
        """

class IndexBuildStatus:
    """On-disk progress of a table's index build."""

    @property
    def state(self) -> str: ...

    @property
    def phase(self) -> str | None: ...

    @property
    def segments_done(self) -> int: ...

    @property
    def segments_total(self) -> int: ...

    @property
    def message(self) -> str | None: ...

    @property
    def updated_unix_secs(self) -> int: ...

    def __repr__(self) -> str: ...
