"""Writes python/quelmar/_quelmar_sdk.pyi from the built extension (nanobind's stub generator).

    .venv/bin/python scripts/gen_stubs.py            # rewrite the stub
    .venv/bin/python scripts/gen_stubs.py --check    # exit 1 when the checked-in stub is out of date

The build-status class is returned by Database.index_build_status but is not an attribute of the
module; it is attached just while the stub is generated so that the stub can name it.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
from pathlib import Path

STUB = Path(__file__).resolve().parent.parent / "python" / "quelmar" / "_quelmar_sdk.pyi"


def build_status_class(quelmar: object) -> type:
    import pyarrow as pa

    with tempfile.TemporaryDirectory() as tmp:
        with quelmar.connect(Path(tmp) / "db") as db:  # type: ignore[attr-defined]
            db.begin_bulk_ingest("t")
            db.table("t", create=True).add_arrow(pa.table({"text": ["a"]}))
            db.finish_bulk_ingest("t")
            status = db.index_build_status("t")
            if status is None:
                raise SystemExit("gen_stubs: a bulk build left no build status")
            return type(status)


def generate() -> str:
    import quelmar
    from nanobind.stubgen import StubGen

    module = quelmar._quelmar_sdk
    module.IndexBuildStatus = build_status_class(quelmar)  # type: ignore[attr-defined]
    # The package wraps some methods for their argument errors; the stub describes the binding's own.
    try:
        with quelmar._arguments.unwrapped():  # type: ignore[attr-defined]
            sg = StubGen(module, include_docstrings=True, quiet=True)
            sg.put(module)
            return sg.get()
    finally:
        del module.IndexBuildStatus  # type: ignore[attr-defined]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="compare with the checked-in stub instead of writing")
    args = parser.parse_args()
    text = generate()
    if args.check:
        if not STUB.exists() or STUB.read_text(encoding="utf-8") != text:
            print(f"{STUB} is out of date: run scripts/gen_stubs.py", file=sys.stderr)
            return 1
        return 0
    STUB.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
