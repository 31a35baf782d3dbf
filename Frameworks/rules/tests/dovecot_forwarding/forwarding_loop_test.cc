// Two accounts of one user whose event scripts forward what arrives to the
// other account, through the real submission server and Dovecot: the
// message goes to the second once, and what arrives there, the user's own
// automatic forward, is not forwarded again. Each forward being a new
// message, nothing else stopped them: they forwarded the forwards of
// forwards to each other for as long as the test let them.
#include "passing_on_loop.h"

#include <gtest/gtest.h>

namespace {

TEST(rules_forwarding_dovecot, two_accounts_that_forward_to_each_other_stop_after_one_forward)
{
  rules_test::run_passing_on_loop({ "forwardMessage", "forwarded", 1, 0,
    "automatically: the user's own address loop-second-forwarded@example.org sent it automatically (Auto-Submitted: auto-generated)" });
}

} // namespace
