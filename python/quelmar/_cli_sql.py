"""`quelmar sql DB [STATEMENT]`: one statement, or an interactive shell."""

from __future__ import annotations

import argparse
import os
import re
import sys
import time
from typing import Any, Optional, TextIO

from ._results import format_table

SHELL_HELP = """\
Statements end with ";" and may span several lines. Commands:
  .tables             list the tables
  .schema NAME        show the CREATE TABLE statement of a table
  .timer on|off       print how long each statement took
  .help               this text
  .quit, .exit        leave (so does end of input, Ctrl-D)"""

_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def add_parser(sub: Any) -> None:
    p = sub.add_parser(
        "sql",
        help="run a SQL statement, or an interactive SQL shell",
        description="Run one SQL statement against the database DB, or, without STATEMENT, read "
        "statements from an interactive shell (or from standard input when it is not a terminal).",
        epilog=SHELL_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("db", metavar="DB", help="the database directory")
    p.add_argument("statement", metavar="STATEMENT", nargs="?", help="the statement to run")
    p.add_argument("--timer", action="store_true", help="print how long each statement took")
    p.set_defaults(func=run)


def render(result: Any) -> str:
    """A statement's result as text: messages as they are, rows as an aligned table."""
    if isinstance(result, str):
        return result
    table = result.to_arrow()
    if table.column_names == ["plan"] and hasattr(result, "explain"):
        lines = table.column("plan").to_pylist()
        if result.explain() == "\n".join(lines):
            # An EXPLAIN is read whole: its lines are not cut to the width of a table cell.
            return "\n".join(lines)
    rows = [list(r.values()) for r in table.to_pylist()]
    footer = f"({table.num_rows} row{'s' if table.num_rows != 1 else ''})"
    if table.num_columns == 0:
        return footer
    return format_table(table.column_names, rows) + "\n" + footer


def statement_complete(text: str) -> bool:
    """True when the text ends with a ";" outside quotes."""
    quote: Optional[str] = None
    last = ""
    for ch in text:
        if quote is not None:
            if ch == quote:
                quote = None
            last = ch
        elif ch in "'\"":
            quote, last = ch, ch
        elif not ch.isspace():
            last = ch
    return quote is None and last == ";"


class Shell:
    def __init__(self, db: Any, out: TextIO, err: TextIO, timer: bool = False):
        self.db, self.out, self.err, self.timer = db, out, err, timer

    def execute(self, text: str) -> bool:
        """Runs one statement and prints its result or its error; False when it failed."""
        start = time.perf_counter()
        try:
            result = self.db.sql(text)
        except (ValueError, OSError, RuntimeError, TypeError) as e:
            print(f"Error: {e}", file=self.err)
            return False
        print(render(result), file=self.out)
        if self.timer:
            print(f"Run Time: {time.perf_counter() - start:.3f}s", file=self.out)
        return True

    def schema(self, name: str) -> None:
        # A table made by adding documents has no CREATE TABLE statement; describe it instead.
        try:
            print(self.db.sql(f"SHOW CREATE TABLE {name}"), file=self.out)
        except ValueError:
            try:
                print(self.db.sql(f"DESCRIBE {name}"), file=self.out)
            except (ValueError, OSError) as e:
                print(f"Error: {e}", file=self.err)

    def command(self, line: str) -> bool:
        """A dot command; False to leave the shell."""
        word, _, rest = line.strip().partition(" ")
        rest = rest.strip()
        if word in (".quit", ".exit"):
            return False
        if word == ".help":
            print(SHELL_HELP, file=self.out)
        elif word == ".tables":
            print("\n".join(self.db.list_tables()), file=self.out)
        elif word == ".schema":
            names = [rest] if rest else list(self.db.list_tables())
            for name in names:
                if not _NAME.match(name):
                    print(f"Error: not a table name: {name!r}", file=self.err)
                    continue
                self.schema(name)
        elif word == ".timer":
            if rest not in ("on", "off"):
                print("Error: usage: .timer on|off", file=self.err)
            else:
                self.timer = rest == "on"
        else:
            print(f"Error: unknown command {word} (try .help)", file=self.err)
        return True

    def run(self, lines: Any, prompt: bool) -> int:
        failures = 0
        buffer: list[str] = []
        while True:
            try:
                line = lines(("quelmar> " if not buffer else "   ...> ") if prompt else "")
            except EOFError:
                if prompt:
                    print(file=self.out)  # end the prompt's line
                break
            except KeyboardInterrupt:
                # Ctrl-C drops the statement being typed, as shells do.
                buffer.clear()
                print(file=self.out)
                continue
            if not buffer and line.strip().startswith("."):
                if not self.command(line):
                    break
                continue
            if not buffer and not line.strip():
                continue
            buffer.append(line)
            text = "\n".join(buffer)
            if statement_complete(text):
                buffer.clear()
                failures += not self.execute(text)
        if buffer and "\n".join(buffer).strip():
            failures += not self.execute("\n".join(buffer))
        return 1 if failures and not prompt else 0


def _stdin_lines(prompt: str) -> str:
    line = sys.stdin.readline()
    if not line:
        raise EOFError
    return line.rstrip("\n")


def _history_file() -> str:
    return os.environ.get("QUELMAR_HISTORY", os.path.join(os.path.expanduser("~"), ".quelmar_history"))


def run(args: argparse.Namespace) -> int:
    import quelmar

    with quelmar.connect(args.db) as db:
        shell = Shell(db, sys.stdout, sys.stderr, timer=args.timer)
        if args.statement is not None:
            return 0 if shell.execute(args.statement) else 1
        if not sys.stdin.isatty():
            return shell.run(_stdin_lines, prompt=False)
        try:
            import readline
        except ImportError:
            readline = None  # type: ignore[assignment]
        history = _history_file()
        if readline is not None:
            readline.set_history_length(1000)
            try:
                readline.read_history_file(history)
            except OSError:
                pass
        print(f"quelmar {quelmar.__version__} shell on {args.db}; statements end with \";\", .help for help")
        try:
            return shell.run(input, prompt=True)
        finally:
            if readline is not None:
                try:
                    readline.write_history_file(history)
                except OSError:
                    pass
