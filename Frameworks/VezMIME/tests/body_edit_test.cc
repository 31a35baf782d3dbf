// Editing parts: bodies with their Content-Type and transfer encoding,
// flowing, structure (insert, delete and collapse), the HTML body with its
// related parts, and what generation then writes.
#include <test_support/defaults_pin.h>
#include <VezMIME/body_part.h>
#include <VezMIME/generate.h>
#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/user_defaults.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "part_helpers.h"

#include <string>

namespace {

using defaults_t = ks::test::defaults_pin_t;

using ks::test::message;
using ks::test::header;
using ks::test::decoded;
using ks::test::generated;

// Builds a root in memory that was never read from a message. init() is called after make_shared,
// once the part already has a shared owner, and is_decoded is set by hand because no encoded
// source exists to decode.
std::shared_ptr<body_part_t> empty_root()
{
  auto root = std::make_shared<body_part_t>();
  root->init();
  root->is_decoded = true;
  return root;
}

// Puts the parameters last so that most tests can leave them out; body_part_t::set_body wants them
// before the body. The body is often a temporary string, so the two pointers handed on are valid
// only until this call returns.
void set_body(body_part_t& part, std::string const& type, std::string const& subtype, std::string const& body,
  bool flow = false, std::string const& parameters = no_header_value)
{
  part.set_body(type, subtype, parameters, body.data(), body.data() + body.size(), flow);
}

// 97 characters before the newline and no blank at the end, so a blank before a newline in a
// decoded body can only have come from flowing.
std::string const long_line = "This line is long enough to need flowing once it is sent as plain text, and then some more words.\n";

TEST(SetBody, ContentTypeCharsetAndTransferEncoding)
{
  // The literal is split because a hex escape takes in all hex digits that follow: without the
  // break, the e after \x9F would become part of the escape.
  std::string const utf8 = "Gr\xC3\xBC\xC3\x9F" "e\n";
  struct row_t { std::string type, subtype, body, content_type, encoding; };
  // no_header_value in the last column means that the header must be absent, as for plain ASCII.
  // The rows differ in one respect at a time: the same UTF-8 bytes gain a charset as plain or html
  // but not as enriched, and one blank before the newline is enough to turn ASCII text into
  // quoted-printable.
  std::vector<row_t> const rows = {
    { "text", "plain", "ascii\n", "text/plain", no_header_value },
    { "text", "plain", utf8, "text/plain; charset=\"UTF-8\"", "8bit" },
    { "text", "html", utf8, "text/html; charset=\"UTF-8\"", "8bit" },
    { "text", "enriched", utf8, "text/enriched", "8bit" },
    { "text", "plain", "trailing \n", "text/plain", "quoted-printable" },
    { "image", "png", "\x89PNG", "image/png", "base64" },
    { "application", "pgp-encrypted", "Version: 1\n", "application/pgp-encrypted", no_header_value },
  };
  for(auto const& row : rows)
  {
    // A new tree for each row, since a part's encoding also affects the multipart above it.
    auto const root = empty_root();
    set_body(*root, "multipart", "mixed", "");
    body_part_t& part = root->insert_subpart(0, row.type, row.subtype, no_header_value, row.body.data(),
      row.body.data() + row.body.size(), false);
    EXPECT_EQ(header(part, "content-type"), row.content_type) << row.subtype;
    EXPECT_EQ(header(part, "content-transfer-encoding"), row.encoding) << row.subtype;
    EXPECT_EQ(decoded(part), row.body);
    EXPECT_TRUE(part.is_decoded);
    EXPECT_TRUE(part.has_changed);
  }
}

TEST(SetBody, ParametersMultipartsAndTheRoot)
{
  // The comment in the MIME-Version value shows later that set_body rewrites this header: "1.0
  // (made by hand)" has to come out as "1.0", while the subject stays.
  auto const root = message("Subject: s\nMIME-Version: 1.0 (made by hand)\n\nold body\n");
  set_body(*root, "multipart", "mixed", "This is a preamble.\n", false, "type=x");
  std::string const content_type = header(*root, "content-type");
  std::string const boundary = root->get_header("content-type.parameter.split.boundary", "");
  EXPECT_EQ(content_type, "multipart/mixed; boundary=\"" + boundary + "\"; type=x");
  // 11 characters of prefix, 36 of upper-case hex digits and hyphens, 2 of suffix: 49 in all. This
  // is an ASSERT because substr(47) below, where 47 = 11 + 36, throws if the string is shorter
  // than that.
  ASSERT_EQ(boundary.size(), 11u + 36 + 2);
  EXPECT_EQ(boundary.substr(0, 11), "=_Kestrion_");
  EXPECT_EQ(boundary.substr(47), "_=");
  EXPECT_EQ(boundary.substr(11, 36).find_first_not_of("0123456789ABCDEF-"), std::string::npos);
  EXPECT_EQ(header(*root, "#mime-preamble"), "This is a preamble.\n");
  EXPECT_EQ(header(*root, "content-transfer-encoding"), no_header_value);
  // The header bytes of the parsed message no longer match the edited headers, so the part must
  // stop pointing at them.
  EXPECT_EQ(root->header_begin, nullptr);
  EXPECT_EQ(header(*root, "mime-version"), "1.0");
  // Built from the running application's version and revision, so the expected value follows a
  // version change.
  EXPECT_EQ(header(*root, "x-mailer"), "Kestrion (" + vez::application_t::short_version() + "r" + vez::application_t::revision() + ")");
  EXPECT_EQ(header(*root, "subject"), "s");

  auto const other = empty_root();
  set_body(*other, "multipart", "mixed", "");
  // Two multiparts need different boundaries, because one nested in the other could otherwise be
  // cut at the wrong delimiter.
  EXPECT_NE(other->get_header("content-type.parameter.split.boundary", ""), root->get_header("content-type.parameter.split.boundary", ""));
  // An empty body leaves the preamble header out altogether; it is not stored as an empty string.
  EXPECT_EQ(header(*other, "#mime-preamble"), no_header_value);

  // Empty parameters leave the separator.
  set_body(*other, "text", "plain", "x\n", false, "");
  // An empty string and no_header_value are different arguments: the first gives "text/plain; ",
  // the second just "text/plain".
  EXPECT_EQ(header(*other, "content-type"), "text/plain; ");
}

TEST(SetBody, SubpartsOfEncryptedAndMixedMultiparts)
{
  auto const root = empty_root();
  set_body(*root, "multipart", "encrypted", "");
  std::string const ascii = "data\n";
  body_part_t& data = root->insert_subpart(0, "application", "octet-stream", no_header_value, ascii.data(), ascii.data() + ascii.size(), false);
  EXPECT_EQ(header(data, "content-transfer-encoding"), no_header_value);
  std::string const binary = "\xFF\xFE";
  // Replaces the body of a part already in the tree. 0xFF 0xFE is not text in ASCII or UTF-8, so
  // the encoding has to go from none to base64.
  set_body(data, "application", "octet-stream", binary);
  EXPECT_EQ(header(data, "content-transfer-encoding"), "base64");

  // A multipart above an 8bit part becomes 8bit, and stops being it.
  auto const mixed = empty_root();
  set_body(*mixed, "multipart", "mixed", "");
  // A multipart has to declare 8bit when something inside it is 8bit, so setting a child's body
  // must also update the headers of its parent, in both directions.
  std::string const utf8 = "caf\xC3\xA9\n";
  body_part_t& text = mixed->insert_subpart(0, "text", "plain", no_header_value, utf8.data(), utf8.data() + utf8.size(), false);
  EXPECT_EQ(header(*mixed, "content-transfer-encoding"), "8bit");
  set_body(text, "text", "plain", "cafe\n");
  EXPECT_EQ(header(*mixed, "content-transfer-encoding"), no_header_value);
}

TEST(SetBody, PlainTextFlowsInAlternativesOrWhenEnabled)
{
  auto const alternative = empty_root();
  set_body(*alternative, "multipart", "alternative", "");
  // Flowing needs the flag, a line long enough and a parent that is multipart/alternative. The
  // checks below take these away one by one.
  body_part_t& text = alternative->insert_subpart(0, "text", "plain", no_header_value, long_line.data(),
    long_line.data() + long_line.size(), true);
  EXPECT_EQ(header(text, "content-type"), "text/plain; format=flowed");
  // The part keeps two forms of the text: canonical_text holds it as it was passed in, while the
  // decoded body holds the flowed lines, where a blank before the newline marks a soft break.
  EXPECT_EQ(std::string(text.canonical_text.begin(), text.canonical_text.end()), long_line);
  EXPECT_TRUE(text.has_canonical_text);
  EXPECT_EQ(std::string(text.canonical_begin(), text.canonical_end()), long_line);
  EXPECT_THAT(decoded(text), testing::HasSubstr(" \n"));
  // The blanks that flowing puts at line ends do not lead to quoted-printable, although a trailing
  // blank in fixed text does.
  EXPECT_EQ(header(text, "content-transfer-encoding"), no_header_value);

  // Not asked for, not needed, or not in an alternative: fixed.
  set_body(text, "text", "plain", long_line, false);
  EXPECT_EQ(header(text, "content-type"), "text/plain");
  set_body(text, "text", "plain", "short\n", true);
  EXPECT_EQ(header(text, "content-type"), "text/plain");
  // Same text and same flag as the flowed case, but the part has no multipart/alternative above
  // it.
  auto const root = empty_root();
  set_body(*root, "text", "plain", long_line, true);
  EXPECT_EQ(header(*root, "content-type"), "text/plain");
  {
    // The pin lives inside the braces, so it is destroyed before the next block pins another key.
    defaults_t const enabled({ { "KsFormatFlowedEnabled", true } });
    set_body(*root, "text", "plain", long_line, true);
    EXPECT_EQ(header(*root, "content-type"), "text/plain; format=flowed");
  }
  {
    // This setting wins even where flowing is otherwise the rule: the part used here still sits in
    // the multipart/alternative.
    defaults_t const never({ { "KsNeverAllowFormatFlowed", true } });
    set_body(text, "text", "plain", long_line, true);
    EXPECT_EQ(header(text, "content-type"), "text/plain");
  }
}

TEST(SetBody, TextToBeSignedIsSafeToSignAndNeverFlowed)
{
  auto const alternative = empty_root();
  set_body(*alternative, "multipart", "alternative", "");
  // Set before the insertion, because the new part takes the flag over from its parent at that
  // point. Later set_body calls on the child then still encode for signing.
  alternative->to_be_signed = true;
  std::string const blank_end = long_line + "ends in a blank \n";
  body_part_t& text = alternative->insert_subpart(0, "text", "plain", no_header_value, blank_end.data(),
    blank_end.data() + blank_end.size(), true);
  EXPECT_TRUE(text.to_be_signed);
  EXPECT_EQ(header(text, "content-type"), "text/plain");
  EXPECT_EQ(header(text, "content-transfer-encoding"), "quoted-printable");
  // Without signing, this text would go out as 8bit. A mail server may re-encode 8bit on the way,
  // which would break a signature over the bytes, so signed text is kept to 7bit forms.
  set_body(text, "text", "plain", "caf\xC3\xA9\n", true);
  EXPECT_EQ(header(text, "content-transfer-encoding"), "quoted-printable");
  set_body(text, "text", "plain", "plain\n", true);
  EXPECT_EQ(header(text, "content-transfer-encoding"), no_header_value);
}

TEST(SetBody, EmbeddedMessagesAreParsedFromTheirOwnCopy)
{
  auto const root = empty_root();
  set_body(*root, "multipart", "mixed", "");
  std::string embedded = "Subject: inner\nContent-Type: text/plain\n\ninner text\n";
  body_part_t& part = root->insert_subpart(0, "message", "rfc822", no_header_value, embedded.data(),
    embedded.data() + embedded.size(), false);
  // Overwrites the caller's buffer at the same length. Had the part kept pointers into it, the
  // subject and text checked below would read as a row of x.
  embedded.assign(embedded.size(), 'x');
  // The embedded message counts as the single subpart of the message/rfc822 part; the next line
  // would index past the end without it.
  ASSERT_EQ(part.num_subparts(), 1u);
  EXPECT_EQ(header(part.subpart(0), "subject"), "inner");
  EXPECT_THAT(generated(*root), testing::HasSubstr("Subject: inner\nContent-Type: text/plain\n\ninner text\n"));
}

TEST(Structure, InsertingSubparts)
{
  auto const root = message("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nfirst\n--b\n\nsecond\n--b--\n");
  root->to_be_signed = true;
  std::string const body = "middle\n";
  // Index 1 puts the part between "first" and "second", which makes three parts. Index 3 then
  // equals the count, and so appends.
  body_part_t& middle = root->insert_subpart(1, "text", "plain", no_header_value, body.data(), body.data() + body.size(), false);
  // With null body pointers the type arguments have no effect: the part is created, but gets no
  // Content-Type.
  body_part_t& last = root->insert_subpart(3, "text", "plain", no_header_value, nullptr, nullptr, false);
  ASSERT_EQ(root->num_subparts(), 4u);
  // Compares addresses, so the reference returned by the first insertion must still be good after
  // the second one has changed the list.
  EXPECT_EQ(&root->subpart(1), &middle);
  EXPECT_EQ(&root->subpart(3), &last);
  EXPECT_EQ(middle.parent, root.get());
  EXPECT_TRUE(middle.to_be_signed);
  // New parts get negative ids of -2 or below, which keeps them apart from positive ids such as
  // the 42 and 43 used further down.
  EXPECT_LE(middle.unique_id, -2);
  EXPECT_EQ(root->header_begin, nullptr);
  EXPECT_EQ(last.num_subparts(), 0u);
  EXPECT_EQ(header(last, "content-type"), no_header_value);
  // The death test runs in a child process, so this tree is left as it was. Index 4 would still be
  // accepted here, since insertion at the end is allowed.
  EXPECT_DEATH(root->insert_subpart(9, "text", "plain", no_header_value, nullptr, nullptr, false),
    testing::HasSubstr("index > subparts.size(): 9 > 4"));
}

TEST(Structure, PreamblePartGoesFirstOnce)
{
  auto const root = message("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nfirst\n--b--\n");
  root->insert_mime_preamble_body_part();
  // The second call must change nothing, or there would be three parts.
  root->insert_mime_preamble_body_part();
  ASSERT_EQ(root->num_subparts(), 2u);
  EXPECT_EQ(root->subpart(0).body_begin, root->subpart(0).body_end);
  // No newline at the end: in MIME the line break before a boundary belongs to the delimiter, not
  // to the body.
  EXPECT_EQ(std::string(root->subpart(1).body_begin, root->subpart(1).body_end), "first");
  EXPECT_TRUE(root->has_mime_preamble_part);
}

TEST(Structure, DeletingCollapsesAMultipartLeftWithOnePart)
{
  auto const three = message("Subject: three\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b\n\ntwo\n--b\n\nthree\n--b--\n");
  three->delete_subpart_with_index(0);
  ASSERT_EQ(three->num_subparts(), 2u);
  EXPECT_EQ(three->mime_type(), "multipart/mixed");
  EXPECT_EQ(three->header_begin, nullptr);

  // With one part left, the root takes over that part's content headers and body but keeps its own
  // message headers, such as the subject.
  auto const two = message("Subject: two\nContent-Type: multipart/mixed; boundary=b\n\n"
                           "--b\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\ncaf=C3=A9\n"
                           "--b\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\niVBORw==\n--b--\n");
  two->delete_subpart_with_index(1);
  EXPECT_EQ(two->num_subparts(), 0u);
  EXPECT_EQ(two->mime_type(), "text/plain");
  EXPECT_EQ(header(*two, "subject"), "two");
  EXPECT_EQ(header(*two, "content-transfer-encoding"), "quoted-printable");
  EXPECT_EQ(decoded(*two), "caf\xC3\xA9");
  // Takes what follows the first blank line, which is the body. It has to come out in its stored
  // quoted-printable form, not decoded or encoded anew.
  EXPECT_EQ(generated(*two).substr(generated(*two).find("\n\n") + 2), "caf=C3=A9");

  auto const bad = message("Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b--\n");
  // Deletion needs an existing part, so an index equal to the count is already refused, unlike
  // with insertion.
  EXPECT_DEATH(bad->delete_subpart_with_index(1), testing::HasSubstr("index >= subparts.size(): 1 >= 1"));
}

TEST(Structure, DeletedStoredPartsStayReadable)
{
  auto const root = message("Content-Type: multipart/mixed; boundary=b\n\n"
                            "--b\n\nkept\n"
                            "--b\nContent-Type: multipart/alternative; boundary=c\n\n--c\n\nplain\n--c\nContent-Type: text/html\n\n<p>html</p>\n--c--\n"
                            "--b--\n");
  // Ids are set by hand because deleted_subparts is keyed by them; the nested part gets its own to
  // show that ids below the deleted part are kept too.
  root->subpart(1).unique_id = 42;
  root->subpart(1).subpart(1).unique_id = 43;
  root->delete_subpart_with_index(1);
  ASSERT_EQ(root->deleted_subparts.count(42), 1u);
  std::shared_ptr<body_part_t> const deleted = root->deleted_subparts.at(42);
  // The tree replaced the buffers the part was read from.
  root->set_body("text", "plain", no_header_value, nullptr, nullptr, false);
  // The deleted part is cut off from the tree, while its children must point to the very object
  // held in the map and not to a part of the old tree.
  EXPECT_EQ(deleted->parent, nullptr);
  ASSERT_EQ(deleted->num_subparts(), 2u);
  EXPECT_EQ(deleted->subpart(1).parent, deleted.get());
  EXPECT_EQ(deleted->subpart(1).unique_id, 43);
  EXPECT_THAT(generated(*deleted), testing::HasSubstr("<p>html</p>"));
}

TEST(Structure, EncryptedStructureCollapsesIntoItsContent)
{
  auto const root = message("Subject: e\nContent-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=b\n\n"
                            "--b\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n"
                            "--b\nContent-Type: application/octet-stream\n\n-----BEGIN PGP MESSAGE-----\n--b--\n");
  std::string const content = "Content-Type: text/plain\n\nsecret text\n";
  byte_vector_t bytes(content.begin(), content.end());
  // The content has to be added before the deletion: deleting first would collapse the root, and
  // subpart(1) would no longer exist. Afterwards the collapse goes down two levels, from
  // multipart/encrypted through the octet-stream part to the text inside it.
  root->subpart(1).add_body_part(bytes);
  root->delete_subpart_with_index(0);
  EXPECT_EQ(root->mime_type(), "text/plain");
  EXPECT_EQ(decoded(*root), "secret text\n");
  EXPECT_EQ(header(*root, "subject"), "e");
}

TEST(HtmlBody, RelatedPartsFollowTheCidReferences)
{
  auto const root = empty_root();
  std::string const image = "Content-Type: image/png\nContent-ID: <img1@x>\nContent-Transfer-Encoding: base64\n\niVBORw==\n";
  // The bytes are a whole part with its own headers, and the id is passed separately. Both entries
  // use the same bytes, so the Content-ID inside reads img1@x for other@x as well.
  root->add_related_part("img1@x", image.data(), image.data() + image.size());
  root->add_related_part("other@x", image.data(), image.data() + image.size());
  set_body(*root, "text", "html", "<p>old</p>");

  // Covers an id that was not added, an upper-case scheme and both kinds of quotes. The unknown id
  // must not bring in a part or stop the ones after it.
  std::string const html = "<p><img src=\"cid:unknown@x\"><img src=\"CID:img1@x\"><img src='cid:img1@x'></p>";
  root->set_html_body(html.data(), html.data() + html.size());
  ASSERT_EQ(root->mime_type(), "multipart/related");
  ASSERT_EQ(root->num_subparts(), 3u);
  EXPECT_EQ(root->subpart(0).mime_type(), "text/html");
  EXPECT_EQ(decoded(root->subpart(0)), html);
  EXPECT_EQ(root->subpart(1).mime_type(), "image/png");
  EXPECT_EQ(root->subpart(2).get_header("content-id.split", ""), "img1@x");

  // Again on the multipart: only the HTML changes.
  std::string const second = "<p>new <img src=\"cid:img1@x\"></p>";
  // The HTML now has a single reference, yet the count stays at three: on an existing
  // multipart/related the first subpart is replaced and the others are left alone.
  root->set_html_body(second.data(), second.data() + second.size());
  ASSERT_EQ(root->num_subparts(), 3u);
  EXPECT_EQ(decoded(root->subpart(0)), second);

  // Without a known reference the part is plain HTML again.
  std::string const plain = "<p>no images</p>";
  root->set_html_body(plain.data(), plain.data() + plain.size());
  EXPECT_EQ(root->mime_type(), "text/html");
  EXPECT_EQ(root->num_subparts(), 0u);
  EXPECT_EQ(decoded(*root), plain);

  // The related part is written as it was stored.
  root->set_html_body(second.data(), second.data() + second.size());
  EXPECT_THAT(generated(*root), testing::HasSubstr(image));
}

TEST(HtmlBody, WithoutRelatedPartsTheHtmlIsTheBody)
{
  // The images here come from the parsed message and were not added with add_related_part. As the
  // new HTML names no known part, both are dropped and the root becomes the HTML itself.
  auto const root = message("Content-Type: multipart/related; boundary=b\n\n--b\nContent-Type: text/html\n\n<p>a</p>\n"
                            "--b\nContent-Type: image/png\n\nx\n--b\nContent-Type: image/gif\n\ny\n--b--\n");
  std::string const html = "<p>b <img src=\"cid:gone@x\"></p>";
  root->set_html_body(html.data(), html.data() + html.size());
  EXPECT_EQ(root->mime_type(), "text/html");
  EXPECT_EQ(decoded(*root), html);
}

} // namespace
