// Two accounts of one user whose event scripts redirect what arrives to the
// other account: the message goes from the first to the second and back
// through the real submission server and Dovecot, and then no further.
// Without the guard the two passed it between them six times, until the
// controller's limit per Message-ID refused the next.
#include "passing_on_loop.h"

#include <gtest/gtest.h>

namespace {

TEST(rules_dovecot, two_accounts_that_redirect_to_each_other_stop_after_one_exchange)
{
  rules_test::run_passing_on_loop({ "redirectMessage", "redirected", 1, 1,
    "<passed-on@example.org> to loop-second-redirected@example.org again: it was redirected there before" });
}

} // namespace
