// Server bytes as the answers to a whole IMAP action: a full or quick
// synchronisation, a body fetch or a disconnect, chosen by the first byte,
// run to its end on a client whose server says the rest and then closes.
//
// The first byte: bits 0-1 the action kind, bit 2 a mailbox the account knows
// already, bit 3 the mailbox selected, bit 4 Gmail with labels, bit 5 All
// Mail with tag labels, bit 6 a body fetch that failed three times before,
// bit 7 a server with CONDSTORE.
//
// Besides crashes, leaks, runaway loops and reads it checks what an action
// promises whatever the server says: the known UIDs of the table ascend, no
// record stands under UID 0, and no message gets two sizes or two bodies.
#include "support/fuzz_support.h"

#include <network/imap.h>

#include <network/action.h>
#include <foundation/user_defaults.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

using fuzz::check;

namespace ks {
// The fuzzer logs in by hand: the same access the tests have.
class connection_test_access {
public:
  static void set_authenticated(connection_t& c) { c.authenticated = true; }
};
} // namespace ks


namespace {

std::int32_t const kinds[] = { ks::action_kind::synchronize_mailbox, ks::action_kind::quick_synchronize_mailbox,
  ks::action_kind::fetch_bodies, ks::action_kind::disconnect };

std::shared_ptr<ks::imap_action_t> action_for(std::uint8_t options)
{
  std::set<std::uint32_t> const uids = { 1, 2, 3, 5, 8, 13 };
  auto action = std::make_shared<ks::imap_action_t>(kinds[options & 3], "INBOX", uids);
  if(options & 4)
  {
    action->uidvalidity = 17;
    action->last_seen_uid = 8;
    action->mailbox_size = 5;
    action->highest_modseq = 40;
    action->first_known_uid = 3;
  }
  if(options & 16)
    action->fetch_gmail_labels = true;
  if(options & 32)
  {
    action->is_all_mail = true;
    action->gmail_labels = { "Tag", "\\Important" };
  }
  if(options & 64)
  {
    action->retry_count = 3;
    action->fetch_failed_repeatedly = true;
  }
  return action;
}

void run_action(std::uint8_t options, std::string bytes)
{
  auto c = ks::imap_t::create();
  c->tls_required = false;
  c->logging_enabled = true;
  c->set_hostname("imap.example.org");
  c->set_action(action_for(options));
  c->set_response(options & 128 ? "IMAP4rev1 CONDSTORE X-GM-EXT-1" : "IMAP4rev1 X-GM-EXT-1");
  c->parse_capabilities();
  c->set_gmail(options & 16);
  c->replay_for_testing(std::move(bytes));
  c->set_connected(true);
  ks::connection_test_access::set_authenticated(*c);
  if(options & 8)
    c->set_selected_mailbox("INBOX", "INBOX", "INBOX");

  c->run_action();

  auto const& table = c->get_sequence_numbers();
  check(table.size() <= ks::imap_limit::max_messages);
  std::uint32_t previous = 0;
  for(std::uint32_t const uid : table)
  {
    if(uid == 0)
      continue;
    check(uid > previous);
    previous = uid;
  }
  for(auto const& [uid, updates] : c->result().message_updates)
  {
    check(uid != 0);
    int sizes = 0;
    int bodies = 0;
    for(auto const& update : updates)
    {
      sizes += update->has_size();
      bodies += update->has_body_part();
    }
    check(sizes <= 1 && bodies <= 1);
  }
  c->disconnect();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  static bool const labels = [] { return vez::defaults::set("KsGmailLabelsEnabled", true); }();
  (void)labels;
  if(size == 0)
    return 0;
  run_action(data[0], std::string(reinterpret_cast<char const*>(data) + 1, size - 1));
  return 0;
}
