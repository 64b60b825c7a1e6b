"""The input files of `quelmar ingest`: each is opened, read through and matched to the column mapping
before anything is committed, and every error names the file (and the row, counted from 1, where one row
is at fault)."""

from __future__ import annotations

import argparse
import csv
import json
import os
from dataclasses import dataclass
from typing import Iterator, Optional

import pyarrow as pa

FORMATS = {".jsonl": "jsonl", ".ndjson": "jsonl", ".json": "jsonl", ".parquet": "parquet", ".pq": "parquet",
           ".csv": "csv", ".tsv": "tsv"}

# Metadata column types the engine stores as they are; others are converted to one of these first.
_KEPT = (pa.types.is_string, pa.types.is_large_string, pa.types.is_int32, pa.types.is_int64,
         pa.types.is_uint32, pa.types.is_uint64, pa.types.is_float32, pa.types.is_float64)
_SPECIAL = ("text", "id", "embedding", "vector")


class InputError(ValueError):
    """A file that cannot be ingested as it is."""


@dataclass
class InputFile:
    path: str
    fmt: str
    rows: int
    text: str
    id: Optional[str]
    embedding: Optional[str]
    metadata: list[str]


@dataclass
class Shaper:
    """Turns batches of the input files into the columns the engine reads, checking row by row what the
    engine would refuse only after earlier batches were committed."""

    dim: Optional[int] = None
    dim_from: str = ""

    def shape(self, f: InputFile, batch: pa.RecordBatch, first_row: int) -> pa.RecordBatch:
        def row_error(index: int, what: str) -> InputError:
            return InputError(f"{f.path}: row {first_row + index + 1}: {what}")

        text = batch.column(f.text)
        if text.null_count:
            raise row_error(text.is_null().index(True).as_py(), f"no text in column {f.text!r}")
        columns: dict[str, pa.Array] = {"text": text.cast(pa.string())}
        if f.id:
            columns["id"] = self._ids(batch.column(f.id), row_error)
        if f.embedding:
            columns["embedding"] = self._embeddings(f, batch.column(f.embedding), first_row, row_error)
        for c in f.metadata:
            columns[c] = _metadata_array(batch.column(c))
        return pa.RecordBatch.from_pydict(columns)

    @staticmethod
    def _ids(ids: pa.Array, row_error) -> pa.Array:
        if ids.null_count:
            raise row_error(ids.is_null().index(True).as_py(), "no id")
        if pa.types.is_string(ids.type) or pa.types.is_large_string(ids.type):
            return ids
        for i, v in enumerate(ids.to_pylist()):
            if not isinstance(v, int) or v < 0:
                raise row_error(i, f"id {v!r} is not a whole number from 0 up")
        return ids.cast(pa.uint64())

    def _embeddings(self, f: InputFile, column: pa.Array, first_row: int, row_error) -> pa.Array:
        if pa.types.is_string(column.type) or pa.types.is_large_string(column.type):
            # CSV holds embeddings as JSON text: "[0.1, 0.2]".
            values = []
            for i, v in enumerate(column.to_pylist()):
                try:
                    values.append(json.loads(v) if v else None)
                except ValueError:
                    raise row_error(i, f"embedding {v[:40]!r} is not a JSON list of numbers") from None
            try:
                array = pa.array(values, pa.list_(pa.float32()))
            except (pa.ArrowInvalid, pa.ArrowTypeError):
                bad = next(i for i, v in enumerate(values) if not _is_number_list(v))
                raise row_error(bad, "embedding is not a list of numbers") from None
        else:
            array = column.cast(pa.list_(pa.float32()))
        lengths = array.value_lengths().to_pylist()
        for i, n in enumerate(lengths):
            if n is None:
                continue
            if self.dim is None:
                self.dim, self.dim_from = n, f"{f.path} row {first_row + i + 1}"
            elif n != self.dim:
                raise row_error(i, f"embedding of {n} numbers, but {self.dim_from} has {self.dim}")
        return array


def _is_number_list(v: object) -> bool:
    return v is None or (isinstance(v, list) and all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in v))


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


def file_format(path: str, forced: Optional[str]) -> str:
    if forced:
        return forced
    ext = os.path.splitext(path)[1].lower()
    if ext not in FORMATS:
        raise InputError(f"{path}: unknown file type {ext or '(none)'}; give --format")
    return FORMATS[ext]


def _csv_options(fmt: str):
    import pyarrow.csv as pcsv

    parse = pcsv.ParseOptions(delimiter="\t" if fmt == "tsv" else ",")
    return pcsv.ReadOptions(block_size=1 << 22), parse


def _csv_error_row(path: str, fmt: str) -> Optional[int]:
    """The first row (from 1, after the header) whose field count differs from the header's."""
    with open(path, newline="", encoding="utf-8", errors="replace") as fh:
        reader = csv.reader(fh, delimiter="\t" if fmt == "tsv" else ",")
        header = next(reader, [])
        for n, row in enumerate(reader, 1):
            if row and len(row) != len(header):
                return n
    return None


def _json_error_row(path: str) -> Optional[int]:
    with open(path, encoding="utf-8", errors="replace") as fh:
        n = 0
        for line in fh:
            if not line.strip():
                continue
            n += 1
            try:
                value = json.loads(line)
            except ValueError:
                return n
            if not isinstance(value, dict):
                return n
    return None


def _read_error(path: str, fmt: str, e: Exception) -> InputError:
    """`e`, raised while reading `path`, as an error naming the file and, where it can be found, the row."""
    message = str(e).split("\n")[0]
    row = None
    if fmt == "jsonl" and "JSON parse error" in message:
        row = _json_error_row(path)
        message = message.split(" in row ")[0]
    elif fmt in ("csv", "tsv") and "Expected" in message and "columns" in message:
        row = _csv_error_row(path, fmt)
    return InputError(f"{path}: row {row}: {message}" if row else f"{path}: {message}")


def _empty_schema(path: str, fmt: str) -> pa.Schema:
    """The columns of a file that holds no row."""
    try:
        if fmt == "parquet":
            import pyarrow.parquet as pq

            return pq.ParquetFile(path).schema_arrow
        if fmt in ("csv", "tsv"):
            import pyarrow.csv as pcsv

            read, parse = _csv_options(fmt)
            with pcsv.open_csv(path, read_options=read, parse_options=parse) as reader:
                return reader.schema
        return pa.schema([])
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError, pa.ArrowTypeError) as e:
        raise _read_error(path, fmt, e) from None


def _is_text_like(t: pa.DataType) -> bool:
    return not (pa.types.is_nested(t) or pa.types.is_binary(t) or pa.types.is_large_binary(t))


def _is_embedding_type(t: pa.DataType) -> bool:
    if pa.types.is_string(t) or pa.types.is_large_string(t) or pa.types.is_null(t):
        return True
    if pa.types.is_list(t) or pa.types.is_large_list(t) or pa.types.is_fixed_size_list(t):
        v = t.value_type
        return pa.types.is_integer(v) or pa.types.is_floating(v) or pa.types.is_null(v)
    return False


def _mapping(path: str, fmt: str, schema: pa.Schema, args: argparse.Namespace) -> InputFile:
    """Which column is what, checked against the file's columns and their types."""
    names = schema.names
    listed = ", ".join(names)

    def missing(what: str, column: str, option: str) -> InputError:
        return InputError(f"{path}: no {what} column {column!r} (columns: {listed}); give {option}")

    def holds(what: str, column: str, expected: str) -> InputError:
        return InputError(f"{path}: {what} column {column!r} holds {schema.field(column).type}, not {expected}")

    if args.text not in names:
        raise missing("text", args.text, "--text")
    if not _is_text_like(schema.field(args.text).type):
        raise holds("text", args.text, "text")
    if args.id and args.id not in names:
        raise missing("id", args.id, "--id")
    id_column = args.id or ("id" if "id" in names else None)
    if id_column:
        t = schema.field(id_column).type
        if not (pa.types.is_integer(t) or pa.types.is_string(t) or pa.types.is_large_string(t) or pa.types.is_null(t)):
            raise holds("id", id_column, "whole numbers")
    if args.embedding and args.embedding not in names:
        raise missing("embedding", args.embedding, "--embedding")
    embedding = args.embedding or next((c for c in ("embedding", "vector") if c in names), None)
    if embedding and not _is_embedding_type(schema.field(embedding).type):
        raise holds("embedding", embedding, "lists of numbers")
    special = {args.text, embedding, id_column, *_SPECIAL}
    if args.metadata is not None:
        wanted = [c.strip() for c in args.metadata.split(",") if c.strip()]
        absent = [c for c in wanted if c not in names]
        if absent:
            raise missing("metadata", absent[0], "--metadata")
        meta = [c for c in wanted if c not in special]
    else:
        meta = [c for c in names if c not in special]
    return InputFile(path, fmt, 0, args.text, id_column, embedding, meta)


def check_files(paths: list[str], args: argparse.Namespace) -> list[InputFile]:
    """Every file opened, read through and shaped as the load will shape it, before the first commit: the
    first fault raises, naming the file (and the row)."""
    shaper = Shaper()
    checked = []
    for path in paths:
        fmt = file_format(path, args.format)
        if not os.path.isfile(path):
            raise FileNotFoundError(2, "no such file", path)
        with open(path, "rb"):  # unreadable: PermissionError naming the file
            pass
        f: Optional[InputFile] = None
        rows = 0
        for start, batch in read_batches(InputFile(path, fmt, 0, "", None, None, []), args.batch_size):
            if f is None:
                f = _mapping(path, fmt, batch.schema, args)
            shaper.shape(f, batch, start)
            rows = start + batch.num_rows
        if f is None:
            f = _mapping(path, fmt, _empty_schema(path, fmt), args) if fmt != "jsonl" else \
                InputFile(path, fmt, 0, args.text, None, None, [])
        f.rows = rows
        checked.append(f)
    return checked


def read_batches(f: InputFile, batch_size: int, skip: int = 0) -> Iterator[tuple[int, pa.RecordBatch]]:
    """(first row, batch) from row `skip` (counted from 0) on; read errors name the file and row."""
    at = 0
    try:
        for batch in _raw_batches(f, batch_size):
            start, end = at, at + batch.num_rows
            at = end
            if end <= skip:
                continue
            if start < skip:
                batch, start = batch.slice(skip - start), skip
            if batch.num_rows:
                yield start, batch
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError, pa.ArrowTypeError) as e:
        raise _read_error(f.path, f.fmt, e) from None


def _raw_batches(f: InputFile, batch_size: int) -> Iterator[pa.RecordBatch]:
    if f.fmt == "parquet":
        import pyarrow.parquet as pq

        yield from pq.ParquetFile(f.path).iter_batches(batch_size=batch_size)
    elif f.fmt in ("csv", "tsv"):
        import pyarrow.csv as pcsv

        read, parse = _csv_options(f.fmt)
        with pcsv.open_csv(f.path, read_options=read, parse_options=parse) as reader:
            for batch in reader:
                yield from pa.Table.from_batches([batch]).to_batches(max_chunksize=batch_size)
    else:
        import pyarrow.json as pjson

        yield from pjson.read_json(f.path).to_batches(max_chunksize=batch_size)
