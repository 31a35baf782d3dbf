// Reading header fields through field paths, and the three writers with their
// different bookkeeping.
#include "body_part.h"

#include "field_parser_registry.h"

#include <foundation/no_header_value.h>
#include <foundation/text.h>

#include <iterator>
#include <optional>
#include <string_view>

namespace {

bool keeps_empty_value(std::string const& name)
{
  return name == "#flags" || name == "#imap-keywords" || name == "##tags";
}

bool starts_with(std::string const& text, std::string_view prefix)
{
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool is_plain_space(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_plain_token_byte(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == '_';
}

// Where the run of token bytes from `at` ends (`at` when there is none).
size_t token_bytes_end(std::string_view value, size_t at)
{
  while(at < value.size() && is_plain_token_byte(value[at]))
    ++at;
  return at;
}

// Where the run of token bytes from `at` ends, when it is not empty and a
// space, ';', the end or (with `slash_ends`) '/' follows it; npos otherwise.
size_t plain_token_end(std::string_view value, size_t at, bool slash_ends)
{
  size_t const end = token_bytes_end(value, at);
  if(end == at)
    return std::string_view::npos;
  if(end < value.size() && !is_plain_space(value[end]) && value[end] != ';' && !(slash_ends && value[end] == '/'))
    return std::string_view::npos;
  return end;
}

size_t skip_plain_space(std::string_view value, size_t at)
{
  while(at < value.size() && is_plain_space(value[at]))
    ++at;
  return at;
}

enum class structure_field_t { none, type, subtype, disposition, transfer_encoding, parameter };

constexpr std::string_view content_type_parameter_prefix = "content-type.parameter.split.";
constexpr std::string_view content_type_boundary_path = "content-type.parameter.split.boundary";

// The parameters a stored part asks for while it is decoded and made
// canonical; any other parameter goes to the parsers.
// (The markup: asked of an HTML part's plain alternative, which the store
// compares with the HTML part.)
bool is_plain_parameter_name(std::string_view name)
{
  return name == "charset" || name == "format" || name == "delsp" || name == "markup";
}

structure_field_t structure_field(std::string_view path)
{
  // Compared as views, lengths first: every part's structure is asked for
  // many times while a message is stored.
  if(path == "content-type.type")
    return structure_field_t::type;
  if(path == "content-type.subtype")
    return structure_field_t::subtype;
  if(path == "content-disposition.type")
    return structure_field_t::disposition;
  if(path == "content-transfer-encoding")
    return structure_field_t::transfer_encoding;
  if(path.size() > content_type_parameter_prefix.size() && path.starts_with(content_type_parameter_prefix)
     && is_plain_parameter_name(path.substr(content_type_parameter_prefix.size())))
    return structure_field_t::parameter;
  return structure_field_t::none;
}

std::string const& structure_field_name(structure_field_t field)
{
  static std::string const disposition = "content-disposition";
  static std::string const transfer_encoding = "content-transfer-encoding";
  static std::string const content_type = "content-type";
  switch(field)
  {
    case structure_field_t::disposition:
      return disposition;
    case structure_field_t::transfer_encoding:
      return transfer_encoding;
    default:
      return content_type;
  }
}

// The type, subtype or disposition of the usual shapes ("text/plain;
// charset=...", "attachment; filename=..."), read without the field
// parsers, as their patterns read them: the first word after leading
// space, for a type up to '/'; the subtype after the '/'. A type counts only
// with its subtype. Nothing for any other shape (a comment, bytes outside
// ASCII, other separators, no subtype): the parsers read those. Every part's
// type and subtype are asked several times while a message is stored, and
// the parsers' lookups and patterns are what a freshly arrived message pays
// most for after its words.
std::optional<std::string_view> plain_structure_value(std::string_view value, structure_field_t field)
{
  size_t const start = skip_plain_space(value, 0);
  size_t const end = plain_token_end(value, start, field != structure_field_t::disposition);
  if(end == std::string_view::npos)
    return std::nullopt;
  if(field == structure_field_t::disposition)
    return value.substr(start, end - start);
  size_t const slash = skip_plain_space(value, end);
  if(slash == value.size() || value[slash] != '/')
    return std::nullopt;
  size_t const sub_start = skip_plain_space(value, slash + 1);
  size_t const sub_end = plain_token_end(value, sub_start, false);
  if(sub_end == std::string_view::npos)
    return std::nullopt;
  if(field == structure_field_t::type)
    return value.substr(start, end - start);
  return value.substr(sub_start, sub_end - sub_start);
}

// Blanks as the parameters' splitter reads them: a line break is not one.
bool is_blank(char c)
{
  return c == ' ' || c == '\t';
}

size_t skip_blanks(std::string_view value, size_t at)
{
  while(at < value.size() && is_blank(value[at]))
    ++at;
  return at;
}

bool equals_ascii_lowercased(std::string_view text, std::string_view lower)
{
  if(text.size() != lower.size())
    return false;
  for(size_t i = 0; i != text.size(); ++i)
  {
    if(text::ascii_lower(text[i]) != lower[i])
      return false;
  }
  return true;
}

// Where the value of a parameter not asked for ends: its bytes only need to
// be split where the parsers split them. Printable ASCII, inside quotes
// without an escape or a quote ("=_part_1"), unquoted without a blank, ';',
// a quote, an escape or a comment.
bool is_other_value_byte(char c, bool quoted)
{
  bool const printable = c > ' ' && c < 0x7f;
  if(c == '"' || c == '\\')
    return false;
  if(quoted)
    return printable || c == ' ';
  return printable && c != ';' && c != '(' && c != ')';
}

size_t other_value_end(std::string_view value, size_t at, bool quoted)
{
  while(at < value.size() && is_other_value_byte(value[at], quoted))
    ++at;
  return at;
}

// What a field of the usual shape tells without the parsers: `read` is
// false when the shape is not the usual one; `value` is empty when the field
// has no such value (the caller's default).
struct plain_answer_t {
  bool read = false;
  std::string_view value;
};

// The parameter `name` of a Content-Type of the usual shape: "type/subtype"
// followed by "; name=token" or "; name=\"token\"" and nothing else, with
// blanks only around the separators. A shape the parsers read otherwise is
// left to them: a comment, an escape, sections or encoded values ("*"),
// line breaks, bytes outside ASCII, empty parameters or values, and a name
// given twice (the parsers take the first; mail with two charsets is rare
// and suspect enough to be read the slow way). With `quoted_any`, a quoted
// value asked for may hold what any quoted value may (a boundary's "=_a:b").
plain_answer_t plain_parameter_value(std::string_view value, std::string_view name, bool quoted_any = false)
{
  size_t at = skip_blanks(value, 0);
  size_t end = token_bytes_end(value, at);
  if(end == at || end == value.size() || value[end] != '/')
    return {};
  at = end + 1;
  end = token_bytes_end(value, at);
  if(end == at)
    return {};
  plain_answer_t answer{ true, {} };
  bool found = false;
  at = skip_blanks(value, end);
  while(at != value.size())
  {
    if(value[at] != ';')
      return {};
    size_t const name_start = skip_blanks(value, at + 1);
    size_t const name_end = token_bytes_end(value, name_start);
    at = skip_blanks(value, name_end);
    if(name_end == name_start || at == value.size() || value[at] != '=')
      return {};
    at = skip_blanks(value, at + 1);
    bool const quoted = at < value.size() && value[at] == '"';
    bool const asked = equals_ascii_lowercased(value.substr(name_start, name_end - name_start), name);
    size_t const value_start = quoted ? at + 1 : at;
    size_t const value_end = asked && !(quoted && quoted_any) ? token_bytes_end(value, value_start)
                                                              : other_value_end(value, value_start, quoted);
    if(value_end == value_start || (quoted && (value_end == value.size() || value[value_end] != '"')))
      return {};
    at = skip_blanks(value, quoted ? value_end + 1 : value_end);
    if(asked)
    {
      if(found)
        return {};
      found = true;
      answer.value = value.substr(value_start, value_end - value_start);
    }
  }
  return answer;
}

// A Content-Transfer-Encoding has no parser of its own: the field's value is
// the answer, and one token is the usual shape.
plain_answer_t plain_transfer_encoding(std::string_view value)
{
  if(value.empty() || token_bytes_end(value, 0) != value.size())
    return {};
  return { true, value };
}

plain_answer_t plain_answer(std::string_view value, structure_field_t field, std::string_view path)
{
  switch(field)
  {
    case structure_field_t::transfer_encoding:
      return plain_transfer_encoding(value);
    case structure_field_t::parameter:
      return plain_parameter_value(value, path.substr(content_type_parameter_prefix.size()));
    default:
      if(std::optional<std::string_view> const plain = plain_structure_value(value, field))
        return { true, *plain };
      return {};
  }
}

std::string lowercased_unless_missing(std::string_view value)
{
  if(is_no_header_value(value))
    return std::string(value);
  return text::ascii_lowercase(value);
}

} // namespace

bool body_part_t::get_header_bodies(field_path_t const& path, std::vector<std::string>& out) const
{
  if(path.empty())
    return false;
  std::string const key = header_prefix.empty() ? path.front() : header_prefix + path.front();
  auto const [first, last] = headers.equal_range(key);
  if(first == last)
    return false;

  std::vector<std::string> values;
  for(auto it = first; it != last; ++it)
    values.push_back(it->second);
  loaded_field_parsers().parse_bodies_with_field_path(path, values);
  if(values.empty())
    return false;
  out.insert(out.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
  return true;
}

std::string body_part_t::get_header(field_path_t const& path, std::string const& default_value) const
{
  std::vector<std::string> values;
  if(!get_header_bodies(path, values))
    return default_value;
  return std::move(values.front());
}

std::string body_part_t::get_header(std::string const& path, std::string const& default_value) const
{
  // Every multipart's boundary is asked for while it is decoded: the usual
  // shape needs no parsers either.
  if(path == content_type_boundary_path)
  {
    auto const [first, last] = headers.equal_range(header_prefix.empty() ? "content-type" : header_prefix + "content-type");
    if(first == last)
      return default_value;
    if(std::next(first) == last)
    {
      if(plain_answer_t const answer = plain_parameter_value(first->second, "boundary", true); answer.read)
        return answer.value.empty() ? default_value : std::string(answer.value);
    }
  }
  return get_header(string_to_field_path(path), default_value);
}

std::string body_part_t::get_header_lowercased(std::string_view path, std::string_view default_value) const
{
  if(structure_field_t const field = structure_field(path); field != structure_field_t::none)
  {
    std::string const& name = structure_field_name(field);
    auto const [first, last] = header_prefix.empty() ? headers.equal_range(name) : headers.equal_range(header_prefix + name);
    // No such field: what the parsers give is the default, without them.
    if(first == last)
      return lowercased_unless_missing(default_value);
    if(std::next(first) == last)
    {
      if(plain_answer_t const answer = plain_answer(first->second, field, path); answer.read)
        return answer.value.empty() ? lowercased_unless_missing(default_value) : text::ascii_lowercase(answer.value);
    }
  }
  return lowercased_unless_missing(get_header(std::string(path), std::string(default_value)));
}

void body_part_t::set_header(std::string const& name, std::string const& value)
{
  // Without its raw text the part is written from its decoded body, so a body
  // that was never decoded is decoded now (under the headers it was written
  // with) rather than lost.
  bool const clears_raw_text = !starts_with(name, "#") && !starts_with(name, "resent-");
  if(clears_raw_text && !is_decoded && subparts.empty() && body_begin && body_end)
    decode_body();

  headers.erase(name);
  bool const removes = is_no_header_value(value) || (value.empty() && !keeps_empty_value(name));
  if(!removes)
    headers.emplace(name, value);

  if(name != "##tags")
    updated_headers.insert(name);
  if(starts_with(name, "resent-"))
    resent_headers_set.insert(name);
  if(clears_raw_text)
    header_begin = body_begin = body_end = nullptr;
  if(name != "#root-body-part" && name != "#parse-error")
    has_changed = true;
}

void body_part_t::add_header(std::string const& name, std::string const& value)
{
  headers.emplace(name, value);
}

void body_part_t::silent_set_header(std::string const& name, std::string const& value)
{
  headers.erase(name);
  if(!is_no_header_value(value))
    headers.emplace(name, value);
}
