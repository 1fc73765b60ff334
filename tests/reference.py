"""Plain-Python references of our operations, written the straightforward way.

The tests compare the extension modules with these, and the benchmarks time
the modules against them; each operation has one reference, here. The tests
import this module as `reference` (pytest puts tests/ on sys.path, as tests/
is no package); the benchmarks add tests/ to sys.path themselves.

Libraries outside the standard library are imported by the functions that use
them: a benchmark process that loaded pandas and numpy for nothing would time
our side slower too, as the collector then walks their objects as well.
"""

import argparse
import collections
import copy
import glob
import json
import os
import random
import re
import xml.etree.ElementTree as ET


# ---- confguard ---------------------------------------------------------------

def merge(source, destination):
    """Merges source into destination recursively, the source's leaves winning."""
    for key, value in source.items():
        if isinstance(value, dict):
            node = destination.setdefault(key, {})
            merge(value, node)
        else:
            destination[key] = value
    return destination


# ---- sample and labelprep: list reading and writing --------------------------

def parse_csv(data_list, sep, names=None, img_suffix=""):
    """The list reader: each line stripped and split at the first sep into a two-column frame."""
    import pandas as pd

    if names is None:
        names = ["FileName", "class"]
    assert len(names) == 2
    with open(data_list) as f:
        lines = f.readlines()
    data = {}
    for line in lines:
        parts = line.strip().split(sep, 1)
        name = parts[0]
        if not os.path.splitext(name)[1]:
            name += img_suffix
        data.setdefault(names[0], []).append(name)
        data.setdefault(names[1], []).append(parts[1])
    return pd.DataFrame.from_dict(data)


def write_sampled_list(df, path):
    """A sampled list as the data frame's own writer puts it."""
    df.to_csv(path, sep=" ", index=False, header=False)


# ---- tagscore ----------------------------------------------------------------

def voc_ap(rec, prec, use_07_metric=False):
    """Average precision of one curve, operation by operation as numpy does it."""
    import numpy as np

    if use_07_metric:
        ap = 0.0
        for t in np.arange(0.0, 1.1, 0.1):
            p = 0 if np.sum(rec >= t) == 0 else np.max(prec[rec >= t])
            ap = ap + p / 11.0
        return ap
    mrec = np.concatenate(([0.0], rec, [1.0]))
    mpre = np.concatenate(([0.0], prec, [0.0]))
    for i in range(mpre.size - 1, 0, -1):
        mpre[i - 1] = np.maximum(mpre[i - 1], mpre[i])
    i = np.where(mrec[1:] != mrec[:-1])[0]
    return np.sum((mrec[i + 1] - mrec[i]) * mpre[i + 1])


def precision_recall_curve(y_true, y_score, distinct_threshold=True):
    """(recall, precision) of one class, one threshold per distinct score or per sample."""
    import numpy as np

    eps = np.finfo(np.float64).eps
    order = np.argsort(y_score, kind="mergesort")[::-1]
    y_score, y_true = y_score[order], y_true[order]
    if distinct_threshold == False:  # noqa: E712 - the equality test is the contract
        tps = np.cumsum(y_true)
        fps = 1 + np.arange(y_score.shape[0]) - tps
    else:
        idx = np.r_[np.where(np.diff(y_score))[0], y_true.size - 1]
        tps = np.cumsum(y_true)[idx]
        fps = 1 + idx - tps
    precision = tps / ((tps + fps) + eps)
    precision[np.isnan(precision)] = 0
    recall = tps / (tps[-1] + eps)
    return recall, precision


def precision_recall_one_class(y_true, y_score, distinct_threshold=True):
    return voc_ap(*precision_recall_curve(y_true, y_score, distinct_threshold))


def map_calculate(y_true, y_score):
    """(mean, per-class array) of the average precision of every column."""
    import numpy as np

    score = np.zeros((y_score.shape[-1],))
    for c in range(y_score.shape[-1]):
        score[c] = precision_recall_one_class(y_true[:, c], y_score[:, c])
    return np.average(score), score


# ---- policykit ---------------------------------------------------------------

DEFAULT_CHOICES = [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1]


def parse_user_policy_schedule(policy, schedule_epoch, multiplier=1):
    """One policy list per epoch: each stretch repeated, stretched by multiplier, the last one padding."""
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


def parse_user_policy(policy, train_epochs=None):
    """The expansion of a PBA document, stored under hp_policy."""
    schedule_epoch = policy["schedule_epoch"]
    multiplier = 1 if train_epochs is None else float(train_epochs) / schedule_epoch
    policy["hp_policy"] = parse_user_policy_schedule(policy, schedule_epoch, multiplier)
    return policy


def automl_proto_analyze(proto, run_mode="ray"):
    """Search-space preparation with a random initial policy (no static or local initialisation)."""
    import numpy as np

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
                        "prob": {"htype": "choice", "value": list(DEFAULT_CHOICES)},
                        "magtitude": {"htype": "choice", "value": list(DEFAULT_CHOICES)}}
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


def pba_policy_document(best, schedule, records, schedule_epoch, task_type="classifier", algo_name="PBA"):
    """The policy document of a population-based search from its parsed log (schedule, records)."""
    conf = records[0].old_config
    task_type = conf["task_config"].get("task_type", task_type)
    operators = conf["search_space"]["operators"]
    stretches, start = [], 0
    for n, p in schedule:
        stretches.append({"start_epoch": start, "end_epoch": start + n - 1, "config": [
            {"name": name, "prob": p[2 * i], "magtitude": p[2 * i + 1]} for i, name in enumerate(operators)]})
        start += n
    return json.dumps({"plimso_mode": algo_name, "schedule": stretches, "operators": operators,
                       "schedule_epoch": schedule_epoch, "best_trial_num": best, "task_type": task_type},
                      indent=4, ensure_ascii=False)


def fastaa_policy_document(operators, user_policy, task_type="classifier", algo_name="FastAA"):
    return json.dumps({"plimso_mode": algo_name, "schedule": user_policy, "operators": operators,
                       "task_type": task_type}, indent=4, ensure_ascii=False)


def calculate_show_scheduler(policy, operators_repeat=2):
    """The display policy: epoch-weighted mean, folded over the repeats, probabilities rounded."""
    import numpy as np

    rows, total = [], 0
    for n, p in policy:
        total += n
        rows.append(np.array(p) * n)
    mean = np.sum(rows, axis=0) / total
    block = len(mean) // operators_repeat
    folded = np.mean([mean[r * block:(r + 1) * block] for r in range(operators_repeat)], axis=0)
    return [float(np.round(v, 1)) if j % 2 == 0 else float(int(v)) for j, v in enumerate(folded)]


# ---- vocexport: COCO JSON to VOC XML -----------------------------------------

def base_object(size, name, bbox, offset=0):
    """One VOC object: the box clamped to the image, offset added to every corner."""
    x1, y1, w, h = bbox
    x2, y2 = x1 + w, y1 + h
    box = {"xmin": 0 if 0 > x1 else x1, "ymin": 0 if 0 > y1 else y1,
           "xmax": size["width"] - 1 if size["width"] - 1 < x2 else x2,
           "ymax": size["height"] - 1 if size["height"] - 1 < y2 else y2}
    return {"name": name, "pose": "Unspecified", "truncated": "0", "difficult": "0",
            "bndbox": {k: v + offset for k, v in box.items()}}


def voc_files(image_prefix, data, out_dir, offset=0):
    """(image path, XML path, XML text) of each image with boxes in a COCO document, in image order."""
    import xmltodict

    names = {c["id"]: c["name"] for c in data["categories"]}
    docs = {}
    for im in data["images"]:
        docs[im["id"]] = {"annotation": {
            "filename": im["file_name"], "folder": "VOCCOCO", "segmented": "0",
            "owner": {"name": "unknown"},
            "source": {"database": "The COCO 2017 database", "annotation": "COCO 2017", "image": "unknown"},
            "size": {"width": im["width"], "height": im["height"], "depth": 3}, "object": []}}
    for an in data["annotations"]:
        body = docs[an["image_id"]]["annotation"]
        body["object"].append(base_object(body["size"], names[an["category_id"]], an["bbox"], offset))
    for image_id, doc in docs.items():
        if not doc["annotation"]["object"]:
            continue
        xml_path = os.path.join(out_dir, "{}.xml".format(str(image_id).zfill(12)))
        image_path = os.path.join(image_prefix, doc["annotation"]["filename"])
        yield image_path, xml_path, xmltodict.unparse(doc, full_document=False, pretty=True)


def convert_vocexport(image_prefix, json_path, output_anno_path, output_anno_txt, offset=0):
    """The whole conversion: the XML files, each after its image is found, then the list."""
    with open(json_path) as f:
        data = json.load(f)
    os.makedirs(output_anno_path, exist_ok=True)
    lines = []
    for image_path, xml_path, text in voc_files(image_prefix, data, output_anno_path, offset):
        assert os.path.isfile(image_path), "image path {}is not exist".format(image_path)
        lines.append("{} {}".format(image_path, xml_path))
        with open(xml_path, "w") as f:
            f.write(text)
    print("Write image sets")
    with open(output_anno_txt, "w") as f:
        f.write("\n".join(lines))
    print("OK")


# ---- vocimport: VOC XML to COCO JSON -----------------------------------------

def voc_rows(path, labels):
    """[class index, xmin, ymin, xmax, ymax] of each object of a known class, read with ElementTree."""
    rows = []
    for obj in ET.parse(path).getroot().findall("object"):
        name = obj.find("name").text
        if name not in labels:
            continue
        box = obj.find("bndbox")
        float(obj.find("difficult").text)
        rows.append([labels.index(name)] + [float(box.find(k).text) for k in ("xmin", "ymin", "xmax", "ymax")])
    return rows


def image_size(path):
    """The image library's (width, height), or None when it cannot open the file."""
    from PIL import Image

    try:
        with Image.open(path) as im:
            return im.size
    except Exception:
        return None


def parse_xml(input_txt, image_prefix, labels, first_id=0):
    """(records, skip messages) of an image/XML list; annotation ids count on from first_id."""
    from PIL import Image

    images, annotations, mark, old_prefix, count, anno_id = [], [], set(), None, 0, first_id
    skipped = []
    with open(input_txt) as f:
        lines = f.readlines()
    for line in lines:
        img_path, xml_path = line.strip("\n").split(" ")
        file_name = img_path.split("/")[-1]
        if not old_prefix:
            old_prefix = "/".join(img_path.split("/")[:-1])
        try:
            img = Image.open(os.path.join(image_prefix, img_path))
        except Exception:
            skipped.append("open image:{} fail, skip...".format(os.path.join(image_prefix, img_path)))
            continue
        try:
            image_id = int(float(file_name.split(".")[0]))
        except Exception:
            image_id = count
        count += 1
        width, height = img.size
        img.close()
        if file_name not in mark:
            mark.add(file_name)
            images.append({"file_name": img_path, "id": image_id, "width": width, "height": height})
        for row in voc_rows(os.path.join(image_prefix, xml_path), labels):
            annotations.append({"image_id": image_id, "bbox": [row[1], row[2], row[3] - row[1], row[4] - row[2]],
                                "category_id": row[0], "id": anno_id, "area": 1.1, "iscrowd": 0,
                                "segmentation": None})
            anno_id += 1
    return {"images": images, "annotations": annotations, "old_prefix": old_prefix, "count": count}, skipped


def coco_document(input_txt, label_txt, image_prefix, first_id=0):
    """The COCO document of an image/XML list and a class list (line 0 the background)."""
    with open(label_txt) as f:
        labels = [line.strip() for line in f]
    parsed, _ = parse_xml(input_txt, image_prefix, labels, first_id)
    return {"info": "info", "licenses": "merrowin", "image_nums": parsed["count"], "images": parsed["images"],
            "annotations": parsed["annotations"],
            "categories": [{"id": i, "name": n} for i, n in enumerate(labels) if i > 0]}


def begin(input_txt, label_txt, output_json, image_prefix, first_id=0):
    """The whole conversion: the COCO document written to output_json, its directory made."""
    doc = coco_document(input_txt, label_txt, image_prefix, first_id)
    os.makedirs(os.path.dirname(output_json), exist_ok=True)
    with open(output_json, "w") as f:
        json.dump(doc, f)


# ---- tailrelay ---------------------------------------------------------------

def relay_parser():
    """The relay's command line, as the interpreter's argparse reads it."""
    parser = argparse.ArgumentParser(prog="data log output job")
    parser.add_argument("-tid", "--task_id", type=int, default=0, help="task_id")
    parser.add_argument("--sleep_time", type=int, default=10, help="sleep_time")
    parser.add_argument("-ec", "--extra_conf_path", default=None, help="extra json conf path")
    return parser


# ---- policykit: lineage reward tracing ---------------------------------------

def trial_number(path, work_home):
    """The first run of digits in path relative to work_home, as an int."""
    return int(re.findall(r"\d+", os.path.relpath(path, work_home or os.curdir))[0])


def read_trial_details(work_home, cls_prefix="RayModel", reward_attr="val_acc"):
    """{trial number: {iteration: [reward records]}}, files in glob order."""
    trial_details = {}
    pattern = os.path.join(glob.escape(work_home), glob.escape("{}".format(cls_prefix)) + "_*/result.json")
    for path in glob.glob(pattern):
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
    import pandas as pd

    trial_details = read_trial_details(work_home, cls_prefix, reward_attr)
    for number in trial_details:
        log = os.path.join(work_home, "pbt_policy_%05d.txt" % number)
        if not os.path.isfile(log):
            continue
        _, records = parse_log(log, schedule_epoch)
        trace = walk_lineage(trial_details, records, reward_attr, schedule_epoch)
        pd.DataFrame(trace).to_csv(os.path.join(work_home, "pbt_{}_result_trace.csv".format(number)), index=False)

# ---------------------------------------------------------------------------
# pixelops: the cutout and rotation operations and their two transforms
# ---------------------------------------------------------------------------





def dropout_holes(image_array, min_holes, max_holes, min_height, max_height, min_width, max_width):
    """The holes of a coarse dropout, drawn from the random module in the
    transform's order (count, then per hole height, width, top, left); a hole
    larger than the image is cut to it."""
    height, width = image_array.shape[:2]
    holes = []
    for _ in range(random.randint(min_holes, max_holes)):
        hole_height = min(max(random.randint(min_height, max_height), 0), height)
        hole_width = min(max(random.randint(min_width, max_width), 0), width)
        top = random.randint(0, height - hole_height)
        left = random.randint(0, width - hole_width)
        holes.append((left, top, left + hole_width, top + hole_height))
    return holes


def dropout_fill(image_array, fill_value, holes):
    """A copy of the array with every hole set to fill_value."""
    out = image_array.copy()
    for x1, y1, x2, y2 in holes:
        out[y1:y2, x1:x2] = fill_value
    return out


def rotate_array(image_array, angle, border_mode=4, value=None):
    """The array rotated by angle degrees about its centre, bilinear, same size
    (border_mode 4 is OpenCV's BORDER_REFLECT_101)."""
    import cv2

    height, width = image_array.shape[:2]
    matrix = cv2.getRotationMatrix2D(((width - 1) / 2, (height - 1) / 2), angle, 1.0)
    return cv2.warpAffine(image_array, matrix, (width, height), flags=cv2.INTER_LINEAR,
                          borderMode=border_mode, borderValue=value)


def to_rgb(result):
    """An array result as an RGB image, as the operations end."""
    import numpy as np
    from PIL import Image

    if isinstance(result, np.ndarray):
        return Image.fromarray(np.uint8(result)).convert("RGB")
    return result


def cutout(image, level, replace=(128, 128, 128), int_parameter=None):
    """The cutout operation: one or two holes of the level's size, filled with
    replace[0]; int_parameter is aug_utils' unless given."""
    import numpy as np

    from vexmora.plimso.transform.ops import aug_utils

    int_parameter = int_parameter or aug_utils.int_parameter
    fill_value = replace[0]
    width, height = image.size
    hole_height = int_parameter(level, max(int(height * 0.25), 16))
    hole_width = int_parameter(level, max(int(width * 0.25), 16))
    if hole_height <= 0 or hole_width <= 0:
        return image
    array = np.asarray(image)
    holes = dropout_holes(array, 1, 2, hole_height, hole_height, hole_width, hole_width)
    return to_rgb(dropout_fill(array, fill_value, holes))


def rotate(image, level, replace=(128, 128, 128), int_parameter=None):
    """The rotation operation: the level's angle, negated when the draw is above
    0.5, the uncovered corners in replace; int_parameter is aug_utils' unless given."""
    import cv2
    import numpy as np
    from PIL import Image

    from vexmora.plimso.transform.ops import aug_utils

    int_parameter = int_parameter or aug_utils.int_parameter
    array = np.asarray(image) if isinstance(image, Image.Image) else image
    angle = int_parameter(level, 30)
    if random.random() > 0.5:
        angle = -angle
    return to_rgb(rotate_array(array, angle, cv2.BORDER_CONSTANT, replace))

# --------------------------------------------------------------- end pixelops


# ---- imagefeed: the image cache and the policy engine --------------------------

def beyond_pixel_limit(path):
    """Whether Pillow's open, which reads the header only, refuses the file
    for its pixel count (a decompression bomb), its limit read now."""
    from PIL import Image

    try:
        Image.open(path).close()
    except (Image.DecompressionBombError, Image.DecompressionBombWarning):
        return True
    except Exception:
        pass
    return False


def fill_image_cache(paths, scale_size=256):
    """The image cache filled one image after the other: Pillow (open, RGB,
    resize to a square), else OpenCV within Pillow's pixel limit, else no
    entry; each failure printed."""
    import cv2
    from PIL import Image

    cache = {}
    for path in paths:
        try:
            cache[path] = Image.open(path).convert("RGB").resize((scale_size, scale_size))
        except Exception:
            print("img_path:{} can not by PILloaded".format(path))
            try:
                if beyond_pixel_limit(path):
                    raise ValueError("beyond Pillow's pixel limit")
                img = cv2.imread(path, cv2.IMREAD_COLOR)
                img = cv2.cvtColor(img, cv2.COLOR_BGR2RGB)
                img = cv2.resize(img, (scale_size, scale_size))
                cache[path] = Image.fromarray(img)
            except Exception:
                print("img_path:{} can not by cv2 loaded".format(path))
    return cache


class PolicyEngine(object):
    """The policy engine written plainly, for a prepared search space (its
    operators and flat hp_policy): each operation, in order, applied when a
    random.random() draw is below its probability, at its magnitude x 10 as
    the level, with the numpy/OpenCV operations above; the result as an array."""

    def __init__(self, operators, hp_policy):
        self.operators = list(operators)
        self.hp_policy = list(hp_policy)

    @classmethod
    def create(cls, policy, stage="search", train_epochs=None):
        return cls(policy["operators"], policy["hp_policy"])

    def set_epoch(self, epoch):
        pass

    def reset_policy(self, new_hparams):
        self.hp_policy = list(new_hparams)

    def apply(self, img):
        import numpy as np

        operations = {"Cutout": cutout, "Rotate": rotate}
        for i, name in enumerate(self.operators):
            if random.random() < self.hp_policy[2 * i]:
                img = operations[name](img, self.hp_policy[2 * i + 1] * 10)
        if img.mode != "RGB":
            img = img.convert("RGB")
        return np.asarray(img)


def pba_steps(transform, img):
    """A PbaAugment's call as its steps, one after the other: pre_transform (when
    set), the engine's apply, the cast to 8 bits, post_transform."""
    import numpy as np

    if transform.pre_transform:
        img = transform.pre_transform(img)
    arr = transform.plimso_transform.apply(img).astype(np.uint8)
    return transform.post_transform(arr)

# -------------------------------------------------------------- end imagefeed
