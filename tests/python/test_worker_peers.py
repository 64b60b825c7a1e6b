"""The worker under peers that connect and then send slowly, send nothing, open too many connections or
announce a large request with a wrong token: valid requests are still answered, and those peers are
told why they are cut off."""

from __future__ import annotations

import contextlib
import json
import select
import socket
import struct
import threading
from typing import Callable, Iterator, List

import pyarrow as pa
import pytest

import quelmar
from quelmar import _quelmar_sdk

SEARCH = {"method": "segment_search", "table": "docs", "segment": 0, "query": "gamma", "k": 3}


@pytest.fixture(scope="module")
def db_path(tmp_path_factory) -> str:
    path = str(tmp_path_factory.mktemp("peers") / "db")
    db = quelmar.connect(path)
    db.begin_bulk_ingest("docs")
    db.table("docs").add_arrow(pa.table({"text": [f"alpha gamma {i}" for i in range(20)]}))
    db.finish_bulk_ingest("docs")
    db.close()
    return path


@contextlib.contextmanager
def worker(db_path: str, **options) -> Iterator[_quelmar_sdk.WorkerServer]:
    server = _quelmar_sdk.WorkerServer(db_path, threads=2, **options)
    try:
        yield server
    finally:
        server.stop()


def frame(obj) -> bytes:
    data = json.dumps(obj, separators=(",", ":")).encode()
    return struct.pack("<I", len(data)) + data


def connect(port: int, source: str = "127.0.0.1") -> socket.socket:
    """A connection from `source`, any address of 127.0.0.0/8 (a client of its own to the worker)."""
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def reply(s: socket.socket) -> dict:
    s.settimeout(30)
    (n,) = struct.unpack("<I", s.recv(4, socket.MSG_WAITALL))
    return json.loads(s.recv(n, socket.MSG_WAITALL))


def closed(s: socket.socket) -> bool:
    """Whether the worker closed the connection (a reset, when the peer was still sending)."""
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


def search(port: int) -> dict:
    with connect(port) as s:
        s.sendall(frame(SEARCH))
        return reply(s)


@contextlib.contextmanager
def dribbling(socks: List[socket.socket], first: bytes) -> Iterator[None]:
    """Each socket sends `first`, then one more byte every 50 ms until the block ends."""
    stop = threading.Event()
    for s in socks:
        s.sendall(first)

    def run() -> None:
        while not stop.wait(0.05):
            for s in socks:
                with contextlib.suppress(OSError):
                    s.send(b"x")

    t = threading.Thread(target=run, daemon=True)
    t.start()
    try:
        yield
    finally:
        stop.set()
        t.join()


def test_idle_and_slow_peers_do_not_hold_up_a_valid_request(db_path):
    # Deadlines long enough that every bad peer is still open when the valid request is answered.
    with worker(db_path, read_timeout_ms=120_000, idle_timeout_ms=120_000, max_connections_per_client=16) as w:
        # 220 connections from 20 other loopback addresses, 11 each: within every limit, so none is refused.
        peers = [connect(w.port, f"127.0.0.{2 + n // 11}") for n in range(220)]
        idle, slow = peers[:200], peers[200:]
        try:
            with dribbling(slow, struct.pack("<I", 1000) + b'{"method":'):
                for _ in range(3):
                    answer = search(w.port)
                    assert answer["status"] == "ok", answer
                    assert len(answer["candidates"]["ids"]) == 3
                # No bad peer got a reply or was closed: they were all held open while the worker answered.
                readable, _, _ = select.select(peers, [], [], 0)
                assert readable == []
        finally:
            for s in peers:
                s.close()


def idle_peer(port: int) -> List[socket.socket]:
    return [connect(port, "127.0.0.2")]


def beyond_the_client_limit(port: int) -> List[socket.socket]:
    return [connect(port, "127.0.0.3") for _ in range(5)]  # the limit is 4


def wrong_token_before_a_huge_body(port: int) -> List[socket.socket]:
    s = connect(port, "127.0.0.4")
    # Announces 60 MB but sends only the start of the body: the token is judged on that.
    s.sendall(struct.pack("<I", 60_000_000) + b'{"token":"guess!"')
    return [s]


def long_request_without_token_first(port: int) -> List[socket.socket]:
    s = connect(port, "127.0.0.5")
    s.sendall(struct.pack("<I", 100_000) + b'{"method":"health"')
    return [s]


@pytest.mark.parametrize(
    "peer, token, message",
    [
        (idle_peer, "", "invalid request: timed out"),
        ("slow", "", "invalid request: timed out"),
        (beyond_the_client_limit, "", "worker busy: too many connections from 127.0.0.3"),
        (wrong_token_before_a_huge_body, "s3cret", "unauthorized"),
        (long_request_without_token_first, "s3cret",
         "unauthorized: a request longer than 65536 bytes must start with its token"),
    ],
)
def test_bad_peers_are_told_why_and_cut_off(db_path, peer: Callable | str, token, message):
    with worker(db_path, token=token, read_timeout_ms=1000, idle_timeout_ms=300, max_connections_per_client=4) as w:
        with contextlib.ExitStack() as stack:
            if peer == "slow":
                # One byte every 50 ms is never idle for 300 ms, but the whole request is due 1 s after connecting.
                socks = [connect(w.port, "127.0.0.6")]
                stack.enter_context(dribbling(socks, struct.pack("<I", 1000)))
            else:
                socks = peer(w.port)
            for s in socks:
                stack.callback(s.close)
            # The last connection is the one cut off; it is told why, then closed.
            assert reply(socks[-1]) == {"status": "error", "message": message}
            assert closed(socks[-1])
        if token:
            with connect(w.port) as s:
                s.sendall(frame({"token": token, **SEARCH}))
                assert reply(s)["status"] == "ok"
        else:
            assert search(w.port)["status"] == "ok"
