"""The `quelmar` command: `quelmar sql`, `quelmar ingest` (and `quelmar ingest resume`), `quelmar info`,
`quelmar worker`.

Errors are printed as one line on stderr with exit status 1, never as a traceback.
"""

from __future__ import annotations

import argparse
import sys
from typing import Optional, Sequence

from . import _cli_info, _cli_ingest, _cli_sql, worker


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quelmar",
        description="Query, load and inspect quelmar databases (a database is a directory).",
    )
    from . import __version__

    parser.add_argument("--version", action="version", version=f"quelmar {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    _cli_sql.add_parser(sub)
    _cli_ingest.add_parser(sub)
    _cli_info.add_parser(sub)
    worker.add_parser(sub)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    args_list = list(sys.argv[1:] if argv is None else argv)
    # `quelmar ingest resume DB TABLE` has arguments of its own; the engine's messages name it.
    if args_list[:2] == ["ingest", "resume"]:
        parser = _cli_ingest.resume_parser()
        args = parser.parse_args(args_list[2:])
    else:
        args = build_parser().parse_args(args_list)
    try:
        return int(args.func(args))
    except KeyboardInterrupt:
        print("quelmar: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        return 0
    except (OSError, ValueError, TypeError, RuntimeError, ImportError) as e:
        print(f"quelmar: error: {e}", file=sys.stderr)
        return 1


def ingest_main(argv: Optional[Sequence[str]] = None) -> int:
    """`quelmar-ingest ...`: the same as `quelmar ingest ...`."""
    return main(["ingest", *(sys.argv[1:] if argv is None else argv)])


if __name__ == "__main__":
    sys.exit(main())
