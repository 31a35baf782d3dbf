#include "generate.h"

#include "field_parser.h"
#include "field_parser_registry.h"
#include "header_line.h"
#include "header_lookup.h"
#include "part_queries.h"
#include "transfer_encode.h"
#include "which_mime_encoding.h"

#include <foundation/no_header_value.h>
#include <foundation/regexp.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

namespace {

constexpr std::size_t unfolded_line_limit = 77;
constexpr std::size_t fold_width = 78;
// RFC 5322 allows 998 octets on a line; a longer token is cut.
constexpr std::size_t longest_token_piece = 998;

std::array<char const*, 18> const ordered_headers = {
  "from", "to", "cc", "bcc", "subject", "date", "reply-to", "x-mailer", "message-id", "in-reply-to", "references",
  "mime-version", "content-description", "content-disposition", "content-id", "content-type",
  "content-transfer-encoding", "embedded-html",
};

std::array<char const*, 6> const resent_headers = {
  "resent-from", "resent-to", "resent-cc", "resent-bcc", "resent-date", "resent-message-id",
};

std::array<char const*, 4> const bodypart_headers = {
  "content-type", "content-transfer-encoding", "content-disposition", "embedded-html",
};

void append(byte_vector_t& out, std::string_view text)
{
  out.insert(out.end(), text.begin(), text.end());
}

field_parsers_init const& field_parsers()
{
  if(!field_parsers_singleton.initialised())
    field_parsers_singleton.init();
  return field_parsers_singleton;
}

// The parser whose elements are the places where the field may be folded.
field_parser_t const* splitter_for(std::string const& name, bool& parameterised)
{
  parameterised = false;
  field_parsers_init const& parsers = field_parsers();
  if(field_parser_t const* parser = parsers.field_parser_for_field_path(string_to_field_path(name + ".split")))
    return parser;
  if(field_parser_t const* parser = parsers.field_parser_for_field_path(string_to_field_path(name + ".parameter.split")))
  {
    parameterised = true;
    return parser;
  }
  return parsers.field_parser_for_field_path(string_to_field_path("#any-header.split"));
}

// Where the token whose scan begins at `scan` ends (the line's end at the
// latest).
std::size_t token_end(std::string_view line, std::size_t scan, field_parser_t const* splitter)
{
  while(scan < line.size() && line[scan] == ' ')
    ++scan;
  char const* const first = line.data();
  char const* const last = line.data() + line.size();
  if(splitter && splitter->pattern())
  {
    regexp::match_t const match = regexp::search(*splitter->pattern(), first, last, first + scan);
    if(match && static_cast<std::size_t>(match.end()) > scan)
      return match.end();
  }
  else if(splitter && splitter->header_value_function())
  {
    char const* cursor = first + scan;
    header::match_t const element = splitter->header_value_function()(cursor, last);
    if(!element.empty() && cursor > first + scan)
      return cursor - first;
  }
  if(scan < line.size() && line[scan] == ' ')
    ++scan;
  std::size_t const space = line.find(' ', scan);
  return space == std::string_view::npos ? line.size() : space;
}

void write_token(std::string_view token, std::size_t& column, byte_vector_t& out)
{
  if(column + token.size() <= fold_width)
  {
    append(out, token);
    column += token.size();
    return;
  }
  if(column != 0)
  {
    append(out, "\n");
    if(token.front() != ' ')
      append(out, " ");
  }
  if(token.size() <= longest_token_piece)
  {
    append(out, token);
    column = token.size();
    return;
  }
  append(out, token.substr(0, longest_token_piece));
  append(out, "\n ");
  token.remove_prefix(longest_token_piece);
  while(token.size() >= longest_token_piece)
  {
    append(out, token.substr(0, longest_token_piece - 1));
    append(out, "\n ");
    token.remove_prefix(longest_token_piece - 1);
  }
  append(out, token);
  column = 1 + token.size();
}

void fold(std::string_view line, byte_vector_t& out)
{
  std::size_t const colon = line.find(':');
  bool parameterised = false;
  field_parser_t const* const splitter = splitter_for(text::ascii_lowercase(std::string(line.substr(0, colon))), parameterised);

  std::size_t scan = colon + 1;
  if(parameterised)
  {
    std::size_t const semicolon = line.find(';', scan);
    scan = semicolon == std::string_view::npos ? line.size() : semicolon;
  }
  std::size_t column = 0;
  std::size_t start = 0;
  while(start < line.size())
  {
    std::size_t end = token_end(line, scan, splitter);
    if(end <= start)
      end = line.size();
    write_token(line.substr(start, end - start), column, out);
    start = scan = end;
  }
}

// The first stored value, or null.
std::string const* stored_first(body_part_t const& part, std::string const& name)
{
  auto const found = part.headers.find(name);
  return found == part.headers.end() ? nullptr : &found->second;
}

bool is_known_encoding(std::string const& encoding)
{
  return encoding == "7bit" || encoding == "8bit" || encoding == "quoted-printable" || encoding == "base64";
}

} // namespace

void generate_rfc822_header(std::string const& name, std::string const& value, byte_vector_t& out)
{
  if(name.empty() || name.front() == '#')
    return;
  std::optional<std::string> const line = construct_header_line(name, value, !vez::defaults::get_bool("KsSMTPUTF8Enabled"));
  if(!line)
    return;
  if(line->size() <= unfolded_line_limit)
    append(out, *line);
  else
    fold(*line, out);
  append(out, "\n");
}

void body_part_t::generate_rfc822(unsigned options, byte_vector_t& out)
{
  if(text_dirty)
  {
    std::fprintf(stderr, "Fatal: Unexpectedly not ready to generate message (re_sign_encrypt: %d)\n",
      (options & generate::re_sign_encrypt) ? 1 : 0);
    std::abort();
  }

  if(header_begin && body_begin && body_end)
  {
    if(regenerate_body)
    {
      regenerate_body = false;
      out.insert(out.end(), header_begin, body_begin);
      generate_rfc822_body(options, out);
    }
    else if(is_resent())
    {
      for(char const* name : resent_headers)
      {
        auto const [first, last] = headers.equal_range(name);
        for(auto it = first; it != last; ++it)
          generate_rfc822_header(name, it->second, out);
      }
      // A block written by an earlier generation is not repeated.
      header_begin = header_parser::resent_headers_end(header_begin, body_begin);
      out.insert(out.end(), header_begin, body_end);
    }
    else
    {
      out.insert(out.end(), header_begin, body_end);
    }
    return;
  }

  // A leaf whose transfer encoding we cannot write gets one we can, so that
  // its body is not lost.
  if(!is_multi_part() && !is_message())
  {
    std::string const encoding = get_header_lowercased("content-transfer-encoding", "7bit");
    if(!is_known_encoding(encoding))
    {
      decode_if_possible(*this);
      std::string const& chosen = which_mime_encoding(decoded_body.data(), decoded_body.data() + decoded_body.size(),
        type(), get_header_lowercased("content-type.subtype", "plain"), 0);
      set_header("content-transfer-encoding", chosen == "7bit" ? no_header_value : chosen);
    }
  }

  generate_rfc822_headers(out);
  append(out, "\n");
  generate_rfc822_body(options, out);
}

void body_part_t::generate_rfc822_headers(byte_vector_t& out)
{
  static std::set<std::string> const ordered_headers_set(ordered_headers.begin(), ordered_headers.end());
  for(char const* name : ordered_headers)
  {
    auto const [first, last] = headers.equal_range(name);
    for(auto it = first; it != last; ++it)
      generate_rfc822_header(it->first, it->second, out);
  }
  for(auto const& [name, value] : headers)
  {
    if(!ordered_headers_set.count(name))
      generate_rfc822_header(name, value, out);
  }
}

void body_part_t::generate_rfc822_body(unsigned options, byte_vector_t& out)
{
  std::string const part_type = type();
  std::string const subtype = get_header_lowercased("content-type.subtype", "plain");
  decode_if_possible(*this);

  if(part_type == "multipart")
  {
    if(std::string const* preamble = stored_first(*this, "#mime-preamble"))
      append(out, *preamble);
    std::string const delimiter = "--" + get_header("content-type.parameter.split.boundary", "");
    for(auto& subpart : subparts)
    {
      append(out, "\n");
      append(out, delimiter);
      append(out, "\n");
      subpart.generate_rfc822(options, out);
    }
    append(out, "\n");
    append(out, delimiter);
    append(out, "--\n");
    return;
  }

  if(part_type == "message")
  {
    if(subtype == "rfc822" && subparts.size() == 1)
      subparts.front().generate_rfc822(options, out);
    return;
  }

  encode_transfer_encoding(decoded_body.data(), decoded_body.data() + decoded_body.size(), out,
    get_header_lowercased("content-transfer-encoding", "7bit"));
}

void body_part_t::generate_rfc822_body_with_headers(unsigned, byte_vector_t& out)
{
  for(char const* name : bodypart_headers)
  {
    if(std::string const* value = stored_first(*this, name))
      generate_rfc822_header(name, *value, out);
  }
  append(out, "\n");
  if(header_begin && body_begin && body_end)
    out.insert(out.end(), body_begin, body_end);
  else
    generate_rfc822_body(generate::none, out);
}
