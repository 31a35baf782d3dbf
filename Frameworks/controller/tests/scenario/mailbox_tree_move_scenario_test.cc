// The user moves (or copies) a mailbox holding other mailboxes to another
// parent: the mailboxes inside it go along, each into a new one under the
// same name inside the new place, and a moved tree leaves nothing behind on
// the server or in the store. Before, only the mailbox's own messages went:
// its submailboxes stayed with their messages under an old mailbox the
// server kept for them, which every synchronisation then failed to select.
#include "scenario_fixture.h"

#include <foundation/text.h>

#include <gtest/gtest.h>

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

class mailbox_tree_move : public scenario_t, public testing::WithParamInterface<tree_case_t> {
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

  static std::string levels(std::string name)
  {
    for(char& c : name)
      c = c == '.' ? '/' : c;
    return name;
  }
};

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
  std::vector<std::string> words = { "move-mailbox", mailbox_url("Projects"), mailbox_url(given.to) };
  if(given.copy)
    words.push_back("--copy");
  if(given.offline)
    words.insert(words.begin(), { "-KsInitialOfflineStateEnabled", "1" });
  else
    words.insert(words.end(), { "--wait", "60" });
  step_t const asked = run(words);
  std::vector<std::string> const answer = scenario::lines(asked.out);
  ASSERT_FALSE(answer.empty()) << asked.err;
  EXPECT_EQ(answer.front(), given.answer) << asked.err;

  if(given.offline)
    EXPECT_EQ(must({ "online", account_url }), "online " + account_url + "\ndisconnected\n");
  for(int round = 0; round != 2; ++round)
  {
    step_t const step = run({ "sync", "60" });
    ASSERT_EQ(step.status, 0) << step.out << step.err;
    EXPECT_EQ(step.err.find("Warning:"), std::string::npos) << step.err;
  }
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

} // namespace
} // namespace ks::test
