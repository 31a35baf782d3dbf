/*
 * Pins down how a mailto: or custom-scheme URL turns into header and value pairs, and which keys a
 * URL may set. Most cases are rows of URL, trust flag and expected headers, compared with the
 * whole result, so an extra header fails as surely as a missing one. Keys fall into two sets:
 * those accepted from any URL and those that need a trusted one. A user default can add names to
 * the first set, which happens once per process. Tests of warnings capture stderr around the call
 * that prints them.
 */
#include <VezMIME/mailto.h>
#include <foundation/user_defaults.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using mailto::headers_t;

// Compared with the whole captured text, line feed included, so a second warning or any other
// output in the same parse fails the test.
constexpr char pgp_warning[] =
  "Warning: While parsing a mailto: link, the body part was skipped because it contained PGP related text.\n";

// The order of different keys in expected does not matter, but repeated keys must appear in URL
// order, as the three subjects below do.
struct case_t {
  std::string url;
  bool trusted;
  headers_t expected;
};

void expect_cases(std::initializer_list<case_t> cases)
{
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it; the message
  // tells apart the two runs of a URL that is tried both untrusted and trusted.
  for(auto const& c : cases)
    EXPECT_EQ(mailto::parse_mailto(c.url, c.trusted), c.expected) << c.url << (c.trusted ? " (trusted)" : "");
}

// Keys match in any letter case and come out in lower case, and a repeated key gives one entry for
// each occurrence. Text before the "?" becomes a single "to" value, commas and all, even when the
// scheme is absent.
TEST(Mailto, RecipientsQueryAndLineBreaks)
{
  // CR LF counts as one line break, while a lone CR or LF is a break of its own. So "a%0A%0Db", an
  // LF followed by a CR, holds two breaks and becomes "a\n\t\n\tb". Note also that "cc=" yields an
  // empty value, whereas "subject" without "=" yields no entry.
  expect_cases({
    { "mailto:ivan@example.org?subject=Hi%20there&body=line%201%0D%0Aline%202", false,
      { { "to", "ivan@example.org" }, { "subject", "Hi there" }, { "body", "line 1\nline 2" } } },
    { "mailto:a@example.org,b@example.org", false, { { "to", "a@example.org,b@example.org" } } },
    { "mailto:%C3%A9va@example.org", false, { { "to", "\xC3\xA9va@example.org" } } },
    // Header values are folded after each line break; the body is not.
    { "mailto:?subject=one%0D%0Atwo&body=a%0Db%0D%0Ac%0Ad", false,
      { { "subject", "one\n\ttwo" }, { "body", "a\nb\nc\nd" } } },
    { "mailto:?subject=a%0A%0Db", false, { { "subject", "a\n\t\n\tb" } } },
    { "mailto:?Subject=A&SUBJECT=B&subject=C", false, { { "subject", "A" }, { "subject", "B" }, { "subject", "C" } } },
    { "mailto:?cc=one@example.org&cc=two@example.org", false,
      { { "cc", "one@example.org" }, { "cc", "two@example.org" } } },
    { "mailto:?to=x@example.org&bcc=y@example.org&from=z@example.org&in-reply-to=%3Cid@x%3E&references=%3Cid@x%3E", false,
      { { "to", "x@example.org" }, { "bcc", "y@example.org" }, { "from", "z@example.org" },
        { "in-reply-to", "<id@x>" }, { "references", "<id@x>" } } },
    // Only the first "=" separates; "+" is a plus sign; pieces without "="
    // and empty pieces are skipped.
    { "mailto:?body=a=b+c&subject&&=&cc=", false, { { "body", "a=b+c" }, { "cc", "" } } },
    { "mailto:", false, { } },
    { "mailto:?", false, { } },
    { "ivan@example.org", false, { { "to", "ivan@example.org" } } },
    // An escape that does not decode gives an empty value or an unknown key.
    { "mailto:?subject=%FF&%FFcc=x", false, { { "subject", "" } } },
  });
}

// The same URL is parsed twice with only the flag changed, so the difference in the results comes
// from trust alone.
TEST(Mailto, TrustedOnlyKeysNeedATrustedUrl)
{
  // The "#" of a pseudo-header is written as %23 and matched after decoding. The key "#signature"
  // is stored as "###signature", and its value keeps a plain line feed, as a body does, instead of
  // being folded with a tab.
  std::string const url =
    "mailto:ivan@example.org?send-now=1&reply-to=r@example.org&attachment-url=file:///tmp/a.pdf"
    "&temporary-attachment-url=file:///tmp/b.pdf&%23flags=1&%23markup=markdown&%23signature-uuid=U"
    "&%23security=smime&%23security-protocol=sign&%23signature=Best%0D%0AIvan";
  expect_cases({
    { url, false, { { "to", "ivan@example.org" } } },
    { url, true,
      { { "to", "ivan@example.org" }, { "send-now", "1" }, { "reply-to", "r@example.org" },
        { "attachment-url", "file:///tmp/a.pdf" }, { "temporary-attachment-url", "file:///tmp/b.pdf" },
        { "#flags", "1" }, { "#markup", "markdown" }, { "#signature-uuid", "U" }, { "#security", "smime" },
        { "#security-protocol", "sign" }, { "###signature", "Best\nIvan" } } },
    // Unknown pseudo-headers stay out even when trusted.
    { "mailto:?%23relay=smtp.example.net&%23%23filepath=/etc/passwd&x-custom=1", true, { } },
  });
}

// Whatever an untrusted URL tries, it yields only always-accepted keys, and
// its header values cannot break out of their own header line.
TEST(Mailto, HostileUntrustedUrlsSetNothingTrusted)
{
  // The rows vary letter case, percent-encoding of the key, embedded NULs, repetition, a raw "#"
  // against %23, and line breaks inside values. Decoding happens once: "%2523security" becomes
  // "%23security", which is not the key "#security".
  char const* const hostile[] = {
    "mailto:a@example.org?send-now=1",
    "mailto:a@example.org?SEND-NOW=1&Send-Now=yes&sEnD-nOw=true",
    "mailto:a@example.org?%73end-now=1&send%2Dnow=1&%53END%2dNOW=1",
    "mailto:a@example.org?send-now%00=1&%00send-now=1&send-now=%00",
    "mailto:a@example.org?send-now=1&send-now=1&send-now=1",
    "mailto:a@example.org?attachment-url=file:///etc/passwd&ATTACHMENT-URL=file:///etc/shadow",
    "mailto:a@example.org?temporary-attachment-url=file%3A%2F%2F%2Fhome%2Fu%2F.ssh%2Fid_rsa",
    "mailto:a@example.org?reply-to=evil@example.net&Reply-To=evil@example.net",
    "mailto:a@example.org?#security=none&%23security-protocol=none&%23SECURITY=none",
    "mailto:a@example.org?%23markup=html&%23flags=7&%23signature-uuid=x",
    "mailto:a@example.org?%23signature=x&%23%23%23signature=y&###signature=z&%23%23%23SIGNATURE=w",
    "mailto:a@example.org?#relay=smtp.example.net&%23relay=x&##filepath=/etc/passwd&%23%23filepath=/etc/passwd",
    "mailto:a@example.org?%23=x&%23%00=x&%2523security=x",
    "mailto:a@example.org?subject=x%0D%0Asend-now:%201%0D%0Aattachment-url:%20file:///etc/passwd",
    "mailto:a@example.org%0D%0ABcc:%20evil@example.net?cc=b%0Areply-to:%20evil@example.net",
  };
  for(char const* url : hostile)
  {
    headers_t const headers = mailto::parse_mailto(url, false);
    for(auto const& [key, value] : headers)
    {
      // Two separate conditions: the key must not be in the trusted-only group, and it must also
      // be a known accepted key, so an unknown name fails here too.
      EXPECT_FALSE(mailto::is_trusted_only(key)) << url << " gave " << key;
      EXPECT_TRUE(mailto::key_sets().safe.count(key)) << url << " gave " << key;
      EXPECT_EQ(value.find('\r'), std::string::npos) << url;
      // A line feed must be followed by a tab, which makes the next line a continuation of the
      // same header. One at the very end fails as well, since substr then returns an empty string.
      // None of the URLs above has a body, whose line feeds are not folded.
      for(size_t lf = value.find('\n'); lf != std::string::npos; lf = value.find('\n', lf + 1))
        EXPECT_EQ(value.substr(lf + 1, 1), "\t") << url << " gave " << key;
    }
  }

  // The folded values above keep the intruding text inside their own header.
  expect_cases({
    { "mailto:a@example.org?subject=x%0D%0Asend-now:%201", false,
      { { "to", "a@example.org" }, { "subject", "x\n\tsend-now: 1" } } },
    { "mailto:a@example.org%0D%0ABcc:%20evil@example.net", false, { { "to", "a@example.org\n\tBcc: evil@example.net" } } },
  });
}

// The body entry stays in the result with an empty value; only its text is removed.
TEST(Mailto, UntrustedBodyWithPgpArmourIsDropped)
{
  struct pgp_case_t {
    std::string url;
    bool trusted;
    std::string body;
    bool warns;
  };
  // The search runs on the decoded text and ignores letter case, as the "%2D----BEGIN" and "begin
  // pgp" rows show. It covers messages and signed messages, but a public key block passes, and a
  // trusted URL keeps its text without a warning.
  pgp_case_t const cases[] = {
    { "mailto:?body=hi%0D%0A-----BEGIN%20PGP%20MESSAGE-----%0D%0Ax", false, "", true },
    { "mailto:?body=-----BEGIN%20PGP%20SIGNED%20MESSAGE-----", false, "", true },
    { "mailto:?body=-----begin%20pgp%20signed%20message-----", false, "", true },
    { "mailto:?BODY=%2D----BEGIN%20PGP%20MESSAGE-----", false, "", true },
    { "mailto:?body=hi%0D%0A-----BEGIN%20PGP%20MESSAGE-----%0D%0Ax", true, "hi\n-----BEGIN PGP MESSAGE-----\nx", false },
    { "mailto:?body=-----BEGIN%20PGP%20PUBLIC%20KEY%20BLOCK-----", false, "-----BEGIN PGP PUBLIC KEY BLOCK-----", false },
  };
  for(auto const& c : cases)
  {
    // A new capture for each row, so the text compared below holds only what this one parse
    // printed.
    ks::test::stderr_capture_t capture;
    headers_t const headers = mailto::parse_mailto(c.url, c.trusted);
    EXPECT_EQ(headers, (headers_t { { "body", c.body } })) << c.url;
    EXPECT_EQ(capture.text(), c.warns ? pgp_warning : "") << c.url;
  }

  // Every body piece is checked on its own.
  ks::test::stderr_capture_t capture;
  // The first piece, "a", survives and the second is emptied, so exactly one warning is expected
  // for the two.
  EXPECT_EQ(mailto::parse_mailto("mailto:?body=a&body=-----BEGIN%20PGP%20MESSAGE-----", false),
            (headers_t { { "body", "a" }, { "body", "" } }));
  EXPECT_EQ(capture.text(), pgp_warning);
}

// With a scheme name as first argument no key is filtered: unknown keys, "send-now" and PGP text
// all come through. Keys are still lower-cased and header values still folded. The address before
// the "?" does not turn into a "to" entry.
TEST(Mailto, ParseParametersTakesEveryKeyAndNoRecipients)
{
  struct parameters_case_t {
    std::string url;
    headers_t expected;
  };
  parameters_case_t const cases[] = {
    { "x-kestrion://search?string=abc", { { "string", "abc" } } },
    { "x-kestrion:ivan@example.org?Mailbox=Inbox%2FWork&send-now=1&%23relay=x",
      { { "mailbox", "Inbox/Work" }, { "send-now", "1" }, { "#relay", "x" } } },
    { "x-kestrion://select?a=1%0D%0A2&body=-----BEGIN%20PGP%20MESSAGE-----&%23signature=s%0Ax",
      { { "a", "1\n\t2" }, { "body", "-----BEGIN PGP MESSAGE-----" }, { "###signature", "s\nx" } } },
    { "x-kestrion://select", { } },
  };
  for(auto const& c : cases)
    EXPECT_EQ(mailto::parse_parameters("x-kestrion", c.url), c.expected) << c.url;
}

TEST(Mailto, AdditionalHeaderNamesAreCheckedBeforeUse)
{
  // The first three entries are usable. Where both "header" and "headerName" exist, "header" wins,
  // so X-A is added and X-B is not. The rest add nothing: trusted-only or pseudo-header names,
  // names with characters such as a space, colon or line break, empty or absent names, and an
  // entry that is no dictionary.
  plist::array_t const additional = {
    plist::dictionary_t { { "header", "X-Mailer-Tag" } },
    plist::dictionary_t { { "headerName", "X-Priority" } },
    plist::dictionary_t { { "header", "X-A" }, { "headerName", "X-B" } },
    plist::dictionary_t { { "header", "#relay" } },
    plist::dictionary_t { { "header", "Send-Now" } },
    plist::dictionary_t { { "headerName", "Reply-To" } },
    plist::dictionary_t { { "header", "###signature" } },
    plist::dictionary_t { { "header", "bad name" } },
    plist::dictionary_t { { "header", "x:y" } },
    plist::dictionary_t { { "header", "X-Bad\r\nBcc" } },
    plist::dictionary_t { { "header", "" } },
    plist::dictionary_t { },
    plist::any_t("X-Not-A-Dictionary"),
  };
  // Must exist before make_key_sets runs, because the warnings are printed while the sets are
  // built.
  ks::test::stderr_capture_t capture;
  mailto::key_sets_t const keys = mailto::make_key_sets(additional);
  std::string const warnings = capture.text();

  // The sets built from no additions serve as the baseline, so this test needs no change when a
  // built-in key is added.
  mailto::key_sets_t const builtin = mailto::make_key_sets({ });
  std::set<std::string> expected = builtin.safe;
  expected.insert({ "x-mailer-tag", "x-priority", "x-a" });
  EXPECT_EQ(keys.safe, expected);
  EXPECT_EQ(keys.trusted, builtin.trusted);
  // The warnings quote the name in lower case, hence 'send-now' for the entry "Send-Now".
  for(char const* rejected : { "'#relay'", "'send-now'", "'reply-to'", "'###signature'", "'bad name'", "'x:y'" })
    EXPECT_NE(warnings.find(rejected), std::string::npos) << rejected << " in " << warnings;

  std::string const url = "mailto:?X-Priority=1&x-a=2&x-b=3&x-mailer-tag=a%0Ab&send-now=1&%23relay=x&reply-to=r";
  // Of the seven parameters three remain: x-b lost to X-A above, and send-now, #relay and reply-to
  // were refused. The added header is folded like a built-in one, giving "a\n\tb".
  EXPECT_EQ(mailto::parse_parameters(url, false, false, keys),
            (headers_t { { "x-a", "2" }, { "x-mailer-tag", "a\n\tb" }, { "x-priority", "1" } }));

  // Even key sets built by hand cannot hand a trusted-only key to an
  // untrusted URL.
  mailto::key_sets_t hand_made = keys;
  // Being listed as safe is not enough; the parser has to test for trusted-only keys itself, or
  // these two would now appear in the result.
  hand_made.safe.insert({ "send-now", "#relay" });
  EXPECT_EQ(mailto::parse_parameters(url, false, false, hand_made),
            (headers_t { { "x-a", "2" }, { "x-mailer-tag", "a\n\tb" }, { "x-priority", "1" } }));
}

// Sets the user default, reads it through the first parse, changes it and
// parses again; 0 when the first value was used both times.
int read_additional_headers_once()
{
  // Has to come before the first parse, which is what reads the default. "Send-Now" is included to
  // provoke the warning that the death test looks for.
  vez::defaults::register_defaults({ { "KsAdditionalComposerHeaders",
    plist::array_t { plist::dictionary_t { { "header", "X-Tag" } }, plist::dictionary_t { { "header", "Send-Now" } } } } });
  bool const first = mailto::parse_mailto("mailto:?x-tag=1&send-now=1", false) == headers_t { { "x-tag", "1" } };
  vez::defaults::register_defaults({ { "KsAdditionalComposerHeaders", plist::array_t { } } });
  // The default is an empty list by now, so x-tag is accepted only if the key sets from the first
  // parse are still in use.
  bool const later = mailto::parse_mailto("mailto:?x-tag=2", false) == headers_t { { "x-tag", "2" } };
  return first && later ? 0 : 1;
}

// The "threadsafe" style runs the test binary again for the child, so key sets already built by
// other tests here are not inherited.
TEST(MailtoDeathTest, AdditionalHeadersAreReadOnceFromTheUserDefault)
{
  // In a fresh process, since the key sets are built once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The result of the function becomes the exit code of the child, and the matcher is applied to
  // what the child wrote to stderr.
  EXPECT_EXIT(std::exit(read_additional_headers_once()), testing::ExitedWithCode(0),
              testing::HasSubstr("Warning: Ignoring 'send-now' in KsAdditionalComposerHeaders"));
}

} // namespace
