import pydoc
import subprocess
import sys
from pathlib import Path

import quelmar

ROOT = Path(__file__).resolve().parents[2]


def test_stub_matches_the_module():
    # Regenerates the stub from the built module and compares it with the checked-in file.
    run = subprocess.run([sys.executable, str(ROOT / "scripts" / "gen_stubs.py"), "--check"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert (ROOT / "python" / "quelmar" / "py.typed").exists()


def test_stub_types_every_keyword():
    stub = (ROOT / "python" / "quelmar" / "_quelmar_sdk.pyi").read_text()
    assert ": object" not in stub and "-> object" not in stub
    assert "top_k: int | None = None" in stub and "def index_build_status(self, table: str) -> IndexBuildStatus | None" in stub


def test_help_explains_the_api():
    text = pydoc.render_doc(quelmar, renderer=pydoc.plaintext)
    for name in ["connect", "Database", "Table", "SearchResults", "AnalyticsResults"]:
        assert name in text
    search_help = pydoc.render_doc(quelmar.Table.search, renderer=pydoc.plaintext)
    for keyword in ["top_k", "offset", "strategy", "explain", "graph_expand", "depth", "query_vector", "facets",
                    "facet_top_n", "sparse", "k1, b", "boosts", "decay", "highlight", "snippet_len"]:
        assert f"\n    {keyword} " in search_help, keyword


def test_examples_pass_mypy_strict():
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(ROOT / "examples")],
                         capture_output=True, text=True, cwd=ROOT)
    assert run.returncode == 0, run.stdout + run.stderr
