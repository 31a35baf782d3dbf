#pragma once
// A fixture for tests of IMAP actions against the shared Dovecot: a user of
// its own per test (named after the test) and clients that log in as it.
#include "../imap_test_support.h"

#include <network/credentials.h>
#include <network/imap.h>
#include <network/net_link.h>

#include <network/action.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <test_support/dovecot.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ks::test {

class dovecot_account_t : public testing::Test {
protected:
  void SetUp() override
  {
    KS_REQUIRE_DOVECOT(server);
    _server = server;
    net::set_extra_ca_file_for_testing(_server->ca_file());
    _user = std::string(_user_prefix) + testing::UnitTest::GetInstance()->current_test_info()->name();
    _server->add_user(_user, "correct horse");
    _old_requester = set_password_requester(
      [](password_request_t const&, password_reply_t reply) { reply("correct horse", no_header_value); });
  }

  void TearDown() override
  {
    set_password_requester(std::move(_old_requester));
    net::set_extra_ca_file_for_testing(std::nullopt);
  }

  // A client over TLS with a synchronisation of the fixture's mailbox.
  std::shared_ptr<imap_t> client()
  {
    auto c = imap_t::create();
    c->set_hostname("127.0.0.1");
    c->username = _user;
    c->logging_enabled = true;
    c->set_port(std::to_string(_server->imaps_port()) + "s");
    c->set_action(std::make_shared<imap_action_t>(action_kind::synchronize_mailbox, _key));
    return c;
  }

  // The rows of `doveadm fetch` with `fields` for every message of the
  // user's mailbox, each split into its fields.
  std::vector<std::vector<std::string>> fetched(std::string const& fields, std::string const& mailbox) const
  {
    std::vector<std::vector<std::string>> rows;
    auto const output = _server->doveadm({ "-f", "tab", "fetch", "-u", _user, fields, "mailbox", mailbox, "all" });
    EXPECT_TRUE(output.has_value());
    if(!output)
      return rows;
    std::vector<std::string> const lines = text::split(*output, "\n");
    for(std::size_t i = 1; i < lines.size(); ++i)
    {
      if(!lines[i].empty())
        rows.push_back(text::split(lines[i], "\t"));
    }
    return rows;
  }

  // The Message-IDs in the user's mailbox by UID.
  std::map<std::uint32_t, std::string> message_ids(std::string const& mailbox) const
  {
    std::map<std::uint32_t, std::string> ids;
    for(auto const& row : fetched("uid hdr.message-id", mailbox))
    {
      if(row.size() >= 2)
        ids[std::uint32_t(std::stoul(row[0]))] = row[1];
    }
    return ids;
  }

  // Flags as doveadm shows them, without \Recent, sorted.
  static std::string sorted_flags(std::string const& field)
  {
    std::vector<std::string> kept;
    for(std::string const& flag : text::split(field, " "))
    {
      if(!flag.empty() && flag != "\\Recent")
        kept.push_back(flag);
    }
    std::sort(kept.begin(), kept.end());
    return text::join(kept, " ");
  }

  static std::string diagnostics(imap_t const& c)
  {
    return c.get_error_string() + "\n" + log_text(c);
  }

  char const* _user_prefix = "user-";
  test::dovecot_t* _server = nullptr;
  std::string _user;
  std::string _key = "INBOX";
  password_requester_t _old_requester;
};

} // namespace ks::test
