// The junk and phishing banner: its entry for every combination of junk
// keywords and location, and its upkeep while viewers watch messages.
#include "moving_fixture.h"

#include <controller/junk_watcher.h>
#include <store/header_oracle.h>

#include <VezMIME/details.h>
#include <foundation/notification_center.h>

#include <gmock/gmock.h>

#include <vector>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

char const* const phishing_risk = "This message has been marked as a so-called \u201Cphishing\u201D attempt. This was most "
                                  "likely done by your IMAP service provider. Be very careful if following any links.";
char const* const junk_in_junk_buttons = R"([{"action":"moveOutOfJunk:","title":"Move Out of Junk"}])";
char const* const junk_elsewhere_buttons =
  R"([{"action":"moveToJunk:","title":"Move to Junk"},{"action":"markAsNotJunk:","title":"Mark as Not Junk"}])";

details::entry_t marked_junk(char const* buttons)
{
  return { { "description", "The message is marked as Junk." }, { "#priority", "medium" }, { "#buttons", buttons } };
}

details::entry_t phishing(char const* buttons)
{
  return { { "description", "The message might be an attempt to steal your personal information (phishing)" },
    { "#priority", "high" }, { "0:Risk analysis", phishing_risk }, { "#buttons", buttons } };
}

details::entry_t not_marked_in_junk()
{
  return { { "description", "The message is in a Junk folder, but it's not explicitly marked as Junk." },
    { "#priority", "medium" },
    { "#buttons", R"([{"action":"moveOutOfJunk:","title":"Move Out of Junk"},{"action":"markAsJunk:","title":"Mark as Junk"}])" } };
}

class junk_details_test_t : public moving_test_t {
protected:
  void SetUp() override { start_with_account(); }

  // The entries the viewer would show; null when the kind was never set.
  details::entries_t const* banner(int32_t id)
  {
    body_part_t* const message = controller->database->body_part_for_body_part_id(id, false, nullptr);
    if(!message)
      return nullptr;
    auto const found = message->details.find(details::junk_and_phishing);
    return found == message->details.end() ? nullptr : &found->second;
  }
  details::entries_t entries(int32_t id)
  {
    details::entries_t const* const found = banner(id);
    return found ? *found : details::entries_t();
  }
  size_t observers(char const* field)
  {
    return controller->database->oracle_manager.oracle_for_field_string(field)->callbacks().size();
  }
};

// Flags are written straight into "#flags" so that combinations the flag
// rules would never produce ("$Phishing" without "$Junk") are covered too.
TEST_F(junk_details_test_t, the_entry_follows_the_junk_keywords_and_the_location)
{
  struct case_t {
    char const* flags;
    char const* source;
    details::entries_t expected;
  };
  case_t const cases[] = {
    { "\\Seen", inbox, { } },
    // Phishing outside a junk mailbox without "$Junk" shows nothing.
    { "$Phishing", inbox, { } },
    { "$NotJunk $Phishing", archive, { } },
    { "$Junk", inbox, { marked_junk(junk_elsewhere_buttons) } },
    { "$Junk \\Seen", junk, { marked_junk(junk_in_junk_buttons) } },
    // Junk wins over phishing.
    { "$Junk $Phishing", inbox, { marked_junk(junk_elsewhere_buttons) } },
    { "$Junk $Phishing", junk, { marked_junk(junk_in_junk_buttons) } },
    { "$Phishing", junk, { phishing(junk_in_junk_buttons) } },
    // Phishing wins over not junk.
    { "$Phishing $NotJunk", junk, { phishing(junk_in_junk_buttons) } },
    { "$NotJunk", junk,
      { { { "description", "The message is marked as Not Junk even though it is located in a Junk folder." },
        { "#priority", "info" }, { "#buttons", R"([{"action":"markAsJunk:","title":"Mark as Junk"}])" } } } },
    { "", junk, { not_marked_in_junk() } },
    // Keywords compare without regard to case, as everywhere in the store.
    { "$junk", inbox, { marked_junk(junk_elsewhere_buttons) } },
    // A mailbox of no account has no type: never a junk folder.
    { "$NotJunk", "imap://bob%40example.org@elsewhere.example.org/Junk", { } },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(std::string(c.flags) + " in " + c.source);
    int32_t const id = add_message("case", c.source, { { "#flags", c.flags } });
    controller->update_junk_and_phishing_details(id);
    ASSERT_NE(banner(id), nullptr);
    EXPECT_EQ(*banner(id), c.expected);
  }
}

TEST_F(junk_details_test_t, a_change_is_posted_once_and_only_a_change)
{
  std::vector<std::string> posted;
  notification_center::observation_t const observation("KsDidChangeDetails", [&](std::string const&, plist::dictionary_t const& info) {
    auto const found = info.find("bodyPartID");
    posted.push_back(found == info.end() ? "(none)" : plist::get<std::string>(found->second));
  });
  int32_t const plain = add_message("plain", inbox, { { "#flags", "\\Seen" } });
  int32_t const spam = add_message("spam", inbox, { { "#flags", "$Junk" } });

  // The first watch computes at once; an empty banner is no change.
  controller->enable_junk_and_phishing_monitor(plain);
  controller->enable_junk_and_phishing_monitor(spam);
  EXPECT_THAT(posted, ElementsAre(std::to_string(spam)));
  EXPECT_EQ(entries(spam), details::entries_t{ marked_junk(junk_elsewhere_buttons) });

  // Recomputed without a change of the entries: nothing posted.
  posted.clear();
  controller->update_junk_and_phishing_details(spam);
  controller->set_flag_state(spam, "\\Flagged", true);
  controller->set_flag_state(plain, "\\Flagged", true);
  EXPECT_THAT(posted, IsEmpty());

  // A change of the flags is one post, even though both columns report it.
  controller->set_flag_state(plain, "$Junk", true);
  EXPECT_THAT(posted, ElementsAre(std::to_string(plain)));
  EXPECT_EQ(entries(plain), details::entries_t{ marked_junk(junk_elsewhere_buttons) });
  posted.clear();
  controller->move_message(plain, junk, false);
  EXPECT_THAT(posted, ElementsAre(std::to_string(plain)));
  EXPECT_EQ(entries(plain), details::entries_t{ marked_junk(junk_in_junk_buttons) });
}

TEST_F(junk_details_test_t, a_watched_message_moved_into_the_junk_mailbox_gets_its_banner_when_the_scope_closes)
{
  int32_t const first = add_message("first", inbox, { { "#flags", "\\Seen" } });
  int32_t const second = add_message("second", inbox, { { "#flags", "\\Seen" } });
  controller->enable_junk_and_phishing_monitor(first);
  controller->enable_junk_and_phishing_monitor(second);
  EXPECT_THAT(entries(first), IsEmpty());

  // Only the location changes: the columns report when the outermost scope closes.
  {
    database::coalesce_t const scope(*controller->database, "test");
    controller->database->set_source(first, junk);
    EXPECT_THAT(entries(first), IsEmpty());
  }
  EXPECT_EQ(header(first, "#source"), junk);
  EXPECT_EQ(entries(first), details::entries_t{ not_marked_in_junk() });

  // A move through the controller marks the message junk on the way.
  controller->move_messages({ second }, "junk");
  EXPECT_EQ(entries(second), details::entries_t{ marked_junk(junk_in_junk_buttons) });

  // And out again: the move marks it not junk, which outside a junk mailbox shows nothing.
  controller->move_messages({ first, second }, inbox);
  EXPECT_THAT(entries(first), IsEmpty());
  EXPECT_THAT(entries(second), IsEmpty());
}

TEST_F(junk_details_test_t, watches_are_counted_and_one_pair_of_observers_serves_them_all)
{
  size_t const source_observers = observers("#source");
  size_t const flags_observers = observers("#flags");
  int32_t const first = add_message("first", inbox, { { "#flags", "\\Seen" } });
  int32_t const second = add_message("second", inbox, { { "#flags", "\\Seen" } });
  int32_t const third = add_message("third", inbox, { { "#flags", "\\Seen" } });

  // Ids that name no stored message are ignored, whatever their value.
  for(int32_t const id : { 0, -1, third + 1000 })
  {
    controller->enable_junk_and_phishing_monitor(id);
    controller->disable_junk_and_phishing_monitor(id);
  }
  EXPECT_EQ(observers("#source"), source_observers);
  EXPECT_EQ(observers("#flags"), flags_observers);

  // Two watches of the first, one of the second: one pair of observers.
  controller->enable_junk_and_phishing_monitor(first);
  controller->enable_junk_and_phishing_monitor(first);
  controller->enable_junk_and_phishing_monitor(second);
  EXPECT_EQ(observers("#source"), source_observers + 1);
  EXPECT_EQ(observers("#flags"), flags_observers + 1);

  // One watch of the first ends and the second's ends: the first is still
  // watched, the second's entries stay as they were.
  controller->disable_junk_and_phishing_monitor(first);
  controller->disable_junk_and_phishing_monitor(second);
  controller->disable_junk_and_phishing_monitor(third); // never watched
  controller->change_flags({ first, second, third }, { "$Junk" }, { });
  EXPECT_EQ(entries(first), details::entries_t{ marked_junk(junk_elsewhere_buttons) });
  EXPECT_THAT(entries(second), IsEmpty());
  EXPECT_EQ(banner(third), nullptr) << "never watched, never computed";
  EXPECT_EQ(observers("#flags"), flags_observers + 1);

  // Its second disable ends it and the observers go; the banner stays as it was.
  controller->disable_junk_and_phishing_monitor(first);
  EXPECT_EQ(observers("#source"), source_observers);
  EXPECT_EQ(observers("#flags"), flags_observers);
  controller->set_flag_state(first, "$Junk", false);
  EXPECT_EQ(entries(first), details::entries_t{ marked_junk(junk_elsewhere_buttons) });

  // Watched again: computed at once, observed again.
  controller->enable_junk_and_phishing_monitor(first);
  EXPECT_THAT(entries(first), IsEmpty());
  EXPECT_EQ(observers("#flags"), flags_observers + 1);
  controller->disable_junk_and_phishing_monitor(first);
}

TEST_F(junk_details_test_t, the_end_of_one_watch_leaves_the_other_messages_updated)
{
  int32_t const first = add_message("first", inbox, { { "#flags", "\\Seen" } });
  int32_t const second = add_message("second", inbox, { { "#flags", "\\Seen" } });
  int32_t const third = add_message("third", inbox, { { "#flags", "\\Seen" } });
  controller->enable_junk_and_phishing_monitor(first);
  controller->enable_junk_and_phishing_monitor(second);
  controller->enable_junk_and_phishing_monitor(third);

  // The last watch begun ends first, then the first one: the one left still hears.
  controller->disable_junk_and_phishing_monitor(third);
  controller->disable_junk_and_phishing_monitor(first);
  controller->set_flag_state(second, "$Junk", true);
  EXPECT_EQ(entries(second), details::entries_t{ marked_junk(junk_elsewhere_buttons) });
  controller->move_messages({ first, second, third }, "junk");
  EXPECT_EQ(entries(second), details::entries_t{ marked_junk(junk_in_junk_buttons) });
  EXPECT_THAT(entries(first), IsEmpty());
  EXPECT_THAT(entries(third), IsEmpty());

  // A viewer that ends its watch from the notification stops that message
  // only; the walk goes on to the others.
  controller->enable_junk_and_phishing_monitor(first);
  ASSERT_EQ(entries(first), details::entries_t{ marked_junk(junk_in_junk_buttons) });
  notification_center::observation_t const observation("KsDidChangeDetails", [&](std::string const&, plist::dictionary_t const&) {
    controller->disable_junk_and_phishing_monitor(first);
    controller->disable_junk_and_phishing_monitor(second);
  });
  controller->change_flags({ first, second }, { "$NotJunk" }, { });
  EXPECT_NE(entries(first), details::entries_t{ marked_junk(junk_in_junk_buttons) });
  EXPECT_EQ(entries(second), details::entries_t{ marked_junk(junk_in_junk_buttons) }) << "its watch ended before its turn";
}

// A viewer may still watch when the core stops; the store may live on a
// little longer. Its columns must not keep an observer of the gone watches.
TEST_F(junk_details_test_t, watches_left_open_end_with_the_controller)
{
  int32_t const id = add_message("open", inbox, { { "#flags", "\\Seen" } });
  controller->enable_junk_and_phishing_monitor(id);
  std::shared_ptr<database_t> const store = controller->database;
  auto const watchers = [&](char const* field) {
    auto const& callbacks = store->oracle_manager.oracle_for_field_string(field)->callbacks();
    return std::count_if(callbacks.begin(), callbacks.end(), [](auto const& callback) {
      return dynamic_cast<oracle_callback_t<junk_watcher_callback_t>*>(callback.get()) != nullptr;
    });
  };
  EXPECT_EQ(watchers("#flags"), 1);
  stop();
  EXPECT_EQ(watchers("#source"), 0);
  EXPECT_EQ(watchers("#flags"), 0);
  store->set_column_value(id, "#flags", "$Junk");
}

} // namespace
} // namespace ks::test
