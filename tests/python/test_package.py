import pyarrow as pa
import pyarrow.parquet as pq

import quelmar


def test_module_loads_with_version():
    assert quelmar._quelmar_sdk.__name__ == "quelmar._quelmar_sdk"
    parts = quelmar.__version__.split(".")
    assert len(parts) == 3 and all(p.isdigit() for p in parts)


def test_pyarrow_parquet_zstd_round_trip(tmp_path):
    table = pa.table({"id": pa.array([3, 1, 2], pa.uint64()), "text": ["c", "a", "b"]})
    path = tmp_path / "t.parquet"
    pq.write_table(table, path, compression="zstd", compression_level=1)
    assert pq.read_table(path).equals(table)
