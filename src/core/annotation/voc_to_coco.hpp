#pragma once

// VOC annotation files listed in an image/XML list to COCO records. The
// conversion reads every listed image header and XML file (reads only, on
// worker threads the caller runs), then applies the results line by line in
// list order: the fields of a line, the file name and old prefix, the skip of
// an image that does not open, the image id from the file name's stem, the
// class rows of the objects and the annotation ids. So ids, skips and errors
// come exactly as from one line after the other.
//
// The cases the core does not model go to a host the caller supplies (the
// image library's own open, the interpreter's XML parser and float(), a class
// list that is not plain text); a host answer that fails ends the conversion
// with that status.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/annotation/coco_writer.hpp"
#include "core/annotation/voc_xml.hpp"
#include "core/decode/header_probe.hpp"
#include "core/status.hpp"
#include "core/threads/waiter.hpp"

namespace plimso::core::annotation {

// One line of an image/XML list, cut at every single blank outside quotes.
struct ListLine {
    std::string_view img_path;
    std::string_view xml_path;
    int fields = 0;  // the number of blank-separated fields; 2 is the only good one
};

// Cuts a list text (line ends already translated to "\n") into its lines, as
// readlines() and strip("\n") do: a text ending in "\n" has no empty last
// line. A line is cut at every single blank; where a field starts with a
// double quote, the line is read as the CSV writer writes a row (the sampled
// lists are written so): a field in double quotes holds blanks, and "" in it
// stands for one quote. A line whose quotes do not close before a blank or its
// end is cut at every blank as it stands. Quoted fields are rewritten in
// place (their text only shrinks), so the lines' views point into text.
std::vector<ListLine> split_image_xml_list(std::string& text);

// Where the XML path starts in a line of the list that the COCO-to-VOC
// export writes ("<image path> <xml_dir>/<name>", image paths with blanks
// included): after the last blank that xml_dir joined with "/" follows with
// no further "/" after it; npos when the line is not of that form.
std::size_t export_xml_path_start(std::string_view line, std::string_view xml_dir);

// The number in a text when it is a plain decimal (ASCII white space around
// it allowed, no sign "+", no digit separators, no words such as inf or
// nan); nothing otherwise, and the caller asks the interpreter's float().
std::optional<double> parse_plain_float(std::string_view text);

// The image id of a finite double, truncated toward zero (int(value)).
ImageId image_id_of(double value);

// A class list of plain texts: the position of each name's first occurrence,
// as list.index finds it.
class LabelIndex {
public:
    // Appends the next name of the list.
    void add(std::string name);
    // The position of name's first occurrence; nothing when it is not listed.
    std::optional<std::int64_t> find(std::string_view name) const;

private:
    // Hashes a name as a string_view, so that lookups need no copy of it.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    std::unordered_map<std::string, std::int64_t, NameHash, std::equal_to<>> first_;
    std::int64_t size_ = 0;
};

// Why a box row cannot be made: the element or text that the interpreter's
// reading of the object finds missing or refuses, in the order it meets
// them. A row fault is an invalid status whose code holds the fault, whose
// message says which object and element it concerns ("object 2 (cat):
// <xmin> has no text") and, once the file is known, whose path is the
// annotation file.
enum class RowFault : int {
    none = 0,
    name_missing,       // no `name` element: its text is read from None
    difficult_missing,  // no `difficult` element: its text is read from None
    difficult_empty,    // `difficult` without text: float(None)
    bndbox_missing,     // no `bndbox` element: a corner is looked for in None
    corner_missing,     // no corner element: its text is read from None
    corner_empty,       // a corner without text: float(None)
    not_a_number,       // a text that float() refuses (a host's answer; its message is float()'s)
};

// The invalid status that carries a row fault, with its message.
Status row_fault_status(RowFault fault, std::string message);

// The row fault a status carries; none for every other status.
RowFault row_fault_of(const Status& status);

// A box row: class index and the four corners (xmin, ymin, xmax, ymax).
struct BoxRow {
    std::int64_t cls = 0;
    double corner[4] = {0, 0, 0, 0};
};

// What the row checks leave to the caller.
class RowHost {
public:
    virtual ~RowHost() = default;
    // The position of name in the caller's class list where that list is
    // not plain text; nothing when name is not in it (an element without
    // text gives an empty name).
    virtual Result<std::optional<std::int64_t>> class_index(const std::optional<std::string>& name) = 0;
    // The interpreter's float(text) for a text that is not a plain decimal;
    // a text it refuses is a not_a_number row fault.
    virtual Result<double> number(std::string_view text) = 0;
};

// The rows of the objects whose class the list knows, in document order, or
// the first row fault met. With labels null, classes are looked up through
// host.class_index.
Result<std::vector<BoxRow>> box_rows(const VocXmlObjects& objects, const LabelIndex* labels, RowHost& host);

// An image size as the image library reports it.
struct PixelSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// What a list conversion leaves to the caller, beyond the row checks.
class ConversionHost : public RowHost {
public:
    // The image library's size of the image at path (a probe's delegate, or
    // a size above the pixel limit); nothing when the library refuses it.
    virtual Result<std::optional<PixelSize>> library_size(const std::string& path) = 0;
    // The objects of the annotation file at path as the interpreter's XML
    // parser reads them (a delegate of the core's reader).
    virtual Result<VocXmlObjects> interpreter_objects(const std::string& path) = 0;
    // The interpreter's float(stem) for a stem that is not a plain decimal;
    // nothing when float() refuses it.
    virtual Result<std::optional<double>> id_number(std::string_view stem) = 0;
    // Reports that the image at path does not open and its line is skipped;
    // next_annotation_id is the annotation counter at that point.
    virtual Status skipped(const std::string& path, std::int64_t next_annotation_id) = 0;
    // Joins the image root with img_path where the root is no text path; the
    // interpreter's join fails there, and so must this.
    virtual Status join_root(std::string_view img_path) = 0;
};

// The options of a list conversion.
struct ListOptions {
    // The image root as path bytes, joined with each line's paths; nothing
    // when the caller's root is no text path (see ConversionHost::join_root).
    std::optional<std::string> image_root;
    // The image library's pixel limit; a larger probed image is left to the
    // library (which warns or refuses). Nothing: no limit.
    std::optional<double> max_pixels;
    // The id of the first annotation made.
    std::int64_t first_annotation_id = 0;
    // The class list when it is plain text; null: ask the host.
    const LabelIndex* labels = nullptr;
    // Whether the records are to make one COCO document, where an image
    // record's id and file name must be its own, or the boxes of one image
    // land on another's record or on none: a line whose image would take an
    // id or a file name that an earlier line's image has ends the conversion
    // (an invalid status with its line). Default false: the records come as
    // the lines give them, repeats included.
    bool distinct_images = false;
};

// The records of a list conversion.
struct ListResult {
    std::vector<CocoImage> images;
    std::vector<CocoAnnotation> annotations;
    std::optional<std::string> old_prefix;  // UTF-8; nothing for an empty list
    std::int64_t count = 0;                 // images that opened
};

// One conversion of an image/XML list: run() reads every line's files on
// worker threads, then applies the lines in order on the calling thread.
class ListConversion {
public:
    // list_text is the list's UTF-8 text with "\n" line ends.
    ListConversion(std::string list_text, ListOptions options);

    // The lines whose files are read: the leading lines of two fields (the
    // first other line ends the conversion before its files matter).
    std::size_t size() const { return reads_.size(); }

    // Reads the lines' files on worker threads that waiter waits for, then
    // applies the lines in order; the first failure ends the conversion (the
    // waiter's; an invalid status for a line of the wrong field count or,
    // with distinct_images, an image that repeats an id or file name, with
    // line its 1-based number; a row fault or a failed host answer of the row
    // checks, with path the annotation file; the XML reader's or another host
    // answer's status).
    Status run(ConversionHost& host, threads::Waiter& waiter);

    // The id the next annotation would get (also after a failure).
    std::int64_t next_annotation_id() const { return next_id_; }

    // The records made so far.
    ListResult& result() { return result_; }

private:
    // The reads of kLinesPerTask lines make one worker task, so that the
    // workers take their next task rarely: tasks() of them.
    static constexpr std::size_t kLinesPerTask = 8;
    std::size_t tasks() const { return (reads_.size() + kLinesPerTask - 1) / kLinesPerTask; }

    // The worker count for the reads (core::threads::worker_count: one worker per
    // task, at most 8, since the reads wait on the disk more than on the
    // processor).
    unsigned workers() const;

    // read(i) for the lines of task t, in order: a worker task.
    void read_task(std::size_t t);

    // Probes line i's image and reads its XML file. Only reads and only
    // regular files, without blocking; every outcome is kept for apply().
    void read(std::size_t i);

    // Applies the lines in order, once every line is read.
    Status apply(ConversionHost& host);

    // apply() without its guard against running out of memory.
    Status apply_lines(ConversionHost& host);

    // What the reads of one line found: the probe of its image and, unless
    // the image does not open at all (the line is skipped, its annotation
    // file does not matter), the objects of its annotation file.
    struct LineReads {
        Result<decode::Size> image;
        std::optional<Result<VocXmlObjects>> xml;
    };

    std::string text_;
    ListOptions options_;
    std::vector<ListLine> lines_;
    // Per readable line: nothing until read() has run, and again once apply()
    // is done with it; running out of memory while reading is its outcome.
    std::vector<std::optional<Result<LineReads>>> reads_;
    ListResult result_;
    std::int64_t next_id_ = 0;
};

}  // namespace plimso::core::annotation
