#include "core/listfile/csv_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

CsvFileWriter::~CsvFileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

int CsvFileWriter::open(const std::string& path) {
    do {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return errno;
    buffer_.reserve(kFlushSize + 4096);
    return 0;
}

void CsvFileWriter::write_rows(std::span<const std::string_view> cells, std::size_t columns) {
    if (columns == 0) return;
    for (std::size_t row = 0; row + columns <= cells.size(); row += columns) {
        append_csv_row(buffer_, cells.subspan(row, columns), delimiter_);
        if (buffer_.size() >= kFlushSize) flush();
    }
}

void CsvFileWriter::flush() {
    const char* p = buffer_.data();
    std::size_t left = buffer_.size();
    while (left > 0 && error_ == 0) {
        ssize_t written = ::write(fd_, p, left);
        if (written < 0) {
            if (errno != EINTR) error_ = errno;
            continue;
        }
        p += written;
        left -= static_cast<std::size_t>(written);
    }
    buffer_.clear();
}

int CsvFileWriter::close() {
    if (fd_ < 0) return error_;
    flush();
    if (::close(fd_) != 0 && errno != EINTR && error_ == 0) error_ = errno;
    fd_ = -1;
    return error_;
}

}  // namespace plimso::core::listfile
