"""What an unfinished `quelmar ingest` has committed, kept beside the table ("ingest.json" in its
directory, replaced whole through a staging file) so that running it again, or `quelmar ingest resume`,
loads only the rest.

Before each batch the record names the batch as pending together with the table's document count; after
the commit it moves the file's position past it. Only this process writes the table (the database's
writer lock), so a pending batch was committed exactly when the count grew: a crash or Ctrl-C at any
point leaves a record that tells. The record goes once the ingest (and its index build) has finished.
"""

from __future__ import annotations

import json
import os
from typing import Any, Optional

RECORD_NAME = "ingest.json"
_VERSION = 1
# The options that decide which rows become which documents: a continuation must use the same.
OPTIONS = ("format", "text", "id", "embedding", "metadata", "bulk", "compact", "batch_size")


def _identity(path: str) -> dict[str, Any]:
    st = os.stat(path)
    return {"path": os.path.abspath(path), "size": st.st_size, "mtime_ns": st.st_mtime_ns}


class StaleRecord(ValueError):
    """The record does not describe this table or these files any more."""


class IngestRecord:
    def __init__(self, path: str, data: dict[str, Any]):
        self.path = path
        self.data = data

    @classmethod
    def load(cls, db: str, table: str) -> Optional["IngestRecord"]:
        path = os.path.join(db, table, RECORD_NAME)
        try:
            with open(path, encoding="utf-8") as fh:
                data = json.load(fh)
        except FileNotFoundError:
            return None
        except ValueError as e:
            raise StaleRecord(f"{path}: unreadable ingest record ({e}); remove it or give --restart") from None
        if not isinstance(data, dict) or data.get("version") != _VERSION:
            raise StaleRecord(f"{path}: ingest record of an unknown version; remove it or give --restart")
        return cls(path, data)

    @classmethod
    def start(cls, db: str, table: str, files: list[str], options: dict[str, Any], documents: int) -> "IngestRecord":
        data = {"version": _VERSION, "options": options, "documents": documents, "pending": None,
                "files": [{**_identity(p), "rows_done": 0, "rows": None} for p in files]}
        return cls(os.path.join(db, table, RECORD_NAME), data)

    # ---- what it says ----

    @property
    def options(self) -> dict[str, Any]:
        return self.data["options"]

    @property
    def files(self) -> list[dict[str, Any]]:
        return self.data["files"]

    def file_paths(self) -> list[str]:
        return [f["path"] for f in self.files]

    def rows_done(self) -> int:
        return sum(f["rows_done"] for f in self.files)

    def matches(self, files: list[str], options: dict[str, Any]) -> bool:
        return self.file_paths() == [os.path.abspath(p) for p in files] and self.options == options

    def settle(self, documents_now: int) -> None:
        """Resolves a pending batch against the table's count, and checks that nothing else changed the
        table or the files since."""
        pending = self.data.get("pending")
        if pending is not None:
            gained = documents_now - pending["documents"]
            if gained == pending["kept"] and gained > 0:
                self._advance(pending["file"], pending["end"], documents_now)
            elif gained > 0:
                # Only a process killed inside a call that commits in several steps leaves this.
                raise StaleRecord(f"{gained} of the {pending['kept']} documents of the last batch were committed "
                                  "when the ingest stopped")
            self.data["pending"] = None
        if documents_now != self.data["documents"]:
            raise StaleRecord(f"the table changed since the interrupted ingest ({self.data['documents']} documents "
                              f"then, {documents_now} now)")
        for f in self.files:
            now = _identity(f["path"]) if os.path.exists(f["path"]) else None
            if now is None or (now["size"], now["mtime_ns"]) != (f["size"], f["mtime_ns"]):
                raise StaleRecord(f"{f['path']} changed since the interrupted ingest")

    # ---- writing ----

    def set_rows(self, index: int, rows: int) -> None:
        self.files[index]["rows"] = rows

    def begin_batch(self, index: int, end: int, kept: int) -> None:
        self.data["pending"] = {"file": index, "end": end, "kept": kept, "documents": self.data["documents"]}
        self.save()

    def end_batch(self, index: int, end: int, documents: int) -> None:
        self._advance(index, end, documents)
        self.data["pending"] = None
        self.save()

    def _advance(self, index: int, end: int, documents: int) -> None:
        self.files[index]["rows_done"] = end
        self.data["documents"] = documents

    def save(self) -> None:
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        staging = self.path + ".tmp"
        with open(staging, "w", encoding="utf-8") as fh:
            json.dump(self.data, fh, indent=1)
            fh.flush()
            os.fsync(fh.fileno())
        os.replace(staging, self.path)
        dir_fd = os.open(os.path.dirname(self.path), os.O_RDONLY)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)

    def remove(self) -> None:
        try:
            os.remove(self.path)
        except FileNotFoundError:
            pass
