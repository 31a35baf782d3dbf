// The controller over real account managers read from their files: the
// identities' repair against the IMAP accounts, and what happens to a message
// a server accepted.
#include "test_accounts.h"

#include "controller_fixture.h"
#include "identities_fixture.h"

#include <test_support/stderr_capture.h>

#include <accounts/imap_account.h>
#include <accounts/imap_account_manager.h>
#include <accounts/sent_archive.h>
#include <accounts/smtp_account_manager.h>
#include <accounts/uid_values.h>
#include <query/persistent_set_query.h>
#include <store/coalesce.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_attributes.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>

#include <sys/stat.h>
#include <unistd.h>

namespace ks::test {
namespace {

// No account serves it: the send queue never starts a connection for it.
char const* const relay = "smtp://nobody@nowhere.invalid";

plist::dictionary_t imap_account()
{
  return { { "serverURL", account_url }, { "name", "Anna" }, { "sent", sent }, { "smtp", own_smtp } };
}

class accounts_test_t : public controller_test_t {
protected:
  void write_accounts(plist::array_t const& imap, plist::array_t const& smtp = { })
  {
    ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", imap } }, plist::plist_format_xml));
    ASSERT_TRUE(plist::save(support + "Submission.plist", plist::dictionary_t{ { "smtpServers", smtp } }, plist::plist_format_xml));
  }
  void write_standard_accounts()
  {
    write_accounts({ imap_account() }, { plist::dictionary_t{ { "serverURL", own_smtp } }, plist::dictionary_t{ { "serverURL", other_smtp } } });
  }

  int32_t add_message(std::string const& name, std::string const& source, std::map<std::string, std::string> const& headers = { },
    std::string const& in_reply_to = std::string())
  {
    std::string text = "From: anna@example.com\nSubject: " + name + "\nMessage-ID: <" + name + "@example.com>\n";
    if(!in_reply_to.empty())
      text += "In-Reply-To: <" + in_reply_to + "@example.com>\n";
    text += "\nHello.\n";
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    message->set_header("#source", source);
    database_t& store = *controller->database;
    int32_t const id = store.add_message(message, database::add_none);
    database::coalesce_t const scope(store, "test");
    for(auto const& [field, value] : headers)
      store.set_column_value(id, field, value);
    return id;
  }
  std::string header(int32_t id, char const* field) { return controller->database->get_header_string(id, field); }
  imap_account_t* account()
  {
    std::string path;
    return controller->imap_manager()->account_for_url(account_url, path);
  }
  // The account's state names these mailboxes (saved with the account).
  void know_mailboxes(std::vector<std::string> const& names)
  {
    plist::dictionary_t mailboxes;
    for(std::string const& name : names)
      mailboxes[name] = plist::dictionary_t();
    std::string const state = support + "old-state.plist";
    ASSERT_TRUE(plist::save(state, plist::dictionary_t{ { "mailboxes", mailboxes } }, plist::plist_format_xml));
    account()->set_state(state);
  }
  std::string old_account_folder() const { return support + "Messages/IMAP/anna%2540example.com@mail.example.com/"; }
  // As the corruption handler asks for a rebuild, of a store old enough to
  // keep UIDs in its column (whatever the file system keeps on the files).
  void request_rebuild()
  {
    plist::dictionary_t main = plist::load(support + "Database.noindex/Main.plist");
    main["revision"] = "100";
    ASSERT_TRUE(plist::save(support + "Database.noindex/Main.plist", main, plist::plist_format_xml));
    ASSERT_TRUE(path::set_content(support + ".rebuild.tmp", std::string("FilesForRebuilding")));
  }
  std::map<std::string, int32_t> stored_by_subject()
  {
    std::map<std::string, int32_t> result;
    for(int32_t const id : controller->database->msgs->current_set())
      result[header(id, "subject")] = id;
    return result;
  }

  // The marker the SMTP connection leaves for a message the server accepted.
  std::string write_marker(std::string const& server_folder, std::string const& name)
  {
    std::string const marker = support + sent_markers_folder + "/" + server_folder + "/" + name;
    EXPECT_TRUE(path::make_dir(path::parent(marker)));
    EXPECT_TRUE(path::set_content(marker, std::string()));
    return marker;
  }
};

// What the identities see of "Sources.plist": only a file that names at
// least one account may drop identities whose account is gone.
TEST_F(accounts_test_t, identities_are_repaired_only_against_a_file_that_names_accounts)
{
  plist::array_t const identities = { identity(account_url, "anna@example.com"), identity("imap://bob@example.org", "bob@example.org") };
  struct case_t {
    char const* name;
    std::function<void()> write;
    size_t kept;
  };
  case_t const cases[] = {
    { "missing", [] { }, 2 },
    { "not a property list", [&] { path::set_content(support + "Sources.plist", std::string("\x01\x02garbage")); }, 2 },
    { "a folder in its place", [&] { path::make_dir(support + "Sources.plist"); }, 2 },
    { "no accounts", [&] { write_accounts({ }); }, 2 },
    { "only unusable entries", [&] { write_accounts({ plist::dictionary_t{ { "serverURL", "imap" } } }); }, 2 },
    { "one account", [&] { write_accounts({ imap_account() }); }, 1 },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    remove_tree(support);
    ASSERT_TRUE(path::make_dir(support));
    ASSERT_TRUE(plist::save(support + "Identities.plist", plist::dictionary_t{ { "identities", identities } }, plist::plist_format_xml));
    c.write();
    start();
    EXPECT_EQ(controller->get_identities_manager()->identities()->size(), c.kept);
    stop();
    plist::dictionary_t const file = plist::load(support + "Identities.plist");
    plist::array_t const* const stored = plist::get_array(file, "identities");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->size(), c.kept);
    EXPECT_EQ(stored->front(), identities.front());
  }
}

TEST_F(accounts_test_t, a_sent_draft_moves_to_sent_in_the_save_that_deletes_its_marker)
{
  write_standard_accounts();
  start();
  ASSERT_NE(account(), nullptr);
  int32_t const id = add_message("draft", drafts, { { "#relay", relay }, { "#uid", "12" }, { "#server-flags", "\\Draft" } });
  // As the synchronisation that stored it would have.
  uid::uid_values_t& index = *controller->imap_manager()->uid_values;
  ASSERT_TRUE(index.update_message_location(1, id, std::string(), 0, drafts, 12, 12, false));
  controller->save_now();
  std::string const marker = write_marker("smtp.example.com", std::to_string(id));

  controller->did_send_message(id, "smtp.example.com");
  EXPECT_TRUE(path::exists(marker)) << "not before the archival is saved";
  EXPECT_EQ(header(id, "#relay"), no_header_value);
  EXPECT_EQ(header(id, "#relayed"), relay);
  EXPECT_EQ(header(id, "#source"), sent);
  // The server copy in Drafts is the old location the client-to-server work
  // deletes; the copy in Sent is yet to be uploaded.
  EXPECT_EQ(header(id, "#uid"), no_header_value);
  EXPECT_EQ(header(id, "#old-uid"), "12");
  EXPECT_EQ(header(id, "#old-source"), drafts);
  EXPECT_EQ(header(id, "#old-server-flags"), "\\Draft");
  EXPECT_TRUE(controller->imap_manager()->candidates_query->contains(id));
  // The index agrees: the copy in Drafts is an old location now.
  EXPECT_FALSE(index.update_message_location(1, id, std::string(), 0, drafts, 0, 12, false)) << "no current copy in Drafts";
  EXPECT_TRUE(index.update_message_location(1, id, drafts, 0, std::string(), 0, 12, false)) << "an old one";
  controller->save_now();
  EXPECT_FALSE(path::exists(marker));

  stop();
  start();
  EXPECT_EQ(header(id, "#relayed"), relay);
  EXPECT_EQ(header(id, "#source"), sent);
}

// The account remembers a server chosen for a draft unless it is its own.
TEST_F(accounts_test_t, the_account_remembers_the_smtp_server_chosen_for_the_draft)
{
  write_standard_accounts();
  start();
  struct case_t {
    char const* chosen;
    char const* remembered; // null: no "smtp2"
  };
  case_t const cases[] = {
    { other_smtp, other_smtp },
    { "smtp://deleted@gone.example.com", other_smtp }, // not configured: left as it was
    { own_smtp, nullptr },
  };
  int n = 0;
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.chosen);
    int32_t const id = add_message("draft" + std::to_string(++n), drafts, { { "#relay", relay }, { "#smtp-account", c.chosen } });
    controller->did_send_message(id, "smtp.example.com");
    auto const found = account()->settings.find("smtp2");
    if(c.remembered)
    {
      ASSERT_NE(found, account()->settings.end());
      EXPECT_EQ(plist::get<std::string>(found->second), c.remembered);
    }
    else
    {
      EXPECT_EQ(found, account()->settings.end());
    }
  }
}

TEST_F(accounts_test_t, a_sent_reply_can_join_the_message_it_answers)
{
  write_standard_accounts();
  start();
  std::string const folder = "imap://anna%40example.com@mail.example.com/Projects";
  int32_t const parent = add_message("question", folder);
  int32_t const reply = add_message("answer", drafts, { { "#relay", relay } }, "question");
  int32_t const orphan = add_message("late", drafts, { { "#relay", relay } }, "never-stored");
  {
    defaults_t const replies({ { "KsMoveSentRepliesToMailboxOfRepliedMessage", true } });
    controller->did_send_message(reply, "smtp.example.com");
    controller->did_send_message(orphan, "smtp.example.com");
  }
  EXPECT_EQ(header(reply, "#source"), folder);
  EXPECT_EQ(header(orphan, "#source"), sent) << "no stored parent";
  EXPECT_EQ(header(parent, "#source"), folder);

  int32_t const second = add_message("again", drafts, { { "#relay", relay } }, "question");
  controller->did_send_message(second, "smtp.example.com");
  EXPECT_EQ(header(second, "#source"), sent) << "the switch is off";
}

// The Message-ID a reply names is the sender's choice: another message may
// carry it (a copy a spammer made of it, in Junk). The reply joins the
// message it was made from, and without that knowledge only a mailbox every
// message with that id lies in; otherwise it goes to Sent.
TEST_F(accounts_test_t, a_sent_reply_joins_no_mailbox_another_message_with_the_answered_id_lies_in)
{
  write_standard_accounts();
  start();
  std::string const projects = "imap://anna%40example.com@mail.example.com/Projects";
  std::string const junk = "imap://anna%40example.com@mail.example.com/Junk";
  struct case_t {
    char const* name;
    std::vector<std::string> copies; // of the answered Message-ID, in the order stored
    int made_from;                   // index into copies, -1: not known
    std::string expected;
  };
  std::vector<case_t> const cases = {
    { "made from the one in Projects", { junk, projects }, 1, projects },
    { "made from the one in Junk", { projects, junk }, 1, junk },
    { "not known, copies apart", { junk, projects }, -1, sent },
    { "not known, copies together", { projects, projects }, -1, projects },
  };
  int n = 0;
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string const answered = "question" + std::to_string(++n);
    std::vector<int32_t> copies;
    for(std::string const& folder : c.copies)
      copies.push_back(add_message(answered, folder));
    int32_t const reply = add_message("answer" + std::to_string(n), drafts, { { "#relay", relay } }, answered);
    if(c.made_from >= 0)
      controller->database->update_draft_dependencies(reply, { copies[std::size_t(c.made_from)] });
    {
      defaults_t const replies({ { "KsMoveSentRepliesToMailboxOfRepliedMessage", true } });
      controller->did_send_message(reply, "smtp.example.com");
    }
    EXPECT_EQ(header(reply, "#source"), c.expected);
    for(std::size_t i = 0; i < copies.size(); ++i)
      EXPECT_EQ(header(copies[i], "#source"), c.copies[i]);
  }
}

// Markers the start-up finds: archived, or dropped when their message is
// gone; names that are no message id are no markers.
TEST_F(accounts_test_t, markers_left_by_a_crash_are_completed_at_start)
{
  write_standard_accounts();
  start();
  int32_t const queued = add_message("queued", drafts, { { "#relay", relay } });
  int32_t const unqueued = add_message("unqueued", drafts);
  controller->save_now();
  stop();
  std::string const queued_marker = write_marker("smtp.example.com", std::to_string(queued));
  std::string const unqueued_marker = write_marker("smtp.example.com", std::to_string(unqueued));
  std::string const gone_marker = write_marker("smtp.example.com", "999");
  std::vector<std::string> const not_markers = { write_marker("smtp.example.com", "0"), write_marker("smtp.example.com", "abc"),
    write_marker("smtp.example.com", "0" + std::to_string(queued)) };

  start();
  EXPECT_EQ(header(queued, "#relayed"), relay);
  EXPECT_EQ(header(queued, "#source"), sent);
  // Sent without being queued: the marker's folder is the server it went through.
  EXPECT_EQ(header(unqueued, "#relayed"), "smtp.example.com");
  EXPECT_EQ(header(unqueued, "#source"), sent);
  EXPECT_FALSE(path::exists(gone_marker));
  controller->save_now();
  EXPECT_FALSE(path::exists(queued_marker));
  EXPECT_FALSE(path::exists(unqueued_marker));
  for(std::string const& name : not_markers)
    EXPECT_TRUE(path::exists(name)) << name;
}

TEST_F(accounts_test_t, a_message_gone_before_its_archival_drops_its_marker)
{
  write_standard_accounts();
  start();
  std::string const marker = write_marker("smtp.example.com", "4242");
  controller->did_send_message(4242, "smtp.example.com");
  EXPECT_FALSE(path::exists(marker));
}

} // namespace
} // namespace ks::test

namespace ks::test {
namespace {

// The store was handed over to a rebuild: its message files come back with
// what the old store knew of them, once the accounts have their old state
// again. A rebuild cut short goes on at the next start.
TEST_F(accounts_test_t, a_rebuild_reads_the_old_files_with_what_the_old_store_knew)
{
  write_standard_accounts();
  start();
  know_mailboxes({ "INBOX", "Projects" });
  std::string const projects = std::string(account_url) + "/Projects";
  add_message("flagged", inbox, { { "#uid", "5" }, { "#flags", "\\Flagged" } });
  add_message("plain", projects, { { "#uid", "7" } });
  controller->save_now();
  stop();
  // A mailbox folder the account's state does not name.
  std::string const stray = old_account_folder() + "Gone.mailbox/Messages/77.eml";
  ASSERT_TRUE(path::make_dir(path::parent(stray)));
  ASSERT_TRUE(path::set_content(stray, std::string("Subject: stray\n\nHello.\n")));
  request_rebuild();

  start();
  EXPECT_TRUE(controller->is_rebuilding());
  EXPECT_EQ(controller->imap_manager()->get_state(account_url), "offline") << "until the user takes it online";
  stop();
  ASSERT_TRUE(path::exists(support + ".rebuilding.tmp")) << "cut short before it read anything";

  start();
  EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&] { return !controller->is_rebuilding(); }, std::chrono::seconds(30)));
  database_t& store = *controller->database;
  std::map<std::string, int32_t> by_subject = stored_by_subject();
  ASSERT_EQ(by_subject.size(), 2u) << "the mailbox the account does not know is left";
  int32_t const flagged = by_subject["flagged"];
  int32_t const plain = by_subject["plain"];
  EXPECT_EQ(header(flagged, "#source"), inbox);
  EXPECT_EQ(header(flagged, "#uid"), "5");
  EXPECT_EQ(header(flagged, "#flags"), "\\Flagged");
  EXPECT_EQ(header(plain, "#source"), projects);
  EXPECT_EQ(header(plain, "#uid"), "7");
  EXPECT_EQ(header(plain, "#flags"), "\\Seen") << "no flags in the old store: read";
  EXPECT_NE(path::content(store.get_full_filepath_for_msg(plain, false)).find("Subject: plain"), std::string::npos);
  controller->save_now();
  EXPECT_FALSE(path::exists(support + ".rebuilding.tmp"));
  EXPECT_FALSE(path::exists(support + "FilesForRebuilding/Database.noindex"));
  EXPECT_TRUE(path::exists(support + "FilesForRebuilding/Messages/IMAP/anna%2540example.com@mail.example.com/Gone.mailbox/Messages/77.eml"));

  stop();
  start();
  EXPECT_FALSE(controller->is_rebuilding());
  EXPECT_EQ(controller->database->msgs->current_set().size(), 2u);
}

// A mailbox name too long for a file name has a shortened folder; the
// rebuild finds the mailbox of such a folder, and of the folders below it,
// among the names the account knows, rather than reading the shortened
// spelling as a mailbox no account has. The message never uploaded and the
// flag changed here are nowhere else.
TEST_F(accounts_test_t, a_rebuild_reads_the_files_of_long_named_mailboxes)
{
  write_standard_accounts();
  start();
  std::string const long_name(300, 'L');
  know_mailboxes({ "INBOX", long_name, long_name + "/Child" });
  std::string const long_url = std::string(account_url) + "/" + long_name;
  add_message("flagged", long_url, { { "#uid", "5" }, { "#flags", "\\Flagged" } });
  add_message("local", long_url);
  add_message("child", long_url + "/Child", { { "#uid", "9" } });
  add_message("plain", inbox, { { "#uid", "7" } });
  controller->save_now();
  stop();
  request_rebuild();

  start();
  EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&] { return !controller->is_rebuilding(); }, std::chrono::seconds(30)));
  std::map<std::string, int32_t> by_subject = stored_by_subject();
  ASSERT_EQ(by_subject.size(), 4u);
  EXPECT_EQ(header(by_subject["flagged"], "#source"), long_url);
  EXPECT_EQ(header(by_subject["flagged"], "#uid"), "5");
  EXPECT_EQ(header(by_subject["flagged"], "#flags"), "\\Flagged");
  EXPECT_EQ(header(by_subject["local"], "#source"), long_url);
  EXPECT_FALSE(has_header_value(header(by_subject["local"], "#uid")));
  EXPECT_EQ(header(by_subject["child"], "#source"), long_url + "/Child");
  EXPECT_EQ(header(by_subject["plain"], "#source"), inbox);
  controller->save_now();
  EXPECT_FALSE(path::exists(support + "FilesForRebuilding/Messages"));
}

} // namespace
} // namespace ks::test

namespace ks::test {
namespace {

// Taking an account online also offers the messages it held back to their
// SMTP servers.
TEST_F(accounts_test_t, taking_an_account_online_offers_what_it_held_back)
{
  defaults_t const switches({ { "KsDoNotSendFromOfflineAccounts", true }, { "KsDoNotTrustUnreachable", true } });
  smtp_account_manager_t::forget_process_switches_for_testing();
  write_standard_accounts();
  start();
  auto* const smtp = dynamic_cast<smtp_account_manager_t*>(controller->smtp_account_manager.get());
  ASSERT_NE(smtp, nullptr);
  controller->imap_manager()->set_state(account_url, "offline");
  int32_t const id = add_message("queued", drafts, { { "#relay", own_smtp } });
  pump();
  ASSERT_TRUE(smtp->candidates_query->contains(id));
  EXPECT_EQ(smtp->sending.count(id), 0u) << "held back while its account is offline";

  controller->take_online(account_url);
  EXPECT_NE(controller->imap_manager()->get_state(account_url), "offline");
  EXPECT_EQ(smtp->sending.count(id), 1u);
  stop();
  smtp_account_manager_t::forget_process_switches_for_testing();
}

} // namespace
} // namespace ks::test

namespace ks::test {
namespace {

// What the old store says against a file keeps that file out of the new
// store, in the backup: a mailbox other than its folder's, or a UID that
// another message of its mailbox already has.
TEST_F(accounts_test_t, files_the_old_store_contradicts_stay_in_the_backup)
{
  write_standard_accounts();
  start();
  know_mailboxes({ "INBOX", "Projects" });
  int32_t const moved = add_message("moved", std::string(account_url) + "/Projects", { { "#uid", "3" } });
  add_message("first", inbox, { { "#uid", "8" } });
  add_message("second", inbox, { { "#uid", "8" } });
  controller->save_now();
  stop();
  // The file of a Projects message lies in INBOX's folder.
  std::string const misplaced = old_account_folder() + "INBOX.mailbox/Messages/" + std::to_string(moved) + ".eml";
  ASSERT_TRUE(path::rename(old_account_folder() + "Projects.mailbox/Messages/" + std::to_string(moved) + ".eml", misplaced, false));
  request_rebuild();

  start();
  EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&] { return !controller->is_rebuilding(); }, std::chrono::seconds(30)));
  std::map<std::string, int32_t> const stored = stored_by_subject();
  EXPECT_EQ(stored.count("moved"), 0u);
  EXPECT_TRUE(path::exists(support + "FilesForRebuilding/Messages/IMAP/anna%2540example.com@mail.example.com/INBOX.mailbox/Messages/"
    + std::to_string(moved) + ".eml"));
  // The files are read in the order the folder lists them: one of the two
  // with UID 8 is added, the other stays.
  EXPECT_EQ(stored.count("first") + stored.count("second"), 1u);
  EXPECT_EQ(stored.size(), 1u);
}

} // namespace
} // namespace ks::test

namespace ks::test {
namespace {

// A store that keeps UIDs on its message files (extended attributes).
class attribute_rebuild_t : public accounts_test_t {
protected:
  void request_rebuild_of_current_store()
  {
    plist::dictionary_t main = plist::load(support + "Database.noindex/Main.plist");
    main["revision"] = "3000";
    ASSERT_TRUE(plist::save(support + "Database.noindex/Main.plist", main, plist::plist_format_xml));
    ASSERT_TRUE(path::set_content(support + ".rebuild.tmp", std::string("FilesForRebuilding")));
  }
  std::string old_file(int32_t id) const { return old_account_folder() + "INBOX.mailbox/Messages/" + std::to_string(id) + ".eml"; }
  static ino_t inode(std::string const& file)
  {
    struct stat status{};
    return ::stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
  }
  void rebuild_to_its_end()
  {
    start();
    EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&] { return !controller->is_rebuilding(); }, std::chrono::seconds(30)));
    controller->save_now();
  }
};

// The rebuild moves each file into the new store (same inode, nothing
// written) and takes its UID from the file.
TEST_F(attribute_rebuild_t, files_move_into_the_new_store_with_their_uids)
{
  write_standard_accounts();
  start();
  know_mailboxes({ "INBOX" });
  int32_t const first = add_message("first", inbox, { { "#uid", "11" } });
  int32_t const second = add_message("second", inbox, { { "#uid", "12" } });
  controller->save_now();
  stop();
  std::map<std::string, ino_t> const inodes = { { "first", inode(old_file(first)) }, { "second", inode(old_file(second)) } };
  ASSERT_EQ(path::get_attr(old_file(first), "com.zorvath.Kestrion.#uid"), "11");
  ASSERT_TRUE(path::set_content(old_account_folder() + "INBOX.mailbox/Messages/" + std::to_string(first) + ".emlh", std::string("cache")));
  request_rebuild_of_current_store();

  rebuild_to_its_end();
  database_t& store = *controller->database;
  std::map<std::string, int32_t> const stored = stored_by_subject();
  ASSERT_EQ(stored.size(), 2u);
  for(auto const& [subject, id] : stored)
  {
    SCOPED_TRACE(subject);
    std::string const file = store.get_full_filepath_for_msg(id, false);
    EXPECT_EQ(inode(file), inodes.at(subject)) << "moved, not copied";
    EXPECT_EQ(header(id, "#uid"), subject == "first" ? "11" : "12");
    EXPECT_EQ(header(id, "#source"), inbox);
  }
  EXPECT_FALSE(path::exists(support + ".rebuilding.tmp"));
  EXPECT_FALSE(path::exists(support + "FilesForRebuilding")) << "the cache file was deleted, the folder left empty";
}

// On a file system without extended attributes (or after a copy that
// dropped them) the files carry no UIDs: the old column stands in. A sound
// column without any UID means no message had a server copy (imported and
// never uploaded): they are rebuilt as the new messages they are, not left
// out of the store at every start. Only a column that cannot be read stops
// the rebuild rather than turning every message into an upload.
TEST_F(attribute_rebuild_t, files_without_uids_take_them_from_the_old_store_or_are_not_rebuilt)
{
  enum class column_t { has_uids, has_none, damaged };
  for(column_t const column : { column_t::has_uids, column_t::has_none, column_t::damaged })
  {
    SCOPED_TRACE(int(column));
    write_standard_accounts();
    start();
    know_mailboxes({ "INBOX" });
    int32_t const id = column == column_t::has_none ? add_message("kept", inbox) : add_message("kept", inbox, { { "#uid", "21" } });
    controller->save_now();
    stop();
    path::set_attr(old_file(id), "com.zorvath.Kestrion.#uid", no_header_value);
    if(column == column_t::damaged)
    {
      std::string const offsets = support + "Database.noindex/Headers/#uid.offsets";
      ASSERT_TRUE(path::exists(offsets));
      ASSERT_EQ(::truncate(offsets.c_str(), 3), 0);
    }
    request_rebuild_of_current_store();

    stderr_capture_t const errors;
    rebuild_to_its_end();
    if(column != column_t::damaged)
    {
      std::map<std::string, int32_t> const stored = stored_by_subject();
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(header(stored.at("kept"), "#uid"), column == column_t::has_uids ? "21" : no_header_value);
      EXPECT_EQ(errors.text().find("Warning: The message files in ") != std::string::npos, column == column_t::has_uids)
        << errors.text();
      EXPECT_EQ(errors.text().find("Error: Not rebuilding"), std::string::npos) << errors.text();
      EXPECT_FALSE(path::exists(support + ".rebuilding.tmp"));
    }
    else
    {
      EXPECT_TRUE(controller->database->msgs->current_set().empty());
      EXPECT_NE(errors.text().find("Error: Not rebuilding the store"), std::string::npos) << errors.text();
      EXPECT_TRUE(path::exists(support + ".rebuilding.tmp")) << "asked again at the next start";
      EXPECT_TRUE(path::exists(support + "FilesForRebuilding/Messages/IMAP/anna%2540example.com@mail.example.com/INBOX.mailbox/Messages/"
        + std::to_string(id) + ".eml"));
    }
    stop();
    remove_tree(support);
    support = make_memory_temp_dir("ks-controller") + "/";
    vez::application_t::set_support_path(support);
  }
}

TEST_F(attribute_rebuild_t, the_start_says_when_the_file_system_keeps_no_attributes)
{
  struct probe_t {
    probe_t() { previous = controller_t::set_attribute_probe([](std::string const&) { return false; }); }
    ~probe_t() { controller_t::set_attribute_probe(previous); }
    controller_t::attribute_probe_t previous;
  };
  {
    stderr_capture_t const errors;
    start();
    stop();
    if(path::supports_attributes(support))
      EXPECT_EQ(errors.text().find("keeps no extended attributes"), std::string::npos) << errors.text();
  }
  probe_t const probe;
  stderr_capture_t const errors;
  start();
  EXPECT_NE(errors.text().find("Warning: The file system of " + support + " keeps no extended attributes"), std::string::npos)
    << errors.text();
}

} // namespace
} // namespace ks::test
