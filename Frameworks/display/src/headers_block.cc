/*
 * Builds the inner HTML of the two headers documents by appending lines to a caller's string. The
 * formatted kind expands a shared layout formatter that is loaded on first use; the full kind
 * parses raw header bytes block by block and turns each block into a table. Both raise `level`
 * while inside their division and hand it back at the value it came with.
 */
#include "headers_block.h"

#include <VezMIME/body_part.h>
#include <VezMIME/error_handler.h>
#include <VezMIME/header_block.h>
#include <VezMIME/header_line.h>

#include <foundation/application.h>
#include <foundation/html_entities.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <iterator>

namespace html {
namespace {

char const layout_file[] = "headersList.plist";

// Returned by reference so that loading and forgetting act on the same pointer.
std::shared_ptr<plist_formatter_t>& layout_slot()
{
  static std::shared_ptr<plist_formatter_t> layout;
  return layout;
}

void copy_line(std::string const& line, uint64_t level, std::string& out)
{
  out.append(level, '\t');
  out += line;
  out += '\n';
}

std::string escaped(std::string const& text)
{
  std::string out;
  html_copy(text.begin(), text.end(), std::back_inserter(out), false);
  return out;
}

bool is_listed(header_pair_t const& field)
{
  return !field.name.empty() && field.name.front() != '#';
}

// With `level` 2 on entry, the division tags get two tabs, the table and its rows three, and
// `level` is 2 again at the end.
void write_field_table(header_list_t const& fields, uint64_t& level, std::string& out)
{
  // Blank lines between or after the blocks make no empty tables.
  if(std::none_of(fields.begin(), fields.end(), is_listed))
    return;
  copy_line("<div class=\"headers\">", level++, out);
  copy_line("<table><tbody>", level, out);
  for(header_pair_t const& field : fields)
  {
    if(!is_listed(field))
      continue;
    std::string name = escaped(title_case_header_name(field.name));
    std::string const link = url_for_header_name(field.name);
    // `name` is already escaped here, so only the link still needs it; a field without a link
    // keeps its plain name.
    if(has_header_value(link))
      name = "<a href=\"" + escaped(link) + "\">" + name + "</a>";
    copy_line("<tr><td><span class=\"header_name\">" + name + ":</span></td><td><span class=\"header_body\">"
      + escaped(field.value) + "</span></td></tr>", level, out);
  }
  copy_line("</tbody></table>", level--, out);
  copy_line("</div>", level, out);
}

} // namespace

bool skips_formatted_headers(bool printing, uint64_t mime_depth)
{
  // The default is read only for the outer message of a print job, as the earlier tests
  // short-circuit.
  return printing && mime_depth == 0 && !vez::defaults::get_bool("KsPrintingIncludeMessageHeaders", true);
}

std::shared_ptr<plist_formatter_t> header_layout()
{
  std::shared_ptr<plist_formatter_t>& layout = layout_slot();
  if(layout)
    return layout;
  for(std::string const& path : { vez::application_t::support(path::join("Resources", layout_file)), vez::application_t::resources(layout_file) })
  {
    if(is_no_header_value(path))
      continue;
    std::string const content = path::content(path);
    if(is_no_header_value(content))
      continue;
    layout = std::make_shared<plist_formatter_t>(content);
    break;
  }
  return layout;
}

void forget_header_layout()
{
  layout_slot().reset();
}

void write_formatted_headers(values_data_source_t* source, bool printing, uint64_t& level, std::string& out)
{
  if(!source)
    return;
  // This copy of the pointer keeps the formatter alive even if the slot is reset meanwhile.
  std::shared_ptr<plist_formatter_t> const layout = header_layout();
  if(!layout)
    return;
  // The formatter is shared between calls, so the flag must be set anew before each expansion.
  layout->printing = printing;
  std::string const expanded = layout->expand_html(*source);

  copy_line("<div class=\"headers\">", level++, out);
  // Goes in unescaped and without tabs, since the expansion is already HTML.
  out += expanded;
  out += '\n';
  copy_line("<hr>", level--, out);
  copy_line("</div>", level, out);
}

void write_all_headers(char const* first, char const* last, uint64_t& level, std::string& out)
{
  vez::error::handler_t collector;
  fallback_charset_t const latin1 = [] { return std::string("iso-8859-1"); };
  while(first && first < last)
  {
    header_list_t fields;
    char const* const next = parse_headers_func(first, last, fields, &collector, std::string(), latin1);
    // Written before the progress test, so fields from a parse that did not advance still appear.
    write_field_table(fields, level, out);
    // Without this stop, a parse that consumes nothing would repeat forever.
    if(next <= first)
      break;
    first = next;
  }
}

void write_all_headers(body_part_t const& part, bool own_block, uint64_t& level, std::string& out)
{
  if(own_block)
    write_all_headers(part.header_begin, part.body_begin, level, out);
  else
    write_all_headers(part.body_begin, part.body_end, level, out);
}

} // namespace html
