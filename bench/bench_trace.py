"""policykit.trace_trial_sched against the plain Python form (json + pandas) of
tests/reference.py, on a population-based run of 32 trials x 200 iterations
whose result lines each carry the trial's whole configuration (a few KiB),
with 10 exploit records per trial; then on one trial whose result file holds
a line of 100 MB (a big value the trial logged) against the interpreter's
json reading of that file alone, and how soon Ctrl-C ends the reading of
that line."""

import json
import pathlib
import random
import sys
import tempfile
import time

from harness import measure

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import reference  # noqa: E402
import support  # noqa: E402
from vexmora.plimso.transform.ops import utils as ops_utils  # noqa: E402
from vexmora.plimso.utils import policykit  # noqa: E402

TRIALS, ITERATIONS, EXPLOITS, INTERVAL = 32, 200, 10, 18
OPERATORS = [f"Op{i}" for i in range(16)]
VALUES = [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1]

rng = random.Random(7)
# policies[t][s]: the policy trial t runs in stretch s (iterations INTERVAL*s+1 ... INTERVAL*(s+1)).
policies = [[[rng.choice(VALUES) for _ in range(2 * len(OPERATORS))] for _ in range(EXPLOITS + 1)]
            for _ in range(TRIALS)]


def conf(policy, trial):
    return {
        "algo_config": {"algo_name": "PBA", "algo_param": {"perturbation_interval": INTERVAL, "num_samples": TRIALS}},
        "task_config": {"run_mode": "ray", "workspace": "/data/workspace/experiment-0042", "task_type": "classifier",
                        "classifier": {"epochs": ITERATIONS, "classifier_type": "single_label",
                                       "early_stopper": {"reward_attr": "val_acc", "baseline": 0.1,
                                                         "patience": 30, "min_delta": 0.001},
                                       "model_yaml": "/data/models/resnet50.yaml"},
                        "reward_attr": "val_acc", "model_type": "model_classifer_orvane.ModelClassiferKovrin"},
        "resource_config": {"gpu": 1, "cpu": 4},
        "data_config": {"train_img_prefix": "/data/images/train", "val_img_prefix": "/data/images/val",
                        "train_ann_file": "/data/workspace/experiment-0042/sample_train.txt",
                        "val_ann_file": "/data/workspace/experiment-0042/sample_val.txt",
                        "anno_type": "txt", "label_list": "/data/labels.txt", "delimiter": " ",
                        "sample": {"type": "stratify_sample", "sample_ratio": 0.5, "mode": "static"},
                        "train_total_images": 48213, "classifier_type": "single_label"},
        "search_space": {"operator_space": [{"name": op, "prob": {"htype": "choice", "value": VALUES},
                                             "magtitude": {"htype": "choice", "value": VALUES}} for op in OPERATORS],
                         "operators": OPERATORS, "operators_repeat": 1, "local_init": True, "plimso_mode": "PBA",
                         "hp_policy": policy, "hp_policy_index": [VALUES.index(v) for v in policy]},
        "fitter": None, "cwd": "/data/workspace", "trial_id": f"{trial:05d}",
    }


def stretch(it):
    return min((it - 1) // INTERVAL, EXPLOITS)


def build(root):
    for t in range(TRIALS):
        trial_dir = root / f"RayModel_{t}_lr=0.1_2024-05-01_12-00-{t:02d}"
        trial_dir.mkdir()
        with open(trial_dir / "result.json", "w") as out:
            for it in range(1, ITERATIONS + 1):
                record = {"val_acc": rng.random(), "val_loss": rng.random() * 3, "training_iteration": it,
                          "time_this_iter_s": 12.5 + rng.random(), "done": False, "timesteps_total": None,
                          "episodes_total": None, "experiment_id": "0f6e5c2a9b8d4e7f", "date": "2024-05-01_12-34-56",
                          "timestamp": 1714566896 + it, "time_total_s": 12.5 * it, "pid": 4242 + t,
                          "hostname": "gpu-node-07", "node_ip": "10.0.0.7",
                          "config": conf(policies[t][stretch(it)], t)}
                out.write(json.dumps(record) + "\n")
        with open(root / ("pbt_policy_%05d.txt" % t), "w") as log:
            for k in range(EXPLOITS):
                clone = (t + k + 1) % TRIALS
                epochs = INTERVAL * (k + 1)
                log.write(json.dumps([f"{t:05d}", f"{clone:05d}", epochs, epochs,
                                      conf(policies[clone][k], clone), conf(policies[t][k + 1], t)]) + "\n")


def take_traces(root):
    found = {}
    for path in sorted(root.glob("pbt_*_result_trace.csv")):
        found[path.name] = path.read_bytes()
        path.unlink()
    return found


with tempfile.TemporaryDirectory() as tmp:
    root = pathlib.Path(tmp)
    build(root)
    size = sum(p.stat().st_size for p in root.glob("RayModel_*/result.json"))
    print(f"{TRIALS} trials x {ITERATIONS} lines, {size / 2**20:.1f} MiB of result lines")

    def ours():
        policykit.trace_trial_sched(str(root), schedule_epoch=ITERATIONS)

    def plain():
        reference.trace_trial_sched(str(root), schedule_epoch=ITERATIONS, parse_log=ops_utils.parse_log)

    ours()
    mine = take_traces(root)
    plain()
    theirs = take_traces(root)
    assert mine == theirs and len(mine) == TRIALS
    assert all(len(text.splitlines()) == ITERATIONS + 1 for text in mine.values())
    measure("trace_trial_sched, 32 trials x 200 lines", ours, plain)


# One line of 100 MB: the reader's cost must stay linear in the line's length.
BIG = 100 * 2**20
with tempfile.TemporaryDirectory() as tmp:
    root = pathlib.Path(tmp)
    trial_dir = root / "RayModel_0_big"
    trial_dir.mkdir()
    result = trial_dir / "result.json"
    policy = policies[0][0]
    with open(result, "w") as out:
        out.write(json.dumps({"training_iteration": 1, "val_acc": 0.5, "config": {"search_space": {"hp_policy": policy}},
                              "log": "".join(rng.choice("abcdefgh ") for _ in range(1024)) * (BIG // 1024)}) + "\n")
    with open(root / "pbt_policy_00000.txt", "w") as log:
        log.write(json.dumps(["00000", "00000", 1, 1, conf(policy, 0), conf(policy, 0)]) + "\n")
    print(f"one result line of {result.stat().st_size / 2**20:.1f} MiB")

    def ours_big():
        policykit.trace_trial_sched(str(root), schedule_epoch=1)

    def json_big():
        with open(result) as lines:
            for text in lines:
                json.loads(text)

    ours_big()
    assert (root / "pbt_0_result_trace.csv").read_text() == "training_iteration,val_acc\n1,0.5\n"
    measure("trace_trial_sched, one 100 MiB line, against json alone", ours_big, json_big, rounds=3)

    # Ctrl-C once the reading began: the reading stops at its next piece.
    try:
        with support.ctrl_c_when(lambda: support.being_read(str(result))) as sent:
            ours_big()
    except KeyboardInterrupt:
        print(f"Ctrl-C while reading that line: the call ended {(time.monotonic() - sent[0]) * 1e3:.0f} ms "
              f"after the signal", flush=True)
    else:
        print("Ctrl-C while reading that line: the line was read before the signal came", flush=True)
