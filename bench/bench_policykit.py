"""policykit's schedule expansion and search-space preparation against the same
algorithms written in Python."""

import numpy as np

from harness import measure  # first: it puts tests/, with the references, on sys.path
import reference
from vexmora.plimso.utils import policykit


# 200 stretches of 5 search epochs (10 operators each), stretched to 10,000 training epochs.
OPERATORS = 10
document = {
    "plimso_mode": "PBA",
    "schedule": [{"start_epoch": 5 * s, "end_epoch": 5 * s + 4,
                  "config": [{"name": f"op{i}", "prob": 0.1 * (i % 10), "magtitude": 0.1 * (s % 10)}
                             for i in range(OPERATORS)]}
                 for s in range(200)],
    "schedule_epoch": 1000,
}
TRAIN_EPOCHS = 10_000
ROUNDS = 20


def expand_ours():
    for _ in range(ROUNDS):
        policykit.parse_user_policy(document, TRAIN_EPOCHS)


def expand_reference():
    for _ in range(ROUNDS):
        reference.parse_user_policy(document, TRAIN_EPOCHS)


ours = policykit.parse_user_policy(dict(document), TRAIN_EPOCHS)["hp_policy"]
assert ours == reference.parse_user_policy(dict(document), TRAIN_EPOCHS)["hp_policy"] and len(ours) == TRAIN_EPOCHS
measure("parse_user_policy, 200 stretches to 10,000 epochs", expand_ours, expand_reference)


# 1,000 operators (names and maps alternating) repeated twice, PBA index included.
def fresh_proto():
    space = []
    for i in range(1000):
        if i % 2:
            space.append({"name": f"op{i}",
                          "prob": {"htype": "choice", "value": [1, 0.9, 0.5, 0.3, 0.1, 0, 0.7, 0.2, 0.4, 0.6, 0.8]},
                          "magtitude": {"htype": "choice", "value": [0.5, 0, 1, 0.1, 0.9, 0.2, 0.8, 0.3, 0.7, 0.4, 0.6]}})
        else:
            space.append(f"op{i}")
    return {"operator_space": space, "operators_repeat": 2, "plimso_mode": "PBA"}


protos = {}


def make_protos():
    protos["ours"] = fresh_proto()
    protos["reference"] = fresh_proto()


np.random.seed(5)
ours = policykit.automl_proto_analyze(fresh_proto())
np.random.seed(5)
assert ours == reference.automl_proto_analyze(fresh_proto())
measure("automl_proto_analyze, 1,000 operators x 2",
        lambda: policykit.automl_proto_analyze(protos["ours"]),
        lambda: reference.automl_proto_analyze(protos["reference"]),
        setup=make_protos)
