#pragma once
// Where the store keeps a message's file. A message's mailbox is its
// "#source", an IMAP URL such as imap://user@host/INBOX/Lists; its folder is
//
//   Messages/IMAP/<server>/<INBOX>.mailbox/<Lists>.mailbox
//
// inside the support folder, and the file is "Messages/<id>.eml" inside that.
// The URL's server and path parts are those of the field parsers
// "#source.server" and "#source.path".
//
// The URL comes from a server's mailbox list or an import, so no part of it
// may steer the path out of "Messages": the server becomes one encoded file
// name ("/", "%", bytes outside "!".."~" and a leading "." as "%XX", see
// header_file_name.h), so "..", "." and "a/b" stay one folder below "IMAP";
// every mailbox-path component gets ".mailbox" appended (so "." and ".." are
// ordinary names), a NUL byte in it becomes "%00", and a component too long
// for a file name keeps a prefix and a hash ("%~" and 16 hexadecimal
// digits), as does one that ends in that form itself, which would otherwise
// name the folder of the long name it spells. Ordinary names are unchanged.
// The hash is no guard against a pair of long names made to share it; the
// accounts refuse a name whose folder another mailbox has
// (accounts/mailbox_folder_index.h), as stored folders depend on the hash.
// A mailbox nested so deep that its folder would pass
// `max_mailbox_folder_length` has no folder: the system refuses paths past
// 4,096 bytes, and its files could not be written or read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace database {

enum class source_problem_t {
  none,
  empty,          // no source at all
  not_imap,       // another protocol: no mailbox folder exists for it
  incomplete,     // no server or no mailbox path
  too_deep,       // a folder longer than max_mailbox_folder_length
};

// The most bytes of a mailbox folder, relative to the support folder: with a
// support folder of up to 200 bytes, "/Messages/<id>.eml" and a saving's
// temporary name, a path stays within the system's 4,096. Close to that
// limit, so that no folder a store holds now loses its messages.
inline constexpr size_t max_mailbox_folder_length = 3840;

// The mailbox folder of a source, relative to the support folder, or empty
// (with the reason in `problem` when given).
std::string mailbox_folder_for_source(std::string const& source, source_problem_t* problem = nullptr);

// The same, remembered for the sources that have a folder: a move, a listing
// or an add asks it for every message of a few mailboxes, and working it out
// parses the URL three times. Only folders found are kept, so every problem
// is still found; the bound keeps a long run's memory flat. Main thread only.
std::string known_mailbox_folder_for_source(std::string const& source, source_problem_t* problem = nullptr);

// "<folder>/Messages/<id>.eml"; "/Messages/<id>.eml" for an empty folder.
std::string message_file_path(std::string const& folder, int32_t message_id);

// One mailbox-path component as a folder name ("INBOX" → "INBOX.mailbox").
std::string mailbox_folder_name(std::string_view component);
// Whether the component's folder is the folder of no other component: one
// kept whole, with no NUL byte and no "%00" (as a NUL byte is kept).
bool has_folder_name_of_its_own(std::string_view component);

} // namespace database
