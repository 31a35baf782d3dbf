// Bringing a server's mailbox list into an IMAP account.
#include <test_support/cpu_time.h>
#include "imap_account_test_support.h"

#include <accounts/account_logs.h>

#include <foundation/text.h>
#include <network/imap.h>
#include <store/message_paths.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <ctime>
#include <functional>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

mailbox_info_t with(std::initializer_list<char const*> attributes)
{
  mailbox_info_t info;
  for(char const* attribute : attributes)
    info.attributes.insert(attribute);
  return info;
}

imap_result_t list(std::map<std::string, mailbox_info_t> mailboxes, bool complete)
{
  imap_result_t result;
  result.mailboxes = std::move(mailboxes);
  result.complete_set_of_mailboxes = complete;
  return result;
}

class imap_mailbox_list : public imap_fixture_t {
protected:
  static std::vector<std::string> names(scripted_imap_account_t const& account)
  {
    std::vector<std::string> result;
    for(auto const& [name, entry] : *plist::get_dictionary(account.state, "mailboxes"))
      result.push_back(name);
    return result;
  }
  static std::vector<std::string> excluded(scripted_imap_account_t const& account)
  {
    std::vector<std::string> result;
    if(plist::array_t const* array = plist::get_array(account.settings, "clientUnsubscribedMailboxNames"))
      for(plist::any_t const& item : *array)
        result.push_back(std::get<std::string>(item));
    return result;
  }
};

TEST_F(imap_mailbox_list, the_first_complete_list_excludes_mailboxes_that_repeat_others)
{
  auto account = make_listed_account({}, { { "neverSynchronized", true },
    { "clientUnsubscribedMailboxNames", plist::array_t{ "Old", 5 } } });
  auto const first = list({ { "INBOX", {} }, { "All Mail", with({ "\\All" }) }, { "Starred", with({ "\\flagged" }) },
                            { "Important", with({ "\\Important" }) }, { "Apple Mail To Do", {} } },
    true);
  account->handle_mailboxes(first);
  EXPECT_THAT(excluded(*account), ElementsAre("All Mail", "Apple Mail To Do", "Important", "Old", "Starred"));
  EXPECT_EQ(account->settings.count("neverSynchronized"), 0u);
  EXPECT_EQ(manager->config_changes, 1);
  EXPECT_THAT(names(*account), ElementsAre("INBOX"));

  // Later lists leave the array and the settings alone.
  account->handle_mailboxes(list({ { "INBOX", {} }, { "Archive", with({ "\\All" }) } }, true));
  EXPECT_THAT(excluded(*account), ElementsAre("All Mail", "Apple Mail To Do", "Important", "Old", "Starred"));
  EXPECT_EQ(manager->config_changes, 1);
  EXPECT_THAT(names(*account), ElementsAre("Archive", "INBOX"));
}

TEST_F(imap_mailbox_list, a_partial_list_never_removes_and_keeps_the_first_list_pending)
{
  auto account = make_listed_account({ { "Work", entry() } }, { { "neverSynchronized", true } });
  account->handle_mailboxes(list({ { "INBOX", {} }, { "All", with({ "\\All" }) } }, false));
  EXPECT_THAT(names(*account), ElementsAre("All", "INBOX", "Work"));
  EXPECT_TRUE(plist::get_boolean(account->settings, "neverSynchronized", false));
  EXPECT_EQ(manager->config_changes, 0);
}

TEST_F(imap_mailbox_list, excluded_names_are_compared_without_regard_to_case)
{
  auto account = make_listed_account({ { "Junk", entry() } },
    { { "clientUnsubscribedMailboxNames", plist::array_t{ "junk", "spam" } } });
  account->mailbox_object("Junk")->uids_to_fetch = { 1 };
  account->handle_mailboxes(list({ { "INBOX", {} }, { "SPAM", {} }, { "Junk", {} } }, true));
  EXPECT_THAT(names(*account), ElementsAre("INBOX", "Junk"));
  // Still listed: an excluded mailbox is not taken for vanished.
  ASSERT_NE(account->mailbox_object("Junk"), nullptr);
  EXPECT_THAT(account->mailbox_object("Junk")->uids_to_fetch, ElementsAre(1u));
  EXPECT_THAT(manager->deletes, IsEmpty());
}

// A server without special-use attributes: the first list of a new account
// finds the sent, trash and junk mailboxes by their names, also those that
// come after others in the list. Each new mailbox asks for its type as it
// is applied; a search then saw only the mailboxes applied before it
// ("Archive") and gave the types up for the account's life.
TEST_F(imap_mailbox_list, the_first_list_without_attributes_finds_the_standard_mailboxes_by_name)
{
  auto account = make_listed_account({});
  account->handle_mailboxes(list({ { "Archive", {} }, { "Deleted Items", {} }, { "INBOX", {} }, { "Sent Items", {} },
                                   { "Spam", {} } },
    true));
  EXPECT_EQ(account->get_standard_mailbox("sent"), account->mailbox_url("Sent Items"));
  EXPECT_EQ(account->get_standard_mailbox("trash"), account->mailbox_url("Deleted Items"));
  EXPECT_EQ(account->get_standard_mailbox("junk"), account->mailbox_url("Spam"));
  EXPECT_EQ(account->get_standard_mailbox("archive"), account->mailbox_url("Archive"));
  EXPECT_THAT(manager->standard_changes, UnorderedElementsAre("sent", "trash", "junk"));
  EXPECT_EQ(account->get_mailbox_type("Sent Items"), "sent");

  // A type with no mailbox of its kind in the whole list is given up.
  EXPECT_EQ(account->get_standard_mailbox("drafts"), account->mailbox_url("Drafts"));
  account->handle_mailboxes(list({ { "Archive", {} }, { "Deleted Items", {} }, { "Drafts folder", {} },
                                   { "INBOX", {} }, { "Sent Items", {} }, { "Spam", {} } },
    true));
  EXPECT_EQ(account->get_standard_mailbox("drafts"), account->mailbox_url("Drafts"));
}

TEST_F(imap_mailbox_list, not_selectable_mailboxes_are_flagged_and_not_synchronised)
{
  // An extended list says \NonExistent for a parent that exists only
  // through its children, which implies \Noselect.
  for(char const* attribute : { "\\NonExistent", "\\nonexistent" })
  {
    auto account = make_listed_account({});
    account->handle_mailboxes(list({ { "Parent", with({ attribute }) } }, false));
    EXPECT_EQ(account->get_mailbox_flags("Parent"), "noselect") << attribute;
    EXPECT_THAT(account->queued(), IsEmpty()) << attribute;
  }

  auto account = make_listed_account({});
  account->handle_mailboxes(list({ { "Parent", with({ "\\Noselect" }) } }, false));
  EXPECT_EQ(account->get_mailbox_flags("Parent"), "noselect");
  EXPECT_THAT(account->queued(), IsEmpty());
  EXPECT_EQ(plist::get_dictionary(*plist::get_dictionary(account->state, "mailboxes"), "Parent")->count("attributes"),
    1u);

  account->handle_mailboxes(list({ { "Parent", {} } }, false));
  EXPECT_EQ(account->get_mailbox_flags("Parent"), "");
  EXPECT_THAT(account->queued(), ElementsAre("1002 Parent"));
  EXPECT_EQ(plist::get_dictionary(*plist::get_dictionary(account->state, "mailboxes"), "Parent")->count("attributes"),
    0u);
}

// The system refuses paths past 4,096 bytes: a mailbox whose folder would be
// deeper has its messages left on the server instead of every save failing.
// A parent that exists only through its children was once selected, refused
// and marked failed, and a store may still say so. Listed as one that cannot
// be selected, nothing is left of that failure: the mailbox is no longer
// failed (work held for it goes on), while one the user took offline stays
// offline.
TEST_F(imap_mailbox_list, a_mailbox_failed_for_its_selection_recovers_once_listed_as_not_selectable)
{
  struct case_t {
    char const* attribute;
    char const* stored_state;
    char const* state_after;
  } const cases[] = {
    { "\\NonExistent", "failed", "" },
    { "\\Noselect", "failed", "" },
    { "\\NonExistent", "offline", "offline" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(std::string(c.attribute) + " " + c.stored_state);
    auto account = make_listed_account({ { "Archive", entry({ { "mailbox_state", c.stored_state } }) },
      { "Archive/2025", entry() } });
    account->handle_mailboxes(list({ { "Archive", with({ c.attribute }) }, { "Archive/2025", {} } }, true));
    EXPECT_EQ(account->get_mailbox_flags("Archive"), "noselect");
    EXPECT_EQ(string_entry(*account->find_mailbox_dict("Archive"), "mailbox_state"), c.state_after);
    EXPECT_EQ(account->is_synchronized("Archive"), std::string(c.state_after).empty());
    EXPECT_THAT(account->queued(), ElementsAre("1002 Archive/2025"));
  }
}

TEST_F(imap_mailbox_list, a_mailbox_too_deep_for_a_folder_is_listed_but_not_synchronised)
{
  // Thirty levels of 130 characters: a name the account takes, a folder
  // longer than the store keeps.
  std::string deep = "INBOX";
  for(int level = 0; level < 30; ++level)
    deep += "/" + std::string(130, 'y');
  std::string const fits = "INBOX/" + std::string(200, 'x');
  auto account = make_listed_account({});
  stderr_capture_t capture;
  account->handle_mailboxes(list({ { deep, {} }, { fits, {} } }, false));
  EXPECT_EQ(account->get_mailbox_flags(deep), "noselect");
  EXPECT_EQ(account->get_mailbox_flags(fits), "");
  EXPECT_THAT(account->queued(), ElementsAre("1002 " + fits));
  EXPECT_THAT(capture.text(), testing::HasSubstr("is nested too deep for a folder of its own"));
  // Said once, not at every list.
  stderr_capture_t again;
  account->handle_mailboxes(list({ { deep, {} }, { fits, {} } }, false));
  EXPECT_EQ(account->get_mailbox_flags(deep), "noselect");
  EXPECT_EQ(again.text().find("too deep"), std::string::npos);
}

// Every level of a name is a mailbox of its own: one listed name of 200,000
// levels made parents of every length (24 GB). Names that long or deep are
// ignored, and a list that would make more mailboxes than a list may hold,
// counting the parents made for its names, is not applied at all.
TEST_F(imap_mailbox_list, names_too_long_or_deep_are_ignored_and_lists_making_too_many_fail)
{
  std::string deep = "INBOX";
  for(int level = 0; level < 20'000; ++level)
    deep += "/a";
  std::string const long_name = "INBOX/" + std::string(imap_limit::max_mailbox_name_length, 'x');
  std::string deepest_taken = "Deep";
  for(size_t level = 1; level < imap_limit::max_mailbox_levels; ++level)
    deepest_taken += "/d";
  auto account = make_listed_account({});
  {
    stderr_capture_t capture;
    account->handle_mailboxes(list({ { deep, {} }, { long_name, {} }, { deepest_taken, {} }, { "INBOX", {} } }, true));
    EXPECT_THAT(capture.text(), testing::HasSubstr("Warning: Ignored 2 mailboxes of"));
  }
  auto const* mailboxes = plist::get_dictionary(account->state, "mailboxes");
  EXPECT_EQ(mailboxes->size(), imap_limit::max_mailbox_levels + 1) << "the deepest name taken, its parents and INBOX";
  EXPECT_EQ(mailboxes->count(deep), 0u);
  EXPECT_EQ(mailboxes->count(long_name), 0u);

  // 500 names of 255 levels under roots of their own: 127,500 mailboxes.
  std::map<std::string, mailbox_info_t> many;
  for(int root = 0; root < 500; ++root)
  {
    std::string name = "R" + std::to_string(root);
    for(size_t level = 1; level < imap_limit::max_mailbox_levels; ++level)
      name += "/n";
    many.emplace(name, mailbox_info_t{});
  }
  many.emplace("Fresh", mailbox_info_t{});
  stderr_capture_t capture;
  account->handle_mailboxes(list(std::move(many), true));
  EXPECT_THAT(capture.text(), testing::HasSubstr("Error: The mailboxes that"));
  EXPECT_EQ(plist::get_dictionary(account->state, "mailboxes")->size(), imap_limit::max_mailbox_levels + 1)
    << "nothing applied, nothing taken for gone";
}

TEST_F(imap_mailbox_list, which_listed_mailboxes_are_synchronised)
{
  // "Known" has an entry but no object yet; "Quiet" is not to be polled.
  auto account = make_listed_account({ { "Quiet", entry({ { "schedule", "never" } }) } });
  plist::get_dictionary(account->state, "mailboxes")->emplace("Known", entry({ { "schedule", "never" } }));
  account->handle_mailboxes(list({ { "Known", {} }, { "Quiet", {} }, { "Fresh", {} } }, false));
  EXPECT_THAT(account->queued(), ElementsAre("1002 Fresh", "1003 Known"));
  EXPECT_THAT(imap_recording_manager_t::uuids(manager->adds), ElementsAre(std::string(account_url) + "/Fresh"));

  auto forced = make_listed_account({ { "Quiet", entry({ { "schedule", "never" } }) } });
  forced->force_synchronize_all = true;
  forced->handle_mailboxes(list({ { "Quiet", {} } }, false));
  EXPECT_THAT(forced->queued(), ElementsAre("1003 Quiet"));
}

// A list that says (LIST-STATUS) a mailbox is as the account left it spares
// the mailbox its quick synchronisation and its connection; anything that
// moved, anything pending and the mailbox kept connected still synchronise.
TEST_F(imap_mailbox_list, a_listed_status_like_the_stored_one_needs_no_synchronisation)
{
  std::uint32_t const since_2001 = std::uint32_t(start_time - 978307200);
  auto const known = [&](std::initializer_list<std::pair<std::string const, plist::any_t>> extra) {
    plist::dictionary_t values = entry({ { "uidvalidity", std::int32_t(7) }, { "uidnext", std::int32_t(9) },
      { "highest_modseq", std::uint64_t(500) }, { "synchronization_time", std::int32_t(since_2001) } });
    for(auto const& [key, value] : extra)
      values[key] = value;
    return values;
  };
  mailbox_status_t const same{ 2, 9, 7, 500 };
  struct case_t {
    char const* name;
    std::optional<mailbox_status_t> status;
    plist::dictionary_t stored;
    std::vector<std::string> queued;
  } const cases[] = {
    { "unchanged", same, known({}), {} },
    { "a new message", mailbox_status_t{ 3, 10, 7, 501 }, known({}), { "1003 Work" } },
    { "flags changed", mailbox_status_t{ 2, 9, 7, 501 }, known({}), { "1003 Work" } },
    { "a message gone elsewhere", mailbox_status_t{ 1, 9, 7, 501 }, known({}), { "1003 Work" } },
    { "the same count, another message", mailbox_status_t{ 2, 10, 7, 500 }, known({}), { "1003 Work" } },
    { "a new UIDVALIDITY", mailbox_status_t{ 2, 9, 8, 500 }, known({}), { "1003 Work" } },
    { "no status listed", std::nullopt, known({}), { "1003 Work" } },
    { "recent flags to read", same, known({ { "recent_uid", std::int32_t(3) } }), { "1003 Work" } },
    { "never synchronised", same, entry({ { "synchronization_time", std::int32_t(since_2001) } }), { "1003 Work" } },
  };
  std::string const work = std::string(account_url) + "/Work";
  message(1, { { "#source", work }, { "#uid", "3" } });
  message(2, { { "#source", work }, { "#uid", "5" } });
  for(case_t const& c : cases)
  {
    auto account = make_listed_account({ { "Work", c.stored } });
    mailbox_info_t info;
    info.status = c.status;
    account->handle_mailboxes(list({ { "Work", info } }, false));
    EXPECT_EQ(account->queued(), c.queued) << c.name;
    if(c.queued.empty())
      EXPECT_EQ(plist::get_integer(*account->find_mailbox_dict("Work"), "fast_synchronization_time", 0), since_2001)
        << c.name;
  }

  // INBOX stays connected: its IDLE needs the mailbox selected anyway.
  auto account = make_listed_account({ { "INBOX", known({}) } });
  mailbox_info_t info;
  info.status = mailbox_status_t{ 0, 9, 7, 500 };
  account->handle_mailboxes(list({ { "INBOX", info } }, false));
  EXPECT_THAT(account->queued(), ElementsAre("1003 INBOX"));
}

// A mailbox listed without attributes is no change the next time it is
// listed so (an empty stored text is no attribute, not one empty one).
TEST_F(imap_mailbox_list, attributes_count_as_changed_only_when_they_differ)
{
  auto account = make_listed_account({ { "Work", entry() } });
  account->handle_mailboxes(list({ { "Work", {} } }, false));
  account->changed = false;
  account->handle_mailboxes(list({ { "Work", {} } }, false));
  EXPECT_FALSE(account->changed);
  account->handle_mailboxes(list({ { "Work", with({ "\\Marked" }) } }, false));
  EXPECT_TRUE(account->changed);
  account->changed = false;
  account->handle_mailboxes(list({ { "Work", with({ "\\marked" }) } }, false));
  EXPECT_FALSE(account->changed) << "compared without regard to case";
  account->handle_mailboxes(list({ { "Work", {} } }, false));
  EXPECT_TRUE(account->changed);
}

TEST_F(imap_mailbox_list, changed_special_use_is_announced)
{
  struct {
    char const* attribute;
    std::vector<std::string> announced;
  } const cases[] = {
    { "\\Trash", { "archive", "archive", "drafts", "sent", "junk", "trash" } },
    { "\\Sent", { "sent" } },
    { "\\Marked", {} },
  };
  for(auto const& c : cases)
  {
    auto account = make_listed_account({ { "Box", entry() } });
    manager->standard_changes.clear();
    account->handle_mailboxes(list({ { "Box", with({ c.attribute }) } }, false));
    EXPECT_EQ(manager->standard_changes, c.announced) << c.attribute;
    manager->standard_changes.clear();
    account->handle_mailboxes(list({ { "Box", with({ c.attribute }) } }, false)); // unchanged
    EXPECT_THAT(manager->standard_changes, IsEmpty()) << c.attribute;
  }
}

// A list works out the standard mailboxes once for all its names, and again
// after an entry changed one: each new mailbox is announced with the type it
// has when it is added (names in list order: the special-use Trash moves the
// siblings of the conventional one, "Deleted Messages", before "Junk" comes).
TEST_F(imap_mailbox_list, new_mailboxes_are_announced_with_the_types_of_that_moment)
{
  auto account = make_listed_account({});
  account->handle_mailboxes(list({ { "Deleted Messages", {} }, { "Folders/Bin", with({ "\\Trash" }) },
                                   { "Folders/Junk", {} }, { "INBOX", {} }, { "Junk", {} } },
    true));
  std::map<std::string, std::string> announced;
  for(plist::dictionary_t const& added : manager->adds)
    announced[string_entry(added, "uuid")] = string_entry(added, "mailbox_type", "-");
  std::string const url = std::string(account_url) + "/";
  EXPECT_EQ(announced, (std::map<std::string, std::string>{ { url + "Deleted Messages", "trash" }, { url + "Folders", "-" },
                         { url + "Folders/Bin", "-" }, { url + "Folders/Junk", "junk" }, { url + "INBOX", "inbox" },
                         { url + "Junk", "-" } }));
  // Afterwards, outside a list, the account answers the same.
  for(auto const& [name, type] : std::map<std::string, std::string>{ { "Folders/Bin", "trash" },
        { "Folders/Junk", "junk" }, { "Junk", no_header_value }, { "Deleted Messages", no_header_value } })
    EXPECT_EQ(account->get_mailbox_type(name), type) << name;
}

TEST_F(imap_mailbox_list, a_complete_list_removes_what_the_server_no_longer_has)
{
  auto account = make_listed_account({ { "INBOX", entry() }, { "Pending", entry({ { "create", true } }) },
    { "Gone", entry() }, { "Tree", entry({ { "mailbox_flags", "virtual" } }) }, { "Tree/Leaf", entry() },
    { "Empty", entry({ { "mailbox_flags", "virtual" } }) } });
  account->handle_mailboxes(list({ { "INBOX", {} }, { "Tree/Leaf", {} } }, true));
  EXPECT_THAT(names(*account), ElementsAre("INBOX", "Pending", "Tree", "Tree/Leaf"));
  EXPECT_THAT(imap_recording_manager_t::uuids(manager->deletes),
    UnorderedElementsAre(std::string(account_url) + "/Gone", std::string(account_url) + "/Empty"));
  EXPECT_EQ(account->mailbox_object("Gone"), nullptr);
  for(auto const& [name, entry] : *plist::get_dictionary(account->state, "mailboxes"))
    EXPECT_EQ(std::get<plist::dictionary_t>(entry).count("visited"), 0u) << name;
}

// The inbox the account keeps under one spelling, listed under another
// (INBOX matches in any letter case; a server may spell it otherwise from
// one version to the next), is the same inbox: taken for gone beside a new
// one, its messages were deleted here and fetched again with the server's
// flags, and the user's changes waiting on them were lost.
TEST_F(imap_mailbox_list, the_inbox_listed_in_another_letter_case_is_the_inbox_kept)
{
  char const* const spellings[] = { "inbox", "Inbox", "INBOX" };
  for(std::uint32_t round = 0; round < std::size(spellings); ++round)
  {
    char const* const listed = spellings[round];
    SCOPED_TRACE(listed);
    // The store outlives the round: each stores a message of its own UID.
    std::uint32_t const uid = 3 + round;
    auto account = make_listed_account({ { "INBOX", entry({ { "uidvalidity", 7 }, { "uidnext", 10 } }) } });
    std::string const url = std::string(account_url) + "/INBOX";
    std::int32_t const flagged = stored_message(
      { { "#source", url }, { "#uid", std::to_string(uid) }, { "#flags", "\\Flagged" }, { "#server-flags", "\\Seen" } });
    uid_values->update_message_location(1, flagged, std::string(), 0, url, uid, uid, true);
    account->handle_mailboxes(list({ { listed, {} }, { "Work", {} } }, true));
    vez::dispatch::main_loop::run_ready();
    EXPECT_THAT(names(*account), ElementsAre("INBOX", "Work"));
    EXPECT_EQ(account->mailbox_object(listed) != nullptr, std::string(listed) == "INBOX");
    ASSERT_TRUE(database->msgs->contains(flagged) && !database->deleted_msgs->contains(flagged));
    EXPECT_EQ(database->get_header_string(flagged, "#source"), url);
    EXPECT_EQ(database->get_header_string(flagged, "#server-flags"), "\\Seen") << "the change still waits";
    EXPECT_EQ(account->get_standard_mailbox("inbox"), url);
  }
}

// Another client deleted a folder with the mailboxes below it, levels deep.
// A parent meets the list before its children, so each level was kept for
// the child still there and only the deepest went: the rest stayed in the
// sidebar, one level fewer at each list (a 40-level chain took 39 lists).
TEST_F(imap_mailbox_list, a_complete_list_removes_a_gone_folder_with_every_level_below_it)
{
  std::string const url = std::string(account_url) + "/Gone/A/Kept";
  plist::dictionary_t entries{ { "INBOX", entry() }, { "Gone", entry() }, { "Gone/A", entry() }, { "Gone/A/Kept", entry() } };
  std::string chain = "Gone/A";
  for(int level = 0; level < 6; ++level)
    entries[chain += "/L" + std::to_string(level)] = entry();
  entries["Other"] = entry({ { "mailbox_flags", "virtual" } });
  entries["Other/Left"] = entry();
  auto account = make_listed_account(std::move(entries));
  // A message made here and never uploaded keeps its mailbox, and so its parents.
  std::int32_t const local = stored_message({ { "#source", url }, { "#uid", "*" } });
  account->handle_mailboxes(list({ { "INBOX", {} }, { "Other/Left", {} } }, true));
  vez::dispatch::main_loop::run_ready();
  EXPECT_THAT(names(*account), ElementsAre("Gone", "Gone/A", "Gone/A/Kept", "INBOX", "Other", "Other/Left"));
  EXPECT_TRUE(database->msgs->contains(local));
  EXPECT_EQ(account->mailbox_object("Gone/A/L0"), nullptr);
  EXPECT_EQ(manager->deletes.size(), 6u) << "each level below the kept one, once";
}

TEST_F(imap_mailbox_list, a_vanished_mailbox_keeps_messages_that_were_never_uploaded)
{
  auto account = make_listed_account({ { "INBOX", entry() }, { "Gone", entry() } });
  std::string const url = std::string(account_url) + "/Gone";
  std::int32_t const uploaded = stored_message({ { "#source", url }, { "#uid", "4" } });
  std::int32_t const local = stored_message({ { "#source", url }, { "#uid", "*" } });
  uid_values->update_message_location(1, uploaded, std::string(), 0, url, 4, 4, true);
  account->handle_mailboxes(list({ { "INBOX", {} } }, true));
  vez::dispatch::main_loop::run_ready();
  EXPECT_FALSE(database->msgs->contains(uploaded));
  EXPECT_TRUE(database->msgs->contains(local));
  EXPECT_EQ(account->mailbox_size("Gone"), 0u);
  // Back as a real mailbox, still holding the message.
  ASSERT_NE(account->find_mailbox_dict("Gone"), nullptr);
  EXPECT_EQ(account->get_mailbox_flags("Gone"), "");
  EXPECT_THAT(manager->deletes, IsEmpty());
}

// The server renamed "Old" to "New" and its answer was lost (the connection
// or the program ended): the next complete list has "New" and no "Old". It
// is the renamed mailbox, with its messages, children and UIDs, not a
// mailbox gone and a new one to fetch again. The rename tried again after it
// leaves "New" as it is.
TEST_F(imap_mailbox_list, a_mailbox_renamed_before_the_answer_came_is_the_listed_new_name)
{
  auto account = make_listed_account({ { "INBOX", entry() },
    { "Old", entry({ { "new_mailbox_name", "New" }, { "uidvalidity", 7 } }) }, { "Old/Child", entry() } });
  std::string const old_url = std::string(account_url) + "/Old";
  std::string const child_url = std::string(account_url) + "/Old/Child";
  std::int32_t const top = stored_message({ { "#source", old_url }, { "#uid", "3" }, { "#flags", "\\Seen" } });
  std::int32_t const child = stored_message({ { "#source", child_url }, { "#uid", "4" } });
  uid_values->update_message_location(1, top, std::string(), 0, old_url, 3, 3, true);
  uid_values->update_message_location(1, child, std::string(), 0, child_url, 4, 4, true);

  account->handle_mailboxes(list({ { "INBOX", {} }, { "New", {} }, { "New/Child", {} } }, true));
  vez::dispatch::main_loop::run_ready();
  EXPECT_THAT(names(*account), ElementsAre("INBOX", "New", "New/Child"));
  EXPECT_THAT(manager->deletes, IsEmpty());
  ASSERT_TRUE(database->msgs->contains(top));
  ASSERT_TRUE(database->msgs->contains(child));
  EXPECT_EQ(database->get_header_string(top, "#source"), std::string(account_url) + "/New");
  EXPECT_EQ(database->get_header_string(child, "#source"), std::string(account_url) + "/New/Child");
  plist::dictionary_t const& renamed = *account->find_mailbox_dict("New");
  EXPECT_EQ(plist::get_integer(renamed, "uidvalidity", 0), 7u);
  EXPECT_EQ(renamed.count("new_mailbox_name"), 0u);
  for(auto const& [name, entry] : *plist::get_dictionary(account->state, "mailboxes"))
    EXPECT_EQ(std::get<plist::dictionary_t>(entry).count("visited"), 0u) << name;

  // The rename's retry found "Old" gone and "New" there.
  testing::internal::CaptureStderr();
  account->local_rename_of_mailbox("Old", "New");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(plist::get_integer(*account->find_mailbox_dict("New"), "uidvalidity", 0), 7u);
  EXPECT_EQ(database->get_header_string(top, "#source"), std::string(account_url) + "/New");
  uid_values->set_primary_value(std::string(account_url) + "/New");
  EXPECT_EQ(uid_values->msg_id_for_uid(3), top);
  uid_values->set_primary_value(std::string(account_url) + "/New/Child");
  EXPECT_EQ(uid_values->msg_id_for_uid(4), child);
}

// The server renamed "Old" to "New" and then its child to "New/Kid" (asked
// for by its old URL, "Old/Child" to "Old/Kid"), and both answers were lost.
// The child is the listed "New/Kid" with its message, not a mailbox of its
// own beside a listed one whose messages would be fetched again.
TEST_F(imap_mailbox_list, a_child_renamed_too_before_the_answers_came_is_its_listed_new_name)
{
  auto account = make_listed_account({ { "INBOX", entry() },
    { "Old", entry({ { "new_mailbox_name", "New" }, { "uidvalidity", 7 } }) },
    { "Old/Child", entry({ { "new_mailbox_name", "Old/Kid" }, { "uidvalidity", 8 } }) } });
  std::string const child_url = std::string(account_url) + "/Old/Child";
  std::int32_t const child = stored_message({ { "#source", child_url }, { "#uid", "4" } });
  uid_values->update_message_location(1, child, std::string(), 0, child_url, 4, 4, true);

  account->handle_mailboxes(list({ { "INBOX", {} }, { "New", {} }, { "New/Kid", {} } }, true));
  vez::dispatch::main_loop::run_ready();
  EXPECT_THAT(names(*account), ElementsAre("INBOX", "New", "New/Kid"));
  EXPECT_THAT(manager->deletes, IsEmpty());
  ASSERT_TRUE(database->msgs->contains(child));
  EXPECT_EQ(database->get_header_string(child, "#source"), std::string(account_url) + "/New/Kid");
  plist::dictionary_t const& renamed = *account->find_mailbox_dict("New/Kid");
  EXPECT_EQ(plist::get_integer(renamed, "uidvalidity", 0), 8u);
  EXPECT_EQ(renamed.count("new_mailbox_name"), 0u);
  uid_values->set_primary_value(std::string(account_url) + "/New/Kid");
  EXPECT_EQ(uid_values->msg_id_for_uid(4), child);
}

// Another client renamed "Old" (UIDVALIDITY 7, UIDNEXT 10, HIGHESTMODSEQ
// 50) while a flag change waited on one of its messages. A complete list
// without "Old" that has a mailbox never seen before with the same
// UIDVALIDITY, and a UIDNEXT and HIGHESTMODSEQ that did not go back, has it
// under its new name: the message follows, with its UID and its pending
// change. Anything less certain is a mailbox gone, as before.
TEST_F(imap_mailbox_list, a_mailbox_renamed_by_another_client_is_the_listed_mailbox_with_its_uidvalidity)
{
  auto status = [](std::uint32_t uidvalidity, std::uint32_t uidnext, std::uint64_t modseq) {
    mailbox_info_t info;
    info.status = mailbox_status_t{ 3, uidnext, uidvalidity, modseq };
    return info;
  };
  struct case_t {
    char const* name;
    std::map<std::string, mailbox_info_t> listed;
    char const* followed; // the name the message lies in afterwards; empty: gone
  } const cases[] = {
    { "renamed", { { "New", status(7, 10, 50) } }, "New" },
    { "renamed, and new mail since", { { "New", status(7, 12, 61) } }, "New" },
    { "another UIDVALIDITY", { { "New", status(8, 10, 50) } }, "" },
    { "UIDNEXT went back", { { "New", status(7, 9, 50) } }, "" },
    { "HIGHESTMODSEQ went back", { { "New", status(7, 10, 49) } }, "" },
    { "two candidates", { { "New", status(7, 10, 50) }, { "Other", status(7, 10, 50) } }, "" },
    { "no status listed", { { "New", {} } }, "" },
    { "a mailbox known here already", { { "Known", status(7, 10, 50) } }, "" },
    { "a mailbox left out of synchronisation", { { "Excluded", status(7, 10, 50) } }, "" },
  };
  for(std::size_t i = 0; i < std::size(cases); ++i)
  {
    case_t const& c = cases[i];
    SCOPED_TRACE(c.name);
    // The store outlives the case: every case has mailboxes of its own.
    std::string const suffix = "-" + std::to_string(i);
    std::string const old_name = "Old" + suffix;
    auto account = make_listed_account({ { "INBOX", entry() },
      { old_name, entry({ { "uidvalidity", 7 }, { "uidnext", 10 }, { "highest_modseq", std::uint64_t(50) } }) },
      { "Known", entry({ { "uidvalidity", 3 } }) }, { "Excluded", entry() } },
      { { "clientUnsubscribedMailboxNames", plist::array_t{ "Excluded" } } });
    std::string const old_url = std::string(account_url) + "/" + old_name;
    std::int32_t const flagged = stored_message(
      { { "#source", old_url }, { "#uid", "3" }, { "#flags", "\\Flagged" }, { "#server-flags", "\\Seen" } });
    uid_values->update_message_location(1, flagged, std::string(), 0, old_url, 3, 3, true);
    std::map<std::string, mailbox_info_t> listed;
    for(auto const& [name, info] : c.listed)
      listed.emplace(name == "Known" || name == "Excluded" ? name : name + suffix, info);
    listed.emplace("INBOX", mailbox_info_t());
    listed.emplace("Known", mailbox_info_t());
    stderr_capture_t capture;
    account->handle_mailboxes(list(listed, true));
    vez::dispatch::main_loop::run_ready();
    EXPECT_EQ(account->find_mailbox_dict(old_name), nullptr);
    if(std::string(c.followed).empty())
    {
      EXPECT_FALSE(database->msgs->contains(flagged) && !database->deleted_msgs->contains(flagged));
      continue;
    }
    ASSERT_TRUE(database->msgs->contains(flagged) && !database->deleted_msgs->contains(flagged));
    std::string const new_name = c.followed + suffix;
    std::string const new_url = std::string(account_url) + "/" + new_name;
    EXPECT_EQ(database->get_header_string(flagged, "#source"), new_url);
    EXPECT_EQ(database->get_header_string(flagged, "#server-flags"), "\\Seen") << "the change still waits";
    EXPECT_EQ(plist::get_integer(*account->find_mailbox_dict(new_name), "uidvalidity", 0), 7u);
    uid_values->set_primary_value(new_url);
    EXPECT_EQ(uid_values->msg_id_for_uid(3), flagged);
    EXPECT_THAT(capture.text(), testing::HasSubstr("renamed on the server"));
    for(auto const& [name, entry] : *plist::get_dictionary(account->state, "mailboxes"))
      EXPECT_EQ(std::get<plist::dictionary_t>(entry).count("visited"), 0u) << name;
  }
}

// Work on a mailbox selected here before (its UIDVALIDITY known) waits for
// the first complete list since the account connected, which follows a
// rename by another client before anything is sent under the old name. A
// partial list does not end the wait; a list too long to apply does (no
// later list would be applied either). A mailbox never selected has nothing
// to wait for; losing the connections starts the wait again.
TEST_F(imap_mailbox_list, work_on_a_selected_mailbox_waits_for_the_first_complete_list_since_connecting)
{
  auto account = make_listed_account({ { "Known", entry({ { "uidvalidity", 7 } }) }, { "Fresh", entry() } });
  auto waits = [&] {
    return std::vector<bool>{ account->waits_for_list("Known"), account->waits_for_list("Fresh"),
      account->waits_for_list("Unknown") };
  };
  using listed = std::vector<bool>;
  EXPECT_EQ(waits(), (listed{ true, false, false }));
  account->handle_mailboxes(list({ { "Known", {} }, { "Fresh", {} } }, false));
  EXPECT_EQ(waits(), (listed{ true, false, false })) << "a partial list";
  account->handle_mailboxes(list({ { "Known", {} }, { "Fresh", {} } }, true));
  EXPECT_EQ(waits(), (listed{ false, false, false }));
  account->clear_connections();
  EXPECT_EQ(waits(), (listed{ true, false, false })) << "connected again";

  // 500 names of 255 levels under roots of their own: 127,500 mailboxes.
  std::map<std::string, mailbox_info_t> many{ { "Known", {} }, { "Fresh", {} } };
  for(int root = 0; root < 500; ++root)
  {
    std::string name = "R" + std::to_string(root);
    for(size_t level = 1; level < imap_limit::max_mailbox_levels; ++level)
      name += "/n";
    many.emplace(name, mailbox_info_t{});
  }
  stderr_capture_t capture;
  account->handle_mailboxes(list(std::move(many), true));
  ASSERT_THAT(capture.text(), testing::HasSubstr("the list is not applied"));
  EXPECT_EQ(waits(), (listed{ false, false, false })) << "a list too long to apply";
}

// Work held for that list asks for one in a later turn, unless one is
// coming (queued, or due from the retry timer or from going online), and
// goes back to the manager when the action that applied the list ends. Held for a list nobody asked for, it never went (a run that lists
// nothing); handed back only when its mailbox was synchronised again, it
// waited as long as the mailbox was left be.
TEST_F(imap_mailbox_list, work_held_for_the_list_asks_for_one_and_goes_once_it_is_in)
{
  auto lists_queued = [](scripted_imap_account_t const& account) {
    std::vector<std::string> const queued = account.queued();
    return std::count(queued.begin(), queued.end(), std::to_string(action_kind::list_mailboxes) + " ");
  };
  auto account = make_listed_account({ { "Known", entry({ { "uidvalidity", 7 } }) } });
  account->hold_for_list();
  vez::dispatch::main_loop::run_ready();
  // The list asked for, running.
  ASSERT_EQ(account->started.size(), 1u);
  std::shared_ptr<connection_t> const listing = account->started.front();
  ASSERT_EQ(listing->get_action()->kind, action_kind::list_mailboxes);
  account->apply(listing, std::make_shared<imap_result_t>(list({ { "Known", {} } }, true)));
  EXPECT_EQ(manager->lists_handed_back, 1);
  EXPECT_FALSE(account->waits_for_list("Known"));
  account->set_state("", "offline");

  struct case_t {
    char const* name;
    std::function<void(scripted_imap_account_t&)> before;
    long lists;
  } const cases[] = {
    { "nothing coming", [](scripted_imap_account_t&) {}, 1 },
    { "a list queued", [](scripted_imap_account_t& account) { account.synchronize_account("test", false, false); }, 1 },
    { "a retry due", [](scripted_imap_account_t& account) { account.setup_retry_timer(false); }, 0 },
    { "offline", [](scripted_imap_account_t& account) { account.set_state("", "offline"); }, 0 },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto held = make_listed_account({ { "Known", entry({ { "uidvalidity", 7 } }) } });
    c.before(*held);
    long const before = lists_queued(*held);
    held->hold_for_list();
    EXPECT_EQ(lists_queued(*held), before) << "not from inside the planner's pass";
    vez::dispatch::main_loop::run_ready();
    EXPECT_EQ(lists_queued(*held), c.lists);
    held->set_state("", "offline");
    held->clear_waiting_actions();
    held->started.clear();
  }
}

// Two listed names whose folders are one would keep the messages of two
// mailboxes in one folder, and a removal or a rebuild of one could take the
// other's. The mailbox that has the folder keeps it (the one known before,
// else the one listed first) and the other is ignored with a warning; a
// name one of whose new levels would be another's folder too, since that
// level would later be applied as known. Names that only look alike keep
// folders of their own.
TEST_F(imap_mailbox_list, a_name_whose_folder_is_another_mailboxs_is_ignored)
{
  auto const [first, second] = names_of_one_folder();
  ASSERT_NE(first, second);
  ASSERT_EQ(database::mailbox_folder_name(first), database::mailbox_folder_name(second)) << "the fixture's collision";
  ASSERT_LT(second, first) << "listed in this order";
  vez::defaults::set("LoggingEnabled", true); // the protocol log names the ignored mailbox
  reset_account_log_settings_for_testing();
  struct case_t {
    char const* what;
    std::vector<std::string> known;
    std::vector<std::string> listed;
    std::vector<std::string> kept;
    std::string ignored;
    std::string keeper;
  };
  std::vector<case_t> const cases = {
    { "the first known", { first }, { "INBOX", first, second }, { "INBOX", first }, second, first },
    { "the second known", { second }, { "INBOX", first, second }, { "INBOX", second }, first, second },
    { "both new", {}, { "INBOX", first, second }, { "INBOX", second }, first, second },
    { "a new level", { first, first + "/Sub" }, { "INBOX", first, first + "/Sub", second + "/Other" },
      { "INBOX", first, first + "/Sub" }, second + "/Other", first },
    { "a level below", { "Lists", "Lists/" + first }, { "INBOX", "Lists", "Lists/" + first, "Lists/" + second },
      { "INBOX", "Lists", "Lists/" + first }, "Lists/" + second, "Lists/" + first },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.what);
    plist::dictionary_t known;
    for(std::string const& name : c.known)
      known[name] = entry({ { "uidvalidity", 7 } });
    auto account = make_listed_account(std::move(known));
    std::map<std::string, mailbox_info_t> listed;
    for(std::string const& name : c.listed)
      listed[name] = mailbox_info_t();
    account->handle_mailboxes(list(std::move(listed), true));
    EXPECT_THAT(names(*account), testing::UnorderedElementsAreArray(c.kept));
    EXPECT_EQ(account->mailbox_object(c.ignored), nullptr);
    for(std::string const& queued : account->queued())
      EXPECT_EQ(queued.find(c.ignored), std::string::npos) << "not synchronised";
    EXPECT_THAT(manager->deletes, IsEmpty());
    EXPECT_THAT(account->log_lines(), testing::Contains("Warning: The mailbox “" + c.ignored + "” is ignored: its folder "
                                                          "here would be the folder of the mailbox “" + c.keeper + "”."));

    // The next list again keeps the mailbox that has the folder.
    std::map<std::string, mailbox_info_t> again;
    for(std::string const& name : c.listed)
      again[name] = mailbox_info_t();
    account->handle_mailboxes(list(std::move(again), true));
    EXPECT_THAT(names(*account), testing::UnorderedElementsAreArray(c.kept));
  }

  // Names of one letter case or one normalisation apart are other names of
  // other folders (the file system tells them apart as the server does).
  std::string const upper = std::string(300, 'M'), lower = std::string(300, 'm');
  std::string nfc, nfd;
  for(int i = 0; i < 150; ++i)
  {
    nfc += "\u00E9";
    nfd += "e\u0301";
  }
  auto account = make_listed_account({});
  account->handle_mailboxes(list({ { upper, {} }, { lower, {} }, { nfc, {} }, { nfd, {} }, { "INBOX", {} },
                                   { "INBOX/" + upper, {} }, { "INBOX/" + lower, {} } }, true));
  EXPECT_THAT(names(*account),
    testing::UnorderedElementsAre(upper, lower, nfc, nfd, "INBOX", "INBOX/" + upper, "INBOX/" + lower));
  for(std::string const& line : account->log_lines())
    EXPECT_EQ(line.find("is ignored"), std::string::npos) << line;
  vez::defaults::remove("LoggingEnabled");
  reset_account_log_settings_for_testing();
}

TEST_F(imap_mailbox_list, an_empty_name_is_skipped_with_a_warning)
{
  auto account = make_listed_account({});
  testing::internal::CaptureStderr();
  account->handle_mailboxes(list({ { "", {} }, { "INBOX", {} } }, true));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
    testing::HasSubstr("Warning: Empty mailbox name reported for server 'imap://ann@mail.example' (all: 1)\n"));
  EXPECT_THAT(names(*account), ElementsAre("INBOX"));
}

// Processor time of this thread, not wall time: the measure must not depend
// on what else the machine runs.
// Thousands of folders are ordinary: every listed mailbox queues its
// synchronisation, and each must cost the same however many wait already.
TEST_F(imap_mailbox_list, applying_a_list_is_linear_in_its_length)
{
  auto const apply = [&](std::size_t count) {
    std::map<std::string, mailbox_info_t> mailboxes;
    for(std::size_t i = 0; i < count; ++i)
      mailboxes.emplace(text::format("Folder %06zu", i), mailbox_info_t{});
    imap_result_t const result = list(std::move(mailboxes), true);
    auto account = make_listed_account({});
    double const start = thread_seconds();
    account->handle_mailboxes(result);
    double const spent = thread_seconds() - start;
    EXPECT_EQ(account->queued().size(), count);
    return spent;
  };
  apply(200); // warm-up: first allocations, first log file
  double const small = apply(1000);
  double const large = apply(8000);
  // Eight times the mailboxes: about eight times the time (up to twice that
  // with the logarithms of the maps and the caches); a cost that grows with
  // the mailboxes already queued gives several times more.
  EXPECT_LT(large, 16 * small) << small << " s for 1,000, " << large << " s for 8,000";
}

// An archive of a folder per day, gone from the server at once (deleted
// elsewhere, or the account pointed at another server): each mailbox gone
// asks whether it still has children, which must not read every mailbox.
TEST_F(imap_mailbox_list, removing_a_long_list_is_linear_in_its_length)
{
  auto const remove = [&](std::size_t count) {
    std::map<std::string, mailbox_info_t> mailboxes{ { "INBOX", {} }, { "Archive", {} } };
    for(std::size_t i = 0; i < count; ++i)
      mailboxes.emplace(text::format("Archive/%04zu/day %06zu", i / 300, i), mailbox_info_t{});
    auto account = make_listed_account({});
    account->handle_mailboxes(list(std::move(mailboxes), true));
    std::size_t const years = (count + 299) / 300; // levels the list implies
    EXPECT_EQ(names(*account).size(), count + years + 2);
    double const start = thread_seconds();
    account->handle_mailboxes(list({ { "INBOX", {} } }, true));
    double const spent = thread_seconds() - start;
    EXPECT_THAT(names(*account), ElementsAre("INBOX"));
    return spent;
  };
  remove(200); // warm-up
  double const small = remove(2000);
  double const large = remove(8000);
  // Four times the mailboxes: about four times the time; each gone one
  // reading all that are left gives sixteen.
  EXPECT_LT(large, 10 * small) << small << " s for 2,000, " << large << " s for 8,000";
}

} // namespace
} // namespace ks::test
