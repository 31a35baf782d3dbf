#pragma once
// A started controller with one IMAP account whose standard mailboxes are
// known, and messages stored in its mailboxes as a synchronisation would
// have stored them. The account manager counts how often the standard
// mailbox of a message is asked for.
#include "controller_fixture.h"
#include "identities_fixture.h"
#include "test_accounts.h"

#include <accounts/imap_account.h>
#include <accounts/imap_account_manager.h>
#include <accounts/uid_values.h>
#include <query/persistent_set_query.h>
#include <query/query.h>
#include <store/coalesce.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>

#include <map>
#include <string>

namespace ks::test {

class counting_imap_manager_t : public imap_account_manager_t {
public:
  using imap_account_manager_t::imap_account_manager_t;
  using imap_account_manager_t::get_standard_mailbox;
  std::string get_standard_mailbox(std::int32_t message_id, std::string const& type) override
  {
    ++lookups;
    return imap_account_manager_t::get_standard_mailbox(message_id, type);
  }
  int lookups = 0;
};

class moving_test_t : public controller_test_t {
protected:
  moving_test_t()
  {
    _old_makers = set_account_manager_makers({ [](tags::manager_t* tags) -> std::shared_ptr<account_manager_t> {
      return std::make_shared<counting_imap_manager_t>(tags);
    }, nullptr });
  }
  ~moving_test_t() override
  {
    stop();
    set_account_manager_makers(std::move(_old_makers));
  }

  void start_with_account()
  {
    plist::dictionary_t const settings{ { "serverURL", account_url }, { "name", "Anna" }, { "sent", sent },
      { "trash", trash }, { "junk", junk } };
    ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ settings } } },
      plist::plist_format_xml));
    start();
    ASSERT_NE(account(), nullptr);
    plist::dictionary_t mailboxes;
    for(char const* name : { "INBOX", "Archive", "Trash", "Junk", "Sent" })
      mailboxes[name] = plist::dictionary_t();
    std::string const state = support + "state.plist";
    ASSERT_TRUE(plist::save(state, plist::dictionary_t{ { "mailboxes", mailboxes } }, plist::plist_format_xml));
    account()->set_state(state);
  }

  static std::shared_ptr<body_part_t> parse(std::string const& name, std::string const& source, std::string const& from)
  {
    std::string const text = "From: " + from + "\nSubject: " + name + "\nMessage-ID: <" + name + "@example.com>\n\nHello.\n";
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    message->set_header("#source", source);
    return message;
  }
  int32_t add_message(std::string const& name, std::string const& source, std::map<std::string, std::string> const& columns = { },
    std::string const& from = "Anna <anna@example.com>")
  {
    int32_t const id = controller->database->add_message(parse(name, source, from), database::add_none);
    with_columns(id, columns);
    return id;
  }
  int32_t add_message_in_scope(std::string const& name, std::string const& source)
  {
    return controller->database->coalesced_add_message(parse(name, source, "anna@example.com"), database::add_none);
  }
  void with_columns(int32_t id, std::map<std::string, std::string> const& columns)
  {
    database_t& store = *controller->database;
    database::coalesce_t const scope(store, "test");
    for(auto const& [field, value] : columns)
    {
      if(field == "#source")
        store.set_source(id, value);
      else
        store.set_column_value(id, field, value);
    }
  }
  // As the synchronisation that stored the message tells the index.
  void on_server(int32_t id, std::string const& mailbox, uint32_t uid)
  {
    ASSERT_TRUE(manager()->uid_values->update_message_location(1, id, std::string(), 0, mailbox, uid, uid, false));
  }
  std::string header(int32_t id, char const* field) { return controller->database->get_header_string(id, field); }
  imap_account_manager_t* manager() { return controller->imap_manager(); }
  counting_imap_manager_t* counting() { return dynamic_cast<counting_imap_manager_t*>(manager()); }
  query::query_t* candidates() { return manager()->candidates_query; }
  imap_account_t* account()
  {
    std::string path;
    return manager()->account_for_url(account_url, path);
  }

private:
  account_manager_makers_t _old_makers;
};

} // namespace ks::test
