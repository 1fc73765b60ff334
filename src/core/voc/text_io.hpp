#pragma once

// Small text and file helpers shared by the two annotation converters: the
// escaping rules of the two text forms we write, path joining as the
// interpreter's os.path.join does it, and whole-file reads and writes that
// report errno instead of throwing.

#include <string>
#include <string_view>

namespace plimso::core::voc {

// Appends text with &, < and > written as XML entities (nothing else changes).
void append_xml_text(std::string& out, std::string_view text);

// Appends a UTF-8 text as a JSON string in pure ASCII: quotes, backslash and
// control characters escaped, everything outside space..tilde as \uXXXX
// (surrogate pairs above U+FFFF), lower-case hex digits.
void append_json_string(std::string& out, std::string_view utf8);

// Joins two POSIX path parts: an absolute second part replaces the first, and
// one "/" goes between them unless the first is empty or already ends in one.
std::string path_join(std::string_view first, std::string_view second);

// Writes all of data to an open descriptor, retrying short and interrupted
// writes. Returns 0 or the errno of the failing write.
int write_all(int fd, std::string_view data);

// Makes the file at path hold exactly data (created with mode 0666 before
// umask when missing). Returns 0 or the errno of the failing call.
int write_file(const std::string& path, std::string_view data);

// Reads the whole file at path into out. Returns 0 or the errno of the
// failing call (EISDIR for a directory, as opening one for reading reports).
int read_file(const std::string& path, std::string& out);

// Creates path and its missing parents, like "mkdir -p"; errors are ignored
// because the first write into the directory reports them.
void make_dirs(const std::string& path);

// True when path names an existing regular file (links followed).
bool is_regular_file(const std::string& path);

}  // namespace plimso::core::voc
