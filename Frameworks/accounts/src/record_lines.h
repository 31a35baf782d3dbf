#pragma once
// The entries of the account's own record files (uploads sent, deletions
// marked): one entry a line, each appended whole and synced before the work
// it records goes out. Any thread; a file is the caller's to guard.
#include <cstddef>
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

// Appends `lines` to the record `file`, which exists, and syncs them to the
// disk. A failed append is cut off again, so that a part of a line followed
// by the same lines retried never reads as another entry; when even that
// fails a warning names the record (`what`, "marked deletions"). False, with
// errno, when the lines are not on the disk.
bool append_synced_lines(std::string const& file, std::string const& lines, char const* what);

} // namespace ks
