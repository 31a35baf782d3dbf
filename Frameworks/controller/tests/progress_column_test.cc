// The column "##progress" finds the account of each message through the
// controller's account managers: by the relay server for a message to send,
// by the IMAP server of its source otherwise. A message whose account no
// manager holds (or no longer holds) shows no value.
#include "controller_fixture.h"

#include <accounts/account_manager.h>
#include <accounts/imap_account_manager.h>
#include <query/progress_header_oracle.h>
#include <store/coalesce.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using namespace std::chrono_literals;

// Runs a controller with one IMAP and one SMTP account, and offers helpers that store a message
// and read its value in the column. `column` is looked up in the running controller's database, so
// tests use it only between SetUp and TearDown.
class progress_column_test_t : public controller_test_t {
protected:
  void SetUp() override
  {
    // Both account files and the makers have to be in place before start(), since the controller
    // sets up its accounts from them.
    ASSERT_TRUE(path::set_content(support + "Sources.plist",
      "{ sources = ( { serverURL = \"imap://ann@imap.example.com\"; } ); }"));
    ASSERT_TRUE(path::set_content(support + "Submission.plist",
      "{ smtpServers = ( { serverURL = \"smtp://ann@smtp.example.com\"; } ); }"));
    _old_makers = set_account_manager_makers({ [](tags::manager_t* tags) -> std::shared_ptr<account_manager_t> {
      return std::make_shared<imap_account_manager_t>(tags);
    }, nullptr });
    start();
    // The cast gives null if the field has no oracle or one of another type, and the check below
    // then ends the set-up.
    column = dynamic_cast<progress_header_oracle_t*>(controller->database->oracle_manager.oracle_for_field_string("##progress"));
    ASSERT_NE(column, nullptr);
  }
  void TearDown() override
  {
    // The controller stops first, while the makers it was started with are still installed; only
    // then do the previous ones return.
    stop();
    set_account_manager_makers(std::move(_old_makers));
  }

  std::int32_t stored_message(std::map<std::string, std::string> const& fields)
  {
    std::string const text = "From: ann@example.com\nSubject: s\n\nBody.\n";
    byte_vector_t bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> parsed = copy_body_part(bytes);
    // The fields are set on the parsed message, not written into its text, so "#relay" and
    // "#source" reach the store as headers beside the ordinary ones.
    for(auto const& [field, value] : fields)
      parsed->set_header(field, value);
    return controller->database->coalesced_add_message(parsed, database::add_none);
  }
  // What the column shows once it asked the message's account.
  std::string progress(std::int32_t id)
  {
    // Without this call the column would still show the value from when the message was entered.
    column->update_header(id);
    return column->get_value_for_msg_id(id);
  }

  progress_header_oracle_t* column = nullptr;

private:
  account_manager_makers_t _old_makers;
};

// The second case shows that the relay decides alone: its source belongs to a known IMAP account,
// yet an unserved relay gives no value instead of falling back to that source.
TEST_F(progress_column_test_t, each_message_reaches_the_account_of_its_relay_or_source)
{
  ASSERT_TRUE(controller->smtp_account_manager && controller->imap_account_manager);
  std::string const outbox = "imap://ann@imap.example.com/Outbox";
  struct case_t {
    char const* name;
    std::map<std::string, std::string> fields;
    std::string shown;
  };
  // "-": the account was found, and none of its connections works on the message.
  case_t const cases[] = {
    { "relay of an SMTP account", { { "#relay", "smtp://ann@smtp.example.com" }, { "#source", outbox } }, "-" },
    { "relay nobody serves, source of an IMAP account", { { "#relay", "smtp://bob@smtp.example.org" }, { "#source", outbox } },
      no_header_value },
    { "source of an IMAP account", { { "#source", "imap://ann@imap.example.com/INBOX" } }, "-" },
    { "source nobody serves", { { "#source", "imap://bob@imap.example.org/INBOX" } }, no_header_value },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::int32_t const id = stored_message(c.fields);
    ASSERT_GT(id, 0);
    column->add_header(id, std::string());
    // A message entered with an empty value shows "0/1" until its account is asked, whether or not
    // an account exists; the next line does the asking.
    EXPECT_EQ(column->get_value_for_msg_id(id), "0/1") << "entered";
    EXPECT_EQ(progress(id), c.shown);
    // Takes the message out of the column again, so that no case leaves an entry behind for the
    // next.
    column->clear_header(id, header::with_callbacks);
  }
}

TEST_F(progress_column_test_t, a_removed_account_no_longer_answers)
{
  std::int32_t const id =
    stored_message({ { "#relay", "smtp://ann@smtp.example.com" }, { "#source", "imap://ann@imap.example.com/Outbox" } });
  column->add_header(id, std::string());
  // Proves that the account answers at first; otherwise the missing value at the end could have
  // another cause.
  ASSERT_EQ(progress(id), "-");

  controller->smtp_account_manager->remove_account("smtp://ann@smtp.example.com");
  // The account may leave the list only after the main loop has run, so the test pumps it for up
  // to ten seconds before asking again.
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return controller->smtp_account_manager->accounts.empty(); }, 10s));
  // The IMAP account of the source is still there, but a message with a relay does not turn to it.
  EXPECT_EQ(progress(id), no_header_value);
  column->clear_header(id, header::with_callbacks);
}

} // namespace
} // namespace ks::test
