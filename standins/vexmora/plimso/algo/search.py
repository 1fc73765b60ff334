"""Stand-in for the outside search algorithms PBA and FastAA.

Each keeps the keyword arguments it is built with as attributes. Running a
search needs the tuning framework, which this build does not have: ray_fit
and result_export say so.
"""


class _SearchAlgorithm:
    """A search algorithm's settings; no search."""

    def __init__(self, **kwargs):
        for name, value in kwargs.items():
            setattr(self, name, value)

    def ray_fit(self, search_spec):
        """Run the trials of the search spec; not in this build."""
        raise NotImplementedError(
            f"{type(self).__name__}.ray_fit: this build runs no search (no tuning framework)")

    def result_export(self, conf):
        """Return the result of the search that ran on conf; not in this build."""
        raise NotImplementedError(
            f"{type(self).__name__}.result_export: this build runs no search (no tuning framework)")


class PBA(_SearchAlgorithm):
    """Population-based augmentation search (stand-in)."""


class FastAA(_SearchAlgorithm):
    """FastAA search (stand-in)."""
