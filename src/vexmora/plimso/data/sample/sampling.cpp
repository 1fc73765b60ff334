// The samplers of the sample module: they decide on Python numbers (whatever
// type the caller's policy holds) and leave the frame work to pandas and the
// split to the module's `train_test_split`.

#include "vexmora/plimso/data/sample/sample.hpp"

namespace plimso::sample {

namespace {

// Reads the module's train_test_split at call time, so a replaced one is used, and passes stratify
// only when given, leaving the split's own default otherwise; item 0 of the result is the kept
// part.
py::object first_part_of_split(py::object frame, py::object train_size, py::object stratify = py::none()) {
    py::object split = globals.get("train_test_split");
    py::object parts = stratify.is_none() ? split(frame, py::arg("train_size") = train_size)
                                          : split(frame, py::arg("train_size") = train_size,
                                                  py::arg("stratify") = stratify);
    return ph::item(parts, py::int_(0));
}


// The comparison runs in Python, so any numeric type works; a ratio that compares false against 1,
// such as NaN, raises as well.
void assert_ratio_at_most_one(const py::object& sample_ratio) {
    if (!(sample_ratio <= py::int_(1))) ph::raise_assertion();
}

py::object random_sample(py::object df, py::object sample_ratio, py::object sample_min_num,
                         py::object sample_max_num) {
    assert_ratio_at_most_one(sample_ratio);
    py::int_ train_num(py::len(df));
    // The product is truncated toward zero. For example, 2000 rows at 0.1 give 200; the minimum
    // 100 leaves it and the maximum 300 keeps it, so sampel_ratio is 0.1.
    py::object sample_num = py::int_(train_num * sample_ratio);
    // The minimum is applied before the maximum, so when the minimum exceeds the maximum, the
    // maximum wins.
    if (sample_min_num > sample_num) sample_num = sample_min_num;
    if (sample_max_num < sample_num) sample_num = sample_max_num;
    // For example, a frame of 50 rows gives 5, which the minimum raises to 100; the ratio is then
    // 2.0 and the else branch returns the whole frame with the ratio logged as 1.
    py::object sampel_ratio = sample_num / py::float_(train_num);

    py::object sample_train;
    if (sampel_ratio < py::float_(1.0)) {
        sample_train = first_part_of_split(df, sampel_ratio);
    } else {
        sample_train = df;
        sampel_ratio = py::int_(1);
    }
    globals.log("info", py::str("sample_num:{}, train_num:{}, sampel_ratio:{}")
                 .format(py::len(sample_train), train_num, sampel_ratio));
    return sample_train;
}

py::object single_label_stratify_sample(py::object df, py::object sample_max_num,
                                        py::object sample_nmu_each_class, py::object sample_ratio) {
    assert_ratio_at_most_one(sample_ratio);
    py::object valid_df = df;
    // The default ratio 0 also takes this branch.
    if (sample_ratio < py::int_(1)) {
        // Classes with one or two rows cannot be split stratified: they drop out.
        py::object classes = df["class"];
        py::object counts = classes.attr("value_counts")();
        // Counts above 2 keep only classes with at least three rows.
        py::object frequent = counts[counts.attr("__gt__")(2)].attr("index");
        py::object keep = classes.attr("isin")(frequent);
        // The mask is applied only when it drops some row; otherwise valid_df stays the caller's
        // df object.
        if (!keep.attr("all")().cast<bool>()) valid_df = df[keep];
    }
    py::object active_num_classes = valid_df["class"].attr("nunique")();
    // For example, 5 classes at 100 each give 500; with 3000 rows that stays 500, and the maximum
    // 1000 keeps it.
    py::object sample_num = active_num_classes * sample_nmu_each_class;
    py::int_ train_num(py::len(valid_df));
    if (!(sample_num < train_num)) sample_num = train_num;
    if (sample_max_num < sample_num) sample_num = sample_max_num;

    // When every row was dropped, the original df is returned, small classes included.
    if (train_num.equal(py::int_(0))) {
        globals.log("info", py::str("sample_num:{}, train_num:{}").format(train_num, train_num));
        return df;
    }
    // A ratio of 0 means "derive it": in the example above, 500 / 3000 gives about 0.167.
    if (sample_ratio.equal(py::int_(0))) sample_ratio = sample_num / py::float_(train_num);

    py::object sample_train = sample_ratio < py::float_(1.0)
                                  ? first_part_of_split(valid_df, sample_ratio, valid_df["class"])
                                  : valid_df;
    globals.log("info", py::str("sample_num:{}, train_num:{}, sample_ratio:{}")
                 .format(py::len(sample_train), train_num, sample_ratio));
    return sample_train;
}

// Both samplers are read from the module at call time, so replacements are seen. The single-label
// one gets the ratio as a keyword because its positional order differs.
py::object stratify_sample(py::object df, py::object sample_ratio, py::object sample_min_num,
                           py::object sample_max_num, py::object sample_nmu_each_class,
                           py::object train_type) {
    if (train_type.equal(py::str("single_label"))) {
        return globals.get("_single_label_stratify_sample")(
            df, sample_max_num, sample_nmu_each_class, py::arg("sample_ratio") = sample_ratio);
    }
    if (train_type.equal(py::str("multi_labels"))) {
        return globals.get("_multi_label_stratify_sample")(df, sample_ratio, sample_min_num,
                                                           sample_max_num);
    }
    // Any other train_type raises AssertionError naming it.
    ph::raise_assertion(py::str("train_type:{} is not exist").format(train_type).cast<std::string>());
}

}  // namespace

void register_sampling(py::module_& m) {
    m.def("random_sample", &random_sample, py::arg("df"), py::arg("sample_ratio") = 0.1,
          py::arg("sample_min_num") = 100, py::arg("sample_max_num") = 300,
          "Return a random subset of df whose size follows from the ratio, then the minimum, "
          "then the maximum (df itself when that is every row).");
    // The same function as random_sample, exposed under the name that stratify_sample dispatches
    // to.
    m.def("_multi_label_stratify_sample", &random_sample, py::arg("df"), py::arg("sample_ratio") = 0.1,
          py::arg("sample_min_num") = 100, py::arg("sample_max_num") = 300,
          "Sample a multi-label list: the same as random_sample.");
    m.def("_single_label_stratify_sample", &single_label_stratify_sample, py::arg("df"),
          py::arg("sample_max_num") = 1000, py::arg("sample_nmu_each_class") = 100,
          py::arg("sample_ratio") = 0,
          "Return a subset of df stratified by its 'class' column; below a ratio of 1 classes "
          "with at most two rows are left out.");
    // sample_min_num reaches only the multi-label sampler, and this maximum of 1000 overrides
    // random_sample's own default of 300 there.
    m.def("stratify_sample", &stratify_sample, py::arg("df"), py::arg("sample_ratio") = 0.1,
          py::arg("sample_min_num") = 100, py::arg("sample_max_num") = 1000,
          py::arg("sample_nmu_each_class") = 100, py::arg("train_type") = "single_label",
          "Sample df by train_type: 'single_label' (stratified) or 'multi_labels' (random).");
}

}  // namespace plimso::sample
