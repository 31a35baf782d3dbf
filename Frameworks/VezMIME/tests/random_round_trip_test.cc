// Messages drawn at random and built through the calls the composer uses
// (headers set as typed, bodies set, parts inserted, files attached), written
// out, read back and decoded: subject, addresses, bodies, file names and the
// part structure come back as they went in, or in their canonical form (a
// flowed text as the lines it was made from, less their trailing spaces).
// The written text keeps to what it declares: no line above 998 octets,
// headers in ASCII, 7-bit parts without 8-bit bytes, containers in an
// identity encoding. For a share of the messages GMime reads the same text,
// and both readings must agree. Each message is also re-encoded for a server
// that refuses long lines, and, written with 8-bit headers, encoded for one
// without SMTPUTF8; both must read the same.
//
// KS_MIME_ROUND_SEED replays a run; KS_MIME_ROUND_ROUNDS sets how many
// messages it draws.
#include <VezMIME/body_decode.h>
#include <VezMIME/body_part.h>
#include <VezMIME/generate.h>
#include <VezMIME/header_lookup.h>
#include <VezMIME/name_format.h>
#include <VezMIME/reencode.h>
#include <foundation/no_header_value.h>
#include <test_support/defaults_pin.h>
#include <test_support/header_addresses.h>
#include <test_support/run_seed.h>

#include <gtest/gtest.h>

#include "part_helpers.h"
#include "python_tree.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ks::test::generated;

struct address_t {
  std::string name, email;
  bool operator==(address_t const& rhs) const { return name == rhs.name && email == rhs.email; }
};

// What a reader gets from one part: its type, the name of its file, its
// bytes once the transfer encoding is undone, and its subparts (for a
// message/rfc822, the parts of the message it holds).
struct part_reading_t {
  std::string mime_type, file_name, decoded;
  std::vector<part_reading_t> children;
};

struct reading_t {
  std::string subject, note;
  std::vector<address_t> from, to, cc;
};

// What went in: a part as it was built, and for a text that may flow, the
// text it was built from.
struct drawn_part_t {
  std::string type, subtype, body, file_name;
  bool flow = false;
  std::vector<drawn_part_t> children;
  struct drawn_message_t* embedded = nullptr;
};

struct drawn_message_t {
  reading_t headers;
  drawn_part_t root;
  std::vector<std::unique_ptr<drawn_message_t>> inner; // owned embedded messages
};

// ---------------------------------------------------------------------------
// Drawing

class draw_t {
public:
  explicit draw_t(unsigned seed) : random_(seed) { }

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  bool chance(unsigned percent) { return below(100) < percent; }
  template<typename T, std::size_t N> T const& pick(T const (&items)[N]) { return items[below(N)]; }

  std::string repeated(std::string const& text, std::size_t count)
  {
    std::string out;
    for(std::size_t i = 0; i < count; ++i)
      out += text;
    return out;
  }

  // One word of a header or a line: plain, non-ASCII, punctuation that
  // means something in headers, or very long.
  std::string word()
  {
    static char const* const plain[] = { "hello", "Re:", "Fwd:", "meeting", "a", "x1", "budget", "O'Neil", "e-mail" };
    static char const* const other[] = { ("Gr\xC3\xBC\xC3\x9F" "e"), "K\xC3\xB6ln", "\xE4\xB8\xAD\xE6\x96\x87",
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xF0\x9F\x98\x80", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
      "caf\xC3\xA9", "na\xC3\xAFve", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E" };
    static char const* const marks[] = { "\"quoted\"", ",", "(comment)", "<angle>", "a@b", ";", ":", "\\", "=",
      "?", "_", "'", "\"", "a,b", "x=y;", "100%", "=?utf-8?q?abc?=" };
    // 8-bit headers carry what was typed byte for byte, look-alikes of
    // encoded words too.
    constexpr std::size_t plain_marks = std::size(marks) - 1;
    switch(below(10))
    {
      case 0: case 1: case 2: case 3: return pick(plain);
      case 4: case 5: case 6: return pick(other);
      case 7: case 8: return marks[below(long_words ? std::size(marks) : plain_marks)];
      default:
        if(!long_words)
          return pick(plain);
        return chance(50) ? repeated("w", 80 + below(1400)) : repeated(pick(other), 20 + below(200));
    }
  }

  std::string words(std::size_t count, bool double_blanks, bool short_only = false)
  {
    std::string out;
    for(std::size_t i = 0; i < count; ++i)
    {
      std::string next = word();
      while(short_only && next.size() > 30)
        next = word();
      out += (i ? (double_blanks && chance(10) ? "  " : " ") : "") + next;
    }
    return out;
  }

  std::string subject()
  {
    std::string out = words(1 + below(chance(20) ? 40 : 8), true);
    if(chance(10))
      out = " " + out;
    if(chance(10))
      out += " ";
    return out;
  }

  // A display name of single-spaced words: runs of blanks in a phrase mean
  // one blank.
  std::string display_name()
  {
    if(chance(20))
      return "";
    std::string out = words(1 + below(4), false);
    // Single quotes around a name are taken for quotes by the reader.
    while(!out.empty() && (out.front() == '\'' || out.back() == '\''))
      out = out.front() == '\'' ? out.substr(out.find_first_not_of("' ") == std::string::npos ? out.size() : out.find_first_not_of("' "))
                                : out.substr(0, out.find_last_not_of("' ") + 1);
    return out;
  }

  std::string email()
  {
    static char const* const locals[] = { "john", "j.doe+tag", "\"john doe\"", "\"a,b\"", "o'neil", "x_y", "\"q\\\"t\"" };
    static char const* const domains[] = { "example.com", "sub.example.org", ("b\xC3\xBC" "cher.example"),
      "\xE4\xBE\x8B\xE3\x81\x88.jp", "m\xC3\xBCnchen.de" };
    return std::string(pick(locals)) + "@" + pick(domains);
  }

  std::vector<address_t> addresses(std::size_t most)
  {
    std::vector<address_t> out(below(most + 1));
    for(auto& address : out)
      address = { display_name(), email() };
    return out;
  }

  // Lines of a text body: words, long lines, trailing blanks, lines that
  // transports treat in their own way, with LF or CR LF ends, with or without a
  // last line end.
  std::string text(bool carriage_returns, bool quotes)
  {
    std::string out;
    std::size_t const lines = 1 + below(12);
    bool const crlf = carriage_returns && chance(40);
    for(std::size_t i = 0; i < lines; ++i)
    {
      switch(below(12))
      {
        case 0: out += "From here on"; break;
        case 1: out += chance(50) ? "." : ".hidden"; break;
        case 2: out += "-- "; break;
        case 3: if(quotes) out += "> " + words(3, false); break;
        case 4: break;
        case 5: out += words(100 + below(300), false); break;
        case 6: out += repeated("l", 900 + below(300)); break;
        case 7: out += " indented " + words(2, false); break;
        default: out += words(1 + below(20), false);
      }
      if(chance(15))
        out += chance(50) ? " " : "  \t ";
      if(i + 1 < lines || chance(70))
        out += crlf ? "\r\n" : "\n";
    }
    return out;
  }

  std::string binary()
  {
    std::string out(below(3000), '\0');
    for(char& c : out)
      c = char(below(256));
    return out;
  }

  // Names as file systems allow them: at most 255 characters.
  std::string file_name()
  {
    switch(below(6))
    {
      case 0: return "report.pdf";
      case 1: return "r\xC3\xA9sum\xC3\xA9 (1) " + words(1, false, true) + ".pdf";
      case 2: return repeated("\xE4\xB8\xAD", 20 + below(230)) + ".doc";
      case 4: return repeated("\xF0\x9F\x98\x80 ", 10 + below(110)) + "x.png";
      case 3: return repeated("n", 100 + below(150)) + ".txt";
      default: return words(1 + below(3), false, true) + ".bin";
    }
  }

  std::mt19937 random_;
  // Words longer than a line holds fit only in encoded words: with 8-bit
  // headers there are none.
  bool long_words = true;
};

// ---------------------------------------------------------------------------
// Building

std::unique_ptr<drawn_message_t> build(draw_t& draw, std::shared_ptr<body_part_t>& root, int depth);

// A text body; in an alternative, the plain text may flow.
drawn_part_t text_part(draw_t& draw, bool in_alternative)
{
  drawn_part_t part;
  part.type = "text";
  part.subtype = "plain";
  part.flow = in_alternative;
  part.body = draw.text(!in_alternative, true);
  return part;
}

drawn_part_t html_part(draw_t& draw)
{
  drawn_part_t part;
  part.type = "text";
  part.subtype = "html";
  part.body = "<p>" + draw.words(1 + draw.below(200), false) + "</p>\n";
  return part;
}

std::string address_list(std::vector<address_t> const& addresses)
{
  std::string out;
  for(auto const& address : addresses)
    out += (out.empty() ? "" : ", ") + format_name_and_address(address.name, address.email, rfc822_format);
  return out;
}

std::unique_ptr<drawn_message_t> build(draw_t& draw, std::shared_ptr<body_part_t>& root, int depth)
{
  auto message = std::make_unique<drawn_message_t>();
  root = std::make_shared<body_part_t>();
  root->init();

  drawn_part_t& top = message->root;
  switch(draw.below(3))
  {
    case 0:
      // Text with CR bytes is no composer's text: it is never flowed.
      top = text_part(draw, false);
      top.flow = top.body.find('\r') == std::string::npos;
      root->set_body(top.type, top.subtype, no_header_value, top.body.data(), top.body.data() + top.body.size(), top.flow);
      break;
    case 1:
      top.type = "multipart";
      top.subtype = "alternative";
      root->set_body("multipart", "alternative", no_header_value, nullptr, nullptr, false);
      for(drawn_part_t child : { text_part(draw, true), html_part(draw) })
      {
        root->insert_subpart(top.children.size(), child.type, child.subtype, no_header_value, child.body.data(),
          child.body.data() + child.body.size(), child.flow);
        top.children.push_back(std::move(child));
      }
      break;
    default:
    {
      top.type = "multipart";
      top.subtype = "mixed";
      root->set_body("multipart", "mixed", no_header_value, nullptr, nullptr, false);
      drawn_part_t first = text_part(draw, false);
      root->insert_subpart(0, "text", "plain", no_header_value, first.body.data(), first.body.data() + first.body.size(), false);
      top.children.push_back(std::move(first));
      drawn_part_t alternative;
      alternative.type = "multipart";
      alternative.subtype = "alternative";
      // A subpart inserted without a body is empty until it is given one.
      body_part_t& inner = root->insert_subpart(1, "multipart", "alternative", no_header_value, nullptr, nullptr, false);
      inner.set_body("multipart", "alternative", no_header_value, nullptr, nullptr, false);
      for(drawn_part_t child : { text_part(draw, true), html_part(draw) })
      {
        inner.insert_subpart(alternative.children.size(), child.type, child.subtype, no_header_value,
          child.body.data(), child.body.data() + child.body.size(), child.flow);
        alternative.children.push_back(std::move(child));
      }
      top.children.push_back(std::move(alternative));
    }
  }

  std::size_t const attachments = draw.below(4);
  if(attachments && top.subtype != "mixed")
  {
    drawn_part_t wrapped = std::move(top);
    top = drawn_part_t{};
    top.type = "multipart";
    top.subtype = "mixed";
    top.children.push_back(std::move(wrapped));
  }
  for(std::size_t i = 0; i < attachments; ++i)
  {
    drawn_part_t file;
    file.file_name = draw.file_name();
    switch(draw.below(depth < 2 ? 5 : 4))
    {
      case 0: file.type = "application"; file.subtype = "octet-stream"; file.body = draw.binary(); break;
      case 1: file.type = "image"; file.subtype = "png"; file.body = draw.binary(); break;
      case 2: file.type = "application"; file.subtype = "pdf"; file.body = "%PDF-1.4\n" + draw.binary(); break;
      case 3: file.type = "text"; file.subtype = "plain"; file.body = draw.text(true, true); break;
      default:
      {
        file.type = "message";
        file.subtype = "rfc822";
        std::shared_ptr<body_part_t> inner_root;
        message->inner.push_back(build(draw, inner_root, depth + 1));
        file.embedded = message->inner.back().get();
        file.body = generated(*inner_root);
      }
    }
    body_part_t& attached = root->insert_attachment(root->number_of_attachments(), file.file_name, file.type,
      file.subtype, file.body.data(), file.body.data() + file.body.size());
    // Renamed in the composer's list.
    if(draw.chance(20))
    {
      file.file_name = draw.file_name();
      attached.set_attachment_name(file.file_name, false);
    }
    top.children.push_back(std::move(file));
  }

  reading_t& headers = message->headers;
  headers.subject = draw.subject();
  // A field of the user's own may be structured: its long words are not
  // encoded, so none is drawn.
  headers.note = draw.chance(30) ? draw.words(1 + draw.below(30), true, true) : no_header_value;
  if(!is_no_header_value(headers.note))
    root->set_header("x-note", headers.note);
  headers.from = draw.addresses(1);
  headers.to = draw.addresses(depth ? 2 : 30);
  headers.cc = draw.addresses(3);
  root->set_header("subject", headers.subject);
  for(auto const& [name, list] : { std::pair{ "from", &headers.from }, { "to", &headers.to }, { "cc", &headers.cc } })
  {
    if(!list->empty())
      root->set_header(name, address_list(*list));
  }
  return message;
}

// ---------------------------------------------------------------------------
// Reading back, ours

std::vector<address_t> our_addresses(body_part_t const& part, std::string const& name)
{
  return ks::test::header_addresses<address_t>(part, name);
}

reading_t our_headers(body_part_t const& root)
{
  std::string const subject = root.get_header("subject", no_header_value);
  std::string const note = root.get_header("x-note", no_header_value);
  return { subject, note, our_addresses(root, "from"), our_addresses(root, "to"), our_addresses(root, "cc") };
}

part_reading_t our_reading(body_part_t& part)
{
  part_reading_t reading;
  reading.mime_type = part.get_header_lowercased("content-type.type", "text") + "/"
    + part.get_header_lowercased("content-type.subtype", "plain");
  reading.file_name = ks::test::file_name(part);
  if(part.subparts.empty())
    reading.decoded = ks::test::decoded(part);
  for(auto& subpart : part.subparts)
  {
    if(part.is_message())
    {
      for(auto& inner : subpart.subparts)
        reading.children.push_back(our_reading(inner));
      if(subpart.subparts.empty())
        reading.children.push_back(our_reading(subpart));
    }
    else
      reading.children.push_back(our_reading(subpart));
  }
  return reading;
}

// ---------------------------------------------------------------------------
// Reading back, GMime's

std::vector<address_t> gmime_addresses(InternetAddressList* list)
{
  std::vector<address_t> out;
  for(int i = 0; list && i < internet_address_list_length(list); ++i)
  {
    InternetAddress* const address = internet_address_list_get_address(list, i);
    char const* const name = internet_address_get_name(address);
    std::string email;
    if(INTERNET_ADDRESS_IS_MAILBOX(address))
      email = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
    // GMime leaves the line break of a fold inside a name or a quoted local
    // part; unfolding drops it.
    auto const unfolded = [](std::string text) {
      text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
      return text;
    };
    out.push_back({ unfolded(name ? name : ""), unfolded(email) });
  }
  return out;
}

part_reading_t gmime_reading(GMimeObject* object)
{
  part_reading_t reading;
  GMimeContentType* const type = g_mime_object_get_content_type(object);
  reading.mime_type = std::string(g_mime_content_type_get_media_type(type)) + "/"
    + g_mime_content_type_get_media_subtype(type);
  for(char& c : reading.mime_type)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  if(GMIME_IS_MULTIPART(object))
  {
    GMimeMultipart* const multipart = GMIME_MULTIPART(object);
    for(int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
      reading.children.push_back(gmime_reading(g_mime_multipart_get_part(multipart, i)));
  }
  else if(GMIME_IS_MESSAGE_PART(object))
  {
    char const* name = g_mime_object_get_content_disposition_parameter(object, "filename");
    if(!name)
      name = g_mime_content_type_get_parameter(type, "name");
    reading.file_name = name ? name : "";
    GMimeMessage* const message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if(message && g_mime_message_get_mime_part(message))
    {
      part_reading_t inner = gmime_reading(g_mime_message_get_mime_part(message));
      if(inner.children.empty())
        reading.children.push_back(std::move(inner));
      else
        reading.children = std::move(inner.children);
    }
  }
  else if(GMIME_IS_PART(object))
  {
    GMimePart* const part = GMIME_PART(object);
    char const* const name = g_mime_part_get_filename(part);
    reading.file_name = name ? name : "";
    GMimeDataWrapper* const content = g_mime_part_get_content(part);
    GMimeStream* const stream = g_mime_stream_mem_new();
    if(content)
      g_mime_data_wrapper_write_to_stream(content, stream);
    GByteArray* const bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    reading.decoded.assign(reinterpret_cast<char const*>(bytes->data), bytes->len);
    g_object_unref(stream);
  }
  return reading;
}

// ---------------------------------------------------------------------------
// Comparing

std::string show(std::vector<address_t> const& list)
{
  std::string out;
  for(auto const& address : list)
    out += "[" + address.name + "|" + address.email + "]";
  return out;
}

// The text a flowed part stands for: its lines without trailing spaces (a
// signature separator keeps its one).
std::string without_trailing_spaces(std::string const& text)
{
  std::string out;
  std::istringstream in(text);
  for(std::string line; std::getline(in, line);)
  {
    if(line != "-- ")
    {
      while(!line.empty() && line.back() == ' ')
        line.pop_back();
    }
    out += line + "\n";
  }
  if(!text.empty() && text.back() != '\n')
    out.pop_back();
  return out;
}

void expect_same_part(drawn_part_t const& drawn, body_part_t& ours, std::string const& where);

void expect_same_addresses(std::vector<address_t> const& read, std::vector<address_t> const& expected,
  std::string const& where)
{
  ASSERT_EQ(read.size(), expected.size()) << where << "\n" << show(read) << "\n" << show(expected);
  for(std::size_t i = 0; i < read.size(); ++i)
  {
    EXPECT_EQ(read[i].name, expected[i].name) << where << " address " << i;
    EXPECT_EQ(read[i].email, expected[i].email) << where << " address " << i;
  }
}

// Blanks around a field's value are no part of it for the reader (inside an
// encoded word, some readers keep them).
std::string trimmed(std::string text)
{
  text.erase(0, text.find_first_not_of(' '));
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

void expect_same_headers(reading_t const& drawn, body_part_t& root, std::string const& where)
{
  reading_t const read = our_headers(root);
  EXPECT_EQ(trimmed(read.subject), trimmed(drawn.subject)) << where;
  EXPECT_EQ(read.note, is_no_header_value(drawn.note) ? drawn.note : trimmed(drawn.note)) << where;
  expect_same_addresses(read.from, drawn.from, where + " from");
  expect_same_addresses(read.to, drawn.to, where + " to");
  expect_same_addresses(read.cc, drawn.cc, where + " cc");
}

void expect_same_part(drawn_part_t const& drawn, body_part_t& ours, std::string const& where)
{
  std::string const mime_type = ours.get_header_lowercased("content-type.type", "text") + "/"
    + ours.get_header_lowercased("content-type.subtype", "plain");
  ASSERT_EQ(mime_type, drawn.type + "/" + drawn.subtype) << where;
  EXPECT_EQ(ks::test::file_name(ours), drawn.file_name) << where;
  if(drawn.type == "multipart")
  {
    ASSERT_EQ(ours.num_subparts(), drawn.children.size()) << where;
    std::size_t index = 0;
    for(auto& subpart : ours.subparts)
    {
      expect_same_part(drawn.children[index], subpart, where + "." + std::to_string(index + 1));
      ++index;
    }
  }
  else if(drawn.embedded)
  {
    ASSERT_EQ(ours.num_subparts(), 1u) << where;
    body_part_t& inner = ours.subpart(0);
    expect_same_headers(drawn.embedded->headers, inner, where + " (embedded)");
    expect_same_part(drawn.embedded->root, inner, where + " (embedded)");
  }
  else if(ours.is_format_flowed())
  {
    ours.canonicalize_body();
    std::string const text(ours.canonical_begin(), ours.canonical_end());
    EXPECT_EQ(text, without_trailing_spaces(drawn.body)) << where << " (flowed)";
  }
  else
  {
    EXPECT_EQ(ks::test::decoded(ours), drawn.body) << where;
  }
}

void expect_same_reading(part_reading_t const& gmime, part_reading_t const& ours, std::string const& where)
{
  ASSERT_EQ(gmime.mime_type, ours.mime_type) << where;
  EXPECT_EQ(gmime.file_name, ours.file_name) << where;
  EXPECT_EQ(gmime.decoded, ours.decoded) << where;
  ASSERT_EQ(gmime.children.size(), ours.children.size()) << where;
  for(std::size_t i = 0; i < ours.children.size(); ++i)
    expect_same_reading(gmime.children[i], ours.children[i], where + "." + std::to_string(i + 1));
}

// The text keeps to the rules it declares.
void expect_transport_rules(std::string const& text, body_part_t& part, bool eight_bit_headers, std::string const& where)
{
  EXPECT_LE(ks::test::longest_line(text), 998u) << where;
  EXPECT_EQ(text.find('\0'), std::string::npos) << where;
  if(part.header_begin && part.body_begin && !eight_bit_headers)
  {
    std::string const header_block(part.header_begin, part.body_begin);
    EXPECT_TRUE(std::all_of(header_block.begin(), header_block.end(), [](char c) { return (unsigned char)c < 0x80; }))
      << where << " header:\n" << header_block;
  }
  std::string const encoding = part.get_header_lowercased("content-transfer-encoding", "7bit");
  bool const container = part.is_multi_part() || part.is_message();
  if(container)
    EXPECT_TRUE(encoding == "7bit" || encoding == "8bit") << where << ": " << encoding;
  // 8-bit headers may stand in the parts a container holds.
  if(encoding == "7bit" && part.body_begin && part.body_end && !(container && eight_bit_headers))
  {
    EXPECT_TRUE(std::all_of(part.body_begin, part.body_end, [](char c) { return (unsigned char)c < 0x80; }))
      << where << " declares 7bit";
  }
  std::size_t index = 0;
  for(auto& subpart : part.subparts)
    expect_transport_rules(text, subpart, eight_bit_headers, where + "." + std::to_string(++index));
}

// GMime joins the text of adjacent "b" encoded words before it decodes
// them, so a word that ends in padding hides the words after it. Each word
// stands on its own (RFC 2047), so a field written that way is not compared.
bool joins_padded_words(std::string const& text, std::string const& name)
{
  auto const [first, last] = header_parser::locate_header(name, text.data(), text.data() + text.size());
  static std::regex const padded(R"(\?[bB]\?[A-Za-z0-9+/]*=+\?=\s+=\?)");
  return std::regex_search(first, last, padded);
}

unsigned rounds()
{
  char const* const given = std::getenv("KS_MIME_ROUND_ROUNDS");
  return given ? unsigned(std::strtoul(given, nullptr, 10)) : 300;
}

TEST(RandomRoundTrip, DrawnMessagesReadBackAsBuilt)
{
  unsigned const seed = ks::test::run_seed("KS_MIME_ROUND_SEED", "random messages");
  draw_t draw(seed);
  g_mime_init();
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  unsigned const count = rounds();
  unsigned compared = 0, round = 0;
  for(; round < count && std::chrono::steady_clock::now() < deadline; ++round)
  {
    // The settings that change what is written: 8-bit headers for servers
    // that take them, subjects wholly encoded, plain text flowed everywhere.
    bool const eight_bit_headers = draw.chance(10), whole_subjects = draw.chance(20), flowed = draw.chance(30);
    ks::test::defaults_pin_t const settings({ { "KsSMTPUTF8Enabled", eight_bit_headers },
      { "KsEncodeFullSubjectLines", whole_subjects }, { "KsFormatFlowedEnabled", flowed } });
    std::string const where = "seed " + std::to_string(seed) + " round " + std::to_string(round)
      + (eight_bit_headers ? " 8-bit headers" : "") + (whole_subjects ? " whole subjects" : "") + (flowed ? " flowed" : "");
    draw.long_words = !eight_bit_headers;
    std::shared_ptr<body_part_t> root;
    auto const drawn = build(draw, root, 0);
    std::string const text = generated(*root);

    auto const again = ks::test::message(text);
    decode_all_parts(*again);
    expect_transport_rules(text, *again, eight_bit_headers, where);
    expect_same_headers(drawn->headers, *again, where);
    expect_same_part(drawn->root, *again, where);

    // Re-encoded for a server that takes no long lines, or no 8-bit
    // headers, the message reads the same, and keeps to the rules.
    std::string reencoded;
    if(reencode(text, reencode_none, reencoded))
    {
      auto const read = ks::test::message(reencoded);
      decode_all_parts(*read);
      expect_transport_rules(reencoded, *read, eight_bit_headers, where + " (re-encoded)");
      expect_same_headers(drawn->headers, *read, where + " (re-encoded)");
      expect_same_part(drawn->root, *read, where + " (re-encoded)");
    }
    if(eight_bit_headers && needs_header_encoding(text.data(), text.data() + text.size()))
    {
      std::string encoded;
      encode_headers(text.data(), text.data() + text.size(), encoded);
      auto const read = ks::test::message(encoded);
      decode_all_parts(*read);
      // The message's own header block goes out in ASCII; those of the parts
      // of a container declared 7-bit are left as they are.
      expect_transport_rules(encoded, *read, true, where + " (headers encoded)");
      std::string const header_block(read->header_begin, read->body_begin);
      EXPECT_TRUE(std::all_of(header_block.begin(), header_block.end(), [](char c) { return (unsigned char)c < 0x80; }))
        << where << " (headers encoded):\n" << header_block;
      expect_same_headers(drawn->headers, *read, where + " (headers encoded)");
      expect_same_part(drawn->root, *read, where + " (headers encoded)");
    }

    if(round % 4 == 0)
    {
      ++compared;
      GMimeStream* const stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
      GMimeParser* const parser = g_mime_parser_new_with_stream(stream);
      GMimeMessage* const message = g_mime_parser_construct_message(parser, nullptr);
      ASSERT_NE(message, nullptr) << where;
      reading_t const ours = our_headers(*again);
      char const* const subject = g_mime_message_get_subject(message);
      if(!joins_padded_words(text, "subject"))
        EXPECT_EQ(trimmed(subject ? subject : no_header_value), trimmed(ours.subject)) << where << " (GMime)";
      if(!joins_padded_words(text, "from"))
        expect_same_addresses(gmime_addresses(g_mime_message_get_from(message)), ours.from, where + " (GMime) from");
      if(!joins_padded_words(text, "to"))
        expect_same_addresses(gmime_addresses(g_mime_message_get_to(message)), ours.to, where + " (GMime) to");
      if(!joins_padded_words(text, "cc"))
        expect_same_addresses(gmime_addresses(g_mime_message_get_cc(message)), ours.cc, where + " (GMime) cc");
      expect_same_reading(gmime_reading(g_mime_message_get_mime_part(message)), our_reading(*again), where + " (GMime)");
      g_object_unref(message);
      g_object_unref(parser);
      g_object_unref(stream);
    }
    if(testing::Test::HasFailure())
    {
      std::fprintf(stderr, "Note: first failing message (%s):\n%s\n", where.c_str(), text.substr(0, 20000).c_str());
      break;
    }
  }
  g_mime_shutdown();
  std::fprintf(stderr, "Note: %u messages read back, %u of them by GMime as well\n", round, compared);
  EXPECT_GT(compared, 0u);
}

} // namespace
