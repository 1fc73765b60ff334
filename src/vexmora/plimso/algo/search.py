"""The search algorithms PBA and FastAA, run on this machine.

This package's own implementation of the algorithms; on a cluster the
deployment's algorithm package takes their place and runs them through the
tuning framework. Each keeps the keyword arguments it is built with as
attributes. ray_fit runs the search in worker processes of this machine
through localtune (this machine's tuning run; its text gives the output
layout), and result_export turns the run's output into the policy document
that the search returns, saved as plimso_config.json in the workspace.

PBA(num_samples=4, perturbation_interval=2): num_samples trials, the first
with the prepared initial policy, the others with policies drawn as the
preparation draws them. Every perturbation_interval iterations the trials in
the bottom quartile by the reward take the model state and policy of a trial
in the top quartile (exploit) and perturb the policy (explore: each value is
resampled from its value list with probability 0.2, else moved one step up
or down in it).

FastAA(num_samples=32, num_policy=5, sub_policy_length=2): the model is
trained once without augmentation; then num_samples random sub-policies of
sub_policy_length operations are scored by the trained model's accuracy on
validation images augmented by them, and the num_policy best are the policy.
"""

import copy
import json
import math
import numbers
import os
import random

from vexmora.plimso.algo import localtune

FASTAA_CANDIDATES = "fastaa_candidates.json"


def _policykit():
    # Imported when used: the workflow loads policykit after the modules it loads first.
    from vexmora.plimso.utils import policykit
    return policykit


def _task(conf):
    task_config = conf["task_config"]
    return task_config, task_config[task_config["task_type"]]


def _value_lists(search_space):
    """The value list of each hp_policy position: prob then magtitude of each operator."""
    lists = []
    for entry in search_space["operator_space"]:
        lists.append(list(entry["prob"]["value"]))
        lists.append(list(entry["magtitude"]["value"]))
    return lists


class _SearchAlgorithm:
    """A search algorithm's settings."""

    defaults = {}

    def __init__(self, **kwargs):
        for name, value in kwargs.items():
            setattr(self, name, value)

    def _setting(self, name):
        return getattr(self, name, self.defaults[name])

    def _checked(self, search_spec):
        """conf, its task section and the epoch count of search_spec, checked before any worker starts.

        Every setting the run uses is checked here, so that a bad one is
        refused before anything of an earlier run is removed.
        """
        conf = search_spec["config"]
        if conf.get("search_space") is None:
            raise ValueError("{} needs a search space".format(type(self).__name__))
        localtune.check_task(conf)
        stop = search_spec.get("stop")
        if stop is not None and not callable(stop):
            raise TypeError("the stop criterion must be callable as stop(trial_id, result), not {}"
                            .format(type(stop).__name__))
        task_config, settings = _task(conf)
        _check_names(task_config)
        epochs = _integer("epochs", settings["epochs"])
        if epochs < 1:
            raise ValueError("epochs must be at least 1, got {}".format(epochs))
        _check_early_stopper(settings.get("early_stopper"))
        cpu = (search_spec.get("resources_per_trial") or {}).get("cpu", 1)
        if not _is_number(cpu) or not 0 < cpu < math.inf:
            raise ValueError("resources_per_trial cpu must be a number above 0, got {!r}".format(cpu))
        _check_search_space(conf["search_space"])
        return conf, task_config, epochs

    def check_search_spec(self, search_spec):
        """Refuse search_spec as ray_fit would, writing nothing: every setting of the run, the model's included.

        The tuning workflow calls it before the first write of a run (the
        workspace's lock, the sampled lists), so that a refused run changes
        nothing; ray_fit checks again. The model class checks its own
        settings in a fresh interpreter (localtune.check_model).
        """
        conf = self._settings(search_spec)[0]
        localtune.check_model(conf)

    def _integers(self, *names):
        """The integer settings names of this algorithm (its defaults where not given)."""
        return [_integer(name, self._setting(name)) for name in names]

    @staticmethod
    def _fresh_output(conf):
        """The experiment directory, emptied of an earlier run's output; only once every check has passed."""
        work_home = localtune.make_experiment_dir(conf)
        localtune.clear_previous_run(work_home, FASTAA_CANDIDATES)
        return work_home

    def _save(self, conf, document):
        _policykit().trial_result(document).dump_best_policy(conf["task_config"]["workspace"])
        return document


def _is_number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _integer(name, value):
    """value, refused unless it is an integer (a bool or a text of digits is none)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError("{} must be an integer, got {!r}".format(name, value))
    return int(value)


def _check_names(task_config):
    """The settings that name the run's directory and the reward: no path can come out of them."""
    model_type = task_config.get("model_type")
    if not isinstance(model_type, str) or "." not in model_type or not all(
            part.isidentifier() for part in model_type.split(".")):
        raise ValueError("model_type must be 'module.Class', got {!r}".format(model_type))
    task_id = task_config.get("task_id", 0)
    if isinstance(task_id, bool) or not (isinstance(task_id, numbers.Integral) or (
            isinstance(task_id, str) and task_id.isascii() and task_id.isdigit())):
        raise ValueError("task_id must be an integer or a text of decimal digits, got {!r}".format(task_id))
    reward_attr = task_config.get("reward_attr", "val_acc")
    if not isinstance(reward_attr, str):
        raise ValueError("reward_attr must be text, got {!r}".format(reward_attr))


def _check_early_stopper(early_stopper):
    """The settings the stop criterion is built from, as it compares them with each result."""
    if early_stopper is None:
        return
    if not isinstance(early_stopper, dict):
        raise ValueError("early_stopper must be a map, got {!r}".format(early_stopper))
    if not isinstance(early_stopper.get("reward_attr"), str):
        raise ValueError("early_stopper reward_attr must be text, got {!r}".format(early_stopper.get("reward_attr")))
    for name in ("baseline", "min_delta"):
        if name in early_stopper and not _is_number(early_stopper[name]):
            raise ValueError("early_stopper {} must be a number, got {!r}".format(name, early_stopper[name]))
    if "patience" in early_stopper:
        _integer("early_stopper patience", early_stopper["patience"])


def _check_search_space(space):
    """The prepared search space: its operators and policy as the engine the trials augment with takes them."""
    from vexmora.plimso.transform.plimso_transform import PlimsoTransform
    try:
        PlimsoTransform.create({"operators": space["operators"], "hp_policy": space["hp_policy"]})
    except (TypeError, ValueError) as error:
        raise ValueError("search_space: {}".format(error)) from None


class PBA(_SearchAlgorithm):
    """Population-based augmentation search, run on this machine."""

    defaults = {"num_samples": 4, "perturbation_interval": 2}

    def _settings(self, search_spec):
        """conf, its task section, the epoch count, the trial count and the interval, checked."""
        conf, task_config, epochs = self._checked(search_spec)
        trials_wanted, interval = self._integers("num_samples", "perturbation_interval")
        if trials_wanted < 2:
            raise ValueError("PBA needs num_samples of at least 2, got {}".format(trials_wanted))
        localtune.check_population("PBA", trials_wanted, "trials")
        if not 1 <= interval < epochs:
            raise ValueError("PBA needs perturbation_interval from 1 to below the epoch count ({}), got {}"
                             .format(epochs, interval))
        return conf, task_config, epochs, trials_wanted, interval

    def ray_fit(self, search_spec):
        """Run the population of trials of search_spec to its end."""
        conf, task_config, epochs, trials_wanted, interval = self._settings(search_spec)
        reward_attr = task_config.get("reward_attr", "val_acc")
        stop = search_spec.get("stop")
        threads = localtune.threads_per_trial(search_spec.get("resources_per_trial"))
        configs = [self._trial_config(conf, first=number == 0) for number in range(trials_wanted)]
        count = localtune.worker_count(threads, trials_wanted)
        with localtune.open_trials() as trials:
            # The pool imports the model module and has it check conf first: an error leaves the earlier output alone.
            with localtune.worker_pool(count, threads, conf) as workers:
                work_home = self._fresh_output(conf)
                print("[search] PBA: {} trials, {} at a time, {} epochs, exploit every {} iterations; output in {}"
                      .format(trials_wanted, count, epochs, interval, work_home), flush=True)
                for number, config in enumerate(configs):
                    trials.append(localtune.Trial(number, config, workers[number % count], work_home))
                localtune.run_commands(self._queues(trials, lambda t: [("build", t.number, t.config)]),
                                       lambda command, answer: None)
                while True:
                    active = [trial for trial in trials if not trial.stopped]
                    if not active:
                        break
                    self._run_round(active, interval, stop, reward_attr, epochs)
                    active = [trial for trial in active if not trial.stopped]
                    if len(active) >= 2:
                        self._exploit(active, work_home, reward_attr)
        if not any(trial.log for trial in trials):
            # result_export chooses among the trials that exploited.
            raise RuntimeError("no trial exploited another before the trials stopped (early stopping?), so the "
                               "search found no policy; run more epochs or stop later")

    @staticmethod
    def _queues(trials, commands):
        queues = {}
        for trial in trials:
            queues.setdefault(trial.worker, []).extend(commands(trial))
        return queues

    @staticmethod
    def _trial_config(conf, first):
        """A trial's own copy of conf; every trial but the first draws its initial policy afresh."""
        config = copy.deepcopy(conf)
        if not first:
            space = config["search_space"]
            drawn = _policykit().automl_proto_analyze(copy.deepcopy(space), "ray")
            space["hp_policy"] = drawn["hp_policy"]
            space["hp_policy_index"] = drawn["hp_policy_index"]
        return config

    def _run_round(self, active, interval, stop, reward_attr, epochs):
        """Each active trial trains up to interval iterations or until it stops; workers run in parallel."""
        def step(trial):
            return lambda: None if trial.stopped else ("step", trial.number)

        by_number = {trial.number: trial for trial in active}

        def handle(command, metrics):
            localtune.record_result(by_number[command[1]], metrics, stop, reward_attr, epochs)

        localtune.run_commands(self._queues(active, lambda t: [step(t)] * interval), handle)

    def _exploit(self, active, work_home, reward_attr):
        """Each bottom-quartile trial copies the state and policy of a top-quartile trial, then explores the policy."""
        # Shuffled first, so that equal rewards do not always put the same trials at the bottom.
        ranked = sorted(random.sample(active, len(active)), key=lambda trial: _reward(trial, reward_attr))
        size = min(int(math.ceil(len(ranked) * 0.25)), len(ranked) // 2)
        top = ranked[len(ranked) - size:]
        for target in ranked[:size]:
            source = random.choice(top)
            state = source.worker.call("get_state", source.number)
            new_config = copy.deepcopy(source.config)
            self._explore(new_config["search_space"])
            target.worker.call("set_state", target.number, state, new_config["search_space"]["hp_policy"])
            record = [target.name, source.name, target.iteration, source.iteration, source.config, new_config]
            target.log = source.log + [record]
            localtune.write_text_atomic(localtune.policy_log_path(work_home, target.number),
                                        "".join(localtune.json_line(line) for line in target.log))
            target.config = new_config
            target.iteration = source.iteration
            print("[search] trial {} ({} {}) copies trial {} ({} {}) at iteration {}, then explores; its policy now: {}"
                  .format(target.name, reward_attr, _shown(target, reward_attr), source.name, reward_attr,
                          _shown(source, reward_attr), source.iteration,
                          _policy_text(new_config["search_space"])), flush=True)

    @staticmethod
    def _explore(space):
        """Perturb space's policy in place: resample a value with probability 0.2, else step it by one."""
        lists = _value_lists(space)
        policy, index = list(space["hp_policy"]), list(space["hp_policy_index"])
        for position, values in enumerate(lists):
            if random.random() < 0.2:
                index[position] = random.randrange(len(values))
            else:
                index[position] = min(max(index[position] + random.choice((-1, 1)), 0), len(values) - 1)
            policy[position] = values[index[position]]
        space["hp_policy"], space["hp_policy_index"] = policy, index

    def result_export(self, conf):
        """Trace the trials' rewards, choose the best trial, save and return its policy document."""
        task_config, settings = _task(conf)
        work_home = localtune.experiment_dir(conf)
        reward_attr = task_config.get("reward_attr", "val_acc")
        epochs = int(settings["epochs"])
        policykit = _policykit()
        policykit.trace_trial_sched(work_home, localtune.TRIAL_PREFIX, reward_attr, epochs)
        log_path, number = policykit.get_best_policy(work_home, localtune.TRIAL_PREFIX, reward_attr, epochs)
        document = policykit.pba_convert_user_policy(number, log_path, epochs, task_config["task_type"])
        return self._save(conf, document)


def _reward(trial, reward_attr):
    value = (trial.last or {}).get(reward_attr)
    return value if isinstance(value, (int, float)) and value == value else -math.inf


def _shown(trial, reward_attr):
    """The trial's last reward as its progress line shows it."""
    value = (trial.last or {}).get(reward_attr)
    return "{:.4f}".format(value) if isinstance(value, (int, float)) else repr(value)


def _policy_text(space):
    """"Rotate probability 0.3 magnitude 0.2, Cutout ...": the flat policy named, two values per operator."""
    policy = [float(value) for value in space["hp_policy"]]
    return ", ".join("{} probability {} magnitude {}".format(name, policy[2 * k], policy[2 * k + 1])
                     for k, name in enumerate(space["operators"]))


class FastAA(_SearchAlgorithm):
    """FastAA search, run on this machine."""

    defaults = {"num_samples": 32, "num_policy": 5, "sub_policy_length": 2}

    def _settings(self, search_spec):
        """conf, its task section, the epoch count and the candidate, kept and sub-policy counts, checked."""
        conf, task_config, epochs = self._checked(search_spec)
        space = conf["search_space"]
        candidates, keep, length = self._integers("num_samples", "num_policy", "sub_policy_length")
        if not 1 <= keep <= candidates or not 1 <= length <= len(space["operator_space"]):
            raise ValueError("FastAA needs num_samples >= num_policy >= 1 and sub_policy_length from 1 to the number "
                             "of operators ({}), got {}, {}, {}".format(len(space["operator_space"]), candidates,
                                                                       keep, length))
        localtune.check_population("FastAA", candidates, "candidate sub-policies")
        return conf, task_config, epochs, candidates, keep, length

    def ray_fit(self, search_spec):
        """Train the model once without augmentation, then score random sub-policies with it."""
        conf, task_config, epochs, candidates, keep, length = self._settings(search_spec)
        space = conf["search_space"]
        reward_attr = task_config.get("reward_attr", "val_acc")
        stop = search_spec.get("stop")
        threads = localtune.threads_per_trial(search_spec.get("resources_per_trial"))
        config = copy.deepcopy(conf)
        config["search_space"]["hp_policy"] = [0.0] * len(config["search_space"]["hp_policy"])
        count = localtune.worker_count(threads, candidates)
        sub_policies = [self._draw(space, length) for _ in range(candidates)]
        scores = [None] * candidates
        with localtune.open_trials() as trials:
            # The pool imports the model module and has it check conf first: an error leaves the earlier output alone.
            with localtune.worker_pool(count, threads, conf) as workers:
                work_home = self._fresh_output(conf)
                print("[search] FastAA: one training of {} epochs, then {} candidate sub-policies on {} workers; "
                      "output in {}".format(epochs, candidates, count, work_home), flush=True)
                trial = localtune.Trial(0, config, workers[0], work_home)
                trials.append(trial)
                trial.worker.call("build", 0, config)
                while not trial.stopped:
                    localtune.record_result(trial, trial.worker.call("step", 0), stop, reward_attr, epochs)
                state = trial.worker.call("get_state", 0)
                queues = {worker: [("build", 0, config), ("set_state", 0, state, config["search_space"]["hp_policy"])]
                          for worker in workers[1:]}
                for number, sub_policy in enumerate(sub_policies):
                    worker = workers[number % count]
                    queues.setdefault(worker, []).append(
                        ("evaluate", 0, {"operators": list(space["operators"]), "schedule": [sub_policy]}, number))

                def handle(command, answer):
                    if command[0] == "evaluate":
                        scores[command[3]] = float(answer)

                localtune.run_commands(queues, handle)
        ranked = sorted(range(candidates), key=lambda number: -scores[number])[:keep]
        best = [sub_policies[number] for number in ranked]
        for number in ranked:
            print("[search] sub-policy {} scores {:.4f}".format(sub_policies[number], scores[number]), flush=True)
        localtune.write_text_atomic(os.path.join(work_home, FASTAA_CANDIDATES), json.dumps(
            {"operators": list(space["operators"]), "sub_policies": best, "scores": [scores[n] for n in ranked]}))

    @staticmethod
    def _draw(space, length):
        """A random sub-policy: length operators, each at a probability and magnitude from its value lists."""
        entries = space["operator_space"]
        chosen = random.sample(range(len(entries)), length)
        return [[entries[i]["name"], float(random.choice(entries[i]["prob"]["value"])),
                 float(random.choice(entries[i]["magtitude"]["value"]))] for i in chosen]

    def result_export(self, conf):
        """The FastAA policy document of the run's best sub-policies, saved in the workspace."""
        task_config, _ = _task(conf)
        path = os.path.join(localtune.experiment_dir(conf), FASTAA_CANDIDATES)
        with open(path, encoding="utf-8") as found:
            result = json.load(found)
        document = _policykit().fastaa_convert_user_policy(result["operators"], result["sub_policies"],
                                                        task_config["task_type"])
        return self._save(conf, document)
