/*
 * Checks the named changes that can be applied to a variable's value, such as title case, number
 * grouping, shell escaping and relative dates. Most tests call the transformation functions
 * directly with a table of values; a few go through a format string, to check how names are parsed
 * and in which order several changes run. Shell escaping is also checked against a real shell.
 * Relative dates need a set clock and time zone, which two guard objects hold for the length of
 * the test.
 */
#include <foundation/format_string.h>
#include <foundation/format_string_transform.h>
#include <test_support/fixed_clock.h>
#include <test_support/tz_pin.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

using format_string::format_string_t;
using format_string::variable_map_t;
namespace transformation = format_string::transformation;

namespace {

struct transform_case_t {
  std::string value;
  std::string expected;
};

// Takes a plain function pointer, so a transformation is tested without parsing a format string. A
// mismatch does not stop the remaining rows.
void expect_transform(std::string (*fn)(std::string const&), std::vector<transform_case_t> const& cases)
{
  for(auto const& c : cases)
    EXPECT_EQ(fn(c.value), c.expected) << "value: " << c.value;
}

} // namespace

TEST(FormatStringTransform, ChangesThroughTheFormatString)
{
  variable_map_t const vars = { { "a", "MiXed Case" }, { "p", "/usr/local/bin/" }, { "n", "12345" } };
  // The results show the order of the changes. For p, dirname gives /usr/local and basename then
  // gives local. For n, urlencode sees only the digits and duration runs after it, so the spaces
  // of "3 hours, 25 minutes" stay. For a, the quotes are added while the value still has its
  // space, and urlencode then turns that space into %20.
  struct { std::string format, expected; } const cases[] = {
    { "${a:/upcase/downcase}",       "mixed case" },
    // Ascending bit order, whatever the order of the names.
    { "${a:/downcase/upcase}",       "mixed case" },
    { "${a:/upcase}",                "MIXED CASE" },
    { "${a:/nosuch}",                "MiXed Case" },
    { "${undefined:/upcase}",        "" },
    { "${p:/dirname/basename}",      "local" },
    { "${p:/basename/upcase}",       "BIN" },
    { "${n:/number/shellescape}",    "12,345" },
    { "${n:/duration/urlencode}",    "3 hours, 25 minutes" },
    { "${a:/shellescape/urlencode}", "'MiXed%20Case'" },
    { "${a:/capitalize}",            "MiXed Case" },
  };
  for(auto const& c : cases)
    EXPECT_EQ(format_string_t(c.format).expand(vars), c.expected) << c.format;
}

TEST(FormatStringTransform, TitleCase)
{
  // Small words such as of, two and else stay in lower case except at the start or end of a line.
  // Text entirely in capitals is lowered first, but in mixed text words like NASA and McDonald are
  // kept. Each line has its own first word, and leading dashes or digits do not count as one.
  expect_transform(transformation::capitalize, {
    { "THE LORD OF THE RINGS",     "The Lord of the Rings" },
    { "the lord of the rings",     "The Lord of the Rings" },
    { "a tale of two cities",      "A Tale of two Cities" },
    { "what else is there",        "What else is There" },
    { "McDonald farm NASA",        "McDonald Farm NASA" },
    { "Hello",                     "Hello" },
    { "well-known facts",          "Well-known Facts" },
    { "--- 42 reasons why",        "--- 42 Reasons Why" },
    { "first line\nsecond one",    "First Line\nSecond One" },
    { "\xC3\xA9t\xC3\xA9 chaud",   "\xC3\x89t\xC3\xA9 Chaud" },
    { "",                          "" },
  });
}

TEST(FormatStringTransform, Number)
{
  // Digits after a decimal point are not grouped. A second point starts afresh: in
  // 12345.67890.1234 the middle part is a fraction, while 1234 is grouped as a new number.
  expect_transform(transformation::number, {
    { "1234567.891",      "1,234,567.891" },
    { "123",              "123" },
    { "1000",             "1,000" },
    { "0.12345",          "0.12345" },
    { "1234 and 56789",   "1,234 and 56,789" },
    { "x1234567y",        "x1,234,567y" },
    { "12345.67890.1234", "12,345.67890.1,234" },
    { "no digits",        "no digits" },
  });
}

TEST(FormatStringTransform, Duration)
{
  // Seconds appear only below ten minutes: 599 gives 9 minutes, 59 seconds, while 3725, which is 1
  // hour, 2 minutes and 5 seconds, loses the 5. Fractions are rounded first, so 59.5 becomes 60
  // and prints as 1 minute, and 0.4 becomes 0 and prints nothing.
  expect_transform(transformation::duration, {
    { "3725",        "1 hour, 2 minutes" },
    { "125",         "2 minutes, 5 seconds" },
    { "90061",       "1 day, 1 hour, 1 minute" },
    { "0",           "" },
    { "1",           "1 second" },
    { "599",         "9 minutes, 59 seconds" },
    { "600",         "10 minutes" },
    { "172800",      "2 days" },
    { "  59.5s",     "1 minute" },
    { "0.4",         "" },
    // No count of seconds: left as it is.
    { "soon",        "soon" },
    { "-5",          "-5" },
    { "1e30",        "1e30" },
    { "nan",         "nan" },
  });
}

TEST(FormatStringTransform, Paths)
{
  // Trailing and repeated slashes are ignored, and an empty path gives a dot. The 5000-byte
  // component makes sure that no path buffer of a common size cuts the result.
  expect_transform(transformation::dirname, {
    { "a/b/",   "a" },
    { "a",      "." },
    { "/a",     "/" },
    { "/",      "/" },
    { "//",     "/" },
    { "",       "." },
    { "a//b",   "a" },
    { "/a/b/c", "/a/b" },
    { std::string(5000, 'x') + "/y", std::string(5000, 'x') },
  });
  expect_transform(transformation::basename, {
    { "a/b/",   "b" },
    { "/",      "/" },
    { "",       "." },
    { "a",      "a" },
    { "/a/b.c", "b.c" },
    { "a//",    "a" },
  });
}

TEST(FormatStringTransform, UrlencodeAndAsciify)
{
  // The slash is encoded as well, and a UTF-8 character is encoded byte by byte.
  EXPECT_EQ(format_string_t("${a:/urlencode}").expand(variable_map_t{ { "a", "a b/\xC3\xA9" } }), "a%20b%2F%C3%A9");
  // A character without an ASCII form becomes a question mark, while a value that is not valid
  // UTF-8 is returned unchanged.
  expect_transform(transformation::asciify, {
    { "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e",  "Creme brulee" },
    { "Stra\xC3\x9F" "e",                     "Strasse" },
    { "\xC3\x85ngstr\xC3\xB6m",               "Angstrom" },
    { "e\xCC\x81t\xC3\xA9",                   "ete" },
    { "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1", "Athena" },
    { "smile \xF0\x9F\x98\x80",               "smile ?" },
    { "plain",                                "plain" },
    { "bad \xFF",                             "bad \xFF" },
  });
}

TEST(FormatStringTransform, ShellEscapeExamples)
{
  // A single quote cannot appear inside single quotes, so it is written as \' outside them: it's a
  // test becomes it, then \', then 's a test'. An empty value needs '' or it would vanish as a
  // word, and ~/x is quoted to prevent tilde expansion.
  expect_transform(transformation::shell_escape, {
    { "it's a test", "it\\''s a test'" },
    { "plain",       "plain" },
    { "~/x",         "'~/x'" },
    { "",            "''" },
    { "'",           "\\'" },
    { "a'b",         "a\\'b" },
    { "{}",          "'{}'" },
  });
}

// Every escaped value must come back from a POSIX shell as one word equal to the
// value. All cases go through one shell, each printing its word count and word.
TEST(FormatStringTransform, ShellEscapeRoundTripsThroughTheShell)
{
  std::vector<std::string> values = { "", " ", "'", "''", "\\'", "\n", "'\n'", "$(id)", "`id`", "${x}", "$1", "!", "!!", "^x", "x]",
    "{a,b}", "}", "{", "a=b", "#c", "~", "~root", "*", "?", "[a]", "a\\", "\\", "\"", "%s", "it's a \"test\"", "-n", "--", "\xC3\xA9", "\xFF\xFE" };
  // Starts at 1 because a shell argument cannot contain a NUL. Each byte stands at both ends of
  // the value, since some characters are special only at one of them.
  for(int ch = 1; ch < 256; ++ch)
    values.push_back(std::string(1, char(ch)) + "x" + std::string(1, char(ch)));

  // A constant seed and a plain modulo give the same values on every run and with every standard
  // library; the library's distributions do not promise that.
  std::mt19937 random(20240601);
  std::string const alphabet = "ab '\"\\$`!{}[]^*?~#=%&|;<>()\n\t\r\x01\xC3\xA9";
  for(size_t i = 0; i < 200; ++i)
  {
    std::string value(random() % 12, ' ');
    // Picks single bytes, so half of the two-byte character at the end of the alphabet can occur
    // alone, as invalid UTF-8.
    for(char& ch : value)
      ch = alphabet[random() % alphabet.size()];
    values.push_back(value);
  }

  std::string script;
  // After the two dashes a value like -n is taken as a word, not an option. The output ends in a
  // NUL because values may contain newlines, and the count in $# exposes a value that was split in
  // two or lost.
  for(auto const& value : values)
    script += "set -- " + transformation::shell_escape(value) + "\nprintf '%s:%s\\0' \"$#\" \"$1\"\n";
  // popen passes the whole script to the shell as one argument, and systems limit how long that
  // may be.
  ASSERT_LT(script.size(), 100000u);

  FILE* shell = popen(script.c_str(), "r");
  ASSERT_NE(shell, nullptr);
  std::string output;
  char buffer[4096];
  // Reads to the end of the output before closing; otherwise the shell could be cut off while
  // still writing.
  for(size_t n; (n = fread(buffer, 1, sizeof(buffer), shell)) > 0; )
    output.append(buffer, n);
  EXPECT_EQ(pclose(shell), 0);

  size_t pos = 0;
  // The shell answers in the order of the values, so each round takes the bytes up to the next NUL
  // and moves past it.
  for(auto const& value : values)
  {
    size_t const nul = output.find('\0', pos);
    ASSERT_NE(nul, std::string::npos) << "no output for " << value;
    EXPECT_EQ(output.substr(pos, nul - pos), "1:" + value) << "escaped as " << transformation::shell_escape(value);
    pos = nul + 1;
  }
}

TEST(FormatStringTransform, RelativeDate)
{
  // 2023-11-14 22:13:20 UTC; local time two hours ahead.
  double const now = 1700000000;
  ks::test::fixed_clock_t clock(now);
  // In this POSIX notation the sign is reversed: -2 means two hours ahead of UTC.
  ks::test::tz_pin_t zone("XXX-2");

  // Prints the short form without a zone, which is read as UTC whatever the local zone is.
  auto const utc = [](double seconds) {
    time_t const t = time_t(seconds);
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof(buf), "%F %T", &tm);
    return std::string(buf);
  };

  // Counts are rounded to the nearest unit: 5400 seconds are one and a half hours and give 2
  // hours, while 5399 give an hour. 2023-11-13 borrows the time of day from now and is thus
  // exactly one day back, and 21:13:20 borrows the date. 20:13:20 -0100 is 21:13:20 UTC, one hour
  // before now.
  expect_transform(transformation::relative_date, {
    { utc(now - 59),            "59 seconds ago" },
    { utc(now - 60),            "a minute ago" },
    { utc(now - 1),             "just now" },
    { utc(now - 3 * 3600),      "3 hours ago" },
    { utc(now - 5400),          "2 hours ago" },
    { utc(now - 5399),          "an hour ago" },
    { utc(now - 45 * 60),       "45 minutes ago" },
    { utc(now - 86400),         "a day ago" },
    { utc(now - 3 * 86400),     "3 days ago" },
    { utc(now - 7 * 86400),     "a week ago" },
    { utc(now - 21 * 86400),    "3 weeks ago" },
    { utc(now - 90 * 86400),    "3 months ago" },
    { utc(now - 400 * 86400),   "a year ago" },
    { utc(now - 3 * 31536000),  "3 years ago" },
    { utc(now + 10),            "in the future" },
    // Fields a format does not read keep the values of now.
    { "2023-11-14",             "just now" },
    { "2023-11-13",             "a day ago" },
    { "21:13:20",               "an hour ago" },
    { "2023-11-15 00:13:20 +0200", "just now" },
    { "2023-11-14 20:13:20 -0100", "an hour ago" },
    // Without a zone, a long value is local time and a short one UTC.
    { "2023-11-15 00:13:20 local", "just now" },
    { "2023-11-15 00:13:20",       "in the future" },
    { "not a date",             "not a date" },
    { "",                       "" },
  });

  EXPECT_EQ(format_string_t("${d:/relative}").expand(variable_map_t{ { "d", utc(now - 120) } }), "2 minutes ago");
}
