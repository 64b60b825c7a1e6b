"""Row views of result objects: Arrow tables, data frames, iteration and printing.

Results export their rows through the Arrow C stream interface (``__arrow_c_stream__``), built as typed
Arrow arrays by the engine: a column gets its declared type when the table has a schema, otherwise the
type all of its values read as in JSON (2015 is an int, [1, 2] a list), else str.
"""

from __future__ import annotations

import html
from typing import Any, Iterator

import pyarrow as pa

# How many rows a printed result shows.
REPR_ROWS = 10


def to_arrow(results: Any) -> pa.Table:
    return pa.RecordBatchReader.from_stream(results).read_all()


def to_dataframe(results: Any) -> Any:
    try:
        import pandas  # noqa: F401  (only to give a clear message when it is missing)
    except ImportError as e:
        raise ImportError("df() needs pandas: pip install pandas") from e
    return to_arrow(results).to_pandas()


def to_polars(results: Any) -> Any:
    try:
        import polars
    except ImportError as e:
        raise ImportError("to_polars() needs polars: pip install polars") from e
    return polars.from_arrow(to_arrow(results))


def iter_rows(results: Any) -> Iterator[dict[str, Any]]:
    return iter(to_arrow(results).to_pylist())


def _cell(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, float):
        return f"{value:.6g}"
    text = str(value).replace("\n", " ")
    return text if len(text) <= 40 else text[:39] + "…"


def format_table(names: list[str], rows: list[list[Any]]) -> str:
    """Rows as an aligned text table with a header line; numbers right-aligned."""
    cells = [[_cell(v) for v in row] for row in rows]
    numeric = [all(isinstance(r[i], (int, float)) and not isinstance(r[i], bool) for r in rows if r[i] is not None)
               for i in range(len(names))]
    widths = [max([len(n)] + [len(r[i]) for r in cells]) for i, n in enumerate(names)]

    def line(values: list[str]) -> str:
        return "  ".join(v.rjust(w) if num else v.ljust(w) for v, w, num in zip(values, widths, numeric)).rstrip()

    out = [line(names), "  ".join("-" * w for w in widths)]
    out.extend(line(r) for r in cells)
    return "\n".join(out)


def _head(results: Any) -> tuple[pa.Table, int]:
    table = to_arrow(results)
    return table.slice(0, REPR_ROWS), table.num_rows


def text_repr(results: Any) -> str:
    head, total = _head(results)
    title = f"{type(results).__name__}: {total} row{'s' if total != 1 else ''}"
    if head.num_columns == 0:
        return title
    rows = [list(r.values()) for r in head.to_pylist()]
    body = format_table(head.column_names, rows)
    more = f"\n… {total - head.num_rows} more" if total > head.num_rows else ""
    return f"{title}\n{body}{more}"


def html_repr(results: Any) -> str:
    head, total = _head(results)
    parts = [f"<p>{html.escape(type(results).__name__)}: {total} row{'s' if total != 1 else ''}</p>", "<table>"]
    parts.append("<tr>" + "".join(f"<th>{html.escape(n)}</th>" for n in head.column_names) + "</tr>")
    for row in head.to_pylist():
        parts.append("<tr>" + "".join(f"<td>{html.escape(_cell(v))}</td>" for v in row.values()) + "</tr>")
    parts.append("</table>")
    if total > head.num_rows:
        parts.append(f"<p>… {total - head.num_rows} more</p>")
    return "".join(parts)
