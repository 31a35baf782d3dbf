#include <accounts/imap_sent_uploads.h>

#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace ks {

void sent_uploads_t::load()
{
  if(_loaded)
    return;
  _loaded = true;
  if(_file.empty())
    return;
  std::string const text = path::content(_file);
  if(is_no_header_value(text))
    return; // none yet
  std::istringstream lines(text);
  std::string line;
  while(std::getline(lines, line))
  {
    // A damaged line names no message: at worst one upload is not looked
    // for first.
    char* end = nullptr;
    long const id = std::strtol(line.c_str(), &end, 10);
    if(end != line.c_str() && *end == '\0' && id > 0 && id <= INT32_MAX)
      _ids.insert(std::int32_t(id));
  }
  _open = _ids;
}

bool sent_uploads_t::write()
{
  if(_file.empty())
    return true;
  std::string text;
  for(std::int32_t const id : _ids)
    text += std::to_string(id) + "\n";
  _unwritten = !path::set_content(_file, text);
  if(!_unwritten)
    return true;
  std::fprintf(stderr, "Error: The record of sent uploads could not be written (%s): %s\n", _file.c_str(),
    std::strerror(errno));
  return false;
}

bool sent_uploads_t::settle(std::function<bool(std::int32_t)> const& settled)
{
  load();
  if(!settled || std::erase_if(_ids, [&](std::int32_t id) { return settled(id); }) == 0)
    return true;
  std::erase_if(_open, [&](std::int32_t id) { return !_ids.contains(id); });
  return write();
}

bool sent_uploads_t::contains(std::int32_t id)
{
  load();
  return _open.contains(id);
}

bool sent_uploads_t::record(std::vector<std::int32_t> const& ids, std::function<bool(std::int32_t)> const& settled)
{
  load();
  if(settled)
    std::erase_if(_open, [&](std::int32_t id) { return settled(id); });
  _open.insert(ids.begin(), ids.end()); // out again: its new answer is open
  std::size_t const before = _ids.size();
  _ids.insert(ids.begin(), ids.end());
  // Already in the file: nothing new to make durable.
  return (_ids.size() == before && !_unwritten) || write();
}

std::set<std::int32_t> const& sent_uploads_t::ids()
{
  load();
  return _ids;
}

} // namespace ks
