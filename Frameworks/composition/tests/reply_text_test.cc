// Attribution lines, forwarded-header blocks and quoted texts of real
// messages, under TZ=UTC and LC_TIME=C.
#include "generation_fixture.h"

#include <composition/reply_text.h>

#include <VezMIME/body_part.h>
#include <test_support/fixed_clock.h>
#include <test_support/tz_pin.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

namespace {

// Pins what dates depend on, the LC_TIME locale, the time zone and the clock, so that the
// generated reply texts can be compared literally. Each test parses small messages from header
// lines and passes them, or plain body texts, to the reply functions, which return or append their
// result. Attribution lines and the forwarding title take their date from "#date", which parse()
// sets after reading the message, whereas the forwarded Date row comes from the Date header
// itself. Format strings from the user defaults are pinned in inner scopes, so that they apply to
// the checks inside them.
class reply_text_test : public ::testing::Test {
protected:
  // A null locale only asks for the current one. The answer is copied into a string because a
  // later setlocale() call may overwrite the buffer it points to.
  reply_text_test() : saved_locale(setlocale(LC_TIME, nullptr))
  {
    // Setting the variable does not change the locale already in effect, so setlocale() has to
    // follow.
    setenv("LC_TIME", "C", 1);
    setlocale(LC_TIME, "C");
  }
  ~reply_text_test() override { setlocale(LC_TIME, saved_locale.c_str()); }

  // The headers must end in a line feed and hold no blank line, since Content-Type and the body
  // are appended directly. An empty date leaves "#date" unset.
  static std::shared_ptr<body_part_t> parse(std::string const& headers, std::string const& date = "2024-03-05 09:07:00 +0100")
  {
    std::string const raw = headers + "Content-Type: text/plain\n\nHello\n";
    byte_vector_t bytes(raw.begin(), raw.end());
    auto message = create_body_part(bytes, true);
    if(!date.empty())
      message->set_header("#date", date);
    return message;
  }

  std::string saved_locale;
  ks::test::tz_pin_t utc{ "UTC" };
  ks::test::fixed_clock_t clock{ 1700000000 }; // 2023-11-14 22:13:20 UTC
};

TEST_F(reply_text_test, attribution_lines)
{
  auto const named = parse("From: Ann Example <ann@example.org>\nSubject: Hi\n");
  auto const bare = parse("From: bob@example.org\n", "");
  EXPECT_EQ(reply::attribution(*named), "On 5 Mar 2024, at 9:07, Ann Example wrote:");
  // Without "#date" the pinned clock supplies the time. The line above shows 9:07 for a +0100 date
  // under UTC, so a message's own offset is kept, not converted to 8:07.
  EXPECT_EQ(reply::attribution(*bare), "On 14 Nov 2023, at 22:13, bob@example.org wrote:");
  {
    // The format takes strftime codes as well as ${subject}.
    generation_test::defaults_t wrote{ { { "KsReplyWroteString", "> %Y-%m-%d ${subject}" } } };
    EXPECT_EQ(reply::attribution(*named), "> 2024-03-05 Hi");
  }
  {
    generation_test::defaults_t plist_format{ { { "KsReplyWroteString", "{ from = x; }" } } };
    EXPECT_EQ(reply::attribution(*named), "On 5 Mar 2024, at 9:07, Ann Example wrote:") << "not supported yet: the default";
  }
}

TEST_F(reply_text_test, quoted_replies)
{
  std::string const image = "See ![](cid:1 \"chart.png\") here\n";
  // Blank lines around the text are dropped, and an inner one becomes a bare ">". An attribution
  // that is itself quoted gets a quoted separator line. In Markdown a leading tab becomes four
  // blanks and an image its bracketed title; plain text keeps both. An empty text appends nothing,
  // not even the attribution.
  struct { std::string text; std::string attribution; bool markdown; std::string expected; } const cases[] = {
    { "\n\nHello\n\n\tcode\n\n", "Ann wrote:", false, "Ann wrote:\n\n> Hello\n>\n> \tcode\n" },
    { "Hello", "> Ann wrote:", true, "> Ann wrote:\n>\n> Hello\n" },
    { "\tcode", "", true, ">     code\n" },
    { image, "", true, "> See [ \"chart.png\" ] here\n" },
    { image, "", false, "> " + image },
    { "", "Ann wrote:", false, "" },
  };
  for(auto const& c : cases)
  {
    std::string out;
    reply::append_quoted_reply(c.text, c.attribution, c.markdown, out);
    EXPECT_EQ(out, c.expected) << c.text;
  }
}

TEST_F(reply_text_test, forwarded_blocks)
{
  auto const full = parse("From: Ann Example <ann@example.org>\nTo: bob@example.org\nCc: Carl <carl@example.org>\n"
    "Subject: Plans\nDate: Tue, 05 Mar 2024 09:07:00 +0100\n");
  // Has no Cc, Subject or Date: the Cc row is left out, but the other two stay with empty values.
  auto const sparse = parse("From: ann@example.org\nTo: bob@example.org\n");

  std::string out;
  reply::append_forwarded_message(*full, "\nBody ![](x \"t\")\n\n", false, out);
  EXPECT_EQ(out, "Forwarded message:\n\n"
    "> From: Ann Example <ann@example.org>\n"
    "> To: bob@example.org\n"
    "> Cc: Carl <carl@example.org>\n"
    "> Subject: Plans\n"
    "> Date: Tue, 05 Mar 2024 09:07:00 +0100\n"
    ">\n"
    "> Body ![](x \"t\")\n");

  std::string rows;
  reply::generate_forwarding_headers(*sparse, rows, "markdown");
  EXPECT_EQ(rows, "> *From:* ann@example.org\n> *To:* bob@example.org\n> *Subject:*\n> *Date:*\n");

  generation_test::defaults_t title{ { { "KsSimpleForwardedString", "Begin forwarded message (%d.%m.):" } } };
  std::string empty_text;
  reply::append_forwarded_message(*sparse, "", true, empty_text);
  // The title takes its day and month from "#date". It is 33 characters long, so 36 reach past the
  // two line feeds to the first quote mark.
  EXPECT_EQ(empty_text.substr(0, 36), "Begin forwarded message (05.03.):\n\n>");
  // Of the two bare marks, one separates the headers from the body and the other is the empty
  // body.
  EXPECT_EQ(empty_text.substr(empty_text.size() - 12), "*Date:*\n>\n>\n") << "an empty text still gives one quoted line";
}

// Every address of a field is listed with its own name: the rows once took
// the first name of the field and the first address, so a message to
// "c@example.com, Bob <b@example.com>" was forwarded as sent to
// "Bob <c@example.com>" and every other recipient went missing.
TEST_F(reply_text_test, forwarded_rows_list_every_address_with_its_own_name)
{
  // Quotes around a name are dropped in the row, and a group such as "Team:" is replaced by its
  // members.
  struct { char const* headers; char const* expected; } const cases[] = {
    { "From: Ann <ann@example.org>\nTo: c@example.com, Bob <b@example.com>, \"Doe, Dee\" <d@example.com>\n"
      "Cc: e@example.com, Eff <f@example.com>\nSubject: S\n",
      "> From: Ann <ann@example.org>\n> To: c@example.com, Bob <b@example.com>, Doe, Dee <d@example.com>\n"
      "> Cc: e@example.com, Eff <f@example.com>\n> Subject: S\n> Date:\n" },
    { "From: ann@example.org\nTo: Team: x@example.com, Wye <y@example.com>;\nSubject: S\n",
      "> From: ann@example.org\n> To: x@example.com, Wye <y@example.com>\n> Subject: S\n> Date:\n" },
    // A From of several authors lists each of them, a comma in a name before
    // its address splitting nothing.
    { "From: ann@example.org, Bob <bob@example.org>\nTo: c@example.com\nSubject: S\n",
      "> From: ann@example.org, Bob <bob@example.org>\n> To: c@example.com\n> Subject: S\n> Date:\n" },
    { "From: Doe, Ann <ann@example.org>\nTo: c@example.com\nSubject: S\n",
      "> From: Doe, Ann <ann@example.org>\n> To: c@example.com\n> Subject: S\n> Date:\n" },
  };
  for(auto const& c : cases)
  {
    std::string rows;
    reply::generate_forwarding_headers(*parse(c.headers), rows, "none");
    EXPECT_EQ(rows, c.expected) << c.headers;
  }
}

} // namespace
