"""`quelmar worker --db PATH [--listen 127.0.0.1:PORT]`: serve a database's segment BM25 search to a
coordinator (also `python -m quelmar.worker`).

The worker only reads the database directory: it takes no writer lock, so it runs beside the one process
that writes. It listens on loopback unless --allow-remote is given, and then a shared token is required
(from --token-file or QUELMAR_CLUSTER_TOKEN, never the command line, where other users can read it).
It prints one line "quelmar worker: listening on HOST:PORT ..." once it accepts requests, and stops
cleanly on SIGTERM or Ctrl-C.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import threading
from typing import Any, Optional, Sequence, Tuple

DEFAULT_LISTEN = "127.0.0.1:7700"


def parse_listen(text: str) -> Tuple[str, int]:
    """"host:port" or "[v6]:port" -> (host, port)."""
    if text.startswith("["):
        host, sep, port = text[1:].partition("]:")
    else:
        host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit() or int(port) > 65535:
        raise ValueError(f"--listen expects HOST:PORT (or [V6]:PORT), got {text!r}")
    return host, int(port)


def read_token(path: Optional[str]) -> str:
    if path is not None:
        with open(path, encoding="utf-8") as f:
            token = f.read().strip()
        if not token:
            raise ValueError(f"token file {path} is empty")
        return token
    return os.environ.get("QUELMAR_CLUSTER_TOKEN", "")


def configure(p: argparse.ArgumentParser) -> None:
    p.add_argument("--db", required=True, metavar="PATH", help="the database directory to serve (read only)")
    p.add_argument("--listen", default=DEFAULT_LISTEN, metavar="HOST:PORT",
                   help=f"address to listen on (default {DEFAULT_LISTEN}; port 0 picks a free one)")
    p.add_argument("--allow-remote", action="store_true",
                   help="allow a non-loopback --listen address (a token is then required)")
    p.add_argument("--token-file", metavar="PATH",
                   help="file holding the shared token every request must carry (else QUELMAR_CLUSTER_TOKEN)")
    p.add_argument("--threads", type=int, default=4, help="requests answered at once (default 4)")
    p.add_argument("--read-timeout-ms", type=int, default=30000, metavar="MS",
                   help="a request must arrive whole within this of connecting (default 30000)")
    p.add_argument("--idle-timeout-ms", type=int, default=5000, metavar="MS",
                   help="close a connection that sends nothing for this long (default 5000)")
    p.add_argument("--max-connections-per-client", type=int, default=32, metavar="N",
                   help="open connections allowed from one address (default 32)")
    p.set_defaults(func=run)


def add_parser(sub: Any) -> None:
    p = sub.add_parser(
        "worker",
        help="serve segment searches of a database to a cluster coordinator",
        description="Answer the cluster's health and segment-search requests for the tables of the database "
        "directory PATH, read-only, until SIGTERM.",
    )
    configure(p)


def run(args: argparse.Namespace) -> int:
    from . import _quelmar_sdk

    host, port = parse_listen(args.listen)
    for name in ("threads", "read_timeout_ms", "idle_timeout_ms", "max_connections_per_client"):
        if getattr(args, name) < 1:
            raise ValueError(f"--{name.replace('_', '-')} must be >= 1")
    server = _quelmar_sdk.WorkerServer(args.db, host=host, port=port, token=read_token(args.token_file),
                                       allow_remote=args.allow_remote, threads=args.threads,
                                       read_timeout_ms=args.read_timeout_ms, idle_timeout_ms=args.idle_timeout_ms,
                                       max_connections_per_client=args.max_connections_per_client)
    stop = threading.Event()

    def on_signal(_signum: int, _frame: Any) -> None:
        stop.set()

    previous = {s: signal.signal(s, on_signal) for s in (signal.SIGTERM, signal.SIGINT)}
    try:
        print(f"quelmar worker: listening on {server.address} (database {args.db}, read-only)", flush=True)
        while not stop.wait(0.5):
            pass
    finally:
        server.stop()
        for s, h in previous.items():
            signal.signal(s, h)
    print("quelmar worker: stopped", flush=True)
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m quelmar.worker", description=__doc__.splitlines()[0])
    configure(parser)
    args = parser.parse_args(argv)
    try:
        return run(args)
    except (OSError, ValueError) as e:
        print(f"quelmar worker: error: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
