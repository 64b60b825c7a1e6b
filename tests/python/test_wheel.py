"""The built wheel in a fresh virtualenv, away from this tree. Run by scripts/check_wheel (CI), which
builds the wheel and passes its path in QUELMAR_WHEEL."""

import os
import shutil
import subprocess
import sys
import venv
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
WHEEL = os.environ.get("QUELMAR_WHEEL")

pytestmark = pytest.mark.skipif(not WHEEL, reason="needs a built wheel: run scripts/check_wheel")

# Which files the extension's libraries were loaded from.
LOADED_LIBS = """
import quelmar, sys
with open("/proc/self/maps") as maps:
    paths = {line.split()[-1] for line in maps if ".so" in line.split()[-1]}
print(quelmar.__file__)
for p in sorted(paths):
    print(p)
"""


@pytest.fixture(scope="module")
def fresh_env(tmp_path_factory):
    root = tmp_path_factory.mktemp("wheel")
    env_dir = root / "venv"
    venv.EnvBuilder(with_pip=True, clear=True).create(env_dir)
    py = env_dir / "bin" / "python"
    subprocess.run([str(py), "-m", "pip", "install", "-q", f"{WHEEL}[pandas]"], check=True)
    work = root / "work"
    work.mkdir()
    shutil.copy(ROOT / "examples" / "quickstart.py", work)
    return py, work


def run(py, work, *args):
    # A clean environment: nothing of this tree or its venv on the import path.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV", "PYTHONHOME")}
    return subprocess.run([str(py), *args], cwd=work, env=env, capture_output=True, text=True, timeout=600)


def readme_quick_look() -> str:
    section = (ROOT / "README.md").read_text().split("## Quick look", 1)[1]
    return section.split("```python\n", 1)[1].split("```", 1)[0]


def test_readme_quick_look_needs_no_extra(fresh_env):
    """The README's first example runs on what a plain install brings: pandas is an extra."""
    py, work = fresh_env
    requires = run(py, work, "-c", "import importlib.metadata as m; print(*m.requires('quelmar'), sep='\\n')")
    pandas = [line for line in requires.stdout.splitlines() if line.startswith("pandas")]
    assert pandas and all("extra ==" in line for line in pandas), requires.stdout
    hide_pandas = "import sys\nsys.modules['pandas'] = None  # as if it were not installed\n"
    result = run(py, work, "-c", hide_pandas + readme_quick_look())
    assert result.returncode == 0, result.stdout + result.stderr


def test_wheel_has_a_manylinux_tag():
    # A package index refuses a plain linux_x86_64 wheel.
    platform = Path(WHEEL).name[:-len(".whl")].split("-")[4]
    assert platform.startswith("manylinux_") and platform.endswith("_x86_64"), platform


def test_quickstart_runs_from_the_wheel(fresh_env):
    py, work = fresh_env
    result = run(py, work, "quickstart.py")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "reopened: 30 documents" in result.stdout


def test_libraries_come_from_the_wheel(fresh_env):
    py, work = fresh_env
    result = run(py, work, "-c", LOADED_LIBS)
    assert result.returncode == 0, result.stderr
    package, *libs = result.stdout.splitlines()
    site = Path(package).parent.parent
    assert not str(site).startswith(str(ROOT)), package
    ours = [p for p in libs if "tbb" in p or "yaml-cpp" in p or "arrow" in p or "parquet" in p]
    assert any("libtbb" in p for p in ours) and any("yaml-cpp" in p for p in ours)
    for path in ours:
        # TBB and yaml-cpp bundled beside the package, Arrow from the pyarrow wheel: nothing from the system.
        assert path.startswith(str(site)), path


def test_command_line_from_the_wheel(fresh_env, tmp_path):
    py, work = fresh_env
    cli = py.parent / "quelmar"
    db = tmp_path / "db"
    (tmp_path / "in.jsonl").write_text('{"text": "hello wheel"}\n')
    assert subprocess.run([str(cli), "ingest", str(db), "t", str(tmp_path / "in.jsonl")],
                          capture_output=True, text=True).returncode == 0
    out = subprocess.run([str(cli), "sql", str(db), "SELECT id FROM t SPARSE SEARCH text BM25('wheel') LIMIT 1"],
                         capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout.splitlines()[-1] == "(1 row)", out.stderr
