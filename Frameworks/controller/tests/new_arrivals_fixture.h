#pragma once
// A started controller with one IMAP account (moving_fixture.h) into which
// whole messages arrive as a synchronisation stores them: each batch in one
// coalescing scope, so the handler of new messages runs once per batch. The
// account has a mailbox "Fresh" still on its first synchronisation.
#include "moving_fixture.h"
#include "recording_spam_filter.h"

#include <controller/rebuild_import.h>

#include <query/query.h>
#include <store/coalesce.h>

#include <VezMIME/body_part.h>
#include <foundation/user_defaults.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ks::test {

inline char const* const fresh = "imap://anna%40example.com@mail.example.com/Fresh";

// One message as it arrives: its header lines (without Message-ID, which
// comes from `name`), its mailbox and flags.
struct arrival_t {
  std::string name;
  std::string headers;
  std::string source = inbox;
  std::string flags;
  std::map<std::string, std::string> pseudo_headers;
};

class new_arrivals_test_t : public moving_test_t {
protected:
  void start_with_mailboxes()
  {
    start_with_account();
    plist::dictionary_t mailboxes;
    for(char const* name : { "INBOX", "Archive", "Trash", "Junk", "Sent" })
      mailboxes[name] = plist::dictionary_t();
    mailboxes["Fresh"] = plist::dictionary_t{ { "new", true } };
    std::string const state = support + "state-fresh.plist";
    ASSERT_TRUE(plist::save(state, plist::dictionary_t{ { "mailboxes", mailboxes } }, plist::plist_format_xml));
    account()->set_state(state);
    ASSERT_TRUE(manager()->is_new_mailbox(fresh));
    ASSERT_FALSE(manager()->is_new_mailbox(inbox));
    controller->get_identities_manager()->add_identity({ { "serverURL", account_url }, { "emailAddresses", "anna@example.com" } });
  }

  static std::string text_of(arrival_t const& arrival)
  {
    return arrival.headers + "Message-ID: <" + arrival.name + "@example.org>\n\nAbout " + arrival.name + ".\n";
  }

  // The ids of the batch, in its order.
  std::vector<int32_t> arrive(std::vector<arrival_t> const& batch)
  {
    std::vector<int32_t> ids;
    database_t& store = *controller->database;
    database::coalesce_t const scope(store, "synchronize");
    for(arrival_t const& arrival : batch)
    {
      std::string const text = text_of(arrival);
      std::vector<char> bytes(text.begin(), text.end());
      std::shared_ptr<body_part_t> message = copy_body_part(bytes);
      message->set_header("#source", arrival.source);
      message->set_header("#flags", arrival.flags);
      for(auto const& [field, value] : arrival.pseudo_headers)
        message->set_header(field, value);
      ids.push_back(store.coalesced_add_message(message, database::add_none));
    }
    return ids;
  }
  int32_t arrive_one(arrival_t const& arrival) { return arrive(std::vector<arrival_t>{ arrival }).front(); }

  bool flagged(int32_t id, char const* flag) { return controller->database->get_flag_state(id, flag); }

  std::shared_ptr<recording_spam_filter_t> use_recording_filter()
  {
    auto filter = std::make_shared<recording_spam_filter_t>();
    controller->spam_filter = filter;
    return filter;
  }
  // The spam filter watches the inbox, named as the mailbox tree names it.
  void watch_inbox_for_spam(std::string const& mailbox_name = "INBOX")
  {
    controller->database->query_manager.implementation().set_alias(mailbox_name,
      std::string("$Msgs.filter(#source = '") + inbox + "')");
    vez::defaults::register_defaults({ { "SpamSieveMailbox", mailbox_name } });
    ASSERT_TRUE(vez::defaults::set(spam_filter_enabled_key, true));
  }
};

} // namespace ks::test
