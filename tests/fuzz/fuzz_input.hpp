#pragma once

// What the fuzz targets that build their cases from the input bytes share:
// the reader of those bytes and the check that ends a run on a broken
// invariant.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {

// Ends the run when `ok` is false, naming the broken invariant, so that the
// fuzzer keeps the input that broke it.
inline void require(bool ok, const char* target, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s: %s\n", target, what);
        std::abort();
    }
}

// The input, read front to back; past its end every byte is 0.
struct Input {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    void fill(void* out, std::size_t k) {
        auto* bytes = static_cast<unsigned char*>(out);
        for (std::size_t i = 0; i < k; ++i) bytes[i] = byte();
    }
    template <class T>
    T raw() {
        unsigned char bytes[sizeof(T)];
        fill(bytes, sizeof bytes);
        T v;
        std::memcpy(&v, bytes, sizeof v);
        return v;
    }
    double real() { return raw<double>(); }
};

}  // namespace fuzz
