"""The package's build backend: scikit-build-core's, with the compiler's progress shown on the terminal.

pip captures a build backend's output and shows it only with `-v` or after a failure, so a plain
`pip install .` would sit silent for the minutes the extension takes to compile. When pip runs in a
terminal, the build writes to that terminal directly. Without one (CI, logs) nothing changes; set
QUELMAR_QUIET_BUILD=1 to keep the build quiet anyway.
"""

from __future__ import annotations

import contextlib
import os
import sys
from typing import Iterator

from scikit_build_core import build as _backend
from scikit_build_core.build import (  # noqa: F401  (the hooks that need no wrapping)
    build_sdist,
    get_requires_for_build_editable,
    get_requires_for_build_sdist,
    get_requires_for_build_wheel,
)

try:  # offered by the backend only where its metadata can be prepared without a build
    from scikit_build_core.build import prepare_metadata_for_build_editable, prepare_metadata_for_build_wheel  # noqa: F401
except ImportError:
    pass


def _flush() -> None:
    for stream in (sys.stdout, sys.stderr):
        with contextlib.suppress(Exception):
            stream.flush()


@contextlib.contextmanager
def _output_on_terminal() -> Iterator[None]:
    if os.environ.get("QUELMAR_QUIET_BUILD") or os.isatty(1):
        yield  # quiet on request, or already visible
        return
    try:
        tty = os.open("/dev/tty", os.O_WRONLY | os.O_NOCTTY)
    except OSError:
        yield  # no terminal: leave the output to pip
        return
    saved = [os.dup(1), os.dup(2)]
    try:
        _flush()
        os.dup2(tty, 1)
        os.dup2(tty, 2)
        yield
    finally:
        _flush()
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        for fd in (*saved, tty):
            os.close(fd)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with _output_on_terminal():
        return _backend.build_wheel(wheel_directory, config_settings, metadata_directory)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    with _output_on_terminal():
        return _backend.build_editable(wheel_directory, config_settings, metadata_directory)
