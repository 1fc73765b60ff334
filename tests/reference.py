"""Plain-Python references of our operations, shared by the tests and the benchmarks.

Each block holds the straightforward form of one module's operations, written
with the standard library, numpy and pandas only, so that the extension
modules can be compared with them result for result.
"""

import collections
import glob
import json
import os
import re

import pandas as pd


# ------------------------------------------------------------------------------------------
# policykit: lineage reward tracing

def trial_number(path, work_home):
    """The first run of digits in path relative to work_home, as an int."""
    return int(re.findall(r"\d+", os.path.relpath(path, work_home or os.curdir))[0])


def read_trial_details(work_home, cls_prefix="RayModel", reward_attr="val_acc"):
    """{trial number: {iteration: [reward records]}}, files in glob order."""
    trial_details = {}
    for path in glob.glob(os.path.join(work_home, "{}_*/result.json".format(cls_prefix))):
        detail = collections.defaultdict(list)
        with open(path) as result:
            for line in result.readlines():
                res = json.loads(line)
                record = {"hp_policy": res["config"]["search_space"]["hp_policy"], reward_attr: res[reward_attr]}
                detail[res["training_iteration"]].append(record)
        trial_details[trial_number(path, work_home)] = detail
    return trial_details


def walk_lineage(trial_details, records, reward_attr, schedule_epoch):
    """One trial's trace columns along its exploit records."""
    # Both columns from the start: a trace without rows is still written with its header.
    trace = {"training_iteration": [], reward_attr: []}
    training_iteration = 1
    for i in range(len(records) + 1):
        final = i == len(records)
        if not final:
            record = records[i]
            target_trial_name = int(record.target_trial_name)
            clone_trial_name = int(record.clone_trial_name)
            int(record.target_trial_epochs)
            clone_trial_epochs = int(record.clone_trial_epochs)
            old_policy = record.old_config["search_space"]["hp_policy"]
            new_policy = record.new_config["search_space"]["hp_policy"]
        else:
            clone_trial_name = target_trial_name
            clone_trial_epochs = schedule_epoch
            old_policy = new_policy
        for it in range(training_iteration, clone_trial_epochs + 1):
            detail = trial_details[clone_trial_name]
            if it > max(detail.keys()):
                break
            matched = False
            for rec in detail.get(it, []):
                if rec["hp_policy"] == old_policy:
                    trace["training_iteration"].append(it)
                    trace[reward_attr].append(rec[reward_attr])
                    matched = True
            if not matched:
                if final:
                    break
                assert False, "trial_res_trace wrong"
        training_iteration = clone_trial_epochs + 1
    return trace


def trace_trial_sched(work_home, cls_prefix="RayModel", reward_attr="val_acc", schedule_epoch=50, *, parse_log):
    trial_details = read_trial_details(work_home, cls_prefix, reward_attr)
    for number in trial_details:
        log = os.path.join(work_home, "pbt_policy_%05d.txt" % number)
        if not os.path.isfile(log):
            continue
        _, records = parse_log(log, schedule_epoch)
        trace = walk_lineage(trial_details, records, reward_attr, schedule_epoch)
        pd.DataFrame(trace).to_csv(os.path.join(work_home, "pbt_{}_result_trace.csv".format(number)), index=False)
