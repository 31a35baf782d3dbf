// Every message under data/messages is parsed and written back, and the
// result compared with the reviewed text in the .expected file beside it:
// the fields in order with their values, each field as a header line, the
// body position, the notes and anything written to standard error.
//
// After a deliberate change, KS_UPDATE_EXPECTED=1 rewrites the files; review
// the difference before committing it.
#include <VezMIME/header_line.h>
#include <VezMIME/header_block.h>
#include <test_support/stderr_capture.h>
#include <test_support/tz_pin.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string read_file(fs::path const& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The length of the well-formed UTF-8 sequence at `i`, or 0.
std::size_t utf8_length(std::string const& text, std::size_t i)
{
  unsigned char const lead = text[i];
  std::size_t const length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
  if(length == 0 || lead > 0xF4 || i + length > text.size())
    return 0;
  for(std::size_t j = 1; j < length; ++j)
  {
    if((static_cast<unsigned char>(text[i + j]) & 0xC0) != 0x80)
      return 0;
  }
  return length;
}

// One line of text: line breaks and tabs as \n, \r, \t, other control bytes
// and bytes that are not UTF-8 as {XX}, C1 controls as {U+0080}.
std::string printable(std::string const& text)
{
  std::string out;
  for(std::size_t i = 0; i < text.size();)
  {
    unsigned char const c = text[i];
    if(c == '\n' || c == '\r' || c == '\t')
    {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
      ++i;
    }
    else if(c < 0x20 || c == 0x7F)
    {
      char hex[8];
      std::snprintf(hex, sizeof hex, "{%02X}", c);
      out += hex;
      ++i;
    }
    else if(c < 0x80)
    {
      out += static_cast<char>(c);
      ++i;
    }
    else if(std::size_t const length = utf8_length(text, i))
    {
      // C1 controls are invisible too.
      if(c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)
      {
        char hex[12];
        std::snprintf(hex, sizeof hex, "{U+%04X}", static_cast<unsigned char>(text[i + 1]));
        out += hex;
      }
      else
      {
        out.append(text, i, length);
      }
      i += length;
    }
    else
    {
      char hex[8];
      std::snprintf(hex, sizeof hex, "{%02X}", c);
      out += hex;
      ++i;
    }
  }
  return out;
}

std::string render_headers(std::string const& message)
{
  std::string out;
  vez::error::handler_t collector;
  header_list_t headers;
  std::string warnings;
  char const* body = nullptr;
  {
    ks::test::stderr_capture_t capture;
    body = parse_headers_func(message.data(), message.data() + message.size(), headers, &collector, "",
      [] { return std::string("iso-8859-1"); }, false);
    for(auto const& pair : headers)
    {
      out += "field " + pair.name + "\n";
      out += "  value " + printable(pair.value) + "\n";
      if(pair.name.front() != '#')
        out += "  line  " + printable(construct_header_line(pair.name, pair.value, true).value_or("(refused)")) + "\n";
    }
    warnings = capture.text();
  }
  out += "body at " + std::to_string(body - message.data()) + " of " + std::to_string(message.size()) + "\n";
  for(auto const& entry : collector.entries())
    out += "note " + printable(vez::error::to_s(entry)) + "\n";
  std::istringstream lines(warnings);
  for(std::string line; std::getline(lines, line);)
    out += "stderr " + printable(line) + "\n";
  return out;
}

TEST(HeaderCorpus, EveryMessageGivesItsReviewedOutput)
{
  // The output does not depend on the zone of the process; a zone far from
  // UTC would show if it did.
  ks::test::tz_pin_t const zone("Pacific/Chatham");
  bool const update = std::getenv("KS_UPDATE_EXPECTED") != nullptr;

  std::vector<fs::path> messages;
  for(auto const& entry : fs::directory_iterator(fs::path(KS_TEST_DATA) / "messages"))
  {
    if(entry.path().extension() == ".eml")
      messages.push_back(entry.path());
  }
  std::sort(messages.begin(), messages.end());
  ASSERT_FALSE(messages.empty());

  for(auto const& path : messages)
  {
    SCOPED_TRACE(path.filename().string());
    std::string const message = read_file(path);
    std::string const output = render_headers(message);
    EXPECT_EQ(render_headers(message), output) << "a second reading differs";

    fs::path expected_path = path;
    expected_path.replace_extension(".expected");
    if(update)
    {
      std::ofstream(expected_path, std::ios::binary) << output;
      continue;
    }
    ASSERT_TRUE(fs::exists(expected_path)) << "no " << expected_path.filename() << "; run with KS_UPDATE_EXPECTED=1 and review it";
    EXPECT_EQ(output, read_file(expected_path));
  }
}

} // namespace
