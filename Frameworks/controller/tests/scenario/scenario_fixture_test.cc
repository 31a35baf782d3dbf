// The fixture's doveadm reads what the server holds and makes the changes of
// another client there. A test goes on from what it did: a call that failed
// fails the test, whatever the caller makes of the text it got back.
#include "scenario_fixture.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

namespace ks::test {
namespace {

class scenario_fixture_test : public scenario_t {
};

TEST_F(scenario_fixture_test, a_doveadm_that_failed_fails_the_test)
{
  KS_REQUIRE_DOVECOT(imap);
  set_up_account(imap, nullptr, "scenario-doveadm", "scenario doveadm password", "doveadm@test.example");
  ASSERT_FALSE(HasFatalFailure());
  // No such mailbox: the change is refused.
  EXPECT_NONFATAL_FAILURE(doveadm({ "mailbox", "delete", "-u", user, "Missing" }), "doveadm mailbox delete -u scenario-doveadm Missing");
  EXPECT_EQ(doveadm({ "mailbox", "create", "-u", user, "Fresh" }), "");
  EXPECT_EQ(server_mailboxes(), (std::set<std::string>{ "Fresh" }));
}

} // namespace
} // namespace ks::test
