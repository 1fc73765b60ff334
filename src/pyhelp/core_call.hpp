#pragma once

// Calling the core from binding code: its work runs without the GIL, and
// every converter chooses between the core's path and the interpreter's in
// one place, core_or_interpreter.

#include <pybind11/pybind11.h>

#include <type_traits>

#include "core/status.hpp"

namespace plimso::pyhelp {

namespace py = pybind11;

// Runs f() with the GIL released and returns what it returns: core work on
// values taken out of Python objects beforehand, touching none.
template <typename F>
auto without_gil(F&& f) -> decltype(f()) {
    py::gil_scoped_release release;
    return f();
}

// Whether an answer of the core leaves its case to the interpreter.
inline bool delegated(const core::Status& answer) { return answer.delegated(); }
template <typename T>
bool delegated(const core::Result<T>& answer) {
    return answer.status().delegated();
}

// The one choice between a converter's two paths: the core's (`core`, which
// takes what it needs out of the arguments and runs its work through
// without_gil) and the interpreter's over Python objects (`interpreter`),
// which alone gives the exact result or error of a case the core does not
// model. The core's path is taken where it applies (`applies` is false where
// a caller replaced a module attribute that the core stands for, or an
// argument is nothing the core reads), and its answer, a Status or a Result,
// stands unless it delegates. Otherwise the interpreter's path answers: with
// the Result's value, or with nothing where the answer is a Status.
template <typename Core, typename Interpreter>
auto core_or_interpreter(bool applies, Core&& core, Interpreter&& interpreter) -> decltype(core()) {
    if (applies) {
        auto answer = core();
        if (!delegated(answer)) return answer;
    }
    if constexpr (std::is_void_v<decltype(interpreter())>) {
        interpreter();
        return core::Status::success();
    } else {
        return interpreter();
    }
}

}  // namespace plimso::pyhelp
