"""confguard.merge against the same recursive merge written in Python."""

from harness import measure  # first: it puts tests/, with the references, on sys.path
import reference
from vexmora.plimso.utils import confguard


def tree(depth, width, leaf):
    if depth == 0:
        return leaf
    return {f"k{i}": tree(depth - 1, width, leaf) for i in range(width)}


source = tree(4, 8, "x")
N = 20


def ours():
    for _ in range(N):
        confguard.merge(source, tree(4, 8, 1))


def merge_reference():
    for _ in range(N):
        reference.merge(source, tree(4, 8, 1))


assert confguard.merge(source, tree(4, 8, 1)) == reference.merge(source, tree(4, 8, 1))
measure("merge, 4 levels x 8 keys", ours, merge_reference)
