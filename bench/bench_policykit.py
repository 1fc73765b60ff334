"""policykit's schedule expansion and search-space preparation against the same
algorithms written in Python."""

import copy

import numpy as np

from harness import measure
from vexmora.plimso.utils import policykit


def py_parse_user_policy_schedule(policy, schedule_epoch, multiplier=1):
    stretches = []
    for item in policy["schedule"]:
        n = item.get("end_epoch", schedule_epoch) - item.get("start_epoch", 0) + 1
        p = []
        for setting in item["config"]:
            p.append(setting["prob"])
            p.append(setting["magtitude"])
        stretches.append((n, p))
    result = []
    for n, p in stretches:
        for _ in range(int(n * multiplier)):
            result.append(p)
    target = int(schedule_epoch * multiplier)
    for _ in range(target - len(result)):
        result.append(stretches[-1][1])
    return result


def py_parse_user_policy(policy, train_epochs=None):
    schedule_epoch = policy["schedule_epoch"]
    multiplier = 1 if train_epochs is None else float(train_epochs) / schedule_epoch
    policy["hp_policy"] = py_parse_user_policy_schedule(policy, schedule_epoch, multiplier)
    return policy


def py_automl_proto_analyze(proto, run_mode="ray"):
    space = proto["operator_space"]
    operators = []
    for i in range(len(space)):
        element = space[i]
        if isinstance(element, dict):
            operators.append(element["name"])
            for key in ("prob", "magtitude"):
                if element[key]["htype"] == "choice":
                    element[key]["value"].sort()
        else:
            operators.append(copy.deepcopy(element))
            space[i] = {"name": element,
                        "prob": {"htype": "choice", "value": [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1]},
                        "magtitude": {"htype": "choice", "value": [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1]}}
    proto["operators"], proto["operator_space"] = operators, space
    new_operators, new_space = [], []
    for _ in range(proto.get("operators_repeat", 1)):
        new_operators += copy.deepcopy(proto["operators"])
        new_space += copy.deepcopy(proto["operator_space"])
    proto["operators"], proto["operator_space"], proto["operators_repeat"] = new_operators, new_space, 1
    n = len(proto["operators"])
    proto["hp_policy"] = [np.random.randint(0, 11) for _ in range(2 * n)]
    proto["hp_policy"] = list(np.array(proto["hp_policy"], dtype=np.float64) / 10.0)
    if proto["plimso_mode"] == "PBA":
        index = []
        for i, item in enumerate(proto["operator_space"]):
            index.append(item["prob"]["value"].index(proto["hp_policy"][2 * i]))
            index.append(item["magtitude"]["value"].index(proto["hp_policy"][2 * i + 1]))
        proto["hp_policy_index"] = index
    return proto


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
        py_parse_user_policy(document, TRAIN_EPOCHS)


ours = policykit.parse_user_policy(dict(document), TRAIN_EPOCHS)["hp_policy"]
assert ours == py_parse_user_policy(dict(document), TRAIN_EPOCHS)["hp_policy"] and len(ours) == TRAIN_EPOCHS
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
assert ours == py_automl_proto_analyze(fresh_proto())
measure("automl_proto_analyze, 1,000 operators x 2",
        lambda: policykit.automl_proto_analyze(protos["ours"]),
        lambda: py_automl_proto_analyze(protos["reference"]),
        setup=make_protos)
