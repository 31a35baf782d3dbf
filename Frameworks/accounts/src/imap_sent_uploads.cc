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
}

bool sent_uploads_t::contains(std::int32_t id)
{
  load();
  return _ids.contains(id);
}

bool sent_uploads_t::record(std::vector<std::int32_t> const& ids, std::function<bool(std::int32_t)> const& settled)
{
  load();
  if(settled)
    std::erase_if(_ids, [&](std::int32_t id) { return settled(id); });
  _ids.insert(ids.begin(), ids.end());
  if(_file.empty())
    return true;
  std::string text;
  for(std::int32_t const id : _ids)
    text += std::to_string(id) + "\n";
  if(path::set_content(_file, text))
    return true;
  std::fprintf(stderr, "Error: The record of sent uploads could not be written (%s): %s\n", _file.c_str(),
    std::strerror(errno));
  return false;
}

} // namespace ks
