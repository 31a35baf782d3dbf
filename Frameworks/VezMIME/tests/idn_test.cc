#include <VezMIME/idn.h>
#include <foundation/no_header_value.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <string>

TEST(Idn, HeaderValuesToAscii)
{
  struct { char const* value; char const* expected; } const cases[] = {
    { "J\xC3\xB6rg M\xC3\xBCller <jm@m\xC3\xBCnchen.de>", "=?utf-8?b?SsO2cmcgTcO8bGxlcg==?= <jm@xn--mnchen-3ya.de>" },
    // A quoted non-ASCII name loses its quotes; an ASCII one is quoted where needed.
    { "\"M\xC3\xBCller, J\xC3\xB6rg\" <jm@m\xC3\xBCnchen.de>", "=?utf-8?b?TcO8bGxlciwgSsO2cmc=?= <jm@xn--mnchen-3ya.de>" },
    { "John Q. Public <jq@b\xC3\xBC" "cher.example>", "\"John Q. Public\" <jq@xn--bcher-kva.example>" },
    { "Ann Lee <ann@example.com>, \"Bob\" <bob@example.com>", "Ann Lee <ann@example.com>, Bob <bob@example.com>" },
    // Domains the first rules refuse get a second try under the transitional rules.
    { "a@i\xE2\x9D\xA4.ws", "a@xn--i-7iq.ws" },
    { "fa@fa\xC3\x9F.de", "fa@xn--fa-hia.de" },
    // The comment form: encoded words are allowed in comments, quotes would show.
    { "jm@m\xC3\xBCnchen.de (J\xC3\xB6rg)", "jm@xn--mnchen-3ya.de (=?utf-8?q?J=C3=B6rg?=)" },
    { "jq@example.com (John Q. Public)", "jq@example.com (John Q. Public)" },
    // Group syntax, separators and trailing blanks come through unchanged.
    { "a@m\xC3\xBCnchen.de, undisclosed-recipients:;", "a@xn--mnchen-3ya.de, undisclosed-recipients:;" },
    { "Freunde: J\xC3\xB6rg <j@m\xC3\xBCnchen.de>, b@c.de;", "Freunde: =?utf-8?q?J=C3=B6rg?= <j@xn--mnchen-3ya.de>, b@c.de;" },
    { "a@b.org, ", "a@b.org, " },
    { "postmaster", "postmaster" },
    { "", "" },
  };
  ks::test::stderr_capture_t capture;
  for(auto const& c : cases)
    EXPECT_EQ(idn::header_domains_conversion(c.value, true), c.expected) << c.value;
  EXPECT_EQ(capture.text(), "");
}

TEST(Idn, HeaderValuesToUnicode)
{
  struct { char const* value; char const* expected; } const cases[] = {
    { "J\xC3\xB6rg <jm@xn--mnchen-3ya.de>, x@mail.xn--fa-hia.de", "J\xC3\xB6rg <jm@m\xC3\xBCnchen.de>, x@mail.fa\xC3\x9F.de" },
    { "\"Smith, John\" <js@example.com> (work)", "\"Smith, John\" <js@example.com> (work)" },
    { "jm@xn--mnchen-3ya.de (John Q. Public)", "jm@m\xC3\xBCnchen.de (John Q. Public)" },
  };
  ks::test::stderr_capture_t capture;
  for(auto const& c : cases)
    EXPECT_EQ(idn::header_domains_conversion(c.value, false), c.expected) << c.value;
  EXPECT_EQ(capture.text(), "");
}

TEST(Idn, RejectedDomainsStayWithAWarning)
{
  struct { std::string value; bool to_ascii; char const* warning; } const cases[] = {
    { "x@\xE2\x92\x88.com", true, "Warning: IDN conversion to ASCII failed (-304) for '\xE2\x92\x88.com'\n" },
    { "x@\xFF.de", true, "Warning: IDN conversion to ASCII failed (-200) for '\xFF.de'\n" },
    { "Ann <a@xn--zz>", false, "Warning: IDN conversion to UTF8 failed (-202) for 'xn--zz'\n" },
    // A NUL byte would cut the domain short inside the library: refused whole.
    { std::string("x@m\xC3\xBC\0nchen.de", 14), true, "Warning: IDN conversion to ASCII failed (-200) for 'm\xC3\xBC'\n" },
    // A sender's escape sequence reaches the terminal as text, never as its command.
    { "x@m\xC3\xBC\x1B[2J.de", true, "Warning: IDN conversion to ASCII failed (-314) for 'm\xC3\xBC\\x1B[2J.de'\n" },
    { "Ann <a@xn--zz\x1B]0;t\x07>", false, "Warning: IDN conversion to UTF8 failed (-202) for 'xn--zz\\x1B]0'\n" },
  };
  for(auto const& c : cases)
  {
    ks::test::stderr_capture_t capture;
    EXPECT_EQ(idn::header_domains_conversion(c.value, c.to_ascii), c.value);
    EXPECT_EQ(capture.text(), c.warning);
  }
}

TEST(Idn, SingleAddressesAndNames)
{
  std::string out = "To: ";
  std::string const address = "jm@m\xC3\xBCnchen.de";
  idn::encode_email_address(address.data(), address.data() + address.size(), out, true);
  EXPECT_EQ(out, "To: jm@xn--mnchen-3ya.de");

  out.clear();
  std::string const local = "no-at-sign.xn--mnchen-3ya.de";
  idn::encode_email_address(local.data(), local.data() + local.size(), out, false);
  EXPECT_EQ(out, local);

  // The domain is what follows the last "@": a quoted local part may hold one.
  std::string const quoted = "\"a@b\"@m\xC3\xBCnchen.de";
  EXPECT_EQ(idn::email_address_to_ascii(quoted), "\"a@b\"@xn--mnchen-3ya.de");
  EXPECT_EQ(idn::email_address_to_ascii("\"j\xC3\xB6rg@x\"@example.de"), no_header_value);

  struct { char const* name; bool dequote; char const* expected; } const names[] = {
    { "\"J\xC3\xB6rg\"", true, "=?utf-8?q?J=C3=B6rg?=" },
    { "\"plain\"", true, "plain" },
    { "\"plain\"", false, "\"\\\"plain\\\"\"" },
    { "a,b", false, "\"a,b\"" },
    { "Jones_x-y z", false, "Jones_x-y z" },
    // A backslash is no text of a bare phrase: only inside quotes, escaped.
    { "Smith\\Jones", false, "\"Smith\\\\Jones\"" },
  };
  for(auto const& n : names)
  {
    std::string const name = n.name;
    std::string encoded;
    idn::reencode_email_name(name.data(), name.data() + name.size(), encoded, n.dequote);
    EXPECT_EQ(encoded, n.expected) << n.name;
  }
}

// A reader drops the blanks between two encoded words: a name appended after
// one must carry the blank inside its own word.
TEST(Idn, NameAfterAnEncodedWordKeepsItsBlank)
{
  struct { char const* before; char const* name; char const* expected; } const cases[] = {
    { "=?utf-8?q?J=C3=B6rg?= ", "M\xC3\xBCller", "=?utf-8?q?J=C3=B6rg?= =?utf-8?q?_M=C3=BCller?=" },
    { "Mr=?= ", "M\xC3\xBCller", "Mr=?= =?utf-8?q?M=C3=BCller?=" },
    { "(=?utf-8?q?J=C3=B6rg?=) ", "M\xC3\xBCller", "(=?utf-8?q?J=C3=B6rg?=) =?utf-8?q?M=C3=BCller?=" },
    { "=?utf-8?q?J=C3=B6rg?=", "", "=?utf-8?q?J=C3=B6rg?=" },
  };
  for(auto const& c : cases)
  {
    std::string const name = c.name;
    std::string out = c.before;
    idn::reencode_email_name(name.data(), name.data() + name.size(), out, true);
    EXPECT_EQ(out, c.expected) << c.before;
  }
}

TEST(Idn, EnvelopeAddresses)
{
  EXPECT_EQ(idn::email_address_to_ascii("joerg@m\xC3\xBCnchen.de"), "joerg@xn--mnchen-3ya.de");
  EXPECT_EQ(idn::email_address_to_ascii("joerg@example.com"), "joerg@example.com");
  EXPECT_TRUE(is_no_header_value(idn::email_address_to_ascii("j\xC3\xB6rg@m\xC3\xBCnchen.de")));
  EXPECT_TRUE(is_no_header_value(idn::email_address_to_ascii("j\xC3\xB6rg")));
  // A joiner between letters: the domain has no ASCII form.
  ks::test::stderr_capture_t capture;
  EXPECT_TRUE(is_no_header_value(idn::email_address_to_ascii("joerg@exa\xE2\x80\x8Dmple.de")));
  EXPECT_NE(capture.text().find("Warning: IDN conversion to ASCII failed"), std::string::npos);
}

TEST(Idn, IsEncodedIsCaseSensitive)
{
  EXPECT_TRUE(idn::is_encoded("a@xn--mnchen-3ya.de"));
  EXPECT_FALSE(idn::is_encoded("a@XN--MNCHEN-3YA.DE"));
  EXPECT_FALSE(idn::is_encoded("a@xn-mnchen.de"));
}
