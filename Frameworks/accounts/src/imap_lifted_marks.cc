#include <accounts/imap_lifted_marks.h>
#include <accounts/record_lines.h>

#include <foundation/path.h>
#include <foundation/path_file_ops.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>


namespace ks {
namespace {

std::string line_of(std::string const& mailbox, std::uint32_t uidvalidity, std::uint32_t uid)
{
  return std::to_string(uidvalidity) + " " + std::to_string(uid) + " " + mailbox + "\n";
}

// A whole decimal number above 0 up to the next blank, taken off the line.
bool take_number(std::string_view& line, std::uint32_t& value)
{
  std::size_t const blank = line.find(' ');
  if(blank == std::string_view::npos || blank == 0 || line.front() < '0' || line.front() > '9')
    return false;
  auto const [end, error] = std::from_chars(line.data(), line.data() + blank, value);
  if(error != std::errc() || end != line.data() + blank || value == 0)
    return false;
  line.remove_prefix(blank + 1);
  return true;
}

} // namespace

lifted_marks_t::lifted_marks_t(std::string file) : _file(std::move(file)) {}

void lifted_marks_t::load()
{
  if(_loaded)
    return;
  _loaded = true;
  if(_file.empty())
    return;
  bool const cut_short = read_record_lines(_file, "lifted deletion marks", [this](std::string_view line) {
    std::uint32_t uidvalidity = 0;
    std::uint32_t uid = 0;
    // A damaged line (bytes a power loss left as zeros) names no message.
    if(take_number(line, uidvalidity) && take_number(line, uid) && !line.empty()
       && line.find('\0') == std::string_view::npos)
      _entries.emplace(std::string(line), uidvalidity, uid);
  });
  _earlier = _entries;
  // An append the crash cut short: the marks waited for the whole line and
  // never came off.
  if(cut_short)
    rewrite();
}

bool lifted_marks_t::rewrite()
{
  std::string content;
  for(auto const& [mailbox, uidvalidity, uid] : _entries)
    content += line_of(mailbox, uidvalidity, uid);
  // A new file renamed into place and synced with its folder: a crash
  // leaves the old content or the new one.
  return path::set_content(_file, content);
}

bool lifted_marks_t::record(std::string const& mailbox, std::uint32_t uidvalidity, std::vector<std::uint32_t> const& uids)
{
  std::lock_guard<std::mutex> const lock(_lock);
  load();
  std::string lines;
  std::set<entry_t> added;
  for(std::uint32_t const uid : uids)
  {
    entry_t entry{ mailbox, uidvalidity, uid };
    if(uid != 0 && uidvalidity != 0 && !mailbox.empty() && mailbox.find('\n') == std::string::npos
       && !_entries.contains(entry) && added.insert(entry).second)
      lines += line_of(mailbox, uidvalidity, uid);
  }
  if(added.empty() || _file.empty())
  {
    _entries.insert(added.begin(), added.end());
    return true;
  }
  bool written = false;
  if(path::exists(_file))
    written = append_synced_lines(_file, lines, "lifted deletion marks");
  else
  {
    // The first entries: the file, and the folder that names it, are made
    // on the disk by writing it whole.
    _entries.insert(added.begin(), added.end());
    written = rewrite();
    if(!written)
      for(entry_t const& entry : added)
        _entries.erase(entry);
  }
  if(!written)
  {
    std::fprintf(stderr, "Error: The record of lifted deletion marks could not be written (%s): %s\n", _file.c_str(),
      std::strerror(errno));
    return false;
  }
  _entries.insert(added.begin(), added.end());
  return true;
}

void lifted_marks_t::forget(std::string const& mailbox, std::uint32_t uidvalidity, std::vector<std::uint32_t> const& uids)
{
  std::lock_guard<std::mutex> const lock(_lock);
  load();
  bool changed = false;
  for(std::uint32_t const uid : uids)
  {
    entry_t const entry{ mailbox, uidvalidity, uid };
    _earlier.erase(entry);
    changed = _entries.erase(entry) != 0 || changed;
  }
  if(changed && !_file.empty() && !rewrite())
    std::fprintf(stderr, "Warning: The record of lifted deletion marks could not be written (%s): %s\n", _file.c_str(),
      std::strerror(errno));
}

void lifted_marks_t::left(std::string const& mailbox, std::uint32_t uidvalidity, std::vector<std::uint32_t> const& uids)
{
  std::lock_guard<std::mutex> const lock(_lock);
  load();
  for(std::uint32_t const uid : uids)
  {
    entry_t const entry{ mailbox, uidvalidity, uid };
    if(_entries.contains(entry))
      _earlier.insert(entry);
  }
}

std::pair<std::uint32_t, std::vector<std::uint32_t>> lifted_marks_t::earlier(std::string const& mailbox)
{
  std::lock_guard<std::mutex> const lock(_lock);
  load();
  std::pair<std::uint32_t, std::vector<std::uint32_t>> found{ 0, {} };
  for(auto const& [name, uidvalidity, uid] : _earlier)
  {
    if(name != mailbox || (found.first != 0 && uidvalidity != found.first))
      continue;
    found.first = uidvalidity;
    found.second.push_back(uid);
  }
  return found;
}

} // namespace ks
