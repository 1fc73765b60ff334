#include "core/listfile/csv_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace plimso::core::listfile {

namespace {

// Rows are written out in pieces of this size; the buffer stays in cache.
constexpr std::size_t kFlushSize = 1 << 20;

bool needs_quotes(std::string_view cell, char delimiter) {
    for (char c : cell) {
        if (c == delimiter || c == '"' || c == '\n') return true;
    }
    return false;
}

void append_cell(std::string& out, std::string_view cell, char delimiter) {
    if (!needs_quotes(cell, delimiter)) {
        out.append(cell);
        return;
    }
    out.push_back('"');
    for (char c : cell) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

}  // namespace

void append_csv_row(std::string& out, std::span<const std::string_view> cells, char delimiter) {
    const std::size_t start = out.size();
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) out.push_back(delimiter);
        append_cell(out, cells[i], delimiter);
    }
    if (out.size() == start && !cells.empty()) out.append("\"\"");
    out.push_back('\n');
}

Status CsvFileWriter::open(const std::string& path) {
    path_ = path;
    error_ = Status::success();
    buffer_.clear();
    written_ = 0;
    Status s = file_.open(path);
    if (!s.ok()) return std::move(s).at({.path = path});
    return capture([&] {
        buffer_.reserve(kFlushSize + 4096);
        return Status::success();
    });
}

void CsvFileWriter::write_rows(std::span<const std::string_view> cells, std::size_t columns) {
    if (columns == 0 || !error_.ok()) return;
    Status s = capture([&] {
        for (std::size_t row = 0; row + columns <= cells.size() && error_.ok(); row += columns) {
            append_csv_row(buffer_, cells.subspan(row, columns), delimiter_);
            if (buffer_.size() >= kFlushSize) flush();
        }
        return Status::success();
    });
    if (!s.ok() && error_.ok()) error_ = std::move(s);
}

void CsvFileWriter::write_text(std::string_view text) {
    if (!error_.ok()) return;
    flush();
    if (error_.ok()) error_ = file_.write(text);
}

void CsvFileWriter::flush() {
    if (error_.ok() && !buffer_.empty()) {
        error_ = file_.write(buffer_);
        // The disk starts on the data now rather than when commit() syncs
        // them: that sync then waits for the last piece only. A hint; a file
        // that cannot take it (a FIFO) is written all the same.
        ::sync_file_range(file_.fd(), static_cast<off_t>(written_), static_cast<off_t>(buffer_.size()),
                          SYNC_FILE_RANGE_WRITE);
        written_ += buffer_.size();
    }
    buffer_.clear();
}

Status CsvFileWriter::restart() {
    buffer_.clear();
    written_ = 0;
    if (!error_.ok()) return error_;
    // A device or FIFO written in place cannot be cut back (EINVAL, ESPIPE):
    // what it took stays taken, as with any writer.
    if (::ftruncate(file_.fd(), 0) != 0 && errno != EINVAL) {
        error_ = Status::os_error(errno, path_);
    } else if (::lseek(file_.fd(), 0, SEEK_SET) < 0 && errno != ESPIPE) {
        error_ = Status::os_error(errno, path_);
    }
    return error_;
}

Status CsvFileWriter::commit() {
    flush();
    Status s = error_.ok() ? file_.commit() : error_;
    if (!s.ok()) file_.discard();
    return std::move(s).at({.path = path_});
}

}  // namespace plimso::core::listfile
