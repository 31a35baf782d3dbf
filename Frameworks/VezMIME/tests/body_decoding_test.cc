// Decoding bodies: transfer encodings and their repairs, multipart and
// embedded-message structure, the eager decoding of text parts, charset
// conversion and the transfer encoding of multiparts after edits.
#include "part_helpers.h"

#include <VezMIME/body_decode.h>
#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ks::test::message;

std::string decoded(body_part_t& part)
{
  part.decode_body();
  if(!part.decoded_body.empty())
    return std::string(part.decoded_body.begin(), part.decoded_body.end());
  return std::string(part.body_begin, part.body_end);
}

std::vector<std::string> descriptions(body_part_t const& part)
{
  std::vector<std::string> result;
  auto const it = part.details.find(details::decoding);
  if(it != part.details.end())
  {
    for(auto const& entry : it->second)
      result.push_back(entry.at("description"));
  }
  return result;
}

std::string leaf(std::string const& type, std::string const& encoding, std::string const& body)
{
  std::string text = "Content-Type: " + type + "\n";
  if(!encoding.empty())
    text += "Content-Transfer-Encoding: " + encoding + "\n";
  return text + "\n" + body;
}

TEST(BodyDecoding, TransferEncodingsOfLeaves)
{
  struct case_t {
    char const* name;
    std::string type;
    std::string encoding;
    std::string body;
    std::string decoded;
    std::vector<std::string> notes;
  };
  std::string const deprecated = "Deprecated Content-Transfer-Encoding (x-uuencode), but Kestrion can handle it.";
  case_t const cases[] = {
    { "no encoding", "text/plain", "", "caf=C3=A9\n", "caf=C3=A9\n", {} },
    { "7bit", "text/plain", "7bit", "line\n", "line\n", {} },
    { "binary", "application/pdf", "Binary", "%PDF\n", "%PDF\n", {} },
    { "quoted-printable", "text/plain; charset=utf-8", "Quoted-Printable", "caf=C3=A9 soft=\nbreak\n", "caf\xC3\xA9 softbreak\n", {} },
    { "quoted-printable, CR LF", "text/plain", "quoted-printable", "a=\r\nb\r\n", "ab\r\n", {} },
    { "quoted-printable binary", "application/octet-stream", "quoted-printable", "a\nb", "a\r\nb",
      { "Quoted-printable binary body part contains 1 unencoded linefeed(s) (LF). CR characters have been inserted." } },
    { "base64", "image/png", "base64", "AAEC\nAwQ=\n", std::string("\x00\x01\x02\x03\x04", 5), {} },
    { "base64, CR LF and blank lines", "image/png", "BASE64", "AAEC\r\nAwQ=\r\n\r\n", std::string("\x00\x01\x02\x03\x04", 5), {} },
    { "base64 and a second word", "text/plain", "base64 please", "aGk=\n", "hi", { "Encoding 'base64 please' contains multiple words (ignoring anything but the first word)" } },
    // A ";" ends the encoding's token as a blank does: what follows is no
    // part of it.
    { "quoted-printable and a parameter", "text/plain; charset=utf-8", "quoted-printable; foo", "caf=C3=A9\n", "caf\xC3\xA9\n",
      { "Encoding 'quoted-printable; foo' contains multiple words (ignoring anything but the first word)" } },
    { "base64 and a semicolon", "image/png", "base64;", "AAEC\n", std::string("\x00\x01\x02", 3),
      { "Encoding 'base64;' contains multiple words (ignoring anything but the first word)" } },
    { "the charset as encoding", "text/plain; charset=UTF-8", "utf-8", "=41\n", "=41\n",
      { "Encoding 'utf-8' is unknown, but seems to be the charset of the message (7bit encoding assumed instead)" } },
    { "unknown encoding", "text/plain", "x-gzip", "=41\n", "=41\n",
      { "Encoding 'x-gzip' is unknown. Now treated as application/octet-stream with a binary encoding" } },
    { "uuencode", "text/plain", "x-uuencode", "begin 644 a.txt\n#86)C\n`\nend\n", "abc", { deprecated } },
    { "empty base64", "image/png", "base64", "", "", {} },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto const part = message(leaf(c.type, c.encoding, c.body));
    EXPECT_EQ(decoded(*part), c.decoded);
    EXPECT_EQ(descriptions(*part), c.notes);
    EXPECT_TRUE(part->is_decoded);
    EXPECT_EQ(part->details.count(details::decoding), 1u);
    EXPECT_EQ(part->num_subparts(), 0u);
  }
}

TEST(BodyDecoding, SevenBitBodyIsCopiedAndNotesCarryTheirContext)
{
  auto const part = message(leaf("text/plain", "", "plain\n"));
  part->decode_body();
  EXPECT_EQ(std::string(part->decoded_body.begin(), part->decoded_body.end()), "plain\n");
  EXPECT_NE(part->decoded_body.data(), part->body_begin);
  EXPECT_TRUE(part->details.at(details::decoding).empty());

  auto const odd = message(leaf("Text/HTML", "x-what", "x"));
  odd->decode_body();
  auto const& entry = odd->details.at(details::decoding).at(0);
  EXPECT_EQ(entry.at("content-type"), "text/html");
  EXPECT_EQ(entry.at("content-transfer-encoding"), "x-what");
}

TEST(BodyDecoding, EncodingsOnMultipartsAndMessages)
{
  std::string const inner = "Subject: inner\n\nhello\n";
  std::string const base64_inner = "U3ViamVjdDogaW5uZXIKCmhlbGxvCg==\n";

  auto const root = message(leaf("multipart/mixed; boundary=b", "base64", "--b\n\nA\n--b--\n"));
  ASSERT_EQ(root->num_subparts(), 1u);
  EXPECT_EQ(descriptions(*root), (std::vector<std::string>{ "Encoding 'base64' not allowed for body parts of type 'multipart' (7bit assumed)" }));

  auto const embedded = message(
    "Content-Type: multipart/mixed; boundary=b\n\n"
    "--b\nContent-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n" + base64_inner + "--b--\n");
  body_part_t& rfc822 = embedded->subpart(0);
  ASSERT_EQ(rfc822.num_subparts(), 1u);
  EXPECT_EQ(descriptions(rfc822), (std::vector<std::string>{ "Encoding 'base64' not allowed for body parts of type 'message' (allowing it anyway)" }));
  EXPECT_EQ(rfc822.subpart(0).get_header("subject", ""), "inner");
  EXPECT_EQ(decoded(rfc822.subpart(0)), "hello\n");
  EXPECT_EQ(rfc822.subpart(0).headers.count("#date-received"), 0u);

  auto const root_message = message(leaf("message/rfc822", "quoted-printable", inner));
  ASSERT_EQ(root_message->num_subparts(), 1u);
  EXPECT_EQ(descriptions(*root_message), (std::vector<std::string>{ "Encoding 'quoted-printable' not allowed for body parts of type 'message' (7bit assumed)" }));

  auto const unknown = message(leaf("multipart/mixed; boundary=b", "x-zip", "--b\n\nA\n--b--\n"));
  EXPECT_EQ(unknown->num_subparts(), 1u);
  EXPECT_EQ(descriptions(*unknown), (std::vector<std::string>{ "Encoding 'x-zip' is unknown, but it's a 'multipart/mixed' (7bit encoding assumed instead)" }));

  // Only message/rfc822 is parsed as a message.
  for(char const* type : { "message/delivery-status", "message/partial", "message/global" })
  {
    SCOPED_TRACE(type);
    auto const other = message(leaf(type, "", inner));
    EXPECT_EQ(other->num_subparts(), 0u);
    EXPECT_EQ(decoded(*other), inner);
  }
}

TEST(BodyDecoding, MultipartStructure)
{
  auto const root = message(
    "Content-Type: multipart/signed; boundary=\"Frontier Line\"\n\n"
    "This is a preamble.\n"
    "--Frontier Line\nContent-Type: text/plain\n\nsigned\n"
    "--Frontier Line\nContent-Type: application/pgp-signature\n\nsig\n"
    "--Frontier Line--\n"
    "epilogue\n");
  ASSERT_EQ(root->num_subparts(), 2u);
  EXPECT_EQ(root->get_header("#mime-preamble", ""), "This is a preamble.");
  EXPECT_EQ(root->get_header("#mime-epilogue", ""), "epilogue\n");
  EXPECT_TRUE(root->subpart(0).to_be_signed);
  EXPECT_FALSE(root->subpart(1).to_be_signed);
  EXPECT_EQ(decoded(root->subpart(0)), "signed");
  EXPECT_EQ(descriptions(*root), (std::vector<std::string>{ "Non-empty epilogue in MIME multipart" }));

  auto const empty = message("Content-Type: multipart/mixed; boundary=b\n\n--b--\n");
  EXPECT_EQ(empty->num_subparts(), 0u);
  auto const& entries = empty->details.at(details::decoding);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("description"), "Multipart with no subparts");
  EXPECT_EQ(entries[0].at("context"), "multipart/mixed; boundary=b");

  // A multipart that names no boundary, or whose boundary never occurs, keeps
  // its body as one part. A part that opens with a part's header block (a
  // field first, a "Content-" field before the blank line) keeps it, one
  // badly folded line and all; any other is text from its first line on,
  // field-like lines included.
  struct case_t {
    char const* content_type;
    char const* body;
    char const* text;
    char const* type;
  } const cases[] = {
    { "multipart/mixed", "some text\n", "some text\n", "text/plain" },
    { "multipart/mixed; boundary=zzz", "Hello Bob,\nAgenda: none\n\nSee you.\n", "Hello Bob,\nAgenda: none\n\nSee you.\n", "text/plain" },
    { "multipart/mixed; boundary=zzz", "--b\nHello\n--b--\n", "--b\nHello\n--b--\n", "text/plain" },
    { "multipart/mixed; boundary=zzz", "Content-Type: text/html\n\n<p>Hello</p>\n", "<p>Hello</p>\n", "text/html" },
    { "multipart/mixed", "\nHello\n", "Hello\n", "text/plain" },
    { "multipart/mixed", "Agenda: none\nHello Bob,\n\nSee you.\n", "Agenda: none\nHello Bob,\n\nSee you.\n", "text/plain" },
    { "multipart/mixed", "Content-Type: text/html;\n charset=utf-8\r\n\r\n<p>Hello</p>\n", "<p>Hello</p>\n", "text/html" },
    { "multipart/mixed", "Content-Disposition: inline\nContent-Type: text/html;\ncharset=utf-8\n\n<p>Hello</p>\n", "<p>Hello</p>\n", "text/html" },
    { "multipart/mixed", "Subject: minutes\n\nSee you.\n", "Subject: minutes\n\nSee you.\n", "text/plain" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.body);
    auto const root = message(std::string("Content-Type: ") + c.content_type + "\n\n" + c.body);
    ASSERT_EQ(root->num_subparts(), 1u);
    body_part_t& part = root->subpart(0);
    EXPECT_EQ(decoded(part), c.text);
    EXPECT_EQ(part.mime_type(), c.type);
    // All text: no fields, and no notes of lines read as fields.
    if(std::string(c.type) == "text/plain")
    {
      EXPECT_TRUE(part.headers.empty());
      EXPECT_EQ(part.details.count(details::header_parsing), 0u);
    }
  }
}

// Text that follows a closing delimiter with no part before it is the one
// part of the multipart (kept as its epilogue too); an epilogue after parts
// stays out of them.
TEST(BodyDecoding, AnEpilogueWithoutPartsIsThePart)
{
  struct case_t {
    char const* body;
    std::vector<std::string> texts;
    char const* type; // of the first part
  } const cases[] = {
    { "--b--\nHello Bob,\nthe minutes.\n", { "Hello Bob,\nthe minutes.\n" }, "text/plain" },
    { "--b--\nAgenda: none\nHello Bob,\n", { "Agenda: none\nHello Bob,\n" }, "text/plain" },
    { "--b--\nContent-Type: text/html\n\n<p>Hello</p>\n", { "<p>Hello</p>\n" }, "text/html" },
    { "--b--\n\n \n", {}, "" },
    { "--b\nContent-Type: text/plain\n\nA\n--b--\nHello Bob,\n", { "A" }, "text/plain" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.body);
    auto const root = message(std::string("Content-Type: multipart/mixed; boundary=b\n\n") + c.body);
    std::vector<std::string> texts;
    for(std::size_t i = 0; i < root->num_subparts(); ++i)
      texts.push_back(decoded(root->subpart(i)));
    EXPECT_EQ(texts, c.texts);
    if(!texts.empty())
      EXPECT_EQ(root->subpart(0).mime_type(), c.type);
  }
}

// A part, or an embedded message, whose first line can start no header
// block (no field, no folded line, no mbox "From " line, not blank) is all
// text: read with a header block, its lines up to the first blank one were
// skipped. Any other opening keeps the header reading, a field-like first
// line of text included.
TEST(BodyDecoding, PartsOpeningWithTextHaveNoHeaderBlock)
{
  struct case_t {
    char const* content_type;
    char const* body;
    char const* text;     // the decoded body of the innermost first leaf
    char const* subject;  // its "subject", when its header block was read
  } const cases[] = {
    { "multipart/mixed; boundary=b", "--b\nHello Bob,\nthe minutes.\n--b--\n", "Hello Bob,\nthe minutes.", "" },
    { "multipart/mixed; boundary=b", "--b\nHello Bob,\n\nSee you.\n--b--\n", "Hello Bob,\n\nSee you.", "" },
    { "multipart/mixed; boundary=b", "--b\r\nHello Bob,\r\n--b--\r\n", "Hello Bob,", "" },
    { "multipart/digest; boundary=b", "--b\nHello Bob,\n--b--\n", "Hello Bob,", "" },
    { "message/rfc822", "Hello Bob,\nthe minutes.\n\nAlice\n", "Hello Bob,\nthe minutes.\n\nAlice\n", "" },
    { "message/rfc822", "Dear Bob: the minutes.\n\nAlice\n", "Dear Bob: the minutes.\n\nAlice\n", "" },
    { "message/rfc822", "Agenda: the minutes.\n\nAlice\n", "Alice\n", "" },
    { "message/rfc822", "Subject: minutes\n\nAlice\n", "Alice\n", "minutes" },
    { "message/rfc822", "From alice@example.org Tue Jul  1 10:52:37 2003\nSubject: minutes\n\nAlice\n", "Alice\n", "minutes" },
    { "multipart/mixed; boundary=b", "--b\nSubject: minutes\nHello\n\nAlice\n--b--\n", "Alice", "minutes" },
    { "multipart/mixed; boundary=b", "--b\n\nHello Bob,\n--b--\n", "Hello Bob,", "" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.body);
    auto const root = message(std::string("Content-Type: ") + c.content_type + "\n\n" + c.body);
    body_part_t* part = root.get();
    for(int depth = 0; depth < 4 && (part->decode_body(), part->num_subparts() > 0); ++depth)
      part = &part->subpart(0);
    EXPECT_EQ(decoded(*part), c.text);
    EXPECT_EQ(part->get_header("subject", ""), c.subject);
    if(!*c.subject)
      EXPECT_EQ(part->details.count(details::header_parsing), 0u);
  }
}

TEST(BodyDecoding, DigestPartsWithoutTypeAreMessages)
{
  // In a digest the default type of a part is message/rfc822: read as text,
  // each message was one lump of header lines and body, without its own
  // headers, subject or attachments.
  auto const digest = message(
    "Content-Type: multipart/digest; boundary=d\n\n"
    "--d\n\nFrom: Ann <ann@example.org>\nSubject: First\n\nBody one\n"
    "--d\nContent-Type: text/plain\n\nSubject: not a message\n"
    "--d\n\nSubject: Third\nContent-Type: multipart/mixed; boundary=i\n\n--i\n\nInner text\n--i--\n"
    "--d--\n");
  ASSERT_EQ(digest->num_subparts(), 3u);
  body_part_t& first = digest->subpart(0);
  EXPECT_EQ(first.mime_type(), "message/rfc822");
  ASSERT_EQ(first.num_subparts(), 1u);
  EXPECT_EQ(first.subpart(0).get_header("subject", ""), "First");
  EXPECT_EQ(decoded(first.subpart(0)), "Body one");
  EXPECT_EQ(first.get_filename(true), "Attachment.eml");
  // A part that names its type keeps it.
  EXPECT_EQ(digest->subpart(1).mime_type(), "text/plain");
  // The embedded message's own parts are read with the ordinary default.
  body_part_t& third = digest->subpart(2);
  ASSERT_EQ(third.num_subparts(), 1u);
  ASSERT_EQ(third.subpart(0).num_subparts(), 1u);
  EXPECT_EQ(third.subpart(0).subpart(0).mime_type(), "text/plain");
  EXPECT_EQ(decoded(third.subpart(0).subpart(0)), "Inner text");

  // Elsewhere a part without type is text, as before.
  auto const mixed = message("Content-Type: multipart/mixed; boundary=m\n\n--m\n\nSubject: text\n--m--\n");
  ASSERT_EQ(mixed->num_subparts(), 1u);
  EXPECT_EQ(mixed->subpart(0).mime_type(), "text/plain");
  EXPECT_EQ(mixed->subpart(0).num_subparts(), 0u);
}

TEST(BodyDecoding, HostileNestingStopsAtTheLimit)
{
  std::string text;
  for(int i = 0; i < 3 * body_part_t::max_nesting_depth; ++i)
    text += "Content-Type: message/rfc822\n\n";
  text += "innermost\n";
  auto const root = message(text);
  decode_all_parts(*root);
  body_part_t* deepest = root.get();
  int depth = 0;
  while(!deepest->subparts.empty())
  {
    deepest = &deepest->subparts.front();
    ++depth;
  }
  EXPECT_EQ(depth, body_part_t::max_nesting_depth);
  EXPECT_THAT(descriptions(*deepest), testing::ElementsAre(testing::HasSubstr("nested too deeply")));
  auto copy = *root;
  copy.update_parent_pointers(nullptr);
}

// Each container decoded holds a copy of its body, so a large message
// nested deep held its bytes once per level: a 10 MB message eighty levels
// deep took a gigabyte, a 60 MB one a hundred deep more memory than a
// desktop has. Past a bound in proportion to the message the rest is kept
// whole, as at the nesting limit; the words at the bottom are still in it.
TEST(BodyDecoding, LargeDeepNestingHoldsTheMessageAFewTimesOnly)
{
  int const levels = 80;
  std::string const bottom = "Words at the bottom\n" + std::string(1 << 20, 'x') + "\n";
  for(bool const messages : { false, true })
  {
    SCOPED_TRACE(messages ? "messages" : "multiparts");
    std::string text = "Subject: Deep\n";
    for(int i = 0; i < levels; ++i)
      text += messages ? "Content-Type: message/rfc822\n\nSubject: level " + std::to_string(i) + "\n"
                       : "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\n\n--b" + std::to_string(i) + "\n";
    text += "Content-Type: text/plain\n\n" + bottom;
    for(int i = levels - 1; i >= 0 && !messages; --i)
      text += "--b" + std::to_string(i) + "--\n";
    auto const root = message(text);
    decode_all_parts(*root);
    std::size_t held = 0;
    body_part_t* deepest = nullptr;
    foreach_body_part(*root, [&](body_part_t& part, bool&) {
      held += part.decoded_body.size();
      deepest = &part;
    });
    EXPECT_LT(held, 40 * text.size()) << held << " bytes held for a message of " << text.size();
    ASSERT_TRUE(deepest);
    EXPECT_LT(deepest->depth(), levels);
    EXPECT_THAT(descriptions(*deepest), testing::ElementsAre(testing::HasSubstr("nested too deeply")));
    std::string const kept(deepest->decoded_body.begin(), deepest->decoded_body.end());
    EXPECT_NE(kept.find("Words at the bottom"), std::string::npos);
  }
  // A small message nests to the limit as before.
  std::string small;
  for(int i = 0; i < levels; ++i)
    small += "Content-Type: message/rfc822\n\n";
  auto const root = message(small + "innermost\n");
  decode_all_parts(*root);
  int depth = 0;
  for(body_part_t* part = root.get(); !part->subparts.empty(); part = &part->subparts.front())
    ++depth;
  EXPECT_EQ(depth, levels);
}

TEST(BodyDecoding, HostilePartCountStopsAtTheLimit)
{
  std::size_t const parts = body_part_t::max_subparts + 5;
  std::string text = "Content-Type: multipart/mixed; boundary=b\n\n";
  for(std::size_t i = 0; i < parts; ++i)
    text += "--b\n\n" + std::to_string(i) + "\n";
  text += "--b--\n";
  auto const root = message(text);
  ASSERT_EQ(root->num_subparts(), body_part_t::max_subparts);
  EXPECT_EQ(decoded(root->subpart(0)), "0");
  std::string const rest = decoded(root->subparts.back());
  EXPECT_EQ(rest.substr(0, 4), "9999");
  EXPECT_EQ(rest.substr(rest.size() - 6), "\n10004");
  EXPECT_THAT(descriptions(*root), testing::ElementsAre("Multipart with too many parts; the last part holds the rest of them"));
}

TEST(BodyDecodingDeathTest, DecodingWithoutRawTextAborts)
{
  auto const part = message("Subject: x\n\nbody\n");
  part->header_begin = part->body_begin = part->body_end = nullptr;
  EXPECT_DEATH(part->decode_body(), testing::HasSubstr("Fatal: Not decoded and no pointers available."));
}

// A changed header makes the part be written from its model, which must then
// hold the body: it is decoded before its raw text is let go.
TEST(BodyDecoding, SettingAHeaderKeepsTheBody)
{
  auto const part = message("Subject: x\nContent-Transfer-Encoding: quoted-printable\n\nb=C3=BCdy\n");
  part->set_header("content-transfer-encoding", "8bit");
  EXPECT_EQ(part->body_begin, nullptr);
  EXPECT_TRUE(part->is_decoded);
  EXPECT_EQ(std::string(part->decoded_body.begin(), part->decoded_body.end()), "b\xC3\xBC" "dy\n");
  part->decode_body();
}

TEST(BodyDecoding, TextBodiesAreDecodedEagerlyAttachmentsAreNot)
{
  std::string const text =
    "Content-Type: multipart/mixed; boundary=b\n\n"
    "--b\nContent-Type: multipart/alternative; boundary=c\n\n"
    "--c\nContent-Type: text/plain\n\nplain\n"
    "--c\nContent-Type: text/html\n\n<p>html</p>\n"
    "--c--\n"
    "--b\nContent-Type: text/plain\nContent-Disposition: attachment; filename=a.txt\n\nfile\n"
    "--b\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\nAAEC\n"
    "--b\nContent-Type: message/rfc822\n\nSubject: inner\n\ninner text\n"
    "--b--\n";
  byte_vector_t raw(text.begin(), text.end());
  auto const root = create_body_part(raw, true);
  EXPECT_TRUE(raw.empty());
  ASSERT_EQ(root->subparts.size(), 4u);
  auto part = root->subparts.begin();
  body_part_t& alternative = *part++;
  EXPECT_TRUE(alternative.is_decoded);
  EXPECT_TRUE(alternative.subparts.front().is_decoded);
  EXPECT_TRUE(alternative.subparts.back().is_decoded);
  EXPECT_EQ(alternative.subparts.back().html_as_markdown, "html"); // says more than the plain text
  EXPECT_FALSE((part++)->is_decoded); // text attachment
  EXPECT_FALSE((part++)->is_decoded); // image
  body_part_t& embedded = *part;
  EXPECT_TRUE(embedded.is_decoded);
  ASSERT_EQ(embedded.subparts.size(), 1u);
  EXPECT_TRUE(embedded.subparts.front().is_decoded);

  auto const undecoded = message(text);
  EXPECT_FALSE(undecoded->is_decoded);
}

TEST(BodyDecoding, TextConversionToUtf8)
{
  struct case_t {
    char const* name;
    std::string bytes;
    std::string charset;
    std::string guess;
    std::string utf8;
    bool noted;
  };
  case_t const cases[] = {
    { "declared", "caf\xE9", "iso-8859-1", "", "café", false },
    { "UTF-8", "café", "utf-8", "", "café", false },
    { "missing, guessed", "\xC0\xC1", "", "koi8-r", "юа", true },
    { "missing, Latin-1", "caf\xE9", "", "iso-8859-1", "café", true },
    { "unknown name", "caf\xE9", "x-no-such-charset", "iso-8859-1", "café", true },
    { "ASCII", "plain", "", "", "plain", false },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.name);
    vez::error::handler_t collector;
    byte_vector_t bytes;
    int asked = 0;
    auto const provider = [&]() { ++asked; return c.guess; };
    decode_text(c.bytes.data(), c.bytes.data() + c.bytes.size(), bytes, "plain", false, false, c.charset, provider, &collector);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.utf8);
    EXPECT_EQ(!collector.empty(), c.noted);

    // Bytes already at hand are converted in place of the range.
    byte_vector_t held(c.bytes.begin(), c.bytes.end());
    decode_text(nullptr, nullptr, held, "plain", false, false, c.charset, provider, nullptr);
    EXPECT_EQ(std::string(held.begin(), held.end()), c.utf8);
  }
}

TEST(BodyDecoding, MultipartTransferEncodingFollowsItsSubparts)
{
  auto const root = message(
    "Content-Type: multipart/mixed; boundary=b\nContent-Transfer-Encoding: 8bit\n\n"
    "--b\nContent-Type: multipart/alternative; boundary=c\nContent-Transfer-Encoding: 8bit\n\n"
    "--c\nContent-Type: text/plain\nContent-Transfer-Encoding: 8bit\n\ncaf\xC3\xA9\n"
    "--c\nContent-Type: text/html\n\n<p>x</p>\n"
    "--c--\n"
    "--b--\n");
  decode_all_parts(*root);
  body_part_t& alternative = root->subpart(0);
  alternative.subparts.pop_front(); // what removing the 8bit part does to the tree
  alternative.update_mime_encoding();
  EXPECT_EQ(alternative.headers.count("content-transfer-encoding"), 0u);
  EXPECT_EQ(root->headers.count("content-transfer-encoding"), 0u);
  EXPECT_TRUE(root->updated_headers.count("content-transfer-encoding"));

  alternative.subparts.front().silent_set_header("content-transfer-encoding", "8bit");
  alternative.update_mime_encoding();
  EXPECT_EQ(alternative.get_header("content-transfer-encoding", ""), "8bit");
  EXPECT_EQ(root->get_header("content-transfer-encoding", ""), "8bit");

  // A leaf is left alone.
  body_part_t& html = alternative.subparts.front();
  html.update_mime_encoding();
  EXPECT_EQ(html.get_header("content-transfer-encoding", ""), "8bit");
}

} // namespace
