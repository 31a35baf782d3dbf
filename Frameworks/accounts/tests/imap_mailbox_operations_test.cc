// Local mailbox operations of an IMAP account over a real store and UID map:
// adding entries with their parents, moving a mailbox with its children,
// removing a mailbox and its messages.
#include "imap_account_test_support.h"

#include <test_support/c_library_locale.h>
#include <test_support/stderr_capture.h>
#include <platform/alert.h>
#include <store/message_paths.h>
#include <test_support/cpu_time.h>

#include <gmock/gmock.h>

#include <clocale>
#include <cstdio>
#include <functional>
#include <optional>

namespace ks::test {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

class imap_mailbox_operations : public imap_fixture_t {
protected:
  static std::string url(std::string const& name) { return std::string(account_url) + "/" + name; }
  // A stored message lying in the mailbox under the UID ("*": never uploaded).
  std::int32_t lying_in(std::string const& name, std::string const& uid, std::map<std::string, std::string> more = {})
  {
    more["#source"] = url(name);
    more["#uid"] = uid;
    std::int32_t const id = stored_message(more);
    if(uid != "*")
      uid_values->update_message_location(1, id, std::string(), 0, url(name), 1, std::uint32_t(std::stoul(uid)), true);
    return id;
  }
  bool stored(std::int32_t id)
  {
    vez::dispatch::main_loop::run_ready();
    return database->msgs->contains(id);
  }
  plist::dictionary_t& all(scripted_imap_account_t& account) { return *plist::get_dictionary(account.state, "mailboxes"); }
};

TEST_F(imap_mailbox_operations, missing_parents_are_added_as_virtual_and_announced_first)
{
  auto account = make_listed_account({ { "Work", entry() } });
  plist::dictionary_t& acme = account->create_mailbox(all(*account), "Work/Clients/Acme", true, true);
  EXPECT_TRUE(plist::get_boolean(acme, "new", false));
  EXPECT_EQ(account->get_mailbox_flags("Work/Clients/Acme"), "");
  EXPECT_EQ(account->get_mailbox_flags("Work/Clients"), "virtual");
  EXPECT_EQ(account->get_mailbox_flags("Work"), "");
  EXPECT_NE(account->mailbox_object("Work/Clients"), nullptr);
  EXPECT_THAT(imap_recording_manager_t::uuids(manager->adds), ElementsAre(url("Work/Clients"), url("Work/Clients/Acme")));

  // An existing entry comes back as it is, even a virtual one asked for as real.
  manager->adds.clear();
  plist::dictionary_t& clients = account->create_mailbox(all(*account), "Work/Clients", true, true);
  EXPECT_EQ(string_entry(clients, "mailbox_flags"), "virtual");
  EXPECT_THAT(manager->adds, IsEmpty());
}

TEST_F(imap_mailbox_operations, a_local_rename_moves_children_messages_and_uid_tables)
{
  auto account = make_listed_account({ { "Work/Clients", entry({ { "new_mailbox_name", "Work/Customers" } }) },
    { "Work/Clients/Acme", entry({ { "uidvalidity", 5 } }) }, { "Work", entry() }, { "Elsewhere", entry() } });
  account->mailbox_in_use = "Work/Clients";
  account->mailbox_object("Work/Clients/Acme")->uids_to_fetch = { 9 };
  std::int32_t const top = lying_in("Work/Clients", "3");
  std::int32_t const child = lying_in("Work/Clients/Acme", "4");
  // Moved locally to "Elsewhere", still to be removed from Acme on the server.
  std::int32_t const moved = lying_in("Elsewhere", "8", { { "#old-source", url("Work/Clients/Acme") }, { "#old-uid", "6" } });
  uid_values->update_message_location(1, moved, url("Work/Clients/Acme"), 1, std::string(), 0, 6, true);

  account->local_rename_of_mailbox("Work/Clients", "Work/Customers");

  std::vector<std::string> names;
  for(auto const& [name, entry] : all(*account))
    names.push_back(name);
  EXPECT_THAT(names, ElementsAre("Elsewhere", "Work", "Work/Customers", "Work/Customers/Acme"));
  EXPECT_EQ(all(*account).count("Work/Clients"), 0u);
  EXPECT_EQ(account->find_mailbox_dict("Work/Customers")->count("new_mailbox_name"), 0u);
  EXPECT_EQ(plist::get_integer(*account->find_mailbox_dict("Work/Customers/Acme"), "uidvalidity", 0), 5u);
  EXPECT_EQ(account->mailbox_in_use, "Work/Customers");
  EXPECT_EQ(account->mailbox_object("Work/Clients/Acme"), nullptr);
  ASSERT_NE(account->mailbox_object("Work/Customers/Acme"), nullptr);
  EXPECT_EQ(account->mailbox_object("Work/Customers/Acme")->name, "Work/Customers/Acme");
  EXPECT_THAT(account->mailbox_object("Work/Customers/Acme")->uids_to_fetch, ElementsAre(9u));

  EXPECT_EQ(database->get_header_string(top, "#source"), url("Work/Customers"));
  EXPECT_EQ(database->get_header_string(child, "#source"), url("Work/Customers/Acme"));
  EXPECT_EQ(database->get_header_string(moved, "#old-source"), url("Work/Customers/Acme"));
  EXPECT_EQ(account->mailbox_size("Work/Customers/Acme"), 2u); // the child and the old copy of the moved one
  EXPECT_EQ(account->mailbox_size("Work/Clients/Acme"), 0u);
  uid_values->set_primary_value(url("Work/Customers/Acme"));
  EXPECT_EQ(uid_values->msg_id_for_uid(6), moved); // the old map moved too
  EXPECT_EQ(uid_values->msg_id_for_uid(4), child);

  ASSERT_EQ(manager->renames.size(), 2u);
  EXPECT_EQ(string_entry(manager->renames[0], "uuid"), url("Work/Customers"));
  EXPECT_EQ(string_entry(manager->renames[0], "oldUUID"), url("Work/Clients"));
  EXPECT_EQ(string_entry(manager->renames[1], "oldUUID"), url("Work/Clients/Acme"));
}

// A standard mailbox keeps its type under its new name, also one below a
// renamed parent and one the server's attribute named: the old name would be
// made again by the next message deleted, sent or marked as junk.
TEST_F(imap_mailbox_operations, a_renamed_standard_mailbox_keeps_its_type)
{
  auto account = make_listed_account({ { "INBOX", entry() }, { "Bin", entry() }, { "Mail", entry() },
    { "Mail/Outbox", entry() }, { "Spam", entry({ { "attributes", "\\Junk" } }) }, { "Other", entry() } },
    { { "trash", url("Bin") }, { "sent", url("Mail/Outbox") } });
  account->scan_attributes_for_mailbox_types();
  ASSERT_EQ(account->get_standard_mailbox("junk"), url("Spam"));

  account->local_rename_of_mailbox("Bin", "Deleted");
  account->local_rename_of_mailbox("Mail", "Post");
  account->local_rename_of_mailbox("Spam", "Unwanted");
  account->local_rename_of_mailbox("Other", "Else");

  struct expected_t {
    char const* type;
    char const* name;
  };
  for(expected_t const& expected : { expected_t{ "trash", "Deleted" }, expected_t{ "sent", "Post/Outbox" },
         expected_t{ "junk", "Unwanted" } })
  {
    EXPECT_EQ(account->get_standard_mailbox(expected.type), url(expected.name)) << expected.type;
    EXPECT_EQ(account->get_mailbox_type(expected.name), expected.type);
  }
  EXPECT_EQ(string_entry(account->settings, "trash"), url("Deleted"));
  EXPECT_EQ(string_entry(account->settings, "sent"), url("Post/Outbox"));
  EXPECT_EQ(account->find_mailbox_dict("Bin"), nullptr);
  EXPECT_EQ(account->find_mailbox_dict("Mail/Outbox"), nullptr);
  EXPECT_THAT(manager->standard_changes, testing::UnorderedElementsAre("trash", "sent", "junk"));
}

// A server without special-use names: the standard mailboxes are the ones
// of the conventional names, chosen nowhere. Renamed, each keeps its type, so
// the next draft saved, message sent or deleted does not make the old name
// again; the choice is kept in the settings from then on.
TEST_F(imap_mailbox_operations, a_renamed_standard_mailbox_of_the_conventional_name_keeps_its_type)
{
  auto account = make_listed_account({ { "INBOX", entry() }, { "Deleted Messages", entry() }, { "Drafts", entry() },
    { "Sent Messages", entry() }, { "Junk", entry() } });
  struct renamed_t {
    char const* type;
    char const* from;
    char const* to;
  };
  renamed_t const renames[] = { { "trash", "Deleted Messages", "Papierkorb" }, { "drafts", "Drafts", "Entwürfe" },
    { "sent", "Sent Messages", "Gesendet" } };
  for(renamed_t const& each : renames)
    ASSERT_EQ(account->get_standard_mailbox(each.type), url(each.from)) << each.type;

  for(renamed_t const& each : renames)
    account->local_rename_of_mailbox(each.from, each.to);
  for(renamed_t const& each : renames)
  {
    EXPECT_EQ(account->get_standard_mailbox(each.type), url(each.to)) << each.type;
    EXPECT_EQ(account->get_mailbox_type(each.to), each.type);
    EXPECT_EQ(string_entry(account->settings, each.type), url(each.to)) << each.type;
    EXPECT_EQ(account->find_mailbox_dict(each.from), nullptr) << each.type;
  }
  // The one not renamed stays as it was, chosen nowhere.
  EXPECT_EQ(account->get_standard_mailbox("junk"), url("Junk"));
  EXPECT_EQ(account->settings.count("junk"), 0u);
  EXPECT_THAT(manager->standard_changes, testing::UnorderedElementsAre("trash", "drafts", "sent"));
}

TEST_F(imap_mailbox_operations, emptying_a_mailbox_keeps_what_exists_nowhere_else)
{
  auto account = make_listed_account({ { "Box", entry() }, { "Other", entry() } });
  std::int32_t const uploaded = lying_in("Box", "3");
  std::int32_t const local = lying_in("Box", "*");
  // Moved here from "Other" and not yet uploaded here: its old copy is on the server.
  std::int32_t const arrived = stored_message({ { "#source", url("Box") }, { "#old-source", url("Other") },
    { "#old-uid", "7" } });
  uid_values->update_message_location(1, arrived, url("Other"), 1, std::string(), 0, 7, true);
  // Moved away from "Box" to "Other": stays, with nothing left pending for "Box".
  std::int32_t const left = lying_in("Other", "2", { { "#old-source", url("Box") }, { "#old-uid", "5" },
    { "#old-source-stale", "yes" } });
  uid_values->update_message_location(1, left, url("Box"), 1, std::string(), 0, 5, true);

  EXPECT_FALSE(account->delete_messages_in_database("Box", false));
  EXPECT_FALSE(stored(uploaded));
  EXPECT_TRUE(stored(local));
  EXPECT_FALSE(stored(arrived));
  EXPECT_TRUE(stored(left));
  EXPECT_EQ(account->get_state("Box"), "offline");
  EXPECT_EQ(account->mailbox_size("Box"), 0u);
  EXPECT_EQ(account->mailbox_size("Other"), 1u); // "left" lies there; "arrived"'s old location is gone
  uid_values->set_primary_value(url("Other"));
  EXPECT_FALSE(uid_values->contains(7));
  for(char const* field : { "#old-source", "#old-uid", "#old-source-stale" })
    EXPECT_TRUE(is_no_header_value(database->get_header_string(left, field))) << field;
  EXPECT_EQ(database->get_header_string(left, "#uid"), "2");

  EXPECT_TRUE(account->delete_messages_in_database("Box", true));
  EXPECT_FALSE(stored(local));
}

TEST_F(imap_mailbox_operations, removing_a_mailbox_locally)
{
  auto account = make_listed_account({ { "Tree", entry({ { "mailbox_flags", "virtual" } }) }, { "Tree/Leaf", entry() },
    { "Reset", entry({ { "uidvalidity", 4 } }) }, { "Kept", entry() } });
  std::int32_t const leaf_message = lying_in("Tree/Leaf", "1");

  // The last child of a virtual parent takes the parent with it.
  account->did_delete_mailbox("Tree/Leaf", false, false);
  EXPECT_FALSE(stored(leaf_message));
  EXPECT_EQ(account->find_mailbox_dict("Tree/Leaf"), nullptr);
  EXPECT_EQ(account->find_mailbox_dict("Tree"), nullptr);
  EXPECT_EQ(account->mailbox_object("Tree"), nullptr);
  EXPECT_THAT(imap_recording_manager_t::uuids(manager->deletes), ElementsAre(url("Tree/Leaf"), url("Tree")));

  // A reset starts again from an empty real entry, silently.
  manager->deletes.clear();
  lying_in("Reset", "9");
  account->did_delete_mailbox("Reset", true, false);
  ASSERT_NE(account->find_mailbox_dict("Reset"), nullptr);
  EXPECT_EQ(account->find_mailbox_dict("Reset")->count("uidvalidity"), 0u);
  EXPECT_EQ(account->get_mailbox_flags("Reset"), "");
  EXPECT_NE(account->mailbox_object("Reset"), nullptr);
  EXPECT_EQ(account->mailbox_size("Reset"), 0u);
  EXPECT_THAT(manager->deletes, IsEmpty());

  // Messages that were never uploaded keep the mailbox in place (offline).
  std::int32_t const local = lying_in("Kept", "*");
  account->did_delete_mailbox("Kept", false, false);
  EXPECT_TRUE(stored(local));
  EXPECT_NE(account->find_mailbox_dict("Kept"), nullptr);
  EXPECT_EQ(account->get_state("Kept"), "offline");
  EXPECT_THAT(manager->deletes, IsEmpty());
}

// Two stored messages of a mailbox share a UID, as a start finds them (it
// warns): removing the account or the mailbox, or resetting the mailbox for
// a resynchronisation, takes both out with a warning and goes on; the other
// mailbox's message under the same UID stays where it is.
TEST_F(imap_mailbox_operations, a_duplicate_uid_does_not_stop_a_removal)
{
  struct case_t {
    char const* name;
    std::function<bool(scripted_imap_account_t&)> remove;
    bool other_stays;
  } const cases[] = {
    { "account removal",
      [](scripted_imap_account_t& account) {
        std::vector<std::string> paths;
        return account.delete_account(paths, false);
      },
      false },
    { "mailbox removal",
      [](scripted_imap_account_t& account) {
        account.did_delete_mailbox("Box", false, false);
        return account.find_mailbox_dict("Box") == nullptr;
      },
      true },
    { "resynchronisation reset",
      [](scripted_imap_account_t& account) {
        account.reset_mailbox_keeping_local_work("Box");
        return account.find_mailbox_dict("Box") != nullptr;
      },
      true },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::int32_t const first = stored_message({ { "#source", url("Box") }, { "#uid", "7" } });
    std::int32_t const second = stored_message({ { "#source", url("Box") }, { "#uid", "7" } });
    std::int32_t const beside = stored_message({ { "#source", url("Box") }, { "#uid", "9" } });
    std::int32_t const other = stored_message({ { "#source", url("Other") }, { "#uid", "7" } });
    stderr_capture_t capture;
    auto account = make_listed_account({ { "Box", entry({ { "uidvalidity", 4 } }) }, { "Other", entry() } });
    EXPECT_THAT(capture.text(), testing::HasSubstr("Warning: Duplicate UID detected (" + url("Box") + "): 7"));

    EXPECT_TRUE(c.remove(*account));
    EXPECT_THAT(capture.text(), testing::Not(testing::HasSubstr("Fatal: ")));
    for(std::int32_t const id : { first, second, beside })
      EXPECT_FALSE(stored(id)) << id;
    EXPECT_EQ(account->mailbox_size("Box"), 0u);
    EXPECT_EQ(stored(other), c.other_stays);
    if(c.other_stays)
    {
      uid_values->set_primary_value(url("Other"));
      EXPECT_EQ(uid_values->msg_id_for_uid(7), other);
    }
    EXPECT_TRUE(uid_values->current_values().verify_values(url("Box"), false)) << capture.text();
  }
}

TEST_F(imap_mailbox_operations, parent_questions)
{
  auto account = make_listed_account({ { "A", entry() }, { "A/B", entry() }, { "C", entry() } });
  EXPECT_TRUE(account->is_parent_mailbox("A"));
  EXPECT_FALSE(account->is_parent_mailbox("A/B"));
  EXPECT_FALSE(account->is_parent_mailbox("C"));
  EXPECT_FALSE(account->is_parent_mailbox("Nowhere"));
}

TEST_F(imap_mailbox_operations, the_mailboxes_one_level_inside_another)
{
  // "A-x" sorts between "A" and "A/…", "A0" after them; "A/C" is known only
  // through the mailbox below it.
  auto account = make_listed_account({ { "A", entry() }, { "A/B", entry() }, { "A/B-x", entry() },
    { "A/B/Deep", entry() }, { "A/B/Deep/Deeper", entry() }, { "A/C/Low", entry() }, { "A/D", entry() },
    { "A-x", entry() }, { "A-x/E", entry() }, { "A0", entry() } });
  EXPECT_THAT(account->submailbox_names("A"), ElementsAre("A/B", "A/B-x", "A/C", "A/D"));
  EXPECT_THAT(account->submailbox_names("A/B"), ElementsAre("A/B/Deep"));
  EXPECT_THAT(account->submailbox_names("A/D"), IsEmpty());
  EXPECT_THAT(account->submailbox_names("Nowhere"), IsEmpty());
  EXPECT_THAT(account->submailbox_names(""), IsEmpty());
}

TEST_F(imap_mailbox_operations, creating_a_mailbox_the_user_asks_for)
{
  auto account = make_listed_account({ { "Projects", entry() }, { "Projects-1", entry({ { "mailbox_flags", "virtual" } }) },
    { "Projects-1/Old", entry() } });

  // A taken name: the first free or merely virtual one, made real and queued for the server.
  EXPECT_EQ(account->create_mailbox("Projects", true), "Projects-1");
  plist::dictionary_t const& made = *account->find_mailbox_dict("Projects-1");
  EXPECT_EQ(made.count("mailbox_flags"), 0u);
  EXPECT_TRUE(plist::get_boolean(made, "create", false));
  EXPECT_EQ(account->get_mailbox_flags("Projects-1"), "");
  EXPECT_THAT(account->queued(), ElementsAre("1010 Projects-1"));
  EXPECT_THAT(imap_recording_manager_t::uuids(manager->updates), Contains(url("Projects-1")));

  // An existing real mailbox, not unique: itself, nothing asked of anyone.
  manager->updates.clear();
  EXPECT_EQ(account->create_mailbox("Projects", false), "Projects");
  EXPECT_EQ(account->find_mailbox_dict("Projects")->count("create"), 0u);
  EXPECT_THAT(manager->updates, IsEmpty());
  EXPECT_THAT(account->queued(), ElementsAre("1010 Projects-1"));

  // A new nested one brings its missing parent as a virtual level, announced first.
  EXPECT_EQ(account->create_mailbox("Clients/Acme", false), "Clients/Acme");
  EXPECT_EQ(account->get_mailbox_flags("Clients"), "virtual");
  EXPECT_THAT(imap_recording_manager_t::uuids(manager->adds), ElementsAre(url("Clients"), url("Clients/Acme")));
  EXPECT_THAT(account->queued(), testing::UnorderedElementsAre("1010 Projects-1", "1010 Clients/Acme"));
}

// A mailbox made or renamed here under a name whose folder would be another
// mailbox's (a long name made to share its first bytes and hash with one
// the server listed) would keep the messages of two mailboxes in one
// folder. It is refused with an alert that names the other, and nothing
// changes; the mailbox that has the folder is itself, not another.
TEST_F(imap_mailbox_operations, a_name_whose_folder_is_another_mailboxs_is_refused)
{
  auto const [first, second] = names_of_one_folder();
  ASSERT_EQ(database::mailbox_folder_name(first), database::mailbox_folder_name(second)) << "the fixture's collision";
  for(std::string const& parent : { std::string(), std::string("Lists/") })
  {
    SCOPED_TRACE(parent.empty() ? "at the top" : "in a parent");
    auto account = make_listed_account({ { "Lists", entry() }, { parent + first, entry() }, { "Old", entry() },
      { "Lists/Old", entry() }, { "Fresh", entry({ { "create", true } }) }, { "Lists/Fresh", entry({ { "create", true } }) } });
    plist::dictionary_t const before = all(*account);
    std::vector<std::string> told;
    vez::alert::service_t const previous = vez::alert::set_service([&](vez::alert::request_t const& request) {
      told.push_back(request.header + " / " + request.message);
      return vez::alert::first_button;
    });
    stderr_capture_t capture;
    EXPECT_EQ(account->create_mailbox(parent + second, false), no_header_value);
    EXPECT_EQ(account->create_mailbox(parent + second, true), no_header_value);
    EXPECT_EQ(account->create_mailbox(parent + second + "/Below", false), no_header_value);
    EXPECT_FALSE(account->rename_mailbox(parent + "Old", parent + second));
    EXPECT_FALSE(account->rename_mailbox(parent + "Fresh", parent + second)) << "only here, also";
    EXPECT_EQ(account->create_mailbox(parent + first, false), parent + first) << "its own folder";
    vez::alert::set_service(previous);
    ASSERT_EQ(told.size(), 5u);
    for(std::string const& text : told)
      EXPECT_THAT(text, testing::HasSubstr("in the folder of the mailbox “" + parent + first + "”"));
    EXPECT_EQ(all(*account), before);
    EXPECT_THAT(account->queued(), IsEmpty());
    EXPECT_THAT(manager->renames, IsEmpty());
    EXPECT_EQ(account->mailbox_object(parent + second), nullptr);

    // A taken name made unique ("-1") whose free name would have the folder.
    std::string const taken = parent + first.substr(0, first.size() - 2);
    auto unique = make_listed_account({ { "Lists", entry() }, { taken, entry() }, { parent + second, entry() } });
    plist::dictionary_t const unique_before = all(*unique);
    told.clear();
    vez::alert::set_service([&](vez::alert::request_t const& request) {
      told.push_back(request.header + " / " + request.message);
      return vez::alert::first_button;
    });
    EXPECT_EQ(unique->create_mailbox(taken, true), no_header_value);
    vez::alert::set_service(previous);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_THAT(told[0], testing::HasSubstr("in the folder of the mailbox “" + parent + second + "”"));
    EXPECT_EQ(all(*unique), unique_before);
    EXPECT_THAT(unique->queued(), IsEmpty());
  }
}

// The server has one inbox whatever the letter case of its name: a mailbox
// made or renamed to another spelling of it would select the server's inbox
// and bring every message in it a second time.
TEST_F(imap_mailbox_operations, another_spelling_of_the_inbox_is_the_inbox)
{
  // In a Turkish desktop session the C library lowers "I" to a dotless i, so
  // its comparisons took "INBOX" and "inbox" for two names.
  for(bool const turkish_session : { false, true })
  for(char const* const listed : { "INBOX", "Inbox" })
  {
    SCOPED_TRACE(std::string(listed) + (turkish_session ? " in a Turkish session" : ""));
    std::optional<c_library_locale_t> turkish;
    if(turkish_session && !turkish.emplace("tr_TR", LC_ALL).loaded())
    {
      std::fprintf(stderr, "Note: %s\n", turkish->why().c_str());
      continue;
    }
    manager->updates.clear();
    manager->adds.clear();
    auto account = make_listed_account({ { listed, entry() }, { "Old", entry() }, { "Fresh", entry({ { "create", true } }) } });
    for(char const* const asked : { "INBOX", "Inbox", "inbox", "iNbOx" })
    {
      EXPECT_EQ(account->create_mailbox(asked, false), listed) << asked;
      testing::internal::CaptureStderr();
      EXPECT_FALSE(account->rename_mailbox("Old", asked)) << asked;
      EXPECT_FALSE(account->rename_mailbox("Fresh", asked)) << asked;
      testing::internal::GetCapturedStderr();
    }
    // A free name made from it is a mailbox of its own.
    EXPECT_EQ(account->create_mailbox("inbox", true), std::string(listed) + "-1");
    std::vector<std::string> names;
    for(auto const& [name, entry] : all(*account))
      names.push_back(name);
    EXPECT_THAT(names, testing::UnorderedElementsAre(listed, std::string(listed) + "-1", "Fresh", "Old"));
    EXPECT_EQ(account->find_mailbox_dict(listed)->count("create"), 0u);
    EXPECT_EQ(account->find_mailbox_dict("Old")->count("new_mailbox_name"), 0u);
    EXPECT_THAT(account->queued(), ElementsAre("1010 " + std::string(listed) + "-1"));
  }
}

TEST_F(imap_mailbox_operations, a_rename_on_the_server_waits_and_a_local_one_happens_at_once)
{
  auto account = make_listed_account({ { "Work", entry() }, { "Work/Clients", entry() }, { "Work/Other", entry() },
    { "Home", entry() }, { "Work/Fresh", entry({ { "create", true } }) },
    { "Work/Level", entry({ { "mailbox_flags", "noselect" } }) }, { "Work/Level/Inside", entry() },
    { "Work/Tree", entry({ { "mailbox_flags", "virtual" } }) }, { "Work/Tree/Leaf", entry() } });

  // Refused: across parents, onto an existing mailbox, from a name without
  // entry, and a level the server holds no mailbox for (not selectable, or
  // only the parent of others), which no rename on the server would carry.
  for(auto const& [from, to] : std::vector<std::pair<std::string, std::string>> {
        { "Work/Clients", "Home/Clients" }, { "Work/Clients", "Work/Other" }, { "Work/Clients", "Work/Clients" },
        { "Work/Nowhere", "Work/Somewhere" }, { "Work/Level", "Work/Stage" }, { "Work/Tree", "Work/Bush" } })
  {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(account->rename_mailbox(from, to)) << from << " -> " << to;
    testing::internal::GetCapturedStderr();
  }
  for(char const* name : { "Work/Clients", "Work/Level", "Work/Tree" })
    EXPECT_EQ(account->find_mailbox_dict(name)->count("new_mailbox_name"), 0u) << name;
  EXPECT_EQ(account->find_mailbox_dict("Work/Stage"), nullptr);
  EXPECT_EQ(account->find_mailbox_dict("Work/Bush"), nullptr);
  EXPECT_NE(account->find_mailbox_dict("Work/Other"), nullptr);
  EXPECT_THAT(manager->updates, IsEmpty());
  EXPECT_THAT(manager->renames, IsEmpty());

  // On the server: only marked; the local names stay until the server renamed.
  std::int32_t const on_server = lying_in("Work/Clients", "4");
  EXPECT_TRUE(account->rename_mailbox("Work/Clients", "Work/Customers"));
  EXPECT_EQ(string_entry(*account->find_mailbox_dict("Work/Clients"), "new_mailbox_name"), "Work/Customers");
  EXPECT_TRUE(account->is_renamed("Work/Clients"));
  EXPECT_EQ(account->find_mailbox_dict("Work/Customers"), nullptr);
  EXPECT_EQ(database->get_header_string(on_server, "#source"), url("Work/Clients"));
  EXPECT_THAT(imap_recording_manager_t::uuids(manager->updates), Contains(url("Work/Clients")));
  EXPECT_THAT(manager->renames, IsEmpty());

  // The server refused: the mark goes and the interface hears of it once.
  account->cancel_rename_mailbox("Work/Clients");
  account->cancel_rename_mailbox("Work/Clients");
  EXPECT_FALSE(account->is_renamed("Work/Clients"));
  ASSERT_EQ(manager->renames.size(), 1u);
  EXPECT_EQ(string_entry(manager->renames[0], "uuid"), url("Work/Clients"));
  EXPECT_TRUE(plist::get_boolean(manager->renames[0], "renameCancelled", false));

  // Only here: renamed at once, still to be created, nothing asked of the server.
  std::int32_t const local = lying_in("Work/Fresh", "*");
  EXPECT_TRUE(account->rename_mailbox("Work/Fresh", "Work/Renewed"));
  EXPECT_EQ(account->find_mailbox_dict("Work/Fresh"), nullptr);
  ASSERT_NE(account->find_mailbox_dict("Work/Renewed"), nullptr);
  EXPECT_TRUE(plist::get_boolean(*account->find_mailbox_dict("Work/Renewed"), "create", false));
  EXPECT_EQ(account->find_mailbox_dict("Work/Renewed")->count("new_mailbox_name"), 0u);
  EXPECT_EQ(database->get_header_string(local, "#source"), url("Work/Renewed"));
  ASSERT_EQ(manager->renames.size(), 2u);
  EXPECT_EQ(string_entry(manager->renames[1], "oldUUID"), url("Work/Fresh"));
  for(std::string const& queued : account->queued())
    EXPECT_EQ(queued.rfind("1012 ", 0), std::string::npos) << queued;
}

// A rename saved before the server listed the mailbox as not selectable (or
// only as the parent of others) is given up when the account next looks at
// it, and the interface hears so: it would otherwise wait for ever.
TEST_F(imap_mailbox_operations, a_waiting_rename_of_a_level_without_a_mailbox_is_given_up)
{
  auto account = make_listed_account({ { "Work", entry() },
    { "Work/Level", entry({ { "mailbox_flags", "noselect" }, { "new_mailbox_name", "Work/Stage" } }) },
    { "Work/Level/Inside", entry() },
    { "Work/Tree", entry({ { "mailbox_flags", "virtual" }, { "new_mailbox_name", "Work/Bush" } }) },
    { "Work/Tree/Leaf", entry() } });
  for(char const* name : { "Work/Level", "Work/Tree" })
  {
    stderr_capture_t const warnings;
    account->synchronize_mailbox(name, false, false);
    EXPECT_NE(warnings.text().find("Warning: "), std::string::npos) << name;
    EXPECT_FALSE(account->is_renamed(name)) << name;
  }
  ASSERT_EQ(manager->renames.size(), 2u);
  EXPECT_EQ(string_entry(manager->renames[0], "uuid"), url("Work/Level"));
  EXPECT_TRUE(plist::get_boolean(manager->renames[0], "renameCancelled", false));
  EXPECT_EQ(string_entry(manager->renames[1], "uuid"), url("Work/Tree"));
  EXPECT_NE(account->find_mailbox_dict("Work/Level/Inside"), nullptr);
  EXPECT_EQ(account->find_mailbox_dict("Work/Stage"), nullptr);
  EXPECT_THAT(account->queued(), IsEmpty());
}

TEST_F(imap_mailbox_operations, deleting_a_mailbox_the_user_asks_for)
{
  auto account = make_listed_account({ { "INBOX", entry() }, { "Old", entry() }, { "Fresh", entry({ { "create", true } }) },
    { "Drafted", entry({ { "create", true } }) } });

  EXPECT_FALSE(account->delete_mailbox("INBOX"));
  EXPECT_FALSE(account->is_deleted("INBOX"));
  EXPECT_TRUE(account->delete_mailbox("Nowhere"));
  EXPECT_THAT(manager->updates, IsEmpty());

  // On the server: marked, and its synchronisation comes first.
  EXPECT_TRUE(account->delete_mailbox("Old"));
  EXPECT_TRUE(account->is_deleted("Old"));
  EXPECT_THAT(account->queued(), ElementsAre("1002 Old"));
  EXPECT_THAT(imap_recording_manager_t::uuids(manager->updates), Contains(url("Old")));
  manager->updates.clear();
  account->cancel_delete_mailbox("Old");
  account->cancel_delete_mailbox("Old");
  EXPECT_FALSE(account->is_deleted("Old"));
  EXPECT_THAT(imap_recording_manager_t::uuids(manager->updates), ElementsAre(url("Old")));

  // Only here and empty: gone at once.
  EXPECT_TRUE(account->delete_mailbox("Fresh"));
  EXPECT_EQ(account->find_mailbox_dict("Fresh"), nullptr);
  EXPECT_EQ(account->mailbox_object("Fresh"), nullptr);
  EXPECT_THAT(imap_recording_manager_t::uuids(manager->deletes), ElementsAre(url("Fresh")));

  // Only here, holding a message that exists nowhere else: it stays, and the message too.
  std::int32_t const local = lying_in("Drafted", "*");
  EXPECT_TRUE(account->delete_mailbox("Drafted"));
  EXPECT_TRUE(stored(local));
  EXPECT_NE(account->find_mailbox_dict("Drafted"), nullptr);
  EXPECT_THAT(imap_recording_manager_t::uuids(manager->deletes), ElementsAre(url("Fresh")));
}

// A message moved out of a mailbox keeps its old UID until its copy is
// confirmed and the old copy deleted; until then the mailbox holds the only
// server copy and must not be deleted there, whether the UID map was told of
// the move or only the store knows it.
TEST_F(imap_mailbox_operations, a_mailbox_is_deleted_on_the_server_only_after_every_copy_out_of_it_is_confirmed)
{
  auto account = make_listed_account({ { "Old", entry({ { "delete", true } }) }, { "Keep", entry() } });
  std::int32_t const mapped = lying_in("Keep", "20", { { "#old-source", url("Old") }, { "#old-uid", "5" } });
  uid_values->update_message_location(1, mapped, url("Old"), 1, std::string(), 0, 5, true);
  std::int32_t const store_only = stored_message({ { "#source", url("Keep") }, { "#old-source", url("Old") },
    { "#old-uid", "6" } });
  // Its old copy expunged elsewhere before the copy was made: no old UID,
  // and no UID at its destination until it is uploaded from here.
  std::int32_t const expunged_elsewhere = stored_message({ { "#source", url("Keep") }, { "#old-source", url("Old") } });
  // Moves that ended long ago leave "#old-source" alone: nothing is pending.
  lying_in("Keep", "22", { { "#old-source", url("Old") } });
  stored_message({ { "#source", "local://ann/Saved" }, { "#old-source", url("Old") } });

  account->did_complete_all_actions_for_key("Old");
  EXPECT_THAT(account->queued(), IsEmpty());
  EXPECT_FALSE(account->may_delete_on_server("Old"));

  // The old copy of the first is deleted on the server: the second still waits.
  auto old_copy = std::make_shared<imap_action_t>(action_kind::delete_messages, "Old", std::set<std::uint32_t> { 5 });
  account->apply(account->start(old_copy), std::make_shared<imap_result_t>());
  EXPECT_EQ(database->get_header_string(mapped, "#old-uid"), no_header_value);
  EXPECT_EQ(account->mailbox_size("Old"), 0u);
  account->did_complete_all_actions_for_key("Old");
  EXPECT_THAT(account->queued(), IsEmpty());
  EXPECT_FALSE(account->may_delete_on_server("Old"));

  // The second's move is carried out the same way (set here as the results would).
  database->set_header(store_only, "#uid", "21");
  EXPECT_FALSE(account->may_delete_on_server("Old"));
  database->clear_header(store_only, "#old-uid");
  EXPECT_FALSE(account->may_delete_on_server("Old"));
  // The upload of the third is confirmed.
  database->set_header(expunged_elsewhere, "#uid", "23");
  EXPECT_TRUE(account->may_delete_on_server("Old"));
  account->did_complete_all_actions_for_key("Old");
  EXPECT_THAT(account->queued(), ElementsAre("1011 Old"));
}

// The names renames waiting for the server hold are refused while they
// wait and free again once a rename is carried out or withdrawn; a pending
// rename inside one carried out holds the name it follows the parent to.
TEST_F(imap_mailbox_operations, the_names_waiting_renames_hold_follow_the_renames)
{
  auto account = make_listed_account({ { "INBOX", entry() }, { "Projects", entry() }, { "Work", entry() },
    { "Work/Clients", entry({ { "new_mailbox_name", "Work/Customers" } }) } });
  auto const holder_of = [&](std::string const& name) {
    std::string const problem = account->pending_mailbox_problem(name);
    std::size_t const open = problem.find("“");
    return problem.empty() ? std::string("free") : problem.substr(open, problem.find("”") - open + 3);
  };
  EXPECT_EQ(holder_of("Work/Customers/x"), "“Work/Clients”");
  EXPECT_TRUE(account->rename_mailbox("Projects", "Plans"));
  EXPECT_EQ(holder_of("Plans"), "“Projects”");
  account->cancel_rename_mailbox("Projects");
  EXPECT_EQ(holder_of("Plans"), "free");

  // The server renamed "Work": the inner rename now waits to take "Job/Customers".
  EXPECT_TRUE(account->rename_mailbox("Work", "Job"));
  account->local_rename_of_mailbox("Work", "Job");
  EXPECT_EQ(holder_of("Work/Customers"), "free");
  EXPECT_EQ(holder_of("Job/Customers"), "“Job/Clients”");
  account->local_rename_of_mailbox("Job/Clients", "Job/Customers");
  EXPECT_EQ(holder_of("Job/Customers/x"), "free");
  EXPECT_EQ(holder_of("Job/Customers"), "free");
}

// An archive of a folder per day made here one at a time (copied from
// another account, or the messages of a restore moved into mailboxes the
// account does not know yet): each new name is checked for a folder another
// mailbox has, which must not work out the folder of every mailbox there,
// and for a name a rename or deletion waiting for the server holds, which
// must not look through every mailbox of the account. A name whose folder
// another spelling can share (a NUL byte is kept as "%00") is still
// refused, and so are the names the waiting operations hold.
TEST_F(imap_mailbox_operations, creating_many_mailboxes_one_at_a_time_is_linear_in_their_number)
{
  struct case_t {
    char const* what;
    plist::dictionary_t pending;
    std::vector<std::pair<std::string, std::string>> refused; // name, part of the reason
  };
  std::vector<case_t> const cases = {
    { "nothing waits for the server", {}, {} },
    { "a rename waits", { { "Projects", entry({ { "new_mailbox_name", "Plans" } }) } },
      { { "Plans/2027", "“Projects” is being renamed to “Plans”" }, { "Projects", "still the name of" } } },
    { "a rename and a deletion wait",
      { { "Projects", entry({ { "new_mailbox_name", "Plans" } }) }, { "Old", entry({ { "delete", true } }) } },
      { { "Plans", "“Projects” is being renamed to “Plans”" }, { "Old/a", "“Old” is being deleted" } } },
  };
  double quiet_crowded = 0;
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.what);
    // Makes `count` mailboxes in an account of `there` others; their time.
    auto const create = [&](std::size_t count, std::size_t there) {
      plist::dictionary_t entries = { { "INBOX", entry() }, { "Lists/a%00b", entry() } };
      for(std::size_t i = 0; i < there; ++i)
        entries[text::format("Kept/%04zu/box %06zu", i / 300, i)] = entry();
      for(auto const& [name, value] : c.pending)
        entries[name] = value;
      auto account = make_listed_account(entries);
      std::size_t const before = all(*account).size();
      auto const name = [](std::size_t i) { return text::format("Archive/%04zu/day %06zu", i / 300, i); };
      double const start = thread_seconds();
      for(std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(account->create_mailbox(name(i), false), name(i));
      double const spent = thread_seconds() - start;
      EXPECT_EQ(all(*account).size(), before + count + (count + 299) / 300 + 1);
      EXPECT_EQ(account->get_mailbox_flags("Archive/0000"), "virtual");
      EXPECT_TRUE(plist::get_boolean(*account->find_mailbox_dict(name(count - 1)), "create", false));
      std::vector<std::string> told;
      vez::alert::service_t const previous = vez::alert::set_service([&](vez::alert::request_t const& request) {
        told.push_back(request.message);
        return vez::alert::first_button;
      });
      {
        stderr_capture_t const capture;
        EXPECT_EQ(account->create_mailbox(std::string("Lists/a\0b", 9), false), no_header_value);
        for(auto const& [refused, reason] : c.refused)
          EXPECT_EQ(account->create_mailbox(refused, false), no_header_value) << refused;
      }
      vez::alert::set_service(previous);
      EXPECT_THAT(told, Contains(testing::HasSubstr("in the folder of the mailbox “Lists/a%00b”")));
      for(auto const& [refused, reason] : c.refused)
        EXPECT_THAT(told, Contains(testing::HasSubstr(reason))) << refused;
      EXPECT_EQ(told.size(), c.refused.size() + 1);
      return spent;
    };
    create(100, 0); // warm-up
    double const small = create(500, 0);
    double const large = create(2000, 0);
    // Four times the mailboxes: about four times the time; each working out
    // the folders of all made before it, or looking through all of them for
    // renames, gives sixteen.
    EXPECT_LT(large, 10 * small) << small << " s for 500, " << large << " s for 2,000";
    // Among 16,000 others a look through all of them for each one made
    // takes several times as long as the same mailboxes made with nothing
    // waiting.
    double const crowded = create(500, 16000);
    if(c.pending.empty())
      quiet_crowded = crowded;
    else
      EXPECT_LT(crowded, 3 * quiet_crowded) << quiet_crowded << " s with nothing waiting, " << crowded << " s";
  }
}

} // namespace
} // namespace ks::test
