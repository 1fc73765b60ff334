#include "core/decode/pixel_budget.hpp"

#include <malloc.h>

namespace plimso::core::decode {

bool PixelBudget::acquire(std::uint64_t pixels) {
    if (pixels > total_) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    // Every holder is a decoding that ends by itself, so the wait ends too.
    freed_.wait(lock, [&] { return free_ >= pixels; });
    free_ -= pixels;
    return true;
}

void PixelBudget::release(std::uint64_t pixels) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        free_ += pixels;
    }
    freed_.notify_all();
#ifdef __GLIBC__
    // The memory of a large decoding stays with the malloc arena of the
    // worker thread that freed it, where only that thread reuses it: without
    // handing it back, each worker would keep the memory of the largest image
    // it decoded.
    if (pixels >= kReturnPixels) malloc_trim(0);
#endif
}

}  // namespace plimso::core::decode
