"""The stop criterion of a tuning run, this package's own implementation of its interface.

A deployment on a cluster installs its own stop criterion at this import
path, built by tunedrive with the same keywords and called by the tuning
framework.

A runner calls the stopper with each result record of a trial, in the order
the trial reports them; the stopper answers whether that trial stops.
"""


class CustomStopper:
    """Stops a trial after `epochs` training iterations and, with early
    stopping, once `reward_attr` has not risen above the best value seen
    (starting from `baseline`) by at least `min_delta` for `patience`
    consecutive iterations.

    A result record is a map holding `training_iteration` (counted from 1)
    and, with early stopping, the value under `reward_attr`.
    """

    def __init__(self, *, use_early_stopping=False, epochs, reward_attr=None, baseline=0.1, patience=30,
                 min_delta=0.001):
        if use_early_stopping and reward_attr is None:
            raise TypeError("CustomStopper: early stopping needs reward_attr")
        self.use_early_stopping = use_early_stopping
        self.epochs = epochs
        self.reward_attr = reward_attr
        self.baseline = baseline
        self.patience = patience
        self.min_delta = min_delta
        self._best = {}   # trial id: best reward seen
        self._waited = {}  # trial id: iterations since the last improvement

    def __call__(self, trial_id, result):
        """True when the trial that reported `result` stops."""
        if self.use_early_stopping:
            reward = result[self.reward_attr]
            best = self._best.get(trial_id, self.baseline)
            if reward > best and reward - best >= self.min_delta:
                self._best[trial_id] = reward
                self._waited[trial_id] = 0
            else:
                self._waited[trial_id] = self._waited.get(trial_id, 0) + 1
            if self._waited[trial_id] >= self.patience:
                return True
        return result["training_iteration"] >= self.epochs
