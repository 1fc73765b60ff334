"""confguard.merge against the same recursive merge written in Python."""

from harness import measure
from vexmora.plimso.utils import confguard


def py_merge(source, destination):
    for key, value in source.items():
        if isinstance(value, dict):
            node = destination.setdefault(key, {})
            py_merge(value, node)
        else:
            destination[key] = value
    return destination


def tree(depth, width, leaf):
    if depth == 0:
        return leaf
    return {f"k{i}": tree(depth - 1, width, leaf) for i in range(width)}


source = tree(4, 8, "x")
N = 20


def ours():
    for _ in range(N):
        confguard.merge(source, tree(4, 8, 1))


def reference():
    for _ in range(N):
        py_merge(source, tree(4, 8, 1))


assert confguard.merge(source, tree(4, 8, 1)) == py_merge(source, tree(4, 8, 1))
measure("merge, 4 levels x 8 keys", ours, reference)
