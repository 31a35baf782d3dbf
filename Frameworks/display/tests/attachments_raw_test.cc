/*
 * Exercises two outputs of the HTML generator: the table of attachments and the message source,
 * raw or in a frame. Each test writes a message as text, has message_t parse it and calls
 * generator.run, which returns a list of parts. For the table, the test picks the parts of type
 * attachments out of that list and hands them to generate_attachments_html in a second step. For
 * the raw view, raw_source must be set before run, and the list then holds one part. The tests
 * share only the constant two_attachments; each makes its own message and generator.
 */
#include "display_fixture.h"

#include <display/generator.h>

#include <VezMIME/body_part.h>
#include <VezMIME/utf8_validate.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ks::test::display_test;
using ks::test::message_t;
using testing::HasSubstr;
using testing::Not;

namespace {

class attachments_raw_test : public display_test { };

// The parts are numbered from the outside in: the multipart is 1, the text 2, the zip 3 and the
// png 4. The tests of the table rely on these numbers. The zip has a name with markup characters
// in it and a base64 body, the png neither name nor encoding.
std::string const two_attachments =
  "Subject: Files\n"
  "MIME-Version: 1.0\n"
  "Content-Type: multipart/mixed; boundary=\"b\"\n"
  "\n"
  "--b\n"
  "Content-Type: text/plain\n"
  "\n"
  "See attached.\n"
  "--b\n"
  "Content-Type: application/zip; name=\"a<b>.zip\"\n"
  "Content-Disposition: attachment\n"
  "Content-Transfer-Encoding: base64\n"
  "\n"
  "UEsDBAoAAAAAAA==\n"
  "--b\n"
  "Content-Type: image/png\n"
  "Content-Disposition: attachment\n"
  "\n"
  "png bytes\n"
  "--b--\n";

TEST_F(attachments_raw_test, attachments_table_lists_the_parts_in_order)
{
  message_t message(two_attachments);
  html::generator_t generator;
  // Attachments are asked for after the text, so run returns them as parts of their own for the
  // table.
  generator.attachments_location = html::attachments_location_t::last;
  auto const parts = generator.run(*message);
  mime::parts_t attachments;
  for(auto const& part : parts)
    if(part->type == html::type_t::attachments)
      attachments.push_back(part);
  ASSERT_EQ(attachments.size(), 2u);
  // An attachment part from run has no HTML yet; it only stands for its row until the table is
  // made.
  EXPECT_TRUE(attachments[0]->html.empty());

  std::string const html = generator.generate_attachments_html(attachments);
  // Making the table leaves the generator as it was: no parts left over and the nesting level back
  // at zero, so it can be used again.
  EXPECT_TRUE(generator.parts.empty());
  EXPECT_EQ(generator.level, 0u);
  // The ids 3 and 4 follow the order of the parts in the message, and the rows must keep that
  // order.
  auto const first = html.find("unique_id=\"3\""), second = html.find("unique_id=\"4\"");
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(first, second);
  // The name comes out escaped behind a paperclip, which is the four UTF-8 bytes F0 9F 93 8E. The
  // 16 base64 characters with two of padding give 4 * 3 - 2 = 10 bytes, so the size is not that of
  // the encoded text.
  EXPECT_THAT(html, HasSubstr(
    "\t\t<table class=\"attachments\">\n"
    "\t\t\t<tr class=\"bodypart\" unique_id=\"3\" type=\"application\" subtype=\"zip\" disposition=\"attachment\">\n"
    "\t\t\t\t<td class=\"filename\">\xF0\x9F\x93\x8E a&lt;b&gt;.zip</td>\n"
    // The decoded size of the base64 body.
    "\t\t\t\t<td class=\"size\">10 bytes</td>\n"
    "\t\t\t</tr>\n"));
  // A part without a file name is labelled with its content type instead.
  EXPECT_THAT(html, HasSubstr("<td class=\"filename\">\xF0\x9F\x93\x8E Attachment (image/png)</td>"));
  // The message has a subject, but the table is made from the attachment parts alone and so gets
  // the fallback title.
  EXPECT_THAT(html, HasSubstr("<title>No subject</title>"));
  // With no attachments there is no empty table or frame, just an empty string.
  EXPECT_EQ(generator.generate_attachments_html({ }), "");
}

TEST_F(attachments_raw_test, attachment_names_lose_their_reordering_controls)
{
  // A right-to-left override in a sender's file name drew "invoice<RLO>fdp.exe"
  // as "invoiceexe.pdf", hiding the ending that says what opening it does.
  struct { char const* filename; char const* shown; } const cases[] = {
    { "invoice%E2%80%AEfdp.exe", "invoicefdp.exe" },                        // override
    { "a%E2%80%AAb%E2%80%ABc%E2%80%ACd%E2%80%ADe.txt", "abcde.txt" },       // embeddings, pop, override
    { "%E2%81%A6x%E2%81%A7y%E2%81%A8z%E2%81%A9.txt", "xyz.txt" },           // isolates
    { "%D7%A9%D7%9C%D7%95%D7%9D.txt", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.txt" }, // right-to-left letters stay
  };
  for(auto const& c : cases)
  {
    // The name is percent-encoded in the extended parameter form, which keeps the header ASCII:
    // %E2%80%AE, for instance, is the UTF-8 form of U+202E, the right-to-left override.
    message_t message(std::string("Subject: Files\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
      "Content-Type: text/plain\n\nSee attached.\n--b\nContent-Type: application/octet-stream\n"
      "Content-Disposition: attachment; filename*=UTF-8''") + c.filename + "\n\nAAAA\n--b--\n");
    html::generator_t generator;
    auto const parts = generator.run(*message);
    mime::parts_t attachments;
    for(auto const& part : parts)
      if(part->type == html::type_t::attachments)
        attachments.push_back(part);
    ASSERT_EQ(attachments.size(), 1u) << c.filename;
    // The paperclip before the name and the closing tag after it pin down the whole cell, so a
    // control character left at either end fails as well as one in the middle.
    EXPECT_THAT(generator.generate_attachments_html(attachments), HasSubstr(std::string("\xF0\x9F\x93\x8E ") + c.shown + "</td>")) << c.filename;
  }
}

TEST_F(attachments_raw_test, raw_source_is_plain_text_with_long_base64_shortened)
{
  // Forty lines of base64, long enough that shortening them outweighs everything else in the
  // message.
  std::string encoded;
  for(int i = 0; i < 40; ++i)
    encoded += "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB\n";
  message_t message(
    "Subject: <b>Raw</b> & more\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\n"
    "\n"
    "--b\n"
    "Content-Type: text/html\n"
    "\n"
    "<script>alert(1)</script>\n"
    "--b\n"
    "Content-Type: application/octet-stream\n"
    "Content-Transfer-Encoding: base64\n"
    "\n" +
    encoded + "--b--\n");
  html::generator_t generator;
  generator.raw_source = true;
  auto const parts = generator.run(*message);
  // The raw view is one part for the whole message, not one for each body part.
  ASSERT_EQ(parts.size(), 1u);
  mime::part_t const& raw = *parts[0];
  EXPECT_EQ(raw.type, html::type_t::raw);
  EXPECT_TRUE(raw.plain_text);
  EXPECT_TRUE(raw.complete);
  // Plain text as it stands: nothing escaped, no frame.
  EXPECT_EQ(raw.html.rfind("Subject: <b>Raw</b> & more\n", 0), 0u);
  EXPECT_THAT(raw.html, HasSubstr("<script>alert(1)</script>\n"));
  EXPECT_THAT(raw.html, Not(HasSubstr("<!DOCTYPE")));
  EXPECT_THAT(raw.html, HasSubstr("skipped"));
  // The output holds the headers and the HTML part too, so it can be smaller than the base64 text
  // alone only if that text was cut.
  EXPECT_LT(raw.html.size(), encoded.size());

  // Regenerating the body in raw mode gives the raw source too.
  auto const again = generator.regenerate_html(*message, html::type_t::body);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->html, raw.html);
}

TEST_F(attachments_raw_test, raw_source_of_a_draft_is_generated_from_its_state)
{
  message_t message("Subject: Old\nContent-Type: text/plain\n\nBody\n");
  message->edit_mode = true;
  // The new subject exists only in the state of the message, while the text it was parsed from
  // still says "Old". In edit mode the raw view has to be written from the state.
  message->set_header("subject", "New");
  html::generator_t generator;
  generator.raw_source = true;
  auto const parts = generator.run(*message);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_THAT(parts[0]->html, HasSubstr("Subject: New\n"));
  EXPECT_THAT(parts[0]->html, Not(HasSubstr("Old")));
}

TEST_F(attachments_raw_test, raw_source_in_latin1_is_shown_as_utf8)
{
  // E9 and EF are single Latin-1 letters but begin longer sequences in UTF-8, so these bytes
  // copied unchanged would make the output invalid.
  message_t message("Subject: caf\xE9\nContent-Type: text/plain; charset=iso-8859-1\n\nna\xEFve\n");
  html::generator_t generator;
  generator.raw_source = true;
  auto const parts = generator.run(*message);
  ASSERT_EQ(parts.size(), 1u);
  // Whatever the converter makes of the stray byte, a text view gets UTF-8.
  std::string const& text = parts[0]->html;
  EXPECT_TRUE(utf8::is_valid(text.data(), text.data() + text.size()));
  // The comparison stops at "na" because the next byte is the one whose conversion is left open.
  EXPECT_THAT(text, HasSubstr("Content-Type: text/plain; charset=iso-8859-1\n\nna"));
}

TEST_F(attachments_raw_test, raw_layout_escapes_markup)
{
  std::string const text = "a <b> & \"c\"";
  std::string out;
  html::generator_t::raw_to_html(text.data(), text.data() + text.size(), out);
  // Quotes stay as they are: the text lands between tags, never inside an attribute, so only the
  // angle brackets and the ampersand need escaping.
  EXPECT_EQ(out, "<pre class=\"raw\">\n<code>a &lt;b&gt; &amp; \"c\"</code></pre>\n");
}

TEST_F(attachments_raw_test, embedded_message_of_another_kind_is_shown_in_the_raw_layout)
{
  message_t message(
    "Subject: Partial\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\n"
    "\n"
    "--b\n"
    "Content-Type: message/external-body; access-type=URL\n"
    "\n"
    "Content-Type: text/plain\n"
    "\n"
    "<tag>\n"
    "--b--\n");
  html::generator_t generator;
  auto const parts = generator.run(*message);
  auto const raw = std::find_if(parts.begin(), parts.end(), [](auto const& part) { return part->type == html::type_t::raw; });
  ASSERT_NE(raw, parts.end());
  // The multipart is 1 and its only child is 2.
  EXPECT_EQ((*raw)->id, 2);
  // Unlike the part made with raw_source, this one is HTML: the source sits escaped in a frame, so
  // it must not be shown as plain text.
  EXPECT_FALSE((*raw)->plain_text);
  EXPECT_THAT((*raw)->html, HasSubstr("<pre class=\"raw\">\n<code>"));
  EXPECT_THAT((*raw)->html, HasSubstr("&lt;tag&gt;"));
  EXPECT_THAT((*raw)->html, Not(HasSubstr("<tag>")));
}

} // namespace
