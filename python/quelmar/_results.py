"""Row views of result objects: typed Arrow tables, data frames, iteration and printing.

The engine hands metadata back as text. A column gets its declared type when the table has a schema;
otherwise it gets the type all of its values read as in JSON (2015 is an int, [1, 2] a list), else str.
"""

from __future__ import annotations

import datetime as _dt
import html
import json
from typing import Any, Callable, Iterator, Optional

import pyarrow as pa

# How many rows a printed result shows.
REPR_ROWS = 10

_TRUE = {"1", "t", "y", "yes", "true"}
_FALSE = {"0", "f", "n", "no", "false"}
_EPOCH = _dt.date(1970, 1, 1)


def _reject_constant(name: str) -> Any:
    # NaN and Infinity in a text field are words, not numbers.
    raise ValueError(name)


def _json_value(text: str) -> tuple[bool, Any]:
    try:
        return True, json.loads(text, parse_constant=_reject_constant)
    except (ValueError, TypeError, RecursionError):
        return False, None


def _parse_bool(text: str) -> Optional[bool]:
    t = text.strip().lower()
    return True if t in _TRUE else False if t in _FALSE else None


def _parse_int(text: str) -> Optional[int]:
    try:
        v = int(text.strip())
    except ValueError:
        return None
    return v if -(2**63) <= v < 2**63 else None


def _parse_float(text: str) -> Optional[float]:
    try:
        return float(text.strip())
    except ValueError:
        return None


def _parse_date(text: str) -> Optional[_dt.date]:
    t = text.strip()[:10]
    if len(t) != 10 or t[4] not in "-/" or t[7] != t[4]:
        return None
    try:
        return _dt.date(int(t[0:4]), int(t[5:7]), int(t[8:10]))
    except ValueError:
        return None


def _parse_timestamp(text: str) -> Optional[_dt.datetime]:
    t = text.strip()
    day = _parse_date(t)
    if day is None:
        return None
    base = _dt.datetime(day.year, day.month, day.day)
    if len(t) < 11:
        return base
    if t[10] not in "T ":
        return None
    parts = t[11:].split(":")
    try:
        hour, minute = int(parts[0]), int(parts[1])
        seconds, millis = 0, 0
        if len(parts) > 2:
            sec, _, frac = parts[2].partition(".")
            seconds = int(sec)
            millis = int((frac[:3]).ljust(3, "0")) if frac else 0
    except (ValueError, IndexError):
        return None
    if not (0 <= hour <= 23 and 0 <= minute <= 59 and 0 <= seconds <= 60 and millis >= 0):
        return None
    return base + _dt.timedelta(hours=hour, minutes=minute, seconds=seconds, milliseconds=millis)


def _parse_list(text: str) -> Optional[list[Any]]:
    ok, v = _json_value(text)
    return v if ok and isinstance(v, list) else None


_DECLARED: dict[str, tuple[Callable[[str], Any], pa.DataType]] = {
    "int": (_parse_int, pa.int64()),
    "float": (_parse_float, pa.float64()),
    "bool": (_parse_bool, pa.bool_()),
    "date": (_parse_date, pa.date32()),
    "timestamp": (_parse_timestamp, pa.timestamp("ms")),
}


def _declared_array(values: list[Any], type_name: str) -> Optional[pa.Array]:
    if type_name == "vector":
        try:
            return pa.array([None if v is None else _parse_list(v) for v in values], pa.list_(pa.float32()))
        except (pa.ArrowInvalid, pa.ArrowTypeError):
            return None
    spec = _DECLARED.get(type_name)
    if spec is None:
        return None
    parse, arrow_type = spec
    # A value that does not read as the declared type is null, as it is to the engine's typed comparisons.
    return pa.array([None if v is None else parse(v) for v in values], arrow_type)


def _inferred_array(values: list[Any]) -> pa.Array:
    text = pa.array(values, pa.string())
    parsed: list[Any] = []
    for v in values:
        # A document without the field reads back as "": no value, whatever the column's type.
        if v is None or v == "":
            parsed.append(None)
            continue
        ok, x = _json_value(v)
        if not ok or isinstance(x, (str, dict)) or x is None:
            return text
        parsed.append(x)
    kinds = {type(x) for x in parsed if x is not None}
    try:
        if not kinds:
            return text
        if kinds == {bool}:
            return pa.array(parsed, pa.bool_())
        if kinds == {int}:
            return pa.array(parsed, pa.int64())
        if kinds <= {int, float}:
            return pa.array([None if x is None else float(x) for x in parsed], pa.float64())
        if kinds == {list}:
            return pa.array(parsed)
    except (pa.ArrowInvalid, pa.ArrowTypeError, OverflowError):
        pass
    return text


def _column(name: str, values: list[Any], declared: dict[str, str]) -> pa.Array:
    if name == "id" and all(isinstance(v, int) for v in values):
        return pa.array(values, pa.uint64())
    if not values or not all(v is None or isinstance(v, str) for v in values):
        if values and all(isinstance(v, float) for v in values):
            return pa.array(values, pa.float64())
        return pa.array(values)
    if name in declared:
        typed = _declared_array(values, declared[name])
        if typed is not None:
            return typed
    return _inferred_array(values)


def to_arrow(results: Any) -> pa.Table:
    columns = results._column_values()
    declared = results._declared_types()
    if not columns:
        return pa.table({})
    return pa.table({name: _column(name, values, declared) for name, values in columns.items()})


def to_dataframe(results: Any) -> Any:
    try:
        import pandas  # noqa: F401  (only to give a clear message when it is missing)
    except ImportError as e:
        raise ImportError("df() needs pandas: pip install pandas") from e
    return to_arrow(results).to_pandas()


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
