"""Every Python snippet of README.md runs as written, one after the other in one
namespace, from a folder that holds a small copy of the demo's data in
demo-run/data, as a reader who ran `make demo` runs them from the project's folder."""

import glob
import json
import pathlib
import re
import shutil

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


def readme_snippets():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    return re.findall(r"^```python\n(.*?)^```$", text, flags=re.MULTILINE | re.DOTALL)


def test_every_python_snippet_of_the_readme_runs_as_written(shapes, tmp_path, monkeypatch):
    shutil.copytree(shapes, tmp_path / "demo-run" / "data")
    monkeypatch.chdir(tmp_path)
    snippets = readme_snippets()
    assert len(snippets) >= 7
    namespace = {}
    for number, snippet in enumerate(snippets, start=1):
        try:
            exec(compile(snippet, "README.md, python snippet {}".format(number), "exec"), namespace)
        except Exception as error:
            pytest.fail("README.md's python snippet {} fails: {!r}\n{}".format(number, error, snippet))

    # What the text around the snippets says of their results.
    workspace = tmp_path / "runs" / "ws"
    assert json.loads(namespace["result"]) == json.loads((workspace / "plimso_config.json").read_text())
    work_home = workspace / "kovrin-job-0-0" / "ModelClassiferKovrin"
    assert (work_home / "plimso_config.json").is_file()
    assert glob.glob(str(work_home / "pbt_*_result_trace.csv"))
    first_result = next(work_home.glob("Trainable_*/result.json")).read_text().splitlines()[0]
    assert '"sample_max_num": Infinity' in first_result
    assert namespace["mAP"] == pytest.approx(1.0)
    assert namespace["image"].mode == "RGB"
