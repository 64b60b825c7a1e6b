"""`quelmar ingest DB TABLE FILE...` (JSON Lines, Parquet, CSV) and `quelmar ingest resume DB TABLE`."""

from __future__ import annotations

import argparse
import os
import sys
import time
from typing import Any, Optional

import pyarrow as pa
import pyarrow.compute as pc

from . import _progress
from ._ingest_files import InputFile, Shaper, check_files, read_batches
from ._ingest_record import OPTIONS, IngestRecord, StaleRecord


def add_parser(sub: Any) -> None:
    p = sub.add_parser(
        "ingest",
        help="load JSON Lines, Parquet or CSV files into a table",
        description="Load FILEs into TABLE of the database DB (created when missing). Each row is one "
        "document: a text column, optionally an id and an embedding column; every other column (or "
        "those named with --metadata) becomes a metadata field. Every file is checked before the first "
        "row is stored. An interrupted ingest continues where it stopped when run again (or with "
        "`quelmar ingest resume DB TABLE`), without storing a row twice.",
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
    p.add_argument("--restart", action="store_true",
                   help="forget an unfinished ingest of TABLE and load every FILE from its first row")
    p.add_argument("--no-progress", action="store_true", help="print no progress")
    p.set_defaults(func=run)


def resume_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="quelmar ingest resume",
        description="Finish an interrupted `quelmar ingest` of TABLE: load the rows it had not committed "
        "and complete the index build.",
    )
    p.add_argument("db", metavar="DB", help="the database directory")
    p.add_argument("table", metavar="TABLE", help="the table whose ingest to finish")
    p.add_argument("--compact", action="store_true", help="compact segments as well")
    p.add_argument("--no-progress", action="store_true", help="print no progress")
    p.set_defaults(func=run_resume)
    return p


def _options(args: argparse.Namespace) -> dict[str, Any]:
    return {name: getattr(args, name) for name in OPTIONS}


def _plural(n: int, word: str) -> str:
    return f"{n} {word}{'' if n == 1 else 's'}"


class _Load:
    """One ingest: loads the files' rows not yet committed, batch by batch, keeping the record."""

    # Outside a bulk load each call commits at once and updates the table's indexes, whose cost grows
    # with the table: calls are sized to take about this long, so that Ctrl-C is answered between them.
    CALL_SECONDS = 0.4

    def __init__(self, db: Any, table: Any, inputs: list[InputFile], record: IngestRecord, args: argparse.Namespace):
        self.db, self.table, self.inputs, self.record, self.args = db, table, inputs, record, args
        self.shaper = Shaper()
        self.written = 0
        # A bulk batch becomes one segment: its size is the user's choice.
        self.call_rows = args.batch_size if args.bulk else min(args.batch_size, 256)

    def committed_summary(self) -> str:
        parts = []
        for f, r in zip(self.inputs, self.record.files):
            name = os.path.basename(f.path)
            parts.append(f"{name} all {f.rows}" if r["rows_done"] >= f.rows else f"{name} {r['rows_done']} of {f.rows}")
        return ", ".join(parts)

    def load(self, show: bool) -> None:
        left = sum(f.rows for f in self.inputs) - self.record.rows_done()
        bar = _progress.bar(True, f"ingest {self.table.name}", left) if show and left > 0 else None
        try:
            self._load_files(bar)
        except KeyboardInterrupt:
            if bar is not None:
                bar.stopped = True
            raise
        finally:
            if bar is not None:
                bar.close()

    def _load_files(self, bar: Any) -> None:
        for i, f in enumerate(self.inputs):
            self.record.set_rows(i, f.rows)
            for start, batch in read_batches(f, self.args.batch_size, self.record.files[i]["rows_done"]):
                at = 0
                while at < batch.num_rows:
                    piece = batch.slice(at, self.call_rows)
                    self._add(i, f, start + at, piece)
                    at += piece.num_rows
                    if bar is not None:
                        bar.update(piece.num_rows)

    def _add(self, i: int, f: InputFile, start: int, batch: pa.RecordBatch) -> None:
        shaped = self.shaper.shape(f, batch, start)
        end = start + batch.num_rows
        before = self.record.data["documents"]
        # Rows with empty text become no document; the others become one each, in row order.
        kept = pc.greater(pc.utf8_length(shaped.column("text")), 0).to_pylist()
        self.record.begin_batch(i, end, sum(kept))
        began = time.monotonic()
        try:
            n = self.table.add_arrow(pa.Table.from_batches([shaped]))
        except BaseException as e:
            # The engine commits a call's documents in order, in one or more steps; the count tells how
            # far it came (this process is the only writer).
            gained = self.table.count() - before
            if gained > 0:
                self.record.end_batch(i, start + _rows_for(kept, gained), before + gained)
                self.written += gained
            if isinstance(e, (ValueError, TypeError, OSError)):
                raise _naming_rows(e, f.path, start, end) from None
            raise
        self.written += n
        self.record.end_batch(i, end, before + n)
        if not self.args.bulk:
            took = max(time.monotonic() - began, 1e-3)
            want = int(batch.num_rows * self.CALL_SECONDS / took)
            self.call_rows = max(16, min(self.args.batch_size, want, 2 * self.call_rows))


def _rows_for(kept: list[bool], documents: int) -> int:
    """How many leading rows hold the first `documents` documents."""
    seen = 0
    for row, keeps in enumerate(kept):
        seen += keeps
        if seen == documents:
            return row + 1
    return len(kept)


def _naming_rows(e: Exception, path: str, start: int, end: int) -> Exception:
    """The engine's error about a batch, as the same kind of error naming the file and its rows."""
    message = f"{path}: rows {start + 1}-{end}: {e}"
    try:
        return type(e)(message)
    except TypeError:
        return (ValueError if isinstance(e, ValueError) else OSError)(message)


def _interrupted(message: str) -> None:
    print(f"quelmar: interrupted: {message}", file=sys.stderr)


def _resume_hint(args: argparse.Namespace) -> str:
    return f"run the same command again, or `quelmar ingest resume {args.db} {args.table}`, to continue"


def run(args: argparse.Namespace) -> int:
    import quelmar

    if args.batch_size <= 0:
        raise ValueError("--batch-size must be positive")
    inputs = check_files(args.files, args)
    options = _options(args)
    with quelmar.connect(args.db) as db:
        table = db.table(args.table, create=True)
        record = None if args.restart else _continued(db, table, args, options)
        if record is None:
            record = IngestRecord.start(args.db, table.name, args.files, options, table.count())
        return _ingest(db, table, inputs, record, args)


def _continued(db: Any, table: Any, args: argparse.Namespace, options: dict[str, Any]) -> Optional[IngestRecord]:
    """The record of an unfinished ingest of these files with these options, checked against the table."""
    record = IngestRecord.load(args.db, table.name)
    if record is None:
        return None
    if not record.matches(args.files, options):
        files = " ".join(record.file_paths())
        raise ValueError(f"table {table.name} has an unfinished ingest of {files} with other options; finish it "
                         f"with `quelmar ingest resume {args.db} {table.name}`, or give --restart to load these "
                         "files from their first row")
    try:
        record.settle(table.count())
    except StaleRecord as e:
        raise ValueError(f"{e}; give --restart to load every file from its first row") from None
    return record


def _ingest(db: Any, table: Any, inputs: list[InputFile], record: IngestRecord, args: argparse.Namespace) -> int:
    show = not args.no_progress
    load = _Load(db, table, inputs, record, args)
    skipped = record.rows_done()
    if skipped:
        print(f"continuing an interrupted ingest: {_plural(skipped, 'row')} already committed "
              f"({load.committed_summary()}) are skipped", file=sys.stderr)
    if args.bulk:
        db.begin_bulk_ingest(table.name)
    try:
        load.load(show)
    except KeyboardInterrupt:
        _interrupted(f"{_plural(load.written, 'row')} committed by this run ({load.committed_summary()}); "
                     + _resume_hint(args))
        return 130
    if args.bulk:
        try:
            db.finish_bulk_ingest(table.name, compact=args.compact, progress=show)
        except KeyboardInterrupt:
            _interrupted(f"all rows are committed ({load.committed_summary()}); the index build stopped early: "
                         + _resume_hint(args) + " (a search of the table also finishes it)")
            return 130
    record.remove()
    print(f"ingested {load.written} rows into {table.name} from {_plural(len(inputs), 'file')}"
          + (f" ({_plural(skipped, 'row')} were committed before)" if skipped else ""))
    return 0


def run_resume(args: argparse.Namespace) -> int:
    import quelmar

    with quelmar.connect(args.db) as db:
        name = args.table.lower()
        record = IngestRecord.load(args.db, name)
        if name not in db.list_tables() and record is None:
            raise ValueError(f"no table {args.table!r} in {args.db}")
        if record is not None:
            # Continue the recorded ingest with its own files and options.
            saved = argparse.Namespace(**record.options, db=args.db, table=args.table, files=record.file_paths(),
                                       restart=False, no_progress=args.no_progress)
            saved.compact = saved.compact or args.compact
            inputs = check_files(saved.files, saved)
            table = db.table(args.table, create=True)
            try:
                record.settle(table.count())
            except StaleRecord as e:
                raise ValueError(f"{e}; run `quelmar ingest … --restart` to load the files from their first row") from None
            return _ingest(db, table, inputs, record, saved)
        status = db.index_build_status(args.table)
        if status is None or status.state == "ready":
            print(f"table {args.table} is ready: nothing to resume")
            return 0
        try:
            db.resume_index_build(args.table, args.compact, progress=not args.no_progress)
        except KeyboardInterrupt:
            _interrupted(f"the index build of {args.table} stopped early; run `quelmar ingest resume {args.db} "
                         f"{args.table}` again to finish it")
            return 130
        status = db.index_build_status(args.table)
        state = status.state if status is not None else "ready"
        print(f"index build of {args.table}: {state}", file=sys.stdout)
        return 0 if state != "failed" else 1
