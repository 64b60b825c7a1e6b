"""`quelmar ingest --bulk` of SciFact with its MiniLM embeddings, through the command line as a user runs it:
how long each step takes, how soon Ctrl-C is answered in the load and in the index build, what the
continuation costs, and what `ingest resume` costs on a ready table.

    nice -n 10 .venv/bin/python bench/ingest_interrupt.py [--copies 2]

The input (title + text, the 384-d embeddings, --copies times with distinct texts) is written as Parquet
to a temporary directory; nothing is kept. Ctrl-C is SIGINT to the command's process group, sent when the
step's first progress line shows; the latency is from the signal to the command's exit.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

DATA = Path("/work/shared/data/scifact")


def write_input(path: Path, copies: int) -> int:
    base = [json.loads(line) for line in (DATA / "corpus.jsonl").open()]
    order = json.loads((DATA / "minilm" / "ids.json").read_text())["corpus"]
    at = {doc_id: i for i, doc_id in enumerate(order)}
    vecs = np.load(DATA / "minilm" / "corpus.npy").astype(np.float32)
    texts, embeddings = [], []
    for c in range(copies):
        for d in base:
            texts.append(f"{d.get('title', '')} {d.get('text', '')} copy{c}".strip())
            embeddings.append(vecs[at[d["_id"]]])
    pq.write_table(pa.table({"text": texts, "embedding": pa.array(embeddings, pa.list_(pa.float32()))}), path)
    return len(texts)


def children_cpu() -> float:
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run(args: list[str], interrupt_at: str | None = None) -> dict:
    """Runs `quelmar ARGS`; with interrupt_at, sends Ctrl-C when a stderr line starts with it."""
    cpu0, t0 = children_cpu(), time.monotonic()
    proc = subprocess.Popen([sys.executable, "-m", "quelmar", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    steps: dict[str, float] = {}
    sent = None
    lines = []
    for line in proc.stderr:
        lines.append(line.rstrip())
        step = line.split(":")[0]
        steps.setdefault(step, time.monotonic() - t0)
        if line.rstrip().endswith(", done"):
            steps[step + " (end)"] = time.monotonic() - t0
        if interrupt_at and sent is None and line.startswith(interrupt_at):
            sent = time.monotonic()
            os.killpg(proc.pid, signal.SIGINT)
    out = proc.stdout.read().strip()
    proc.wait()
    end = time.monotonic()
    return {"code": proc.returncode, "wall": end - t0, "cpu": children_cpu() - cpu0, "steps": steps,
            "latency": None if sent is None else end - sent, "last": out or (lines[-1] if lines else "")}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--copies", type=int, default=2)
    opts = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        src = Path(tmp) / "scifact.parquet"
        n = write_input(src, opts.copies)
        print(f"{n} documents, 384-d embeddings; load average {os.getloadavg()[0]:.1f}")
        ingest = lambda db: ["ingest", db, "t", str(src), "--bulk"]  # noqa: E731

        whole = run(ingest(f"{tmp}/whole"))
        print(f"\nwhole bulk ingest: {whole['wall']:.1f} s wall, {whole['cpu']:.1f} s CPU, exit {whole['code']}")
        print("| step | starts at (s) | ends at (s) |\n|---|---|---|")
        for step, at in whole["steps"].items():
            if not step.endswith(" (end)") and f"{step} (end)" in whole["steps"]:
                print(f"| {step} | {at:.1f} | {whole['steps'][step + ' (end)']:.1f} |")
        ready = run(["ingest", "resume", f"{tmp}/whole", "t"])
        print(f"\n`ingest resume` on the ready table: {ready['wall']:.2f} s wall ({ready['last']})")

        print("\n| Ctrl-C in | answered after (s) | exit | continuation wall (s) | continuation CPU (s) |")
        print("|---|---|---|---|---|")
        for phase, marker in (("load", "ingest t: "), ("segment indexes", "segment indexes: "),
                              ("text index and vector graphs", "text index and vector graphs: ")):
            db = f"{tmp}/{phase.replace(' ', '_')}"
            stopped = run(ingest(db), interrupt_at=marker)
            rest = run(ingest(db))
            print(f"| {phase} | {stopped['latency'] if stopped['latency'] is not None else float('nan'):.2f} | "
                  f"{stopped['code']} | {rest['wall']:.1f} | {rest['cpu']:.1f} |")


if __name__ == "__main__":
    main()
