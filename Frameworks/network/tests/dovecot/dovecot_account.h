#pragma once
// A fixture for tests of IMAP actions against the shared Dovecot: a user of
// its own per test (named after the test) and clients that log in as it.
#include "../imap_test_support.h"

#include <network/credentials.h>
#include <network/imap.h>
#include <network/net_link.h>

#include <accounts/action.h>
#include <foundation/no_header_value.h>
#include <test_support/dovecot.h>

#include <gtest/gtest.h>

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
