#include "core/decode/cache_fill.hpp"

#include <sys/stat.h>

#include <utility>

#include "core/files/files.hpp"
#include "core/threads/parallel.hpp"

namespace plimso::core::decode {

namespace {

// Whether /proc/self/fd names the open files of this process.
bool proc_fd_available() {
    static const bool available = [] {
        struct stat st;
        return ::stat("/proc/self/fd", &st) == 0 && S_ISDIR(st.st_mode);
    }();
    return available;
}

}  // namespace

CacheFill::CacheFill(std::vector<std::optional<std::string>> files, std::vector<std::size_t> records,
                     const CacheFillOptions& options)
    : records_(std::move(records)), options_(options), budget_(options.worker_pixels),
      done_(new std::atomic<bool>[files.size()]) {
    files_.resize(files.size());
    for (std::size_t k = 0; k < files.size(); ++k) {
        // A file without a path is the calling thread's from the start.
        done_[k].store(!files[k].has_value());
        files_[k].path = std::move(files[k]);
    }
}

unsigned CacheFill::workers() const { return threads::worker_count(files_.size()); }

Status CacheFill::run(CacheHost& host, threads::Waiter& waiter) {
    {
        threads::ParallelJob job(files_.size(), workers(), [&](std::size_t k) { decode(k, host); });
        Status stored;
        const threads::Progress progress{kStoreInterval, [&] {
                                             stored = capture([&] { return store_ready(host); });
                                             return stored;
                                         }};
        const Status waited = waiter.wait(job, progress);
        if (!stored.ok()) return stored;
        // The job's tasks do not fail: a job that could start no thread
        // reports no memory, and finish() then decodes every file here.
        if (!waited.ok() && waited.kind() != Kind::no_memory) return waited;
    }
    return finish(host);
}

void CacheFill::decode(std::size_t k, CacheHost& host) {
    if (!done_[k].load(std::memory_order_relaxed)) {
        File& file = files_[k];
        try {
            file.outcome = decode_on_worker(file, k, host);
        } catch (...) {
            // Out of memory on the way: the calling thread's decoders decide.
            file.square = JpegSquare();
            file.outcome = Outcome::caller;
        }
    }
    done_[k].store(true, std::memory_order_release);
}

CacheFill::Outcome CacheFill::decode_on_worker(File& file, std::size_t k, CacheHost& host) {
    // No regular file, or one the system refuses now: the decoders' own
    // errors decide, on the calling thread.
    Result<files::FileHandle> opened = files::open_for_reading(*file.path, true);
    if (!opened.ok()) return Outcome::caller;
    const int fd = opened->get();
    if (options_.side > 0) {
        Result<JpegSquare> square = jpeg_square(fd, options_.side, options_.max_pixels, &budget_);
        if (square.ok()) {
            file.square = std::move(*square);
            return Outcome::square;
        }
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < CacheFillOptions::kWorkerLibraryBytes) return Outcome::caller;

    // The library reads the file through /proc/self/fd, that is the very file
    // that was checked, which stays open meanwhile.
    const std::string where = proc_fd_available() ? "/proc/self/fd/" + std::to_string(fd) : *file.path;
    Result<std::optional<std::uint64_t>> pixels = host.open_on_worker(k, where);
    if (!pixels.ok()) return Outcome::caller;
    if (!*pixels) {
        file.library_ok = false;
        return Outcome::decoded;
    }
    PixelReservation held;
    if (!held.take(budget_, **pixels)) {
        host.close_on_worker(k);
        return Outcome::caller;
    }
    file.library_ok = host.finish_on_worker(k);
    return Outcome::decoded;
}

// Turns a square into the image library's outcome: the library opens the
// file (reading its header only), and when it would decode the stream the
// core decoded, the core's pixels are its result; else the library decodes
// the file itself.
Status CacheFill::confirm_square(File& file, std::size_t k, CacheHost& host) {
    file.outcome = Outcome::decoded;
    const JpegSquare square = std::exchange(file.square, JpegSquare());
    Result<std::optional<bool>> same = host.reads_as(k, square);
    if (!same.ok()) return same.status();
    if (!same->has_value()) {
        file.library_ok = false;  // the library fails at its open
        return Status::success();
    }
    Result<bool> made = same->value() ? host.adopt(k, square) : host.decode(k, Decoder::image_library);
    if (!made.ok()) return made.status();
    file.library_ok = *made;
    return Status::success();
}

// Stores one record's image under its path as the sequential fill would,
// reporting the decoders that fail, in their order.
Status CacheFill::store_record(File& file, std::size_t k, CacheHost& host) {
    if (file.outcome == Outcome::square) {
        Status confirmed = confirm_square(file, k, host);
        if (!confirmed.ok()) return confirmed;
    }
    const bool here = file.outcome == Outcome::caller;
    // Stores the decoder's image when it decoded; whether the record is done.
    auto stored = [&](Decoder decoder, bool decoded) -> Result<bool> {
        if (!decoded) return false;
        return host.store(k, decoder);
    };

    bool decoded = file.library_ok;
    if (here) {
        Result<bool> made = host.decode(k, Decoder::image_library);
        if (!made.ok()) return made.status();
        decoded = *made;
    }
    Result<bool> done = stored(Decoder::image_library, decoded);
    if (!done.ok() || *done) return done.status();
    Status reported = host.report(k, Decoder::image_library);
    if (!reported.ok()) return reported;

    if (here || !file.colour_tried) {
        // Run here, on the calling thread, as in the sequential fill; for a
        // file a worker decoded, its result serves every record of the path.
        file.colour_tried = !here;
        Result<bool> made = host.decode(k, Decoder::colour_reader);
        if (!made.ok()) return made.status();
        file.colour_ok = *made;
    }
    done = stored(Decoder::colour_reader, file.colour_ok);
    if (!done.ok() || *done) return done.status();
    return host.report(k, Decoder::colour_reader);
}

Status CacheFill::store_ready(CacheHost& host) {
    for (; next_ < records_.size(); ++next_) {
        const std::size_t k = records_[next_];
        if (!done_[k].load(std::memory_order_acquire)) break;
        Status stored = store_record(files_[k], k, host);
        if (!stored.ok()) return stored;
    }
    return Status::success();
}

Status CacheFill::finish(CacheHost& host) {
    for (std::size_t k = 0; k < files_.size(); ++k) {
        if (!done_[k].load(std::memory_order_acquire)) {
            files_[k].outcome = Outcome::caller;
            done_[k].store(true);
        }
    }
    return store_ready(host);
}

}  // namespace plimso::core::decode
