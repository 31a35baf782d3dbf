// The folding of header lines written by someone else: where a line longer
// than a server takes is broken, and what is never touched.
#include <VezMIME/long_header_lines.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(long_header_lines, lines_beyond_998_octets_are_broken_before_a_blank_only)
{
  std::string const a(980, 'a');
  std::string const b(980, 'b');
  std::string const long_word(1500, 'x');
  struct row_t {
    char const* label;
    std::string text;
    std::string folded; // empty: left as it is
  };
  row_t const rows[] = {
    { "fits", "Subject: " + a + "\n\nbody\n", "" },
    { "one blank in reach", "Subject: " + a + " " + b + "\n\n", "Subject: " + a + "\n " + b + "\n\n" },
    { "CR LF kept", "Subject: " + a + " " + b + "\r\nTo: x\r\n\r\n", "Subject: " + a + "\r\n " + b + "\r\nTo: x\r\n\r\n" },
    { "two blanks: the later one", "S: " + a + "  " + b + "\n\n", "S: " + a + " \n " + b + "\n\n" },
    { "the blank before a long word", "S: " + long_word + "\n\n", "S:\n " + long_word + "\n\n" },
    { "no blank at all", "S:" + long_word + "\n\n", "" },
    { "the first blank beyond reach", "S:" + long_word + " end\n\n", "S:" + long_word + "\n end\n\n" },
    { "leading blanks are no place", "S: a\n" + std::string(1200, ' ') + "\n\n", "" },
    { "the body is left alone", "S: x\n\n" + a + " " + b + "\n", "" },
    { "no empty line", "S: " + a + " " + b, "S: " + a + "\n " + b },
  };
  for(row_t const& row : rows)
  {
    SCOPED_TRACE(row.label);
    std::string text = row.text;
    EXPECT_EQ(header::fold_long_lines(text), !row.folded.empty());
    EXPECT_EQ(text, row.folded.empty() ? row.text : row.folded);
  }
}

} // namespace
