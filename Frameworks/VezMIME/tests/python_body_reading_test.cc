// Our quoted-printable, base64 and flowed output read back by an independent
// reader: Python's email package (tests/decode_bodies.py), which must give the
// original text for every row of the table. The bodies are written both by
// the encoders themselves and by giving a part the text and generating it.
#include <VezMIME/body_part.h>
#include <VezMIME/format_flow.h>
#include <VezMIME/transfer_encode.h>
#include <VezMIME/which_mime_encoding.h>
#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <foundation/process_environment.h>
#include <foundation/process_exec.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The name becomes part of a file name and of the key under which the result is looked up, so it
// must be unique across both tables and fit for a path.
struct row_t {
  std::string name;
  std::string text;
};

std::string repeat(std::string const& piece, int count)
{
  std::string text;
  for(int i = 0; i < count; ++i)
    text += piece;
  return text;
}

// Texts a flowed reader must get back unchanged: no blanks at line ends, and
// quote marks followed by one space, as flowed text writes them.
std::vector<row_t> flowable_texts()
{
  // The rows aim at places where flowed text needs care: paragraphs longer than a line, words that
  // can't be broken, nested quotes, and lines beginning with a space, "From" or ">" that could be
  // misread unless stuffed. The signature line "-- " is the exception to the rule about blanks, as
  // its blank at the end is no soft break.
  return {
    { "empty", "" },
    { "short", "Hello\n" },
    { "no_final_linefeed", "Hello, world" },
    { "long_paragraph", repeat("The quick brown fox jumps over the lazy dog. ", 12) + "End.\n\nNext paragraph\n" },
    { "quoted", "> " + repeat("quoted words that go on and on ", 6) + "end\n>> " + repeat("deeper quote ", 12) + "end\n>\n> after\nreply\n" },
    { "stuffing", "From here on\nFromage\n  indented\n  > not a quote\n.\n=\n" + repeat("word ", 20) + ">arrow at a break " + std::string(60, 'x') + "\n" },
    { "signature", "Text\n-- \nMe\n> -- \n" },
    { "long_word", std::string(120, 'w') + " tail " + std::string(90, 'v') + "\n" },
    { "double_spaces", repeat("two  spaces  ", 12) + "end\n" },
    { "tabs", repeat("tab\there ", 15) + "end\n" },
    { "utf8", repeat("Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, ", 10) + "Ende\n" + repeat("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E ", 30) + "\xE8\xAA\x9E\n" },
  };
}

// These texts hold carriage returns, blanks at line ends and arbitrary bytes, so they are only put
// through quoted-printable and base64 and never through the flowed format.
std::vector<row_t> binary_texts()
{
  std::string all_bytes;
  for(int i = 0; i < 256; ++i)
    all_bytes += static_cast<char>(i);
  // A fixed seed gives the same bytes in each run, as the C++ standard defines the sequence of
  // this generator, so a failure can be repeated.
  std::mt19937 random(21);
  std::string noise;
  for(int i = 0; i < 3000; ++i)
    noise += static_cast<char>(random() & 0xFF);
  // In the last row "=3D" is ordinary text and must come back as these three characters, which
  // requires the encoder to escape the equals sign itself.
  return {
    { "all_bytes", all_bytes + all_bytes },
    { "noise", noise },
    { "crlf", "line one\r\nline two \r\n\r\n" },
    { "blank_before_linefeed", "a \nb\t\n \n" },
    { "blank_at_end", "ends in a blank " },
    { "tab_at_end", "ends in a tab\t" },
    { "dots_and_from", ".\n..\nFrom me\nFrom\n" },
    { "long_line", std::string(300, 'q') + "\n" + repeat("=", 100) + "\n" },
    { "hex_lookalikes", "=3D=41 = =\n=\n" },
  };
}

// Collects messages as files in a temporary folder and has one Python process read them all.
// Nothing is compared until check() is called, which has to happen while the object lives, because
// the destructor removes the folder.
class python_reading_t {
public:
  python_reading_t() : _folder(ks::test::make_temp_dir("ks-python-bodies")) { }
  ~python_reading_t() { ks::test::remove_tree(_folder); }

  // The headers must end in a line feed; the one added here then makes the empty line before the
  // body. A name used twice would replace both the earlier file and its expected text.
  void add(std::string const& name, std::string const& headers, std::string const& body, std::string const& expected)
  {
    std::string const file = _folder + "/" + name + ".eml";
    // On failure this returns from add() only, and the calling test goes on. The file is then not
    // entered in the map, so check() doesn't ask for it.
    ASSERT_TRUE(path::set_content(file, headers + "\n" + body));
    _expected[file] = expected;
  }

  void check()
  {
    std::vector<std::string> arguments{ ks::test::source_path("Frameworks/VezMIME/tests/decode_bodies.py") };
    for(auto const& [file, expected] : _expected)
      arguments.push_back(file);
    std::string const output = process::vexec(vez::rw_environment(), "/usr/bin/python3", arguments);
    ASSERT_NE(output, no_header_value) << "python3 failed";

    std::map<std::string, std::string> decoded;
    std::istringstream lines(output);
    // Each output line is the file path, a tab and the decoded body in hexadecimal, which keeps
    // line feeds and zero bytes of the body from breaking up the lines. After the tab, "4869"
    // becomes "Hi", and nothing at all becomes the empty text.
    for(std::string line; std::getline(lines, line);)
    {
      std::size_t const tab = line.find('\t');
      ASSERT_NE(tab, std::string::npos) << line;
      std::string bytes;
      for(std::size_t i = tab + 1; i + 1 < line.size(); i += 2)
        bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
      decoded[line.substr(0, tab)] = bytes;
    }
    // Has to come before the comparison: operator[] creates an empty text for a file that Python
    // left out, and for the rows named "empty" that would pass as a correct result.
    ASSERT_EQ(decoded.size(), _expected.size());
    for(auto const& [file, expected] : _expected)
      EXPECT_EQ(decoded[file], expected) << file;
  }

private:
  std::string _folder;
  std::map<std::string, std::string> _expected;
};

std::string body_text(std::vector<char> const& bytes)
{
  return std::string(bytes.begin(), bytes.end());
}

TEST(PythonBodyReading, EncodersGiveTheOriginalTextBack)
{
  python_reading_t reading;
  std::vector<row_t> rows = binary_texts();
  for(auto const& row : flowable_texts())
    rows.push_back(row);

  for(auto const& row : rows)
  {
    char const* const first = row.text.data();
    char const* const last = first + row.text.size();
    std::vector<char> quoted_printable, base64;
    encode_quoted_printable(first, last, quoted_printable);
    reading.add("qp_" + row.name, "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n",
      body_text(quoted_printable), row.text);
    encode_transfer_encoding(first, last, base64, "base64");
    reading.add("b64_" + row.name, "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n",
      body_text(base64), row.text);

    // Quoted-printable allows at most 76 characters in a line, not counting the line break, which
    // getline() has already removed.
    std::istringstream lines(body_text(quoted_printable));
    for(std::string line; std::getline(lines, line);)
      EXPECT_LE(line.size(), 76u) << row.name;
  }

  for(auto const& row : flowable_texts())
  {
    std::vector<char> flowed, body;
    format_flow(row.text.data(), row.text.data() + row.text.size(), flowed);
    // The encoding is chosen for the flowed text, not the original. Soft line breaks end in a
    // blank, so blanks at line ends are part of the format here and are allowed by the option.
    std::string const& encoding = which_mime_encoding(flowed.data(), flowed.data() + flowed.size(),
      encoding_options::allow_trailing_whitespace);
    encode_transfer_encoding(flowed.data(), flowed.data() + flowed.size(), body, encoding);
    reading.add("flowed_" + row.name, "Content-Type: text/plain; charset=utf-8; format=flowed\nContent-Transfer-Encoding: " + encoding + "\n",
      body_text(body), row.text);
  }
  reading.check();
}

// The whole way: a text part of an alternative is flowed when that pays, and
// generation writes it in the transfer encoding the part chose.
TEST(PythonBodyReading, GeneratedTextPartsGiveTheOriginalTextBack)
{
  python_reading_t reading;
  for(auto const& row : flowable_texts())
  {
    auto const root = std::make_shared<body_part_t>();
    root->init();
    root->set_body("multipart", "alternative", no_header_value, nullptr, nullptr, false);
    body_part_t& text = root->insert_subpart(0, "text", "plain", no_header_value, row.text.data(),
      row.text.data() + row.text.size(), true);
    std::vector<char> entity;
    // Gives headers and body in one piece. The reader thus depends on the format and transfer
    // encoding that the part itself declares, not on headers written by the test.
    text.generate_rfc822(0, entity);
    std::string const generated = body_text(entity);
    // The first empty line ends the headers. In "A: b\n\nHi" it is found at 4: the first 5
    // characters are the headers with their line feed, and the body starts at 6.
    std::size_t const split = generated.find("\n\n");
    ASSERT_NE(split, std::string::npos) << generated;
    reading.add("part_" + row.name, generated.substr(0, split + 1), generated.substr(split + 2), row.text);
  }
  reading.check();
}

} // namespace
