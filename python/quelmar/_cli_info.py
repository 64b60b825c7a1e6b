"""`quelmar info DB [TABLE]`: tables, rows, segments, indexes, build status and sizes on disk."""

from __future__ import annotations

import argparse
import os
from typing import Any

from ._results import format_table


def add_parser(sub: Any) -> None:
    p = sub.add_parser(
        "info",
        help="describe a database or one of its tables",
        description="Show the tables of the database DB with their rows, segments, indexes, index build "
        "status and size on disk; with TABLE, that table in detail.",
    )
    p.add_argument("db", metavar="DB", help="the database directory")
    p.add_argument("table", metavar="TABLE", nargs="?", help="one table to describe in detail")
    p.set_defaults(func=run)


def disk_size(path: str) -> int:
    total = 0
    for root, _dirs, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_size
            except OSError:
                pass
    return total


def human_size(n: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return f"{n:.1f} GiB"


def describe(db: Any, table: str) -> dict[str, str]:
    """The engine's DESCRIBE of a table as key -> value (column types left out)."""
    out: dict[str, str] = {}
    for line in str(db.sql(f"DESCRIBE {table}")).splitlines():
        key, sep, value = line.partition(":")
        if sep and not line.startswith(" "):
            out[key.strip()] = value.strip()
    return out


def table_facts(db: Any, db_path: str, table: str) -> dict[str, Any]:
    facts = describe(db, table)
    status = db.index_build_status(table)
    if status is None:
        build = "-"
    else:
        build = status.state
        if status.phase:
            build += f" ({status.phase} {status.segments_done}/{status.segments_total})"
        if status.message:
            build += f": {status.message}"
    return {
        "table": table,
        "rows": db.table(table).count(),
        "segments": facts.get("segments", "?"),
        "indexes": facts.get("indexes", "") or "-",
        "build": build,
        "size": human_size(disk_size(os.path.join(db_path, table))),
        "columns": facts.get("column_types", ""),
        "vector_dim": facts.get("vector_dim", "none"),
    }


def run(args: argparse.Namespace) -> int:
    import quelmar

    if not os.path.isdir(args.db):
        raise OSError(f"{args.db}: no such database directory")
    with quelmar.connect(args.db) as db:
        tables = db.list_tables()
        if args.table is not None:
            if args.table not in tables:
                raise ValueError(f"no table {args.table!r} in {args.db}")
            facts = table_facts(db, args.db, args.table)
            try:
                schema = db.sql(f"SHOW CREATE TABLE {args.table}")
            except ValueError:
                schema = "(made by adding documents; no declared columns)"
            for key in ("table", "rows", "segments", "indexes", "build", "size", "vector_dim"):
                print(f"{key + ':':<12}{facts[key]}")
            print(f"{'schema:':<12}{schema}")
            return 0
        print(f"database {os.path.abspath(args.db)}: {len(tables)} table{'s' if len(tables) != 1 else ''}, "
              f"{human_size(disk_size(args.db))} on disk")
        if tables:
            names = ["table", "rows", "segments", "indexes", "build", "size"]
            rows = [[f[n] for n in names] for f in (table_facts(db, args.db, t) for t in tables)]
            print(format_table(names, rows))
    return 0
