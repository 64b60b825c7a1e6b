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
        raise ImportError('to_pandas() needs pandas: pip install "quelmar[pandas]" (or pip install pandas)') from e
    return to_arrow(results).to_pandas()


def to_dict(results: Any) -> dict[str, list[Any]]:
    return to_arrow(results).to_pydict()


class _Stream:
    """An Arrow C stream capsule handed over once, as the stream protocol expects of an object."""

    def __init__(self, capsule: Any) -> None:
        self._capsule = capsule

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        return self._capsule


def documents_by_id(stream: Any, fields: list[str]) -> dict[int, dict[str, Any]]:
    """Rows of id, text and the metadata `fields` (by position) as {id: {"id", "text", "metadata"}}; a null
    field is absent."""
    table = pa.RecordBatchReader.from_stream(_Stream(stream)).read_all()
    columns = [c.to_pylist() for c in table.columns]
    out: dict[int, dict[str, Any]] = {}
    for r, doc_id in enumerate(columns[0]):
        metadata = {name: col[r] for name, col in zip(fields, columns[2:]) if col[r] is not None}
        out[doc_id] = {"id": doc_id, "text": columns[1][r], "metadata": metadata}
    return out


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


# The look of a pandas DataFrame in a notebook: the same classes and scoped style.
_HTML_STYLE = (
    "<style scoped>\n"
    "    .dataframe tbody tr th:only-of-type { vertical-align: middle; }\n"
    "    .dataframe tbody tr th { vertical-align: top; }\n"
    "    .dataframe thead th { text-align: right; }\n"
    "    .dataframe td.quelmar-text { text-align: left; white-space: normal; max-width: 40em; }\n"
    "</style>"
)
# How much of a text an HTML cell shows.
HTML_TEXT_CHARS = 300


def _html_cell(name: str, value: Any) -> str:
    if isinstance(value, str):
        text = value if len(value) <= HTML_TEXT_CHARS else value[:HTML_TEXT_CHARS - 1] + "…"
        escaped = html.escape(text)
        if name == "snippet":
            # Snippets mark the matched terms with <em>; only those tags are kept as markup.
            escaped = escaped.replace("&lt;em&gt;", "<em>").replace("&lt;/em&gt;", "</em>")
        return f'<td class="quelmar-text">{escaped}</td>'
    return f"<td>{html.escape(_cell(value))}</td>"


def html_repr(results: Any) -> str:
    head, total = _head(results)
    parts = ["<div>", _HTML_STYLE, '<table border="1" class="dataframe">', "<thead>",
             '<tr style="text-align: right;"><th></th>']
    parts.extend(f"<th>{html.escape(n)}</th>" for n in head.column_names)
    parts.append("</tr></thead><tbody>")
    names = head.column_names
    for i, row in enumerate(head.to_pylist()):
        parts.append(f"<tr><th>{i}</th>" + "".join(_html_cell(n, row[n]) for n in names) + "</tr>")
    parts.append("</tbody></table>")
    rows = f"{total} row{'s' if total != 1 else ''}"
    more = f" (first {head.num_rows} shown)" if total > head.num_rows else ""
    parts.append(f"<p>{html.escape(type(results).__name__)}: {rows}{more}</p></div>")
    return "".join(parts)
