"""Workers placed by Ray (the optional extra ``quelmar[ray]``).

    from quelmar.cluster import start_workers, stop_workers
    workers = start_workers("/data/shop.db", 3)        # writes /data/shop.db.cluster.json
    os.environ["QUELMAR_CLUSTER_CONFIG"] = workers.config_path
    ...  # quelmar.connect("/data/shop.db"); search(..., strategy="distributed")
    stop_workers(workers)

Each worker is a Ray actor running the same server as ``quelmar worker``, read-only over its node's copy of
the database directory. Without ``resources``, the actors go to the nodes on which that directory exists,
one after another in node order; with ``resources`` (for example ``{"quelmar_db": 1}``) Ray places them on
the nodes that offer those resources. On a single-node Ray instance the workers listen on loopback; across
nodes they listen on the node's address and every request carries a shared token (generated unless given),
which the cluster file holds, so that file is written readable by its owner only.
"""

from __future__ import annotations

import json
import os
import secrets
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

RAY_MISSING = "quelmar.cluster needs Ray: pip install 'quelmar[ray]'"


def _ray() -> Any:
    try:
        import ray
    except ImportError as e:
        raise ImportError(RAY_MISSING) from e
    return ray


@dataclass
class RayWorkers:
    """Handle on workers started by start_workers()."""

    config_path: str
    addresses: List[str]
    actors: List[Any] = field(repr=False)
    token: str = field(default="", repr=False)


def _actor_class(ray: Any) -> Any:
    @ray.remote
    class QuelmarWorker:
        def __init__(self, db_path: str, host: Optional[str], token: str, threads: int) -> None:
            from quelmar import _quelmar_sdk

            if not os.path.isdir(db_path):
                raise FileNotFoundError(f"database directory {db_path} not found on this node")
            bind = host or ray.util.get_node_ip_address()
            self._server = _quelmar_sdk.WorkerServer(db_path, host=bind, token=token,
                                                     allow_remote=host is None, threads=threads)

        def address(self) -> str:
            return self._server.address

        def stop(self) -> None:
            self._server.stop()

    return QuelmarWorker


def _nodes_with_directory(ray: Any, db_path: str) -> List[str]:
    from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

    @ray.remote(num_cpus=0)
    def has_directory(path: str) -> bool:
        return os.path.isdir(path)

    alive = [n["NodeID"] for n in ray.nodes() if n.get("Alive")]
    probes = [has_directory.options(scheduling_strategy=NodeAffinitySchedulingStrategy(node, soft=False))
              .remote(db_path) for node in alive]
    return [node for node, ok in zip(alive, ray.get(probes, timeout=120)) if ok]


def start_workers(db_path: str, n: int, *, config_path: Optional[str] = None,
                  resources: Optional[Dict[str, float]] = None, token: Optional[str] = None, threads: int = 4,
                  address: Optional[str] = None, timeout_s: float = 120.0) -> RayWorkers:
    """Runs n workers as Ray actors, waits until each listens, and writes the cluster configuration file
    the coordinator reads (default: "<db_path>.cluster.json"). Ray is started locally, or joined at
    `address`, when it is not running yet."""
    if n < 1:
        raise ValueError("n must be >= 1")
    ray = _ray()
    db_path = os.path.abspath(os.fspath(db_path))
    if not ray.is_initialized():
        ray.init(address=address, include_dashboard=False, log_to_driver=False)
    single_node = sum(1 for node in ray.nodes() if node.get("Alive")) == 1
    host = "127.0.0.1" if single_node else None
    token = token if token is not None else ("" if single_node else secrets.token_urlsafe(32))
    if host is None and not token:
        raise ValueError("workers on several nodes listen beyond loopback and need a token")

    worker = _actor_class(ray)
    if resources:
        actors = [worker.options(num_cpus=0, resources=dict(resources)).remote(db_path, host, token, threads)
                  for _ in range(n)]
    else:
        from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

        nodes = _nodes_with_directory(ray, db_path)
        if not nodes:
            raise FileNotFoundError(f"no Ray node has the database directory {db_path}")
        actors = [worker.options(num_cpus=0, scheduling_strategy=NodeAffinitySchedulingStrategy(
            nodes[i % len(nodes)], soft=False)).remote(db_path, host, token, threads) for i in range(n)]
    try:
        addresses = ray.get([a.address.remote() for a in actors], timeout=timeout_s)
    except BaseException:
        for a in actors:
            ray.kill(a)
        raise
    config: Dict[str, Any] = {
        "coordinator_db": db_path,
        "workers": [{"id": f"ray-{i}", "addr": addr, "db_path": db_path} for i, addr in enumerate(addresses)],
    }
    if token:
        config["token"] = token
    path = config_path or db_path.rstrip(os.sep) + ".cluster.json"
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(config, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)
    return RayWorkers(config_path=path, addresses=list(addresses), actors=actors, token=token)


def stop_workers(workers: RayWorkers) -> None:
    """Stops the workers' servers and ends their actors."""
    ray = _ray()
    try:
        ray.get([a.stop.remote() for a in workers.actors], timeout=60)
    finally:
        for a in workers.actors:
            ray.kill(a)
        workers.actors.clear()
