// Server bytes through the IMAP client: first as the responses to a series of
// commands (tags "C1", "C2" ...) of an action chosen by the first byte, then as
// one response text through every grammar piece, then as a mailbox name in
// modified UTF-7. Seeds are responses recorded from Dovecot.
//
// The first byte: bits 0-2 the action kind, bit 3 UIDs known for the mailbox,
// bit 4 a mailbox selected, bit 5 responses about a destination mailbox, bit 6
// a continuation request expected, bit 7 the first command read as LOGOUT.
//
// Besides crashes, leaks and runaway reads it checks what the client promises
// whatever the server says: no table beyond the message limit, no UID set
// beyond its limit, a failed command whose responses may still be coming
// leaves the connection closed, the grammar pieces never move the cursor past
// the text, decoded names are UTF-8 and encoded ones printable ASCII.
#include "support/fuzz_support.h"

#include <network/imap.h>
#include <network/modified_utf7.h>

#include <VezMIME/utf8_validate.h>
#include <network/action.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using fuzz::check;

namespace {

std::int32_t const kinds[] = { 1002, 1004, 1006, 1007, 4, 1000, 2, 1003 };

std::shared_ptr<ks::imap_t> client(std::uint8_t options, std::string bytes)
{
  auto c = ks::imap_t::create();
  c->tls_required = false;
  c->logging_enabled = true;
  auto action = std::make_shared<ks::imap_action_t>(kinds[options & 7], "INBOX");
  if(options & 8)
  {
    action->last_seen_uid = 5;
    action->uidvalidity = 17;
    action->destination_uidvalidity = 17;
  }
  c->set_action(action);
  c->replay_for_testing(std::move(bytes));
  c->set_connected(true);
  if(options & 16)
    c->set_selected_mailbox("INBOX", "INBOX", "INBOX");
  c->set_destination_mailbox(options & 32);
  c->set_continuation_expected(options & 64);
  return c;
}

void read_commands(std::uint8_t options, std::string const& bytes)
{
  auto c = client(options, bytes);
  for(int i = 1; i <= 64 && c->is_connected(); ++i)
  {
    std::string const tag = "C" + std::to_string(i);
    int const code = c->read_and_parse_responses(tag, i == 1 && (options & 128));
    check(c->get_sequence_numbers().size() <= ks::imap_limit::max_messages);
    check(c->result().source_uids.size() <= ks::imap_limit::max_uid_set);
    check(c->result().destination_uids.size() <= ks::imap_limit::max_uid_set);
    if(code == ks::result_code::connection_failed)
      break; // the recorded server has said everything
    // Only a completion carrying the command's own tag may leave the
    // connection open after a failure.
    if(code != 0 && c->is_connected())
    {
      std::string const& text = c->response_text();
      check(text.compare(0, tag.size(), tag) == 0);
      check(text.size() == tag.size() || text[tag.size()] == ' ' || text[tag.size()] == '\0');
    }
  }
  for(auto const& [uid, updates] : c->result().message_updates)
  {
    for(auto const& update : updates)
    {
      if(update->has_flags())
        check(update->get_flags().size() < bytes.size());
    }
  }
  c->disconnect();
}

void parse_pieces(std::string const& text)
{
  auto c = client(0, "");
  std::vector<std::vector<char>> const literals{ { 'a', 'b' }, {} };
  auto const reset = [&] { c->set_response(text, literals); };
  auto const within = [&] { check(c->remaining_text().size() <= text.size()); };

  std::uint32_t number = 0;
  std::uint64_t wide = 0;
  std::vector<std::uint32_t> set;
  std::vector<char> bytes;
  std::string out;
  char delimiter = 0;
  ks::name_set_t flags;
  ks::namespace_list_t namespaces;

  reset(); c->parse_unsigned(number); within();
  reset(); c->parse_uint64_t(wide); within();
  reset(); c->parse_uidvalidity(number); within();
  reset(); c->parse_sequence_set(set); within();
  check(set.size() <= ks::imap_limit::max_uid_set);
  reset(); c->parse_quoted_string(bytes); within();
  reset(); c->parse_string(bytes); within();
  reset(); c->parse_nstring(bytes); within();
  reset(); c->parse_atom(out, false); within();
  reset(); c->parse_astring(out); within();
  reset(); c->parse_delimiter(delimiter); within();
  reset(); c->parse_flags(flags, false); within();
  reset(); c->parse_flags(flags, true); within();
  for(auto const& label : flags)
    check(utf8::is_valid(label.data(), label.data() + label.size()));
  reset(); c->parse_namespaces(namespaces); within();
  reset(); c->parse_namespace_response(); within();
  reset(); c->parse_capabilities(); within();
  reset(); c->parse_quota_response(); within();
  reset(); c->parse_response_code(); within();
  std::string word;
  reset();
  while(c->parse_until(word))
    within();
}

void convert_names(std::string const& text)
{
  std::string const decoded = ks::decode_modified_utf_7(text);
  check(utf8::is_valid(decoded.data(), decoded.data() + decoded.size()));
  std::string const encoded = ks::encode_modified_utf_7(text);
  for(char const ch : encoded)
    check(ch >= 0x20 && ch <= 0x7E);
  if(utf8::is_valid(text.data(), text.data() + text.size()))
  {
    // What the encoder writes, the decoder reads back (a valid name loses
    // nothing but characters the encoder had to drop).
    std::string const again = ks::encode_modified_utf_7(ks::decode_modified_utf_7(encoded));
    check(again == encoded);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  if(size == 0)
    return 0;
  std::string const bytes(reinterpret_cast<char const*>(data) + 1, size - 1);
  read_commands(data[0], bytes);
  parse_pieces(bytes);
  convert_names(bytes);
  return 0;
}
