"""One-line TypeErrors for arguments the extension cannot take.

A call whose arguments match no signature of an extension method gets, from the binding layer, a message
that lists every overload's full signature and the types it was invoked with. The methods of Database and
Table are wrapped here so that such a call raises one line instead, naming the argument and the type it
expects, e.g. ``drop_table(): argument 'missing_ok' must be bool, not str``. Calls that succeed, and errors
the engine raises itself, pass through unchanged.
"""

from __future__ import annotations

import ast
import collections.abc
import contextlib
import functools
import os
from typing import Any, Callable, Iterator

# What the binding layer says when no overload takes the arguments; only that error is rewritten.
_NO_OVERLOAD = "incompatible function arguments"

_SIMPLE: dict[str, Callable[[Any], bool]] = {
    "str": lambda v: isinstance(v, str),
    "bytes": lambda v: isinstance(v, bytes),
    "bool": lambda v: isinstance(v, bool),
    "int": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "float": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "None": lambda v: v is None,
    "list": lambda v: isinstance(v, list),
    "dict": lambda v: isinstance(v, dict),
    "tuple": lambda v: isinstance(v, tuple),
    "Mapping": lambda v: isinstance(v, collections.abc.Mapping),
    "Sequence": lambda v: isinstance(v, collections.abc.Sequence) and not isinstance(v, (str, bytes)),
    "Callable": callable,
    "PathLike": lambda v: isinstance(v, os.PathLike),
}


def _accepts(node: ast.expr) -> Callable[[Any], bool]:
    """A loose check of a value against an annotation: the outer type only; anything unknown passes."""
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        left, right = _accepts(node.left), _accepts(node.right)
        return lambda v: left(v) or right(v)
    if isinstance(node, ast.Subscript):
        return _accepts(node.value)
    if isinstance(node, ast.Constant) and node.value is None:
        return _SIMPLE["None"]
    name = node.attr if isinstance(node, ast.Attribute) else node.id if isinstance(node, ast.Name) else ""
    return _SIMPLE.get(name, lambda v: True)


class _Signature:
    """Names, kinds and annotation checks of one method, read from the signature text the binding keeps."""

    def __init__(self, text: str) -> None:
        # Defaults are written as \0, \1, ... placeholders; only whether there is one matters here.
        source = text.replace("\\", "_") + ": pass"
        fn = ast.parse(source).body[0]
        assert isinstance(fn, ast.FunctionDef)
        a = fn.args
        self.name = fn.name
        self.positional = [p.arg for p in a.posonlyargs + a.args][1:]  # without self
        self.keyword_only = [p.arg for p in a.kwonlyargs]
        n_pos_defaults = len(a.defaults)
        self.required = set(self.positional[: len(self.positional) - n_pos_defaults])
        self.required |= {p.arg for p, d in zip(a.kwonlyargs, a.kw_defaults) if d is None}
        self.text: dict[str, str] = {}
        self.check: dict[str, Callable[[Any], bool]] = {}
        for p in a.posonlyargs + a.args + a.kwonlyargs:
            if p.annotation is not None:
                self.text[p.arg] = ast.unparse(p.annotation).replace("typing.", "").replace("collections.abc.", "")
                self.check[p.arg] = _accepts(p.annotation)

    def problem(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> str:
        """What is wrong with the call, in one line (empty when nothing can be named)."""
        if len(args) > len(self.positional):
            return f"takes {len(self.positional)} positional argument{'s' if len(self.positional) != 1 else ''} " \
                   f"but {len(args)} were given"
        bound = dict(zip(self.positional, args))
        for key, value in kwargs.items():
            if key not in self.positional and key not in self.keyword_only:
                return f"got an unexpected keyword argument '{key}'"
            if key in bound:
                return f"got multiple values for argument '{key}'"
            bound[key] = value
        missing = [p for p in self.positional + self.keyword_only if p in self.required and p not in bound]
        if missing:
            return f"missing required argument '{missing[0]}'"
        for key, value in bound.items():
            check = self.check.get(key)
            if check is not None and not check(value):
                return f"argument '{key}' must be {self.text[key]}, not {type(value).__name__}"
        return ""


_ORIGINALS: dict[tuple[type, str], Any] = {}


def _wrap(cls: type, name: str, method: Any) -> Callable[..., Any]:
    signature = _Signature(method.__nb_signature__[0][0])

    @functools.wraps(method)
    def call(self: Any, *args: Any, **kwargs: Any) -> Any:
        try:
            return method(self, *args, **kwargs)
        except TypeError as e:
            if _NO_OVERLOAD not in str(e):
                raise
            problem = signature.problem(args, kwargs)
            if not problem:
                raise
            raise TypeError(f"{signature.name}(): {problem}") from None

    call.__name__ = name
    call.__qualname__ = f"{cls.__name__}.{name}"
    return call


def install(*classes: type) -> None:
    """Wraps every public method of the classes that the binding exposes with a single signature."""
    for cls in classes:
        for name, attr in list(vars(cls).items()):
            signatures = getattr(attr, "__nb_signature__", None)
            if name.startswith("_") or not signatures or len(signatures) != 1 or (cls, name) in _ORIGINALS:
                continue
            _ORIGINALS[(cls, name)] = attr
            setattr(cls, name, _wrap(cls, name, attr))


@contextlib.contextmanager
def unwrapped() -> Iterator[None]:
    """The binding's own methods back in place for the duration (the stub generator reads them)."""
    wrapped = {key: getattr(key[0], key[1]) for key in _ORIGINALS}
    for (cls, name), original in _ORIGINALS.items():
        setattr(cls, name, original)
    try:
        yield
    finally:
        for (cls, name), wrapper in wrapped.items():
            setattr(cls, name, wrapper)
