"""A small policy search on this machine, from data to policy document.

Draws a dataset of shapes, runs a population-based search over it through
PlimsoExperiment.create(...).search() and prints the best policy document,
then how long the search took, how many trial iterations it ran per minute
and which share of an iteration went to loading data.

Run it with `make demo`; `make demo DEMO_ARGS="--trials 2 --epochs 4"`
changes the run. While it runs, a second terminal can follow the first trial
with the log relay (the command is printed at the start). `make demo` first
runs this script with --prepare, before it builds anything: that clears the
previous run's results and writes the relay's settings with the standard
library alone, so that a relay started at any time follows the new run.
"""

import argparse
import glob
import json
import os
import shutil
import sys
import time

MODEL = "ModelClassiferKovrin"


def arguments():
    parser = argparse.ArgumentParser(description="Run a small population-based policy search on drawn shapes.")
    parser.add_argument("--root", default="demo-run", help="scratch folder for the data and the search (demo-run)")
    parser.add_argument("--trials", type=int, default=4, help="trials of the population (4)")
    parser.add_argument("--epochs", type=int, default=10, help="training epochs of each trial (10)")
    parser.add_argument("--interval", type=int, default=2, help="iterations between exploit steps (2)")
    parser.add_argument("--cpu", type=int, default=1, help="processors of one trial (1)")
    parser.add_argument("--prepare", action="store_true",
                        help="only clear the previous run's results and write the relay's settings")
    return parser.parse_args()


def prepare(root, workspace, epochs):
    """Clears the previous run's trials and writes the relay's settings; needs nothing but the standard library."""
    # A relay started at once must not find the trials of an earlier demo.
    shutil.rmtree(os.path.join(workspace, "kovrin-job-0-0"), ignore_errors=True)
    os.makedirs(root, exist_ok=True)
    relay = os.path.join(root, "relay.json")
    with open(relay, "w", encoding="utf-8") as out:
        json.dump({"cache_path": workspace, "model_name": MODEL, "epochs": epochs}, out)
    print("follow the first trial with: .venv/bin/plimso-tailrelay --sleep_time 1 -ec {}".format(relay), flush=True)


def summary(workspace, seconds):
    """Iterations per minute and the data-loading share, from the trials' result files."""
    lines = []
    for path in glob.glob(os.path.join(workspace, "kovrin-job-0-0", MODEL, "Trainable_*", "result.json")):
        with open(path, encoding="utf-8") as results:
            lines.extend(json.loads(line) for line in results)
    data = sum(line.get("data_time_s", 0.0) for line in lines)
    total = sum(line["time_this_iter_s"] for line in lines)
    print("search wall time: {:.1f} s; {} trial iterations, {:.1f} per minute".format(
        seconds, len(lines), len(lines) * 60.0 / seconds))
    if total:
        print("data loading: {:.1%} of the iterations' time ({:.1f} s of {:.1f} s)".format(data / total, data, total))


def main():
    options = arguments()
    root = os.path.abspath(options.root)
    data = os.path.join(root, "data")
    workspace = os.path.join(root, "workspace")
    prepare(root, workspace, options.epochs)
    if options.prepare:
        return

    from make_shapes import make_shapes
    from vexmora.plimso.experiment.experiment import PlimsoExperiment

    make_shapes(data)
    print("dataset of drawn shapes in {}".format(data))

    experiment = PlimsoExperiment.create(
        {"algo_name": "PBA", "algo_param": {"num_samples": options.trials, "perturbation_interval": options.interval}},
        {"workspace": workspace, "task_type": "classifier",
         "classifier": {"epochs": options.epochs, "input_size": 64, "batch_size": 32}},
        {"cpu": options.cpu, "gpu": 0},
        {"train_img_prefix": data, "val_img_prefix": data,
         "train_ann_file": os.path.join(data, "train.txt"), "val_ann_file": os.path.join(data, "val.txt"),
         "label_list": os.path.join(data, "labels.txt"), "delimiter": " "},
        search_space={"operator_space": ["Rotate", "Cutout"]})
    start = time.monotonic()
    document = experiment.search()
    seconds = time.monotonic() - start
    print("best policy document ({}):".format(os.path.join(workspace, "plimso_config.json")))
    print(document)
    summary(workspace, seconds)


if __name__ == "__main__":
    sys.exit(main())
