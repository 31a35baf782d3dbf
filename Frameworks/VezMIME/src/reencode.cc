#include "reencode.h"

#include "body_decode.h"
#include "encoded_words.h"
#include "generate.h"
#include "header_block.h"
#include "header_lookup.h"
#include "multipart.h"
#include "quick_headers.h"
#include "transfer_codecs.h"

#include <foundation/no_header_value.h>
#include <foundation/text.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// A part as the walk sees it: [first, body) is the header block with its
// empty line, [body, last) the body.
struct part_t {
  char const* first;
  char const* body;
  char const* last;
  std::string type;
  std::string subtype;
  std::string charset;
  std::string boundary;
  std::string encoding;
};

// The transfer encoding as the reader takes it: the first word of the value,
// lower-cased, up to a blank or ";"; "7bit" when there is none. The scan's
// "#encoding" joins the words ("quoted-printable foo" becomes one unknown
// word), which made a rewrite take an encoded body for plain bytes and
// encode it a second time.
std::string encoding_word(std::string_view value)
{
  std::size_t const first = value.find_first_not_of(" \t\r\n");
  if(first == std::string_view::npos)
    return "7bit";
  value.remove_prefix(first);
  return text::ascii_lowercase(value.substr(0, value.find_first_of(" \t\r\n;")));
}

// `in_digest`: the part lies directly in a multipart/digest, where a part
// without Content-Type is a message, as the message reader takes it.
// `headerless`: the part carries no header block (a whole body that opens
// with none, `is_headerless_whole_body`, or a part or message body whose first
// line can start none, `opens_without_header_block`), all of it text, as the
// reader takes it.
part_t scan_part(char const* first, char const* last, bool in_digest, bool headerless)
{
  if(headerless)
    return { first, first, last, "text", "plain", "us-ascii", "", "7bit" };
  static std::set<std::string> const wanted = { "content-type", "content-transfer-encoding" };
  char const* body = first;
  quick_headers_t headers = quick_parse_headers(body, last, wanted);
  if(in_digest && headers.find("content-type") == headers.end())
  {
    headers["#type"] = "message";
    headers["#subtype"] = "rfc822";
  }
  return { first, body, last, std::move(headers["#type"]), std::move(headers["#subtype"]), std::move(headers["#charset"]),
    std::move(headers["#boundary"]), encoding_word(headers["content-transfer-encoding"]) };
}

bool is_digest(part_t const& part)
{
  return part.type == "multipart" && part.subtype == "digest";
}

// Whether the body holds the part's bytes as they are. A message/* part
// sent base64 or quoted-printable is an opaque leaf: its encoded text is no
// message to enter.
bool is_unencoded(part_t const& part)
{
  return part.encoding == "7bit" || part.encoding == "8bit" || part.encoding == "binary";
}

bool has_8bit(char const* first, char const* last)
{
  return std::any_of(first, last, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Walks the subparts of a multipart: the bytes outside the ranges (header
// block, delimiter lines) and the preamble and epilogue are copied to `out`
// (when not null), each subpart goes to `handle` with whether it carries no
// header block. An epilogue that follows no part is read as the part it
// holds and goes to `handle` too. True when any `handle` was.
template <typename Handle>
bool walk_multipart(part_t const& part, std::string* out, bool drop_nul, Handle const& handle)
{
  std::vector<std::string_view> const ranges = parse_subparts(part.body, part.last, part.boundary, nullptr);
  bool const headerless = !is_digest(part) && is_headerless_whole_body(ranges, part.body);
  // Without any part, the epilogue is the one part the reader shows.
  bool const epilogue_is_part = ranges.size() == 2 && !ranges[1].empty();
  bool result = false;
  char const* copied = part.first;
  for(std::size_t i = 0; i < ranges.size(); ++i)
  {
    std::string_view const range = ranges[i];
    if(out)
      out->append(copied, range.data());
    if(epilogue_is_part && i == 1)
    {
      result |= handle(range, !opens_part_header_block(range));
    }
    else if(i == 0 || i + 1 == ranges.size())
    {
      if(out && drop_nul)
        std::copy_if(range.begin(), range.end(), std::back_inserter(*out), [](char c) { return c != '\0'; });
      else if(out)
        out->append(range);
    }
    else if(handle(range, headerless || opens_without_header_block(range)))
    {
      result = true;
    }
    copied = range.data() + range.size();
  }
  if(out)
    out->append(copied, part.last);
  return result;
}

std::size_t longest_line(char const* first, char const* last)
{
  std::size_t longest = 0;
  while(first < last)
  {
    char const* const newline = static_cast<char const*>(std::memchr(first, '\n', static_cast<std::size_t>(last - first)));
    char const* const end = newline ? newline : last;
    longest = std::max(longest, static_cast<std::size_t>(end - first));
    first = newline ? newline + 1 : last;
  }
  return longest;
}

// The body as a reader of the message decodes it (base64 strictly, as body
// parts are read; the repairs of odd encodings too), so that what is written
// for it reads back to the same bytes.
std::string decode_body(part_t const& part)
{
  std::string type = part.type;
  std::string subtype = part.subtype;
  byte_vector_t decoded;
  if(!decode_transfer_encoding(part.body, part.last, false, type, subtype, part.encoding, part.charset, decoded, nullptr))
    return std::string(part.body, part.last);
  return std::string(decoded.begin(), decoded.end());
}

// A reader takes the line breaks of a quoted-printable body that is no text
// for CR LF, so there a line feed byte must be written encoded.
bool reads_line_breaks_as_crlf(part_t const& part)
{
  return part.type != "text";
}

// Quoted-printable for servers that take nothing else: a "." or "From " at a
// line start is encoded too, so that neither dot-stuffing nor mbox quoting
// can change the text on its way. With `encode_line_feeds` the output has
// soft line breaks only.
void write_transport_quoted_printable(std::string_view body, bool encode_line_feeds, std::string& out)
{
  static constexpr char hex[] = "0123456789ABCDEF";
  constexpr std::size_t soft_break_column = 73;
  std::size_t column = 0;
  for(std::size_t i = 0; i < body.size(); ++i)
  {
    unsigned char const c = static_cast<unsigned char>(body[i]);
    if(c == '\n' && !encode_line_feeds)
    {
      if(i > 0 && (body[i - 1] == ' ' || body[i - 1] == '\t'))
        out += "=\n";
      out += '\n';
      column = 0;
      continue;
    }
    if(column == 0 && body.substr(i).starts_with("From "))
    {
      out += "=46rom ";
      column += 7;
      i += 4;
    }
    else
    {
      // A blank that ends the body would end the last line, where transports
      // drop it.
      bool const last_blank = i + 1 == body.size() && (c == ' ' || c == '\t');
      bool const plain = ((c >= 0x20 && c <= 0x7e && c != '=') || c == '\t') && !(column == 0 && c == '.') && !last_blank;
      if(plain)
      {
        out += static_cast<char>(c);
        column += 1;
      }
      else
      {
        out += '=';
        out += hex[c >> 4];
        out += hex[c & 0x0f];
        column += 3;
      }
    }
    if(column >= soft_break_column)
    {
      out += "=\n";
      column = 0;
    }
  }
}

bool abbreviate_body(part_t const& part, std::string& out)
{
  constexpr std::size_t shown_head = 5, shown_tail = 4, shortest = 16;
  std::vector<char const*> line_ends;
  for(char const* p = part.body; p < part.last; ++p)
  {
    if(*p == '\n')
      line_ends.push_back(p);
  }
  if(part.encoding != "base64" || line_ends.size() < shortest)
  {
    out.append(part.body, part.last);
    return false;
  }
  out.append(part.body, line_ends[shown_head - 1]);
  out += text::format("\n <skipped %zu lines>", line_ends.size() - shown_head - shown_tail);
  out.append(line_ends[line_ends.size() - shown_tail - 1], part.last);
  return true;
}

bool reencode_leaf(part_t const& part, reencode_options_t options, std::string& out)
{
  if(options & abbreviate)
  {
    out.append(part.first, part.body);
    return abbreviate_body(part, out);
  }
  constexpr std::size_t longest_kept_line = 256;
  if(longest_line(part.first, part.last) <= longest_kept_line)
  {
    out.append(part.first, part.last);
    return false;
  }

  std::string const decoded = decode_body(part);
  out += "Content-Transfer-Encoding: quoted-printable\n";
  // A part that had no header block gets one, ended by its empty line.
  if(part.first == part.body)
    out += '\n';
  char const* copied = part.first;
  for(;;)
  {
    auto const [field, end] = header_parser::locate_header("Content-Transfer-Encoding", copied, part.body);
    out.append(copied, field);
    if(field == part.body)
      break;
    copied = end;
  }
  write_transport_quoted_printable(decoded, reads_line_breaks_as_crlf(part), out);
  return true;
}

bool reencode_part(char const* first, char const* last, reencode_options_t options, std::string& out, bool in_digest = false,
                   bool headerless = false)
{
  part_t const part = scan_part(first, last, in_digest, headerless);
  if(part.type == "multipart")
  {
    return walk_multipart(part, &out, true, [&](std::string_view range, bool whole) {
      return reencode_part(range.data(), range.data() + range.size(), options, out, is_digest(part), whole);
    });
  }
  if(part.type == "message" && is_unencoded(part))
  {
    out.append(part.first, part.body);
    return reencode_part(part.body, part.last, options, out, false, opens_without_header_block({ part.body, part.last }));
  }
  return reencode_leaf(part, options, out);
}

void encode_header_block(char const* first, char const* last, std::string& out)
{
  if(!has_8bit(first, last))
  {
    out.append(first, last);
    return;
  }
  header_list_t fields;
  parse_headers_func(first, last, fields, nullptr, "utf-8", [] { return std::string("utf-8"); }, true);
  for(header_pair_t const& field : fields)
    write_encoded_header_line(field.name, field.value, out);
  out += '\n';
}

void encode_part(char const* first, char const* last, std::string& out, bool in_digest = false, bool headerless = false)
{
  part_t const part = scan_part(first, last, in_digest, headerless);
  encode_header_block(part.first, part.body, out);
  bool const descend = part.encoding == "8bit";
  if(descend && part.type == "multipart")
  {
    part_t inner = part;
    inner.first = part.body;
    walk_multipart(inner, &out, false, [&](std::string_view range, bool whole) {
      encode_part(range.data(), range.data() + range.size(), out, is_digest(part), whole);
      return false;
    });
  }
  else if(descend && part.type == "message")
    encode_part(part.body, part.last, out, false, opens_without_header_block({ part.body, part.last }));
  else
    out.append(part.body, part.last);
}

bool find_encoded_word_in(std::string_view line)
{
  return static_cast<bool>(find_encoded_word(line.data(), line.data() + line.size()));
}

// The line with its encoded words decoded and its non-ASCII words encoded
// again, ASCII words as they are.
void rewrite_encoded_words(std::string_view line, std::string& out)
{
  std::string decoded;
  decode_header_line(line, decoded, nullptr, "us-ascii", [] { return std::string("iso-8859-1"); });
  std::size_t i = 0;
  auto const is_ascii_word = [](std::string_view word) { return !has_8bit(word.data(), word.data() + word.size()); };
  while(i < decoded.size())
  {
    std::size_t const word_start = decoded.find_first_not_of(' ', i);
    out.append(decoded, i, (word_start == std::string::npos ? decoded.size() : word_start) - i);
    if(word_start == std::string::npos)
      break;
    // A run of words of one kind, with the spaces between them.
    std::size_t run_end = word_start;
    bool const ascii = is_ascii_word(std::string_view(decoded).substr(word_start, decoded.find(' ', word_start) - word_start));
    for(std::size_t word = word_start; word < decoded.size();)
    {
      std::size_t const end = std::min(decoded.find(' ', word), decoded.size());
      if(is_ascii_word(std::string_view(decoded).substr(word, end - word)) != ascii)
        break;
      run_end = end;
      word = decoded.find_first_not_of(' ', end);
      if(word == std::string::npos)
        break;
    }
    std::string_view const run = std::string_view(decoded).substr(word_start, run_end - word_start);
    if(ascii)
      out.append(run);
    else
      encode_words(run, out);
    i = run_end;
  }
}

// A line that starts with "--" and whose rest occurs in the Content-Type
// value read so far: a delimiter where the empty line that ends the header
// block is missing, which is how the message reader takes it.
bool is_delimiter_in_headers(std::string_view line, std::string const& content_type)
{
  if(!line.starts_with("--"))
    return false;
  std::string_view rest = line.substr(2);
  if(rest.ends_with('\r'))
    rest.remove_suffix(1);
  return content_type.find(rest) != std::string::npos;
}

bool sanitize_part(char const* first, char const* last, std::string* out, bool encoded_words, bool in_digest = false,
                   bool headerless = false)
{
  part_t const part = scan_part(first, last, in_digest, headerless);
  bool repaired = false;
  // Parameters of the "content-" fields are no text: rewritten word by word,
  // a quoted file name would take its parameter name into an encoded word.
  bool rewritable = true;
  // The Content-Type value so far, for the delimiter check below.
  std::string content_type;
  bool in_content_type = false;
  char const* line = part.first;
  for(; line < part.body && *line != '\n';)
  {
    char const* const newline = static_cast<char const*>(std::memchr(line, '\n', static_cast<std::size_t>(part.body - line)));
    char const* const end = newline ? newline : part.body;
    std::string_view const text(line, static_cast<std::size_t>(end - line));
    bool const continuation = *line == ' ' || *line == '\t';
    std::size_t const colon = text.find(':');
    if(!continuation)
    {
      std::string const name = text::ascii_lowercase(text.substr(0, colon));
      rewritable = !name.starts_with("content-");
      in_content_type = colon != std::string_view::npos && name == "content-type";
      if(in_content_type)
        content_type = text.substr(colon + 1);
    }
    else if(in_content_type)
      content_type += text;
    if(!continuation && colon == std::string_view::npos && is_delimiter_in_headers(text, content_type))
    {
      // Readers take the body to start here; as a continuation line it would
      // take the body into the header block. The rest stays as it is.
      if(out)
        out->append(line, part.last);
      return repaired;
    }
    if(!continuation && colon == std::string_view::npos)
    {
      repaired = true;
      if(out)
        *out += ' ';
      if(out)
        out->append(text);
    }
    else if(encoded_words && rewritable && find_encoded_word_in(text))
    {
      repaired = true;
      if(out)
        rewrite_encoded_words(text, *out);
    }
    else if(out)
    {
      out->append(text);
    }
    if(out && newline)
      *out += '\n';
    line = newline ? newline + 1 : part.body;
  }
  if(out && line < part.body)
    *out += '\n';

  bool const descend = part.encoding == "7bit" || part.encoding == "8bit";
  if(descend && part.type == "multipart")
  {
    part_t inner = part;
    inner.first = part.body;
    repaired |= walk_multipart(inner, out, false, [&](std::string_view range, bool whole) {
      return sanitize_part(range.data(), range.data() + range.size(), out, encoded_words, is_digest(part), whole);
    });
  }
  else if(descend && part.type == "message")
    repaired |= sanitize_part(part.body, part.last, out, encoded_words, false, opens_without_header_block({ part.body, part.last }));
  else if(out)
    out->append(part.body, part.last);
  return repaired;
}

bool needs_encoding(char const* first, char const* last, bool in_digest = false, bool headerless = false)
{
  part_t const part = scan_part(first, last, in_digest, headerless);
  if(has_8bit(part.first, part.body))
    return true;
  if(part.type == "multipart")
    return walk_multipart(part, nullptr, false, [&](std::string_view range, bool whole) {
      return needs_encoding(range.data(), range.data() + range.size(), is_digest(part), whole);
    });
  if(part.type == "message" && is_unencoded(part))
    return needs_encoding(part.body, part.last, false, opens_without_header_block({ part.body, part.last }));
  return false;
}

} // namespace

bool reencode(std::string_view part, reencode_options_t options, std::string& out)
{
  return reencode_part(part.data(), part.data() + part.size(), options, out);
}

bool needs_header_encoding(char const* first, char const* last)
{
  return needs_encoding(first, last);
}

void encode_headers(char const* first, char const* last, std::string& out)
{
  encode_part(first, last, out);
}

bool sanitize_headers(std::string_view part, std::string& out, bool encoded_words)
{
  bool const dry_run = is_no_header_value(out);
  return sanitize_part(part.data(), part.data() + part.size(), dry_run ? nullptr : &out, encoded_words);
}

void without_blind_copies(std::string_view message, std::string& out)
{
  char const* const first = message.data();
  char const* const last = first + message.size();
  char const* body = first;
  quick_parse_headers(body, last, {});
  std::vector<std::pair<char const*, char const*>> fields;
  for(char const* name : { "Bcc", "Resent-Bcc" })
  {
    for(char const* from = first;;)
    {
      auto const field = header_parser::locate_header(name, from, body);
      if(field.first == body)
        break;
      fields.push_back(field);
      from = field.second;
    }
  }
  std::sort(fields.begin(), fields.end());
  char const* copied = first;
  for(auto const& [field, end] : fields)
  {
    out.append(copied, field);
    copied = end;
  }
  out.append(copied, last);
}
