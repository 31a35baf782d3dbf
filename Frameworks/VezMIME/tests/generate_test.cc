// Writing parts as RFC 5322 text: folded header lines, the order of the
// header block, raw text copied as it came, the Resent- block written once,
// and bodies of multiparts, embedded messages and leaves.
#include <VezMIME/body_part.h>
#include <VezMIME/generate.h>
#include <foundation/no_header_value.h>
#include <foundation/user_defaults.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "part_helpers.h"

#include <sstream>
#include <string>

namespace {

using ks::test::message;
using ks::test::generated;

std::string header_line(std::string const& name, std::string const& value)
{
  byte_vector_t out;
  generate_rfc822_header(name, value, out);
  return std::string(out.begin(), out.end());
}

std::vector<std::string> lines_of(std::string const& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for(std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST(HeaderLines, ShortLinesStayLongOnesFoldBetweenElements)
{
  std::string const value77(77 - 9, 'x');
  EXPECT_EQ(header_line("subject", value77), "Subject: " + value77 + "\n");

  // 78 bytes of words that fit in 78 columns stay on one line.
  std::string const words78 = "Subject: " + std::string(34, 'a') + " " + std::string(34, 'b');
  ASSERT_EQ(words78.size(), 78u);
  EXPECT_EQ(header_line("subject", words78.substr(9)), words78 + "\n");

  std::string const subject = "Subject: " + std::string(40, 'a') + " " + std::string(40, 'b') + " " + std::string(10, 'c');
  EXPECT_EQ(header_line("subject", subject.substr(9)),
    "Subject: " + std::string(40, 'a') + "\n " + std::string(40, 'b') + " " + std::string(10, 'c') + "\n");

  // Address lists fold between addresses.
  std::string const to = "alpha.person@example.com, beta.person@example.com, gamma.person@example.com, delta@example.com";
  std::vector<std::string> const folded = lines_of(header_line("to", to));
  ASSERT_GT(folded.size(), 1u);
  for(auto const& line : folded)
    EXPECT_LE(line.size(), 78u) << line;
  std::string unfolded;
  for(auto const& line : folded)
    unfolded += line;
  EXPECT_EQ(unfolded, "To: " + to);

  // Parameters fold between parameters.
  std::string const type = "multipart/mixed; boundary=\"=_Kestrion_0123456789ABCDEF0123456789ABCDEF0123_=\"; charset=\"UTF-8\"";
  std::vector<std::string> const parameters = lines_of(header_line("content-type", type));
  ASSERT_EQ(parameters.size(), 2u);
  EXPECT_EQ(parameters[0], "Content-Type: multipart/mixed; boundary=\"=_Kestrion_0123456789ABCDEF0123456789ABCDEF0123_=\"");
  EXPECT_EQ(parameters[1], " ; charset=UTF-8");
}

TEST(HeaderLines, HugeTokensAreCutAtTheLineLimit)
{
  // The first token holds the field name; a word that fits a line of its
  // own goes there whole, folded at the blank after the colon.
  std::string const word995(995, 't');
  EXPECT_EQ(header_line("x-long", word995), "X-Long:\n " + word995 + "\n");
  // A token without a blank to fold at: 998 bytes, then 997 after the blank
  // that starts each folded line.
  std::string const token1501 = " " + std::string(1500, 't');
  EXPECT_EQ(header_line("x-long", "a" + token1501), "X-Long: a\n" + token1501.substr(0, 998) + "\n " + token1501.substr(998) + "\n");
  std::string const token2501 = " " + std::string(2500, 't');
  EXPECT_EQ(header_line("x-long", "a" + token2501),
    "X-Long: a\n" + token2501.substr(0, 998) + "\n " + token2501.substr(998, 997) + "\n " + token2501.substr(1995) + "\n");
  EXPECT_EQ(token2501.substr(1995).size(), 506u);
  // Raw UTF-8 (with SMTPUTF8) is cut between characters.
  std::string const han = "\xE4\xB8\xAD";
  std::string han_word;
  for(int i = 0; i < 400; ++i)
    han_word += han;
  vez::defaults::register_defaults({ { "KsSMTPUTF8Enabled", "1" } });
  std::string const cut = header_line("x-long", "a " + han_word);
  vez::defaults::reset();
  EXPECT_EQ(cut, "X-Long: a\n " + han_word.substr(0, 996) + "\n " + han_word.substr(996) + "\n");

  // A token that goes onto a folded line of its own (a parameter here)
  // brings the blank that starts the line, and the line still ends by 998.
  for(std::size_t const length : { 990u, 996u, 997u, 998u, 999u, 1994u, 1995u, 1996u })
  {
    std::string const value = "attachment; a=b; x=" + std::string(length - 4, 't');
    std::string const folded = header_line("content-disposition", value);
    std::string unfolded;
    for(auto const& line : lines_of(folded))
    {
      EXPECT_LE(line.size(), 998u) << length;
      unfolded += line;
    }
    // Cutting a token only ever adds the blanks that start the lines.
    std::erase(unfolded, ' ');
    EXPECT_EQ(unfolded, "Content-Disposition:attachment;a=b;x=" + std::string(length - 4, 't')) << length;
  }
}

TEST(HeaderLines, PseudoHeadersAndBadNamesAreNeverWritten)
{
  EXPECT_EQ(header_line("#flags", "\\Seen"), "");
  EXPECT_EQ(header_line("", "x"), "");
  EXPECT_EQ(header_line("bad name", "x"), "");
  EXPECT_EQ(header_line("bcc", "hidden@example.com"), "Bcc: hidden@example.com\n");
}

TEST(Generation, HeaderBlockInItsOrder)
{
  auto const root = std::make_shared<body_part_t>();
  root->init();
  root->set_body("text", "plain", no_header_value, nullptr, nullptr, false);
  root->set_header("x-custom", "1");
  root->set_header("subject", "Hi");
  root->set_header("from", "me@example.com");
  root->set_header("bcc", "b@example.com");
  root->set_header("#flags", "\\Seen");
  root->set_header("date", "Tue, 02 Jan 2024 15:04:05 +0100");
  std::string const text = generated(*root);
  std::vector<std::string> const lines = lines_of(text);
  std::vector<std::string> names;
  for(auto const& line : lines)
  {
    if(line.empty())
      break;
    names.push_back(line.substr(0, line.find(':')));
  }
  EXPECT_THAT(names, testing::ElementsAre("From", "Bcc", "Subject", "Date", "X-Mailer", "MIME-Version", "Content-Type", "X-Custom"));
}

TEST(Generation, StoredTextIsCopiedUnchanged)
{
  std::string const text = "Subject: stored\nX-Odd:   spacing  \nContent-Type: multipart/mixed; boundary=b\n\npreamble\n--b\n\na\n--b--\nepilogue\n";
  auto const root = message(text);
  root->num_subparts();
  EXPECT_EQ(generated(*root), text);
}

TEST(Generation, ResentBlockIsWrittenOnce)
{
  auto const root = message("Resent-From: old@example.com\nSubject: s\n\nbody\n");
  root->set_header("resent-from", "me@example.com");
  root->set_header("resent-to", "you@example.com");
  std::string const first = generated(*root);
  EXPECT_EQ(first, "Resent-From: me@example.com\nResent-To: you@example.com\nSubject: s\n\nbody\n");
  EXPECT_EQ(generated(*root), first);
}

// A stored redirection of a message that came redirected: its own block
// on top renews its date when sent, and the earlier block right below it
// goes on as it came.
TEST(Generation, AnEarlierResentBlockBelowTheNewestStays)
{
  std::string const earlier = "Resent-From: col@example.net\nResent-To: me@example.com\n"
                              "Resent-Date: Mon, 01 Jun 2026 09:00:00 +0000\nResent-Message-ID: <r1@example.net>\n";
  auto const root = message("Resent-From: me@example.com\nResent-To: you@example.com\n" + earlier + "Subject: s\n\nbody\n");
  root->set_header("resent-date", "Tue, 02 Jun 2026 10:00:00 +0000");
  EXPECT_EQ(generated(*root), "Resent-From: me@example.com\nResent-To: you@example.com\n"
                              "Resent-Date: Tue, 02 Jun 2026 10:00:00 +0000\n" + earlier + "Subject: s\n\nbody\n");
}

// The store forgets what was changed once it has written a tree; the same
// tree written again (a draft saved again from the composer) still has the
// values set since its text was read, above the earlier block.
TEST(Generation, ResentFieldsSetSinceTheTextWasReadOutlastASave)
{
  std::string const earlier = "Resent-From: col@example.net\nResent-To: me@example.com\n";
  for(std::string const& below : { std::string(), earlier })
  {
    auto const root = message("Resent-From: me@example.com\nResent-To: you@example.com\n" + below + "Subject: s\n\nbody\n");
    root->set_header("resent-to", "other@example.com");
    std::string const first = generated(*root);
    EXPECT_EQ(first, "Resent-From: me@example.com\nResent-To: other@example.com\n" + below + "Subject: s\n\nbody\n");
    root->updated_headers.clear();
    EXPECT_EQ(generated(*root), first);
    root->set_header("resent-bcc", "hidden@example.com");
    root->updated_headers.clear();
    EXPECT_EQ(generated(*root), "Resent-From: me@example.com\nResent-To: other@example.com\nResent-Bcc: hidden@example.com\n" +
      below + "Subject: s\n\nbody\n");
  }
}

TEST(Generation, BodiesWrittenFromTheModel)
{
  auto const root = message("Subject: m\nContent-Type: multipart/mixed; boundary=b\n\n"
                            "--b\nContent-Type: text/plain\n\nkept\n--b--\n");
  std::string const report = "Reporting-MTA: dns; x\n";
  body_part_t& status = root->insert_subpart(1, "message", "delivery-status", no_header_value, report.data(),
    report.data() + report.size(), false);
  std::string const text = generated(*root);
  EXPECT_THAT(text, testing::HasSubstr("\n--b\nContent-Type: text/plain\n\nkept\n--b\nContent-Type: message/delivery-status\n\n\n--b--\n"));
  EXPECT_EQ(status.num_subparts(), 0u);

  // A transfer encoding nobody can write is replaced, so the body survives.
  auto const odd = message("Content-Type: application/octet-stream\nContent-Transfer-Encoding: x-gzip64\n\nbinary data\n");
  odd->set_header("content-description", "changed");
  std::string const written = generated(*odd);
  EXPECT_THAT(written, testing::HasSubstr("Content-Transfer-Encoding: base64\n"));
  EXPECT_THAT(written, testing::HasSubstr("YmluYXJ5IGRhdGEK"));
}

TEST(Generation, PartAsEntity)
{
  auto const root = message("Subject: s\nContent-Type: text/plain\nContent-ID: <x@y>\nContent-Disposition: inline\n\nbody\n");
  byte_vector_t out;
  root->generate_rfc822_body_with_headers(generate::none, out);
  EXPECT_EQ(std::string(out.begin(), out.end()), "Content-Type: text/plain\nContent-Disposition: inline\n\nbody\n");
}

} // namespace
