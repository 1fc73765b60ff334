"""make demo clears the previous run's results before anything else, so that a
relay started while the build is still checked follows the new run."""

import json
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def test_make_demo_prepares_before_the_install_step():
    done = subprocess.run(["make", "-n", "--no-print-directory", "demo", "DEMO_DIR=somewhere"], cwd=ROOT,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert "demo/run_demo.py --root somewhere" in lines[0] and lines[0].endswith(" --prepare")
    install = [i for i, line in enumerate(lines) if "pip install" in line or "apt-get" in line]
    search = [i for i, line in enumerate(lines) if "run_demo.py" in line and "--prepare" not in line]
    assert install and search and max(install) < search[0]


def test_prepare_clears_the_trials_with_the_standard_library_alone(tmp_path):
    trial = tmp_path / "workspace" / "kovrin-job-0-0" / "ModelClassiferKovrin" / "Trainable_00000"
    trial.mkdir(parents=True)
    (trial / "result.json").write_text('{"training_iteration": 1}\n')
    # -S: no site packages, as before the build (neither this package nor numpy).
    done = subprocess.run([sys.executable, "-S", str(ROOT / "demo" / "run_demo.py"), "--root", str(tmp_path),
                           "--epochs", "3", "--prepare"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert not (tmp_path / "workspace" / "kovrin-job-0-0").exists()
    assert json.loads((tmp_path / "relay.json").read_text()) == {
        "cache_path": str(tmp_path / "workspace"), "model_name": "ModelClassiferKovrin", "epochs": 3}
