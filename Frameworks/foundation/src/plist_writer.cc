#include "plist_writer.h"
#include "path_file_ops.h"
#include "plist_bare_words.h"
#include "plist_node_ptr.h"
#include "utf8_strict.h"

#include <platform/file_sync.h>
#include <platform/write_all.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unistd.h>
#include <fcntl.h>

#include <plist/plist.h>
#include <unicode/uchar.h>

namespace plist {
namespace {

// ---------------------------------------------------------------------------
// Strings and keys

bool is_ascii_hex_digit(char c)
{
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// "\U" with at least `min_digits` upper-case hex digits. Readers take up to
// four digits after "\U", so a short escape directly followed by a hex digit is
// padded to four, and code points beyond the BMP are written as a surrogate
// pair; otherwise the text would read back as a different character.
void append_unicode_escape(std::string& out, char32_t cp, int min_digits, bool next_is_hex)
{
  char buffer[16];
  if(cp > 0xFFFF)
  {
    char32_t const v = cp - 0x10000;
    std::snprintf(buffer, sizeof(buffer), "\\U%04X\\U%04X", unsigned(0xD800 + (v >> 10)), unsigned(0xDC00 + (v & 0x3FF)));
  }
  else
  {
    int const digits = next_is_hex ? std::max(min_digits, 4) : min_digits;
    std::snprintf(buffer, sizeof(buffer), "\\U%0*X", digits, unsigned(cp));
  }
  out += buffer;
}

bool is_control(char32_t cp)
{
  int8_t const type = u_charType(UChar32(cp));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool is_private_use_plane(char32_t cp)
{
  return (cp >= 0xF0000 && cp <= 0xFFFFD) || (cp >= 0x100000 && cp <= 0x10FFFD);
}

bool is_illegal(char32_t cp)
{
  return u_charType(UChar32(cp)) == U_UNASSIGNED;
}

// Appends the escaped form of one code point, or the code point's own bytes.
void append_double_quote_escaped(std::string& out, char32_t cp, std::string_view bytes, bool next_is_hex)
{
  switch(cp)
  {
    case 0:    out += "\\000"; return;
    case '\t': out += "\\t";   return;
    case '\n': out += "\\n";   return;
    case '\f': out += "\\f";   return;
    case '\r': out += "\\r";   return;
    case 27:   out += "\\033"; return;
    case '"':  out += "\\\"";  return;
    case '\\': out += "\\\\";  return;
  }

  if(cp >= 32 && cp <= 126)
    out += char(cp);
  else if(cp < 128 || is_control(cp))
    append_unicode_escape(out, cp, 2, next_is_hex);
  else if(cp >= 0xE000 && cp <= 0xF8FF)
    append_unicode_escape(out, cp, 4, next_is_hex);
  else if(is_private_use_plane(cp))
    append_unicode_escape(out, cp, 6, next_is_hex);
  else if(is_illegal(cp))
    append_unicode_escape(out, cp, 4, next_is_hex);
  else
    out += bytes;
}

// Escapes code point by code point. A combining mark after an escaped base
// is kept (written after the escape) rather than dropped with it. Bytes that
// are not well-formed UTF-8 are written as they are, which every reader of the
// text form takes back unchanged.
// Printable ASCII other than the quote and the backslash stands for itself.
bool is_plain_byte(char c)
{
  return c >= 32 && c <= 126 && c != '"' && c != '\\';
}

// Appends the text double-quote escaped (without the quotes).
void append_double_quote_escaped(std::string& out, std::string_view text)
{
  for(size_t pos = 0; pos < text.size(); )
  {
    // Paths and names are mostly such bytes: taken a run at a time.
    size_t run = pos;
    while(run < text.size() && is_plain_byte(text[run]))
      ++run;
    if(run != pos)
    {
      out.append(text, pos, run - pos);
      pos = run;
      continue;
    }
    char32_t cp;
    size_t const length = ::utf8::decode_well_formed(text, pos, cp);
    if(length == 0)
    {
      out += text[pos++];
      continue;
    }
    bool const next_is_hex = pos + length < text.size() && is_ascii_hex_digit(text[pos + length]);
    append_double_quote_escaped(out, cp, text.substr(pos, length), next_is_hex);
    pos += length;
  }
}

// Whether the text needs no escape inside double quotes (rare: a text with
// a single quote, printed where single quotes are preferred).
bool needs_no_double_quote_escape(std::string_view text)
{
  std::string escaped;
  append_double_quote_escaped(escaped, text);
  return escaped == text;
}

void append_single_quote_escaped(std::string& out, std::string_view text)
{
  for(char c : text)
  {
    out += c;
    if(c == '\'')
      out += '\'';
  }
}

// Single quotes keep backslashes as written for both readers, except that the
// text-form reader takes a backslash before a quote or a backslash (or at the
// end) as an escape: such texts are double-quoted.
bool has_single_quote_escape(std::string_view text)
{
  return text.ends_with('\\') || text.find("\\\\") != std::string_view::npos || text.find("\\'") != std::string_view::npos;
}

// Written in place: a property list of many texts (a save's list of its
// files) is mostly these, and a string made for each, and for its quotes,
// cost more than the writing.
void append_pretty_string(std::string& out, std::string_view text, int options)
{
  char quote = '"';
  if(options & print_single_quotes && !has_single_quote_escape(text))
  {
    if(text.find('\'') == std::string_view::npos || !needs_no_double_quote_escape(text))
      quote = '\'';
  }
  out += quote;
  if(quote == '"')
    append_double_quote_escaped(out, text);
  else
    append_single_quote_escaped(out, text);
  out += quote;
}

using bare_words::is_alpha_or_underscore;
using bare_words::is_digit;

bool is_numeric(std::string_view key)
{
  return !key.empty() && std::all_of(key.begin(), key.end(), is_digit);
}

bool is_bare_word(std::string_view key)
{
  if(key.empty() || !is_alpha_or_underscore(key[0]))
    return false;
  return std::all_of(key.begin() + 1, key.end(), [](char c) { return is_alpha_or_underscore(c) || c == '-' || c == '.'; });
}

void append_pretty_key(std::string& out, std::string_view key, int options)
{
  if(is_bare_word(key) || is_numeric(key))
    out += key;
  else
    append_pretty_string(out, key, options);
}

// ---------------------------------------------------------------------------
// Layout

using key_order_t = std::map<std::string, size_t>;

// Numeric keys compare by value; comparing the digits without leading zeros by
// length and then text gives that order for numbers of any size.
int compare_numeric(std::string_view lhs, std::string_view rhs)
{
  lhs.remove_prefix(std::min(lhs.find_first_not_of('0'), lhs.size()));
  rhs.remove_prefix(std::min(rhs.find_first_not_of('0'), rhs.size()));
  if(lhs.size() != rhs.size())
    return lhs.size() < rhs.size() ? -1 : 1;
  return lhs.compare(rhs);
}

struct key_less_than_t {
  key_order_t const& order;

  bool operator()(std::string const& lhs, std::string const& rhs) const
  {
    auto const l = order.find(lhs);
    auto const r = order.find(rhs);
    if(l != order.end())
      return r == order.end() || l->second < r->second;
    if(r != order.end())
      return false;
    if(is_numeric(lhs) && is_numeric(rhs))
      return compare_numeric(lhs, rhs) < 0;
    return lhs < rhs; // std::string compares bytes as unsigned
  }
};

struct state_t {
  int options;
  key_order_t const& order;
  size_t indent;
  bool dictionary_value;

  state_t nested(int extra_options, size_t new_indent, bool mark) const
  {
    return state_t{ options | extra_options, order, new_indent, mark };
  }
};

bool fits_single_line(any_t const& value);

bool fits_single_line(array_t const& array)
{
  bool has_container = false;
  for(auto const& element : array)
  {
    if(!fits_single_line(element))
      return false;
    has_container = has_container || std::holds_alternative<array_t>(element) || std::holds_alternative<dictionary_t>(element);
  }
  return !(array.size() > 1 && has_container);
}

bool fits_single_line(dictionary_t const& dictionary)
{
  return dictionary.empty() || (dictionary.size() == 1 && fits_single_line(dictionary.begin()->second));
}

bool fits_single_line(any_t const& value)
{
  if(auto array = std::get_if<array_t>(&value))
    return fits_single_line(*array);
  if(auto dictionary = std::get_if<dictionary_t>(&value))
    return fits_single_line(*dictionary);
  return true;
}

void append_tabs(std::string& out, size_t n)
{
  out.append(n, '\t');
}

void print(std::string& out, any_t const& value, state_t const& state);

void print_array(std::string& out, array_t const& array, state_t const& state)
{
  if(array.empty())
  {
    out += "( )";
    return;
  }

  bool const one_line = state.options & print_one_line;
  if(one_line || fits_single_line(array))
  {
    // Wrapped where a line of the list passes the width, counted from where
    // the list starts after "( ".
    constexpr size_t wrap_width = 80;
    out += "( ";
    size_t line_start = out.size();
    bool wrapped = false;
    for(size_t i = 0; i < array.size(); ++i)
    {
      if(i > 0)
      {
        out += ", ";
        if(!one_line && out.size() - line_start > wrap_width)
        {
          out.back() = '\n';
          append_tabs(out, state.indent + 1);
          line_start = out.size();
          wrapped = true;
        }
      }
      print(out, array[i], state.nested(print_one_line, 0, false));
    }
    if(wrapped && !one_line)
    {
      out += '\n';
      append_tabs(out, state.indent);
    }
    else
      out += ' ';
    out += ')';
    return;
  }

  out += "(\n";
  for(size_t i = 0; i < array.size(); ++i)
  {
    if(i > 0)
      out += '\n';
    append_tabs(out, state.indent + 1);
    print(out, array[i], state.nested(0, state.indent + 1, false));
    out += ',';
  }
  out += '\n';
  append_tabs(out, state.indent);
  out += ')';
}

void print_dictionary(std::string& out, dictionary_t const& dictionary, state_t const& state)
{
  if(dictionary.empty())
  {
    out += "{ }";
    return;
  }

  bool const one_line = state.options & print_one_line;
  if(one_line || fits_single_line(dictionary))
  {
    out += !one_line && state.indent > 0 && !state.dictionary_value ? "{\t" : "{ ";
    for(auto const& [key, value] : dictionary)
    {
      append_pretty_key(out, key, state.options | print_one_line);
      out += " = ";
      print(out, value, state.nested(print_one_line, 0, false));
      out += "; ";
    }
    out += '}';
    return;
  }

  std::vector<std::string const*> keys;
  keys.reserve(dictionary.size());
  for(auto const& entry : dictionary)
    keys.push_back(&entry.first);
  key_less_than_t const less{ state.order };
  std::stable_sort(keys.begin(), keys.end(), [&](auto lhs, auto rhs) { return less(*lhs, *rhs); });

  out += '{';
  if(state.dictionary_value)
  {
    out += '\n';
    append_tabs(out, state.indent);
  }
  for(size_t i = 0; i < keys.size(); ++i)
  {
    if(i > 0)
      append_tabs(out, state.indent);
    out += '\t';
    append_pretty_key(out, *keys[i], state.options);
    out += " = ";
    print(out, dictionary.at(*keys[i]), state.nested(0, state.indent + 1, true));
    out += ";\n";
  }
  append_tabs(out, state.indent);
  out += '}';
}

void print_data(std::string& out, data_t const& data)
{
  static char const digits[] = "0123456789ABCDEF";
  out += '<';
  for(size_t i = 0; i < data.size(); ++i)
  {
    if(i > 0 && i % 4 == 0)
      out += ' ';
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0F];
  }
  out += '>';
}

void print(std::string& out, any_t const& value, state_t const& state)
{
  switch(value.index())
  {
    case kind_boolean:       out += std::get<bool>(value) ? ":true" : ":false";             break;
    case kind_integer:       out += std::to_string(std::get<int32_t>(value));               break;
    case kind_large_integer: out += std::to_string(std::get<uint64_t>(value));              break;
    case kind_string:        append_pretty_string(out, std::get<std::string>(value), state.options); break;
    case kind_data:          print_data(out, std::get<data_t>(value));                       break;
    case kind_date:          out += '@' + vez::to_s(std::get<vez::date_t>(value), "%F %T %z"); break;
    case kind_array:         print_array(out, std::get<array_t>(value), state);             break;
    case kind_dictionary:    print_dictionary(out, std::get<dictionary_t>(value), state);   break;
  }
}

} // namespace

std::string to_s(any_t const& value, int options, std::vector<std::string> const& key_order)
{
  key_order_t order;
  for(size_t i = 0; i < key_order.size(); ++i)
    order.emplace(key_order[i], i); // a repeated key keeps its first position

  std::string out;
  print(out, value, state_t{ options, order, 0, false });
  return out;
}

// ---------------------------------------------------------------------------
// Platform forms

namespace {

using native::node_ptr_t;

std::vector<char> serialise(plist_t node, plist_format_t format)
{
  char* bytes = nullptr;
  uint32_t length = 0;
  std::vector<char> result;
  if(format == plist_format_binary)
  {
    plist_to_bin(node, &bytes, &length);
    if(bytes)
      result.assign(bytes, bytes + length);
    plist_to_bin_free(bytes);
  }
  else
  {
    plist_to_xml(node, &bytes, &length);
    if(bytes)
      result.assign(bytes, bytes + length);
    plist_to_xml_free(bytes);
  }
  return result;
}

} // namespace

std::vector<char> create_vector(any_t const& value, plist_format_t format)
{
  node_ptr_t node(create_node(value));
  std::vector<char> bytes = node ? serialise(node.get(), format) : std::vector<char>();
  if(bytes.empty())
    std::fprintf(stderr, "Error: Unable to convert property list to a string\n");
  return bytes;
}

bool save(std::string const& path, any_t const& value, plist_format_t format)
{
  node_ptr_t node(create_node(value));
  if(!node)
    return false;
  std::vector<char> const bytes = serialise(node.get(), format);
  if(bytes.empty())
    return false;

  // The temporary file lives beside the destination so that the final rename
  // is atomic and never crosses file systems.
  std::filesystem::path const destination(path);
  std::filesystem::path folder = destination.parent_path();
  if(folder.empty())
    folder = ".";
  // Folders made here, and the file's new name below, survive a power loss
  // only once the folder above each is synced.
  if(!path::make_dir_synced(folder.string()))
    return false;

  std::string temp = (folder / ".save_plist.XXXXXX").string();
  int const fd = ::mkstemp(temp.data());
  if(fd == -1)
    return false;
  bool ok = vez::file::write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if(ok && ::rename(temp.c_str(), path.c_str()) == 0)
    return vez::file::sync_parent(path);
  ::unlink(temp.c_str());
  return false;
}

} // namespace plist
