// The message model: ids, copies and their shared and private members, the
// lazy tree walks, sizes, and reading and writing header fields.
#include "part_helpers.h"

#include <VezMIME/body_decode.h>
#include <VezMIME/body_part.h>
#include <VezMIME/field_parser_registry.h>
#include <VezMIME/text_body.h>
#include <VezMIME/uuid_provider.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ks::test::message;

// Gives a test its own byte buffer holding a copy of the text, which a part can be initialised
// from without touching a shared constant such as nested.
byte_vector_t bytes(std::string const& text)
{
  return byte_vector_t(text.begin(), text.end());
}

// The text of a leaf part, wherever it is held: the decoded body when that has bytes, otherwise
// the raw range between body_begin and body_end. An empty decoded body is not told apart from a
// part that has not been decoded; both fall through to the raw range.
std::string body_of(body_part_t const& part)
{
  if(!part.decoded_body.empty())
    return std::string(part.decoded_body.begin(), part.decoded_body.end());
  return std::string(part.body_begin, part.body_end);
}

// Six parts on three levels: the multipart/mixed root holds a text/plain, a multipart/alternative
// (with a text/plain and a text/html) and a base64 attachment. The walks below expect exactly this
// shape and order. The line feed before a boundary line belongs to the boundary, so the bodies
// read "plain" and "<p>html</p>" without one.
std::string const nested =
  "Content-Type: multipart/mixed; boundary=outer\n"
  "\n"
  "--outer\n"
  "Content-Type: text/plain\n"
  "\n"
  "first\n"
  "--outer\n"
  "Content-Type: multipart/alternative; boundary=inner\n"
  "\n"
  "--inner\n"
  "Content-Type: text/plain\n"
  "\n"
  "plain\n"
  "--inner\n"
  "Content-Type: text/html\n"
  "\n"
  "<p>html</p>\n"
  "--inner--\n"
  "--outer\n"
  "Content-Type: application/octet-stream\n"
  "Content-Transfer-Encoding: base64\n"
  "\n"
  "AAECAwQ=\n"
  "--outer--\n";

// The value -1 means "no id yet", so temporary ids start at -2 and go down by one for each part
// that takes one.
TEST(BodyPart, TemporaryIdsCountDownAndAreNeverReused)
{
  auto const first = message("Subject: a\n\nx\n");
  auto const second = message("Subject: b\n\ny\n");
  // Only an upper bound is checked, because other tests of the same process may have taken ids
  // before. The next line does need the two messages to get neighbouring ids, so nothing between
  // them may create a part that takes one.
  EXPECT_LE(first->get_id(), -2);
  EXPECT_EQ(second->get_id(), first->get_id() - 1);
}

// Both calls abort the process instead of returning an error, so each runs in a child process
// whose standard error is matched against the text.
TEST(BodyPartDeathTest, UnassignedIdAndMissingSubpartAbort)
{
  body_part_t part;
  // A part that was only default-constructed still has unique_id -1. Code that may meet such a
  // part has to read the field, as the test of the defaults does, because get_id() ends the
  // process.
  EXPECT_DEATH(part.get_id(), testing::HasSubstr("Fatal: unique_id == -1"));
  auto const root = message("Content-Type: text/plain\n\nx\n");
  EXPECT_DEATH(root->subpart(0), testing::HasSubstr("Fatal: Subpart 0/0 does not exist"));
}

// The rendered texts start as no_header_value and not as "", because "" is a valid result: an HTML
// part with an empty body ends up with html_as_markdown "". The prefix and the guessed charset,
// where empty means none, start empty.
TEST(BodyPart, FreshPartHasItsDefaults)
{
  body_part_t const part;
  EXPECT_EQ(part.unique_id, -1);
  EXPECT_EQ(part.preferred_subpart, -1);
  EXPECT_EQ(part.image_width, -1);
  EXPECT_EQ(part.html_as_markdown, no_header_value);
  EXPECT_EQ(part.signature_stylesheet, no_header_value);
  EXPECT_EQ(part.markdown_to_html, no_header_value);
  EXPECT_EQ(part.selected_html, no_header_value);
  EXPECT_EQ(part.selected_text, no_header_value);
  EXPECT_TRUE(part.header_prefix.empty());
  EXPECT_TRUE(part.guessed_charset.empty());
  EXPECT_EQ(part.header_begin, nullptr);
}

TEST(BodyPart, SubpartsAppearOnFirstQueryAndPointIntoTheDecodedParent)
{
  auto const root = message(nested);
  // Reading the subparts member does not parse anything; num_subparts() is what decodes the body
  // and fills the list. Code that looks at the member directly must have made such a query first.
  EXPECT_TRUE(root->subparts.empty());
  EXPECT_FALSE(root->is_decoded);
  ASSERT_EQ(root->num_subparts(), 3u);
  EXPECT_TRUE(root->is_decoded);

  // Indexes start at 0, so this is the multipart/alternative. Its own two subparts again come into
  // being only with the query two lines below.
  body_part_t& alternative = root->subpart(1);
  EXPECT_EQ(alternative.parent, root.get());
  ASSERT_EQ(alternative.num_subparts(), 2u);
  EXPECT_EQ(body_of(alternative.subpart(0)), "plain");
  EXPECT_EQ(body_of(alternative.subpart(1)), "<p>html</p>");

  // Every subpart's raw text lies inside its parent's decoded body.
  root->foreach_part([](body_part_t& part) {
    // The root is skipped because its raw text lies in the message buffer and not in a decoded
    // body.
    if(!part.parent)
      return;
    // The subparts hold plain pointers into this vector. Whatever reallocates or clears it leaves
    // their header_begin and body_end dangling, so a decoded body must stay put for as long as its
    // subparts are used.
    auto const& parent_body = part.parent->decoded_body;
    EXPECT_GE(part.header_begin, parent_body.data());
    EXPECT_LE(part.body_end, parent_body.data() + parent_body.size());
  });
}

TEST(BodyPart, WalksVisitInOrderAndStop)
{
  auto const root = message(nested);
  std::vector<std::string> pre;
  // The free function visits a part before its subparts and returns whether the walk was stopped.
  // The callback leaves the flag alone here, hence false.
  EXPECT_FALSE(foreach_body_part(*root, [&](body_part_t& part, bool&) { pre.push_back(part.get_header("content-type.subtype", "")); }));
  EXPECT_EQ(pre, (std::vector<std::string>{ "mixed", "plain", "alternative", "plain", "html", "octet-stream" }));

  std::vector<std::string> post;
  // The member function goes the other way round: subparts first, then the part that holds them,
  // so the root comes last. Its callback has no flag to stop with.
  root->foreach_part([&](body_part_t& part) { post.push_back(part.get_header("content-type.subtype", "")); });
  EXPECT_EQ(post, (std::vector<std::string>{ "plain", "plain", "html", "alternative", "octet-stream", "mixed" }));

  int visited = 0;
  // This reads as stop = (++visited == 2): the first call leaves the flag false, the second sets
  // it, and the remaining four parts are not visited.
  EXPECT_TRUE(foreach_body_part(*root, [&](body_part_t&, bool& stop) { stop = ++visited == 2; }));
  EXPECT_EQ(visited, 2);

  std::vector<body_part_t*> texts;
  root->filter_body_parts(texts, [](body_part_t& part) { return part.is_text(); });
  // The two text/plain parts and the text/html part; is_text() covers HTML too.
  EXPECT_EQ(texts.size(), 3u);
  body_part_t* html = root->find_body_part([](body_part_t& part) { return part.is_html(); });
  ASSERT_NE(html, nullptr);
  EXPECT_EQ(body_of(*html), "<p>html</p>");
  EXPECT_EQ(root->find_body_part([](body_part_t& part) { return part.type() == "image"; }), nullptr);
}

TEST(BodyPart, FindingTheRootDoesNotDecodeIt)
{
  auto const root = message(nested);
  // The predicate accepts the root itself, so it has to be asked before the body is decoded to
  // reach the subparts. Decoding first would give the same pointer but do needless work, which the
  // next line would notice.
  EXPECT_EQ(root->find_body_part([](body_part_t&) { return true; }), root.get());
  EXPECT_FALSE(root->is_decoded);
  // An empty std::function throws when it is called, so the exception shows that the search does
  // not quietly treat a missing predicate as "no match".
  EXPECT_THROW(root->find_body_part(nullptr), std::bad_function_call);
}

TEST(BodyPart, DecodedSizeAndSpaceUsage)
{
  auto const root = message(nested);
  body_part_t& text = root->subpart(0);
  // This part has no transfer encoding, so its decoded size is just the length of its raw range.
  EXPECT_EQ(text.decoded_size(), std::size_t(text.body_end - text.body_begin));
  EXPECT_EQ(root->subpart(2).decoded_size(), 5u); // AAECAwQ= is five bytes

  // The raw buffer counts once, then the decoded body of each part. foreach_part visits the root
  // as well, so the root's decoded body is included.
  std::size_t expected = root->raw_data->size();
  root->foreach_part([&](body_part_t& part) { expected += part.decoded_body.size(); });
  EXPECT_EQ(root->space_usage(), expected);
  // Bytes of the inner multipart are held once per level: in the raw buffer, in the root's decoded
  // body and in the decoded body of the alternative. That is how the total passes twice the length
  // of the message.
  EXPECT_GT(root->space_usage(), 2 * nested.size());
}

TEST(BodyPart, CopiesShareWhatTheyShouldAndPointBackUntilRelinked)
{
  auto source = std::make_shared<body_part_t>();
  byte_vector_t raw = bytes(nested);
  source->init(raw, true);
  // Set by hand so that there is a text model to share; the checks below compare the pointers, not
  // the contents.
  source->attributed_text = std::make_shared<text_body_t>();
  auto const provider = source->get_uuid_provider();
  // Decodes before the copy is made, so that the copy has subparts to compare.
  source->num_subparts();

  auto copy = std::make_shared<body_part_t>(*source);
  EXPECT_EQ(copy->unique_id, source->unique_id);
  EXPECT_EQ(copy->raw_data, source->raw_data);
  EXPECT_EQ(copy->attributed_text, source->attributed_text);
  EXPECT_EQ(copy->get_uuid_provider(), provider);
  // Raw data, text model and UUID provider are shared, but the decoded body is duplicated, since
  // each part owns its vector.
  EXPECT_NE(copy->decoded_body.data(), source->decoded_body.data());
  ASSERT_EQ(copy->subparts.size(), 3u);
  EXPECT_EQ(copy->subparts.front().unique_id, source->subparts.front().unique_id);
  // Copying does not relink: the copied subparts still name the source as their parent. Until
  // update_parent_pointers() has run, following parent from them leads into another tree, and into
  // freed memory once the source is gone.
  EXPECT_EQ(copy->subparts.front().parent, source.get());

  // The argument becomes the parent of the part it is called on, so nullptr makes the copy a root.
  // This has to happen before the source is released below.
  copy->update_parent_pointers(nullptr);
  EXPECT_EQ(copy->parent, nullptr);
  // Checks the links on every level, not only directly below the root.
  copy->foreach_part([&](body_part_t& part) {
    for(auto const& subpart : part.subparts)
      EXPECT_EQ(subpart.parent, &part);
  });

  // The root's raw text lives in the shared buffer; the shared text model is
  // told that the source is gone.
  auto const text = source->attributed_text;
  // The local pointer taken just before keeps the text model reachable. It is marked detached when
  // the source goes, although the copy still shares it.
  source.reset();
  EXPECT_TRUE(text->detached);
  // The copy's header_begin points into raw_data, which the copy keeps alive through its own
  // shared pointer. "Content-Type:" is 13 characters long.
  EXPECT_EQ(std::string(copy->header_begin, copy->body_begin).substr(0, 13), "Content-Type:");
}

TEST(BodyPart, EmptyInputWarnsAndStillDecodes)
{
  // The capture has to start before the part is created, because creation itself writes the
  // warning.
  ks::test::stderr_capture_t capture;
  byte_vector_t nothing;
  auto const part = create_body_part(nothing, true);
  EXPECT_NE(capture.text().find("Warning: 0-sized body part created\n"), std::string::npos);
  EXPECT_EQ(part->decoded_size(), 0u);
  EXPECT_EQ(part->num_subparts(), 0u);
}

TEST(BodyPart, DumpShowsTheTree)
{
  auto const root = message(nested);
  // Decoding comes before the capture, so that the captured text holds only what dump() writes.
  root->num_subparts();
  ks::test::stderr_capture_t capture;
  root->dump(false, 0);
  std::string const text = capture.text();
  EXPECT_NE(text.find("Unique ID: " + std::to_string(root->unique_id)), std::string::npos);
  EXPECT_NE(text.find("                  content-type: \"multipart/mixed; boundary=outer\""), std::string::npos);
  EXPECT_NE(text.find("Number of subparts: 3\n"), std::string::npos);
  // The dump numbers subparts from 1 while subpart() counts from 0: number 3 here is subpart(2).
  EXPECT_NE(text.find("\nSubpart number 3:\n"), std::string::npos);
  EXPECT_NE(text.find("Decoded size: 5\n"), std::string::npos);
}

// Of 1200 bytes the first 500 and the last 500 are shown, and the 200 in the middle are left out.
// The last check makes the cut exact: a run of 501 "a" would mean that too much was printed.
TEST(BodyPart, LongBodiesAreDumpedByTheirEnds)
{
  std::string const body = std::string(600, 'a') + std::string(600, 'z');
  auto const root = message("Subject: x\n\n" + body);
  ks::test::stderr_capture_t capture;
  root->dump(false, 0);
  std::string const text = capture.text();
  EXPECT_NE(text.find(std::string(500, 'a') + " [...]\n"), std::string::npos);
  EXPECT_NE(text.find("[1200 bytes in total, 1000 displayed]\n"), std::string::npos);
  EXPECT_NE(text.find("[...] " + std::string(500, 'z') + "\"\n"), std::string::npos);
  EXPECT_EQ(text.find(std::string(501, 'a')), std::string::npos);
}

// ---------------------------------------------------------------------------
// Header access

TEST(HeaderAccess, FieldPathsDefaultsAndPrefix)
{
  auto const part = message(
    "Content-Type: TEXT/Plain; charset=\"ISO-8859-1\"; format=flowed\n"
    "Received: one\n"
    "Received: two\n"
    "removed-content-type: image/png; name=a.png\n"
    "\n");
  // get_header() returns the value as the message spells it, and only get_header_lowercased()
  // changes its case. The fallback "text" is not used here, as the field exists.
  EXPECT_EQ(part->get_header("content-type.type", "text"), "TEXT");
  EXPECT_EQ(part->get_header_lowercased("content-type.type", "text"), "text");
  EXPECT_EQ(part->get_header("content-type.parameter.split.charset", ""), "ISO-8859-1");
  EXPECT_EQ(part->get_header("content-disposition.type", "inline"), "inline");
  // The fallback no_header_value comes back as it is, even from the lowercasing reader two lines
  // up the call chain of such tests, so a caller can tell a missing field from an empty one.
  EXPECT_EQ(part->get_header("content-disposition.type", no_header_value), no_header_value);
  EXPECT_EQ(part->get_header_lowercased("x-missing", no_header_value), no_header_value);
  EXPECT_EQ(part->get_header("received", ""), "one");

  std::vector<std::string> values{ "kept" };
  // Values are appended in message order behind what the vector already holds. Without a match the
  // result is false and the vector stays as it was, so a caller that reuses one must clear it.
  EXPECT_TRUE(part->get_header_bodies({ "received" }, values));
  EXPECT_EQ(values, (std::vector<std::string>{ "kept", "one", "two" }));
  EXPECT_FALSE(part->get_header_bodies({ "x-missing" }, values));
  EXPECT_EQ(values.size(), 3u);

  // The prefix is put in front of the field name, not of the whole path's result:
  // content-type.subtype now reads the "removed-content-type" field, and its parameters follow.
  part->header_prefix = "removed-";
  EXPECT_EQ(part->get_header("content-type.subtype", ""), "png");
  EXPECT_EQ(part->get_header("content-type.parameter.split.name", ""), "a.png");
}

// The type, subtype and disposition are read without the field parsers for
// the usual shapes: each must be what the parsers give, for every shape.
TEST(HeaderAccess, TypeSubtypeAndDispositionAreWhatTheFieldParsersGive)
{
  // The parsers are called directly below to get the expected values, so the test sets them up
  // itself.
  field_parsers_singleton.init();
  std::vector<std::string> const values = {
    "text/plain", "TEXT/Plain; charset=utf-8", "  multipart/mixed;boundary=x", "\tMessage/RFC822", "image", "image ", "text;",
    "text /html", "text/ html", "text / html ;x", "text\r\n /plain", "application/vnd.ms-excel", "x-Foo+bar.baz_1/Y-Z", "", " ",
    ";", "/plain", "; text/plain", "text/", "text/;", "text/plain/extra", "text/plain(c)", "text/pl\"ain\"", "(comment) text/plain",
    "text(comment)/plain", "te\"xt\"/plain", "\xC3\xA4/plain", "text\xC2\xA0/plain", "text/pl\xC3\xA4in", "\vtext/plain",
    "text\v/plain", "text/plain\v", "t!e#x$t/plain", "text,html", "text\\/plain", "text\n", "Attachment", "INLINE; filename=a.txt",
    " attachment ;filename=\"x y\"", "attach/ment", "form-data; name=x", "text/plain garbage", "text/plain x/y", "text plain",
    "text/plain;;", "multipart/alternative boundary=x", "text/plain\r\n\t; charset=us-ascii", "inline filename=a",
  };
  struct field_t {
    char const* header;
    char const* path;
    char const* fallback;
  };
  // Every value is tried with all three paths, so dispositions are also read as content types and
  // the other way round.
  field_t const fields[] = {
    { "content-type", "content-type.type", "text" },
    { "content-type", "content-type.subtype", "plain" },
    { "content-disposition", "content-disposition.type", "inline" },
  };
  for(field_t const& field : fields)
  {
    for(std::string const& value : values)
    {
      // A new part for each value, because emplace adds a field and does not replace one. Writing
      // to headers directly also leaves out the bookkeeping of set_header().
      body_part_t part;
      part.headers.emplace(field.header, value);
      std::string const parsed = field_parsers_singleton.apply_field_string(field.path, value);
      // When the parser finds nothing, the reader must give the fallback; otherwise the parsed
      // value in lower case. For "TEXT/Plain; charset=utf-8" and content-type.type, "TEXT" becomes
      // "text".
      std::string const expected = is_no_header_value(parsed) ? std::string(field.fallback) : text::ascii_lowercase(parsed);
      EXPECT_EQ(part.get_header_lowercased(field.path, field.fallback), expected) << field.path << " of \"" << value << "\"";
    }
  }
  // Two fields, the first unreadable; none; and a prefix.
  body_part_t twice;
  // The first field yields no type, so the answer has to come from the second: stopping at the
  // first field would give the default "text".
  twice.headers.emplace("content-type", ";");
  twice.headers.emplace("content-type", "image/png");
  EXPECT_EQ(twice.type(), "image");
  EXPECT_EQ(twice.get_header_lowercased("content-type.subtype", "plain"), "png");
  body_part_t none;
  EXPECT_EQ(none.type(), "text");
  // Fields under the prefixed names do not count while header_prefix is empty, so type() still
  // gives its default "text".
  none.headers.emplace("removed-content-type", "Image/PNG");
  none.headers.emplace("removed-content-disposition", "Attachment");
  EXPECT_EQ(none.type(), "text");
  EXPECT_EQ(none.get_header_lowercased("content-disposition.type", "inline"), "inline");
  none.header_prefix = "removed-";
  EXPECT_EQ(none.type(), "image");
  EXPECT_EQ(none.get_header_lowercased("content-type.subtype", "plain"), "png");
  EXPECT_EQ(none.get_header_lowercased("content-disposition.type", "inline"), "attachment");
}

// The transfer encoding and the parameters a stored part asks for are read
// without the field parsers for the usual shapes: each must be what the
// parsers give, for every shape.
TEST(HeaderAccess, TransferEncodingAndParametersAreWhatTheFieldParsersGive)
{
  field_parsers_singleton.init();
  // Many of these try to mislead a plain search for "charset=": the name inside another
  // parameter's quoted value, behind an escaped quote, as the tail of a longer name, given twice,
  // or split and encoded as charset*0 and charset*. With name="charset=koi8-r" followed by
  // charset=utf-8, the answer must be utf-8.
  std::vector<std::string> const types = {
    "text/plain; charset=utf-8", "text/plain; charset=\"UTF-8\"", "Text/Plain; CharSet=ISO-8859-1", "text/plain;charset=us-ascii",
    "text/plain ; charset = utf-8 ; format = flowed", "text/plain;\tcharset=utf-8\t", "  text/plain; format=flowed; delsp=yes",
    "text/plain; format=\"Flowed\"; DelSp=\"Yes\"; charset=\"windows-1252\"", "multipart/mixed; boundary=abc", "text/plain",
    "text/plain ", "text/plain;", "text/plain; ", "text/plain;; charset=utf-8", "text/plain; charset=", "text/plain; charset=\"\"",
    "text/plain; charset=utf-8; charset=iso-8859-1", "text/plain; charset=utf-8; CHARSET=koi8-r", "text/plain; charset=utf 8",
    "text/plain; charset=\"utf 8\"", "text/plain; charset=\"utf-8", "text/plain; charset=\"utf\\-8\"", "text/plain; charset=\"utf-8\"x",
    "text/plain; charset=utf-8 (comment)", "text/plain (comment); charset=utf-8", "text/plain; charset=(c)utf-8",
    "text/plain; charset*=utf-8''%75tf-8", "text/plain; charset*0=ut; charset*1=f-8", "text/plain; charset*=us-ascii'en'x",
    "text/plain; foo*=utf-8''a; charset=utf-8", "text/plain; foo; charset=utf-8", "text/plain; foo=; charset=utf-8",
    "text/plain; charset=utf-8;", "text/plain\r\n\t; charset=utf-8", "text/plain;\r\n charset=utf-8", "text/plain; charset=utf-8\n",
    "text/plain; charset=\xC3\xA4", "text/plain; ch\xC3\xA4rset=utf-8", "text/pl\xC3\xA4in; charset=utf-8", "text/plain;\xC2\xA0" "charset=utf-8",
    "text/plain; x-charset=koi8-r", "text/plain; charsets=koi8-r", "text/plain; charset=utf-8=x", "text/plain; charset=\"a;b\"",
    "text/plain; name=\"charset=koi8-r\"; charset=utf-8", "text/plain; name=\"a; charset=koi8-r\"", "text / plain; charset=utf-8",
    "text; charset=utf-8", "; charset=utf-8", "charset=utf-8", "", " ", "text/plain garbage; charset=utf-8", "text/plain\v; charset=utf-8",
    "text/plain; charset=utf-8 format=flowed", "text/plain; charset=\"utf-8\" ; format=flowed", "text/plain; =utf-8; charset=x",
    "multipart/mixed; boundary=\"=_b100289_15824\"", "multipart/alternative; boundary=\"=_a; charset=koi8-r\"; charset=utf-8",
    "text/plain; boundary=\"a\\\"; charset=koi8-r\"; charset=utf-8", "text/plain; boundary==_x=; charset=utf-8",
    "text/plain; boundary=a\"b; charset=utf-8", "text/plain; name=\"a b.txt\"; charset=utf-8", "text/plain; name=a b; charset=utf-8",
    "text/plain; name=\"\xC3\xA4.txt\"; charset=utf-8", "text/plain; name=\"a\tb\"; charset=utf-8", "text/plain; name=\"a\"b; charset=utf-8",
    "text/plain; name=(c); charset=utf-8", "text/plain; name=a,b*c'd%; format=fixed", "text/plain; name=\"x\"; charset=\"a=b\"",
    "text/plain; name=\"unclosed; charset=utf-8", "text/plain; name=\"\"; charset=utf-8", "text/plain; name=a;charset=koi8-r",
    "text/plain; name=\"a\\\"; charset=koi8-r; x=\"y\"",
    "text/plain; charset=utf-8; markup=markdown", "text/plain; markup=markdown; math=asciimath", "text/plain; math=asciimath",
    "text/plain; Markup=\"Markdown\"", "text/plain; markup=", "text/plain; markup=mark down", "text/plain; markup=markdown; markup=html",
    "text/plain; x-markup=markdown", "text/plain; markup*=utf-8''markdown", "multipart/alternative; boundary=\"=_a\"; markup=markdown",
  };
  std::vector<std::string> const encodings = {
    "base64", "Quoted-Printable", "7BIT", "8bit", "binary", "x-uuencode", "base64 ", " base64", "base 64", "base64; x", "\"base64\"",
    "base64 (comment)", "(comment) base64", "b\xC3\xA4se64", "base64\r\n", "", "=?utf-8?q?base64?=",
  };
  struct field_t {
    char const* header;
    char const* path;
    char const* fallback;
    // A reference to one of the two lists above, so those have to outlive the table.
    std::vector<std::string> const& values;
  };
  field_t const fields[] = {
    { "content-type", "content-type.parameter.split.charset", "", types },
    { "content-type", "content-type.parameter.split.format", "", types },
    { "content-type", "content-type.parameter.split.delsp", "NO", types },
    { "content-type", "content-type.parameter.split.charset", no_header_value, types },
    { "content-type", "content-type.parameter.split.markup", no_header_value, types },
    { "content-transfer-encoding", "content-transfer-encoding", "7bit", encodings },
  };
  for(field_t const& field : fields)
  {
    for(std::string const& value : field.values)
    {
      body_part_t part;
      part.headers.emplace(field.header, value);
      std::string const parsed = field_parsers_singleton.apply_field_string(field.path, value);
      // The reader lowercases its fallback as well, so "NO" for delsp is expected as "no";
      // no_header_value is passed through unchanged.
      std::string const fallback = is_no_header_value(field.fallback) ? std::string(field.fallback) : text::ascii_lowercase(field.fallback);
      std::string const expected = is_no_header_value(parsed) ? fallback : text::ascii_lowercase(parsed);
      EXPECT_EQ(part.get_header_lowercased(field.path, field.fallback), expected) << field.path << " of \"" << value << "\"";
    }
  }
  // A boundary keeps its case, and may hold any byte a quoted value may.
  std::vector<std::string> boundaries = types;
  for(std::string const& value : { "multipart/mixed; boundary=\"----=_NextPart_000_0012_01D9\"", "multipart/mixed; Boundary=AbC",
         "multipart/mixed; boundary=\"a b\"", "multipart/mixed; boundary=\" ab \"", "multipart/mixed; boundary=\"(a)/b:c?d,e'f+g\"",
         "multipart/mixed; boundary=\"\"", "multipart/mixed; boundary=\"a\tb\"", "multipart/mixed; boundary=\"\xC3\xA4\"",
         "multipart/mixed; boundary=\"a\\b\"", "multipart/mixed; boundary=a=b", "multipart/mixed; boundary=\"x\"; boundary=\"y\"",
         "multipart/mixed; boundary*=utf-8''a", "multipart/mixed; boundary=\"x\"y", "multipart/mixed;boundary=\"=_b\";charset=x" })
    boundaries.push_back(value);
  for(std::string const& value : boundaries)
  {
    body_part_t part;
    part.headers.emplace("content-type", value);
    std::string const parsed = field_parsers_singleton.apply_field_string("content-type.parameter.split.boundary", value);
    // "none" stands for a missing boundary, so that an empty one, as in boundary="", would show up
    // as a different answer.
    std::string const expected = is_no_header_value(parsed) ? std::string("none") : parsed;
    EXPECT_EQ(part.get_header("content-type.parameter.split.boundary", "none"), expected) << "the boundary of \"" << value << "\"";
  }
  body_part_t none_at_all;
  EXPECT_EQ(none_at_all.get_header("content-type.parameter.split.boundary", "none"), "none");
  // Two fields are read by the parsers, which give the first answer of any
  // of them (the charset of the second here); a prefix names the fields read.
  body_part_t twice;
  // The first field has no charset, so the second supplies koi8-r. For the transfer encoding both
  // fields can be read, and the first one, Base64, wins.
  twice.headers.emplace("content-type", "text/plain");
  twice.headers.emplace("content-type", "text/plain; charset=koi8-r");
  twice.headers.emplace("content-transfer-encoding", "Base64");
  twice.headers.emplace("content-transfer-encoding", "8bit");
  EXPECT_EQ(twice.get_header_lowercased("content-type.parameter.split.charset", "none"), "koi8-r");
  EXPECT_EQ(twice.get_header_lowercased("content-transfer-encoding", "7bit"), "base64");
  twice.headers.emplace("content-type", "multipart/mixed; boundary=Second");
  EXPECT_EQ(twice.get_header("content-type.parameter.split.boundary", "none"), "Second");
  body_part_t removed;
  removed.headers.emplace("content-type", "text/plain; charset=utf-8");
  removed.headers.emplace("removed-content-type", "text/plain; charset=koi8-r");
  removed.headers.emplace("removed-content-transfer-encoding", "Base64");
  // The only transfer encoding is stored under the prefixed name, so the fallback is used, in
  // lower case.
  EXPECT_EQ(removed.get_header_lowercased("content-transfer-encoding", "7BIT"), "7bit");
  EXPECT_EQ(removed.get_header_lowercased("content-transfer-encoding", no_header_value), no_header_value);
  removed.header_prefix = "removed-";
  EXPECT_EQ(removed.get_header_lowercased("content-type.parameter.split.charset", ""), "koi8-r");
  EXPECT_EQ(removed.get_header_lowercased("content-transfer-encoding", "7bit"), "base64");
  // Emplace would only add a second field beside the koi8-r one, and two fields are read in
  // another way than one. Erasing first keeps this a check of a single prefixed field.
  removed.headers.erase("removed-content-type");
  removed.headers.emplace("removed-content-type", "multipart/mixed; boundary=Kept");
  EXPECT_EQ(removed.get_header("content-type.parameter.split.boundary", "none"), "Kept");
  // Without the prefix the plain content-type field is read again, which has a charset but no
  // boundary.
  removed.header_prefix.clear();
  EXPECT_EQ(removed.get_header("content-type.parameter.split.boundary", "none"), "none");
}

TEST(HeaderAccess, WritersDoTheirBookkeeping)
{
  struct case_t {
    char const* name;
    char const* value;
    bool stored;       // one value remains
    bool updated;      // the name is recorded as updated
    bool keeps_raw;    // the raw pointers stay
    bool changes;      // has_changed is set
  };
  // An ordinary field set to "" or no_header_value is removed, yet its name is still recorded as
  // updated. Of the names with "#", the flags, keywords and tags keep an empty value while #note
  // does not. These names and resent-from leave the raw pointers alone; changing the subject
  // resets them. The last two are recorded as updated but do not count as a change of the message.
  case_t const cases[] = {
    { "subject", "new", true, true, false, true },
    { "subject", "", false, true, false, true },
    { "subject", no_header_value, false, true, false, true },
    { "#flags", "", true, true, true, true },
    { "#imap-keywords", "", true, true, true, true },
    { "##tags", "", true, false, true, true },
    { "#note", "", false, true, true, true },
    { "resent-from", "a@b.example", true, true, true, true },
    { "#root-body-part", "1", true, true, true, false },
    { "#parse-error", "1", true, true, true, false },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(std::string(c.name) + " = '" + c.value + "'");
    auto const part = message("Subject: old\nSubject: older\n#flags: x\n\nbody\n");
    // Cleared after parsing, so that the checks see only what set_header() marks; add_header()
    // below marks nothing.
    part->has_changed = false;
    part->updated_headers.clear();
    // Gives each name a value to replace. The subject has three by then ("old", "older" and
    // "before"), and set_header() must leave one or none of them.
    part->add_header(c.name, "before");
    part->set_header(c.name, c.value);
    EXPECT_EQ(part->headers.count(c.name), c.stored ? 1u : 0u);
    if(c.stored)
      EXPECT_EQ(part->headers.find(c.name)->second, c.value);
    EXPECT_EQ(part->updated_headers.count(c.name), c.updated ? 1u : 0u);
    EXPECT_EQ(part->body_begin != nullptr, c.keeps_raw);
    EXPECT_EQ(part->header_begin != nullptr, c.keeps_raw);
    EXPECT_EQ(part->has_changed, c.changes);
  }
}

TEST(HeaderAccess, AddAndSilentSetMarkNothing)
{
  auto const part = message("Subject: a\n\nbody\n");
  part->has_changed = false;
  part->updated_headers.clear();
  part->add_header("x-a", "1");
  part->add_header("x-a", "2");
  // add_header() stores even no_header_value as a value of its own, whereas the silent setter
  // below takes it as a request to remove the field.
  part->add_header("x-a", no_header_value);
  std::vector<std::string> values;
  part->get_header_bodies({ "x-a" }, values);
  EXPECT_EQ(values, (std::vector<std::string>{ "1", "2", no_header_value }));

  // Replaces all three values with a single empty one. set_header() removes a subject set to "",
  // so the two are not interchangeable.
  part->silent_set_header("x-a", "");
  EXPECT_EQ(part->headers.count("x-a"), 1u);
  // The fallback differs from "", which proves that the empty value was found and not defaulted.
  EXPECT_EQ(part->get_header("x-a", no_header_value), "");
  part->silent_set_header("x-a", no_header_value);
  EXPECT_EQ(part->headers.count("x-a"), 0u);

  EXPECT_FALSE(part->has_changed);
  EXPECT_TRUE(part->updated_headers.empty());
  EXPECT_NE(part->body_begin, nullptr);
}

} // namespace
