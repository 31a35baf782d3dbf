// Type and header questions to body parts: types, file names, delivery and
// resent addresses, guessed charsets, markup and the structure of composed
// messages, related parts, and header values for format strings.
#include "part_helpers.h"

#include <VezMIME/body_part.h>
#include <VezMIME/body_part_values.h>
#include <VezMIME/header_format_string.h>
#include <VezMIME/part_queries.h>
#include <foundation/distortion.h>
#include <foundation/no_header_value.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ks::test::message;

// Each row holds a complete header block, and the one body is shared by them all. The rows fix
// that the type is compared without regard to case and handed out in lower case (TEXT/HTML gives
// text/html), that its parameters are cut off, and that a message without a Content-Type counts as
// text/plain.
TEST(PartQueries, Types)
{
  struct case_t {
    std::string headers;
    std::string mime_type;
    bool text, html, plain, message;
    std::string markup;
  };
  // markup() answers with this sentinel when the Content-Type has no markup parameter. Where there
  // is one, its value comes back in lower case, so Markdown is expected as "markdown".
  std::string const none = no_header_value;
  case_t const cases[] = {
    { "Subject: no type\n", "text/plain", true, false, true, false, none },
    { "Content-Type: TEXT/HTML; charset=utf-8\n", "text/html", true, true, false, false, none },
    { "Content-Type: text/plain; markup=Markdown\n", "text/plain", true, false, true, false, "markdown" },
    { "Content-Type: Message/RFC822\n", "message/rfc822", false, false, false, true, none },
    { "Content-Type: image/png\n", "image/png", false, false, false, false, none },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.headers);
    // The headers already end in a line feed, so the one before "body" makes the empty line that
    // closes the header block. A row without its final line feed would run its last field into the
    // body.
    auto const part = message(c.headers + "\nbody\n");
    EXPECT_EQ(part->mime_type(), c.mime_type);
    EXPECT_EQ(part->is_text(), c.text);
    EXPECT_EQ(part->is_html(), c.html);
    EXPECT_EQ(part->is_plain(), c.plain);
    EXPECT_EQ(part->is_message(), c.message);
    EXPECT_EQ(part->markup(), c.markup);
  }
}

// Every row is asked for its name twice. Without the fallback the answer is only what the
// disposition or the type's name parameter gives; with it, a missing extension is added from the
// type, and a missing name comes from the description or becomes "Attachment". The row "report" of
// type application/pdf thus gives "report" and then "report.pdf".
TEST(PartQueries, FileNames)
{
  struct case_t {
    char const* name;
    std::string headers;
    std::string without_fallback;
    std::string with_fallback;
    // True only for names that had folders cut off. A bare "." or ".." gives no name but also no
    // warning, while "a/.." gives no name and does warn.
    bool warns;
  };
  case_t const cases[] = {
    { "climbing folders", "Content-Type: text/plain\nContent-Disposition: attachment; filename=\"../../etc/passwd\"\n", "passwd", "passwd.txt", true },
    { "the current folder", "Content-Type: text/plain\nContent-Disposition: attachment; filename=.\n", "", "Attachment.txt", false },
    { "the parent folder", "Content-Type: application/x-no-such-type\nContent-Disposition: attachment; filename=..\n", "", "Attachment.bin", false },
    { "a folder's parent", "Content-Type: application/zip\nContent-Disposition: attachment; filename=\"a/..\"\n", "", "Attachment.zip", true },
    { "no extension", "Content-Type: application/pdf\nContent-Disposition: attachment; filename=report\n", "report", "report.pdf", false },
    { "the type's name parameter", "Content-Type: image/png; name=\"chart.png\"\n", "chart.png", "chart.png", false },
    { "the disposition wins", "Content-Type: image/png; name=b.png\nContent-Disposition: inline; filename=a.png\n", "a.png", "a.png", false },
    { "the description only as fallback", "Content-Type: image/jpeg\nContent-Description: holiday\n", "", "holiday.jpg", false },
    { "encoded parameter", "Content-Type: text/plain\nContent-Disposition: attachment; filename*=utf-8''r%C3%A9sum%C3%A9.txt\n", "r\xC3\xA9sum\xC3\xA9.txt", "r\xC3\xA9sum\xC3\xA9.txt", false },
    { "nothing at all", "Subject: x\n", "", "Attachment.txt", false },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto const part = message(c.headers + "\nbody\n");
    // The capture begins after the message is built, so that only output of the two get_filename()
    // calls is examined.
    ks::test::stderr_capture_t capture;
    EXPECT_EQ(part->get_filename(false), c.without_fallback);
    EXPECT_EQ(part->get_filename(true), c.with_fallback);
    // find() gives 0 only if the captured text begins with the warning. When it is absent the
    // result is npos, the comparison is false, and that must equal the row's flag.
    EXPECT_EQ(capture.text().find("Warning: Changed filename due to suspicious path components (") == 0, c.warns) << capture.text();
  }
}

TEST(PartQueries, DeliveryAddressesInHeaderOrderDeliveredToLast)
{
  auto const part = message(
    "Delivered-To: first@example.org\n"
    "Received: from a by b for <rcv1@example.org>; Tue, 1 Jul 2003 10:52:37 +0200\n"
    "Received: from c by d; Tue, 1 Jul 2003 10:52:37 +0200\n"
    "X-Original-To: original@example.org\n"
    "Delivered-To: second@example.org\n"
    "Envelope-To: Envelope <envelope@example.org>\n"
    "X-Original-To: other@example.com\n"
    "Received: from e by f\n\tfor rcv2@example.org; Tue, 1 Jul 2003 10:52:37 +0200\n"
    "Subject: x\n\nbody\nReceived: from g by h for <in-body@example.org>\n");
  // Records what the predicate is offered, accepted or not, since the returned list can't show the
  // rejected values.
  std::vector<std::string> seen;
  std::vector<std::string> const addresses = part->get_delivery_headers([&](std::string const& address) {
    seen.push_back(address);
    return address.find("example.org") != std::string::npos;
  });
  EXPECT_EQ(addresses, (std::vector<std::string>{ "rcv1@example.org", "original@example.org", "envelope@example.org",
                                                   "rcv2@example.org", "first@example.org", "second@example.org" }));
  // The predicate decides about a Received without "for" too.
  EXPECT_THAT(seen, testing::Contains(no_header_value));
}

// A message can carry several blocks of Resent fields, the newest on top, and only the top block
// names the recipients of the current redirection. In the first message the Received line
// separates the two blocks.
TEST(PartQueries, ResentRecipientsOfTheTopmostBlock)
{
  auto const part = message(
    "Resent-From: forwarder@example.org\n"
    "Resent-Bcc: hidden@example.org\n"
    "Resent-To: one@example.org,\n two@example.org\n"
    "Resent-Cc: Copy <copy@example.org>\n"
    "Received: from a by b\n"
    "Resent-From: earlier@example.org\n"
    "Resent-To: earlier-to@example.org\n"
    "From: author@example.org\n\nbody\n");
  EXPECT_TRUE(part->is_resent());
  // The entry put in beforehand must survive: get_resent_recipients() appends to the vector. A
  // caller that uses the vector again has to clear it first, as is done further down.
  std::vector<std::string> recipients{ "kept" };
  part->get_resent_recipients(recipients);
  // The order is To, Cc, Bcc and not that of the fields, because Resent-Bcc stands above Resent-To
  // in the message. The folded Resent-To gives two entries, and the Cc entry keeps its display
  // name.
  EXPECT_EQ(recipients, (std::vector<std::string>{ "kept", "one@example.org", "two@example.org", "Copy <copy@example.org>", "hidden@example.org" }));

  // Redirected again without a trace field between: the earlier block's
  // recipients got the message then and are not asked again.
  auto const again = message(
    "Resent-From: me@example.org\n"
    "Resent-To: new@example.org\n"
    "Resent-From: earlier@example.org\n"
    "Resent-To: earlier-to@example.org\n"
    "Resent-Bcc: earlier-hidden@example.org\n"
    "From: author@example.org\n\nbody\n");
  recipients.clear();
  again->get_resent_recipients(recipients);
  EXPECT_EQ(recipients, std::vector<std::string>{ "new@example.org" });

  auto const plain = message("From: a@example.org\n\nbody\n");
  EXPECT_FALSE(plain->is_resent());
  recipients.clear();
  plain->get_resent_recipients(recipients);
  EXPECT_TRUE(recipients.empty());
}

// A part that declares a charset keeps it; one that doesn't asks its parents. The first subpart
// has only a bare text/plain, so the X-Mailer-Charset of the root decides, while the second stays
// with its own koi8-r.
TEST(PartQueries, GuessedCharsetClimbsToTheRoot)
{
  auto const root = message(
    "Content-Type: multipart/mixed; boundary=b\nX-Mailer-Charset: windows-1251\n\n"
    "--b\nContent-Type: text/plain\n\n\xCF\xF0\xE8\n"
    "--b\nContent-Type: text/plain; charset=koi8-r\n\nx\n--b--\n");
  EXPECT_EQ(root->subpart(0).get_guessed_charset(), "windows-1251");
  EXPECT_EQ(root->subpart(1).get_guessed_charset(), "koi8-r");
  std::string const expected = "\xD0\x9F\xD1\x80\xD0\xB8"; // the line feed before a boundary belongs to it
  // The guess also steers the conversion to UTF-8. The bytes CF F0 E8 are three Cyrillic letters
  // in windows-1251, and each becomes two bytes: D0 9F, D1 80 and D0 B8.
  EXPECT_EQ(std::string(root->subpart(0).canonical_begin(), root->subpart(0).canonical_end()), expected);

  auto const lone = message("Subject: x\n\nbody\n");
  EXPECT_EQ(lone->get_guessed_charset(), "");
}

TEST(PartQueries, UndeclaredTextIsGuessedFromItsOwnBodyToo)
{
  // Text that declares no charset but names it itself: a JIS body's escape
  // sequences, an HTML body's meta element. Read as ISO-8859-1 they were
  // shown as "$B..." runs and as accented Latin letters.
  std::string const jis = "\x1B$BF|K\\8l\x1B(B"; // 日本語
  // The same three characters as in the JIS text, in another encoding, which is why both rows
  // expect the same nine UTF-8 bytes.
  std::string const sjis = "\x93\xFA\x96\x7B\x8C\xEA"; // 日本語
  struct { char const* name; std::string text; std::string words; } const cases[] = {
    { "JIS without a charset", "Subject: x\n\n" + jis + "\n", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E" },
    { "HTML naming Shift_JIS in a meta element",
      "Content-Type: text/html\n\n<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\"></head><body>" + sjis + "</body></html>\n",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E" },
  };
  for(auto const& c : cases)
  {
    auto const part = message(c.text);
    std::string const canonical(part->canonical_begin(), part->canonical_end());
    // A search and not a comparison of the whole text, because the HTML row has its markup around
    // the words.
    EXPECT_NE(canonical.find(c.words), std::string::npos) << c.name << ": " << canonical;
  }
}

// A message as the composer writes it: Markdown text, the HTML made from it
// with its inline images, an attachment.
std::string const composed =
  "Content-Type: multipart/mixed; boundary=m\n\n"
  "--m\nContent-Type: multipart/alternative; boundary=a\nEmbedded-HTML: []\n\n"
  "--a\nContent-Type: text/plain; charset=utf-8; markup=markdown\n\n*Hello*\n"
  "--a\nContent-Type: multipart/related; boundary=r\n\n"
  "--r\nContent-Type: text/html\n\n<p><em>Hello</em><img src=\"cid:one@x\"><img src=\"cid:two@x\"></p>\n"
  "--r\nContent-Type: image/png\nContent-ID: <one@x>\n\nPNG1\n"
  "--r\nContent-Type: image/png\n\nno id\n"
  "--r\nContent-Type: image/png\nContent-ID: <two@x>\n\nPNG2\n"
  "--r--\n"
  "--a--\n"
  "--m\nContent-Type: text/html\nContent-Disposition: attachment; filename=page.html\n\n<p>page</p>\n"
  "--m--\n";

// In the composed message the root holds an alternative and an HTML attachment; the alternative
// holds the plain text and a related part, and that holds the HTML with three images. Questions
// put to the root must find their answer further down in this tree.
TEST(PartQueries, StructureOfComposedMessages)
{
  auto const root = message(composed);
  body_part_t& alternative = root->subpart(0);
  // The parameter belongs to the text/plain part two levels below. The root has none itself and
  // passes on what it finds there.
  EXPECT_EQ(root->markup(), "markdown");
  EXPECT_EQ(root->markup_alternative(), "html");
  EXPECT_EQ(alternative.markup_alternative(), "html");
  // The plain text is a leaf with nothing to choose between, so it gives the sentinel, although
  // its parent answers "html".
  EXPECT_EQ(alternative.subpart(0).markup_alternative(), no_header_value);
  EXPECT_TRUE(root->has_embedded_header());
  EXPECT_TRUE(root->has_generated_html());
  // Addresses are compared here and in the next check: the result must be the part in the tree
  // itself, since a copy with equal content would not do for a caller that goes on to change it.
  EXPECT_EQ(root->get_plain_text_body_part(), &alternative.subpart(0));
  EXPECT_EQ(root->first_multipart_alternative(), &alternative);
  EXPECT_EQ(root->subpart(1).first_multipart_alternative(), nullptr);

  auto const plain = message(
    "Content-Type: multipart/mixed; boundary=m\n\n"
    "--m\nContent-Type: text/html\n\n<p>x</p>\n"
    "--m\nContent-Type: multipart/alternative; boundary=a\nEmbedded-HTML: []\n\n"
    "--a\nContent-Type: text/plain\n\nx\n--a--\n"
    "--m\nContent-Type: message/rfc822\n\nContent-Type: text/html\n\n<p>inner</p>\n"
    "--m--\n");
  EXPECT_EQ(plain->markup(), no_header_value);
  EXPECT_EQ(plain->markup_alternative(), no_header_value);
  // There is a text/plain in this message, but inside the second child and behind an HTML part,
  // and it isn't reported as the plain text body. For the same message neither markup question
  // finds an answer.
  EXPECT_EQ(plain->get_plain_text_body_part(), nullptr);

  // The walk stops at the first text/plain: a later alternative's header is
  // not seen.
  auto const stops = message(
    "Content-Type: multipart/mixed; boundary=m\n\n"
    "--m\nContent-Type: text/plain\n\nx\n"
    "--m\nContent-Type: multipart/alternative; boundary=a\nEmbedded-HTML: []\n\n"
    "--a\nContent-Type: text/plain\n\nx\n--a--\n--m--\n");
  EXPECT_FALSE(stops->has_embedded_header());

  // An HTML attachment and HTML in an embedded message are not generated HTML.
  auto const attached = message(
    "Content-Type: multipart/mixed; boundary=m\n\n"
    "--m\nContent-Type: text/plain\n\nx\n"
    "--m\nContent-Type: text/html\nContent-Disposition: attachment\n\n<p>x</p>\n"
    "--m\nContent-Type: message/rfc822\n\nContent-Type: text/html\n\n<p>inner</p>\n"
    "--m--\n");
  EXPECT_FALSE(attached->has_generated_html());
}

// Asking a nested part for its related parts has an effect elsewhere: the call returns a reference
// to that part's own map, which stays empty, and enters the images in the map of the root. The
// keys are the Content-IDs without angle brackets, as the HTML names them after "cid:", so <one@x>
// is found under "one@x".
TEST(PartQueries, RelatedPartsOfAComposedHtmlBody)
{
  auto const root = message(composed);
  body_part_t& alternative = root->subpart(0);
  // Must be bound as a reference. With a plain auto the map would be copied and the address check
  // after it would fail.
  auto const& related = alternative.get_related_parts();
  EXPECT_EQ(&related, &alternative.related_parts);
  EXPECT_TRUE(related.empty()); // filled into the root's map
  // Each value is the whole source of the part, headers included. It ends at PNG1 because the line
  // feed before the boundary is not part of the body. The image without a Content-ID has no key
  // and is left out.
  EXPECT_EQ(root->related_parts, (std::map<std::string, std::string>{
    { "one@x", "Content-Type: image/png\nContent-ID: <one@x>\n\nPNG1" },
    { "two@x", "Content-Type: image/png\nContent-ID: <two@x>\n\nPNG2" },
  }));

  // Built afresh, since the map of the first root has already been filled by the call above.
  auto const other = message(composed);
  EXPECT_TRUE(other->get_related_parts().empty()); // multipart/mixed holds none itself
  EXPECT_EQ(other->subpart(0).get_related_parts().size(), 0u);
  // Two of the three images have a Content-ID. They arrive here through the call on the
  // alternative, although that call itself returns an empty map.
  EXPECT_EQ(other->related_parts.size(), 2u);

  // The nesting is turned round, with the related part outside and the alternative inside. The
  // image has a Content-ID here too, yet the map comes back empty.
  auto const related_alternative = message(
    "Content-Type: multipart/related; boundary=r\n\n"
    "--r\nContent-Type: multipart/alternative; boundary=a\n\n--a\n\nx\n--a--\n"
    "--r\nContent-Type: image/png\nContent-ID: <one@x>\n\nPNG1\n--r--\n");
  EXPECT_TRUE(related_alternative->get_related_parts().empty());
}

// Format strings read header values through one data source for each part, found by the part's id.
// A key is a path: the field name first, then optional steps into its value, so { to, split,
// address } takes each recipient of To and keeps the bare address.
TEST(PartQueries, HeaderValuesForFormatStrings)
{
  auto const root = message(
    "Content-Type: multipart/mixed; boundary=m\nTo: Ann <ann@example.org>, bob@example.org\n\n"
    "--m\nContent-Type: text/plain\nX-Tag: one\nX-Tag: two\n\nx\n--m--\n");
  body_part_t& text = root->subpart(0);
  // The ids are set by hand so that the lookups below can use fixed numbers.
  root->unique_id = 10;
  text.unique_id = 11;

  // The 10 is the header limit, which header_limit() gives back. That the root has the same number
  // as its id is of no importance.
  body_part_values_data_source_generator_t generator(*root, 10);
  EXPECT_EQ(generator.header_limit(), 10u);
  values_data_source_t& source = generator.get_for_id(11);
  // A second lookup must return the same object. The reference is still in use at the end of the
  // test, after further lookups for the other part.
  EXPECT_EQ(&generator.get_for_id(11), &source);
  EXPECT_EQ(source.get_values_for_key(field_path_t{ "x-tag" }), (std::vector<std::string>{ "one", "two" }));
  // The limit given to the generator does not reach the source of this subpart.
  EXPECT_EQ(source.header_limit, 0u);
  EXPECT_EQ(generator.get_for_id(10).get_values_for_key(field_path_t{ "to", "split", "address" }),
    (std::vector<std::string>{ "ann@example.org", "bob@example.org" }));
  // A field that doesn't occur gives an empty list, not one with the sentinel in it.
  EXPECT_TRUE(generator.get_for_id(10).get_values_for_key(field_path_t{ "cc" }).empty());

  // The text after ":-" is used when the name is empty. The X-Tag fields belong to the subpart, so
  // for the root the last variable expands to nothing and leaves "()".
  header_format_string_t const format("${to.name:-${to.address}} (${x-tag})");
  EXPECT_EQ(format.expand({}, generator.get_for_id(10)), "Ann ()");
  // The path prefix makes the expansion run over every recipient and join the results with ", ".
  // Ann has a display name; the second recipient has none and falls back to the address.
  EXPECT_EQ(header_format_string_t("${to.name:-${to.address}}").expand({ "to", "split" }, generator.get_for_id(10)), "Ann, bob@example.org");
  // Of several fields with this name a format string takes the first, while get_values_for_key()
  // above lists both.
  EXPECT_EQ(header_format_string_t("${x-tag}").expand({}, source), "one");

  // This switch is shared by the whole program. It is turned off again before the first assertion
  // that can leave the test, or the tests that follow would read distorted values too.
  distortion_singleton.set_enabled(true);
  std::vector<std::string> const distorted = source.get_values_for_key(field_path_t{ "x-tag" });
  distortion_singleton.set_enabled(false);
  // Distortion changes the values but not their number. The check has to stop the test on failure
  // because the next line reads element 0.
  ASSERT_EQ(distorted.size(), 2u);
  EXPECT_NE(distorted[0], "one");
}

// The suite name ends in DeathTest so that GoogleTest runs it ahead of the other suites. Each
// statement dies in a child process, and its error output must contain the given text.
TEST(PartQueriesDeathTest, UnknownIdStops)
{
  auto const root = message("Subject: x\n\nbody\n");
  body_part_values_data_source_generator_t generator(*root, 0);
  // The tree has a single part, so an id 100 below its own belongs to nobody.
  EXPECT_DEATH(generator.get_for_id(root->unique_id - 100), testing::HasSubstr("Fatal: "));
  EXPECT_DEATH(generator.get_for_id(-1), testing::HasSubstr("Fatal: "));
}

// The map holds "to" twice, and both values contribute, in their order: two addresses from the
// first and one from the second. The first step of the path selects the field, so the Cc address
// is ignored.
TEST(PartQueries, ParseHeaderBodies)
{
  header_map_t const headers{ { "to", "a@example.org, B <b@example.org>" }, { "to", "c@example.org" }, { "cc", "d@example.org" } };
  std::vector<std::string> out;
  parse_header_bodies(headers, field_path_t{ "to", "split", "address" }, out);
  EXPECT_EQ(out, (std::vector<std::string>{ "a@example.org", "b@example.org", "c@example.org" }));
}

} // namespace
