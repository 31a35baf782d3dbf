// The Gmail side of a tag update: when a tag gets a new Gmail label, the
// messages of Gmail accounts that carry its keyword must reach the server
// again so that it sets the new label on them.
#include "tags_manager.h"

#include <query/persistent_set_query.h>

#include <store/coalesce.h>
#include <store/database.h>
#include <store/header_oracle.h>

#include <foundation/no_header_value.h>
#include <foundation/text.h>

#include <cstdio>
#include <set>
#include <vector>

namespace tags {

namespace {

// The ids of the set whose first value in the column satisfies `accept`.
template <typename Accept>
id_set_t filter_by_first_value(header_oracle_t* column, id_set_t const& ids, Accept&& accept)
{
  std::vector<int32_t> kept;
  column->apply(ids, [&](body_header_string_t const& slot) {
    if(accept(std::string_view(slot.buf, slot.len)))
      kept.push_back(slot.id);
    return false;
  }, header::apply_first_only);
  return id_set_t(ks::sorted_unique, std::move(kept));
}

// "$Gmail.filter(#flags.flag = '<keyword>')": the stored messages in
// mailboxes of the Gmail servers that carry the keyword, in any case.
id_set_t gmail_messages_with_keyword(database_t& store, label_set_t const& servers, std::string const& keyword)
{
  if(servers.empty() || !store.msgs)
    return {};
  oracle_manager_t& columns = store.oracle_manager;
  id_set_t const& messages = store.msgs->current_set();
  id_set_t const imap = filter_by_first_value(columns.oracle_for_field_string("#source.protocol"), messages,
    [](std::string_view protocol) { return protocol == "imap"; });
  id_set_t const gmail = filter_by_first_value(columns.oracle_for_field_string("#source.server"), imap,
    [&](std::string_view server) { return servers.contains(server); });

  std::string const wanted = text::lowercase(keyword);
  std::vector<int32_t> found;
  columns.oracle_for_field_string("#flags.flag")->apply(gmail, [&](body_header_string_t const& slot) {
    if((found.empty() || found.back() != slot.id) && text::lowercase(std::string_view(slot.buf, slot.len)) == wanted)
      found.push_back(slot.id);
    return false;
  }, 0);
  return id_set_t(ks::sorted_unique, std::move(found));
}

// Takes the keyword out of the flags the server last confirmed, so that the
// next synchronisation finds it new. A message without such a record (not
// on a server yet) sends its keywords with its upload anyway.
void forget_server_keyword(database_t& store, int32_t id, std::string const& keyword)
{
  std::string field = "#server-flags";
  std::string value = store.get_header_string(id, field);
  if(is_no_header_value(value))
  {
    field = "#old-server-flags";
    value = store.get_header_string(id, field);
    if(is_no_header_value(value))
      return;
  }
  std::set<std::string, less_than_strcasecmp> flags;
  for(std::string& flag : text::split(value, " "))
  {
    if(!flag.empty())
      flags.insert(std::move(flag));
  }
  if(flags.erase(keyword) == 0)
    return;
  store.set_column_value(id, field, text::join(flags, " "));
}

} // namespace

void manager_t::remap_gmail_messages(std::string const& keyword)
{
  label_set_t const servers = gmail_servers ? gmail_servers() : label_set_t();
  id_set_t const ids = gmail_messages_with_keyword(*_database, servers, keyword);
  std::fprintf(stderr, "Note: Remapping %zu messages with IMAP tag '%s' (due to a Gmail label change).\n", ids.size(), keyword.c_str());
  database::coalesce_t const scope(*_database, "update_without_sorting");
  for(int32_t id : ids)
  {
    _database->set_flag_state(id, keyword, false);
    _database->set_flag_state(id, keyword, true);
    forget_server_keyword(*_database, id, keyword);
  }
}

} // namespace tags
