// The history of new-message defaults over a real message store.
#include <composition/store_history.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <test_support/stderr_capture.h>
#include <test_support/store_home.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The constructor opens the store, so add works from a test's first line. GoogleTest makes a new
// fixture object for each test.
class store_history_test : public testing::Test, protected ks::test::store_home_t {
protected:
  store_history_test() : store_home_t("ks-store-history") { open_store(); }

  // Stores a message with two text parts, the second named like a file, and returns the id
  // add_message gave it. These two parts are what the test counts through subpart_ids.
  int32_t add(std::string const& from, std::string const& to, std::string const& date)
  {
    std::string const text = "From: " + from + "\nTo: " + to + "\nDate: " + date +
      "\nSubject: s\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\nx\n--b\nContent-Type: text/plain; name=a.txt\n\ny\n--b--\n";
    std::vector<char> bytes(text.begin(), text.end());
    auto message = copy_body_part(bytes);
    message->set_header("#source", "imap://me@imap.example.com/INBOX");
    return store->add_message(message, database::add_none);
  }
};

TEST_F(store_history_test, answers_from_the_store)
{
  // The message with the later date is added first, so the order of adding and the order of dates
  // differ: a sort_by_date that returned its input unchanged would fail.
  int32_t const late = add("Me <me@example.org>", "ann@example.org", "Tue, 05 Mar 2024 09:07:00 +0100");
  int32_t const early = add("Me <me@example.org>", "bob@example.org", "Mon, 04 Mar 2024 09:07:00 +0100");
  add("Other <other@example.org>", "ann@example.org", "Wed, 06 Mar 2024 09:07:00 +0100");
  ASSERT_GT(late, 0);
  ASSERT_GT(early, 0);

  composition::store_history_t history(*store);
  auto const mine = history.query("$Msgs.filter(from.address = 'me@example.org')");
  ASSERT_TRUE(mine);
  EXPECT_EQ(*mine, (std::vector<int32_t>{ late, early }));
  EXPECT_EQ(history.sort_by_date(*mine), (std::vector<int32_t>{ early, late }));
  EXPECT_EQ(history.header(late, "to.split.address"), "ann@example.org");
  EXPECT_EQ(history.header(early, "from.address"), "me@example.org");
  // A header the message lacks reads as no_header_value, which callers have to check for.
  EXPECT_EQ(history.header(late, "x-missing"), no_header_value);
  EXPECT_EQ(history.subpart_ids(late).size(), 2u);

  // The capture has to exist before the query runs, or it would miss the warning. The quote left
  // open in the query is what keeps it from compiling.
  ks::test::stderr_capture_t const capture;
  EXPECT_FALSE(history.query("$Msgs.filter(from.address = 'unterminated)"));
  EXPECT_THAT(capture.text(), testing::HasSubstr("Warning: The query of the message history does not compile"));
}

} // namespace
