// The tree of an IMAP account's mailboxes as the interface shows it, built
// from the names in the account state; levels that only hold other
// mailboxes become virtual nodes.
#include "imap_account.h"

#include <platform/main_thread.h>

#include <accounts/imap_mailbox.h>

#include <foundation/user_defaults.h>

#include <set>
#include <vector>

namespace ks {

namespace {

// The last node named `name` in the array; null when there is none.
plist::dictionary_t* find_node(plist::array_t& nodes, std::string const& name)
{
  for(auto it = nodes.rbegin(); it != nodes.rend(); ++it)
  {
    auto* node = std::get_if<plist::dictionary_t>(&*it);
    if(node && string_entry(*node, "name", no_header_value) == name)
      return node;
  }
  return nullptr;
}

} // namespace

void imap_account_t::get_hierarchy(plist::dictionary_t& hierarchy)
{
  KS_MAIN_THREAD_ONLY();
  // Ordered so that every name comes before the names below it; names that
  // differ only in separators count once.
  std::set<std::vector<std::string>> names;
  for(auto const& [name, entry] : *plist::get_dictionary(state, "mailboxes", true))
  {
    // A name without any component has no place in the tree.
    if(std::vector<std::string> parts = text::tokenize(name, "/"); !parts.empty())
      names.insert(std::move(parts));
  }
  std::string const private_namespace = get_private_namespace();
  bool const show_private_namespace = plist::get_boolean(settings, "showPrivateNamespace", false);
  std::string const server_url = get_server_url();
  std::string const server_name = get_server_name();
  bool const debug = vez::defaults::get_bool("KsDebugVirtualState");

  hierarchy = dict_for_mailbox_name(std::string(), {}, true);
  for(std::vector<std::string> const& parts : names)
  {
    plist::array_t* level = plist::get_array(hierarchy, "mailboxes", true);
    std::string path;
    for(std::size_t i = 0; i + 1 < parts.size(); ++i)
    {
      std::string const& part = parts[i];
      path += part;
      if(!show_private_namespace && i == 0 && part == private_namespace)
      {
        // The namespace level is not shown: its children appear one level up.
        path += "/";
        continue;
      }
      plist::dictionary_t* node = find_node(*level, part);
      if(!node)
      {
        plist::dictionary_t made;
        made["name"] = part;
        made["uuid"] = server_url + "/" + path;
        made["mailbox_flags"] = "virtual";
        level->emplace_back(std::move(made));
        node = &std::get<plist::dictionary_t>(level->back());
        if(debug)
          log_line(text::format("Non-explicit mailbox marked as virtual: %s\n", path.c_str()));
        if(!mailbox_object(path))
          add_mailbox_object(path);
      }
      level = plist::get_array(*node, "mailboxes", true);
      path += "/";
    }
    path += parts.back();
    plist::dictionary_t made;
    made["name"] = parts.back();
    made["uuid"] = server_url + "/" + path;
    made["query"] = query_string_for_source_mailbox(server_name, path);
    level->emplace_back(std::move(made));
    if(!mailbox_object(path))
      add_mailbox_object(path);
  }
}

} // namespace ks
