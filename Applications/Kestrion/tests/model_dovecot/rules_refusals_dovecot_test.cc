// Mailbox rules over a large delivery that the server takes only in part
// (loopback Dovecot with its ACL plugin): a rule flags every new message of
// the inbox and files it, half of them into a mailbox the user may only read.
// Afterwards every message is once here and once on the server, neither lost
// nor doubled: filed and flagged in both where the server took it; where it
// refused, still in the inbox on the server, and here flagged and either in
// the inbox or where the rule sent it, carrying the server's refusal for the
// user. KS_RULES_DELIVERY sets the size of the delivery for a measured run.
// Every wait is bounded. One binary with its own controller, so the server
// starts once.
#include "dovecot_core.h"
#include "dovecot_test_main.h"

#include <model/core_facade.h>
#include <model/mailbox.h>
#include <model/mailbox_manager.h>
#include <model/mailbox_uuids.h>

#include <accounts/imap_account_manager.h>
#include <controller/controller.h>
#include <query/persistent_set_query.h>
#include <store/database.h>

#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <platform/main_loop.h>
#include <test_support/dovecot.h>

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <unistd.h>

namespace ks::test {
namespace {

using namespace std::chrono_literals;

// The Message-IDs (without brackets) of a mailbox on the server that are not
// marked deleted, with whether each is flagged; a Message-ID met twice is
// counted in `doubled`.
struct on_server_t {
  std::map<std::string, bool> flagged;
  size_t doubled = 0;
  bool read = false;
};

on_server_t on_server(dovecot_t const& server, std::string const& user, std::string const& mailbox)
{
  on_server_t result;
  std::optional<std::string> const text =
    server.doveadm({ "-f", "tab", "fetch", "-u", user, "flags hdr.message-id", "mailbox", mailbox, "undeleted" });
  if(!text)
    return result;
  result.read = true;
  std::istringstream lines(*text);
  std::string line;
  bool header = true;
  while(std::getline(lines, line)) {
    if(header) {
      header = false;
      continue;
    }
    size_t const open = line.find('<');
    size_t const close = line.find('>', open);
    if(open == std::string::npos || close == std::string::npos)
      continue;
    std::string const id = line.substr(open + 1, close - open - 1);
    bool const flagged = line.substr(0, open).find("\\Flagged") != std::string::npos;
    if(!result.flagged.emplace(id, flagged).second)
      ++result.doubled;
  }
  return result;
}

// The messages of the delivery in the store, by Message-ID: their mailboxes
// (more than one when doubled) and whether each is flagged.
struct in_store_t {
  std::map<std::string, std::vector<std::string>> places;
  std::map<std::string, bool> flagged;
  // The server's refusal the message carries, and the place it still has
  // there, for a move that did not happen.
  std::map<std::string, std::string> refusal;
  std::map<std::string, std::string> old_place;
};

in_store_t in_store(ks::controller_t& core, std::string const& marker)
{
  database_t& store = *KsController::database();
  in_store_t result;
  for(int32_t const id : store.msgs->current_set()) {
    if(store.deleted_msgs->contains(id))
      continue;
    std::string id_text = store.get_header_string(id, "message-id");
    if(id_text.find(marker) == std::string::npos)
      continue;
    id_text = id_text.substr(1, id_text.size() - 2);
    result.places[id_text].push_back(store.get_header_string(id, "#source"));
    result.flagged[id_text] = core.get_flag_state(id, "\\Flagged");
    if(std::string const refusal = store.get_header_string(id, "#imap-protocol-error"); has_header_value(refusal))
      result.refusal[id_text] = refusal;
    if(std::string const old = store.get_header_string(id, "#old-source"); has_header_value(old))
      result.old_place[id_text] = old;
  }
  return result;
}

// Odd numbers go where the server takes them, even ones where it refuses.
bool id_is_taken(std::string const& id)
{
  return std::atoi(id.c_str() + 1) % 2 == 1;
}

size_t delivery_size()
{
  if(char const* const given = std::getenv("KS_RULES_DELIVERY"))
    if(int const value = std::atoi(given); value > 0 && value <= 100000)
      return static_cast<size_t>(value);
  return 1000;
}

TEST(rules_refusals_dovecot, a_delivery_the_server_takes_in_part_ends_each_message_in_one_place)
{
  KS_REQUIRE_DOVECOT(server);
  std::string const user = "refusals-" + std::to_string(::getpid());
  std::string const password = "correct horse";
  server->add_user(user, password);
  ASSERT_TRUE(server->create_mailbox(user, "Filed"));
  ASSERT_TRUE(server->create_mailbox(user, "Locked"));
  ASSERT_TRUE(server->set_rights(user, "Locked", "lr"));
  server->add_message(user, "INBOX", "From: ada@example.org\nSubject: Before\nMessage-ID: <before@example.org>\n\nOld.\n");

  dovecot_core_t const started(*server, user, password, "ks-rules-refusals");
  ASSERT_TRUE(started.started());
  std::string const& account_url = started.account_url;
  std::string const inbox = account_url + "/INBOX";
  std::string const filed = account_url + "/Filed";
  std::string const locked = account_url + "/Locked";
  ks::controller_t* const core = started.core;
  ks::imap_account_manager_t* const accounts = core->imap_manager();
  ASSERT_TRUE(accounts);
  {
    KsMailboxManager manager;
    manager.setup();
    auto file_into = [](char const* filter, std::string const& mailbox) {
      return plist::dictionary_t{ { "description", filter }, { "filter", filter },
        { "actions", plist::array_t{ plist::dictionary_t{ { "type", "changeFlags" }, { "enable", plist::array_t{ "\\Flagged" } } },
                       plist::dictionary_t{ { "type", "moveMessage" }, { "mailbox", mailbox } } } } };
    };
    plist::array_t const rules{ file_into("subject = 'Refused'", locked), file_into("subject = 'Taken'", filed) };
    KsMailboxRef const watcher = KsMailbox::mailboxWithDictionary(
      { { "name", "Inbox rules" }, { "uuid", "RULES-REFUSALS" }, { "query", "#source = '" + inbox + "'" }, { "rules", rules } },
      manager.rootMailbox());
    ASSERT_TRUE(watcher && watcher->rulesMailboxQuery());

    accounts->synchronize("", false, false);
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] {
      database_t& store = *KsController::database();
      bool before = false;
      for(int32_t const id : store.msgs->current_set())
        before = before || store.get_header_string(id, "message-id") == "<before@example.org>";
      return before && !accounts->is_new_mailbox(inbox) && !accounts->is_new_mailbox(filed) && !accounts->is_new_mailbox(locked);
    }, 60s)) << "the first synchronisation did not end";
    vez::dispatch::main_loop::pump_until([] { return false; }, 500ms);

    size_t const count = delivery_size();
    for(size_t i = 0; i < count; ++i) {
      char const* const subject = i % 2 ? "Taken" : "Refused";
      server->add_message(user, "INBOX", text::format("From: bob@example.org\nSubject: %s\nMessage-ID: <m%zu@delivery.test>\n\nNumber %zu.\n",
        subject, i, i));
    }
    ASSERT_TRUE(server->doveadm({ "force-resync", "-u", user, "INBOX" }));
    auto const started_at = std::chrono::steady_clock::now();

    // Synchronising until every message of the delivery has settled, within
    // a bound that a delivery of this size needs.
    std::chrono::seconds const limit = 120s + std::chrono::seconds(count / 50);
    std::string state;
    bool settled = false;
    while(!settled && std::chrono::steady_clock::now() - started_at < limit) {
      accounts->synchronize(account_url, false, true);
      vez::dispatch::main_loop::pump_until([] { return false; }, 2s);
      in_store_t const here = in_store(*core, "@delivery.test");
      std::map<std::string, on_server_t> const there{ { inbox, on_server(*server, user, "INBOX") },
        { filed, on_server(*server, user, "Filed") }, { locked, on_server(*server, user, "Locked") } };
      size_t placed = 0;
      size_t wrong = 0;
      for(auto const& [id, places] : here.places) {
        // On the server once: its mailbox there, and whether flagged.
        size_t servers = 0;
        std::string where;
        bool flagged_there = false;
        for(auto const& [url, mailbox] : there)
          if(auto const found = mailbox.flagged.find(id); found != mailbox.flagged.end()) {
            ++servers;
            where = url;
            flagged_there = found->second;
          }
        bool const taken = id_is_taken(id);
        bool fine = places.size() == 1 && servers == 1 && here.flagged.at(id);
        if(taken)
          fine = fine && places.front() == filed && where == filed && flagged_there;
        else
          // Refused: still in the inbox there; here in the inbox too, or
          // where the rule sent it, carrying the refusal, with the inbox as
          // the place the server has.
          fine = fine && where == inbox
            && (places.front() == inbox || (here.refusal.count(id) && here.old_place.count(id) && here.old_place.at(id) == inbox));
        fine ? ++placed : ++wrong;
      }
      std::map<std::string, size_t> here_by_place;
      size_t here_flagged = 0;
      for(auto const& [id, places] : here.places) {
        for(std::string const& place : places)
          ++here_by_place[place.substr(place.rfind('/') + 1)];
        here_flagged += here.flagged.at(id);
      }
      state = text::format("%zu of %zu stored (%zu in the inbox, %zu filed, %zu locked; %zu flagged), %zu settled, %zu not; on the "
        "server %zu in the inbox, %zu filed, %zu locked",
        here.places.size(), count, here_by_place["INBOX"], here_by_place["Filed"], here_by_place["Locked"], here_flagged, placed, wrong,
        there.at(inbox).flagged.size(), there.at(filed).flagged.size(), there.at(locked).flagged.size());
      settled = here.places.size() == count && placed == count;
    }
    std::fprintf(stderr, "Note: %zu messages settled in %.1f s\n", count,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count());
    ASSERT_TRUE(settled) << state;

    on_server_t const kept = on_server(*server, user, "INBOX");
    on_server_t const taken = on_server(*server, user, "Filed");
    EXPECT_EQ(kept.doubled + taken.doubled, 0u);
    EXPECT_TRUE(on_server(*server, user, "Locked").flagged.empty()) << "the server took what it refuses";
    EXPECT_EQ(taken.flagged.size(), count / 2);
    EXPECT_EQ(kept.flagged.size(), count - count / 2 + 1);

    manager.exitCleanup();
  }
}

} // namespace
} // namespace ks::test

int main(int argc, char** argv)
{
  ks::test::dovecot_t::enable_quota_and_acl();
  return ks::test::run_dovecot_tests<QCoreApplication>(argc, argv);
}
