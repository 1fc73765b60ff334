#pragma once

// Writing of tables of text as the interpreter's csv writer does under its
// default dialect settings with a chosen delimiter: minimal quoting with '"',
// quotes inside a field doubled, '\n' after every row.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace plimso::core::listfile {

// Appends one row: the cells joined by delimiter, each quoted when it holds
// the delimiter, a '"' or a '\n'; a row that would be empty (one empty cell)
// is written as "" so that it is not read back as no row at all.
void append_csv_row(std::string& out, std::span<const std::string_view> cells, char delimiter);

// A CSV file written row by row through a small buffer.
class CsvFileWriter {
public:
    // delimiter: the cell separator (no default).
    explicit CsvFileWriter(char delimiter) : delimiter_(delimiter) {}
    CsvFileWriter(const CsvFileWriter&) = delete;
    CsvFileWriter& operator=(const CsvFileWriter&) = delete;
    ~CsvFileWriter();

    // Creates or truncates the file at path (permissions 0666 less the
    // umask). Returns 0 or the errno of the failure.
    int open(const std::string& path);

    // Appends rows of `columns` cells each, taken row by row from cells. A
    // write failure is kept and reported by close().
    void write_rows(std::span<const std::string_view> cells, std::size_t columns);

    // Writes what is buffered and closes the file. Returns 0, or the errno
    // of the first failure since open().
    int close();

private:
    char delimiter_;
    int fd_ = -1;
    int error_ = 0;
    std::string buffer_;

    void flush();
};

}  // namespace plimso::core::listfile
