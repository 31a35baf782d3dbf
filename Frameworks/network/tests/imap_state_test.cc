// What the IMAP client keeps between responses and actions.
#include "imap_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ks {
namespace {

using test::replaying_client;
using testing::ElementsAre;

TEST(ImapState, ANewClientHasItsPortsAndAFreshResult)
{
  auto c = imap_t::create();
  EXPECT_THAT(c->get_default_ports(), ElementsAre("993", "143"));
  EXPECT_EQ(c->get_protocol_type(), 0x696D6170u);
  auto result = std::dynamic_pointer_cast<imap_result_t>(c->retrieve_and_reset_data());
  // A result of another type makes the cast null, and stopping here keeps the next lines from
  // dereferencing it.
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->complete);
  EXPECT_FALSE(result->complete_set_of_mailboxes);
}

TEST(ImapState, ExpungeOutOfRangeLeavesTheTable)
{
  // The EXISTS answer alone gives a table of three messages; the line tagged C1 completes the
  // reading.
  auto c = replaying_client("* 3 EXISTS\r\nC1 OK\r\n");
  ASSERT_EQ(c->read_and_parse_responses("C1", false), 0);
  // Sequence numbers count from 1, so 0 and 4 are the nearest values outside a table of three.
  for(std::size_t n : { std::size_t(0), std::size_t(4) })
  {
    EXPECT_EQ(c->expunge_sequence_number(n), result_code::internal);
    EXPECT_EQ(c->get_error_string(), "Sequence number " + std::to_string(n) + " to be expunged is out of range [1,3]");
    EXPECT_EQ(c->get_sequence_numbers().size(), 3u);
  }
  EXPECT_EQ(c->expunge_sequence_number(3), 0);
  EXPECT_EQ(c->get_sequence_numbers().size(), 2u);
}

TEST(ImapState, OneSizeAndOneBodyPerMessage)
{
  auto c = imap_t::create();
  std::vector<std::shared_ptr<message_update_t>> const sized{ std::make_shared<message_size_t>(5) };
  // A list that already holds a size refuses a second one. A flags update is another kind and may
  // join it, and an empty list accepts a size.
  EXPECT_FALSE(c->verify_unique_message_update(1, message_size_t(6), sized));
  auto flags = std::make_shared<message_flags_update_t>();
  flags->set_has_flags();
  EXPECT_TRUE(c->verify_unique_message_update(1, *flags, sized));
  EXPECT_TRUE(c->verify_unique_message_update(1, message_size_t(6), {}));
}

TEST(ImapState, AnActionForAnotherMailboxForgetsTheSelection)
{
  auto c = replaying_client("");
  c->set_selected_mailbox("INBOX", "INBOX", "\"INBOX\"");
  // The new action names the mailbox that is already selected, so the selection survives.
  c->set_action(std::make_shared<imap_action_t>(action_kind::store_flags, "INBOX"));
  EXPECT_EQ(c->get_selected_mailbox(), "INBOX");
  EXPECT_EQ(c->get_selected_mailbox_server_name(), "\"INBOX\"");

  auto result = c->retrieve_and_reset_data();
  EXPECT_EQ(result->action, c->get_action()) << "a result belongs to the action it was made for";

  // A selection left over from INBOX would let commands for Archive act on the wrong messages, so
  // all three names must be empty afterwards.
  c->set_action(std::make_shared<imap_action_t>(action_kind::store_flags, "Archive"));
  EXPECT_EQ(c->get_selected_mailbox(), "");
  EXPECT_EQ(c->get_semi_selected_mailbox(), "");
  EXPECT_EQ(c->get_selected_mailbox_server_name(), "");
}

TEST(ImapStateDeathTest, BrokenInvariantsStopTheProgram)
{
  EXPECT_DEATH(imap_t::create()->set_action(nullptr), testing::HasSubstr("Failed: 'action'"));
  // A new client has an empty table, so even 1, the lowest sequence number, is out of range.
  EXPECT_DEATH(imap_t::create()->sequence_number_to_uid(1),
    testing::HasSubstr("Failed: 'sequence_number > 0 && sequence_number <= _sequence_number_to_uid.size()'"));
}

} // namespace
} // namespace ks
