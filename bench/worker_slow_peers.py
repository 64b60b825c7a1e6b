"""Latency of valid segment searches on a worker while other clients connect and then send slowly or not
at all.

    python bench/worker_slow_peers.py [--requests 30] [--only SCENARIO]

Scenarios: "alone" (no other peers), "8 slow" (8 clients each sending one byte a second of a request they
never finish), "68 idle" (connections that send nothing), "200 idle + 20 slow". The idle and slow peers come
from other loopback addresses (127.0.0.2 and up, 11 per address) and are all connected before the timed
requests start. For each scenario: requests answered, requests refused (and why), and the answered ones'
latency (p50, max) measured from connect to the whole reply. The worker runs in this process with 4 threads
and its default deadlines (a build without the configurable deadlines gets its own defaults).
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import socket
import statistics
import struct
import sys
import tempfile
import threading
import time
from typing import Iterator, List

import pyarrow as pa

import quelmar
from quelmar import _quelmar_sdk

SCENARIOS = {"alone": (0, 0), "8 slow": (0, 8), "68 idle": (68, 0), "200 idle + 20 slow": (200, 20)}
REQUEST = {"method": "segment_search", "table": "docs", "segment": 0, "query": "gamma alpha", "k": 10}


def make_db(path: str) -> None:
    db = quelmar.connect(path)
    db.begin_bulk_ingest("docs")
    db.table("docs").add_arrow(pa.table({"text": [f"alpha gamma beta {i} {i % 7}" for i in range(5000)]}))
    db.finish_bulk_ingest("docs")
    db.close()


def one_request(port: int, timeout: float) -> tuple[float, dict]:
    data = json.dumps(REQUEST, separators=(",", ":")).encode()
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(struct.pack("<I", len(data)) + data)
        (n,) = struct.unpack("<I", s.recv(4, socket.MSG_WAITALL))
        reply = json.loads(s.recv(n, socket.MSG_WAITALL))
    return time.perf_counter() - start, reply


@contextlib.contextmanager
def peers(port: int, idle: int, slow: int) -> Iterator[List[socket.socket]]:
    socks = []
    for n in range(idle + slow):
        s = socket.socket()
        s.bind((f"127.0.0.{2 + n // 11}", 0))
        s.connect(("127.0.0.1", port))
        socks.append(s)
    stop = threading.Event()
    slow_socks = socks[idle:]
    for s in slow_socks:
        with contextlib.suppress(OSError):
            s.send(struct.pack("<I", 10_000))

    def dribble() -> None:
        while not stop.wait(1.0):
            for s in slow_socks:
                with contextlib.suppress(OSError):
                    s.send(b"x")

    t = threading.Thread(target=dribble, daemon=True)
    t.start()
    try:
        yield socks
    finally:
        stop.set()
        t.join()
        for s in socks:
            s.close()


def run(path: str, name: str, requests: int, timeout: float) -> str:
    idle, slow = SCENARIOS[name]
    server = _quelmar_sdk.WorkerServer(path, threads=4)
    try:
        with peers(server.port, idle, slow):
            time.sleep(0.5)  # every peer accepted (or refused) before the timed requests
            latencies, refused = [], {}
            for _ in range(requests):
                try:
                    took, reply = one_request(server.port, timeout)
                except OSError as e:
                    refused[type(e).__name__] = refused.get(type(e).__name__, 0) + 1
                    continue
                if reply["status"] == "ok":
                    latencies.append(took)
                else:
                    refused[reply["message"]] = refused.get(reply["message"], 0) + 1
    finally:
        server.stop()
    lat = (f"p50 {statistics.median(latencies) * 1000:.2f} ms, max {max(latencies) * 1000:.2f} ms"
           if latencies else "-")
    return f"| {name} | {len(latencies)}/{requests} | {refused or '-'} | {lat} |"


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--requests", type=int, default=30)
    p.add_argument("--timeout", type=float, default=60.0, help="seconds one request may take")
    p.add_argument("--only", choices=sorted(SCENARIOS))
    a = p.parse_args()
    print(f"load average before: {os.getloadavg()[0]:.1f}", file=sys.stderr)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "db")
        make_db(path)
        print("| Other peers | Answered | Refused | Latency of the answered |")
        print("|---|---|---|---|")
        for name in [a.only] if a.only else SCENARIOS:
            print(run(path, name, a.requests, a.timeout), flush=True)
    print(f"load average after: {os.getloadavg()[0]:.1f}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
