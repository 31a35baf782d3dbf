#include <accounts/imap_marked_deletions.h>
#include <accounts/record_lines.h>

#include <foundation/path.h>
#include <foundation/path_file_ops.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>


namespace ks {
namespace {

std::string line_of(marked_deletions_t::copy_t const& copy)
{
  return std::to_string(copy.first) + " " + std::to_string(copy.second) + "\n";
}

// "<id> <UID>" of whole decimal numbers, both above 0; anything else (a
// damaged line, bytes a power loss left as zeros) names no copy.
bool parse_line(std::string_view line, marked_deletions_t::copy_t& copy)
{
  std::size_t const blank = line.find(' ');
  if(blank == std::string_view::npos || blank == 0 || blank + 1 == line.size())
    return false;
  auto const whole = [](std::string_view digits, auto& value) {
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return digits.front() >= '0' && digits.front() <= '9' && error == std::errc() && end == digits.data() + digits.size();
  };
  return whole(line.substr(0, blank), copy.first) && whole(line.substr(blank + 1), copy.second) && copy.first > 0
    && copy.second > 0;
}

} // namespace

marked_deletions_t::marked_deletions_t(std::string file) : _file(std::move(file)) {}

void marked_deletions_t::load()
{
  if(_loaded)
    return;
  _loaded = true;
  if(_file.empty())
    return;
  bool const cut_short = read_record_lines(_file, "marked deletions", [this](std::string_view line) {
    if(copy_t copy; parse_line(line, copy))
      _copies.insert(copy);
  });
  // An append the crash cut short: its STORE waited for the whole line and
  // never went out.
  if(cut_short)
    rewrite();
}

bool marked_deletions_t::rewrite()
{
  std::string content;
  for(copy_t const& copy : _copies)
    content += line_of(copy);
  // A new file renamed into place and synced with its folder: a crash
  // leaves the old content or the new one.
  return path::set_content(_file, content);
}

bool marked_deletions_t::record(std::vector<copy_t> const& copies)
{
  std::lock_guard<std::mutex> const lock(_lock);
  load();
  std::string lines;
  std::vector<copy_t> added;
  for(copy_t const& copy : copies)
  {
    bool const known = _copies.contains(copy) || std::find(added.begin(), added.end(), copy) != added.end();
    if(copy.first > 0 && copy.second > 0 && !known)
    {
      lines += line_of(copy);
      added.push_back(copy);
    }
  }
  if(added.empty() || _file.empty())
  {
    _copies.insert(added.begin(), added.end());
    return true;
  }
  bool written = false;
  if(path::exists(_file))
    written = append_synced_lines(_file, lines, "marked deletions");
  else
  {
    // The first entries: the file, and the folder that names it, are made
    // on the disk by writing it whole.
    std::string content;
    for(copy_t const& copy : _copies)
      content += line_of(copy);
    written = path::set_content(_file, content + lines);
  }
  if(!written)
  {
    std::fprintf(stderr, "Error: The record of marked deletions could not be written (%s): %s\n", _file.c_str(),
      std::strerror(errno));
    return false;
  }
  _copies.insert(added.begin(), added.end());
  return true;
}

bool marked_deletions_t::contains(copy_t const& copy)
{
  std::lock_guard<std::mutex> const lock(_lock);
  load();
  return _copies.contains(copy);
}

std::vector<marked_deletions_t::copy_t> marked_deletions_t::settle(std::function<bool(copy_t const&)> const& pending)
{
  std::lock_guard<std::mutex> const lock(_lock);
  load();
  std::vector<copy_t> kept;
  std::size_t const before = _copies.size();
  std::erase_if(_copies, [&](copy_t const& copy) {
    if(!pending(copy))
      return true;
    kept.push_back(copy);
    return false;
  });
  if(_copies.size() != before && !_file.empty() && !rewrite())
    std::fprintf(stderr, "Warning: The record of marked deletions keeps entries already settled (%s).\n", _file.c_str());
  return kept;
}

} // namespace ks
