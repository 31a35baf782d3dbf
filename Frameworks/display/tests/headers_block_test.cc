// The headers documents: the formatted headers of the shipped layout over a
// real message, the user's layout replacing it at first use, printing, and
// the field-by-field tables of header blocks.
#include <display/headers_block.h>

#include <VezMIME/body_part.h>
#include <VezMIME/body_part_values.h>

#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <foundation/user_defaults.h>
#include <test_support/temp_home.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Checks the HTML text written for message headers by comparing it with literal strings. A test
// parses a message literal, wraps it in a value source, passes that with a nesting level to the
// writer and inspects the resulting string. The header layout, the support path and the user
// defaults are process-wide state, so the fixture points them at a temporary home before a test
// and resets them afterwards. A test that wants its own layout must put the file in place before
// the first call that needs the layout.
class HeadersBlock : public ::testing::Test {
protected:
  HeadersBlock()
  {
    // The path has to be set before anything asks for the layout, because the layout is looked up
    // once and then kept. Forgetting it here makes the next use read from this test's own folder.
    vez::application_t::set_support_path(path::join(home.path(), "support"));
    html::forget_header_layout();
  }

  // The body runs before the members are destroyed, so the temporary home still exists while the
  // global state is being reset.
  ~HeadersBlock() override
  {
    html::forget_header_layout();
    vez::defaults::reset();
    vez::application_t::reset();
  }

  std::shared_ptr<body_part_t> parse(std::string const& text)
  {
    // The parser is handed bare pointers into the text, so the fixture keeps a copy that lives as
    // long as the test and callers may pass a temporary string.
    _texts.push_back(std::make_unique<std::string>(text));
    return parse_body(_texts.back()->data(), _texts.back()->data() + _texts.back()->size(), true);
  }

  ks::test::temp_home_t home;

private:
  // Held through pointers so that growing the vector does not move the string objects. A short
  // string stores its characters inside itself, and moving it would invalidate the pointers given
  // to the parser.
  std::vector<std::unique_ptr<std::string>> _texts;
};

// Markup sits in a display name and in the subject, and an ampersand and an apostrophe in a
// recipient's name. The order of the two recipients matters too: Ann must come first for the limit
// and user layout checks.
std::string const hostile_message =
  "From: \"Eve <img src=x onerror=alert(1)>\" <eve@example.org>\n"
  "To: Ann <ann@example.org>, \"O'Brien & Co\" <bob@example.org>\n"
  "Subject: <script>alert('hi')</script> & more\n"
  "Date: Wed, 16 Dec 2026 10:00:00 +0100\n"
  "\n"
  "Body\n";

// Every dictionary with a format string, anywhere in the value.
void collect_formats(plist::any_t const& value, std::vector<plist::dictionary_t>& out)
{
  if(auto const* dictionary = std::get_if<plist::dictionary_t>(&value))
  {
    // A match is copied and its children are still visited, so a format nested inside another one
    // is found as well. Values that are neither dictionary nor array end the recursion.
    if(dictionary->count("formatString"))
      out.push_back(*dictionary);
    for(auto const& [key, child] : *dictionary)
      collect_formats(child, out);
  }
  else if(auto const* array = std::get_if<plist::array_t>(&value))
  {
    for(auto const& child : *array)
      collect_formats(child, out);
  }
}

TEST_F(HeadersBlock, ShippedLayoutEscapesEveryFormatString)
{
  std::string const file = vez::application_t::resources("headersList.plist");
  ASSERT_FALSE(is_no_header_value(file));
  plist::any_t const layout = plist::parse(path::content(file));
  ASSERT_TRUE(std::holds_alternative<plist::dictionary_t>(layout));
  std::vector<plist::dictionary_t> formats;
  collect_formats(layout, formats);
  // Guards against an empty pass: with nothing collected, the loop below would succeed without
  // checking anything.
  ASSERT_GE(formats.size(), 5u);
  // The default of false makes a format that lacks the key fail just like one that switches
  // escaping off.
  for(plist::dictionary_t const& format : formats)
    EXPECT_TRUE(plist::get_boolean(format, "escapeHTML", false)) << plist::to_s(format);
}

TEST_F(HeadersBlock, FormattedHeadersOfAHostileMessage)
{
  std::shared_ptr<body_part_t> const message = parse(hostile_message);
  body_part_values_data_source_t source(*message);
  uint64_t level = 2;
  std::string html;
  html::write_formatted_headers(&source, false, level, html);
  // The level is handed over as a variable and must come back unchanged. Level 2 means two tabs
  // before the outer div and three before the rule inside it.
  EXPECT_EQ(level, 2u);
  EXPECT_THAT(html, StartsWith("\t\t<div class=\"headers\">\n"));
  EXPECT_TRUE(html.ends_with("\n\t\t\t<hr>\n\t\t</div>\n")) << html;

  // Values are text, never markup.
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  EXPECT_THAT(html, Not(HasSubstr("<img")));
  EXPECT_THAT(html, HasSubstr("&lt;script&gt;alert('hi')&lt;/script&gt; &amp; more"));
  EXPECT_THAT(html, HasSubstr("Eve &lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_THAT(html, HasSubstr("O'Brien &amp; Co"));
  EXPECT_THAT(html, HasSubstr("Wed, 16 Dec 2026 10:00:00 +0100"));
  // Clicks search through internal links; tool tips are attribute-escaped.
  EXPECT_THAT(html, HasSubstr("<a draggable=false href=\"kstn-internal://query?data="));
  EXPECT_THAT(html, HasSubstr("title=\"bob@example.org\""));

  // Beyond the view's limit the rest of a list is one click away.
  source.header_limit = 1;
  html.clear();
  html::write_formatted_headers(&source, false, level, html);
  EXPECT_THAT(html, HasSubstr(">Ann</span></span></a><a draggable=false href=\"kstn-internal://query?data="));
  // Two recipients with a limit of 1 leave one over, hence "1 more" followed by an ellipsis
  // character.
  EXPECT_THAT(html, HasSubstr("\">, 1 more\u2026</a></div>"));
  EXPECT_THAT(html, Not(HasSubstr("bob@example.org")));
}

// The text a reader sees on the From line of the shipped layout: the line's
// markup without its tags and trailing blanks, the two entities it writes
// read back.
std::string visible_from_line(std::string const& html)
{
  std::size_t const start = html.find("<div class=\"header from\">");
  if(start == std::string::npos)
    return "(no From line)";
  std::string text;
  bool in_tag = false;
  // Copies only characters outside tags, up to the first closing div, so the line must not contain
  // a nested one. A raw angle bracket inside an attribute would upset the tag tracking.
  for(std::size_t i = start; i < html.size() && html.compare(i, 6, "</div>") != 0; ++i)
  {
    if(html[i] == '<')
      in_tag = true;
    else if(html[i] == '>')
      in_tag = false;
    else if(!in_tag)
      text += html[i];
  }
  for(auto const& [entity, character] : { std::pair{ "&lt;", "<" }, std::pair{ "&gt;", ">" } })
    for(std::size_t at; (at = text.find(entity)) != std::string::npos;)
      text.replace(at, std::string(entity).size(), character);
  while(!text.empty() && text.back() == ' ')
    text.pop_back();
  return text;
}

TEST_F(HeadersBlock, FromLineOfASenderWithoutAnAddress)
{
  // A group without members ("Undisclosed:;") has a name and no address; the
  // line showed empty angle brackets after the name.
  struct { char const* from; char const* shown; } const cases[] = {
    { "Alice <alice@example.org>", "From: Alice <alice@example.org>" },
    { "alice@example.org", "From: alice@example.org" },
    { "Undisclosed:;", "From: Undisclosed" },
  };
  for(auto const& c : cases)
  {
    std::shared_ptr<body_part_t> const message = parse(std::string("From: ") + c.from + "\nSubject: s\n\nBody\n");
    body_part_values_data_source_t source(*message);
    uint64_t level = 0;
    std::string html;
    html::write_formatted_headers(&source, false, level, html);
    EXPECT_EQ(visible_from_line(html), c.shown) << c.from;
  }
}

TEST_F(HeadersBlock, NothingWithoutSourceAndPrintingRule)
{
  uint64_t level = 0;
  std::string html;
  html::write_formatted_headers(nullptr, false, level, html);
  EXPECT_EQ(html, "");

  // These two checks must precede the registration below: with no default registered, printing
  // keeps the headers. Skipping takes all three conditions together: printing, the setting off,
  // and level 0.
  EXPECT_FALSE(html::skips_formatted_headers(false, 0));
  EXPECT_FALSE(html::skips_formatted_headers(true, 0));
  vez::defaults::register_defaults({ { "KsPrintingIncludeMessageHeaders", false } });
  EXPECT_TRUE(html::skips_formatted_headers(true, 0));
  EXPECT_FALSE(html::skips_formatted_headers(true, 1)) << "embedded messages keep their headers";
  EXPECT_FALSE(html::skips_formatted_headers(false, 0));
}

TEST_F(HeadersBlock, UserLayoutReplacesTheShippedOneOnlyAtFirstUse)
{
  std::shared_ptr<body_part_t> const message = parse(hostile_message);
  body_part_values_data_source_t source(*message);
  std::string const folder = vez::application_t::support("Resources");
  ASSERT_TRUE(path::make_dir(folder));
  std::string const file = path::join(folder, "headersList.plist");
  // Written before the first use, so this layout is the one loaded. The format is repeated per
  // address and joined with a comma and a blank, giving two "Only" entries for the two recipients.
  ASSERT_TRUE(path::set_content(file, "{ formatString = 'Only ${to.split.address}'; escapeHTML = 1; skipWhenPrinting = 1; }"));

  uint64_t level = 0;
  std::string html;
  html::write_formatted_headers(&source, false, level, html);
  EXPECT_EQ(html, "<div class=\"headers\">\nOnly ann@example.org, Only bob@example.org\n\t<hr>\n</div>\n");

  // The printing flag reaches the layout.
  html.clear();
  html::write_formatted_headers(&source, true, level, html);
  // The skipped format leaves an empty line, while the surrounding div and the rule are still
  // written.
  EXPECT_EQ(html, "<div class=\"headers\">\n\n\t<hr>\n</div>\n");

  // Not read again while the process runs.
  ASSERT_TRUE(path::set_content(file, "{ string = changed; }"));
  html.clear();
  html::write_formatted_headers(&source, false, level, html);
  EXPECT_THAT(html, HasSubstr("Only ann@example.org"));

  // A user file that appears after the first use is not seen.
  ASSERT_TRUE(path::remove(file));
  html::forget_header_layout();
  // This call is the first use after forgetting, made while no user file exists, so the shipped
  // layout is loaded and kept. Without it the write below would be the first use and would pick up
  // the late file.
  ASSERT_NE(html::header_layout(), nullptr);
  ASSERT_TRUE(path::set_content(file, "{ string = late; }"));
  html.clear();
  html::write_formatted_headers(&source, false, level, html);
  EXPECT_THAT(html, Not(HasSubstr("late")));
  EXPECT_THAT(html, HasSubstr("From:"));
}

TEST_F(HeadersBlock, AllFieldsOfTwoBlocks)
{
  std::string const body =
    "Reporting-MTA: dns; mx.example.org\n"
    "\n"
    "Final-Recipient: rfc822; <ann@example.org>\n"
    "Action: failed\n"
    "Subject: <b>bold</b> & co\n"
    "\n"
    "\n";
  uint64_t level = 1;
  std::string html;
  html::write_all_headers(body.data(), body.data() + body.size(), level, html);
  EXPECT_EQ(level, 1u);
  // The empty line splits the body into two tables, and the extra one at the end adds no third.
  // The delivery status names become links, while Subject stays plain text.
  EXPECT_EQ(html,
    "\t<div class=\"headers\">\n"
    "\t\t<table><tbody>\n"
    "\t\t<tr><td><span class=\"header_name\"><a href=\"https://datatracker.ietf.org/doc/html/rfc3464#section-2.2.2\">Reporting-MTA</a>:</span></td><td><span class=\"header_body\">dns; mx.example.org</span></td></tr>\n"
    "\t\t</tbody></table>\n"
    "\t</div>\n"
    "\t<div class=\"headers\">\n"
    "\t\t<table><tbody>\n"
    "\t\t<tr><td><span class=\"header_name\"><a href=\"https://datatracker.ietf.org/doc/html/rfc3464#section-2.3.2\">Final-Recipient</a>:</span></td><td><span class=\"header_body\">rfc822; &lt;ann@example.org&gt;</span></td></tr>\n"
    "\t\t<tr><td><span class=\"header_name\"><a href=\"https://datatracker.ietf.org/doc/html/rfc3464#section-2.3.3\">Action</a>:</span></td><td><span class=\"header_body\">failed</span></td></tr>\n"
    "\t\t<tr><td><span class=\"header_name\">Subject:</span></td><td><span class=\"header_body\">&lt;b&gt;bold&lt;/b&gt; &amp; co</span></td></tr>\n"
    "\t\t</tbody></table>\n"
    "\t</div>\n");

  // A part's own block, or its body.
  std::shared_ptr<body_part_t> const message = parse("Subject: a <b>\nX-Custom: 1\n\nFrom: not a header\n");
  html.clear();
  // The flag selects the source: true reads the part's header block, false its body, where "From:
  // not a header" is then split like a field.
  html::write_all_headers(*message, true, level, html);
  EXPECT_THAT(html, HasSubstr(">Subject:</span></td><td><span class=\"header_body\">a &lt;b&gt;</span>"));
  EXPECT_THAT(html, HasSubstr(">X-Custom:</span>"));
  EXPECT_THAT(html, Not(HasSubstr("From")));
  html.clear();
  html::write_all_headers(*message, false, level, html);
  EXPECT_THAT(html, HasSubstr(">From:</span></td><td><span class=\"header_body\">not a header</span>"));
}

} // namespace
