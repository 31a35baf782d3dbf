// Offline, the user renames or deletes a mailbox and then makes a mailbox,
// or renames another, under a name the server still knows as the first one's
// or will know as its new name. Until the account is online those names
// belong to the pending rename or deletion: reusing one was answered as done
// while nothing was made, or made a mailbox the rename then carried along
// (into the renamed one, which then could not be deleted). Such a request is
// refused now, a mailbox made again under the name of one deleted here stays,
// and the server ends as the user left things.
#include "scenario_fixture.h"

#include <foundation/text.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace ks::test {
namespace {

struct case_t {
  char const* name;
  bool move_out_and_delete;             // the renamed mailbox is emptied and deleted
  bool renamed;                         // "Archive" is renamed to "Kept" first
  std::vector<std::string> last;        // the request that reuses a name ("@" stands for the account's URL)
  char const* answer;                   // its output ("@" as above)
  std::set<std::string> left;           // the server's mailboxes beyond the standard ones, at the end
};

case_t const cases[] = {
  { "the_old_name_of_a_renamed_mailbox", false, true, { "create-mailbox", "@/Archive" }, "refused\n", { "Kept", "Notes" } },
  { "the_old_name_of_a_renamed_and_deleted_mailbox", true, true, { "create-mailbox", "@/Archive" }, "refused\n", { "Notes" } },
  { "a_level_inside_a_renamed_and_deleted_mailbox", true, true, { "create-mailbox", "@/Archive/New" }, "refused\n", { "Notes" } },
  { "the_new_name_of_a_rename", false, true, { "create-mailbox", "@/Kept" }, "refused\n", { "Kept", "Notes" } },
  { "a_rename_onto_the_new_name_of_another", false, true, { "move-mailbox", "@/Notes", "@/Kept" }, "refused\n",
    { "Kept", "Notes" } },
  // What stays as before: the old URL of a renamed mailbox names it, and a
  // mailbox made inside it lies in it.
  { "inside_a_renamed_mailbox_by_its_old_url", false, true, { "create-mailbox", "@/Archive/New" },
    "created @/Archive/New\n", { "Kept", "Kept.New", "Notes" } },
  // A deleted mailbox made again before the server heard of the deletion stays.
  { "the_name_of_a_deleted_mailbox", true, false, { "create-mailbox", "@/Archive" }, "created @/Archive\n",
    { "Archive", "Notes" } },
};

std::string with_account(std::string text, std::string const& account_url)
{
  for(std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + account_url.size()))
    text.replace(at, 1, account_url);
  return text;
}

class pending_mailbox_names : public scenario_t, public testing::WithParamInterface<case_t> {};

TEST_P(pending_mailbox_names, the_server_ends_as_the_user_left_things)
{
  KS_REQUIRE_DOVECOT(imap);
  case_t const& given = GetParam();
  set_up_account(imap, nullptr, std::string("pending-names-") + given.name, "pending names password", "names@test.example");
  ASSERT_FALSE(HasFatalFailure());
  server->add_message(user, "Archive", "From: a@test.example\nSubject: Filed\nMessage-ID: <filed@test.example>\n\nHello.\n", "S");
  server->add_message(user, "Notes", "From: a@test.example\nSubject: Noted\nMessage-ID: <noted@test.example>\n\nHello.\n", "S");
  ASSERT_NE(must({ "sync", "60" }).find("messages: 2\n"), std::string::npos);

  auto const offline_step = [&](std::vector<std::string> words) {
    words.insert(words.begin(), { "-KsInitialOfflineStateEnabled", "1" });
    for(std::string& word : words)
      word = with_account(word, account_url);
    return run(words);
  };
  if(given.renamed)
    EXPECT_EQ(offline_step({ "move-mailbox", "@/Archive", "@/Kept" }).out, "moved\n");
  if(given.move_out_and_delete)
  {
    EXPECT_EQ(offline_step({ "move", "@/INBOX", std::to_string(id_of("Filed")) }).out, "moved 1\n");
    // Until the server carried the rename out, the mailbox keeps the URL of its old name.
    EXPECT_EQ(offline_step({ "delete-mailbox", "@/Archive" }).out, "deleted\n");
  }
  step_t const reused = offline_step(given.last);
  EXPECT_EQ(reused.out, with_account(given.answer, account_url)) << reused.err;
  if(reused.out == "refused\n")
    EXPECT_NE(reused.err.find("Warning: Mailbox name"), std::string::npos) << reused.err;

  EXPECT_EQ(must({ "online", account_url }), "online " + account_url + "\ndisconnected\n");
  for(int round = 0; round != 2; ++round)
  {
    step_t const step = run({ "sync", "60" });
    ASSERT_EQ(step.status, 0) << step.out << step.err;
    EXPECT_EQ(step.err.find("Warning:"), std::string::npos) << step.err;
  }
  EXPECT_EQ(server_mailboxes(), given.left);
}

INSTANTIATE_TEST_SUITE_P(reused, pending_mailbox_names, testing::ValuesIn(cases),
  [](testing::TestParamInfo<case_t> const& info) { return std::string(info.param.name); });

} // namespace
} // namespace ks::test
