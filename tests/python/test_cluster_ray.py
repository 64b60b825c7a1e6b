"""Workers placed by a local Ray instance answer a distributed search like a local search."""

from __future__ import annotations

import json
import os
import stat

import pytest

import quelmar

ray = pytest.importorskip("ray", reason="Ray is not installed (pip install 'quelmar[ray]'); CI installs it")

from quelmar.cluster import start_workers, stop_workers  # noqa: E402

from test_worker import QUERIES, answers, segment_db  # noqa: E402,F401  (the six-segment fixture)


@pytest.fixture(scope="module")
def local_ray():
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    yield
    ray.shutdown()


def test_ray_workers_answer_like_a_local_search(segment_db, local_ray, tmp_path):
    local = answers(segment_db, None, "sparse")
    config = str(tmp_path / "cluster.json")
    workers = start_workers(segment_db, 2, config_path=config)
    try:
        written = json.loads(open(config).read())
        assert [w["addr"] for w in written["workers"]] == workers.addresses
        assert all(a.startswith("127.0.0.1:") for a in workers.addresses)  # one node: loopback only
        assert stat.S_IMODE(os.stat(config).st_mode) == 0o600
        assert answers(segment_db, config, "distributed") == local
    finally:
        stop_workers(workers)
    # With every worker stopped the search has no answer: an error naming each of them.
    os.environ["QUELMAR_CLUSTER_CONFIG"] = config
    try:
        db = quelmar.connect(segment_db)
        with pytest.raises(OSError, match=r"every worker failed \(ray-0: .*; ray-1: "):
            db.table("docs", create=True).search(QUERIES[0], top_k=5, strategy="distributed")
        db.close()
    finally:
        os.environ.pop("QUELMAR_CLUSTER_CONFIG", None)


def test_ray_placement_errors(segment_db, local_ray, tmp_path):
    with pytest.raises(FileNotFoundError, match="no Ray node has the database directory"):
        start_workers(str(tmp_path / "absent"), 1, config_path=str(tmp_path / "c.json"))
    with pytest.raises(ValueError, match="n must be"):
        start_workers(segment_db, 0)
