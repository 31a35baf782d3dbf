// What the import hands to the parser: line ends, binary parts, the store's
// own "#" fields and mbox quoting, and how each reader cuts a file into
// messages.
#include <controller/import_readers.h>
#include <controller/import_source.h>
#include <controller/import_text.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ks::test {
namespace {

std::string converted(std::string const& text, bool mbox = false)
{
  std::vector<char> out;
  if(mbox)
    import::copy_without_return_and_unquote_froms(text.data(), text.data() + text.size(), out);
  else
    import::copy_without_return(text.data(), text.data() + text.size(), out);
  return std::string(out.begin(), out.end());
}

TEST(import_text, line_ends_pseudo_fields_and_binary_parts)
{
  struct case_t {
    char const* name;
    std::string text;
    std::string expected;
    bool mbox;
  };
  case_t const cases[] = {
    { "CR LF", "Subject: a\r\n\r\nline 1\r\nline 2\r\n", "Subject: a\n\nline 1\nline 2\n", false },
    { "bare CR", "Subject: a\r\rline 1\rline 2", "Subject: a\n\nline 1\nline 2", false },
    { "mixed", "Subject: a\n\r\nx\r\ry\n", "Subject: a\n\nx\n\ny\n", false },
    { "pseudo fields and their continuations go", "#source: imap://evil/INBOX\r\nSubject: a\r\n##filepath: /etc/passwd\r\n  more\r\n#flags: \\Seen\r\n\r\n#not a field in the body\r\n",
      "Subject: a\n\n#not a field in the body\n", false },
    { "a top-level binary body keeps its bytes",
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: Binary (raw)\r\n\r\n\x01\r\x02\r\n\x03\r",
      "Content-Type: application/octet-stream\nContent-Transfer-Encoding: Binary (raw)\n\n\x01\r\x02\r\n\x03\r", false },
    { "a binary part keeps its CRs; the break before the boundary is the boundary's",
      "Content-Type: multipart/mixed;\r\n boundary=\"b 1\"\r\n\r\npre\r\n--b 1\r\nContent-Type: text/plain\r\n\r\ntext\r\n"
      "--b 1\r\nContent-Transfer-Encoding: binary\r\n#source: x\r\n\r\nA\rB\r\nC\r\n--b 1--\r\nepilogue\r\n",
      "Content-Type: multipart/mixed;\n boundary=\"b 1\"\n\npre\n--b 1\nContent-Type: text/plain\n\ntext\n"
      "--b 1\nContent-Transfer-Encoding: binary\n\nA\rB\r\nC\n--b 1--\nepilogue\n", false },
    { "nested multipart and an embedded message's fields",
      "Content-Type: multipart/mixed; boundary=outer\n\n--outer\nContent-Type: multipart/alternative; boundary=inner\n\n--inner\n\nx\r\n"
      "--outer\nContent-Type: message/rfc822\n\n#uid: 5\nSubject: inside\n\nbody\r\n--outer--\n",
      "Content-Type: multipart/mixed; boundary=outer\n\n--outer\nContent-Type: multipart/alternative; boundary=inner\n\n--inner\n\nx\n"
      "--outer\nContent-Type: message/rfc822\n\nSubject: inside\n\nbody\n--outer--\n", false },
    { "text without a header block keeps its lines that start with \"#\"", "# Agenda\r\n  1. budget\r\n#tag: x\r\n\r\n#rest\r\n",
      "# Agenda\n  1. budget\n#tag: x\n\n#rest\n", true },
    { "so does an embedded message without one", "Content-Type: message/rfc822\n#uid: 1\n\n# notes\n#flags: x\n\nbody\n",
      "Content-Type: message/rfc822\n\n# notes\n#flags: x\n\nbody\n", false },
    { "mbox quoting", "Subject: a\n\n>From here\n>>From there\n> From not\nFrom: kept\n", "Subject: a\n\nFrom here\n>From there\n> From not\nFrom: kept\n", true },
    { "no unquoting outside mbox", "Subject: a\n\n>From here\n", "Subject: a\n\n>From here\n", false },
  };
  for(case_t const& c : cases)
    EXPECT_EQ(converted(c.text, c.mbox), c.expected) << c.name;
}

// A binary part reaches the parsed message with its CR intact.
TEST(import_text, the_parsed_binary_part_keeps_its_carriage_return)
{
  std::string const text = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: application/octet-stream\r\n"
    "Content-Transfer-Encoding: binary\r\n\r\n1\r2\r\n--b--\r\n";
  std::vector<char> bytes;
  import::copy_without_return(text.data(), text.data() + text.size(), bytes);
  std::shared_ptr<body_part_t> const message = create_body_part(bytes, true);
  ASSERT_EQ(message->subparts.size(), 1u);
  body_part_t& part = message->subparts.front();
  part.decode_body();
  std::string const body = part.decoded_body.empty() ? std::string(part.body_begin, part.body_end)
                                                       : std::string(part.decoded_body.begin(), part.decoded_body.end());
  EXPECT_EQ(body, "1\r2");
}

// The files of classic Mac OS end their lines in a lone CR and have no LF
// at all: each line's end is found without looking through the rest of the
// file again, so such a file of a few megabytes is read in moments, not in
// minutes (nor can the import be stopped while one message is converted).
TEST(import_text, a_file_of_bare_carriage_returns_is_converted_in_one_pass)
{
  std::string text = "Subject: an old file\r\r";
  while(text.size() < 8'000'000)
    text += "a line of text from a classic file\r";
  auto const started = std::chrono::steady_clock::now();
  std::string const result = converted(text, true);
  auto const took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(3)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  ASSERT_EQ(result.size(), text.size());
  EXPECT_EQ(result.find('\r'), std::string::npos);
  EXPECT_TRUE(result.starts_with("Subject: an old file\n\na line of text from a classic file\na line"));
}

class import_readers_test_t : public testing::Test {
protected:
  import_readers_test_t() : folder(make_memory_temp_dir("ks-import") + "/") { }
  ~import_readers_test_t() override { remove_tree(folder); }

  std::shared_ptr<import::importer_t> reader(std::string const& name, std::string const& content)
  {
    EXPECT_TRUE(path::set_content(folder + name, content));
    std::string why;
    return import::create_importer(import::import_source_t::open(folder + name, why), path::extension(name));
  }
  // The subjects (or bodies, for messages without one) of every message.
  static std::vector<std::string> messages(import::importer_t& importer)
  {
    std::vector<std::string> result;
    while(std::shared_ptr<body_part_t> const message = importer.parse())
      result.emplace_back(message->header_begin, message->body_end);
    return result;
  }

  std::string folder;
};

TEST_F(import_readers_test_t, the_content_chooses_the_reader)
{
  struct case_t {
    char const* file;
    char const* content;
    char const* kind; // "" for none
  };
  case_t const cases[] = {
    { "a.txt", "Subject: x\n\nbody\n", "eml" },
    { "a.mbox", "X-Header:value\n\nbody\n", "eml" },
    { "a.emlx", "  12 \nSubject: x\n\n", "emlx" },
    { "a.eml", "From someone@example.com Mon Jan  1 00:00:00 2024\nSubject: x\n\n", "mbox" },
    { "a.eml", "\nSubject: x\n", "eml" },
    { "a.txt", "\nSubject: x\n", "" },
    { "a.mbox", "From \n", "" },
    { "a.mbox", "\n\nFrom someone@example.com Mon Jan  1 00:00:00 2024\nSubject: x\n\n", "mbox" },
    { "a.mbox", "\r\n \t\r\nFrom someone@example.com\r\nSubject: x\r\n\r\n", "mbox" },
    { "a.txt", "\nFrom someone@example.com Mon Jan  1 00:00:00 2024\n\nbody\n", "mbox" },
    { "a.txt", "\n\nFrom me to you\nhello\n", "" },
    { "a.eml", "\nFrom me to you\nhello\n", "eml" },
    { "a.mbox", "\n  From someone@example.com Mon Jan  1 00:00:00 2024\nSubject: x\n", "" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(std::string(c.file) + ": " + c.content);
    std::shared_ptr<import::importer_t> const found = reader(c.file, c.content);
    std::string const kind = !found                                                  ? ""
      : dynamic_cast<import::mbox_importer_t*>(found.get())                          ? "mbox"
      : dynamic_cast<import::emlx_importer_t*>(found.get())                          ? "emlx"
                                                                                     : "eml";
    EXPECT_EQ(kind, c.kind);
  }
}

TEST_F(import_readers_test_t, mbox_separators_need_a_header_line_after_them)
{
  std::shared_ptr<import::importer_t> const mbox = reader("box",
    "From a@example.com Mon Jan  1 00:00:00 2024\r\nSubject: one\r\n\r\nFrom me to you\r\nstill one\r\n\r\n"
    "From b@example.com Tue Jan  2 00:00:00 2024\r\nSubject: two\r\n\r\n>From the start\r\n"
    "From c@example.com\nSubject: three\n\nlast");
  ASSERT_TRUE(mbox && mbox->is_mailbox());
  EXPECT_EQ(messages(*mbox), (std::vector<std::string>{ "Subject: one\n\nFrom me to you\nstill one\n\n", "Subject: two\n\nFrom the start\n",
                               "Subject: three\n\nlast" }));
}

// Some writers start an mbox with blank lines. They belong to no entry:
// every message of such a file is read once, as it would be without them,
// and the progress reaches the end of the file.
TEST_F(import_readers_test_t, blank_lines_before_the_first_separator_are_passed_over)
{
  std::string const postmark = "From a@example.com Mon Jan  1 00:00:00 2024";
  std::string const entries = postmark + "\nSubject: one\n\nFrom me to you\n\n" + postmark + "\nSubject: two\n\nsecond\n";
  std::vector<std::string> const expected{ "Subject: one\n\nFrom me to you\n\n", "Subject: two\n\nsecond\n" };
  struct case_t {
    char const* name;
    std::string lead;
  };
  case_t const cases[] = {
    { "one line feed", "\n" },
    { "several", "\n\n\n" },
    { "CR LF and a line of blanks", "\r\n \t\r\n" },
    { "a lone CR", "\r" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string const content = c.lead + entries;
    std::shared_ptr<import::importer_t> const mbox = reader("box.mbox", content);
    ASSERT_TRUE(mbox && mbox->is_mailbox());
    std::vector<std::string> read;
    uint64_t gone_over = 0;
    for(int i = 0; i < 10; ++i)
    {
      std::shared_ptr<body_part_t> const message = mbox->parse();
      gone_over += mbox->last_step;
      if(!message)
        break;
      read.emplace_back(message->header_begin, message->body_end);
    }
    EXPECT_EQ(read, expected);
    EXPECT_EQ(mbox->passed_over, 0u);
    EXPECT_EQ(mbox->position(), content.size());
    EXPECT_EQ(gone_over, content.size());
  }
}

// The blank line a writer puts after every entry is no message: an entry of
// an empty message, or a file of a separator alone, holds only that line
// and is passed over as an empty entry, not stored as a blank message.
TEST_F(import_readers_test_t, an_mbox_entry_of_line_breaks_alone_is_empty)
{
  std::string const postmark = "From MAILER-DAEMON Mon Jan  1 00:00:00 2024";
  struct case_t {
    char const* name;
    std::string content;
    std::vector<std::string> messages;
    uint64_t passed_over;
  };
  case_t const cases[] = {
    { "a separator and its blank line", postmark + "\n\n", {}, 1 },
    { "the same in CR LF", postmark + "\r\n\r\n", {}, 1 },
    { "an empty entry between two", postmark + "\nSubject: a\n\nx\n\n" + postmark + "\n\n" + postmark + "\nSubject: b\n\ny\n", { "Subject: a\n\nx\n\n", "Subject: b\n\ny\n" }, 1 },
    { "a blank line before a body is kept", postmark + "\n\nbody\n", { "\nbody\n" }, 0 },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::shared_ptr<import::importer_t> const mbox = reader("box", c.content);
    ASSERT_TRUE(mbox && mbox->is_mailbox());
    EXPECT_EQ(messages(*mbox), c.messages);
    EXPECT_EQ(mbox->passed_over, c.passed_over);
  }
}

TEST_F(import_readers_test_t, emlx_counts_cut_the_message_and_skip_the_property_list)
{
  std::string const message = "Subject: a\r\n\r\nbody\r\n";
  std::shared_ptr<import::importer_t> const exact =
    reader("1.emlx", std::to_string(message.size()) + "\n" + message + "<?xml version=\"1.0\"?>\n<plist><dict/></plist>\n");
  EXPECT_EQ(messages(*exact), (std::vector<std::string>{ "Subject: a\n\nbody\n" }));

  std::shared_ptr<import::importer_t> const longer = reader("2.emlx", "999\nSubject: b\n\ncut short");
  EXPECT_EQ(messages(*longer), (std::vector<std::string>{ "Subject: b\n\ncut short" }));

  std::shared_ptr<import::importer_t> const empty = reader("3.emlx", "0\nSubject: c\n\n");
  EXPECT_TRUE(messages(*empty).empty()) << "an empty message has nothing to store";
}

// What follows a message up to the next byte-count line is passed over in
// one pass: a file padded with blank lines (a damaged property list, a copy
// that filled its end with line breaks) took each line's blank run from
// every line start, 12 s for 200,000 lines, the import unstoppable meanwhile.
TEST_F(import_readers_test_t, emlx_padding_after_the_message_is_passed_over_in_one_pass)
{
  std::string const message = "Subject: a\n\nbody\n";
  std::shared_ptr<import::importer_t> const padded =
    reader("4.emlx", std::to_string(message.size()) + "\n" + message + std::string(200'000, '\n') + "</plist>\n  7 \nnext one\n");
  ASSERT_TRUE(padded);
  auto const started = std::chrono::steady_clock::now();
  std::vector<std::string> const found = messages(*padded);
  auto const took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(2)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // The count line after the padding is still found.
  EXPECT_EQ(found, (std::vector<std::string>{ message, "next on" }));
}

// Choosing the reader looks at the start of a file only. A file with no
// line end near its start (a disk image, a sparse or zero-filled file given
// a message file's name) was read whole first, so a file larger than memory
// ended the program before any reader was chosen.
TEST_F(import_readers_test_t, the_reader_is_chosen_from_the_start_of_the_file_alone)
{
  struct case_t {
    char const* file;
    char const* lead;
    char const* kind; // "" for none
  };
  case_t const cases[] = {
    { "zeros.eml", "", "eml" },
    { "field.eml", "X-Field:", "eml" },
    { "field.mbox", "X-Field:", "eml" },
    { "postmark.eml", "From a@example.com Mon Jan  1 00:00:00 2024", "eml" },
    { "count.emlx", "  12", "" },
    { "zeros.mbox", "", "" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.file);
    std::string const file = folder + c.file;
    ASSERT_TRUE(path::set_content(file, c.lead));
    ASSERT_EQ(::truncate(file.c_str(), 64 << 20), 0);
    std::string why;
    std::shared_ptr<import::importer_t> const found = import::create_importer(import::import_source_t::open(file, why), path::extension(file));
    EXPECT_EQ(!found ? "" : dynamic_cast<import::eml_importer_t*>(found.get()) ? "eml" : "other", std::string(c.kind));
    if(found)
      EXPECT_LE(found->source().end() - found->source().begin(), 2 * static_cast<std::ptrdiff_t>(import::import_source_t::read_chunk));
  }
}

// A file cut shorter after its reader was chosen (another program compacts
// it, its disk goes away): the reading ends where the file does, a message
// read whole before is yielded, one the cut reaches is not, and the reader
// says a message was cut. Mapped, such a file stopped the program with
// SIGBUS.
TEST_F(import_readers_test_t, a_file_cut_while_it_is_read_yields_only_whole_messages)
{
  std::string big = "Subject: big\n\n";
  while(big.size() < 3 * import::import_source_t::read_chunk)
    big += "a line of a big message that another program is busy with\n";
  std::string const small = "Subject: small\n\nbody\n";
  std::string box;
  size_t whole_before_cut = 0;
  size_t const cut = import::import_source_t::read_chunk * 3 / 2;
  for(int i = 0; box.size() < 3 * import::import_source_t::read_chunk; ++i)
  {
    std::string const entry = "From a@example.com Mon Jan  1 00:00:00 2024\nSubject: " + std::to_string(i) + "\n\n" + std::string(9000, 'x') + "\n\n";
    if(box.size() + entry.size() + 60 < cut)
      ++whole_before_cut;
    box += entry;
  }
  struct case_t {
    char const* name;
    char const* file;
    std::string content;
    size_t cut;
    size_t messages;
    bool message_cut; // else only what follows the messages was cut
  };
  case_t const cases[] = {
    { "one message", "a.eml", big, 100'000, 0, true },
    { "an emlx message", "1.emlx", std::to_string(big.size()) + "\n" + big + "<plist/>\n", 100'000, 0, true },
    { "an emlx message whose count runs past the cut", "2.emlx", "4294967295\n" + big, 2'000'000, 0, true },
    { "an emlx message before a long property list that is cut", "3.emlx",
      std::to_string(small.size()) + "\n" + small + "<plist>" + big + "</plist>\n", 2'000'000, 1, false },
    { "an mbox", "box.mbox", box, cut, whole_before_cut, true },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::shared_ptr<import::importer_t> const found = reader(c.file, c.content);
    ASSERT_TRUE(found);
    ASSERT_EQ(::truncate((folder + c.file).c_str(), static_cast<off_t>(c.cut)), 0);
    std::vector<std::string> const read = messages(*found);
    EXPECT_EQ(read.size(), c.messages);
    EXPECT_EQ(found->cut_short, c.message_cut);
    EXPECT_FALSE(found->source().changed().empty());
    EXPECT_EQ(found->position(), c.content.size()) << "the rest counts as gone over";
    for(size_t i = 0; i < read.size(); ++i)
    {
      SCOPED_TRACE(i);
      EXPECT_TRUE(read[i].ends_with(i == 0 && c.messages == 1 ? "body\n" : std::string(9000, 'x') + "\n\n"));
    }
  }
}

// An mbox of any size is read a part at a time: what the reader holds stays
// near one read's worth, or twice an entry longer than that, whatever the
// size of the file (an mbox of several gigabytes was held as a whole
// mapping, its pages counted against the import's memory).
TEST_F(import_readers_test_t, an_mbox_is_read_a_part_at_a_time)
{
  std::string const separator = "From a@example.com Mon Jan  1 00:00:00 2024\n";
  std::string const entry = separator + "Subject: small\n\n" + std::string(10'000, 'x') + "\n\n";
  std::string const long_entry = separator + "Subject: long\n\n" + std::string(5 * import::import_source_t::read_chunk, 'y') + "\n\n";
  std::string box;
  size_t count = 0;
  while(box.size() < 40 * import::import_source_t::read_chunk)
  {
    box += count == 2000 ? long_entry : entry;
    ++count;
  }
  std::shared_ptr<import::importer_t> const mbox = reader("large.mbox", box);
  ASSERT_TRUE(mbox && mbox->is_mailbox());
  size_t read = 0;
  size_t most_held = 0;
  while(std::shared_ptr<body_part_t> const message = mbox->parse())
  {
    ++read;
    most_held = std::max(most_held, static_cast<size_t>(mbox->source().end() - mbox->source().begin()));
  }
  EXPECT_EQ(read, count);
  EXPECT_LE(most_held, 2 * long_entry.size() + import::import_source_t::read_chunk);
  EXPECT_EQ(mbox->position(), box.size());
}

// A long message is parsed, and handed over, without the file's copy of it:
// the buffer it grew is let go once the message's text is made. It was kept
// through the parse and until the file was read to its end, so that a 300 MB
// message took its size once more beside its text and its decoded parts.
TEST_F(import_readers_test_t, the_file_bytes_of_a_long_message_are_let_go_before_it_is_parsed)
{
  std::string const body = "Subject: long\n\n" + std::string(16 * import::import_source_t::read_chunk, 'z') + "\n";
  std::string const separator = "From a@example.com Mon Jan  1 00:00:00 2024\n";
  std::string const small = separator + "Subject: small\n\nx\n";
  struct case_t {
    char const* file;
    std::string content;
    size_t long_message; // its index among the messages
  };
  case_t const cases[] = {
    { "long.mbox", small + "\n" + separator + body + "\n" + small + "\n" + small, 1 },
    { "long.eml", body, 0 },
    { "long.emlx", std::to_string(body.size()) + "\n" + body + "<plist/>\n", 0 },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.file);
    std::shared_ptr<import::importer_t> const found = reader(c.file, c.content);
    ASSERT_TRUE(found);
    size_t count = 0;
    for(int i = 0; i < 10; ++i)
    {
      std::shared_ptr<body_part_t> const message = found->parse();
      if(!message)
        break;
      if(count++ == c.long_message)
      {
        // The blank line after an mbox entry stays with it.
        EXPECT_TRUE(std::string(message->header_begin, message->body_end) == body + (c.long_message ? "\n" : ""));
        EXPECT_LE(found->source().allocated(), 2 * import::import_source_t::read_chunk);
      }
    }
    EXPECT_EQ(count, c.long_message ? 4u : 1u);
    EXPECT_EQ(found->position(), c.content.size());
  }

  // The memory goes back after an empty emlx message too, and the reading
  // goes on from the next count line.
  std::shared_ptr<import::importer_t> const padded =
    reader("padded.emlx", "0\n<plist>" + std::string(8 * import::import_source_t::read_chunk, ' ') + "</plist>\n 7 \nnext one\n");
  ASSERT_TRUE(padded);
  EXPECT_EQ(messages(*padded), (std::vector<std::string>{ "next on" }));
  EXPECT_EQ(padded->passed_over, 1u);
  EXPECT_LE(padded->source().allocated(), 2 * import::import_source_t::read_chunk);
}

// The reading holds a part of the file at a time: an mbox separator (its
// "From " line, its line break, the header line after it) or a body line
// that only looks like one, lying across the end of what the first read
// took, is cut as when the whole file is held.
TEST_F(import_readers_test_t, mbox_lines_across_the_end_of_a_read_are_taken_whole)
{
  std::string const postmark = "From b@example.com Tue Jan  2 00:00:00 2024";
  struct case_t {
    char const* name;
    std::string eol;
    std::string after; // the line after the "From " line, without its break
    bool separates;
  };
  case_t const cases[] = {
    { "a separator", "\n", "Subject: two", true },
    { "a separator in CR LF", "\r\n", "Subject: two", true },
    { "a body line", "\n", "is not a header", false },
  };
  for(case_t const& c : cases)
  {
    std::string const second = postmark + c.eol + c.after + c.eol + c.eol + "second" + c.eol;
    // Every place of the read's end from before the "From " line to past
    // the header line after it.
    for(size_t back = 0; back <= second.size() - 6; ++back)
    {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(back) + " bytes before the end of the read");
      std::string text = "From a@example.com Mon Jan  1 00:00:00 2024" + c.eol + "Subject: one" + c.eol + c.eol;
      size_t const start = import::import_source_t::read_chunk - back;
      while(text.size() + 80 + c.eol.size() < start)
        text += std::string(79, 'x') + c.eol;
      text += std::string(start - text.size() - c.eol.size(), 'y') + c.eol;
      ASSERT_EQ(text.size(), start);
      std::string const first_message = text.substr(text.find(c.eol) + c.eol.size());
      std::shared_ptr<import::importer_t> const mbox = reader("box", text + second);
      ASSERT_TRUE(mbox && mbox->is_mailbox());
      auto const without_cr = [](std::string value) {
        std::erase(value, '\r');
        return value;
      };
      std::vector<std::string> const expected = c.separates
        ? std::vector<std::string>{ without_cr(first_message), without_cr(second.substr(postmark.size() + c.eol.size())) }
        : std::vector<std::string>{ without_cr(first_message + second) };
      std::vector<std::string> const read = messages(*mbox);
      ASSERT_EQ(read.size(), expected.size());
      EXPECT_TRUE(read == expected);
      EXPECT_FALSE(mbox->cut_short);
    }
  }
}

} // namespace
} // namespace ks::test
