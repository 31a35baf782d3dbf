// The identity of outgoing messages: Date and Message-ID stamps, ids from
// sender addresses, template expansion of headers, and whether a reply's
// subject still fits.
#include <VezMIME/body_part.h>
#include <VezMIME/message_identity.h>
#include <VezMIME/now_date.h>
#include <foundation/no_header_value.h>
#include <test_support/fixed_clock.h>
#include <test_support/stderr_capture.h>
#include <test_support/tz_pin.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "part_helpers.h"

#include <string>

namespace {

using ks::test::message;
using ks::test::header;

// Accepts upper-case hex digits only. The length is tested first, which keeps the four index
// accesses within the string.
bool is_uuid(std::string const& text)
{
  return text.size() == 36 && text.find_first_not_of("0123456789ABCDEF-") == std::string::npos && text[8] == '-'
    && text[13] == '-' && text[18] == '-' && text[23] == '-';
}

// The id is a UUID, "@" and the sender's domain, without the angle brackets that touch puts around
// it in the header.
TEST(MessageIds, DomainOfTheSender)
{
  std::string const id = create_message_id("Jane Doe <jane@Mail.Example.org>");
  // 36 characters of UUID, one "@" and the 16 of "Mail.Example.org", whose letter case is kept.
  ASSERT_EQ(id.size(), 36u + 1 + 16);
  EXPECT_TRUE(is_uuid(id.substr(0, 36))) << id;
  EXPECT_EQ(id.substr(36), "@Mail.Example.org");
  EXPECT_NE(create_message_id("jane@example.org"), create_message_id("jane@example.org"));
  // Text without an "@" is taken as the domain itself.
  EXPECT_EQ(create_message_id("unknown").substr(36), "@unknown");

  // An empty label, an empty sender, an address literal and a missing domain: each gives the
  // fallback domain and a warning instead of a malformed id.
  for(std::string const from : { "jane@example..org", "", "jane@[127.0.0.1]", "jane@" })
  {
    ks::test::stderr_capture_t capture;
    EXPECT_EQ(create_message_id(from).substr(36), std::string("@") + fallback_message_id_domain) << from;
    EXPECT_THAT(capture.text(), testing::HasSubstr("Warning: Unable to use '"));
    EXPECT_THAT(capture.text(), testing::HasSubstr("' for the Message-ID header.\n"));
  }
}

// One moment is stored in several forms: "date" and "#date" in local time with its offset,
// "#date-received" and "#date-sent" in UTC without one. In Kolkata 15:04:05 UTC is 20:34:05 +0530.
TEST(Touch, StampsDateAndIdOncePerSecond)
{
  ks::test::tz_pin_t const zone("Asia/Kolkata");
  auto const root = message("From: me@example.com\nSubject: s\n\nbody\n");
  long const moment = 1704207845; // 2024-01-02 15:04:05 UTC
  root->touch(moment);
  EXPECT_EQ(header(*root, "date"), "Tue, 02 Jan 2024 20:34:05 +0530");
  EXPECT_EQ(header(*root, "#date"), "2024-01-02 20:34:05 +0530");
  EXPECT_EQ(header(*root, "#date-received"), "2024-01-02 15:04:05");
  EXPECT_EQ(header(*root, "#date-sent"), "2024-01-02 15:04:05");
  std::string const id = header(*root, "message-id");
  EXPECT_THAT(id, testing::StartsWith("<"));
  EXPECT_THAT(id, testing::EndsWith("@example.com>"));
  // The pointer to the original header text is gone after an ordinary touch; for a resent message,
  // further down, it stays set.
  EXPECT_EQ(root->header_begin, nullptr);

  // Touching again with the same second keeps the id, while one second later both the date and the
  // id are new.
  root->touch(moment);
  EXPECT_EQ(header(*root, "message-id"), id);
  root->touch(moment + 1);
  EXPECT_EQ(header(*root, "date"), "Tue, 02 Jan 2024 20:34:06 +0530");
  EXPECT_NE(header(*root, "message-id"), id);
}

TEST(Touch, WestOfUtcAndWithoutSender)
{
  // A negative offset with a half hour: 15:04:05 less 3:30 is 11:34:05, and the sign must apply to
  // the whole "-0330".
  ks::test::tz_pin_t const zone("America/St_Johns");
  auto const root = message("Subject: s\n\nbody\n");
  root->touch(1704207845);
  EXPECT_EQ(header(*root, "date"), "Tue, 02 Jan 2024 11:34:05 -0330");
  EXPECT_THAT(header(*root, "message-id"), testing::EndsWith("@unknown>"));
}

// Each side of a change of the clocks: the last second before it and the
// first after it, and the hour that the autumn change repeats, where only
// the offset tells the two 02:30 apart.
TEST(Touch, TheOffsetIsThatOfTheMomentAcrossChangesOfTheClocks)
{
  struct case_t {
    char const* zone;
    long seconds;
    char const* date;
    char const* sent;
  } const cases[] = {
    { "Europe/Berlin", 1806195599, "Sun, 28 Mar 2027 01:59:59 +0100", "2027-03-28 00:59:59" },
    { "Europe/Berlin", 1806195600, "Sun, 28 Mar 2027 03:00:00 +0200", "2027-03-28 01:00:00" },
    { "Europe/Berlin", 1824942600, "Sun, 31 Oct 2027 02:30:00 +0200", "2027-10-31 00:30:00" },
    { "Europe/Berlin", 1824946200, "Sun, 31 Oct 2027 02:30:00 +0100", "2027-10-31 01:30:00" },
    // Three quarters of an hour off the hour, and its repeated hour.
    { "Pacific/Chatham", 1806759000, "Sun, 04 Apr 2027 03:15:00 +1345", "2027-04-03 13:30:00" },
    { "Pacific/Chatham", 1806762600, "Sun, 04 Apr 2027 03:15:00 +1245", "2027-04-03 14:30:00" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.seconds));
    // Lives for one iteration, so each row is formatted in its own zone.
    ks::test::tz_pin_t const zone(c.zone);
    auto const root = message("From: me@example.com\n\nbody\n");
    root->touch(c.seconds);
    EXPECT_EQ(header(*root, "date"), c.date);
    EXPECT_EQ(header(*root, "#date-sent"), c.sent);
    // Compares the offsets alone: they begin at position 20 in "2027-03-28 01:59:59 +0100" and at
    // 26 in "Sun, 28 Mar 2027 01:59:59 +0100".
    EXPECT_EQ(header(*root, "#date").substr(20), std::string(c.date).substr(26));
  }
}

// A Resent-From header makes touch write the resent fields and leave the author's Date as it is.
TEST(Touch, ResentMessagesGetResentFields)
{
  ks::test::tz_pin_t const zone("UTC");
  auto const root = message("Resent-From: me@example.net\nFrom: author@example.com\nDate: Mon, 01 Jan 2024 00:00:00 +0000\n\nbody\n");
  root->touch(1704207845);
  EXPECT_EQ(header(*root, "resent-date"), "Tue, 02 Jan 2024 15:04:05 +0000");
  EXPECT_EQ(header(*root, "date"), "Mon, 01 Jan 2024 00:00:00 +0000");
  // The domain is that of From, example.com, and not that of Resent-From, example.net.
  EXPECT_THAT(header(*root, "resent-message-id"), testing::EndsWith("@example.com>"));
  EXPECT_EQ(header(*root, "message-id"), no_header_value);
  EXPECT_NE(root->header_begin, nullptr);
}

TEST(Touch, ResetDateUsesTheSendLaterTime)
{
  ks::test::tz_pin_t const zone("UTC");
  // With the clock and the zone both fixed, the dates below can be compared as exact text.
  ks::test::fixed_clock_t const clock(1704207845);
  auto const root = message("From: me@example.com\n\nbody\n");
  root->reset_date();
  EXPECT_EQ(header(*root, "date"), "Tue, 02 Jan 2024 15:04:05 +0000");
  // The text is an offset from now: two hours after 15:04:05 is 17:04:05. Text that names no time,
  // as below, falls back to now and does not keep the earlier 17:04:05.
  root->set_header("#send-later-string", "2 hours");
  root->reset_date();
  EXPECT_EQ(header(*root, "date"), "Tue, 02 Jan 2024 17:04:05 +0000");
  root->set_header("#send-later-string", "no time at all");
  root->reset_date();
  EXPECT_EQ(header(*root, "date"), "Tue, 02 Jan 2024 15:04:05 +0000");
  EXPECT_EQ(now_date(), "2024-01-02 15:04:05");
}

// A send-later time past what a Date field can carry (five-digit years, or
// beyond the C library's calendar) leaves the message's date as it was,
// rather than a Date no reader takes or none at all.
TEST(Touch, TimesNoDateCanCarryLeaveTheDateAlone)
{
  ks::test::tz_pin_t const zone("UTC");
  ks::test::fixed_clock_t const clock(1704207845);
  // A thousand decades from 2024 is the year 12024, already five digits; the other two are far
  // larger and also probe the arithmetic on the way to a date.
  for(char const* later : { "1000 decades", "99999999999 decades", "18446744073709551615 seconds" })
  {
    SCOPED_TRACE(later);
    auto const root = message("From: me@example.com\nDate: Mon, 01 Jan 2024 10:00:00 +0000\n\nbody\n");
    root->set_header("#send-later-string", later);
    ks::test::stderr_capture_t capture;
    root->reset_date();
    EXPECT_EQ(header(*root, "date"), "Mon, 01 Jan 2024 10:00:00 +0000");
    EXPECT_EQ(header(*root, "#date"), "2024-01-01 10:00:00 +0000");
    EXPECT_EQ(header(*root, "#date-sent"), "2024-01-01 10:00:00");
    EXPECT_THAT(capture.text(), testing::HasSubstr("Warning: "));
  }
  // The last year a Date field written here can carry.
  auto const root = message("From: me@example.com\n\nbody\n");
  // One second more would be the year 10000.
  root->touch(253402300799); // 9999-12-31 23:59:59 UTC
  EXPECT_EQ(header(*root, "date"), "Fri, 31 Dec 9999 23:59:59 +0000");
  EXPECT_EQ(header(*root, "#date-sent"), "9999-12-31 23:59:59");
}

TEST(Expand, VariablesInHeaders)
{
  auto const root = message("To: ${name:-nobody}@example.com\nCc: plain@example.com\nSubject: Report for $month\n"
                            "X-Same: ${same}\nX-Gone: $missing\n\nText without variables\n");
  root->set_header("#template", "$month");
  root->set_header("#plain", "fixed");
  // set_header ran just above, so the record of changes is emptied to leave only what expand adds.
  root->updated_headers.clear();
  root->has_changed = false;
  // Starts at a value other than the expected 0, so the check below proves that the callback
  // really passed 0.
  unsigned long called_with = 99;
  int calls = 0;
  root->expand({ { "name", "ann" }, { "month", "May" }, { "same", "${same}" } }, [&](unsigned long value) {
    called_with = value;
    ++calls;
  });
  // Checked straight after expand returns, so the callback has to run before that, and only once.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(called_with, 0u);
  EXPECT_EQ(header(*root, "to"), "ann@example.com");
  EXPECT_EQ(header(*root, "subject"), "Report for May");
  EXPECT_EQ(header(*root, "#template"), "May");
  EXPECT_EQ(header(*root, "#plain"), "fixed");
  EXPECT_EQ(root->updated_headers.count("to"), 1u);
  EXPECT_EQ(root->updated_headers.count("cc"), 0u);
  // The variable "same" has the value "${same}", which is not expanded a second time. The header
  // ends up as it was and is not recorded as changed.
  EXPECT_EQ(root->updated_headers.count("x-same"), 0u);
  // Unlike cc, this pseudo-header is recorded even though its value stays "fixed".
  EXPECT_EQ(root->updated_headers.count("#plain"), 1u);
  EXPECT_EQ(header(*root, "x-same"), "${same}");
  // Only the variables passed are known: an unknown one expands to nothing.
  EXPECT_EQ(header(*root, "x-gone"), no_header_value);
}

// Tells whether a reply's subject still belongs to the message answered; an unreasonable one
// suggests a new topic.
TEST(SubjectChange, ReasonableReplies)
{
  struct row_t { std::string answered, reply; bool reasonable; };
  // Letter case and the width of white space are ignored, but a space cannot vanish: "Lunchplans"
  // is a different subject. A "Re:" may be added but not taken away, and "was:" in any letter case
  // allows a new subject. If either subject is missing, or the answered one is empty or a bare
  // "Re:", the change is accepted.
  std::vector<row_t> const rows = {
    { "Lunch plans", "Re: Lunch plans", true },
    { "Lunch plans", "RE:  lunch   PLANS ", true },
    { "Re: Lunch plans", "Re: Lunch plans", true },
    { "Re: Lunch plans", "Lunch plans", false },
    { "Lunch plans", "Dinner plans", false },
    { "Lunch plans", "Dinner plans (was: Lunch plans)", true },
    { "Lunch plans", "Dinner WAS: lunch", true },
    { no_header_value, "Anything", true },
    { "Lunch", no_header_value, true },
    { "", "Anything", true },
    { "Re:", "Anything", true },
    { "Lunch\tplans", "Re: Lunch plans", true },
    { "Lunch plans", "Re: Lunchplans", false },
  };
  for(auto const& row : rows)
    EXPECT_EQ(reasonable_subject_change(row.answered, row.reply), row.reasonable) << row.answered << " / " << row.reply;
}

} // namespace
