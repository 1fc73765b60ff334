"""List reading and sampled-list writing against straightforward Python.

Reading: sample._parse_csv on a 1,000,000-line list against the same reading
rule written in Python, building the same frame. Writing: labelprep_converter
writing two 1,000,000-row sampled lists (its list reader replaced by one that
hands back a ready frame) against DataFrame.to_csv writing the same two files.
"""

import os
import random
import tempfile

import pandas as pd

from harness import measure  # first: it puts tests/, with the references, on sys.path
import reference
from vexmora.plimso.data import labelprep, sample

N = 1_000_000

tmp = tempfile.mkdtemp(prefix="bench_sample_")
# A single-label list of 1,000 classes, a third of the names without extension.
rng = random.Random(7)
list_path = os.path.join(tmp, "train.txt")
with open(list_path, "w") as f:
    for i in range(N):
        name = f"images/n{rng.randrange(10**8):08d}/img_{i:07d}" + (".jpg" if i % 3 else "")
        label = str(rng.randrange(1000))
        f.write(f"{name} {label}\n")

expected = reference.parse_csv(list_path, " ", img_suffix=".jpg")
pd.testing.assert_frame_equal(sample._parse_csv(list_path, " ", img_suffix=".jpg"), expected)
measure(f"_parse_csv, {N:,} lines",
        lambda: sample._parse_csv(list_path, " ", img_suffix=".jpg"),
        lambda: reference.parse_csv(list_path, " ", img_suffix=".jpg"))

# A multi-label list: label texts that rarely repeat.
multi_path = os.path.join(tmp, "multi.txt")
with open(multi_path, "w") as f:
    for i in range(N):
        labels = ",".join(str(c) for c in sorted(rng.sample(range(80), rng.randrange(1, 4))))
        f.write(f"images/n{rng.randrange(10**8):08d}/img_{i:07d}.jpg {labels}\n")
pd.testing.assert_frame_equal(sample._parse_csv(multi_path, " "), reference.parse_csv(multi_path, " "))
measure(f"_parse_csv, {N:,} multi-label lines",
        lambda: sample._parse_csv(multi_path, " "), lambda: reference.parse_csv(multi_path, " "))

# A sampled list: rows in random order, a few names with a tab (a classification
# list refuses names that would need quoting: the trials could not read them).
frame = expected.sample(frac=1.0, random_state=3)
frame.iloc[::1000, 0] = frame.iloc[::1000, 0] + "\tcopy"
ours_dir, ref_dir = os.path.join(tmp, "ours"), os.path.join(tmp, "ref")
os.mkdir(ours_dir)
os.mkdir(ref_dir)
labelprep._parse_csv = lambda *args, **kwargs: frame


def ours():
    config = {"train_ann_file": "t", "val_ann_file": "v", "delimiter": " ", "anno_type": "txt",
              "sample": None, "classifier_type": "single_label", "label_list": "l",
              "train_img_prefix": ".", "val_img_prefix": "."}
    labelprep.labelprep_converter(ours_dir, config)


def write_reference():
    for name in ("sample_train.txt", "sample_val.txt"):
        reference.write_sampled_list(frame, os.path.join(ref_dir, name))


ours()
write_reference()
for name in ("sample_train.txt", "sample_val.txt"):
    with open(os.path.join(ours_dir, name), "rb") as a, open(os.path.join(ref_dir, name), "rb") as b:
        assert a.read() == b.read(), name
measure(f"writing two sampled lists of {N:,} rows", ours, write_reference, rounds=5)
