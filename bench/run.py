"""Runs every bench/bench_*.py (or those named on the command line), each in its own process."""

import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
names = sys.argv[1:] or sorted(p.stem for p in here.glob("bench_*.py"))
failed = []
for name in names:
    print(f"== {name}", flush=True)
    if subprocess.call([sys.executable, str(here / f"{name}.py")], cwd=here) != 0:
        failed.append(name)
if failed:
    sys.exit("failed: " + ", ".join(failed))
