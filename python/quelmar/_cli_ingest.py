"""`quelmar ingest DB TABLE FILE...` (JSON Lines, Parquet, CSV) and `quelmar ingest resume DB TABLE`."""

from __future__ import annotations

import argparse
import json
import os
import sys
from typing import Any, Iterator, Optional

import pyarrow as pa

from . import _progress

FORMATS = {".jsonl": "jsonl", ".ndjson": "jsonl", ".json": "jsonl", ".parquet": "parquet", ".pq": "parquet",
           ".csv": "csv", ".tsv": "tsv"}

# Metadata column types the engine stores as they are; others are converted to one of these first.
_KEPT = (pa.types.is_string, pa.types.is_large_string, pa.types.is_int32, pa.types.is_int64,
         pa.types.is_uint32, pa.types.is_uint64, pa.types.is_float32, pa.types.is_float64)


def add_parser(sub: Any) -> None:
    p = sub.add_parser(
        "ingest",
        help="load JSON Lines, Parquet or CSV files into a table",
        description="Load FILEs into TABLE of the database DB (created when missing). Each row is one "
        "document: a text column, optionally an id and an embedding column; every other column (or "
        "those named with --metadata) becomes a metadata field. After an interrupted --bulk load, "
        "`quelmar ingest resume DB TABLE` finishes the index build.",
    )
    p.add_argument("db", metavar="DB", help="the database directory")
    p.add_argument("table", metavar="TABLE", help="the table to load into")
    p.add_argument("files", metavar="FILE", nargs="+", help=".jsonl/.ndjson/.json, .parquet or .csv/.tsv files")
    p.add_argument("--format", choices=["jsonl", "parquet", "csv", "tsv"],
                   help="the file format (default: from each file's extension)")
    p.add_argument("--text", default="text", metavar="COLUMN", help="the column holding the text (default: text)")
    p.add_argument("--id", metavar="COLUMN",
                   help="the column of document ids, used by --bulk loads (default: id, when present)")
    p.add_argument("--embedding", metavar="COLUMN",
                   help="the column holding embeddings (default: embedding, else vector, when present)")
    p.add_argument("--metadata", metavar="COLUMNS",
                   help="comma-separated metadata columns to keep (default: all other columns)")
    p.add_argument("--bulk", action="store_true",
                   help="bulk load: write batches straight to segments and build the indexes once at the end")
    p.add_argument("--compact", action="store_true", help="with --bulk: compact segments when finishing")
    p.add_argument("--batch-size", type=int, default=8192, metavar="ROWS", help="rows per batch (default 8192)")
    p.add_argument("--no-progress", action="store_true", help="print no progress")
    p.set_defaults(func=run)


def resume_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="quelmar ingest resume",
        description="Finish or redo the index build of TABLE after an interrupted or failed bulk load.",
    )
    p.add_argument("db", metavar="DB", help="the database directory")
    p.add_argument("table", metavar="TABLE", help="the table whose indexes to build")
    p.add_argument("--compact", action="store_true", help="compact segments as well")
    p.set_defaults(func=run_resume)
    return p


def file_format(path: str, forced: Optional[str]) -> str:
    if forced:
        return forced
    ext = os.path.splitext(path)[1].lower()
    if ext not in FORMATS:
        raise ValueError(f"{path}: unknown file type {ext or '(none)'}; give --format")
    return FORMATS[ext]


def read_batches(path: str, fmt: str, batch_size: int) -> Iterator[pa.RecordBatch]:
    if fmt == "parquet":
        import pyarrow.parquet as pq

        yield from pq.ParquetFile(path).iter_batches(batch_size=batch_size)
    elif fmt in ("csv", "tsv"):
        import pyarrow.csv as pcsv

        parse = pcsv.ParseOptions(delimiter="\t" if fmt == "tsv" else ",")
        read = pcsv.ReadOptions(block_size=1 << 22)
        with pcsv.open_csv(path, read_options=read, parse_options=parse) as reader:
            for batch in reader:
                yield from pa.Table.from_batches([batch]).to_batches(max_chunksize=batch_size)
    else:
        import pyarrow.json as pjson

        table = pjson.read_json(path)
        yield from table.to_batches(max_chunksize=batch_size)


def row_total(paths: list[str], fmt: Optional[str]) -> Optional[int]:
    """Rows in all files when cheap to know (Parquet footers, line counts), else None."""
    total = 0
    for path in paths:
        f = file_format(path, fmt)
        if f == "parquet":
            import pyarrow.parquet as pq

            total += pq.ParquetFile(path).metadata.num_rows
        elif f == "jsonl":
            with open(path, "rb") as fh:
                total += sum(1 for line in fh if line.strip())
        else:
            return None
    return total


def _embedding_array(column: pa.ChunkedArray | pa.Array) -> pa.Array:
    array = column.combine_chunks() if isinstance(column, pa.ChunkedArray) else column
    if pa.types.is_string(array.type) or pa.types.is_large_string(array.type):
        # CSV holds embeddings as JSON text: "[0.1, 0.2]".
        values = [json.loads(v) if v else None for v in array.to_pylist()]
        return pa.array(values, pa.list_(pa.float32()))
    if pa.types.is_list(array.type) or pa.types.is_large_list(array.type) or pa.types.is_fixed_size_list(array.type):
        return array.cast(pa.list_(pa.float32()))
    raise ValueError(f"embedding column of type {array.type} is not a list of numbers")


def _metadata_array(array: pa.Array) -> pa.Array:
    t = array.type
    if any(ok(t) for ok in _KEPT):
        return array
    if pa.types.is_boolean(t) or pa.types.is_integer(t):
        return array.cast(pa.int64())  # True is 1, as for documents added from Python
    if pa.types.is_floating(t):
        return array.cast(pa.float64())
    if pa.types.is_temporal(t) or pa.types.is_decimal(t):
        return array.cast(pa.string())
    # Lists, structs and the rest are kept as their JSON text.
    return pa.array([None if v is None else json.dumps(v, default=str) for v in array.to_pylist()], pa.string())


def shape_batch(batch: pa.RecordBatch, args: argparse.Namespace) -> pa.RecordBatch:
    """The batch with the columns the engine reads: text, id, embedding and metadata fields."""
    names = batch.schema.names
    if args.text not in names:
        raise ValueError(f"no text column {args.text!r} (columns: {', '.join(names)}); give --text")
    embedding = args.embedding or next((c for c in ("embedding", "vector") if c in names), None)
    if args.embedding and args.embedding not in names:
        raise ValueError(f"no embedding column {args.embedding!r}")
    if args.id and args.id not in names:
        raise ValueError(f"no id column {args.id!r}")
    id_column = args.id or ("id" if "id" in names else None)
    special = {args.text, embedding, id_column, "text", "id", "embedding", "vector"}
    if args.metadata is not None:
        wanted = [c.strip() for c in args.metadata.split(",") if c.strip()]
        missing = [c for c in wanted if c not in names]
        if missing:
            raise ValueError(f"no metadata column {missing[0]!r}")
        meta = [c for c in wanted if c not in special]
    else:
        meta = [c for c in names if c not in special]
    columns: dict[str, pa.Array] = {"text": batch.column(args.text).cast(pa.string())}
    if id_column:
        ids = batch.column(id_column)
        columns["id"] = ids if pa.types.is_string(ids.type) else ids.cast(pa.uint64())
    if embedding:
        columns["embedding"] = _embedding_array(batch.column(embedding))
    for c in meta:
        columns[c] = _metadata_array(batch.column(c))
    return pa.RecordBatch.from_pydict(columns)


def run(args: argparse.Namespace) -> int:
    import quelmar

    if args.batch_size <= 0:
        raise ValueError("--batch-size must be positive")
    for path in args.files:
        file_format(path, args.format)
        if not os.path.isfile(path):
            raise OSError(f"{path}: no such file")
    total = None if args.no_progress else row_total(args.files, args.format)
    with quelmar.connect(args.db) as db:
        table = db.table(args.table, create=True)
        if args.bulk:
            db.begin_bulk_ingest(args.table)
        bar = None if args.no_progress else _progress.bar(True, f"ingest {args.table}", total)
        written = 0
        try:
            for path in args.files:
                for batch in read_batches(path, file_format(path, args.format), args.batch_size):
                    if batch.num_rows == 0:
                        continue
                    written += table.add_arrow(pa.Table.from_batches([shape_batch(batch, args)]))
                    if bar is not None:
                        bar.update(batch.num_rows)
        finally:
            if bar is not None:
                bar.close()
        if args.bulk:
            db.finish_bulk_ingest(args.table, compact=args.compact, progress=not args.no_progress)
        print(f"ingested {written} rows into {args.table} from {len(args.files)} file"
              f"{'s' if len(args.files) != 1 else ''}")
    return 0


def run_resume(args: argparse.Namespace) -> int:
    import quelmar

    with quelmar.connect(args.db) as db:
        if args.table not in db.list_tables():
            raise ValueError(f"no table {args.table!r} in {args.db}")
        db.resume_index_build(args.table, args.compact)
        status = db.index_build_status(args.table)
        state = status.state if status is not None else "ready"
        print(f"index build of {args.table}: {state}", file=sys.stdout)
        return 0 if state != "failed" else 1
