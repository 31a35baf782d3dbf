/*
 * Turns a property-list description into attributed text or HTML, filled with values from a data
 * source. The work is one recursion over nested dictionaries: expand checks an element's
 * conditions, takes its value from its children or from its own format or literal, hangs click,
 * tool tip and style attributes on it, and puts prefix and suffix around it. An empty result means
 * that the element shows nothing, and separators, first-match lists and placeholders all rely on
 * that. Expansion changes the formatter itself, which keeps a cache of compiled formats and a
 * depth counter that turns HTML escaping off inside attribute texts.
 */
#include "plist_formatter.h"

#include <VezMIME/field_parser_registry.h>
#include <VezMIME/field_path.h>
#include <VezMIME/header_format_string.h>
#include <VezMIME/values_data_source.h>

#include <foundation/distortion.h>
#include <foundation/no_header_value.h>
#include <foundation/plist_writer.h>
#include <foundation/url.h>
#include <foundation/user_defaults.h>

#include <cinttypes>
#include <cstdio>

namespace {

char const failed_text[] = "<failed to create formatter>";

// The key is looked up literally, without following dots. The result points into the element, so
// it lives no longer than that; a missing key and a value of another type both give null. The two
// lookups below work alike.
std::string const* string_for(plist::dictionary_t const& element, std::string const& key)
{
  auto found = element.find(key);
  return found == element.end() ? nullptr : std::get_if<std::string>(&found->second);
}

plist::dictionary_t const* dictionary_for(plist::dictionary_t const& element, std::string const& key)
{
  auto found = element.find(key);
  return found == element.end() ? nullptr : std::get_if<plist::dictionary_t>(&found->second);
}

plist::array_t const* array_for(plist::dictionary_t const& element, std::string const& key)
{
  auto found = element.find(key);
  return found == element.end() ? nullptr : std::get_if<plist::array_t>(&found->second);
}

// A key-path string: the dotted accessor, but only a string value counts.
std::string const* key_path_string(plist::dictionary_t const& element, std::string const& key, std::string& storage)
{
  plist::any_t value;
  if(!plist::get_key_path(element, key, value) || !std::holds_alternative<std::string>(value))
    return nullptr;
  // The value found is a local copy, so the string moves to the caller's storage, which must
  // outlive the returned pointer.
  storage = std::get<std::string>(value);
  return &storage;
}

bool key_path_boolean(plist::dictionary_t const& element, std::string const& key)
{
  bool value = false;
  return plist::get_key_path(element, key, value) && value;
}

// Read once per process, as the interface reads it once.
bool symbol_glyphs_enabled()
{
  static bool const enabled = vez::defaults::get_bool("KsSFSymbolsEnabled", false);
  return enabled;
}

// The one variable of a format that is nothing but "${name}", or nothing.
std::optional<std::string> sole_variable(std::string const& format)
{
  if(format.size() < 3 || !format.starts_with("${") || format.back() != '}')
    return std::nullopt;
  // "${subject}" gives "subject". "${a}${b}" also starts and ends correctly, but leaves "a}${b",
  // and the inner brace shows that there is more than one variable.
  std::string name = format.substr(2, format.size() - 3);
  if(name.find('}') != std::string::npos)
    return std::nullopt;
  return name;
}

// Field paths and header format strings read the process's field parsers.
void ensure_field_parsers()
{
  loaded_field_parsers();
}

field_path_t implicit_field_path(std::string const& text)
{
  field_path_t path = string_to_field_path(text);
  field_parsers_singleton.expand_implicit_field_path(path);
  return path;
}

} // namespace

// The format comes from the description, so it is read by hand and never handed to snprintf whole.
// The first integer conversion receives n, "%%" becomes "%", and anything else stays as written:
// "%d more" with 12 gives "12 more", while "%s" remains "%s".
std::string format_limit_string(std::string const& format, uint64_t n)
{
  std::string out;
  bool used = false;
  for(size_t i = 0; i < format.size(); )
  {
    if(format[i] != '%')
    {
      out += format[i++];
      continue;
    }
    if(i + 1 < format.size() && format[i + 1] == '%')
    {
      out += '%';
      i += 2;
      continue;
    }
    // "%", flags, width, a length and "u", "d" or "i".
    size_t j = i + 1;
    std::string flags;
    while(j < format.size() && (format[j] == '-' || format[j] == '0' || format[j] == ' ' || format[j] == '+'))
      flags += format[j++];
    size_t const width_start = j;
    // At most three digits count as a width. The buffer below holds 63 characters and a
    // terminator, and snprintf cuts a wider result to that.
    while(j < format.size() && j - width_start < 3 && format[j] >= '0' && format[j] <= '9')
      ++j;
    std::string const width = format.substr(width_start, j - width_start);
    while(j < format.size() && (format[j] == 'l' || format[j] == 'h' || format[j] == 'z' || format[j] == 'j' || format[j] == 'q'))
      ++j;
    if(!used && j < format.size() && (format[j] == 'u' || format[j] == 'd' || format[j] == 'i'))
    {
      // The length modifiers skipped above are replaced by the one that fits a uint64_t, so "%5d"
      // and "%5lu" both print 7 as four spaces and "7".
      std::string const spec = "%" + flags + width + PRIu64;
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, spec.c_str(), n);
      out += buffer;
      used = true;
      i = j + 1;
      continue;
    }
    // Only the "%" is copied here; the characters after it go through the loop again as ordinary
    // text. A second integer conversion ends up here too, because there is just one number to
    // print.
    out += format[i++];
  }
  return out;
}

plist_formatter_t::plist_formatter_t(std::string const& text)
{
  ensure_field_parsers();
  if(!text.empty())
    _description = plist::parse(text);
}

plist_formatter_t::plist_formatter_t(plist::dictionary_t description) : _description(std::move(description))
{
  ensure_field_parsers();
}

plist_formatter_t::~plist_formatter_t() = default;

text::run_list_t plist_formatter_t::expand(values_data_source_t& source)
{
  return internal_expand(source).create_run_list();
}

std::string plist_formatter_t::expand_html(values_data_source_t& source)
{
  return internal_expand(source).create_html_string();
}

text::attr2_string_t plist_formatter_t::internal_expand(values_data_source_t& source)
{
  if(auto const* description = std::get_if<plist::dictionary_t>(&_description))
    return expand(*description, source);
  return text::attr2_string_t(failed_text);
}

std::string plist_formatter_t::plain_text(plist::dictionary_t const& element, values_data_source_t& source)
{
  // The cast refers to the string inside a temporary, which lives until the return value has been
  // copied from it.
  return static_cast<std::string const&>(expand(element, source));
}

std::string plist_formatter_t::attribute_text(plist::dictionary_t const& element, values_data_source_t& source)
{
  // A counter and not a flag, because attribute texts nest: an element expanded for a tool tip may
  // carry attributes of its own, and finishing those must not turn escaping back on for the outer
  // one.
  ++_attribute_depth;
  std::string text = plain_text(element, source);
  --_attribute_depth;
  return text;
}

header_format_string_t const& plist_formatter_t::compiled_format(plist::dictionary_t const& element, std::string const& format)
{
  bool const escape_html = _attribute_depth == 0 && key_path_boolean(element, "escapeHTML");
  // The key is the whole element as text, since separator and quote escaping come from it as well
  // as the format. The suffix keeps the raw form apart; otherwise an element used both as shown
  // text and inside an attribute would get whichever escaping was compiled first.
  std::string const key = plist::to_s(element) + (escape_html ? "" : "\n(raw)");
  auto found = _compiled.find(key);
  if(found == _compiled.end())
  {
    auto compiled = std::make_shared<header_format_string_t>(format);
    compiled->escape_single_quotes = key_path_boolean(element, "escapeSingleQuotes");
    compiled->escape_html = escape_html;
    std::string storage;
    if(std::string const* separator = key_path_string(element, "separator", storage))
      compiled->separator = *separator;
    found = _compiled.emplace(key, std::move(compiled)).first;
  }
  return *found->second;
}

void plist_formatter_t::expand_children(plist::dictionary_t const& element, values_data_source_t& source, text::attr2_string_t& value)
{
  // The caller must have checked that "children" is an array, as the pointer is dereferenced
  // without a test.
  plist::array_t const& children = *array_for(element, "children");
  std::string separator;
  std::string storage;
  if(std::string const* text = key_path_string(element, "separatorString", storage))
    separator = *text;
  // A separator dictionary wins over separatorString, even when it expands to nothing.
  if(plist::dictionary_t const* dictionary = dictionary_for(element, "separator"))
    separator = plain_text(*dictionary, source);

  if(std::string const* shared_prefix = string_for(element, "sharedPrefix"))
  {
    field_path_t const path = implicit_field_path(*shared_prefix);
    std::vector<std::string> const values = source.get_values_for_key(path);
    std::string const* limit_string = string_for(element, "limitString");
    // Zero stands for no limit, so an element without a limitString lists every value.
    uint64_t const limit = limit_string ? source.limit_for_header(*shared_prefix) : 0;
    for(size_t count = 1; count <= values.size(); ++count)
    {
      if(limit != 0 && count > limit)
      {
        // With 10 values and a limit of 3 the loop stops at count 4, and 10 - 4 + 1 = 7 values are
        // reported as left out. No separator goes before this text, so the limitString has to
        // bring its own spacing.
        text::attr2_string_t more(format_limit_string(*limit_string, values.size() - count + 1));
        more.add_attribute("singleClick", plist::dictionary_t{ { "limitHeader", *shared_prefix } });
        value += more;
        break;
      }
      // The children see a source made from this single value, so the same formats are repeated
      // once per value instead of running over all of them together.
      string_values_data_source_t one(path, values[count - 1]);
      text::attr2_string_t item;
      for(plist::any_t const& child : children)
      {
        if(auto const* dictionary = std::get_if<plist::dictionary_t>(&child))
          item += expand(*dictionary, one);
      }
      // An empty item adds no separator, but it still counts towards the limit.
      if(item.empty())
        continue;
      if(!value.empty())
        value += separator;
      value += item;
    }
    return;
  }

  std::string const* type = string_for(element, "type");
  bool const first_match = type && *type == "firstMatch";
  for(plist::any_t const& child : children)
  {
    auto const* dictionary = std::get_if<plist::dictionary_t>(&child);
    if(!dictionary)
      continue;
    text::attr2_string_t result = expand(*dictionary, source);
    if(result.empty())
      continue;
    if(!value.empty())
      value += separator;
    value += result;
    if(first_match)
      break;
  }
}

// A matchQuery that fails leaves the value empty. A formatString takes precedence over a literal
// string, and the literal is not tried when the format yields nothing.
void plist_formatter_t::expand_own_value(plist::dictionary_t const& element, values_data_source_t& source, text::attr2_string_t& value)
{
  if(std::string const* query = string_for(element, "matchQuery"))
  {
    if(!source.matches_for_query_key(*query, plist::get_boolean(element, "recursively", false)))
      return;
  }

  if(std::string const* format = string_for(element, "formatString"))
  {
    if(plist::get_boolean(element, "maximumValue", false))
    {
      // A format that is exactly one variable names the key to take the maximum of; any other
      // format, such as "${a} ${b}", falls back to the date received.
      value += source.maximum_value_for_key(sole_variable(*format).value_or("#date-received"));
      return;
    }
    header_format_string_t const& compiled = compiled_format(element, *format);
    plist::dictionary_t attributes;
    std::string const expanded = compiled.expand(compiled.common_path, source, nullptr, &attributes);
    // Leaves value empty instead of adding the marker for a missing header, so that expand can use
    // the placeholderString.
    if(is_no_header_value(expanded))
      return;
    value += expanded;
    if(std::string const* color = string_for(attributes, "foregroundColor"))
      value.set_foreground_color(*color);
    return;
  }

  if(std::string const* literal = string_for(element, "string"))
  {
    std::string const* old_literal = string_for(element, "oldString");
    // The oldString is used only while symbol glyphs are off; an element without one shows its
    // string in both cases.
    value += symbol_glyphs_enabled() || !old_literal ? *literal : *old_literal;
  }
}

// An empty dictionary means that there is no search to attach. A search that names a selector but
// lacks one of the two formattings is passed on untouched; otherwise both title and query
// formatting are required.
plist::dictionary_t plist_formatter_t::expand_search_dict(plist::dictionary_t const& search, values_data_source_t& source)
{
  plist::dictionary_t const* title_formatting = dictionary_for(search, "titleFormatting");
  plist::dictionary_t const* query_formatting = dictionary_for(search, "queryFormatting");
  if(!title_formatting || !query_formatting)
  {
    if(string_for(search, "selector"))
      return search;
    std::fprintf(stderr, "Warning: Missing titleFormatting or queryFormatting for searchDictionary: %s\n", plist::to_s(search).c_str());
    return { };
  }

  // Expanded before the pause below, so the title still follows the screenshot mode.
  std::string const title = attribute_text(*title_formatting, source);
  std::string query;
  {
    // The query must hold the real values even while the screenshot mode is on.
    distortion_t::pause_t const real_values(distortion_singleton);
    query = attribute_text(*query_formatting, source);
  }
  if(query.empty())
    return { };

  plist::dictionary_t result = search;
  if(auto type = result.find("type"); type != result.end() && !std::holds_alternative<std::string>(type->second))
    result.erase(type);
  result["title"] = title;
  result["filter"] = query;
  result["operator"] = "and";
  if(plist::dictionary_t const* set_formatting = dictionary_for(search, "setFormatting"))
  {
    std::string const set = attribute_text(*set_formatting, source);
    // An empty expansion leaves any "set" that was copied from the description in place.
    if(!set.empty())
      result["set"] = set;
  }
  return result;
}

// Entries that are not dictionaries are dropped. Those without valueFormatting pass through as
// they are; for the others "value" is overwritten, even with an empty text.
plist::array_t plist_formatter_t::expand_values(plist::array_t const& values, values_data_source_t& source)
{
  plist::array_t result;
  for(plist::any_t const& entry : values)
  {
    auto const* dictionary = std::get_if<plist::dictionary_t>(&entry);
    if(!dictionary)
      continue;
    plist::dictionary_t copy = *dictionary;
    if(plist::dictionary_t const* formatting = dictionary_for(*dictionary, "valueFormatting"))
      copy["value"] = attribute_text(*formatting, source);
    result.emplace_back(std::move(copy));
  }
  return result;
}

void plist_formatter_t::attach_attributes(plist::dictionary_t const& element, values_data_source_t& source, text::attr2_string_t& value)
{
  if(plist::dictionary_t const* single_click = dictionary_for(element, "singleClick"))
  {
    std::string const& plain = value;
    // The first address a body would link: a click never opens a script,
    // data or file address named by a sender.
    char const* begin = nullptr;
    char const* end = nullptr;
    if(url::find_linkable(plain.data(), plain.data() + plain.size(), begin, end))
    {
      // begin and end point into value's own text, so the address is copied into a string before
      // the attribute is added.
      value.add_attribute("singleClick", plist::dictionary_t{ { "URL", std::string(begin, end) } });
    }
    else
    {
      // A search is built only when the text holds no linkable address. A doubleClick is
      // considered only for an element without singleClick, even if that one yields nothing.
      plist::dictionary_t search = expand_search_dict(*single_click, source);
      if(!search.empty())
        value.add_attribute("singleClick", std::move(search));
    }
  }
  else if(plist::dictionary_t const* double_click = dictionary_for(element, "doubleClick"))
  {
    plist::dictionary_t search = expand_search_dict(*double_click, source);
    if(!search.empty())
      value.add_attribute("doubleClick", std::move(search));
  }

  if(plist::dictionary_t const* tool_tip = dictionary_for(element, "toolTip"))
  {
    std::string const tip = attribute_text(*tool_tip, source);
    if(!tip.empty())
      value.add_attribute("toolTip", tip);
  }

  if(plist::get_boolean(element, "isAddress", false))
  {
    plist::dictionary_t address;
    std::string const name = source.get_value_for_key(std::string("from.name"));
    std::string const email = source.get_value_for_key(std::string("from.address"));
    if(has_header_value(name))
      address["name"] = name;
    if(has_header_value(email))
      address["emailAddress"] = email;
    value.add_attribute("address", std::move(address));
  }

  for(char const* key : { "copyValues", "relatedSearches" })
  {
    if(plist::array_t const* list = array_for(element, key))
      value.add_attribute(key, expand_values(*list, source));
  }
  for(char const* key : { "fontStyle", "color", "selectedColor" })
  {
    if(std::string const* text = string_for(element, key))
      value.add_attribute(key, *text);
  }
}

// The conditions come first, so a switched-off element costs no lookups and returns empty, just
// like one without a value.
text::attr2_string_t plist_formatter_t::expand(plist::dictionary_t const& element, values_data_source_t& source)
{
  text::attr2_string_t result;
  if(std::string const* name = string_for(element, "defaultsVariableEnabled"))
  {
    if(!vez::defaults::get_bool(*name, false))
      return result;
  }
  if(plist::get_boolean(element, "onlyIfCollapsed", false) && source.is_expanded())
    return result;
  if(printing && plist::get_boolean(element, "skipWhenPrinting", false))
    return result;

  text::attr2_string_t value;
  // With children present, the element's own matchQuery, formatString and string are not looked
  // at.
  if(array_for(element, "children"))
    expand_children(element, source, value);
  else
    expand_own_value(element, source, value);

  if(value.empty())
  {
    if(std::string const* placeholder = string_for(element, "placeholderString"))
      value += *placeholder;
  }
  // Tested after the placeholder is filled in, so a missing header removes the placeholder as
  // well.
  if(std::string const* if_exists = string_for(element, "ifExists"))
  {
    if(source.get_values_for_key(string_to_field_path(*if_exists)).empty())
      value.init();
  }
  // Leaving here keeps prefix and suffix from standing alone: with prefixString "Cc: " and no
  // value, nothing is shown.
  if(value.empty())
    return result;

  // Runs before the prefix and suffix are joined on, so the click and tool tip attributes belong
  // to the value alone and the search for an address does not see the surrounding text.
  attach_attributes(element, source, value);
  if(std::string const* prefix = string_for(element, "prefixString"))
    result += *prefix;
  if(plist::dictionary_t const* prefix = dictionary_for(element, "prefix"))
    result += expand(*prefix, source);
  result += value;
  if(std::string const* suffix = string_for(element, "suffixString"))
    result += *suffix;
  if(plist::dictionary_t const* suffix = dictionary_for(element, "suffix"))
    result += expand(*suffix, source);
  return result;
}
