// The canonical text and display decisions of the real-world-shaped
// messages of data/mime, compared with the reviewed files of
// data/canonical: per part, in pre-order, its type, disposition and file
// name, the alternative a multipart displays, the canonical text of text
// parts line by line ("|" in front, so that blanks show) and the Markdown
// kept for HTML; then the parts a display walks, the canonicalisation notes
// and anything written to standard error.
//
// After a deliberate change, KS_UPDATE_EXPECTED=1 rewrites the files; review
// the difference before committing it.
#include <VezMIME/body_decode.h>
#include <VezMIME/body_part.h>
#include <VezMIME/display_selection.h>
#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

void add_lines(std::string const& prefix, char const* first, char const* last, std::string& out)
{
  std::string_view text = first ? std::string_view(first, last - first) : std::string_view();
  while(!text.empty())
  {
    size_t const newline = text.find('\n');
    out += prefix;
    out += text.substr(0, newline);
    if(newline == std::string_view::npos)
    {
      out += "\n(no final line feed)\n";
      return;
    }
    out += '\n';
    text.remove_prefix(newline + 1);
  }
}

void describe(body_part_t& part, std::string const& position, std::string& out)
{
  out += "== " + position + " " + part.mime_type() + " " + get_disposition(part, false);
  if(std::string const name = part.get_filename(false); !name.empty())
    out += " \"" + name + "\"";
  if(part.is_multi_part())
    out += " shows " + std::to_string(part.get_preferred_subpart(false));
  out += "\n";
  if(part.is_text())
  {
    add_lines("|", part.canonical_begin(), part.canonical_end(), out);
    if(!is_no_header_value(part.html_as_markdown))
    {
      out += "-- as Markdown\n";
      add_lines("|", part.html_as_markdown.data(), part.html_as_markdown.data() + part.html_as_markdown.size(), out);
    }
  }
  for(auto const& [kind, entries] : part.details)
  {
    if(kind != details::canonicalization)
      continue;
    for(auto const& entry : entries)
      out += "-- note: " + entry.at("description") + "\n";
  }
  int index = 1;
  for(auto& subpart : part.subparts)
  {
    std::string const number = std::to_string(index++);
    describe(subpart, position.empty() ? number : position + "." + number, out);
  }
}

std::string render_tree(std::string const& text)
{
  ks::test::stderr_capture_t capture;
  byte_vector_t bytes(text.begin(), text.end());
  auto const root = create_body_part(bytes, true);
  std::string out;
  describe(*root, "1", out);
  out += "== displayed:";
  root->apply_to_displayed_mime_parts(no_header_value, no_header_value, true, false, [&](body_part_t& part) {
    out += " " + part.mime_type();
  });
  out += "\n";
  std::string const errors = capture.text();
  if(!errors.empty())
    out += "== standard error\n" + errors;
  return out;
}

TEST(CanonicalCorpus, EveryMessageGivesItsReviewedText)
{
  bool const update = std::getenv("KS_UPDATE_EXPECTED") != nullptr;
  fs::path const data(KS_TEST_DATA);
  std::vector<fs::path> messages;
  for(auto const& entry : fs::directory_iterator(data / "mime"))
  {
    if(entry.path().extension() == ".eml")
      messages.push_back(entry.path());
  }
  std::sort(messages.begin(), messages.end());
  ASSERT_GE(messages.size(), 30u);

  fs::create_directories(data / "canonical");
  for(auto const& message : messages)
  {
    SCOPED_TRACE(message.filename().string());
    std::string const output = render_tree(path::content(message.string()));
    fs::path const expected = data / "canonical" / message.filename().replace_extension(".txt");
    if(update)
    {
      std::ofstream(expected, std::ios::binary) << output;
      continue;
    }
    ASSERT_TRUE(fs::exists(expected)) << "no " << expected.filename() << "; run with KS_UPDATE_EXPECTED=1 and review it";
    EXPECT_EQ(output, path::content(expected.string()));
  }
}

} // namespace
