"""Times one of our operations against a reference in the same process.

Runs alternate (ours, reference, ours, ...) so that drift of the machine
touches both sides alike; the figure is the median of the per-pair ratios
reference_time / our_time, so 4.0 means ours is four times faster.
"""

import pathlib
import statistics
import sys
import time

# The plain-Python references are shared with the tests: tests/reference.py.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))


def measure(name, ours, reference, *, rounds=7, setup=None):
    """Run ours and reference alternately `rounds` times; print and return the median ratio.

    `setup`, when given, runs before every single timed call (outside the timing),
    for operations that consume or change their input.
    """
    ours_times, ref_times = [], []
    for _ in range(rounds):
        for fn, times in ((ours, ours_times), (reference, ref_times)):
            if setup is not None:
                setup()
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
    ratios = [r / o for o, r in zip(ours_times, ref_times)]
    ratio = statistics.median(ratios)
    print(f"{name}: ours {statistics.median(ours_times) * 1e3:.2f} ms, "
          f"reference {statistics.median(ref_times) * 1e3:.2f} ms, "
          f"ratio {ratio:.2f}x", flush=True)
    return ratio
