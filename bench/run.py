"""Runs every benchmark of bench/ (or those named on the command line), each in its own process.

A bench_*.py runs with this interpreter; a bench_*.cpp is a program that the
build makes (bench/meson.build) and that runs from the build directory,
$PLIMSO_BUILD_DIR (default: build/ beside bench/).
"""

import os
import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
programs = pathlib.Path(os.environ.get("PLIMSO_BUILD_DIR", here.parent / "build")).resolve() / "bench"
names = sys.argv[1:] or sorted({p.stem for p in here.glob("bench_*.py")} | {p.stem for p in here.glob("bench_*.cpp")})
failed = []
for name in names:
    print(f"== {name}", flush=True)
    script = here / f"{name}.py"
    command = [sys.executable, str(script)] if script.exists() else [str(programs / name)]
    if not script.exists() and not (programs / name).exists():
        print(f"{programs / name} was not built", flush=True)
        failed.append(name)
    elif subprocess.call(command, cwd=here) != 0:
        failed.append(name)
if failed:
    sys.exit("failed: " + ", ".join(failed))
