// Rewriting stored text for transports: long lines into quoted-printable
// (which reads back to the same bytes), base64 shortened for the raw view,
// 8-bit header blocks encoded where the containers allow, header repairs
// and their dry run, blind copies left out.
#include <VezMIME/part_queries.h>
#include <VezMIME/reencode.h>
#include <VezMIME/transfer_codecs.h>
#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <test_support/test_data.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "part_helpers.h"

#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ks::test::longest_line;
using testing::HasSubstr;

std::string reencoded(std::string const& text, reencode_options_t options, bool* changed = nullptr)
{
  std::string out;
  bool const result = reencode(text, options, out);
  if(changed)
    *changed = result;
  return out;
}

std::string body_of(std::string const& text)
{
  return text.substr(text.find("\n\n") + 2);
}

std::string qp_decoded(std::string const& text)
{
  std::string out;
  return decode_quoted_printable(text.begin(), text.end(), out);
}

TEST(Reencode, LongLinesBecomeQuotedPrintableThatReadsBack)
{
  std::string const line256 = std::string(256, 'a');
  bool changed = true;
  std::string const short_part = "Content-Type: text/plain\n\n" + line256 + "\n";
  EXPECT_EQ(reencoded(short_part, reencode_none, &changed), short_part);
  EXPECT_FALSE(changed);

  // A long header line alone is reason enough; every old
  // Content-Transfer-Encoding field goes, with its continuation.
  std::string const long_header = "X-Long: " + std::string(249, 'h') + "\nContent-Transfer-Encoding:\n 8bit\n"
    "Content-Type: text/plain\n\nFrom here\n.dot\ntrailing \ncaf\xC3\xA9 = x\nend ";
  std::string const out = reencoded(long_header, reencode_none, &changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(out.substr(0, out.find("\n\n") + 2), "Content-Transfer-Encoding: quoted-printable\nX-Long: " +
    std::string(249, 'h') + "\nContent-Type: text/plain\n\n");
  EXPECT_EQ(body_of(out), "=46rom here\n=2Edot\ntrailing =\n\ncaf=C3=A9 =3D x\nend=20");
  EXPECT_EQ(qp_decoded(body_of(out)), body_of(long_header));

  // Bodies in every encoding are decoded first; output lines stay short.
  std::string const text(300, 'q');
  std::string base64;
  encode_base64(text.begin(), text.end(), base64);
  struct case_t {
    std::string encoding, body;
  };
  case_t const cases[] = {
    { "quoted-printable", std::string(150, 'q') + "=\n" + std::string(150, 'q') + std::string(150, 'x') },
    { "base64", base64 },
    { "8bit", text },
  };
  for(case_t const& c : cases)
  {
    std::string const part = "Content-Transfer-Encoding: " + c.encoding + "\n\n" + c.body;
    std::string const written = reencoded(part, reencode_none);
    if(c.encoding == "quoted-printable" && c.body.size() < 257)
      continue;
    EXPECT_LE(longest_line(written), 76u) << c.encoding;
    std::string decoded = qp_decoded(body_of(written));
    EXPECT_EQ(decoded.substr(0, 300), std::string(300, 'q')) << c.encoding;
  }
}

// The decoded bytes of every leaf of the message as a reader gets them, in
// tree order.
std::vector<std::string> leaf_bytes(std::string const& text)
{
  std::vector<std::string> leaves;
  auto const root = ks::test::message(text);
  auto const walk = [&](auto const& self, body_part_t& part) -> void {
    part.decode_body();
    if(part.subparts.empty())
    {
      auto const [first, last] = decoded_or_raw_body(part);
      leaves.emplace_back(first, last);
    }
    for(body_part_t& subpart : part.subparts)
      self(self, subpart);
  };
  walk(walk, *root);
  return leaves;
}

// The message with a header line of 300 bytes at the start of every part's
// header block that lies in the text itself: what makes `reencode` rewrite
// every leaf.
std::string with_long_header_lines(std::string const& text)
{
  auto const root = ks::test::message(text);
  char const* const base = root->header_begin;
  std::set<std::size_t, std::greater<>> starts;
  auto const walk = [&](auto const& self, body_part_t& part) -> void {
    if(part.header_begin >= base && part.header_begin <= base + text.size())
      starts.insert(static_cast<std::size_t>(part.header_begin - base));
    part.decode_body();
    for(body_part_t& subpart : part.subparts)
      self(self, subpart);
  };
  walk(walk, *root);
  std::string result = text;
  for(std::size_t const start : starts)
    result.insert(start, "X-Long: " + std::string(292, 'L') + "\n");
  return result;
}

// Every rewrite for transport, with its name.
std::vector<std::pair<std::string, std::string>> transport_rewrites(std::string const& text)
{
  std::vector<std::pair<std::string, std::string>> rewrites;
  std::string out;
  reencode(text, reencode_none, out);
  rewrites.emplace_back("reencode", std::move(out));
  out.clear();
  encode_headers(text.data(), text.data() + text.size(), out);
  rewrites.emplace_back("encode_headers", std::move(out));
  for(bool const encoded_words : { false, true })
  {
    out.clear();
    sanitize_headers(text, out, encoded_words);
    rewrites.emplace_back(encoded_words ? "sanitize_headers (encoded words)" : "sanitize_headers", std::move(out));
  }
  return rewrites;
}

TEST(TransportRewrites, EveryFixtureReadsBackToTheSameLeafBytes)
{
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for(auto const& entry : fs::recursive_directory_iterator(ks::test::source_path("Frameworks")))
  {
    if(entry.path().extension() == ".eml" && entry.path().string().find("/tests/data/") != std::string::npos)
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 40u);
  for(fs::path const& file : files)
  {
    // Stored messages end their lines in LF, and so do the texts these
    // functions take.
    std::string stored = path::content(file.string());
    for(std::size_t crlf = stored.find("\r\n"); crlf != std::string::npos; crlf = stored.find("\r\n", crlf))
      stored.erase(crlf, 1);
    for(std::string const& text : { stored, with_long_header_lines(stored) })
    {
      std::vector<std::string> const before = leaf_bytes(text);
      for(auto const& [name, rewritten] : transport_rewrites(text))
        EXPECT_EQ(leaf_bytes(rewritten), before) << file.filename().string() << ", " << name << (text == stored ? "" : ", long header lines");
    }
  }
}

// Random attachments in every transfer encoding, with lines of every length
// from 1 to 300 bytes, in a part whose long file name (or own long lines)
// makes `reencode` rewrite it. (The header rewrites leave such bodies alone;
// the fixtures above hold them to that.)
TEST(TransportRewrites, RandomAttachmentsOfEveryLineLengthKeepTheirBytes)
{
  std::mt19937 random(114);
  auto const random_bytes = [&](std::size_t size, std::string const& alphabet) {
    std::string bytes(size, '\0');
    for(char& byte : bytes)
      byte = alphabet.empty() ? static_cast<char>(random() & 0xFF) : alphabet[random() % alphabet.size()];
    return bytes;
  };
  auto const broken_into_lines = [](std::string const& text, std::size_t length) {
    std::string lines;
    for(std::size_t i = 0; i < text.size(); i += length)
      lines.append(text, i, length).push_back('\n');
    return lines;
  };
  static constexpr char hex[] = "0123456789ABCDEF";
  // Letters as they are, line feeds of text as line breaks, every other byte
  // as "=XX"; soft line breaks once a line holds `length` characters.
  auto const quoted_printable = [](std::string const& data, std::size_t length, bool text) {
    std::string out;
    std::size_t column = 0;
    for(char const c : data)
    {
      auto const byte = static_cast<unsigned char>(c);
      if(text && c == '\n')
      {
        out += '\n';
        column = 0;
        continue;
      }
      if(column >= length)
      {
        out += "=\n";
        column = 0;
      }
      bool const plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
      if(plain)
        out += c;
      else
        out += { '=', hex[byte >> 4], hex[byte & 0x0F] };
      column += plain ? 1 : 3;
    }
    return out;
  };
  struct kind_t {
    std::string type, encoding;
  };
  kind_t const kinds[] = {
    { "application/octet-stream", "base64" },
    { "text/plain; charset=utf-8", "base64" },
    { "application/octet-stream", "quoted-printable" },
    { "text/plain; charset=utf-8", "quoted-printable" },
    { "text/plain; charset=iso-8859-1", "8bit" },
    { "application/octet-stream", "binary" },
  };
  std::string const long_name = std::string(260, 'n') + ".bin";
  for(kind_t const& kind : kinds)
  {
    for(std::size_t length = 1; length <= 300; ++length)
    {
      bool const text = kind.type.starts_with("text/");
      std::string const data = random_bytes(random() % 400, text && kind.encoding != "base64" ? "abc =.\t\r\nF\xE9" : "");
      std::string body;
      if(kind.encoding == "base64")
      {
        std::string encoded;
        encode_base64(data.begin(), data.end(), encoded);
        body = broken_into_lines(encoded, length);
      }
      else if(kind.encoding == "quoted-printable")
        body = quoted_printable(data, length, text) + "\n";
      else
        body = data + "\n";
      std::string const message = "From: a@example.org\nSubject: attached\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\n\n"
        "--b\nContent-Type: text/plain\n\nSee the attachment.\n"
        "--b\nContent-Type: " + kind.type + "\nContent-Disposition: attachment; filename=\"" + long_name + "\"\n"
        "Content-Transfer-Encoding: " + kind.encoding + "\n\n" + body + "--b--\n";
      SCOPED_TRACE(kind.type + ", " + kind.encoding + ", lines of " + std::to_string(length) + ", " + std::to_string(data.size()) + " bytes");
      std::vector<std::string> const before = leaf_bytes(message);
      ASSERT_EQ(before.size(), 2u);
      if(kind.encoding == "base64" || kind.encoding == "quoted-printable")
        ASSERT_EQ(before[1], data) << "the fixture itself";
      std::string out;
      EXPECT_TRUE(reencode(message, reencode_none, out));
      EXPECT_EQ(leaf_bytes(out), before);
      EXPECT_THAT(out, HasSubstr("\n--b\nContent-Transfer-Encoding: quoted-printable\nContent-Type: " + kind.type));
    }
  }
}

TEST(Reencode, MultipartsAreWalked)
{
  std::string const nul("\0", 1);
  std::string const message = "Content-Type: multipart/mixed; boundary=b\n\npre" + nul + "amble\n"
    "--b\nContent-Type: text/plain\n\nshort\n"
    "--b\nContent-Type: message/rfc822\n\nSubject: inner\n\n" + std::string(300, 'z') + "\n"
    "--b--\nepi" + nul + "logue\n";
  bool changed = false;
  std::string const out = reencoded(message, reencode_none, &changed);
  EXPECT_TRUE(changed);
  EXPECT_THAT(out, HasSubstr("preamble\n--b\nContent-Type: text/plain\n\nshort\n--b\nContent-Type: message/rfc822\n\n"
                             "Content-Transfer-Encoding: quoted-printable\nSubject: inner\n\n"));
  EXPECT_THAT(out, HasSubstr(std::string(73, 'z') + "=\n" + std::string(300 - 4 * 73, 'z') + "\n--b--"));
  EXPECT_THAT(out, testing::EndsWith("\n--b--\nepilogue\n"));

  // Nothing long: unchanged but for the NUL bytes around the parts.
  std::string const plain = "Content-Type: multipart/mixed; boundary=b\n\npre" + nul + "\n--b\n\nx\n--b--\n";
  EXPECT_EQ(reencoded(plain, reencode_none, &changed), "Content-Type: multipart/mixed; boundary=b\n\npre\n--b\n\nx\n--b--\n");
  EXPECT_FALSE(changed);
}

// A multipart body that no delimiter splits and that opens with no header
// block is text, as the reader takes it: its lines are no fields to repair
// or encode, and a long line makes it quoted-printable under a header block
// of its own, which reads back to the same text.
TEST(Reencode, AWholeBodyWithoutHeaderBlockStaysText)
{
  std::string const text = "Caf\xC3\xA9 minutes,\nno colon here\n" + std::string(300, 'z') + "\n\nSee you.\n";
  std::string const message = "Subject: minutes\nContent-Type: multipart/mixed; boundary=zzz\n\n" + text;
  ASSERT_EQ(leaf_bytes(message), std::vector<std::string>{ text });

  bool changed = false;
  std::string const out = reencoded(message, reencode_none, &changed);
  EXPECT_TRUE(changed);
  EXPECT_THAT(out, HasSubstr("boundary=zzz\n\nContent-Transfer-Encoding: quoted-printable\n\nCaf=C3=A9 minutes,\n"));
  EXPECT_EQ(leaf_bytes(out), std::vector<std::string>{ text });

  std::string marker = no_header_value;
  EXPECT_FALSE(sanitize_headers(message, marker, false));
  EXPECT_FALSE(needs_header_encoding(message.data(), message.data() + message.size()));
  std::string encoded;
  encode_headers(message.data(), message.data() + message.size(), encoded);
  EXPECT_EQ(leaf_bytes(encoded), std::vector<std::string>{ text });
}

// A part or an embedded message that opens with a line of text, no header
// block, is text for the rewrites as for the reader: a long line makes it
// quoted-printable under a header block of its own, and its lines are no
// fields to repair or encode.
TEST(Reencode, PartsOpeningWithTextStayText)
{
  std::string const text = "Caf\xC3\xA9 minutes,\nno colon here\n" + std::string(300, 'z');
  std::string const pdf = "Content-Type: application/pdf\nContent-Transfer-Encoding: base64\n\nJVBERi0xLjQK";
  for(std::string const& message : {
        "Subject: minutes\nContent-Type: multipart/mixed; boundary=b\n\n--b\n" + text + "\n--b\n" + pdf + "\n--b--\n",
        "Subject: minutes\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n\n" + text
          + "\n--b\n" + pdf + "\n--b--\n" })
  {
    SCOPED_TRACE(message);
    std::vector<std::string> const leaves = leaf_bytes(message);
    ASSERT_EQ(leaves.size(), 2u);
    ASSERT_EQ(leaves[0], text);

    bool changed = false;
    std::string const out = reencoded(message, reencode_none, &changed);
    EXPECT_TRUE(changed);
    EXPECT_THAT(out, HasSubstr("Content-Transfer-Encoding: quoted-printable\n\nCaf=C3=A9 minutes,\n"));
    EXPECT_EQ(leaf_bytes(out), leaves);

    std::string marker = no_header_value;
    EXPECT_FALSE(sanitize_headers(message, marker, false));
    EXPECT_FALSE(needs_header_encoding(message.data(), message.data() + message.size()));
    std::string encoded;
    encode_headers(message.data(), message.data() + message.size(), encoded);
    EXPECT_EQ(leaf_bytes(encoded), leaves);
  }
}

// The rewrites read an encoding as the reader does, by its first word: a
// part rewritten for a long line is decoded once, not taken as it stands and
// encoded a second time.
TEST(Reencode, EncodingsWithMoreThanAWordAreReadByTheirFirst)
{
  for(char const* encoding : { "quoted-printable; foo", "quoted-printable foo", "Base64;", "base64\tplease" })
  {
    SCOPED_TRACE(encoding);
    bool const qp = std::string(encoding).starts_with("quoted");
    std::string const message = "Subject: " + std::string(300, 's') + "\nContent-Type: text/plain; charset=utf-8\n"
      + "Content-Transfer-Encoding: " + encoding + "\n\n" + (qp ? "caf=C3=A9 minutes.\n" : "Y2Fmw6kgbWludXRlcy4K\n");
    ASSERT_EQ(leaf_bytes(message), std::vector<std::string>{ "caf\xC3\xA9 minutes.\n" });
    bool changed = false;
    std::string const out = reencoded(message, reencode_none, &changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(leaf_bytes(out), leaf_bytes(message));
  }
}

// An epilogue that follows no part is read as the message's one part: a long
// line in it makes it quoted-printable as any part's, and it reads back the
// same.
TEST(Reencode, AnEpilogueWithoutPartsIsRewrittenAsThePart)
{
  std::string const text = "Caf\xC3\xA9 minutes,\n" + std::string(300, 'z') + "\n";
  std::string const message = "Subject: minutes\nContent-Type: multipart/mixed; boundary=b\n\n--b--\n" + text;
  ASSERT_EQ(leaf_bytes(message), std::vector<std::string>{ text });
  bool changed = false;
  std::string const out = reencoded(message, reencode_none, &changed);
  EXPECT_TRUE(changed);
  EXPECT_THAT(out, HasSubstr("--b--\nContent-Transfer-Encoding: quoted-printable\n\nCaf=C3=A9 minutes,\n"));
  EXPECT_EQ(leaf_bytes(out), std::vector<std::string>{ text });
}

// A digest's part without Content-Type is a message: its own parts are
// rewritten inside it. Taken for text, the whole message was made one
// quoted-printable leaf, a message/rfc822 in an encoding MIME forbids for it,
// with its header block encoded as body text.
TEST(Reencode, DigestPartsWithoutTypeAreEnteredAsMessages)
{
  std::string const inner = "From: a@example.org\nSubject: inner\nContent-Type: text/plain\n\n" + std::string(300, 'z') + "\n";
  std::string const digest = "Content-Type: multipart/digest; boundary=d\n\n--d\n\n" + inner + "--d--\n";
  bool changed = false;
  std::string const out = reencoded(digest, reencode_none, &changed);
  EXPECT_TRUE(changed);
  EXPECT_THAT(out, HasSubstr("--d\n\nContent-Transfer-Encoding: quoted-printable\nFrom: a@example.org\nSubject: inner\n"));
  EXPECT_LE(longest_line(out), 76u) << out;
  auto const root = ks::test::message(out);
  ASSERT_EQ(root->num_subparts(), 1u);
  body_part_t& message = root->subpart(0);
  EXPECT_EQ(message.get_header("content-transfer-encoding", no_header_value), no_header_value);
  ASSERT_EQ(message.num_subparts(), 1u);
  EXPECT_EQ(message.subpart(0).get_header("subject", ""), "inner");
  message.subpart(0).decode_body();
  EXPECT_EQ(ks::test::decoded(message.subpart(0)), std::string(300, 'z'));

  // A part that names a type keeps being read by it.
  std::string const typed = "Content-Type: multipart/digest; boundary=d\n\n--d\nContent-Type: text/plain\n\n" + std::string(300, 'y') + "\n--d--\n";
  EXPECT_THAT(reencoded(typed, reencode_none), HasSubstr("--d\nContent-Transfer-Encoding: quoted-printable\nContent-Type: text/plain\n\n"));
}

// The bytes a reader takes from the second part of a multipart message.
std::string second_part_bytes(std::string const& text)
{
  auto const root = ks::test::message(text);
  root->decode_body();
  if(root->subparts.size() < 2)
    return "(no second part)";
  body_part_t& part = *std::next(root->subparts.begin());
  part.decode_body();
  auto const [first, last] = decoded_or_raw_body(part);
  return std::string(first, last);
}

// A message/* part sent base64 or quoted-printable is an opaque leaf: its
// encoded text is never entered as if it were a message. It is kept, or
// rewritten as a leaf is, and reads back to the same bytes.
TEST(Reencode, EncodedMessagePartsAreLeaves)
{
  std::string const inner = "Subject: inner\nContent-Type: text/plain\n\n" + std::string(300, 's') + "\ncaf\xC3\xA9 = x\n";
  std::string unwrapped; // base64 on one line, as some writers send it
  encode_base64(inner.begin(), inner.end(), unwrapped);
  std::string wrapped; // base64 in lines of 76
  for(std::size_t at = 0; at < unwrapped.size(); at += 76)
    wrapped += unwrapped.substr(at, 76) + (at + 76 < unwrapped.size() ? "\n" : "");
  // Quoted-printable whose long line was never broken.
  std::string const unbroken = "Subject: inner\nContent-Type: text/plain\n\n" + std::string(300, 's') + "\ncaf=C3=A9 =3D x\n";
  struct case_t {
    char const* name;
    std::string type, encoding, body;
    bool changed;
  };
  case_t const cases[] = {
    { "base64 in short lines", "message/rfc822", "base64", wrapped, false },
    { "base64 on one line", "message/rfc822", "base64", unwrapped, true },
    { "quoted-printable with a long line", "message/rfc822", "quoted-printable", unbroken, true },
    { "global, quoted-printable with a long line", "message/global", "quoted-printable", unbroken, true },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string const message = "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\nshort\n"
      "--b\nContent-Type: " + c.type + "\nContent-Transfer-Encoding: " + c.encoding + "\n\n" + c.body + "\n--b--\n";
    bool changed = !c.changed;
    std::string const out = reencoded(message, reencode_none, &changed);
    EXPECT_EQ(changed, c.changed);
    if(!c.changed)
      EXPECT_EQ(out, message);
    EXPECT_LE(longest_line(out), 76u) << out;
    EXPECT_EQ(second_part_bytes(out), second_part_bytes(message)) << out;
  }
}

TEST(Reencode, AbbreviatedBase64)
{
  auto const lines = [](int count) {
    std::string body;
    for(int i = 1; i <= count; ++i)
      body += "line" + std::to_string(i) + "\n";
    return body;
  };
  std::string const head = "Content-Type: image/png\nContent-Transfer-Encoding: base64\n\n";
  bool changed = false;
  EXPECT_EQ(reencoded(head + lines(20), abbreviate, &changed),
    head + "line1\nline2\nline3\nline4\nline5\n <skipped 11 lines>\nline17\nline18\nline19\nline20\n");
  EXPECT_TRUE(changed);
  EXPECT_EQ(reencoded(head + lines(15), abbreviate, &changed), head + lines(15));
  EXPECT_FALSE(changed);
  // Only base64 is shortened; long lines are left alone.
  std::string const long_text = "Content-Type: text/plain\n\n" + std::string(400, 'x') + "\n" + lines(20);
  EXPECT_EQ(reencoded(long_text, abbreviate, &changed), long_text);
  EXPECT_FALSE(changed);
}

TEST(HeaderEncoding, EightBitBlocksWhereTheContainersAllow)
{
  std::string const attachment_only = "Subject: plain\nContent-Type: multipart/mixed; boundary=b\n\n"
    "--b\nContent-Type: text/plain\n\nbody \xC3\xA9\n"
    "--b\nContent-Type: application/pdf; name=\"r\xC3\xA9sum\xC3\xA9.pdf\"\n\n%PDF\n--b--\n";
  char const* const first = attachment_only.data();
  EXPECT_TRUE(needs_header_encoding(first, first + attachment_only.size()));
  std::string const no_8bit_header = "Subject: plain\n\nbody \xC3\xA9\n";
  EXPECT_FALSE(needs_header_encoding(no_8bit_header.data(), no_8bit_header.data() + no_8bit_header.size()));

  // A 7-bit container is copied as it is ...
  std::string out;
  encode_headers(first, first + attachment_only.size(), out);
  EXPECT_EQ(out, attachment_only);

  // ... an 8-bit one is descended into.
  std::string many_words;
  for(int i = 0; i < 20; ++i)
    many_words += " word";
  std::string eight_bit = attachment_only;
  eight_bit.insert(eight_bit.find("\n\n"), "\nContent-Transfer-Encoding: 8bit");
  eight_bit.insert(0, "From: J\xC3\xBCrgen <j@example.com>\nSubject: \xC3\x9C" "ber" + many_words + "\n");
  out.clear();
  encode_headers(eight_bit.data(), eight_bit.data() + eight_bit.size(), out);
  EXPECT_THAT(out, HasSubstr("From: =?utf-8?"));
  EXPECT_THAT(out, HasSubstr("name=\"=?utf-8?b?"));
  EXPECT_THAT(out, HasSubstr("\n\nbody \xC3\xA9\n--b\n"));
  std::string const headers = out.substr(0, out.find("\n\n"));
  EXPECT_TRUE(std::all_of(headers.begin(), headers.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_LE(longest_line(headers), 78u) << headers;
  EXPECT_FALSE(needs_header_encoding(out.data(), out.data() + out.size()));
}

TEST(HeaderSanitizing, RepairsAndDryRun)
{
  std::string const message = "Subject: =?iso-8859-1?q?caf=E9?= ok\nno colon here\nX-A: 1\n\nbody\n";
  std::string marker = no_header_value;
  EXPECT_TRUE(sanitize_headers(message, marker, false));
  EXPECT_EQ(marker, no_header_value);

  std::string out;
  EXPECT_TRUE(sanitize_headers(message, out, false));
  EXPECT_EQ(out, "Subject: =?iso-8859-1?q?caf=E9?= ok\n no colon here\nX-A: 1\n\nbody\n");
  out.clear();
  EXPECT_TRUE(sanitize_headers(message, out, true));
  EXPECT_EQ(out.substr(0, out.find('\n')), "Subject: =?utf-8?q?caf=C3=A9?= ok");

  // Parameters keep their encoded words.
  std::string const named = "Content-Type: application/pdf;\n name=\"=?utf-8?q?r=C3=A9sum=C3=A9.pdf?=\"\n\n%PDF\n";
  out.clear();
  EXPECT_FALSE(sanitize_headers(named, out, true));
  EXPECT_EQ(out, named);

  std::string const clean = "Subject: fine\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\nBroken line\n\nx\n--b--\n";
  marker = no_header_value;
  EXPECT_TRUE(sanitize_headers(clean, marker, false)) << "a subpart's block counts";
  // A part that opens with text has no block to repair: indented, its first
  // line would make the reader take the text for header lines.
  std::string const text = "Subject: fine\nContent-Type: multipart/mixed; boundary=b\n\n--b\nNo colon here\n\nx\n--b--\n";
  out.clear();
  EXPECT_FALSE(sanitize_headers(text, out, false));
  EXPECT_EQ(out, text);
  std::string const fine = "Subject: fine\n\nno colon in the body\n";
  out.clear();
  EXPECT_FALSE(sanitize_headers(fine, out, true));
  EXPECT_EQ(out, fine);
}

TEST(BlindCopies, LeftOutAsWholeFieldsInAnyCase)
{
  std::string const message = "From: a@x\nBCC: hidden@x,\n other@x\nX-Bcc-Note: stays\nresent-bcc: r@x\n"
    "Subject: Bcc: is not a field here\nBcc : spaced@x\n\nBcc: in the body\n";
  std::string out;
  without_blind_copies(message, out);
  EXPECT_EQ(out, "From: a@x\nX-Bcc-Note: stays\nSubject: Bcc: is not a field here\n\nBcc: in the body\n");
}

} // namespace
