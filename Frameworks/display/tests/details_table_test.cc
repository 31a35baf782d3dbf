/*
 * Checks the HTML document the generator builds from the details attached to a message part. A
 * test puts entries on the one-part message with set_details, or gives them to the generator with
 * set_display_details, then asks for the root's details document and looks for fragments of markup
 * in it. Keys that begin with # steer an entry, such as its priority or buttons; description is
 * its title and other keys become rows. The last test runs the generator over a whole multipart
 * message instead, to see which part a signature's state is shown with.
 */
#include "display_fixture.h"

#include <display/generator.h>

#include <VezMIME/body_part.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ks::test::display_test;
using ks::test::message_t;
using testing::HasSubstr;
using testing::Not;

namespace {

// The base class resets the defaults before message is parsed, and each test gets a new fixture
// object, so details set in one test do not reach the next.
class details_table_test : public display_test {
protected:
  // A lone part, numbered 1 by message_t, which is why the tests below pass 1 to
  // set_display_details.
  message_t message{ "Subject: Details\nContent-Type: text/plain\n\nText\n" };

  // The details document of the root, or empty when none was made.
  std::string details_html(html::generator_t& generator)
  {
    auto const part = generator.regenerate_html(*message, html::type_t::details);
    return part ? part->html : std::string();
  }
};

TEST_F(details_table_test, signed_entry_with_ordered_rows)
{
  // The rows are given as 1 then 0 and must come out as 0 then 1, without their numbers. The value
  // of #priority becomes the class of the inner division.
  message->set_details(details::security_analysis,
    { { { "description", "OpenPGP: Signed by <alice@example.org>" }, { "#priority", "signed" },
        { "1:signer", "Alice" }, { "0:Risk analysis", "None\nat all" } } });
  html::generator_t generator;
  std::string const html = details_html(generator);
  // One unbroken substring, so the tabs and the two spaces after the colgroup count. The
  // description sits in a summary element because this entry has rows.
  EXPECT_THAT(html, HasSubstr(
    "\t\t<div class=\"detail\">\n"
    "\t\t\t<div class=\"signed\">\n"
    "\t\t\t\t<table class=\"tdetail\">\n"
    "\t\t\t\t\t<colgroup>\n"
    "\t\t\t\t\t\t<col class=\"firstcolumn\">\n"
    "\t\t\t\t\t</colgroup>  \n"
    "\t\t\t\t\t<tr>\n"
    "\t\t\t\t\t\t<td class=\"ttitle\" colspan=\"2\"><details><summary><span class=\"tdescription\">OpenPGP: Signed by "
    "&lt;alice@example.org&gt;</span></summary></details></td>\n"
    "\t\t\t\t\t</tr>\n"
    "\t\t\t\t\t<tr class=\"tregular\">\n"
    "\t\t\t\t\t\t<td>Risk analysis</td>\n"
    "\t\t\t\t\t\t<td>None<br/>at all</td>\n"
    "\t\t\t\t\t</tr>\n"
    "\t\t\t\t\t<tr class=\"tregular\">\n"
    "\t\t\t\t\t\t<td>Signer</td>\n"
    "\t\t\t\t\t\t<td>Alice</td>\n"
    "\t\t\t\t\t</tr>\n"
    "\t\t\t\t</table>\n"
    "\t\t\t</div>\n"
    "\t\t</div>\n"));
  EXPECT_THAT(html, HasSubstr("details summary:focus { outline: none; }"));
}

TEST_F(details_table_test, row_titles)
{
  // A number and colon in front are dropped, and 3:a:b:c keeps just the text after its last colon,
  // raised to C. Keys in lower case get a capital on each word and lower case elsewhere, so
  // x-mAILER gives X-Mailer; titles that already start with a capital, É included, stay as they
  // are.
  struct case_t {
    std::string key, title;
  } const cases[] = {
    { "0:risk analysis", "Risk Analysis" },
    { "x-mAILER", "X-Mailer" },
    { "2:Already Fine", "Already Fine" },
    { "3:a:b:c", "C" },
    { "5:Élan vital", "Élan vital" },
  };
  for(auto const& c : cases)
  {
    message->set_details(details::decoding, { { { "description", "Row" }, { c.key, "v" } } });
    html::generator_t generator;
    EXPECT_THAT(details_html(generator), HasSubstr("<td>" + c.title + "</td>")) << c.key;
  }
}

TEST_F(details_table_test, entries_are_ordered_by_priority_across_kinds)
{
  // The info entry is set first, so its last place in the document cannot come from the order of
  // the calls.
  message->set_details(details::decoding, { { { "description", "Information" }, { "#priority", "info" } } });
  message->set_details(details::security_analysis,
    { { { "description", "Danger" }, { "#priority", "high" } }, { { "description", "Odd" }, { "#priority", "odd" } },
      { { "description", "Defaults to low" } } });
  html::generator_t generator;
  // These entries are held by the generator, not by the message, and are addressed by part id.
  // They are reported as kind 128.
  generator.set_display_details(1, { { { "description", "Blocked images" }, { "#priority", "medium" } } });
  auto const part = generator.regenerate_html(*message, html::type_t::details);
  ASSERT_TRUE(part);
  std::string const& html = part->html;
  // A missing string gives npos, the largest value. Once info is known to be found, the chain high
  // < medium < low < info proves that the other three were found too.
  auto const high = html.find("Danger"), medium = html.find("Blocked images"), low = html.find("Defaults to low"),
             info = html.find("Information");
  ASSERT_NE(info, std::string::npos);
  EXPECT_LT(high, medium);
  EXPECT_LT(medium, low);
  EXPECT_LT(low, info);
  // An unknown priority drops the entry, while a missing one counts as low and lands between
  // medium and info.
  EXPECT_THAT(html, Not(HasSubstr("Odd")));
  EXPECT_THAT(html, HasSubstr("<span class=\"tdescription\">Danger</span></td>"));
  // The viewer learns the kind of each entry table, in document order.
  EXPECT_EQ(part->entry_kinds,
    (std::vector<details::details_t>{ details::security_analysis, static_cast<details::details_t>(128),
      details::security_analysis, details::decoding }));
}

TEST_F(details_table_test, buttons)
{
  // Values go into the query in base64 with their names sorted: b:x and a:hello give a=aGVsbG8=
  // and then b=eA==. In the last three cases no item is a usable button, and the entry is still
  // shown, with nothing after its description.
  struct case_t {
    std::string json, expected;
  } const cases[] = {
    { R"([{"title":"Retry","action":"retryAnalysis:"}])",
      "<span class=\"tbuttons\"><form method=\"POST\" action=\"kstn-action://retryAnalysis:\"><button "
      "type=\"submit\">Retry</button></form></span>" },
    { R"([{"title":"Report","URL":"https://example.org/r","values":{"b":"x","a":"hello"}}])",
      "<form enctype=\"multipart/form-data\" method=\"POST\" action=\"https://example.org/r?a=aGVsbG8=&amp;b=eA==\">"
      "<button type=\"submit\">Report</button></form>" },
    { R"([{"title":"Open","URL":"https://example.org/?a=\"b\""}])",
      "<form method=\"POST\" action=\"https://example.org/?a=&quot;b&quot;\"><button type=\"submit\">Open</button></form>" },
    { R"([{"title":"<b>x</b>","action":"a\"b"}])",
      "action=\"kstn-action://a&quot;b\"><button type=\"submit\">&lt;b&gt;x&lt;/b&gt;</button>" },
    { R"([{"action":"untitled"}, 7, {"title":3,"action":"x"}])", "<span class=\"tdescription\">Entry</span></td>" },
    { R"({"title":"not an array"})", "<span class=\"tdescription\">Entry</span></td>" },
    { "[{broken", "<span class=\"tdescription\">Entry</span></td>" },
  };
  for(auto const& c : cases)
  {
    message->set_details(details::junk_and_phishing, { { { "description", "Entry" }, { "#buttons", c.json } } });
    html::generator_t generator;
    std::string const html = details_html(generator);
    EXPECT_THAT(html, HasSubstr(c.expected)) << c.json;
  }
}

TEST_F(details_table_test, mask_printing_composer_and_empty_parts)
{
  message->set_details(details::decoding, { { { "description", "Decoding problem" } } });
  message->set_details(details::junk_and_phishing, { { { "description", "Junk" }, { "#hidden", "composer" } } });

  html::generator_t masked;
  // Clears the bit of the decoding kind, so the first entry goes and the junk entry stays.
  masked.details_mask = ~0xd00u;
  std::string const html = details_html(masked);
  EXPECT_THAT(html, HasSubstr("Junk"));
  EXPECT_THAT(html, Not(HasSubstr("Decoding problem")));

  html::generator_t composer;
  composer.composer = true;
  EXPECT_THAT(details_html(composer), Not(HasSubstr("Junk")));

  // The message still holds both entries here; printing alone keeps the document from being made.
  html::generator_t printing;
  printing.printing = true;
  EXPECT_EQ(details_html(printing), "");

  html::generator_t only_parsing;
  only_parsing.details_mask = details::header_parsing;
  EXPECT_EQ(details_html(only_parsing), "");

  // Display details given for the part and then taken back.
  message->details.clear();
  // One generator serves both calls below, since the empty list has to replace what the first call
  // stored in it.
  html::generator_t generator;
  generator.set_display_details(1, { { { "description", "Remote content blocked" } } });
  EXPECT_THAT(details_html(generator), HasSubstr("Remote content blocked"));
  generator.set_display_details(1, { });
  EXPECT_EQ(details_html(generator), "");
}

} // namespace

namespace {

// A list adds unsigned text around a signed part: the signature's state is
// that part's, and nothing of it reaches the message's own documents.
TEST_F(details_table_test, security_state_of_a_signed_subpart_stays_with_that_part)
{
  message_t list(ks::test::read_file(std::string(KS_TEST_DATA) + "/messages/signed_subpart.eml"));
  body_part_t& signed_part = list->subpart(1);
  // Guards the index: the checks below mean nothing unless this child is the signed layer.
  ASSERT_EQ(signed_part.mime_type(), "multipart/signed");
  signed_part.set_details(details::security_analysis,
    { { { "description", "OpenPGP: verified signature of alice@example.org" }, { "#priority", "signed" } } });

  html::generator_t generator;
  generator.details_mask = ks::test::viewer_details_mask;
  auto const parts = generator.run(*list);
  std::vector<mime::part_ptr_t> with_signature;
  for(auto const& part : parts)
  {
    if(part->html.find("verified signature") != std::string::npos)
      with_signature.push_back(part);
    // Even the bare word must be missing from the root's documents, which covers a class name as
    // well as text.
    if(part->id == list->unique_id)
      EXPECT_EQ(part->html.find("signed"), std::string::npos);
  }
  ASSERT_EQ(with_signature.size(), 1u);
  EXPECT_EQ(with_signature[0]->type, html::type_t::details);
  EXPECT_EQ(with_signature[0]->id, signed_part.unique_id);
  // The signed part is a direct child of the root, hence level 1.
  EXPECT_EQ(with_signature[0]->mime_level, 1u);
  EXPECT_EQ(with_signature[0]->entry_kinds, std::vector<details::details_t>{ details::security_analysis });
  EXPECT_EQ(list->max_details_level(details::security_analysis), "");
}

} // namespace
