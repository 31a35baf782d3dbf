#include <accounts/imap_resync_matches.h>

#include <VezMIME/body_part.h>

namespace ks::resync {

matches_t matches_t::from_plist(plist::array_t const& array)
{
  matches_t matches;
  for(plist::any_t const& value : array)
  {
    auto const* item = std::get_if<plist::dictionary_t>(&value);
    if(!item)
      continue;
    std::int32_t id = 0;
    std::int32_t role = -1;
    std::uint64_t size = 0;
    std::string message_id;
    if(!plist::get_key_path(*item, "id", id) || id <= 0 || !plist::get_key_path(*item, "role", role)
      || role < std::int32_t(role_t::server_copy) || role > std::int32_t(role_t::moved_out)
      || !plist::get_key_path(*item, "size", size))
      continue;
    plist::get_key_path(*item, "message-id", message_id);
    matches.add({ id, role_t(role), std::move(message_id), size });
  }
  return matches;
}

plist::array_t matches_t::to_plist() const
{
  plist::array_t array;
  array.reserve(_entries.size());
  for(entry_t const& entry : _entries)
    array.push_back(plist::dictionary_t{ { "id", entry.id }, { "role", std::int32_t(entry.role) },
      { "message-id", entry.message_id }, { "size", entry.size } });
  return array;
}

std::optional<entry_t> matches_t::take(std::string_view message_id, std::uint64_t size,
  std::function<bool(entry_t const&)> const& same_text)
{
  std::string const key = message_id_key(message_id);
  for(auto it = _entries.begin(); it != _entries.end(); ++it)
  {
    if(it->message_id != key || !size_fits(size, it->size))
      continue;
    // A Message-ID and a size only narrow the search: different messages
    // share them (a text corrected and sent again under its id, a list's
    // copy beside the sender's), and taking the wrong one would give its
    // UID, and the local work on it, to the other. Without a Message-ID
    // there is not even that.
    if(same_text ? !same_text(*it) : key.empty())
      continue;
    entry_t found = std::move(*it);
    _entries.erase(it);
    return found;
  }
  return std::nullopt;
}

std::string message_id_key(std::string_view header)
{
  constexpr std::string_view blanks = " \t\r\n";
  std::size_t const first = header.find_first_not_of(blanks);
  if(first == std::string_view::npos)
    return std::string();
  std::size_t const last = header.find_last_not_of(blanks);
  return std::string(header.substr(first, last - first + 1));
}

bool size_fits(std::uint64_t server, std::uint64_t stored)
{
  return server == stored || server == stored + 1;
}

std::string_view raw_text(body_part_t const& part)
{
  if(!part.header_begin || !part.body_end || part.body_end < part.header_begin)
    return {};
  return std::string_view(part.header_begin, std::size_t(part.body_end - part.header_begin));
}

bool same_message(std::string_view server, std::string_view local)
{
  return size_fits(server.size(), local.size()) && server.starts_with(local);
}

} // namespace ks::resync
