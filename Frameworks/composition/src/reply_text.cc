#include "reply_text.h"
#include "quoting.h"
#include "reply_headers.h"

#include <VezMIME/body_part.h>
#include <VezMIME/body_part_values.h>
#include <VezMIME/header_format_string.h>
#include <VezMIME/values_data_source.h>
#include <foundation/format_string.h>
#include <foundation/no_header_value.h>
#include <foundation/regexp.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <cstdio>
#include <string_view>
#include <vector>

namespace reply {

namespace {

constexpr char kDefaultWroteString[] = "On %e %b %Y, at %k:%M, ${from.name:${from.address}} wrote:";
constexpr char kDefaultForwardedString[] = "Forwarded message:";

std::string message_date(body_part_t const& message)
{
  std::string const date = message.get_header("#date", "");
  return is_no_header_value(date) ? "" : date;
}

std::string expand_headers(std::string const& format, body_part_t const& message)
{
  body_part_values_data_source_t const source(message);
  return header_format_string_t(format).expand({ }, source);
}

// One expansion per value of the field the row's format reads (each address
// of To or Cc with its own name), joined by ", ". Expanded once over the
// whole field, the names and the addresses are two separate lists of which
// only the first entries are taken, and an address without a name gets the
// name of the next one.
std::string expand_row(std::string const& format, body_part_t const& message)
{
  body_part_values_data_source_t const source(message);
  header_format_string_t const row(format);
  return row.expand(row.common_path, source);
}

// The From row once per author: the field parsers read a From as one
// address, so a From of several would pair the first name with the first
// address.
std::string expand_authors_row(std::string const& format, body_part_t const& message)
{
  std::vector<std::string> const written = authors(message);
  if(written.size() < 2)
    return expand_row(format, message);
  header_format_string_t const row(format);
  std::vector<std::string> expanded;
  for(std::string const& author : written)
  {
    string_values_data_source_t const source(field_path_t{ "from" }, author);
    std::string value = row.expand({ }, source);
    if(has_header_value(value) && !value.empty())
      expanded.push_back(std::move(value));
  }
  return text::join(expanded, ", ");
}

std::string trimmed_text(std::string const& text)
{
  return text::trim(text, "\n") + "\n";
}

struct row_t {
  char const* label;
  char const* format;
  bool always;
};

constexpr row_t kRows[] = {
  { "From", "${from.name:?${from.name} <${from.address}>:${from.address}}", true },
  { "To", "${to.name:?${to.name} <${to.address}>:${to.address}}", true },
  { "Cc", "${cc.name:?${cc.name} <${cc.address}>:${cc.address}}", false },
  { "Subject", "${subject}", true },
  { "Date", "${date}", true },
};

} // namespace

std::string attribution(body_part_t const& message)
{
  std::string format = get_cf_preferences_string("KsReplyWroteString", kDefaultWroteString);
  std::string expanded = expand_date_in_format_string(format, message_date(message));
  if(!expanded.empty() && expanded.front() == '{')
  {
    fprintf(stderr, "Warning: Property-list formats of KsReplyWroteString are not supported yet; using the default.\n");
    expanded = expand_date_in_format_string(kDefaultWroteString, message_date(message));
  }
  return expand_headers(expanded, message);
}

void append_quoted_reply(std::string const& text, std::string const& attribution, bool markdown, std::string& out)
{
  if(text.empty())
    return;
  if(!attribution.empty())
  {
    out += attribution;
    out += '\n';
    if(attribution.front() == '>')
      out += '>';
    out += '\n';
  }
  std::string body = trimmed_text(text);
  if(markdown)
  {
    // An image without description shows its title in the quote, as a link
    // to an image the reply does not carry would show nothing.
    static regexp::pattern_t const image("!\\[\\]\\([^) ]* \"([^\"]*)\"\\)");
    static format_string::format_string_t const title("[ \"$1\" ]");
    body = format_string::replace(body, image, title, true);
  }
  quote_canonical_text(body, out, false, markdown);
}

std::string forwarded_title(body_part_t const& message)
{
  return expand_date_in_format_string(get_cf_preferences_string("KsSimpleForwardedString", kDefaultForwardedString),
                                      message_date(message));
}

void generate_forwarding_headers(body_part_t const& message, std::string& out, std::string const& markup)
{
  bool const markdown = markup == "markdown";
  for(auto const& row : kRows)
  {
    std::string const value = std::string_view(row.label) == "From" ? expand_authors_row(row.format, message)
                                                                    : expand_row(row.format, message);
    if(value.empty() && !row.always)
      continue;
    out += "> ";
    if(markdown)
      out += '*';
    out += row.label;
    out += ':';
    if(markdown)
      out += '*';
    if(!value.empty())
      out += ' ' + value;
    out += '\n';
  }
}

void append_forwarded_message(body_part_t const& message, std::string const& text, bool markdown, std::string& out)
{
  out += forwarded_title(message);
  out += "\n\n";
  generate_forwarding_headers(message, out, markdown ? "markdown" : "none");
  out += ">\n";
  quote_canonical_text(trimmed_text(text), out, false, markdown);
}

} // namespace reply
