#pragma once
// Unpacking TNEF containers (application/ms-tnef, winmail.dat) of received
// mail with the outside `tnef` program (KS_TNEF, default "/usr/bin/tnef";
// Debian's tnef 1.4 lists "name<TAB>|<TAB>file" lines with --list). The
// unpacked files become the attachments of a generated message that hangs
// below the TNEF part, so that they are handled like any other attachment.
//
// Names in the listing come from the message: a file name holding "/" or
// ".." is refused (only plain names inside the working folder are read), and
// an attachment name is reduced to a plain file name. The working folder is
// a new private folder (mkdtemp in the per-user temporary folder), removed
// with everything in it once the files are read.
//
// Settings: KsTNEFSaveBodies (also unpack the message bodies), KsDebugTNEF
// (trace the steps on standard error).
#include <chrono>
#include <cstddef>

class body_part_t;

namespace security {

// What the unpacked files may hold together. The files of a container hold
// about what it holds, but a saved body is stored compressed and unpacks to
// several times its size; this is far above what any real message unpacks to.
inline constexpr std::size_t max_unpacked_tnef_size = std::size_t(256) << 20;

// A run of the program is ended after this long, as a gpg run is: a
// container a sender made to hang it must not hold the program (tests
// shorten it).
inline std::chrono::milliseconds tnef_time_limit = std::chrono::seconds(120);

// Expands the part once: its one entry of kind `details::tnef` says what was
// found and marks it handled (a later call returns false at once). True when
// a message with at least one attachment was added below the part. A file
// that would take the files past `max_unpacked` bytes is left out, with a
// warning on standard error and in the entry's log; the others are added.
bool deflate_tnef(body_part_t& part, std::size_t max_unpacked = max_unpacked_tnef_size);

} // namespace security
