#pragma once
// Names of exported files. Every name and folder component that comes from
// message data (an attachment's file name, a subject, a format string
// expanded with header values) goes through safe_file_name, so that nothing
// is written outside the folder the user chose: no "/", no "..", no leading
// dot (no hidden files, no "." or ".."), no control characters, no marks
// that reorder how the name is drawn, and no more bytes than a file name may
// hold.
#include <string>
#include <string_view>

namespace database {

// One safe path component: "/", control characters (C0 and C1) and
// bidirectional embeddings, overrides and isolates become "_", leading dots
// "_", an over-long name keeps its extensions and loses bytes before them
// (never inside a UTF-8 character); an empty result becomes "Untitled".
std::string safe_file_name(std::string_view name);
// A relative folder path from message data ("a/b"): empty components are
// dropped and every other one made safe; empty when nothing is left.
std::string safe_folder_path(std::string_view path);
// The name as the file systems of memory sticks accept it: FAT and exFAT
// refuse the characters " * : < > ? \ |, which become "_", and a name that
// ends in a space, which loses its trailing spaces and dots ("Untitled"
// when nothing is left).
std::string portable_file_name(std::string_view name);
// The candidate with the counter: "name 2.tar.gz" for "name.tar.gz"; a name
// that the counter would make too long loses bytes before it, as above.
std::string numbered_path(std::string const& path, size_t counter);

} // namespace database
