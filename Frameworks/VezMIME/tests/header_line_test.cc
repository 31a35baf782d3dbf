#include <VezMIME/encoded_words.h>
#include <VezMIME/header_line.h>
#include <VezMIME/header_parameters.h>
#include <VezMIME/idn.h>
#include <foundation/no_header_value.h>
#include <foundation/user_defaults.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// Sets "KsEncodeFullSubjectLines" for the life of the object.
class full_subject_lines_t {
public:
  full_subject_lines_t() { vez::defaults::register_defaults({ { "KsEncodeFullSubjectLines", true } }); }
  ~full_subject_lines_t() { vez::defaults::reset(); }
};

std::string decoded(std::string const& value, value_syntax_t syntax = value_syntax_t::text)
{
  std::string out;
  decode_header_line(value, out, nullptr, "", [] { return std::string("iso-8859-1"); }, syntax);
  return out;
}

// The line of a name the writer accepts.
std::string written(std::string const& name, std::string const& value, bool encode)
{
  std::optional<std::string> const line = construct_header_line(name, value, encode);
  EXPECT_TRUE(line.has_value()) << name;
  return line.value_or("");
}

bool is_ascii(std::string const& text)
{
  for(char const c : text)
  {
    if(static_cast<unsigned char>(c) >= 0x80)
      return false;
  }
  return true;
}

TEST(HeaderName, TitleCase)
{
  struct row_t { std::string in, out; };
  std::vector<row_t> const rows = {
    { "message-id", "Message-ID" },
    { "mime-version", "MIME-Version" },
    { "content-type", "Content-Type" },
    { "x-mailer", "X-Mailer" },
    { "list-id", "List-ID" },
    { "dsn-gateway", "DSN-Gateway" },
    { "reporting-mta", "Reporting-MTA" },
    { "x-html-part", "X-HTML-Part" },
    { "x-fooBar-baz", "X-FooBar-Baz" },
    { "x--double-", "X--Double-" },
    { "1st-id", "1st-ID" },
    { "subject", "Subject" },
    { "", "" },
  };
  for(auto const& row : rows)
    EXPECT_EQ(title_case_header_name(row.in), row.out) << row.in;
}

TEST(HeaderName, DeliveryStatusLinks)
{
  std::string const url = url_for_header_name("final-recipient");
  EXPECT_EQ(url.find("https://"), 0u) << url;
  EXPECT_NE(url.find("/html/rfc3464#section-2.3.2"), std::string::npos) << url;
  EXPECT_EQ(url.substr(url.size() - std::strlen("/html/rfc3464#section-2.3.2")), "/html/rfc3464#section-2.3.2");
  EXPECT_NE(url_for_header_name("will-retry-until").find("rfc3464#section-2.3.9"), std::string::npos);
  EXPECT_EQ(url_for_header_name("subject"), no_header_value);
  EXPECT_EQ(url_for_header_name("Final-Recipient"), no_header_value);
}

TEST(HeaderLine, WrittenValues)
{
  struct row_t { std::string name, value; bool encode; std::string line; };
  std::vector<row_t> const rows = {
    { "subject", "Plain ASCII", true, "Subject: Plain ASCII" },
    { "subject", "Re: caf\xC3\xA9 au lait", true, "Subject: Re: =?utf-8?q?caf=C3=A9?= au lait" },
    { "subject", "Re: caf\xC3\xA9 au lait", false, "Subject: Re: caf\xC3\xA9 au lait" },
    { "message-id", "<a@b.example>", true, "Message-ID: <a@b.example>" },
    { "x-note", "caf\xC3\xA9", true, "X-Note: =?utf-8?q?caf=C3=A9?=" },
    // Parameters: non-ASCII names of a Content-Type as encoded words in
    // quotes, other non-ASCII values in RFC 2231 form, ASCII ones quoted
    // where needed.
    { "content-type", "application/pdf; name=\"caf\xC3\xA9.pdf\"", true,
      "Content-Type: application/pdf; name=\"=?utf-8?q?caf=C3=A9=2Epdf?=\"" },
    { "content-disposition", "attachment; filename=\"caf\xC3\xA9 1.pdf\"", true,
      "Content-Disposition: attachment; filename*=utf-8''caf%c3%a9%201.pdf" },
    { "content-disposition", "attachment; name=\"caf\xC3\xA9.pdf\"", true,
      "Content-Disposition: attachment; name*=utf-8''caf%c3%a9.pdf" },
    { "content-type", "multipart/mixed; boundary=\"a b\"; charset=\"utf-8\"", true,
      "Content-Type: multipart/mixed; boundary=\"a b\"; charset=utf-8" },
    // Parameters without "=" disappear.
    { "content-type", "text/plain; charset=utf-8; format", true, "Content-Type: text/plain; charset=utf-8" },
    { "content-type", "text/plain; format; charset=us-ascii", true, "Content-Type: text/plain; charset=us-ascii" },
    { "content-type", "text/plain;", true, "Content-Type: text/plain" },
    { "content-type", "text/plain; format", false, "Content-Type: text/plain; format" },
    // An empty value is an empty quoted string: a bare "name=" is no value.
    { "content-type", "message/rfc822; name=", true, "Content-Type: message/rfc822; name=\"\"" },
    { "content-disposition", "attachment; filename=\"\"; size=2", true, "Content-Disposition: attachment; filename=\"\"; size=2" },
    // Addresses: ASCII domains and encoded display names.
    { "to", "J\xC3\xB6rg <j@b\xC3\xBC" "cher.example>", true, "To: =?utf-8?q?J=C3=B6rg?= <j@xn--bcher-kva.example>" },
    { "to", "J\xC3\xB6rg <j@b\xC3\xBC" "cher.example>", false, "To: J\xC3\xB6rg <j@b\xC3\xBC" "cher.example>" },
  };
  for(auto const& row : rows)
    EXPECT_EQ(written(row.name, row.value, row.encode), row.line) << row.value;
}

TEST(HeaderLine, FullSubjectLines)
{
  std::string const subject = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln und eine sehr lange Zeile, die mehr als ein Wort braucht \xE2\x80\x93 wirklich";
  full_subject_lines_t const on;
  EXPECT_EQ(written("subject", "Plain ASCII", true), "Subject: Plain ASCII");
  EXPECT_EQ(written("subject", subject, false), "Subject: " + subject);

  std::string const line = written("subject", subject, true);
  ASSERT_EQ(line.find("Subject: "), 0u);
  std::string const value = line.substr(9);
  EXPECT_TRUE(is_ascii(value)) << value;
  std::size_t words = 0;
  for(std::size_t start = 0; start <= value.size();)
  {
    std::size_t const space = std::min(value.find(' ', start), value.size());
    std::string const word = value.substr(start, space - start);
    EXPECT_EQ(word.find("=?utf-8?"), 0u) << word;
    EXPECT_EQ(word.substr(word.size() - 2), "?=") << word;
    EXPECT_LE(word.size(), 76u) << word;
    ++words;
    start = space + 1;
  }
  EXPECT_GT(words, 1u);
  EXPECT_EQ(decoded(value), subject);
}

// The writer never folds: a line over the 998 octets of RFC 5322 comes back
// whole, without a line break, for the message writer to fold.
TEST(HeaderLine, LongLinesStayWhole)
{
  std::string const ascii(2000, 'a');
  EXPECT_EQ(written("x-long", ascii + " " + ascii, false), "X-Long: " + ascii + " " + ascii);
  // A subject's word that fits a folded line stays as it is; a longer one,
  // which folding would have to cut, goes into encoded words.
  std::string const fits(997, 'a');
  EXPECT_EQ(written("subject", "Re: " + fits, true), "Subject: Re: " + fits);
  std::string const subject = written("subject", "Re: " + ascii + " end", true);
  EXPECT_EQ(subject.substr(0, 23), "Subject: Re: =?utf-8?q?") << subject;
  EXPECT_EQ(subject.substr(subject.size() - 6), "?= end");
  EXPECT_EQ(decoded(subject.substr(9)), "Re: " + ascii + " end");

  std::string accented;
  for(int i = 0; i < 300; ++i)
    accented += "caf\xC3\xA9 ";
  std::string const line = written("subject", accented, true);
  EXPECT_GT(line.size(), 998u);
  EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(decoded(line.substr(9)), accented);
}

// The delimiters of an address header, outside quoted strings and encoded
// words: what a reader of the raw line sees as its structure.
std::string address_syntax(std::string const& text)
{
  std::string syntax;
  char const* const end = text.data() + text.size();
  for(char const* p = text.data(); p < end; ++p)
  {
    encoded_word_t const word = find_encoded_word(p, end);
    if(word && word.start == p)
    {
      p = word.end - 1;
    }
    else if(*p == '\\')
    {
      ++p;
    }
    else if(*p == '"')
    {
      while(p + 1 < end && *++p != '"')
        p += *p == '\\';
    }
    else if(std::strchr("()<>,;:@", *p))
    {
      syntax += *p;
    }
  }
  return syntax;
}

// Written for a transport without SMTPUTF8, an address header is pure ASCII,
// keeps its structure (an encoded word never takes a parenthesis of a
// comment) and reads back as the same text: a non-ASCII name that needed
// quotes loses them in the encoded word and gets them back from the reader.
TEST(HeaderLine, AddressHeadersRoundTripAsAscii)
{
  struct row_t { std::string value, read_back; };
  std::vector<row_t> const rows = {
    { "J\xC3\xB6rg (M\xC3\xBCller) <a@example.com>", "" },
    { "a@example.com (J\xC3\xB6rg M\xC3\xBCller)", "" },
    { "a@example.com (J\xC3\xB6rg (M\xC3\xBCller) x)", "" },
    { "J\xC3\xB6rg <a@example.com> (M\xC3\xBCller)", "" },
    { "\"M\xC3\xBCller, J\xC3\xB6rg\" <a@example.com>", "" },
    { "\"J\xC3\xB6rg \\\"JJ\\\" M\xC3\xBCller\" <a@example.com>, \"Gr\xC3\xBC\xC3\x9F" "e: Team\" <b@example.com>", "" },
    { "Gr\xC3\xBC\xC3\x9F" "e: a@x.de;", "" },
    { "Gr\xC3\xBC\xC3\x9F" "e: J\xC3\xB6rg (K) <a@x.de>, b@x.de (M\xC3\xBC);", "" },
    { "Gr\xC3\xBC\xC3\x9F" "e (aus K\xC3\xB6ln)", "" },
    { "a@x.de, Gr\xC3\xBC\xC3\x9F" "e", "" },
    { "J\xC3\xB6rg <jm@m\xC3\xBCnchen.de>", "" },
    { "Ann Lee <ann@example.com> (work), b@example.com", "" },
  };
  for(auto const& row : rows)
  {
    std::string const line = written("from", row.value, true);
    ASSERT_EQ(line.compare(0, 6, "From: "), 0) << line;
    std::string const value = line.substr(6);
    EXPECT_TRUE(is_ascii(value)) << value;
    EXPECT_EQ(address_syntax(value), address_syntax(row.value)) << value;
    std::string const expected = row.read_back.empty() ? row.value : row.read_back;
    EXPECT_EQ(idn::header_domains_conversion(decoded(value, value_syntax_t::addresses), false), expected) << value;
  }
  // ASCII comments and words are written as they came.
  EXPECT_EQ(written("to", "Ann Lee <ann@example.com> (work), b@example.com", true),
            "To: Ann Lee <ann@example.com> (work), b@example.com");
}

// Whatever a value holds, the line is one field: line breaks and the blanks
// around them become one space, NUL bytes go, in both modes and for every
// kind of field.
TEST(HeaderLine, ValuesCannotAddFields)
{
  struct row_t { std::string name, value, line; };
  std::vector<row_t> const rows = {
    { "subject", "hi\r\nBcc: x@example.org", "Subject: hi Bcc: x@example.org" },
    { "subject", "hi\nBcc: x@example.org", "Subject: hi Bcc: x@example.org" },
    { "subject", "hi\rBcc: x@example.org", "Subject: hi Bcc: x@example.org" },
    { "subject", "a \r\n\t b", "Subject: a b" },
    { "subject", "a\r\n\r\nbody", "Subject: a body" },
    { "subject", "\r\nBcc: x@example.org", "Subject: Bcc: x@example.org" },
    { "subject", "trailing\r\n", "Subject: trailing" },
    { "subject", std::string("nul\0byte", 8), "Subject: nulbyte" },
    { "to", "a@example.org\r\nBcc: x@example.org", "To: \"a@example.org Bcc\": x@example.org" },
    { "content-type", "text/plain; charset=\"a\r\nBcc: x\"", "Content-Type: text/plain; charset=\"a Bcc: x\"" },
    { "x-note", "caf\xC3\xA9\r\nBcc: x@example.org", "X-Note: =?utf-8?q?caf=C3=A9?= Bcc: x@example.org" },
  };
  for(auto const& row : rows)
  {
    EXPECT_EQ(written(row.name, row.value, true), row.line) << row.value;
    std::string const raw = written(row.name, row.value, false);
    EXPECT_EQ(raw.find_first_of(std::string_view("\r\n\0", 3)), std::string::npos) << raw;
  }
  EXPECT_EQ(written("subject", "hi\r\nBcc: x@example.org", false), "Subject: hi Bcc: x@example.org");
}

// Names that are not RFC 5322 field names are refused, so a name from a
// message or the user's settings cannot end the line or the header block.
TEST(HeaderLine, InvalidNamesAreRefused)
{
  std::vector<std::string> const names = {
    "x-a\r\nbcc", "x-a\nbcc", "bcc\r", "x a", "x:a", "bcc:", std::string("x\0a", 3), "x-caf\xC3\xA9", "\t", "x\x7F",
  };
  for(auto const& name : names)
  {
    ks::test::stderr_capture_t capture;
    EXPECT_FALSE(construct_header_line(name, "x@example.org", true).has_value()) << name;
    EXPECT_FALSE(construct_header_line(name, "x@example.org", false).has_value()) << name;
    std::string const diagnostic = capture.text();
    EXPECT_THAT(diagnostic, ::testing::HasSubstr("Error: Not writing a header line for an invalid header name"));
    EXPECT_EQ(std::count(diagnostic.begin(), diagnostic.end(), '\n'), 2) << diagnostic;
  }
  EXPECT_TRUE(is_field_name("x-!#$%&'*+.^_`{|}~"));
  EXPECT_EQ(written("x-!#$", "v", false), "X-!#$: v");
}

// The parameters of a written Content-Type or Content-Disposition read back
// as the same parameters, whatever their values hold.
TEST(HeaderLine, ParametersRoundTrip)
{
  auto parameters = [](std::string body) {
    header::decode_parameters(body);
    std::vector<std::string> result;
    char const* cursor = body.data() + std::min(body.find(';'), body.size());
    char const* const end = body.data() + body.size();
    while(cursor < end)
    {
      header::match_t const match = header::parameter_split_function(cursor, end);
      if(match.empty())
        break;
      result.push_back(match.str());
    }
    return result;
  };
  for(std::string const name : { "content-type", "content-disposition" })
  {
    for(std::string const value : {
      "attachment; name=\"r\xC3\xA9sum\xC3\xA9 \\\"final\\\"; size=1.pdf\"; size=2",
      "attachment; name=\"caf\xC3\xA9=x;y.pdf\"",
      "attachment; name=plain.pdf" })
    {
      std::string const line = written(name, value, true);
      std::string const written = line.substr(line.find(':') + 2);
      EXPECT_TRUE(is_ascii(written)) << written;
      EXPECT_EQ(parameters(decoded(written, value_syntax_t::parameters)), parameters(value)) << written;
    }
  }
}

TEST(HeaderLineDeathTest, PseudoHeaderNamesAreABrokenInvariant)
{
  using ::testing::HasSubstr;
  EXPECT_DEATH(construct_header_line("#date", "x", true), HasSubstr("Fatal: Unexpected header name (#date)\n"));
  EXPECT_DEATH(construct_header_line("", "x", false), HasSubstr("Fatal: Unexpected header name ()\n"));
}

} // namespace
