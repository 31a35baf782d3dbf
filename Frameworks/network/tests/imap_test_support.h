#pragma once
// IMAP clients for the tests: one that reads a recorded server transcript
// instead of a socket, and the helpers to look at what it made of it.
#include <network/imap.h>

#include <accounts/action.h>

#include <memory>
#include <string>
#include <vector>

namespace ks::test {

// A connected client (no TLS) with an action of `kind` on "INBOX" whose
// server says `transcript` (lines end in CR LF) and then closes.
inline std::shared_ptr<imap_t> replaying_client(std::string const& transcript,
  std::int32_t kind = action_kind::synchronize_mailbox, std::string const& mailbox = "INBOX")
{
  auto c = imap_t::create();
  c->tls_required = false;
  c->logging_enabled = true;
  c->set_hostname("imap.example.org");
  c->set_action(std::make_shared<imap_action_t>(kind, mailbox));
  c->replay_for_testing(transcript);
  c->set_connected(true);
  return c;
}

inline imap_action_t& action_of(imap_t& c)
{
  return static_cast<imap_action_t&>(*c.get_action());
}

inline std::string log_text(connection_t const& c)
{
  std::string text;
  for(std::string const& line : c.get_log())
    text += line + "\n";
  return text;
}

inline bool log_has(connection_t const& c, std::string const& part)
{
  return log_text(c).find(part) != std::string::npos;
}

} // namespace ks::test
