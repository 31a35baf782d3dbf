// The user moves (or copies) a mailbox holding other mailboxes to another
// parent: the mailboxes inside it go along, each into a new one under the
// same name inside the new place, and a moved tree leaves nothing behind on
// the server or in the store. Before, only the mailbox's own messages went:
// its submailboxes stayed with their messages under an old mailbox the
// server kept for them, which every synchronisation then failed to select.
// A level that is only the parent of the mailboxes inside it stays a level
// in the new place.
#include "scenario_fixture.h"

#include <foundation/path.h>
#include <foundation/path_entries.h>
#include <foundation/plist.h>
#include <foundation/text.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ks::test {
namespace {

struct tree_case_t {
  char const* name;
  bool offline;           // asked while the account is offline
  char const* to;         // the new place of "Projects"
  bool copy;
  char const* answer;     // the first line of the tool's output
  std::set<std::string> left; // "mailbox subject" of every message at the end ("/" between levels)
  bool renamed_first = false;  // Projects/Alpha renamed to Projects/Beta offline before
};

std::set<std::string> const tree_untouched = { "Archive InArchive", "Projects InProjects", "Projects/Alpha InAlpha",
  "Projects/Alpha/Deep InDeep" };
std::set<std::string> const tree_moved = { "Archive InArchive", "Archive/Projects InProjects",
  "Archive/Projects/Alpha InAlpha", "Archive/Projects/Alpha/Deep InDeep" };
std::set<std::string> const tree_copied = { "Archive InArchive", "Archive/Projects InProjects",
  "Archive/Projects/Alpha InAlpha", "Archive/Projects/Alpha/Deep InDeep", "Projects InProjects",
  "Projects/Alpha InAlpha", "Projects/Alpha/Deep InDeep" };
std::set<std::string> const renamed_moved = { "Archive InArchive", "Archive/Projects InProjects",
  "Archive/Projects/Beta InAlpha", "Archive/Projects/Beta/Deep InDeep" };
std::set<std::string> const renamed_copied = { "Archive InArchive", "Archive/Projects InProjects",
  "Archive/Projects/Beta InAlpha", "Archive/Projects/Beta/Deep InDeep", "Projects InProjects",
  "Projects/Beta InAlpha", "Projects/Beta/Deep InDeep" };

tree_case_t const tree_cases[] = {
  { "moved_offline", true, "Archive/Projects", false, "moved", tree_moved },
  { "moved_online", false, "Archive/Projects", false, "moved", tree_moved },
  { "copied_offline", true, "Archive/Projects", true, "copied", tree_copied },
  { "copied_online", false, "Archive/Projects", true, "copied", tree_copied },
  // Carried along, its submailboxes would take the new place with them.
  { "moved_inside_itself", true, "Projects/Alpha/Projects", false, "refused", tree_untouched },
  // A submailbox renamed before its server heard of it goes under the name the user gave it.
  { "moved_with_a_submailbox_renamed_offline", true, "Archive/Projects", false, "moved", renamed_moved, true },
  { "copied_with_a_submailbox_renamed_offline", true, "Archive/Projects", true, "copied", renamed_copied, true },
};

class tree_fixture_t : public scenario_t {
protected:
  // The server's mailboxes beyond the standard ones, "/" between levels.
  std::set<std::string> server_mailboxes_by_levels() const
  {
    std::set<std::string> names;
    for(std::string const& name : server_mailboxes())
      names.insert(levels(name));
    return names;
  }

  // "mailbox subject" of each message on the server, but the inbox's.
  std::set<std::string> server_messages()
  {
    std::set<std::string> rows;
    for(std::vector<std::string> const& row : scenario::tab_rows(
          doveadm({ "-f", "tab", "fetch", "-u", user, "mailbox hdr.subject", "all" })))
    {
      if(row.size() == 2 && row[0] != "INBOX")
        rows.insert(levels(row[0]) + " " + row[1]);
    }
    return rows;
  }

  // The same of the store, from `list`.
  std::set<std::string> stored_messages()
  {
    std::set<std::string> rows;
    for(std::string const& line : scenario::lines(must({ "list" })))
    {
      std::vector<std::string> const columns = text::split(line, "\t");
      if(columns.size() >= 2 && columns[0] != "INBOX")
        rows.insert(columns[0] + " " + columns[1]);
    }
    return rows;
  }

  // ks-core's move (or copy) of a mailbox, offline or waiting for the
  // server, answered with `expected` as its first line.
  void move_mailbox(std::string const& from, std::string const& to, bool copy, bool offline, std::string const& expected)
  {
    std::vector<std::string> words = { "move-mailbox", mailbox_url(from), mailbox_url(to) };
    if(copy)
      words.push_back("--copy");
    if(offline)
      words.insert(words.begin(), { "-KsInitialOfflineStateEnabled", "1" });
    else
      words.insert(words.end(), { "--wait", "60" });
    step_t const asked = run(words);
    std::vector<std::string> const answer = scenario::lines(asked.out);
    EXPECT_EQ(answer.empty() ? std::string("(nothing)") : answer.front(), expected) << asked.err;
  }

  // Online again if the move was made offline, then two synchronisations,
  // neither with a warning: the first carries the move out, the second
  // finds nothing left to do.
  void synchronize_twice(bool offline)
  {
    if(offline)
      EXPECT_EQ(must({ "online", account_url }), "online " + account_url + "\ndisconnected\n");
    for(int round = 0; round != 2; ++round)
    {
      step_t const step = run({ "sync", "60" });
      ASSERT_EQ(step.status, 0) << step.out << step.err;
      EXPECT_EQ(step.err.find("Warning:"), std::string::npos) << step.err;
    }
  }

  static std::string levels(std::string name)
  {
    for(char& c : name)
      c = c == '.' ? '/' : c;
    return name;
  }
};

class mailbox_tree_move : public tree_fixture_t, public testing::WithParamInterface<tree_case_t> {};

TEST_P(mailbox_tree_move, the_submailboxes_go_along)
{
  KS_REQUIRE_DOVECOT(imap);
  tree_case_t const& given = GetParam();
  set_up_account(imap, nullptr, std::string("tree-move-") + given.name, "tree move password", "tree@test.example");
  ASSERT_FALSE(HasFatalFailure());
  // Children first, as a user's tree grew.
  server->add_message(user, "Projects.Alpha.Deep", "From: a@test.example\nSubject: InDeep\nMessage-ID: <deep@test.example>\n\nHello.\n", "S");
  server->add_message(user, "Projects.Alpha", "From: a@test.example\nSubject: InAlpha\nMessage-ID: <alpha@test.example>\n\nHello.\n", "S");
  server->add_message(user, "Projects", "From: a@test.example\nSubject: InProjects\nMessage-ID: <projects@test.example>\n\nHello.\n", "S");
  server->add_message(user, "Archive", "From: a@test.example\nSubject: InArchive\nMessage-ID: <archive@test.example>\n\nHello.\n", "S");
  ASSERT_NE(must({ "sync", "60" }).find("messages: 4\n"), std::string::npos);
  ASSERT_EQ(stored_messages(), tree_untouched);

  if(given.renamed_first)
    EXPECT_EQ(must({ "-KsInitialOfflineStateEnabled", "1", "move-mailbox", mailbox_url("Projects/Alpha"),
                mailbox_url("Projects/Beta") }),
      "moved\n");
  move_mailbox("Projects", given.to, given.copy, given.offline, given.answer);

  synchronize_twice(given.offline);
  if(HasFatalFailure())
    return;
  EXPECT_EQ(server_messages(), given.left);
  EXPECT_EQ(stored_messages(), given.left);
  // No level stays behind for mailboxes that went.
  std::set<std::string> places;
  for(std::string const& row : given.left)
    places.insert(row.substr(0, row.find(' ')));
  EXPECT_EQ(server_mailboxes_by_levels(), places);
}

INSTANTIATE_TEST_SUITE_P(trees, mailbox_tree_move, testing::ValuesIn(tree_cases),
  [](testing::TestParamInfo<tree_case_t> const& info) { return std::string(info.param.name); });

// A level of the tree that is no mailbox on the server, only the parent of
// the mailboxes inside it (the server lists it \NonExistent or \Noselect):
// "Projects.Alpha" when only "Projects.Alpha.Notes" was made.
struct level_case_t {
  char const* name;
  bool offline;
  bool copy;
  char const* from;
  char const* to;
  char const* answer;
  std::set<std::string> left;
  char const* old_level; // "/" between levels
  char const* new_level;
};

std::set<std::string> const level_moved = { "Archive InArchive", "Archive/Projects InProjects",
  "Archive/Projects/Alpha/Notes InNotes" };
std::set<std::string> const level_copied = { "Archive InArchive", "Archive/Projects InProjects",
  "Archive/Projects/Alpha/Notes InNotes", "Projects InProjects", "Projects/Alpha/Notes InNotes" };
std::set<std::string> const level_itself_moved = { "Archive InArchive", "Archive/Alpha/Notes InNotes",
  "Projects InProjects" };

level_case_t const level_cases[] = {
  { "moved_offline", true, false, "Projects", "Archive/Projects", "moved", level_moved, "Projects/Alpha",
    "Archive/Projects/Alpha" },
  { "moved_online", false, false, "Projects", "Archive/Projects", "moved", level_moved, "Projects/Alpha",
    "Archive/Projects/Alpha" },
  { "copied_offline", true, true, "Projects", "Archive/Projects", "copied", level_copied, "Projects/Alpha",
    "Archive/Projects/Alpha" },
  { "copied_online", false, true, "Projects", "Archive/Projects", "copied", level_copied, "Projects/Alpha",
    "Archive/Projects/Alpha" },
  { "the_level_itself_moved", true, false, "Projects/Alpha", "Archive/Alpha", "moved", level_itself_moved,
    "Projects/Alpha", "Archive/Alpha" },
};

class mailbox_level_move : public tree_fixture_t, public testing::WithParamInterface<level_case_t> {
protected:
  // The account's entry of the mailbox in its state file, if any.
  std::optional<plist::dictionary_t> stored_entry(std::string const& name) const
  {
    std::string const accounts = support + "Messages/IMAP";
    for(dirent const* entry : path::entries(accounts))
    {
      std::string const file = path::join({ accounts, entry->d_name, "State.plist" });
      if(!path::exists(file))
        continue;
      plist::dictionary_t const state = plist::load(file);
      plist::dictionary_t const* const mailboxes = plist::get_dictionary(state, "mailboxes");
      if(plist::dictionary_t const* const found = mailboxes ? plist::get_dictionary(*mailboxes, name) : nullptr)
        return *found;
    }
    return std::nullopt;
  }
  // The mailbox flags the account keeps for the mailbox; "(none)" without an entry.
  std::string stored_flags(std::string const& name) const
  {
    std::optional<plist::dictionary_t> const entry = stored_entry(name);
    if(!entry)
      return "(none)";
    auto const found = entry->find("mailbox_flags");
    std::string const* flags = found == entry->end() ? nullptr : std::get_if<std::string>(&found->second);
    return flags ? *flags : std::string();
  }
  static std::string levels_to_server(std::string name)
  {
    for(char& c : name)
      c = c == '/' ? '.' : c;
    return name;
  }
  // Whether the server has a mailbox of that name that can be selected: a
  // status doveadm cannot give is the answer here, not a failed step, so
  // the server's own call (which only warns) is asked.
  bool selectable_on_server(std::string const& name) const
  {
    return server->doveadm({ "mailbox", "status", "-u", user, "messages", name }).has_value();
  }
};

TEST_P(mailbox_level_move, a_level_that_is_no_mailbox_stays_a_level)
{
  KS_REQUIRE_DOVECOT(imap);
  level_case_t const& given = GetParam();
  set_up_account(imap, nullptr, std::string("level-move-") + given.name, "level move password", "level@test.example");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(server->create_mailbox(user, "Projects.Alpha.Notes"));
  server->add_message(user, "Projects.Alpha.Notes", "From: a@test.example\nSubject: InNotes\nMessage-ID: <notes@test.example>\n\nHello.\n", "S");
  server->add_message(user, "Projects", "From: a@test.example\nSubject: InProjects\nMessage-ID: <projects@test.example>\n\nHello.\n", "S");
  server->add_message(user, "Archive", "From: a@test.example\nSubject: InArchive\nMessage-ID: <archive@test.example>\n\nHello.\n", "S");
  ASSERT_FALSE(selectable_on_server("Projects.Alpha"));
  ASSERT_NE(must({ "sync", "60" }).find("messages: 3\n"), std::string::npos);
  ASSERT_EQ(stored_flags("Projects/Alpha"), "noselect");

  move_mailbox(given.from, given.to, given.copy, given.offline, given.answer);
  // The user sees the new level as one: no mailbox of its own, nothing to
  // make of it on the server.
  std::optional<plist::dictionary_t> const made = stored_entry(given.new_level);
  ASSERT_TRUE(made);
  EXPECT_NE(stored_flags(given.new_level), "");
  EXPECT_EQ(made->count("create"), 0u);

  synchronize_twice(given.offline);
  if(HasFatalFailure())
    return;
  EXPECT_EQ(server_messages(), given.left);
  EXPECT_EQ(stored_messages(), given.left);
  // The same shape on the server: the level is still only the parent of its
  // mailbox, and the list tells the account so.
  EXPECT_FALSE(selectable_on_server(levels_to_server(given.new_level)));
  EXPECT_TRUE(selectable_on_server(levels_to_server(given.new_level) + ".Notes"));
  EXPECT_EQ(stored_flags(given.new_level), "noselect");
  // The old level goes with a moved tree, and stays as it was with a copied one.
  EXPECT_EQ(stored_flags(given.old_level), given.copy ? "noselect" : "(none)");
  // Nothing else is left: each place of messages and the levels above it
  // (doveadm names a level too).
  std::set<std::string> places;
  for(std::string const& row : given.left)
  {
    std::string const place = row.substr(0, row.find(' '));
    for(std::string level = place; level.find('/') != std::string::npos;)
      places.insert(level = level.substr(0, level.rfind('/')));
    places.insert(place);
  }
  EXPECT_EQ(server_mailboxes_by_levels(), places);
}

INSTANTIATE_TEST_SUITE_P(levels, mailbox_level_move, testing::ValuesIn(level_cases),
  [](testing::TestParamInfo<level_case_t> const& info) { return std::string(info.param.name); });

} // namespace
} // namespace ks::test
