// The image cache of the imagefeed module: PicReader._get_all_img and the
// host that answers core/decode/cache_fill.hpp for the libraries. The core
// fills the cache on worker threads with the entries, pixels and messages of
// the sequential fill; here Pillow (open, convert to RGB, resize to s x s) is
// the image library's decoder, OpenCV the colour reader that takes what
// Pillow refused (within Pillow's pixel limit), and a failed decoder prints
// its message.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/decode/cache_fill.hpp"
#include "pyhelp/images.hpp"
#include "vexmora/plimso/readers/imagefeed/imagefeed.hpp"

namespace core = plimso::core;
namespace decode = plimso::core::decode;

namespace plimso::imagefeed {

namespace {

// Interned texts of the names used on every image.
struct Names {
    PyObject *open = ph::interned("open"), *convert = ph::interned("convert"), *RGB = ph::interned("RGB"),
             *resize = ph::interned("resize"), *pic_list = ph::interned("pic_list"),
             *root_path = ph::interned("root_path"), *sub_path = ph::interned("sub_path"),
             *cache_img_buff = ph::interned("cache_img_buff"), *path = ph::interned("path"),
             *join = ph::interned("join");
};

// The image library's decoder: Pillow opens the file, converts it to RGB and
// resizes it to size (the library's default resampling).
py::object pillow_decoder(py::handle Image, py::handle path, py::handle size) {
    const Names& n = ph::names<Names>();
    return attr(attr(attr(Image, n.open)(path), n.convert)(py::handle(n.RGB)), n.resize)(size);
}

// The colour reader: OpenCV reads the file in colour, turns BGR into RGB and
// resizes it (the library's default interpolation); Pillow wraps the pixels.
py::object opencv_decoder(py::handle cv2, py::handle Image, py::handle path, py::handle size) {
    py::object bgr = cv2.attr("imread")(path, cv2.attr("IMREAD_COLOR"));
    py::object rgb = cv2.attr("cvtColor")(bgr, cv2.attr("COLOR_BGR2RGB"));
    py::object resized = cv2.attr("resize")(rgb, size);
    return Image.attr("fromarray")(resized);
}

// Whether Pillow's pixel limit, as it is now, refuses the file: Pillow's open,
// which reads the header only, raises DecompressionBombError beyond twice
// Image.MAX_IMAGE_PIXELS (beyond once it only warns, unless warnings are
// errors, when the warning refuses the file). This is the refusal of
// Pillow's decoder, so the colour reader, which takes what Pillow refused,
// keeps it: a decompression bomb is never decoded by the second library.
// Any other failure of the open leaves the file to the colour reader.
bool beyond_pixel_limit(py::handle Image, py::handle path) {
    try {
        py::object opened = attr(Image, ph::names<Names>().open)(path);
        opened.attr("close")();
        return false;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) throw;
        return e.matches(Image.attr("DecompressionBombError")) || e.matches(Image.attr("DecompressionBombWarning"));
    }
}

// Runs one decoder step; an exception of any kind is its failure, except a
// KeyboardInterrupt when `interruptible` (Ctrl-C on the calling thread ends
// the fill instead of passing for a decoding failure).
template <typename F>
bool attempt(F&& step_function, py::object& out, bool interruptible) {
    try {
        out = step_function();
        return true;
    } catch (py::error_already_set& e) {
        if (interruptible && e.matches(PyExc_KeyboardInterrupt)) throw;
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

// Whether Pillow reads `opened` (its Image.open of the file) as the JPEG
// stream the core decoded, with the same decoder settings: then its decoder
// would produce the core's pixels.
bool pillow_reads_as_decoded(py::handle opened, const decode::JpegSquare& square) {
    try {
        const char* mode = square.components == 1 ? "L" : "RGB";
        py::list tile;
        tile.append(py::make_tuple("jpeg", py::make_tuple(0, 0, square.width, square.height), 0,
                                   py::make_tuple(mode, "")));
        return ph::equals(opened.attr("format"), "JPEG") && ph::equals(opened.attr("mode"), mode) &&
               ph::equals(opened.attr("size"), py::make_tuple(square.width, square.height)) &&
               ph::equals(opened.attr("tile"), tile);
    } catch (py::error_already_set& e) {
        // Ctrl-C ends the fill, as in attempt(); any other error only means
        // that Pillow does not read the file as the core decoded it.
        if (e.matches(PyExc_KeyboardInterrupt)) throw;
        return false;
    }
}

// The Pillow image of a decoded square: what Pillow's decoder returns, with
// (a copy of) the info Pillow read from the file's header. The fourth byte
// of each pixel is 0, as Pillow's resize leaves it.
py::object square_image(py::handle Image, const decode::JpegSquare& square, py::handle info) {
    const std::int64_t side = square.side;
    std::optional<py::object> image = ph::rgb_image_of(Image, square.rgb.data(), side, side, 3, 0);
    if (!image) {
        py::bytes data(reinterpret_cast<const char*>(square.rgb.data()), square.rgb.size());
        image = Image.attr("frombytes")("RGB", py::make_tuple(side, side), data);
    }
    set_attr(*image, "info", info);
    return *image;
}

// Pillow and OpenCV for the fill, with the images they made per file. A
// Python error that must end the fill (Ctrl-C) is kept and the core gets a
// raised status; the caller raises it once the core has returned.
class CacheDecoders final : public decode::CacheHost {
public:
    CacheDecoders(py::object cache, std::vector<py::object> paths, py::object Image, py::object cv2, py::object size)
        : cache_(std::move(cache)), paths_(std::move(paths)), Image_(std::move(Image)), cv2_(std::move(cv2)),
          size_(std::move(size)), opened_(paths_.size()), info_(paths_.size()), pillow_images_(paths_.size()),
          opencv_images_(paths_.size()) {}

    // Where the answers (and the waiter of the same fill) keep their error.
    ph::KeptError& kept() { return kept_; }

    // Worker calls: Pillow leaves the interpreter lock while it decodes and
    // resizes, so workers take it only for these steps.
    core::Result<std::optional<std::uint64_t>> open_on_worker(std::size_t file, const std::string& where) override {
        py::gil_scoped_acquire gil;
        py::object name;
        try {
            name = ph::fs_decode(where);
        } catch (...) {
            return core::Status::delegate("no name");
        }
        if (!attempt([&] { return attr(Image_, ph::names<Names>().open)(name); }, opened_[file], false)) {
            return std::optional<std::uint64_t>();
        }
        try {
            const auto width = opened_[file].attr("width").cast<std::uint32_t>();
            const auto height = opened_[file].attr("height").cast<std::uint32_t>();
            return std::optional<std::uint64_t>(std::uint64_t{width} * height);
        } catch (...) {
            close(file);
            return core::Status::delegate("no size");
        }
    }

    bool finish_on_worker(std::size_t file) override {
        py::gil_scoped_acquire gil;
        const Names& n = ph::names<Names>();
        py::object opened = std::exchange(opened_[file], py::object());
        return attempt([&] { return attr(attr(opened, n.convert)(py::handle(n.RGB)), n.resize)(size_); },
                       pillow_images_[file], false);
    }

    void close_on_worker(std::size_t file) override {
        py::gil_scoped_acquire gil;
        close(file);
    }

    core::Result<std::optional<bool>> reads_as(std::size_t file, const decode::JpegSquare& square) override {
        return answer([&]() -> core::Result<std::optional<bool>> {
            py::object opened, ignored;
            if (!attempt([&] { return attr(Image_, ph::names<Names>().open)(paths_[file]); }, opened, true)) {
                return std::optional<bool>();
            }
            const bool same = pillow_reads_as_decoded(opened, square) &&
                              attempt([&] { return opened.attr("info").attr("copy")(); }, info_[file], true);
            attempt([&] { return opened.attr("close")(); }, ignored, true);
            return std::optional<bool>(same);
        });
    }

    core::Result<bool> adopt(std::size_t file, const decode::JpegSquare& square) override {
        return answer([&]() -> core::Result<bool> {
            py::object info = std::exchange(info_[file], py::object());
            return attempt([&] { return square_image(Image_, square, info); }, pillow_images_[file], true);
        });
    }

    core::Result<bool> decode(std::size_t file, decode::Decoder decoder) override {
        return answer([&]() -> core::Result<bool> {
            const py::handle path = paths_[file];
            if (decoder == decode::Decoder::image_library) {
                return attempt([&] { return pillow_decoder(Image_, path, size_); }, pillow_images_[file], true);
            }
            if (beyond_pixel_limit(Image_, path)) return false;
            return attempt([&] { return opencv_decoder(cv2_, Image_, path, size_); }, opencv_images_[file], true);
        });
    }

    core::Result<bool> store(std::size_t file, decode::Decoder decoder) override {
        return answer([&]() -> core::Result<bool> {
            py::handle image =
                decoder == decode::Decoder::image_library ? pillow_images_[file] : opencv_images_[file];
            py::object stored;
            return attempt(
                [&] {
                    ph::set_item(cache_, paths_[file], image);
                    return py::object(py::none());
                },
                stored, true);
        });
    }

    core::Status report(std::size_t file, decode::Decoder decoder) override {
        return answer([&] {
            const char* message = decoder == decode::Decoder::image_library ? "img_path:{} can not by PILloaded"
                                                                             : "img_path:{} can not by cv2 loaded";
            ph::print(py::str(message).format(paths_[file]));
            return core::Status::success();
        });
    }

private:
    template <typename F>
    auto answer(F&& f) -> decltype(f()) {
        return kept_.answer(std::forward<F>(f));
    }

    void close(std::size_t file) {
        py::object opened = std::exchange(opened_[file], py::object()), ignored;
        attempt([&] { return opened.attr("close")(); }, ignored, false);
    }

    py::object cache_;
    std::vector<py::object> paths_;  // per file: the joined image path, the cache key and the decoders' argument
    py::object Image_, cv2_, size_;
    std::vector<py::object> opened_, info_, pillow_images_, opencv_images_;  // per file
    ph::KeptError kept_;
};

// The core decodes squares of a whole-number side; anything else (which
// Pillow may refuse) is Pillow's.
int core_side(py::handle scale) {
    if (!PyLong_Check(scale.ptr())) return 0;
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(scale.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0 && value >= 1 && value <= decode::kMaxSide ? static_cast<int>(value) : 0;
}

// Image.MAX_IMAGE_PIXELS as a count: None is no limit; what is no number
// leaves every image to Pillow.
std::uint64_t pixel_limit(py::handle Image) {
    py::object limit = py::getattr(Image, "MAX_IMAGE_PIXELS", py::none());
    if (limit.is_none()) return UINT64_MAX;
    if (!PyLong_Check(limit.ptr())) return 0;
    const unsigned long long value = PyLong_AsUnsignedLongLong(limit.ptr());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return ph::less(limit, py::int_(0)) ? 0 : UINT64_MAX;
    }
    return value;
}

// The settings of a fill for squares of side `scale` under Pillow's pixel limit.
decode::CacheFillOptions fill_options(py::handle scale, py::handle Image) {
    decode::CacheFillOptions options;
    options.side = core_side(scale);
    options.max_pixels = pixel_limit(Image);
    return options;
}

// The reader's records as the fill takes them: the distinct image paths (by
// the interpreter's equality) in list order, each record's index into them
// (the records are counted once), and the error of a record whose path cannot
// be formed, which ends the list there.
struct ListedImages {
    std::vector<py::object> paths;                  // per file: the path object, the cache's key
    std::vector<std::optional<std::string>> files;  // per file: the path as the core opens it
    std::vector<std::size_t> records;               // per record: its index into files
    std::optional<py::error_already_set> stopped;
};

// The records of the reader `self` (its pic_list under its root_path).
ListedImages list_images(py::handle self) {
    const Names& n = ph::names<Names>();
    py::object pic_list = attr(self, n.pic_list);
    const Py_ssize_t count = py::len(pic_list);
    py::object root = attr(self, n.root_path);
    py::object join = root.is_none() ? py::object() : attr(attr(globals.get("os"), n.path), n.join);
    ListedImages listed;
    py::dict first_file;  // path -> index into files
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object path;
        try {
            py::object sub_path = attr(ph::item(pic_list, py::int_(i)), n.sub_path);
            path = root.is_none() ? sub_path : join(root, sub_path);
        } catch (py::error_already_set& e) {
            listed.stopped.emplace(std::move(e));
            break;
        }
        PyObject* known = PyDict_GetItemWithError(first_file.ptr(), path.ptr());
        if (known != nullptr) {
            listed.records.push_back(py::reinterpret_borrow<py::int_>(known).cast<std::size_t>());
            continue;
        }
        std::optional<std::string> bytes;
        if (PyErr_Occurred()) {
            PyErr_Clear();  // an unhashable path: the calling thread's decoders refuse it
        } else {
            if (PyDict_SetItem(first_file.ptr(), path.ptr(), py::int_(listed.files.size()).ptr()) != 0) {
                throw py::error_already_set();
            }
            try {
                bytes = ph::fs_path(path);
            } catch (py::error_already_set&) {
                // No name the core can open: the calling thread's decoders refuse it themselves.
            }
        }
        listed.records.push_back(listed.files.size());
        listed.files.push_back(std::move(bytes));
        listed.paths.push_back(std::move(path));
    }
    return listed;
}

}  // namespace

void get_all_img(py::object self, py::kwargs kwargs) {
    py::object scale = ph::contains(kwargs, "scale_size") ? ph::item(kwargs, "scale_size") : py::int_(256);
    py::object Image = globals.get("Image");
    const decode::CacheFillOptions options = fill_options(scale, Image);
    ListedImages listed = list_images(self);
    decode::CacheFill fill(std::move(listed.files), std::move(listed.records), options);
    CacheDecoders decoders(attr(self, ph::names<Names>().cache_img_buff), std::move(listed.paths), Image,
                           globals.get("cv2"), py::make_tuple(scale, scale));
    ph::Waiter waiter(decoders.kept());
    decoders.kept().check(fill.run(decoders, waiter));
    if (listed.stopped) throw std::move(*listed.stopped);
}

}  // namespace plimso::imagefeed
