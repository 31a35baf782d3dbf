#pragma once
// IMAP clients for the tests: one that reads a recorded server transcript
// instead of a socket, and the helpers to look at what it made of it.
#include "connection_test_support.h"

#include <network/imap.h>

#include <network/action.h>

#include <gtest/gtest.h>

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

// A logged-in client with `capabilities` that runs `action`; its server says
// `transcript` (the answers to the commands in the order they are sent; the
// tags count from 0 with the action's letter) and then closes.
inline std::shared_ptr<imap_t> replaying_session(std::string const& transcript, std::shared_ptr<imap_action_t> action,
  std::string const& capabilities = "IMAP4rev1 CONDSTORE UIDPLUS")
{
  auto c = imap_t::create();
  c->tls_required = false;
  c->logging_enabled = true;
  c->set_hostname("imap.example.org");
  c->set_action(std::move(action));
  c->set_response(capabilities);
  c->parse_capabilities();
  c->replay_for_testing(transcript);
  c->set_connected(true);
  connection_test_access::set_authenticated(*c);
  return c;
}

// The answers that give the mailbox the table `uids` (0: a UID not known),
// completed by "T OK".
inline std::string table_responses(std::vector<std::uint32_t> const& uids)
{
  std::string text = "* " + std::to_string(uids.size()) + " EXISTS\r\n";
  for(std::size_t i = 0; i < uids.size(); ++i)
  {
    if(uids[i] != 0)
      text += "* " + std::to_string(i + 1) + " FETCH (UID " + std::to_string(uids[i]) + ")\r\n";
  }
  return text + "T OK\r\n";
}

// A session on a selected INBOX whose table is `table`; the action's server
// then says `transcript`.
inline std::shared_ptr<imap_t> session_with_table(std::vector<std::uint32_t> const& table, std::string const& transcript,
  std::shared_ptr<imap_action_t> action, std::string const& capabilities = "IMAP4rev1 CONDSTORE UIDPLUS")
{
  auto c = replaying_session(table_responses(table) + transcript, std::move(action), capabilities);
  EXPECT_EQ(c->read_and_parse_responses("T", false), 0) << c->get_error_string();
  c->retrieve_and_reset_data();
  c->set_selected_mailbox("INBOX", "INBOX", "INBOX");
  return c;
}

// The commands the client wrote, without their tags.
inline std::vector<std::string> commands_of(connection_t const& c)
{
  std::vector<std::string> commands;
  for(std::string const& line : c.get_log())
  {
    // "HH:MM:SS C: <tag> <command>"
    if(line.size() < 12 || line.compare(8, 4, " C: ") != 0)
      continue;
    std::string command = line.substr(12);
    while(!command.empty() && (command.back() == '\n' || command.back() == '\r'))
      command.pop_back();
    std::size_t const space = command.find(' ');
    commands.push_back(space == std::string::npos ? command : command.substr(space + 1));
  }
  return commands;
}

inline imap_action_t& action_of(imap_t& c)
{
  return static_cast<imap_action_t&>(*c.get_action());
}

// The answer to a UID FETCH of the Message-ID header: message n, its UID and id.
inline std::string message_id_answer(std::uint32_t n, std::uint32_t uid, std::string const& id, std::uint64_t size = 0)
{
  std::string const header = "Message-ID: <" + id + ">\r\n\r\n";
  return "* " + std::to_string(n) + " FETCH (UID " + std::to_string(uid) + " BODY[HEADER.FIELDS (MESSAGE-ID)] {"
    + std::to_string(header.size()) + "}\r\n" + header + " INTERNALDATE \"02-Jan-2024 15:04:05 +0000\""
    + (size != 0 ? " RFC822.SIZE " + std::to_string(size) : std::string()) + ")\r\n";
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
