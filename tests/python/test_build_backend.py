"""The build backend shows the compiler's progress on the terminal that pip runs in: pip captures the
backend's output, so without this a plain `pip install .` is silent for the whole build."""

import os
import select
import subprocess
import sys
from pathlib import Path

import pytest

BACKEND_DIR = Path(__file__).resolve().parents[2] / "scripts" / "build_backend"

# Takes the terminal open as fd argv[2] for its controlling terminal (it leads a session of its own), then
# writes through the backend's redirection with stdout and stderr on a pipe, as under pip.
CHILD = """
import fcntl, os, sys, termios
fcntl.ioctl(int(sys.argv[2]), termios.TIOCSCTTY, 0)  # kept open: the terminal lives while the child does
sys.path.insert(0, {backend_dir!r})
import quelmar_build
pipe = int(sys.argv[1])
os.dup2(pipe, 1)
os.dup2(pipe, 2)
with quelmar_build._output_on_terminal():
    os.write(1, b"[1/9] compiling\\n")
    print("configuring", file=sys.stderr, flush=True)
os.write(1, b"after the build\\n")
"""


def run_on_a_terminal(env: dict) -> tuple[bytes, bytes]:
    """(what reached the terminal, what reached the pipe) of CHILD run in a session on a new terminal."""
    master, slave = os.openpty()
    read_end, write_end = os.pipe()
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD.format(backend_dir=str(BACKEND_DIR)), str(write_end), str(slave)],
        stdin=subprocess.DEVNULL, pass_fds=(write_end, slave), start_new_session=True, env=env)
    os.close(write_end)
    os.close(slave)
    terminal = piped = b""
    open_fds = {master, read_end}
    while open_fds:
        ready, _, _ = select.select(list(open_fds), [], [], 30)
        assert ready, "the child did not finish"
        for fd in ready:
            try:
                data = os.read(fd, 4096)
            except OSError:  # the terminal reads EIO once the child has closed it
                data = b""
            if not data:
                open_fds.discard(fd)
                os.close(fd)
            elif fd == master:
                terminal += data
            else:
                piped += data
    assert child.wait(timeout=30) == 0, (terminal, piped)
    return terminal, piped


@pytest.mark.parametrize("quiet", [False, True])
def test_build_output_goes_to_the_terminal_unless_asked_not_to(quiet):
    pytest.importorskip("scikit_build_core")
    env = {k: v for k, v in os.environ.items() if k != "QUELMAR_QUIET_BUILD"}
    if quiet:
        env["QUELMAR_QUIET_BUILD"] = "1"
    terminal, piped = run_on_a_terminal(env)
    shown, hidden = (piped, terminal) if quiet else (terminal, piped)
    assert b"[1/9] compiling" in shown and b"configuring" in shown, (terminal, piped)
    assert b"compiling" not in hidden and b"configuring" not in hidden, (terminal, piped)
    assert b"after the build" in piped  # pip's own pipe is back afterwards
