// Reading stored messages for replies, forwards and bundle commands.
#include "generation_fixture.h"
#include "message_fixtures.h"
#include "stripping_reference.h"

#include <composition/text_parts.h>

#include <VezMIME/body_part.h>
#include <VezMIME/canonical_text.h>
#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <test_support/test_data.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using composition::body_data_t;
using composition::get_text_body_parts;
using namespace composition_test;

// Reads with no selection of parts by the caller: the fourth argument stays null, and the last is
// false so that text is read. A test that wants only the attachments calls get_text_body_parts
// itself and passes true.
body_data_t read(std::string const& purpose, body_part_t& message, reply::options options = 0)
{
  body_data_t data;
  get_text_body_parts(purpose, message, options, nullptr, data, false);
  return data;
}

// Keeps the order of the parts, so comparing with an expected list also checks the order in which
// attachments were collected.
std::vector<std::string> types_of(std::vector<body_part_t*> const& parts)
{
  std::vector<std::string> types;
  for(body_part_t* part : parts)
    types.push_back(part->mime_type());
  return types;
}

TEST(text_parts, plain_text_and_its_markup)
{
  auto const plain = parse(kPlain);
  body_data_t const data = read("email.reply", *plain);
  EXPECT_EQ(data.text, "Hello Bob,\n\nthe plans are ready.\n");
  // Plain text without a markup language still leaves an entry, no_header_value, in the set. That
  // differs from an empty set, which the multipart/alternative tests expect.
  EXPECT_EQ(data.markups, std::set<std::string>{ no_header_value });

  auto const markdown = parse(kMarkdown);
  body_data_t const notes = read("email.reply", *markdown);
  EXPECT_EQ(notes.text, "Some *notes*\n");
  EXPECT_EQ(notes.markups, std::set<std::string>{ "markdown" });
}

// Without kEmbedHTML, HTML is converted into the text itself: the markup is recorded as markdown
// and no segment is made.
TEST(text_parts, html_becomes_markdown)
{
  auto const html = parse(kHtml);
  body_data_t const data = read("email.reply", *html);
  EXPECT_THAT(data.text, testing::HasSubstr("Numbers"));
  EXPECT_THAT(data.text, testing::Not(testing::HasSubstr("<table")));
  EXPECT_EQ(data.markups, std::set<std::string>{ "markdown" });
  EXPECT_TRUE(data.segments.empty());
}

TEST(text_parts, alternative_reads_the_plain_text_unless_embedding)
{
  auto const message = parse(kAlternative);
  body_data_t const plain = read("email.reply", *message);
  EXPECT_EQ(plain.text, "Plain words\nsecond line");
  EXPECT_TRUE(plain.markups.empty());
  EXPECT_TRUE(plain.segments.empty());

  // When embedding, the text holds only the segment's 36-character uuid and a line feed, standing
  // in for the content. The segment carries both the HTML and its markdown reading.
  body_data_t const embedded = read("email.reply", *message, reply::kEmbedHTML | reply::kQuoteEmbeddedText);
  ASSERT_EQ(embedded.segments.size(), 1u);
  auto const& segment = *embedded.segments[0];
  EXPECT_EQ(segment.uuid.size(), 36u);
  EXPECT_EQ(embedded.text, segment.uuid + "\n");
  EXPECT_THAT(segment.html, testing::HasSubstr("<table>"));
  // With kQuoteEmbeddedText the first line gets no prefix, later lines get "> ", and a line feed
  // ends the text. Without the option, the words stay as the plain alternative has them.
  EXPECT_EQ(segment.markdown, "Plain words\n> second line\n");
  EXPECT_TRUE(segment.renders_as_markdown);
  EXPECT_EQ(segment.location, 0u);
  EXPECT_TRUE(embedded.embedded_markdown.empty());

  body_data_t const unquoted = read("email.reply", *message, reply::kEmbedHTML);
  ASSERT_EQ(unquoted.segments.size(), 1u);
  EXPECT_EQ(unquoted.segments[0]->markdown, "Plain words\nsecond line");
}

// A plain alternative of nothing but blanks and line feeds counts as missing. The HTML is then
// read as plain words: the italics leave no asterisks, and a line feed comes first.
TEST(text_parts, blank_plain_alternative_falls_back_to_the_html)
{
  auto const message = parse(alternative(" \n\n", "<html><body><p>Only <i>here</i></p></body></html>\n"));
  body_data_t const data = read("email.reply", *message);
  EXPECT_EQ(data.text, "\nOnly here");
  // What the private reading of the alternative met stays private.
  EXPECT_TRUE(data.markups.empty());
}

TEST(text_parts, forwards_collect_attachments_replies_do_not)
{
  auto const message = parse(kMixed);
  body_data_t const forward = read("email.forward", *message);
  EXPECT_EQ(forward.text, "See the files.");
  EXPECT_EQ(types_of(forward.parts), (std::vector<std::string>{ "image/png", "application/pdf", "text/plain" }));

  body_data_t const reply = read("email.reply", *message);
  EXPECT_EQ(reply.text, "See the files.");
  EXPECT_TRUE(reply.parts.empty());

  // The last argument set to true leaves the text empty but still collects the three attachments a
  // forward needs.
  body_data_t skipped;
  get_text_body_parts("email.forward", *message, 0, nullptr, skipped, true);
  EXPECT_EQ(skipped.text, "");
  EXPECT_EQ(skipped.parts.size(), 3u);
}

// A part whose Content-Type is no type/subtype pair ("foo", "text") is
// text, as MIME reads it: answered and forwarded as the text it is, never
// attached as a nameless file.
TEST(text_parts, a_content_type_without_a_subtype_reads_as_text)
{
  std::string const raw = path::content(ks::test::source_path("Frameworks/VezMIME/tests/data/mime/content_type_without_slash.eml"));
  // Stops here if the data file gave nothing, since the later checks would then fail for a reason
  // that has nothing to do with content types.
  ASSERT_FALSE(raw.empty());
  auto const message = parse(raw);
  std::string const text = "Hello Bob,\nthe minutes are below.";
  std::string const second = "A second text part with half a type.";
  body_data_t const reply = read("email.reply", *message);
  EXPECT_THAT(reply.text, testing::HasSubstr(text));
  EXPECT_THAT(reply.text, testing::HasSubstr(second));

  body_data_t const forward = read("email.forward", *message);
  EXPECT_THAT(forward.text, testing::HasSubstr(text));
  EXPECT_EQ(types_of(forward.parts), (std::vector<std::string>{ "application/pdf" }));
}

// The related parts are collected only when HTML is embedded, because the embedded HTML keeps its
// "cid:" references and needs the parts they name. The plain reading has no use for them.
TEST(text_parts, related_parts_are_kept_for_embedded_html)
{
  auto const message = parse(kRelated);
  body_data_t const plain = read("email.reply", *message);
  EXPECT_TRUE(plain.related_parts.empty());
  EXPECT_THAT(plain.text, testing::HasSubstr("Look"));

  body_data_t const embedded = read("email.reply", *message, reply::kEmbedHTML);
  EXPECT_EQ(embedded.related_parts.size(), 3u);
  ASSERT_EQ(embedded.segments.size(), 1u);
  EXPECT_THAT(embedded.segments[0]->html, testing::HasSubstr("cid:dot@example.org"));
  EXPECT_EQ(embedded.markups, std::set<std::string>{ "markdown" });
}

TEST(text_parts, signed_and_encrypted_messages)
{
  auto const smime_signed = parse(kSmimeSigned);
  EXPECT_EQ(read("email.reply", *smime_signed).text, "Signed words");

  auto const enveloped = parse(kSmimeEnveloped);
  // Enveloped content that has not been decrypted gives no text, and a forward does not attach the
  // envelope either.
  EXPECT_EQ(read("email.reply", *enveloped).text, "");
  EXPECT_TRUE(read("email.forward", *enveloped).parts.empty());

  auto const encrypted = parse(kPgpEncrypted);
  EXPECT_EQ(read("email.reply", *encrypted).text, "");
  // The decrypted content is put under the second subpart, the one with the encrypted data. The
  // same message is then read again, so an empty result from the first reading must not stick.
  decrypt_into(encrypted->subpart(1), "Content-Type: text/plain; charset=utf-8\n\nDecrypted words\n");
  EXPECT_EQ(read("email.reply", *encrypted).text, "Decrypted words\n");
}

TEST(text_parts, mixed_with_an_openpgp_control_part_reads_as_encrypted)
{
  auto const message = parse(kHeaders +
    "Subject: Secret\n"
    "Content-Type: multipart/mixed; boundary=\"m\"\n"
    "\n"
    "--m\n"
    "Content-Type: text/plain\n"
    "\n"
    "\n"
    "--m\n"
    "Content-Type: application/pgp-encrypted\n"
    "\n"
    "Version: 1\n"
    "--m\n"
    "Content-Type: application/octet-stream\n"
    "\n"
    "-----BEGIN PGP MESSAGE-----\n"
    "-----END PGP MESSAGE-----\n"
    "--m--\n");
  // The encrypted data is at index 2 here, because an empty text part comes before the control
  // part. The exact match on "Inside\n" shows that neither that part nor "Version: 1" gets into
  // the text.
  decrypt_into(message->subpart(2), "Content-Type: text/plain; charset=utf-8\n\nInside\n");
  EXPECT_EQ(read("email.reply", *message).text, "Inside\n");
}

TEST(text_parts, inline_signed_text_loses_its_armour_for_replies)
{
  auto const message = parse(kHeaders +
    "Subject: Clear\n"
    "Content-Type: text/plain\n"
    "\n"
    "-----BEGIN PGP SIGNED MESSAGE-----\n"
    "Hash: SHA256\n"
    "\n"
    "Signed line\n"
    "-----BEGIN PGP SIGNATURE-----\n"
    "iQEzBAEBCAAdFiEE\n"
    "-----END PGP SIGNATURE-----\n");
  // A reply loses the armour lines, the "Hash:" line and the signature, leaving the signed line
  // and two line feeds. A forward keeps the armour as it was sent.
  EXPECT_EQ(read("email.reply", *message).text, "Signed line\n\n");
  EXPECT_THAT(read("email.forward", *message).text, testing::HasSubstr("BEGIN PGP SIGNATURE"));
}

// A plain draft's pre-send entries (or any others) do not make its text
// armour to strip.
TEST(text_parts, entries_do_not_make_plain_text_armoured)
{
  auto const message = parse(kHeaders + "Subject: Plain\nContent-Type: text/plain\n\nFirst line\nSecond line\n");
  message->set_details(details::send_verification, { { { "description", "Send later" }, { "#priority", "info" } } });
  EXPECT_EQ(read("email.reply", *message).text, "First line\nSecond line\n");
  EXPECT_EQ(read("command.canonical", *message).text, "First line\nSecond line\n");
}

// The text of a message's parts is joined as it stands and made canonical
// as a whole, also where a stripping rule takes out a match that begins in
// the text of a part before (here it leaves a quote prefix in two pieces).
TEST(text_parts, parts_joined_and_stripped_read_as_one_canonical_text)
{
  // The line feed before a boundary belongs to the boundary, so parts join without one. The second
  // part's last ">" meets "> > three" and gives ">> > three", which reads as ">>> three" in
  // canonical form.
  auto const message = parse(kHeaders + "Subject: Parts\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
    "--b\n\n> QQQQ ZA\n--b\n\nP> two and more words  \n>\n--b\n\n> > three\n--b--\n");
  EXPECT_EQ(read("email.reply", *message).text, "> QQQQ ZAP> two and more words\n>>> three");
  // The match "QQQQ ZAP" has its last letter in the second part. Erasing it leaves "> > two and
  // more words", which only becomes ">> two and more words" because the text is made canonical
  // after the stripping.
  generation_test::defaults_t const rules({ { "KsPlainTextStrippingRegexps", plist::array_t{ "QQQQ ZAP" } } });
  EXPECT_EQ(read("email.reply", *message).text, ">> two and more words\n>>> three");
}

// Part by part, the rules search only where a match may have come about;
// the text must be the one of the rules applied to the whole text after
// every part, and the whole made canonical again, on messages of random
// parts and random rules (some of them read across lines or see the end).
TEST(text_parts, stripping_part_by_part_reads_as_stripping_the_whole_text)
{
  // Blanks only before quote markers: a quoted line whose text begins with
  // blanks loses one each time it is read, so it would read differently
  // however the rules searched.
  char const* const pieces[] = { "a", "b", "ab", "ba", ">", " >", "\r\n", "\n", "\n\n", "QQ", "qq", "x", "\xE2\x80\xA8" };
  // Some rules can match nothing at all. On "ax", "x*" matches empty at the start and would erase
  // nothing, so the reference ends that rule there and the x stays; the stripper has to stop at
  // the same point.
  char const* const rule_pool[] = {
    "ab", "a+", "^>", "b$", "(?i)QQ", "a >", "^$", "b(?=a)", "(?<=a)b", "[ab]{2,}", "\\bab\\b", "x*", "^ *> ?a$",
    "(?x) a \\  b", "[[:alpha:]]x", "(?<n>a)\\k<n>", "a\\sb", "\\n\\n", "(?m)a.b", "b\\z", "a\\Z", "[^a]b", "\\Ab",
    "(?:b|\\n)a", "[\\x00-\\x7f]x", "x", "q", "(?<!a)b", "(?<![a-z])Q", "QQab", "a>\\>b",
  };
  // The fixed seed lets a failing trial be run again by its number. The standard fixes the
  // generator's numbers but not how the distribution uses them, so another standard library may
  // build other messages.
  std::mt19937 random(20270101);
  // Gives an index from 0 to count - 1. The count must not be 0, as the subtraction would wrap
  // round to the largest size.
  auto const pick = [&random](std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); };
  for(int trial = 0; trial < 3000; ++trial)
  {
    plist::array_t rules;
    std::string listed;
    // Draws one to three rules; the count is drawn once, when the loop starts. The same rule may
    // come up twice.
    for(std::size_t count = 1 + pick(3); count != 0; --count)
    {
      // The element has to be a std::string: the reference skips elements of other types, and the
      // std::get below would throw.
      rules.push_back(std::string(rule_pool[pick(std::size(rule_pool))]));
      listed += std::string(" ") + std::get<std::string>(rules.back());
    }
    std::string source = kHeaders + "Subject: Parts\nContent-Type: multipart/mixed; boundary=\"b\"\n\n";
    // One to twelve parts, each of none to fifteen pieces, so empty parts are covered too.
    for(std::size_t parts = 1 + pick(12); parts != 0; --parts)
    {
      // The empty line right after the boundary ends a header with no fields, which makes the part
      // text/plain by default.
      source += "--b\n\n";
      for(std::size_t count = pick(16); count != 0; --count)
        source += pieces[pick(std::size(pieces))];
      // This line feed belongs to the next boundary, not to the part, so a part ends exactly with
      // its last piece and a match can run on into the next one.
      source += "\n";
    }
    auto const message = parse(source + "--b--\n");
    generation_test::defaults_t const pinned({ { "KsPlainTextStrippingRegexps", rules } });

    std::string expected;
    for(auto& part : message->subparts)
    {
      part.decode_body();
      // A part without canonical text gives null, which must not reach append.
      if(char const* const first = part.canonical_begin())
        expected.append(first, part.canonical_end());
      // Stripping has to follow each part, not just the last. With the rule "b\z" and the parts
      // "ab" and "a", the b goes while it is still at the end and the result is "aa"; stripping
      // once at the end would leave "aba".
      strip_plain_text_from_the_start(expected);
      expected = canonicalize_plain_text(expected);
    }
    // The first trial that differs ends the test, and the output carries the rules and the whole
    // message needed to repeat it.
    ASSERT_EQ(read("email.reply", *message).text, expected) << "trial " << trial << ", rules" << listed << ", message:\n"
      << source;
  }
}

TEST(text_parts, unknown_multipart_subtypes_read_as_mixed)
{
  auto const report = parse(kReport);
  // Made before the read, since the warning about the subtype is written while the parts are being
  // read.
  ks::test::stderr_capture_t const capture;
  body_data_t const data = read("email.forward", *report);
  EXPECT_EQ(data.text, "Your message could not be delivered.");
  EXPECT_EQ(types_of(data.parts), (std::vector<std::string>{ "message/delivery-status", "text/rfc822-headers" }));
  EXPECT_THAT(capture.text(), testing::HasSubstr("Warning: Treating unknown multipart subtype as mixed (report)"));
}

TEST(text_parts, a_digest_is_forwarded_and_answered_as_its_messages)
{
  // Read as text, the digest's messages were forwarded as one quoted lump of
  // header lines and bodies, and none of them could be answered on its own.
  auto const digest = parse(
    "From: List <list@example.org>\nSubject: Digest 7\nMIME-Version: 1.0\n"
    "Content-Type: multipart/digest; boundary=d\n\n"
    "--d\n\nFrom: Ann <ann@example.org>\nSubject: First\n\nBody one\n"
    "--d\n\nFrom: Bob <bob@example.org>\nSubject: Second\n\nBody two\n"
    "--d--\n");
  ks::test::stderr_capture_t const capture;
  body_data_t const forward = read("email.forward", *digest);
  EXPECT_EQ(forward.text, "");
  EXPECT_EQ(types_of(forward.parts), (std::vector<std::string>{ "message/rfc822", "message/rfc822" }));

  // The counts are asserted before the subparts are reached by index. Each digest entry is a
  // message/rfc822 part whose single subpart is the enclosed message, so subpart(1).subpart(0) is
  // the second message.
  ASSERT_EQ(digest->num_subparts(), 2u);
  ASSERT_EQ(digest->subpart(1).num_subparts(), 1u);
  body_data_t const reply = read("email.reply", digest->subpart(1).subpart(0));
  EXPECT_EQ(reply.text, "Body two");
}

// One row of settings, selection and purpose, with the text and the number of attachments expected
// from them.
struct selection_case_t {
  char const* name;
  bool use_selection;
  bool no_text_by_default;
  bool selected;
  std::string purpose;
  reply::options options;
  std::string text;
  std::size_t parts;
};

TEST(text_parts, selection_decides_what_is_read)
{
  // A selection replaces the text but not the attachments of a forward, and gains a line feed at
  // its end. The setting for no text by default works only with selections turned on, and empties
  // replies but not forwards. kIgnoreSelection overrides both settings.
  selection_case_t const cases[] = {
    { "defaults off", false, false, true, "email.reply", 0, "See the files.", 0 },
    { "reply gets the selection", true, false, true, "email.reply", 0, "the files\n", 0 },
    { "forward gets selection and attachments", true, false, true, "email.forward", 0, "the files\n", 3 },
    { "command gets the selection", true, false, true, "command.canonical", 0, "the files\n", 0 },
    { "no selection: whole message", true, false, false, "email.reply", 0, "See the files.", 0 },
    { "no text by default: reply empty", true, true, false, "email.reply", 0, "", 0 },
    { "no text by default: forward whole", true, true, false, "email.forward", 0, "See the files.", 3 },
    { "no text by default needs selections on", false, true, false, "email.reply", 0, "See the files.", 0 },
    { "ignoring the selection", true, true, true, "email.reply", reply::kIgnoreSelection, "See the files.", 0 },
  };
  for(auto const& c : cases)
  {
    generation_test::defaults_t const settings({ { "KsUseSelectedTextForReplies", c.use_selection },
                                                 { "KsNoTextForRepliesByDefault", c.no_text_by_default } });
    // Parsed anew for each row, because the selection is set on the message itself and would carry
    // over into the next row.
    auto const message = parse(kMixed);
    if(c.selected)
      message->selected_text = "the files";
    body_data_t const data = read(c.purpose, *message, c.options);
    EXPECT_EQ(data.text, c.text) << c.name;
    EXPECT_EQ(data.parts.size(), c.parts) << c.name;
  }
}

TEST(text_parts, markup_language_of_the_answered_messages)
{
  generation_test::defaults_t const settings({ { "KsUseSelectedTextForReplies", true } });
  auto const none = parse(kHtml);
  auto const both = parse(kHtml);
  both->selected_html = "<b>x</b>";
  both->selected_text = "x";
  // One message has no selection and the other has its selection as both HTML and plain text;
  // together they still give markdown.
  EXPECT_EQ(composition::markup_language({ none.get(), both.get() }, nullptr), "markdown");

  auto const html_only = parse(kHtml);
  // With only an HTML selection and no plain text beside it, the language of an HTML message is
  // "unknown".
  html_only->selected_html = "<b>bold</b> words";
  EXPECT_EQ(composition::markup_language({ html_only.get() }, nullptr), "unknown");

  auto const escaped = parse(kHtml);
  // The string holds a single backslash before the asterisk. That markdown escape is enough to
  // turn the answer from "unknown" to "markdown", though only selected_html is set.
  escaped->selected_html = "2 \\* 3";
  EXPECT_EQ(composition::markup_language({ escaped.get() }, nullptr), "markdown");

  auto const markdown = parse(kMarkdown);
  // A message that is itself markdown stays markdown, even with the kind of HTML selection that
  // made the HTML message "unknown".
  markdown->selected_html = "<b>bold</b> words";
  EXPECT_EQ(composition::markup_language({ markdown.get() }, nullptr), "markdown");
}

} // namespace
