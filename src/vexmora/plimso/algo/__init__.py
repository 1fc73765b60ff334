"""The search algorithms PBA and FastAA, run on this machine.

This package's own implementation of the search-algorithm package: it
exports PBA and FastAA from its module search, which runs the trials through
localtune. A deployment on a cluster installs its own algorithm package here
instead, whose ray_fit hands the search to the tuning framework; the module
basic (BasicAlgo) stays in either case.
"""

from vexmora.plimso.algo.search import FastAA, PBA

__all__ = ["PBA", "FastAA"]
