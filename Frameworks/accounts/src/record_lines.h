#pragma once
// The entries of the account's own record files (uploads sent, deletions
// marked): one entry a line, each appended whole and synced before the work
// it records goes out. Any thread; a file is the caller's to guard.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ks {

// Calls `entry` with each line that ends in its line feed (without it); true
// when the text ends in a line a crash cut short in the middle of its append.
template<class F> bool for_each_whole_line(std::string_view text, F&& entry)
{
  for(std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n'))
  {
    entry(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return !text.empty();
}

// Calls `entry` with each whole line of the record `file` (none when it
// does not exist yet); true when it ends in a line a crash cut short in its
// append, which a warning naming the record (`what`) says is left out: the
// caller writes the record again without it, so that the next append does
// not lengthen it into another entry.
bool read_record_lines(std::string const& file, char const* what, std::function<void(std::string_view)> const& entry);

// Appends `lines` to the record `file`, which exists, and syncs them to the
// disk. A failed append is cut off again, so that a part of a line followed
// by the same lines retried never reads as another entry; when even that
// fails a warning names the record (`what`, "marked deletions"). False, with
// errno, when the lines are not on the disk.
bool append_synced_lines(std::string const& file, std::string const& lines, char const* what);

} // namespace ks
