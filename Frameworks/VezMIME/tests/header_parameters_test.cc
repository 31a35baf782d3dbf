#include <test_support/cpu_time.h>
#include "value_functions.h"

#include <VezMIME/header_parameters.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

using ks::test::values_of;
using strings = std::vector<std::string>;

TEST(HeaderParameters, SplitTakesQuotedValuesWhole)
{
  EXPECT_EQ(values_of(header::parameter_split_function, "; name=\"a;b\" ;\tsize=12 ; x = \"q\\\"; r\"  "),
            (strings{ "name=\"a;b\"", "size=12", "x = \"q\\\"; r\"" }));
  EXPECT_EQ(values_of(header::parameter_split_function, "; a=1; b"), (strings{ "a=1" }));
  EXPECT_EQ(values_of(header::parameter_split_function, "; a=\"unclosed; b=2"), (strings{ "a=\"unclosed; b=2" }));
  EXPECT_EQ(values_of(header::parameter_split_function, "  ;  "), strings{});
}

TEST(HeaderParameters, StrictSplitStopsAtAMissingSemicolonLenientWarns)
{
  ks::test::stderr_capture_t capture;
  EXPECT_EQ(values_of(header::parameter_split_function, "a=1; b=2"), strings{});
  EXPECT_EQ(capture.text(), "");

  auto lenient = [](char const*& cursor, char const* end) { return header::split_parameter(cursor, end, nullptr, true); };
  EXPECT_EQ(values_of(lenient, "a=1 b=2; c=3"), (strings{ "a=1 b=2", "c=3" }));
  EXPECT_EQ(capture.text(), "Warning: Ignoring missing semi-colon (a=1 b=2; c=3)\n");
}

TEST(HeaderParameters, MissingSemicolonWarningShowsABoundedRest)
{
  // Many parameters without ";" must not print the long rest again and again.
  std::string body;
  for(int i = 0; i < 200; ++i)
    body += "p" + std::to_string(i) + "=\"" + std::string(100, 'v') + "\" ";
  auto lenient = [](char const*& cursor, char const* end) { return header::split_parameter(cursor, end, nullptr, true); };

  ks::test::stderr_capture_t capture;
  EXPECT_EQ(values_of(lenient, body).size(), 200u);
  std::string const text = capture.text();
  EXPECT_EQ(text.substr(0, 38 + 256 + 2), "Warning: Ignoring missing semi-colon (" + body.substr(0, 256) + ")\n");
  EXPECT_LT(text.size(), 200u * 300u);
}

TEST(HeaderParameters, SplitReportsSections)
{
  struct { char const* text; bool continuation; } const cases[] = {
    { "; name*0=a", true },
    { "; name*12*=a", true },
    { "; name*=utf-8''a", false },
    { "; name=a", false },
    { "; *0=a", false },
    { "; name0=a", false },
    { "; name*x0=a", false },
  };
  for(auto const& c : cases)
  {
    std::string const text = c.text;
    char const* cursor = text.data();
    bool continuation = !c.continuation;
    header::match_t const match = header::split_parameter(cursor, text.data() + text.size(), &continuation, false);
    EXPECT_FALSE(match.empty()) << c.text;
    EXPECT_EQ(continuation, c.continuation) << c.text;
  }
}

TEST(HeaderParameters, ValueOfANamedParameter)
{
  auto const charset = header::create_parameter_value_function("charset");
  EXPECT_EQ(ks::test::value_of(charset, "charset=utf-8"), "utf-8");
  EXPECT_EQ(ks::test::value_of(charset, "CharSet \t=  \"UTF-8\""), "\"UTF-8\"");
  EXPECT_EQ(ks::test::value_of(charset, "charsets=utf-8"), "");
  EXPECT_EQ(ks::test::value_of(charset, "xcharset=utf-8"), "");
  EXPECT_EQ(ks::test::value_of(charset, "charset"), "");
  EXPECT_EQ(ks::test::value_of(charset, "charset=a=b"), "a=b");
}

TEST(HeaderParameters, DecodeParametersJoinsAndDecodes)
{
  struct { char const* body; char const* expected; } const cases[] = {
    // Two encoded sections in UTF-8 become one plain value.
    { "attachment; filename*0*=utf-8''%E2%82%AC%20rate; filename*1*=s.pdf",
      "attachment; filename=\"\xE2\x82\xAC rates.pdf\"" },
    { "attachment; filename*=utf-8''report.pdf; size=10", "attachment; filename=report.pdf; size=10" },
    // Other charsets are converted to UTF-8.
    { "inline; filename*=ISO-8859-1'de'M%FCller.txt", "inline; filename=\"M\xC3\xBCller.txt\"" },
    // An encoded first section: plain sections are percent-encoded and decoded along.
    { "a; n*0*=utf-8''x%20; n*1=\"y z\"", "a; n=\"x y z\"" },
    // Sections are joined by their numbers wherever they stand and however
    // their name is cased; sections of one number in the order they stand.
    { "a; n*1=\"world\"; n*0=hello; n*0=\" again\"", "a; n=\"hello againworld\"" },
    { "a; n*0=x; m=1; n*1=y", "a; n=xy; m=1" },
    { "attachment; FILENAME*1=b.txt; size=3; filename*0=a", "attachment; filename=ab.txt; size=3" },
    { "a; n*10=k; n*2=c; n*1*=b; n*0*=utf-8''a", "a; n=abck" },
    { "a; n*2*=%20z; m*1=2; n*0*=utf-8''x; m*0=1", "a; n=\"x z\"; m=12" },
    // Two plain parameters of the same name both stay.
    { "a; n*=utf-8''1; n*=utf-8''2", "a; n=1; n=2" },
    // Valid UTF-8 claiming another charset is still converted from that charset.
    { "a; n*=iso-8859-1''%C3%A9", "a; n=\"\xC3\x83\xC2\xA9\"" },
    // UTF-8 that is not valid falls back to Latin-1.
    { "a; n*=utf-8''%E9t%E9", "a; n=\"\xC3\xA9t\xC3\xA9\"" },
    // Without a "*" or without a ";" nothing changes, not even the spacing.
    { "attachment;filename=a.txt;  size=3", "attachment;filename=a.txt;  size=3" },
    { "a*b", "a*b" },
    // Not three parts: unchanged apart from the spacing.
    { "a;n*=nothing-to-split", "a; n*=nothing-to-split" },
    { "a;n*=x'y'z'w", "a; n=\"z'w\"" },
  };
  for(auto const& c : cases)
  {
    std::string body = c.body;
    header::decode_parameters(body);
    EXPECT_EQ(body, c.expected) << c.body;
  }
}

// "attachment; Name*<count-1>=...; ...; Name*0=0": the sections of one name
// in descending order, each value the last digit of its number.
std::string sections_in_reverse(std::size_t count)
{
  std::string body = "attachment";
  for(std::size_t i = count; i-- > 0;)
    body += "; Name*" + std::to_string(i) + "=" + std::to_string(i % 10);
  return body;
}

// Joining must not slow down with the number of sections: the cost is
// compared across sizes (16 times the sections cost about 16 to 20 times
// the time when joining sorts once, 256 times when each section is placed
// by a search), never against a fixed time that a loaded machine under
// sanitizers may exceed.
TEST(HeaderParameters, ManySectionsInAnyOrderJoinQuickly)
{
  std::size_t const count = 20000;
  std::string body = sections_in_reverse(count);
  std::string expected;
  for(std::size_t i = 0; i < count; ++i)
    expected += std::to_string(i % 10);
  header::decode_parameters(body);
  EXPECT_EQ(body, "attachment; Name=" + expected);

  std::size_t const small = 2000;
  std::size_t const large = 16 * small;
  std::string const small_body = sections_in_reverse(small);
  std::string const large_body = sections_in_reverse(large);
  // The best of a few runs each, taken in turns, so that both sizes meet
  // the same machine.
  double best_small = 1e9, best_large = 1e9;
  for(int round = 0; round < 3; ++round)
  {
    for(auto [source, best] : { std::pair{ &small_body, &best_small }, std::pair{ &large_body, &best_large } })
    {
      std::string copy = *source;
      double const start = ks::test::thread_seconds();
      header::decode_parameters(copy);
      *best = std::min(*best, ks::test::thread_seconds() - start);
      ASSERT_EQ(copy.rfind("attachment; Name=", 0), 0u);
    }
  }
  EXPECT_LT(best_large, 64 * best_small) << best_small << " s for " << small << " sections, " << best_large << " s for "
                                         << large;
}

TEST(HeaderParameters, DecodeParametersWarnsAndKeepsWhatItCannotRead)
{
  struct { char const* body; char const* expected; char const* warning; } const cases[] = {
    { "a; n*=utf-8''%E2%8", "a; n*=utf-8''%E2%8", "Warning: Failed to decode percent escaped string (%E2%8)\n" },
    { "a; n*=utf-8''%zz", "a; n*=utf-8''%zz", "Warning: Failed to decode percent escaped string (%zz)\n" },
    { "a; n*0=x; n*1*=%41", "a; n=\"x%41\"", "Warning: Illegal continuation used for parameter (n*1*=%41)\n" },
    { "a; n*=utf-8''x; garbage ", "a; n=x; garbage", "Warning: Unable to parse parameter (garbage)\n" },
    { "a; n*=utf-8''x y=1", "a; n=\"x y=1\"", "" },
    { "a; n=\"v\" w*=1", "a; n=\"v\"; w*=1", "Warning: Ignoring missing semi-colon (w*=1)\n" },
  };
  for(auto const& c : cases)
  {
    ks::test::stderr_capture_t capture;
    std::string body = c.body;
    header::decode_parameters(body);
    EXPECT_EQ(body, c.expected) << c.body;
    EXPECT_EQ(capture.text(), c.warning) << c.body;
  }
}

// A sender's parameters reach the warnings: their control bytes are shown as
// "\xHH", so that an escape sequence in a Content-Type (one that clears the
// screen, or sets the terminal's title) is no command to the terminal that
// reads the program's standard error, and a warning stays one line. The
// values keep their bytes.
TEST(HeaderParameters, ControlsOfASenderReachTheWarningsShownNotSent)
{
  struct { char const* body; char const* expected; char const* warning; } const cases[] = {
    { "a; n*=utf-8''%zz\x1B[2J", "a; n*=utf-8''%zz\x1B[2J", "Warning: Failed to decode percent escaped string (%zz\\x1B[2J)\n" },
    { "a; n*0=x; n*1*=%41\x1B[2J", "a; n=\"x%41\x1B[2J\"", "Warning: Illegal continuation used for parameter (n*1*=%41\\x1B[2J)\n" },
    { "a; n*=utf-8''x; garbage\x1B[2J\r\x7F ", "a; n=x; garbage\x1B[2J\r\x7F", "Warning: Unable to parse parameter (garbage\\x1B[2J\\x0D\\x7F)\n" },
    { "a; n=\"v\" w*=1\x1B[31m", "a; n=\"v\"; w*=1\x1B[31m", "Warning: Ignoring missing semi-colon (w*=1\\x1B[31m)\n" },
  };
  for(auto const& c : cases)
  {
    ks::test::stderr_capture_t capture;
    std::string body = c.body;
    header::decode_parameters(body);
    EXPECT_EQ(body, c.expected) << c.body;
    EXPECT_EQ(capture.text(), c.warning) << c.body;
  }
}
