#pragma once

// An image cache filled on worker threads with exactly the entries, pixels
// and reports of filling it one record after the other. The sequential fill
// takes the records in list order and tries the image library (open,
// convert to RGB, resize to a square), else the colour reader (a second
// library reading the file in colour, within the image library's pixel
// limit), else leaves the record without entry, reporting each decoder that
// fails. Here workers decode the distinct image files while the calling
// thread stores and reports the records in list order as their files come in.
//
// Where each file is decoded: workers open only regular files, without
// blocking. They decode JPEG files themselves (jpeg_square.hpp), and the
// calling thread keeps those pixels only when the library, reading the
// file's header, would decode exactly that stream the same way. Other large
// files go to the library on the workers (it leaves the interpreter's lock
// while it decodes). Small ones, whose decoding is too short to pay for
// handing the interpreter's lock between threads, anything the workers do not
// open and anything larger than the workers' pixel budget are decoded on the
// calling thread, in order, as the sequential fill does; so is every
// decoding of the colour reader: it reads what the image library refused,
// which is not to be decoded several at once. The memory the workers hold at
// once is bounded by one pixel budget across all of them.
//
// The libraries belong to the caller, who answers for them through a
// CacheHost.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/decode/jpeg_square.hpp"
#include "core/decode/pixel_budget.hpp"
#include "core/status.hpp"
#include "core/threads/waiter.hpp"

namespace plimso::core::decode {

// The two decoders of the sequential fill, in the order it tries them: the
// image library, then the colour reader, which takes what the library
// refused but keeps the library's pixel limit.
enum class Decoder { image_library, colour_reader };

// The libraries' answers to what the core does not decode. The host keeps the
// image each decoder made of each file until the fill ends. Calls named "on
// worker" come from worker threads, several at once, each for a file of its
// own; all others come from the calling thread in the order of the sequential
// fill. A failure status from a call of the calling thread (the caller was
// interrupted, say) ends the fill with that status.
class CacheHost {
public:
    virtual ~CacheHost() = default;

    // On worker: opens the file through `where` (a name of the very file the
    // worker holds open) with the image library, which reads its header
    // only; the image's pixel count, or nothing when the open fails (and with
    // it the library's decoding). A failure status leaves the file to the
    // calling thread.
    virtual Result<std::optional<std::uint64_t>> open_on_worker(std::size_t file, const std::string& where) = 0;

    // On worker: the image library's remaining steps on what open_on_worker
    // opened; whether they succeeded.
    virtual bool finish_on_worker(std::size_t file) = 0;

    // On worker: closes what open_on_worker opened; the calling thread
    // decodes the file instead.
    virtual void close_on_worker(std::size_t file) = 0;

    // Whether the library, opening the file (its header only), reads it as
    // the JPEG stream that the core decoded into square, with the same decoder
    // settings, so that its decoding would produce square's pixels;
    // nothing when its open fails.
    virtual Result<std::optional<bool>> reads_as(std::size_t file, const JpegSquare& square) = 0;

    // Makes the image library's image of the file from square's pixels, with
    // what reads_as read from the header; whether that succeeded.
    virtual Result<bool> adopt(std::size_t file, const JpegSquare& square) = 0;

    // Runs a decoder on the file; whether it decoded. The colour reader
    // refuses, without decoding, a file that the image library's pixel limit
    // (as it is now) refuses from the file's header.
    virtual Result<bool> decode(std::size_t file, Decoder decoder) = 0;

    // Stores the decoder's image of the file as the cache entry of its path;
    // false when the store fails, which counts as the decoder's failure.
    virtual Result<bool> store(std::size_t file, Decoder decoder) = 0;

    // Reports that the decoder failed on the file.
    virtual Status report(std::size_t file, Decoder decoder) = 0;
};

// The settings of a fill.
struct CacheFillOptions {
    // The side of the squares the core decodes JPEG files to; 0 (the
    // default): the core decodes nothing and the library everything.
    int side = 0;
    // The library's pixel limit: larger JPEG files are the library's to
    // refuse. Default 0: every JPEG file goes to the library.
    std::uint64_t max_pixels = 0;
    // The pixels that the workers' decodings may hold at once, all together
    // (default kWorkerPixels); a file larger than that is decoded on the
    // calling thread.
    std::uint64_t worker_pixels = kWorkerPixels;

    // The default budget: the pixels of one 4096 x 4096 image (some hundred
    // megabytes of decoder memory), however many workers run.
    static constexpr std::uint64_t kWorkerPixels = std::uint64_t(1) << 24;
    // Files below this size that the core does not decode are decoded by the
    // library on the calling thread.
    static constexpr std::int64_t kWorkerLibraryBytes = 32 * 1024;
};

// One fill: run() decodes the files on worker threads while the calling
// thread stores the records that have come in, then finishes on the calling
// thread.
class CacheFill {
public:
    // How often the calling thread stores what has come in.
    static constexpr std::chrono::milliseconds kStoreInterval{5};

    // files: the distinct image files, each with its path as the core opens
    // it (bytes, as os.fsencode gives them), or nothing for one that only
    // the calling thread's decoders can take; records: each record's index
    // into files, in list order.
    CacheFill(std::vector<std::optional<std::string>> files, std::vector<std::size_t> records,
              const CacheFillOptions& options);

    // Fills the cache: decode(k) for every file k on worker threads that
    // waiter waits for, storing and reporting the records that have come in,
    // in list order, at least every kStoreInterval meanwhile; then the files
    // that no worker decoded (all of them when no thread could start) on the
    // calling thread, and the remaining records. Returns the first failure
    // of the host's answers of the calling thread, or the waiter's.
    Status run(CacheHost& host, threads::Waiter& waiter);

private:
    // The worker count (core::threads::worker_count: one per file).
    unsigned workers() const;

    // On worker: decodes file k or leaves it to the calling thread.
    void decode(std::size_t k, CacheHost& host);

    // Stores and reports, in list order, the records whose files are
    // decoded, up to the first whose file is not yet; the first failure of
    // the host's answers.
    Status store_ready(CacheHost& host);

    // Once the workers have ended (or could not start): the files that no
    // worker decoded go to the calling thread, and the remaining records are
    // stored as store_ready() does.
    Status finish(CacheHost& host);

    // Where a file's decoding stands.
    enum class Outcome : unsigned char {
        caller,   // decoded by the calling thread, again for every record
        square,   // decoded by the core, not yet confirmed by the library's reading of the header
        decoded,  // library_ok holds the image library's outcome (colour_ok, once tried, the colour reader's)
    };

    struct File {
        std::optional<std::string> path;
        Outcome outcome = Outcome::caller;
        JpegSquare square;
        bool library_ok = false;
        bool colour_tried = false;
        bool colour_ok = false;
    };

    Outcome decode_on_worker(File& file, std::size_t k, CacheHost& host);
    Status confirm_square(File& file, std::size_t k, CacheHost& host);
    Status store_record(File& file, std::size_t k, CacheHost& host);

    std::vector<File> files_;
    std::vector<std::size_t> records_;
    CacheFillOptions options_;
    PixelBudget budget_;
    std::unique_ptr<std::atomic<bool>[]> done_;  // per file: decoded by a worker, or left to the caller
    std::size_t next_ = 0;                       // the next record to store
};

}  // namespace plimso::core::decode
