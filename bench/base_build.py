"""Another commit's obel, built once for the benchmarks that compare builds.

`base_build(rev)` installs `git archive` of REV with pip (no dependencies,
no build isolation: the tools of .venv) into build/bench-base/<sha> and
returns (short sha, that directory); `PYTHONPATH=<dir>` then imports the
base's package, compiled modules included. A build is made once and kept;
an interrupted one never stands under the final name.
"""

from __future__ import annotations

import shutil
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent


def base_build(rev: str) -> tuple[str, Path]:
    sha = subprocess.run(["git", "rev-parse", "--short", rev], cwd=REPO, capture_output=True, text=True,
                         check=True).stdout.strip()
    target = REPO / "build" / "bench-base" / sha
    if (target / "obel" / "__init__.py").exists():
        return sha, target
    with tempfile.TemporaryDirectory() as tmp:
        archive = Path(tmp) / "src.tar"
        subprocess.run(["git", "archive", "-o", str(archive), sha], cwd=REPO, check=True)
        src = Path(tmp) / "src"
        with tarfile.open(archive) as tf:
            tf.extractall(src, filter="data")
        staging = target.with_name(target.name + ".partial")
        shutil.rmtree(staging, ignore_errors=True)
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                        "--no-deps", "--no-build-isolation", "--target", str(staging), str(src)], check=True)
        staging.rename(target)
    return sha, target
