"""quelmar quickstart."""

import tempfile
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq

import quelmar


def main() -> None:
    print(f"quelmar {quelmar.__version__} (engine module {quelmar._quelmar_sdk.__name__})")
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "docs.parquet"
        table = pa.table({"id": pa.array([0, 1], pa.uint64()), "text": ["hello world", "hybrid search"]})
        pq.write_table(table, path, compression="zstd", compression_level=1)
        print("parquet round trip:", pq.read_table(path).to_pylist())


if __name__ == "__main__":
    main()
