#pragma once

// Writing of tables of text as the interpreter's csv writer does under its
// default dialect settings with a chosen delimiter: minimal quoting with '"',
// quotes inside a field doubled, '\n' after every row. Files are written to a
// temporary file beside the target and renamed into place on commit, so that
// a failure leaves the earlier file or none.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/files/files.hpp"
#include "core/status.hpp"

namespace plimso::core::listfile {

// Appends one row: the cells joined by delimiter, each quoted when it holds
// the delimiter, a '"' or a '\n'; a row that would be empty (one empty cell)
// is written as "" so that it is not read back as no row at all.
void append_csv_row(std::string& out, std::span<const std::string_view> cells, char delimiter);

// A CSV file written row by row through a small buffer into an atomic file.
// Without commit(), nothing of it reaches the target.
class CsvFileWriter {
public:
    // delimiter: the cell separator (no default).
    explicit CsvFileWriter(char delimiter) : delimiter_(delimiter) {}
    CsvFileWriter(const CsvFileWriter&) = delete;
    CsvFileWriter& operator=(const CsvFileWriter&) = delete;

    // Starts the file that is to replace path (bytes, as os.fsencode gives
    // them); os_error with path when the temporary file cannot be made.
    Status open(const std::string& path);

    // Appends rows of `columns` cells each, taken row by row from cells. A
    // write failure is kept and reported by commit().
    void write_rows(std::span<const std::string_view> cells, std::size_t columns);

    // Appends text as it is (rows that another writer formatted).
    void write_text(std::string_view text);

    // Drops everything written since open(), so that the file is filled afresh.
    Status restart();

    // Writes what is buffered and renames the file into place. Returns the
    // first failure since open() (os_error with the target's path), in which
    // case the target is left as it was.
    Status commit();

private:
    char delimiter_;
    files::AtomicFile file_;
    std::string path_;
    Status error_;
    std::string buffer_;
    std::size_t written_ = 0;  // bytes handed to the file since open() or restart()

    // Hands the buffer to the file, keeping the first failure in error_.
    void flush();
};

}  // namespace plimso::core::listfile
