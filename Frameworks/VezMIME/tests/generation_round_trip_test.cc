// Generation read back: every sample message, and trees built by editing,
// written out from the model (not copied) must parse back to the same tree,
// by our reader and by Python's email package, with no line above 998 octets
// and no defect the package reports. Unchanged messages come out byte for
// byte; parts the writer could not write as they stand are repaired with an
// entry.
#include <VezMIME/body_decode.h>
#include <VezMIME/body_part.h>
#include <VezMIME/generate.h>
#include <VezMIME/text_body.h>
#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <foundation/process_environment.h>
#include <foundation/process_exec.h>
#include <test_support/temp_home.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "part_helpers.h"
#include "python_tree.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ks::test::generated;
using ks::test::longest_line;
using ks::test::message;

std::vector<std::string> sample_files()
{
  std::vector<std::string> files;
  for(char const* folder : { "/mime", "/messages" })
  {
    for(auto const& entry : fs::directory_iterator(KS_TEST_DATA + folder))
    {
      if(entry.path().extension() == ".eml")
        files.push_back(entry.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Every part loses its raw text, so generation writes the whole tree from
// the model.
void forget_raw_text(body_part_t& part)
{
  if(!part.is_decoded && part.subparts.empty())
    part.decode_body();
  for(auto& subpart : part.subparts)
    forget_raw_text(subpart);
  part.header_begin = part.body_begin = part.body_end = nullptr;
}

std::string regenerated(std::string const& text)
{
  auto const root = message(text);
  decode_all_parts(*root);
  forget_raw_text(*root);
  return generated(*root);
}

// Trees the composer and the store build, with what makes folding and
// encoding work: long tokens, long lists, non-ASCII names and parameters,
// 8-bit and long-lined bodies, HTML with related parts, embedded messages.
std::vector<std::pair<std::string, std::string>> built_messages()
{
  std::vector<std::pair<std::string, std::string>> out;
  std::string const long_text = "Gr\xC3\xBC\xC3\x9F" "e " + std::string(1500, 'w') + "\n" + std::string(80, 'x') +
    " trailing \n> quoted line that is long enough to be flowed when the writer decides that it pays off here\n";

  auto root = std::make_shared<body_part_t>();
  root->init();
  root->set_body("text", "plain", no_header_value, long_text.data(), long_text.data() + long_text.size(), true);
  root->set_header("subject", "S" + std::string(2500, 's'));
  std::string to;
  for(int i = 0; i < 40; ++i)
    to += (i ? ", " : "") + std::string("J\xC3\xB6rg Person ") + std::to_string(i) + " <person" + std::to_string(i) + "@example.com>";
  root->set_header("to", to);
  root->set_header("x-opaque", std::string(1200, 'o') + " " + std::string(3000, 'p'));
  out.emplace_back("long_text", generated(*root));

  root = std::make_shared<body_part_t>();
  root->init();
  root->set_body("multipart", "mixed", no_header_value, nullptr, nullptr, false);
  root->set_header("subject", "Attachments \xE2\x9C\x93");
  std::string const text = "See the files.\n";
  root->insert_subpart(0, "text", "plain", no_header_value, text.data(), text.data() + text.size(), true);
  std::string const pdf = std::string("%PDF-1.4\n\0\x01\xFF", 13) + std::string(3000, 'b');
  body_part_t& file = root->insert_subpart(1, "application", "pdf",
    "name=\"" + std::string(120, 'n') + "-r\xC3\xA9sum\xC3\xA9.pdf\"", pdf.data(), pdf.data() + pdf.size(), false);
  file.set_header("content-disposition", "attachment; filename=\"" + std::string(120, 'n') + "-r\xC3\xA9sum\xC3\xA9.pdf\"");
  std::string const inner = "From: a@example.com\nSubject: inner\nContent-Type: text/plain; charset=utf-8\n"
                            "Content-Transfer-Encoding: 8bit\n\nInner \xC3\xA9\n";
  root->insert_subpart(2, "message", "rfc822", no_header_value, inner.data(), inner.data() + inner.size(), false);
  // A part inserted without a body has no type yet: the multipart's comes
  // from its own set_body, as the composer gives its alternative one.
  body_part_t& alternative = root->insert_subpart(3, "multipart", "alternative", no_header_value, nullptr, nullptr, false);
  alternative.set_body("multipart", "alternative", no_header_value, nullptr, nullptr, false);
  alternative.insert_subpart(0, "text", "plain", no_header_value, text.data(), text.data() + text.size(), true);
  body_part_t& html = alternative.insert_subpart(1, "text", "html", no_header_value, nullptr, nullptr, false);
  std::string const image = "Content-Type: image/png\nContent-ID: <img@x>\nContent-Transfer-Encoding: base64\n\niVBORw0KGgo=\n";
  root->add_related_part("img@x", image.data(), image.data() + image.size());
  std::string const markup = "<p>See <img src=\"cid:img@x\"> " + std::string(1200, 'h') + "</p>\n";
  html.set_html_body(markup.data(), markup.data() + markup.size());
  out.emplace_back("attachments", generated(*root));

  // A composed draft: the text model becomes the alternative of a signed
  // message with an attachment.
  root = std::make_shared<body_part_t>();
  root->init();
  root->set_body("multipart", "mixed", no_header_value, nullptr, nullptr, false);
  root->insert_subpart(0, "text", "plain", no_header_value, text.data(), text.data() + text.size(), true);
  root->insert_subpart(1, "application", "pdf", "name=\"a.pdf\"", pdf.data(), pdf.data() + pdf.size(), false);
  root->sign("OpenPGP");
  text_body_t composed;
  composed.text = long_text;
  root->_set_text_body(composed, "<p>" + long_text + "</p>", "[]", "markup=markdown");
  out.emplace_back("composed", generated(*root));
  return out;
}

TEST(GenerationRoundTrip, SampleAndBuiltMessagesReadBackAsTheSameTree)
{
  std::string const folder = ks::test::make_temp_dir("ks-round-trip");
  std::vector<std::string> originals, written;
  std::size_t rewritten = 0;
  for(std::string const& file : sample_files())
  {
    std::string const text = path::content(file);
    // Unchanged, a message is its own text.
    EXPECT_EQ(generated(*message(text)), text) << file;

    std::string const name = folder + "/" + fs::path(file).filename().string();
    std::string const again = regenerated(text);
    rewritten += again != text;
    ASSERT_TRUE(path::set_content(name, again));
    originals.push_back(file);
    written.push_back(name);
  }
  for(auto const& [name, text] : built_messages())
  {
    std::string const original = folder + "/" + name + "_built.eml";
    ASSERT_TRUE(path::set_content(original, text));
    std::string const again = folder + "/" + name + ".eml";
    ASSERT_TRUE(path::set_content(again, regenerated(text)));
    originals.push_back(original);
    written.push_back(again);
  }
  ASSERT_GE(written.size(), 40u);
  // The model wrote them: header order, folding and encodings are its own.
  EXPECT_GE(rewritten, sample_files().size() * 3 / 4);

  auto const python = ks::test::python_trees(written);
  auto const defects = ks::test::python_trees(written, true);
  for(std::size_t i = 0; i < written.size(); ++i)
  {
    SCOPED_TRACE(fs::path(originals[i]).filename().string());
    std::string const text = path::content(written[i]);
    EXPECT_LE(longest_line(text), 998u);
    if(originals[i].find("_built") != std::string::npos)
      EXPECT_LE(longest_line(path::content(originals[i])), 998u);
    std::vector<std::string> const ours = ks::test::our_tree(written[i]);
    EXPECT_EQ(ours, ks::test::our_tree(originals[i]));
    EXPECT_EQ(ours, python.at(written[i]));
    EXPECT_THAT(defects.at(written[i]), testing::IsEmpty());
  }
  ks::test::remove_tree(folder);
}

TEST(GenerationRoundTrip, PartsThatCannotBeWrittenAsTheyStandAreRepaired)
{
  struct case_t {
    std::string name, text, written, entry, first_body;
  };
  case_t const cases[] = {
    { "multipart without boundary",
      "Subject: s\nContent-Type: multipart/mixed; charset=x\n\nContent-Type: text/plain\n\nbody\n",
      "Content-Type: multipart/mixed; charset=x\n ; boundary=\"=_Kestrion_", "Missing MIME boundary added", "body\n" },
    { "multipart in quoted-printable", "Subject: s\nContent-Type: multipart/mixed; boundary=b\n"
      "Content-Transfer-Encoding: quoted-printable\n\n--b\nContent-Type: text/plain\n\nbody\n--b--\n",
      "Subject: s\nContent-Type: multipart/mixed; boundary=b\n\n\n--b\nContent-Type: text/plain\n\nbody\n--b--\n",
      "Transfer encoding of a container part replaced", "body" },
    { "line too long for 8bit", "Subject: s\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
      + std::string(1200, 'l') + "\n", "Content-Transfer-Encoding: quoted-printable\n\n" + std::string(73, 'l') + "=\n",
      "Line too long for its transfer encoding; written as quoted-printable", std::string(1200, 'l') + "\n" },
    { "unknown leaf encoding", "Subject: s\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: x-gzip64\n\n"
      "binary data\n", "Content-Transfer-Encoding: base64\n\nYmluYXJ5IGRhdGEK", "Unknown transfer encoding replaced by base64", "binary data\n" },
  };
  for(case_t const& c : cases)
  {
    auto const root = message(c.text);
    decode_all_parts(*root);
    forget_raw_text(*root);
    std::string const text = generated(*root);
    EXPECT_THAT(text, testing::HasSubstr(c.written)) << c.name << "\n" << text;
    auto const& entries = root->details[details::decoding];
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](details::entry_t const& entry) {
      return entry.count("description") && entry.at("description") == c.entry;
    })) << c.name;

    auto const again = message(text);
    decode_all_parts(*again);
    EXPECT_EQ(again->num_subparts(), root->num_subparts()) << c.name;
    body_part_t& first = again->is_multi_part() ? again->subpart(0) : *again;
    EXPECT_EQ(ks::test::decoded(first), c.first_body) << c.name;
  }
}

// A received multipart keeps its boundary unless a changed part's text would
// hold its delimiter at the start of a line; then the parts would split
// differently when read back.
TEST(GenerationRoundTrip, ChangedPartHoldingTheDelimiterGetsANewBoundary)
{
  std::string const received = "Subject: s\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
    "--b\nContent-Type: text/plain\n\nfirst\n--b\nContent-Type: text/plain\n\nsecond\n--b--\n";
  struct case_t {
    std::string name, body;
    bool regenerate_body, keeps_boundary;
  };
  case_t const cases[] = {
    { "no delimiter", "plain -- b text\n", false, true },
    { "delimiter line", "above\n--b\nbelow\n", false, false },
    { "closing delimiter first", "--b--\ntrailing\n", false, false },
    { "delimiter as prefix", "x\n--bz\n", false, false },
    { "raw header kept, body anew", "above\n--b\nbelow\n", true, false },
    { "raw header kept, no delimiter", "above\n- -b\n", true, true },
  };
  std::string const folder = ks::test::make_temp_dir("ks-boundary");
  std::vector<std::string> files;
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto const root = message(received);
    decode_all_parts(*root);
    root->subpart(0).set_body("text", "plain", no_header_value, c.body.data(), c.body.data() + c.body.size(), false);
    EXPECT_EQ(ks::test::header(root->subpart(0), "content-transfer-encoding"), no_header_value);
    // Editors of a subpart leave the container's raw text to their caller:
    // either its received header is kept and its body written anew, or the
    // whole container is written from the model.
    if(c.regenerate_body)
      root->regenerate_body = true;
    else
      root->header_begin = root->body_begin = root->body_end = nullptr;
    std::string const text = generated(*root);
    auto const again = message(text);
    decode_all_parts(*again);
    ASSERT_EQ(again->num_subparts(), 2u) << text;
    EXPECT_EQ(ks::test::decoded(again->subpart(0)), c.body);
    EXPECT_EQ(ks::test::decoded(again->subpart(1)), "second");
    std::string const boundary = again->get_header("content-type.parameter.split.boundary", "");
    EXPECT_EQ(boundary == "b", c.keeps_boundary) << text;
    std::string const file = folder + "/" + std::to_string(files.size()) + ".eml";
    ASSERT_TRUE(path::set_content(file, text));
    files.push_back(file);
  }
  // An independent reader splits them the same way.
  auto const python = ks::test::python_trees(files);
  for(std::string const& file : files)
    EXPECT_EQ(python.at(file), ks::test::our_tree(file)) << path::content(file);
  ks::test::remove_tree(folder);
}


// Python's reading of the header fields of message files (tests/
// header_reading.py): per file, its "name<TAB>value" lines and the problems
// a strict reader would have ("! " lines).
std::map<std::string, std::vector<std::string>> python_fields(std::vector<std::string> const& files)
{
  std::vector<std::string> arguments{ ks::test::source_path("Frameworks/VezMIME/tests/header_reading.py") };
  arguments.insert(arguments.end(), files.begin(), files.end());
  std::string const output = process::vexec(vez::rw_environment(), "/usr/bin/python3", arguments);
  EXPECT_NE(output, no_header_value) << "python3 failed";
  return ks::test::python_sections(output);
}

std::string repeated(std::string const& text, std::size_t count)
{
  std::string out;
  for(std::size_t i = 0; i < count; ++i)
    out += text;
  return out;
}

// What the user typed into a field reaches the recipient as typed, in lines
// and encoded words that a strict reader takes: at most 998 octets a line,
// encoded words of at most 75 characters, never cut inside one.
TEST(GenerationRoundTrip, HeaderValuesReachThePythonReaderAsTyped)
{
  std::string const han = "\xE4\xB8\xAD";
  std::string const privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
  std::string const grinning = "\xF0\x9F\x98\x80";
  struct case_t {
    std::string name, field, value, reading;
  };
  std::vector<case_t> const cases = {
    { "short subject", "subject", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln" },
    { "long run of words in one script", "subject", repeated(privet + " ", 59) + privet,
      repeated(privet + " ", 59) + privet },
    { "one word of 400 characters", "subject", repeated(han, 400), repeated(han, 400) },
    // No line holds it, so it travels in encoded words, which readers join.
    { "one ASCII word of 2,000 letters", "subject", "Re: " + std::string(2000, 'w') + " end",
      "Re: " + std::string(2000, 'w') + " end" },
    // Blanks before a word that fills a folded line of its own.
    { "two blanks before a word of a whole line", "subject", "Re:  " + std::string(997, 'w') + " end",
      "Re:  " + std::string(997, 'w') + " end" },
    { "emoji after ASCII", "subject", "Party " + repeated(grinning, 150), "Party " + repeated(grinning, 150) },
    { "few 8-bit bytes in a long text", "subject", repeated("plain words ", 40) + repeated("\xC3\xA9", 30) + " end",
      repeated("plain words ", 40) + repeated("\xC3\xA9", 30) + " end" },
    // Its last word ends the line at the folding width.
    { "blank at the end of a long subject", "subject", "Minutes of the meeting on the budgets of next year and the year after ",
      "Minutes of the meeting on the budgets of next year and the year after " },
    { "long display name", "to", repeated(han, 120) + " <j@example.com>", repeated(han, 120) + " <j@example.com>" },
    // More than a line's 998 octets for one address: folded between its
    // encoded words.
    { "display name longer than a line", "to", repeated(han, 250) + " <j@example.com>",
      repeated(han, 250) + " <j@example.com>" },
    { "display name in many words", "to", repeated("J\xC3\xB6rg ", 80) + "<j@example.com>",
      repeated("J\xC3\xB6rg ", 79) + "J\xC3\xB6rg <j@example.com>" },
    { "display names that need quotes", "to",
      "\"Doe, John\" <j@example.com>, \"J. R. \\\"Bob\\\" Doe\" <b@example.com>, \"x (y) z\" <x@example.com>",
      "Doe, John <j@example.com> | J. R. \"Bob\" Doe <b@example.com> | x (y) z <x@example.com>" },
    // No line holds such a word; cut, it would read with a blank inside.
    { "display name with a word longer than a line", "to", "Jo " + std::string(1200, 'w') + " <j@example.com>",
      "Jo " + std::string(1200, 'w') + " <j@example.com>" },
    { "quoted display name with a word longer than a line", "cc", "\"Doe, " + std::string(1100, 'w') + "\" <j@example.com>",
      "Doe, " + std::string(1100, 'w') + " <j@example.com>" },
    { "quoted display name ending in a colon and a semicolon", "to", "\"Re: ;\" <j@example.com>, Bob <b@example.com>",
      "Re: ; <j@example.com> | Bob <b@example.com>" },
    { "backslash in a display name", "to", "\"CORP\\\\jdoe\" <j@example.com>", "CORP\\jdoe <j@example.com>" },
    { "non-ASCII name with a comma", "cc", "\"M\xC3\xBCller, J\xC3\xB6rg\" <j@example.com>",
      "M\xC3\xBCller, J\xC3\xB6rg <j@example.com>" },
    // Typed text that a reader would take for an encoded word travels in
    // one, so that it reads back as typed.
    { "subject that looks like an encoded word", "subject", "Re: =?utf-8?q?abc?= and more",
      "Re: =?utf-8?q?abc?= and more" },
    { "encoded word look-alike over two words", "x-note", "see =?utf-8?q?a b?= here", "see =?utf-8?q?a b?= here" },
    { "display name that looks like an encoded word", "to", "\"=?utf-8?q?abc?=\" <j@example.com>",
      "=?utf-8?q?abc?= <j@example.com>" },
    // A fold before a tab needs no blank of its own.
    { "tab where the line folds", "x-note", std::string(70, 'a') + "\t" + std::string(20, 'b'),
      std::string(70, 'a') + "\t" + std::string(20, 'b') },
    { "header of the user's own", "x-note", repeated(privet + " ", 99) + privet, repeated(privet + " ", 99) + privet },
  };

  std::string const folder = ks::test::make_temp_dir("ks-header-values");
  std::vector<std::string> files;
  for(case_t const& c : cases)
  {
    auto const root = std::make_shared<body_part_t>();
    root->init();
    std::string const body = "hello\n";
    root->set_body("text", "plain", no_header_value, body.data(), body.data() + body.size(), false);
    root->set_header("from", "a@example.com");
    root->set_header("to", "b@example.com");
    root->set_header("subject", "s");
    root->set_header(c.field, c.value);
    files.push_back(folder + "/" + std::to_string(files.size()) + ".eml");
    ASSERT_TRUE(path::set_content(files.back(), generated(*root)));
  }
  auto const python = python_fields(files);
  for(std::size_t i = 0; i < cases.size(); ++i)
  {
    SCOPED_TRACE(cases[i].name);
    std::vector<std::string> const& lines = python.at(files[i]);
    EXPECT_THAT(lines, testing::Contains(cases[i].field + "\t" + cases[i].reading)) << path::content(files[i]);
    EXPECT_THAT(lines, testing::Not(testing::Contains(testing::StartsWith("! ")))) << path::content(files[i]);
  }
  ks::test::remove_tree(folder);
}


std::string hex(std::string const& bytes)
{
  static char const digits[] = "0123456789abcdef";
  std::string out;
  for(unsigned char const c : bytes)
    out += { digits[c >> 4], digits[c & 0xF] };
  return out;
}

// An attachment reaches the recipient with the name it was given and its
// bytes exactly, whatever the name holds.
TEST(GenerationRoundTrip, AttachmentsReachThePythonReaderAsGiven)
{
  std::string const binary = std::string("\0\x01\xFF\xFE\r\n\r.\nFrom \n", 13) + repeated("\x80\x00", 100);
  struct case_t {
    std::string name, file_name, data, reading;
  };
  std::vector<case_t> const cases = {
    { "plain name", "report.pdf", binary, "report.pdf" },
    { "empty file", "empty.txt", "", "empty.txt" },
    { "long name", repeated("n", 200) + ".txt", "x", repeated("n", 200) + ".txt" },
    { "non-ASCII name", "r\xC3\xA9sum\xC3\xA9 (1).pdf", binary, "r\xC3\xA9sum\xC3\xA9 (1).pdf" },
    { "name of a file system's longest", repeated("\xE4\xB8\xAD", 80) + ".doc", "x", repeated("\xE4\xB8\xAD", 80) + ".doc" },
    { "quotes, semicolon, backslash", "a \"b\"; c\\d.txt", "x", "a \"b\"; c\\d.txt" },
    { "name that looks like an encoded word", "=?utf-8?q?abc?= x.pdf", "x", "=?utf-8?q?abc?= x.pdf" },
    { "control characters", "bell\x07" "and\x1B[31mred.txt", "x", "bell\\x07and\\x1B[31mred.txt" },
    { "control characters and non-ASCII", "\xC3\xA9\x01.txt", "x", "\xC3\xA9\\x01.txt" },
  };
  std::string const folder = ks::test::make_temp_dir("ks-attachments");
  std::vector<std::string> files;
  for(case_t const& c : cases)
  {
    auto const root = std::make_shared<body_part_t>();
    root->init();
    std::string const body = "See the file.\n";
    root->set_body("text", "plain", no_header_value, body.data(), body.data() + body.size(), false);
    root->set_header("from", "a@example.com");
    root->set_header("to", "b@example.com");
    root->insert_attachment(0, c.file_name, "application", "octet-stream", c.data.data(), c.data.data() + c.data.size());
    files.push_back(folder + "/" + std::to_string(files.size()) + ".eml");
    ASSERT_TRUE(path::set_content(files.back(), generated(*root)));
  }
  auto const python = python_fields(files);
  for(std::size_t i = 0; i < cases.size(); ++i)
  {
    SCOPED_TRACE(cases[i].name);
    std::vector<std::string> problems;
    std::vector<std::string> attachments;
    for(std::string const& line : python.at(files[i]))
    {
      if(line.rfind("attachment\t", 0) == 0)
        attachments.push_back(line);
      // A non-ASCII name goes into Content-Type's name in encoded words
      // inside quotes as well, for readers without RFC 2231, which Python
      // notes; its reading comes from the disposition's filename.
      else if(line.rfind("! ", 0) == 0 && line != "! InvalidHeaderDefect in content-type")
        problems.push_back(line);
    }
    EXPECT_THAT(attachments, testing::ElementsAre("attachment\t" + cases[i].reading + "\t" + hex(cases[i].data)))
      << path::content(files[i]);
    EXPECT_THAT(problems, testing::IsEmpty()) << path::content(files[i]);
  }
  ks::test::remove_tree(folder);
}

} // namespace
