#pragma once

// One limit on the pixels that decodings running at once on worker threads
// may hold, shared by all of them: a parallel fill then needs at most the
// budget's worth of memory more than decoding one image after the other. A
// decoding takes what it will hold (in pixels) before it allocates it and
// gives it back when it is done; one that would hold more than the whole
// budget is refused at once, so that the caller decodes it in its turn, as a
// sequential fill would.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace plimso::core::decode {

// A pixel count shared among worker threads.
class PixelBudget {
public:
    // pixels: the most that may be held at once (no default).
    explicit PixelBudget(std::uint64_t pixels) : total_(pixels), free_(pixels) {}
    PixelBudget(const PixelBudget&) = delete;
    PixelBudget& operator=(const PixelBudget&) = delete;

    // Takes pixels of the budget, waiting while other holders leave too
    // little of it; returns false at once, taking nothing, when pixels is
    // more than the whole budget.
    bool acquire(std::uint64_t pixels);

    // Gives back pixels taken by acquire(); from kReturnPixels on, the
    // memory that the process holds free is handed back to the system.
    void release(std::uint64_t pixels);

    // The share from which a release hands free memory back.
    static constexpr std::uint64_t kReturnPixels = std::uint64_t(1) << 20;

    // The whole budget.
    std::uint64_t total() const { return total_; }

private:
    const std::uint64_t total_;
    std::uint64_t free_;  // guarded by mutex_
    std::mutex mutex_;
    std::condition_variable freed_;
};

// Pixels of a budget held until destruction (or release()).
class PixelReservation {
public:
    PixelReservation() = default;
    PixelReservation(const PixelReservation&) = delete;
    PixelReservation& operator=(const PixelReservation&) = delete;
    ~PixelReservation() { release(); }

    // Takes pixels of budget (see PixelBudget::acquire); false when refused.
    // A reservation holds one share at a time.
    bool take(PixelBudget& budget, std::uint64_t pixels) {
        release();
        if (!budget.acquire(pixels)) return false;
        budget_ = &budget;
        pixels_ = pixels;
        return true;
    }

    // Gives the share back.
    void release() {
        if (budget_ != nullptr) budget_->release(pixels_);
        budget_ = nullptr;
        pixels_ = 0;
    }

private:
    PixelBudget* budget_ = nullptr;
    std::uint64_t pixels_ = 0;
};

}  // namespace plimso::core::decode
