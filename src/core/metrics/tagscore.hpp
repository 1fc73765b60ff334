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
// copies a whole matrix or writes to an input.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace plimso::core::metrics {

// The element types an input may hold.
enum class Dtype {
    Bool,
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Float16,
    Float32,
    Float64,
    LongDouble,  // the platform's extended double (x87, 80 significant bits)
};

// A two-dimensional strided view: element (r, c) starts at
// data + r * row_stride + c * col_stride (strides in bytes, may be negative).
// `byteswapped` is set when the elements are stored in the other byte order.
struct Matrix {
    const unsigned char* data = nullptr;
    Dtype dtype = Dtype::Float64;
    bool byteswapped = false;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::int64_t row_stride = 0;
    std::int64_t col_stride = 0;
};

// A one-dimensional strided view, seen as a matrix of one column.
inline Matrix vector_view(const unsigned char* data, Dtype dtype, bool byteswapped,
                          std::int64_t size, std::int64_t stride) {
    return Matrix{data, dtype, byteswapped, size, 1, stride, 0};
}

// Machine epsilon of double precision (2^-52), added to the precision and
// recall denominators.
inline constexpr double kEps = 0x1p-52;

// Thrown for a column without samples: there is no last threshold to take.
struct EmptyColumn : std::runtime_error {
    EmptyColumn() : std::runtime_error("index -1 is out of bounds for axis 0 with size 0") {}
};

// Average precision of one recall/precision curve (column 0 of each view,
// both of the same length): the VOC 2007 11-point form when use_07_metric is
// set, else the area under the interpolated curve.
double voc_ap(const Matrix& rec, const Matrix& prec, bool use_07_metric);

// Average precision (area form) of one class: column 0 of y_true and y_score,
// of the same, non-zero length. With distinct_threshold every distinct score
// is a threshold; without it every sample is. Throws EmptyColumn for length 0.
double precision_recall_one_class(const Matrix& y_true, const Matrix& y_score,
                                  bool distinct_threshold);

// Writes the average precision of every column of y_true/y_score (the same
// shape, at least one row) to out[0..cols), using up to `threads` threads
// (0 picks the number of usable processors). The values do not depend on the
// number of threads.
void score_classes(const Matrix& y_true, const Matrix& y_score, double* out,
                   unsigned threads);

// The plain mean of values[0..n), summed in the pairwise blocks of the array
// library's reductions and divided by n (NaN for n == 0).
double mean(const double* values, std::size_t n);

}  // namespace plimso::core::metrics
