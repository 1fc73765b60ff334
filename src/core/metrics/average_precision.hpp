#pragma once

// Average precision of ranked multi-label scores and its mean over classes.
//
// The arithmetic reproduces, operation by operation, the array-library form
// these metrics are defined by: values are accumulated, promoted and rounded
// in the same element types (a float32 truth column keeps float32 cumulative
// sums and a float32 recall, a float16 one rounds to half precision at every
// step, integers sum in 64 bits), and sums of many terms are added in the
// same pairwise blocks. Results therefore agree to the last bit.
//
// Inputs are strided views of memory owned by the caller; nothing here
// copies a whole matrix or writes to an input. No function throws: failures
// are the core's statuses (core/status.hpp).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/raster/raster.hpp"
#include "core/status.hpp"
#include "core/threads/waiter.hpp"

namespace plimso::core::metrics {

// Checks that two arguments (named name_a and name_b in the message) are
// one-dimensional (ndim 1) and of one length: an invalid status otherwise.
[[nodiscard]] Status check_vector_pair(std::string_view name_a, int ndim_a, std::int64_t length_a,
                                           std::string_view name_b, int ndim_b, std::int64_t length_b);

// A two-dimensional strided view of elements of the core's element types
// (core/raster), read in place: element (r, c) starts at
// data + r * row_stride + c * col_stride (strides in bytes, may be negative).
// `byteswapped` is set when the elements are stored in the other byte order.
struct Matrix {
    const unsigned char* data = nullptr;
    raster::Element element = raster::Element::f64;
    bool byteswapped = false;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::int64_t row_stride = 0;
    std::int64_t col_stride = 0;
};

// A one-dimensional strided view, seen as a matrix of one column.
inline Matrix vector_view(const unsigned char* data, raster::Element element, bool byteswapped,
                          std::int64_t size, std::int64_t stride) {
    return Matrix{data, element, byteswapped, size, 1, stride, 0};
}

// Machine epsilon of double precision (2^-52), added to the precision and
// recall denominators.
inline constexpr double kEps = 0x1p-52;

// What taking the last threshold of a column without samples reports (the
// array library's text for indexing an empty array at -1).
inline constexpr const char* kEmptyColumnMessage = "index -1 is out of bounds for axis 0 with size 0";

// Average precision of one recall/precision curve (column 0 of each view,
// both of the same length): the VOC 2007 11-point form when use_07_metric is
// set, else the area under the interpolated curve. Fails only for want of
// memory.
Result<double> voc_ap(const Matrix& rec, const Matrix& prec, bool use_07_metric);

// The scoring of one pair of element types (defined where it is made).
struct ScoreKernel;

// The per-class average precision (area form) of a pair of matrices, cut
// into tasks of a few adjacent columns that any threads may score in any
// order: each task writes its own slots of the output, and the values do not
// depend on which thread scored them. With distinct thresholds every distinct
// score is a threshold; without, every sample is. score_classes is the
// operation; the tasks are public so that a test can score them in any order.
class ClassScorer {
public:
    // Prepares the scoring of every column of y_true/y_score (the same shape,
    // at least one row when there is a column) into out[0..cols). An empty
    // column is an invalid status with kEmptyColumnMessage; more rows than
    // 2^32 - 1 are invalid too.
    static Result<ClassScorer> make(const Matrix& y_true, const Matrix& y_score, double* out,
                                        bool distinct_threshold);

    ClassScorer(ClassScorer&&) noexcept;
    ClassScorer& operator=(ClassScorer&&) noexcept;
    ~ClassScorer();

    // The number of tasks (0 when there is no column).
    std::size_t tasks() const { return tasks_; }

    // Scores task i; safe to call from several threads at once for different
    // tasks. Fails only for want of memory.
    Status score(std::size_t i) noexcept;

    // Scores every task: short work (a few milliseconds at most) on the
    // calling thread, anything longer on worker threads that waiter waits
    // for, so that a binding's caller can interrupt it.
    Status score_all(threads::Waiter& waiter);

private:
    ClassScorer(std::unique_ptr<ScoreKernel> kernel, std::size_t tasks, std::size_t elements);

    // How many threads are worth starting: the one worker rule of core/threads
    // (the caller's usable processors, one per 65,536 elements, one per task).
    unsigned workers() const;

    std::unique_ptr<ScoreKernel> kernel_;
    std::size_t tasks_ = 0;
    std::size_t elements_ = 0;  // rows times columns
};

// The per-class average precision of every column of y_true/y_score into
// out[0..cols), as ClassScorer::make prepares it and score_all scores it.
Status score_classes(const Matrix& y_true, const Matrix& y_score, double* out, bool distinct_threshold,
                     threads::Waiter& waiter);

// The plain mean of values[0..n), summed in the pairwise blocks of the array
// library's reductions and divided by n (NaN for n == 0).
double mean(const double* values, std::size_t n);

}  // namespace plimso::core::metrics
