/*
 * Builds and caches the CSS text that viewer documents carry. A sheet request compares its font
 * with the one last used for the same key, drops both cached forms when it differs, and then
 * builds the two forms together. Dark-mode rules are removed by a small scanner: one helper
 * recognises the opening of a block, another finds its closing brace. A new appearance empties the
 * cached sheets and colours before observers are told. Theme CSS takes a separate path through the
 * bundle lookup and is not cached.
 */
#include "css_manager.h"

#include "system_colors.h"

#include <bundles/index.h>
#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/notification_center.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace css {
namespace {

char const* file_name_for(html::type_t kind)
{
  switch(kind)
  {
    case html::type_t::headers:     return "headers.css";
    case html::type_t::body:        return "main.css";
    case html::type_t::details:     return "details.css";
    case html::type_t::raw:         return "raw_html.css";
    case html::type_t::attachments: return "attachments.css";
  }
  std::fprintf(stderr, "Fatal: No stylesheet for document kind %u\n", unsigned(kind));
  std::abort();
}

// Case-insensitive match of an ASCII word at `pos`, which moves past it.
bool take_word(std::string_view text, size_t& pos, std::string_view word)
{
  // `pos` must not exceed the text's size, or this unsigned difference wraps round. Only the text
  // is lowered, so `word` has to be given in lower case.
  if(text.size() - pos < word.size())
    return false;
  for(size_t i = 0; i < word.size(); ++i)
  {
    if(text::ascii_lower(text[pos + i]) != word[i])
      return false;
  }
  pos += word.size();
  return true;
}

void skip_space(std::string_view text, size_t& pos)
{
  while(pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
    ++pos;
}

// Just past the "{" of a dark-mode block that starts at `pos`, or npos.
size_t dark_block_body(std::string_view text, size_t pos)
{
  // `pos` is a copy, so a match that fails halfway leaves the caller's position alone. Blanks may
  // be missing or span lines at the three places skipped here, but not before the colon.
  if(!take_word(text, pos, "@media"))
    return std::string_view::npos;
  skip_space(text, pos);
  if(!take_word(text, pos, "(") || !take_word(text, pos, "prefers-color-scheme:"))
    return std::string_view::npos;
  skip_space(text, pos);
  if(!take_word(text, pos, "dark") || !take_word(text, pos, ")"))
    return std::string_view::npos;
  skip_space(text, pos);
  return take_word(text, pos, "{") ? pos : std::string_view::npos;
}

// Just past the "}" that closes a block whose body starts at `pos`, or npos.
// Braces inside comments and strings do not count.
size_t block_end(std::string_view text, size_t pos)
{
  // The opening brace is already consumed, hence 1. For the body "a { } }" the depth goes 1, 2, 1,
  // 0, and the result lies just past the last brace.
  size_t depth = 1;
  while(pos < text.size())
  {
    char const c = text[pos];
    if(c == '/' && pos + 1 < text.size() && text[pos + 1] == '*')
    {
      size_t const close = text.find("*/", pos + 2);
      if(close == std::string_view::npos)
        return close;
      pos = close + 2;
      continue;
    }
    if(c == '"' || c == '\'')
    {
      // The loop stops on the closing quote and the shared increment below steps over it. The
      // character after a backslash is skipped, so an escaped quote does not end the string.
      for(++pos; pos < text.size() && text[pos] != c; ++pos)
      {
        if(text[pos] == '\\')
          ++pos;
      }
    }
    else if(c == '{')
    {
      ++depth;
    }
    else if(c == '}' && --depth == 0)
    {
      return pos + 1;
    }
    ++pos;
  }
  return std::string_view::npos;
}

void append_file_section(std::string const& path, std::string& with_dark, std::string& without_dark)
{
  // A path or content equal to the missing-value marker adds nothing, not even the heading, so the
  // marker text never gets into a sheet.
  if(is_no_header_value(path))
    return;
  std::string const content = path::content(path);
  if(is_no_header_value(content))
    return;
  std::string const head = "/*** " + path + " ***/\n";
  with_dark += head + content + "\n\n";
  without_dark += head + strip_dark_mode(content) + "\n\n";
}

bool (*voice_over_query)() = nullptr;

} // namespace

manager_t& get_manager()
{
  static manager_t* const manager = new manager_t();
  return *manager;
}

std::string convert_font_name(std::string const& font_name)
{
  return font_name.empty() || font_name == system_font_family ? system_font_family : font_name;
}

// `copied` is the start of the text not yet taken over, and `line` is the line start being tested.
// "a\n", a dark block and "\nc" give "a\n\nc": the line break after the block stays.
std::string strip_dark_mode(std::string const& css)
{
  std::string_view const text(css);
  std::string result;
  size_t copied = 0;
  for(size_t line = 0; line < text.size(); )
  {
    size_t const body = dark_block_body(text, line);
    size_t const end = body == std::string_view::npos ? body : block_end(text, body);
    if(end != std::string_view::npos)
    {
      result.append(text.substr(copied, line - copied));
      copied = end;
    }
    // After a removed block the search goes on from its end, so lines inside the block are not
    // tested again. An unclosed block is passed line by line like other text.
    size_t const next = text.find('\n', end == std::string_view::npos ? line : end);
    if(next == std::string_view::npos)
      break;
    line = next + 1;
  }
  result.append(text.substr(copied));
  return result;
}

bool voice_over_enabled()
{
  return voice_over_query && voice_over_query();
}

void set_voice_over_query(bool (*query)())
{
  voice_over_query = query;
}

std::string manager_t::get_body_font_string(std::string const& font_name, float font_size) const
{
  // Pixels become points at 96 to 72 per inch: 16 gives "12.0pt". A size of 0 stands for no size
  // and gives 10 points.
  float const points = font_size == 0 ? 10.0f : font_size * 72 / 96;
  return text::format("body { font-family: \"%s\"; font-size: %.1fpt; }\n", convert_font_name(font_name).c_str(), points);
}

// The fixed-width setting styles only "code", and an empty font name then gives no font rule at
// all. For details the colours follow the font rule, and the files are appended after both, so
// their rules can override these at equal specificity.
std::string manager_t::build_font_rule(html::type_t kind, std::string const& font_setting_name,
  std::string const& font_name, float font_size)
{
  std::string rule;
  if(font_setting_name != fixed_font_setting)
    rule = get_body_font_string(font_name, font_size);
  else if(!font_name.empty())
    rule = text::format("code { font-family: \"%s\"; font-size: %fpt; }\n", font_name.c_str(), double(font_size * 72 / 96));
  if(kind == html::type_t::details)
    rule += system_colors();
  return rule;
}

std::string const& manager_t::get_stylesheet(html::type_t kind, std::string const& font_setting_name,
  std::string const& font_name, float font_size, bool keep_dark)
{
  key_t const key(kind, font_setting_name);
  auto& font = _font_settings[key];
  // A new key starts with an empty name and size 0. A request for just that font passes this test
  // unchanged, but is still built below because no sheet is cached.
  if(font.first != font_name || font.second != font_size)
  {
    _sheets_with_dark.erase(key);
    _sheets_without_dark.erase(key);
    font = { font_name, font_size };
  }

  auto found = _sheets_with_dark.find(key);
  if(found == _sheets_with_dark.end())
  {
    char const* const file_name = file_name_for(kind);
    std::string with_dark = build_font_rule(kind, font_setting_name, font_name, font_size);
    std::string without_dark = with_dark;
    append_file_section(vez::application_t::resources(file_name), with_dark, without_dark);
    append_file_section(vez::application_t::support(path::join("Resources", file_name)), with_dark, without_dark);
    // Both forms are stored in the same step and erased together elsewhere. The lookup by `[]` at
    // the end relies on this: otherwise it would insert an empty sheet and return it.
    _sheets_without_dark[key] = std::move(without_dark);
    found = _sheets_with_dark.emplace(key, std::move(with_dark)).first;
  }
  return keep_dark ? found->second : _sheets_without_dark[key];
}

std::string manager_t::get_theme_stylesheet(bool keep_dark) const
{
  std::string const theme = get_cf_preferences_string("KsDisplayTheme", default_display_theme);
  // The text is checked before a `uuid_t` is made from it, because the preference can hold
  // anything.
  if(theme.empty() || is_no_header_value(theme) || !vez::uuid_t::is_valid(theme))
    return no_header_value;
  bundles::item_ptr const item = bundles::lookup(vez::uuid_t(theme));
  std::string css;
  if(!item || item->kind() != bundles::kItemTypeTheme || !plist::get_key_path(item->plist(), "css", css))
    return no_header_value;
  return "/*** " + theme + " ***/\n" + (keep_dark ? css : strip_dark_mode(css)) + "\n\n";
}

std::string const& manager_t::system_colors()
{
  // An empty string means not built yet; the block is made at the first request after an
  // appearance change.
  if(_system_colors.empty())
    _system_colors = system_colors_block(system_color_table(_appearance_name));
  return _system_colors;
}

void manager_t::set_appearance_name(std::string const& name)
{
  if(name == _appearance_name)
    return;
  // The name has to be set before the colours are built from it, and the caches emptied before the
  // post, so that an observer asking for a sheet during the notification gets the new one. The
  // font settings stay: a missing sheet alone causes a rebuild.
  _appearance_name = name;
  _sheets_with_dark.clear();
  _sheets_without_dark.clear();
  _system_colors.clear();
  system_colors();
  notification_center::post(colors_did_change_notification);
}

} // namespace css
