#pragma once

// COCO detection file to VOC-layout XML files: reading the COCO text into
// one document per image, the box clamp, the XML text of a document and the
// writing of the XML files with their image/XML list lines.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.hpp"
#include "core/threads/waiter.hpp"

namespace plimso::core::annotation {

// A JSON number as the interpreter keeps it: an integer stays an integer,
// anything else is a double.
struct Number {
    bool is_int = true;
    std::int64_t i = 0;
    double d = 0.0;

    static Number of_int(std::int64_t v) { return Number{true, v, 0.0}; }
    static Number of_double(double v) { return Number{false, 0, v}; }
};

// Appends the interpreter's text of a number (plain decimal, or float repr).
void append_number(std::string& out, const Number& n);

// One object of a VOC document: its class name and clamped corners.
struct VocObject {
    std::string name;
    Number xmin, ymin, xmax, ymax;
};

// One image's VOC document.
struct VocDoc {
    std::int64_t id = 0;
    std::string filename;
    Number width, height;
    std::vector<VocObject> objects;
};

// The corners of an [x, y, width, height] box clamped to a width x height
// image: low sides to 0, high sides to size - 1, with the interpreter's mixed
// integer/float arithmetic and exact comparisons. Delegate when a sum or
// difference leaves the 64-bit integer range (the interpreter's integers
// do not overflow).
Result<VocObject> clamp_box(const Number& width, const Number& height, const Number bbox[4]);

// Reads a COCO text (UTF-8, with simdjson's padding requirements handled
// inside) into one document per distinct image id, in order of first
// appearance, with every annotation attached. Delegate when the input is not
// the plain shape this reader handles (invalid JSON, missing keys or ids,
// values of other types, integers beyond 64 bits, boxes without exactly four
// numbers): the caller's general path then gives the exact result or error
// for such input. no_memory when memory ran out.
Result<std::vector<VocDoc>> read_coco_docs(std::string_view json);

// Reads the COCO file at path (its bytes taken as UTF-8, which the reader
// checks) as read_coco_docs reads a text. Only a regular file is opened,
// without blocking: anything else is delegate; a failure to open or read it
// is os_error with path. The file's text stays in a buffer of the calling
// thread for the next call (up to 64 MiB), so that a conversion run again
// does not fault fresh memory in.
Result<std::vector<VocDoc>> read_coco_file(const std::string& path);

// Appends text with &, < and > written as XML entities (nothing else changes).
void append_xml_text(std::string& out, std::string_view text);

// Appends the pretty-printed XML text of a document: tab indentation, no
// declaration, no line end after the closing root tag.
void append_voc_xml(std::string& out, const VocDoc& doc);

// The XML file name of an image id: its decimal text zero-filled to 12
// characters after any sign, then ".xml".
std::string xml_file_name(std::int64_t id);

// Makes the file at path hold exactly data, as the files of a conversion are
// written: a file that already holds exactly data is left as it is (a
// conversion run again rewrites nothing); otherwise data goes to a temporary
// file that replaces path (files::AtomicFile). The data are not synced to the
// disk first: a failure of the conversion (a full disk, an error, a killed
// process) still leaves the earlier file or the new one, and a sync per file
// would cost a conversion of many small files more than all its other work.
Status write_generated_file(const std::string& path, std::string_view data);

// The XML files of a conversion with their image/XML list lines, written
// while the caller holds the output directory (files::hold_directory), in
// three steps on worker threads: every image is looked at and every XML file
// already there compared with its text (reads only); the files whose names
// are not there yet are made, those before the first missing image (each
// appears whole, see files::write_new_file); then the files that differ are
// replaced in order, after the earlier list is removed: a list never pairs an
// image with a file that a later conversion rewrote. The outcome of a failure
// (a full disk, an error, a killed process, an interrupted wait):
// - before the files are replaced in order: the earlier files and list as
//   they were, the new files removed again;
// - while they are: the files before the failing one (or the stop) written,
//   of the new files none after it, and no list once a file was replaced.
// A conversion run again reads its files instead of writing them, and
// leaves the earlier list in place when no file changes.
class VocFilesWrite {
public:
    // docs (kept by reference), the image root, the output directory and the
    // list that names the files (empty when it is no file to remove), as path bytes.
    VocFilesWrite(const std::vector<VocDoc>& docs, std::string image_prefix, std::string out_dir,
                  std::string list_path);
    VocFilesWrite(const VocFilesWrite&) = delete;
    VocFilesWrite& operator=(const VocFilesWrite&) = delete;

    // Writes the files, once, while the caller waits through waiter, and
    // returns the list lines of all of them in order ("<image path> <xml
    // path>", path bytes). Stops at the first image that is no regular file
    // (an invalid status whose path is that image path), at the first new
    // file that cannot be made or the first failed write or removal of the
    // earlier list (os_error with its path), or at the waiter's failure.
    Result<std::vector<std::string>> run(threads::Waiter& waiter);

private:
    // What the steps found and did for one file.
    struct File {
        const VocDoc* doc = nullptr;
        std::string name;    // the XML file's name in the output directory
        bool exists = false;  // a file of that name was there when listed
        bool image_ok = false;
        bool same = false;    // it already holds exactly the text
        bool created = false;  // create() made it
        bool kept = false;     // commit() got past it
    };

    // The three steps, on the waiter's terms.
    Result<std::vector<std::string>> write_files(threads::Waiter& waiter);

    // Runs step(i) for every i < n on the worker threads.
    template <typename Step>
    Status on_workers(threads::Waiter& waiter, std::size_t n, Step step);

    // Whether file i's image is a regular file and whether its XML file
    // already holds exactly its text. Reads only, and cannot fail (without
    // memory for the comparison, the file counts as differing).
    void check(std::size_t i);

    // After every check(): the new files for create(), in to_create_.
    void plan();

    // Creates the k-th new file of plan(). A name taken since the listing, or
    // a file system without unnamed files, leaves the file to commit(); any
    // other failure (os_error with the file's path) ends the conversion.
    Status create(std::size_t k);

    // commit() on a worker thread, which the waiter's stop ends between two files.
    Result<std::vector<std::string>> commit_on_worker(threads::Waiter& waiter);

    // Writes the remaining files in order and returns the list lines; ends
    // as cancelled between two files once stop is set.
    Result<std::vector<std::string>> commit(const std::atomic<bool>& stop);

    // Removes the new files create() made that commit() has not kept.
    void discard_created();

    // Removes the earlier list, once, before commit() writes its first file.
    Status remove_earlier_list();

    std::string image_prefix_;
    std::string out_dir_;
    std::string list_path_;  // emptied once the earlier list is gone
    std::vector<File> files_;
    std::vector<std::size_t> to_create_;  // indices into files_
};

}  // namespace plimso::core::annotation
