#pragma once
// The text of one imported message as it is handed to the parser.
//
// Files from elsewhere end their lines in CR LF, LF or a lone CR; the store
// keeps LF. Every line end becomes LF, except inside the body of a part whose
// Content-Transfer-Encoding is "binary": those bytes are data and are kept as
// they are (the line end just before the part's closing boundary line belongs
// to the boundary and becomes LF). The MIME structure is followed through
// multipart bodies and embedded messages for this.
//
// Header fields whose names start with "#" (with their continuation lines)
// are left out of every header block: such names are the store's own
// pseudo-headers ("#source", "##filepath" ...), which a file from anyone must
// never set. A block whose first line is no field is text that came without
// a header block, and keeps every line.
//
// The mbox form also undoes the quoting of "From " lines: a line that starts
// with one or more ">" and then "From" loses its first ">".
#include <vector>

namespace import {

// Appends the converted text of [first, last) to `out`.
void copy_without_return(char const* first, char const* last, std::vector<char>& out);
void copy_without_return_and_unquote_froms(char const* first, char const* last, std::vector<char>& out);

} // namespace import
