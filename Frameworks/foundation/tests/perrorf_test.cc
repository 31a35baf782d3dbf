/*
 * Sets errno, reports through perrorf or perrorf_text, and expects the formatted message, a colon,
 * the system's text for that errno and a newline, with errno unchanged afterwards.
 */
#include <foundation/perrorf.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

TEST(Perrorf, MessageThenSystemErrorOfEntry)
{
  ks::test::stderr_capture_t capture;
  errno = ENOENT;
  perrorf("cannot open %s (%d)", "file.txt", 3);
  EXPECT_EQ(capture.text(), std::string("cannot open file.txt (3): ") + std::strerror(ENOENT) + "\n");
  // Callers hand errno on after reporting.
  EXPECT_EQ(errno, ENOENT);
}

TEST(Perrorf, TextIsTheSameLine)
{
  errno = EACCES;
  EXPECT_EQ(perrorf_text("rename(\"%s\", \"%s\")", "a", "b"), std::string("rename(\"a\", \"b\"): ") + std::strerror(EACCES) + "\n");
  EXPECT_EQ(errno, EACCES);
}

} // namespace
