/*
 * Posts twice to observers of one name while a callback removes one and adds another, and compares
 * the strings they append to a shared list to see who ran in which order.
 */
#include <foundation/notification_center.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

TEST(notification_center, delivers_by_name_in_order_and_survives_changes_while_posting)
{
  std::vector<std::string> calls;
  notification_center::observation_t first("KsA",
    [&](std::string const& name, plist::dictionary_t const& info) { calls.push_back("1" + name + plist::get<std::string>(info.at("k"))); });
  std::unique_ptr<notification_center::observation_t> third;
  uint64_t added = 0;
  // Captures the pointer by reference, as it is still null when this observer is registered.
  notification_center::observation_t second("KsA", [&](std::string const&, plist::dictionary_t const&) {
    calls.push_back("2");
    // Removes the observer after it and adds one: neither runs in this post.
    if(third)
    {
      // Resetting also makes the pointer null, so the second post skips this block and "new"
      // appears once.
      third.reset();
      added = notification_center::add_observer("KsA", [&](std::string const&, plist::dictionary_t const&) { calls.push_back("new"); });
    }
  });
  third = std::make_unique<notification_center::observation_t>("KsA",
    [&](std::string const&, plist::dictionary_t const&) { calls.push_back("3"); });
  notification_center::observation_t other("KsB", [&](std::string const&, plist::dictionary_t const&) { calls.push_back("B"); });

  notification_center::post("KsA", { { "k", "v" } });
  EXPECT_EQ(calls, (std::vector<std::string>{ "1KsAv", "2" }));

  calls.clear();
  notification_center::post("KsA", { { "k", "w" } });
  EXPECT_EQ(calls, (std::vector<std::string>{ "1KsAw", "2", "new" }));
  // This observer has a bare id and no owning object. Left registered, it would hold a reference
  // to the destroyed list.
  notification_center::remove_observer(added);
}
