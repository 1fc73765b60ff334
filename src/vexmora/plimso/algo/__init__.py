"""Stand-in for the outside search-algorithm package.

The package exports the two search algorithms, PBA and FastAA, from its
module search; its module basic (BasicAlgo) is ours.
"""

from vexmora.plimso.algo.search import FastAA, PBA

__all__ = ["PBA", "FastAA"]
