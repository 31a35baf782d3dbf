// Observations of the core as subscriptions: each hears while it lives and
// never after its holder let it go.
#include "model_fixture.h"

#include <model/observations.h>

#include <accounts/imap_account_manager.h>
#include <accounts/source_callback.h>
#include <foundation/notification_center.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::ElementsAre;

class observations_test_t : public model_test_t { };

TEST_F(observations_test_t, a_column_observation_hears_once_per_scope_while_it_lives)
{
  int32_t const first = add_simple("column-a");
  int32_t const second = add_simple("column-b");
  // Declared outside the block because the callback holds it by reference and the count is read
  // again once the subscription has gone.
  std::vector<std::vector<int32_t>> heard;
  {
    KsSubscription const watching = KsObserve::column("x-watched", [&](id_set_t const& ids, bool reset) {
      EXPECT_FALSE(reset);
      heard.emplace_back(ids.begin(), ids.end());
    });
    {
      // Both writes reach the observer as one call when this scope closes, so the inner block must
      // end before the assertions. The ids come in ascending order, which here is the order of
      // adding.
      database::coalesce_t const scope(store(), "two values");
      store().set_header(first, "x-watched", "1");
      store().set_header(second, "x-watched", "2");
    }
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_THAT(heard[0], ElementsAre(first, second));
  }
  // The subscription ended with its block, so this write must leave the count at 1.
  store().set_header(first, "x-watched", "3");
  EXPECT_EQ(heard.size(), 1u);
}

TEST_F(observations_test_t, a_sources_observation_hears_the_accounts)
{
  auto* const accounts = KsController::controller()->imap_manager();
  ASSERT_NE(accounts, nullptr);
  std::vector<int> kinds;
  // Not const, unlike the other subscriptions here, because it is ended by cancel() while still in
  // scope.
  KsSubscription watching = KsObserve::sources([&](plist::dictionary_t const&, int kind) { kinds.push_back(kind); });
  std::string const made = accounts->create_mailbox(std::string(model_account) + "/Observed", true);
  EXPECT_FALSE(made.empty());
  EXPECT_THAT(kinds, testing::Contains(ks::source_change::added));
  watching.cancel();
  // Counted after cancel(), since one creation may report several kinds. The second mailbox has a
  // new name, so it is again a real creation.
  size_t const before = kinds.size();
  accounts->create_mailbox(std::string(model_account) + "/Observed later", true);
  EXPECT_EQ(kinds.size(), before);
}

TEST_F(observations_test_t, a_notification_observation_ends_with_its_holder)
{
  int heard = 0;
  {
    KsSubscription const watching = KsObserve::notification("KsModelTestNotification", [&](plist::dictionary_t const& info) {
      // Counts only calls that carry the key, so a final 1 proves that the dictionary arrived and
      // that the second post went unheard.
      heard += info.contains("bodyPartID") ? 1 : 0;
    });
    notification_center::post("KsModelTestNotification", { { "bodyPartID", int32_t(7) } });
  }
  notification_center::post("KsModelTestNotification", { { "bodyPartID", int32_t(7) } });
  EXPECT_EQ(heard, 1);
}

} // namespace
} // namespace ks::test
