"""The policy-log reader, this package's own implementation of its interface.

A deployment on a cluster installs its own reader of its scheduler's policy
logs at this import path; policykit imports parse_log from here.

A population-based policy log holds one line per exploit step: a JSON array
[target_trial_name, clone_trial_name, target_trial_epochs, clone_trial_epochs,
old_config, new_config], trial names as five-digit texts ("00003") and the two
configs as trial configurations whose search_space -> hp_policy is the policy
before and after the step.
"""

import collections
import json

PbtUpdateVar = collections.namedtuple(
    "PbtUpdateVar",
    ["target_trial_name", "clone_trial_name", "target_trial_epochs",
     "clone_trial_epochs", "old_config", "new_config"])


def _policy(config):
    return config["search_space"]["hp_policy"]


def parse_log(path, schedule_epoch):
    """Read the policy log at path; return (policy_schedule, records).

    The schedule is a list of (iterations, policy) pairs: the first record's
    old policy up to its clone epoch, each record's new policy up to the next
    record's clone epoch, and the last record's new policy up to schedule_epoch.
    A log without records gives two empty lists.
    """
    records = []
    with open(path) as log:
        for line in log:
            if line.strip():
                records.append(PbtUpdateVar(*json.loads(line)))
    if not records:
        return [], []
    schedule = [(int(records[0].clone_trial_epochs), _policy(records[0].old_config))]
    for earlier, later in zip(records, records[1:]):
        schedule.append((int(later.clone_trial_epochs) - int(earlier.clone_trial_epochs),
                         _policy(earlier.new_config)))
    schedule.append((int(schedule_epoch) - int(records[-1].clone_trial_epochs),
                     _policy(records[-1].new_config)))
    return schedule, records
