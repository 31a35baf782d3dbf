/*
 * Renders a string whose byte ranges carry attributes, either as HTML or as plain text with a flat
 * list of runs. Both renderers walk the attribute list recursively with one shared position:
 * take_group collects neighbours with the same range, nested groups are rendered by a further
 * call, and the text between them is copied. This depends on the list naming an enclosing range
 * before the ranges inside it. Attributes move from one string to another through +=, which shifts
 * them to where the added text begins.
 */
#include "attr_string.h"

#include <VezMIME/transfer_codecs.h>

#include <foundation/html_entities.h>
#include <foundation/plist_writer.h>
#include <foundation/utf8_strict.h>

#include <algorithm>
#include <iterator>
#include <set>

namespace text {
namespace {

// The empty key marks the root. Its length stays 0 because take_group lets an empty key span the
// whole string, so the root needs no update when text is added.
attr_t root_attribute()
{
  return attr_t{ 0, 0, std::string(), plist::any_t(false) };
}

// The value as an old-style property list in Base64: the viewer decodes and
// parses it back when the element is clicked. Base64 needs no escaping in an
// attribute.
std::string data_text(plist::any_t const& value)
{
  std::string const printed = plist::to_s(value);
  std::string encoded;
  encode_base64(printed.begin(), printed.end(), encoded);
  return encoded;
}

std::string attribute_escaped(std::string const& text)
{
  std::string escaped;
  html_copy(text.begin(), text.end(), std::back_inserter(escaped), true);
  return escaped;
}

// The opening and closing markup of one attribute, or nothing.
std::optional<std::pair<std::string, std::string>> html_wrapper(attr_t const& attribute)
{
  // Null when the value is not a string. The tooltip, color and font style branches then give no
  // markup, and the text is rendered without it.
  std::string const* const string = std::get_if<std::string>(&attribute.value);
  if(attribute.key == "toolTip")
  {
    if(!string)
      return std::nullopt;
    return std::pair{ "<span title=\"" + attribute_escaped(*string) + "\">", std::string("</span>") };
  }
  if(attribute.key == "foregroundColor")
  {
    // The color goes into the style unescaped, so its characters are checked first: "rgb(1, 2, 3)"
    // passes, while a quote or a semicolon makes the attribute drop out.
    if(!string || !is_plain_color_text(*string))
      return std::nullopt;
    return std::pair{ "<span style=\"color: " + *string + "\">", std::string("</span>") };
  }
  if(attribute.key == "fontStyle")
  {
    if(string && *string == "italic")
      return std::pair{ std::string("<span style=\"font-style: italic\">"), std::string("</span>") };
    if(string && *string == "bold")
      return std::pair{ std::string("<strong>"), std::string("</strong>") };
    return std::nullopt;
  }
  if(attribute.key == "singleClick")
    return std::pair{ "<a draggable=false href=\"kstn-internal://query?data=" + data_text(attribute.value) + "\">", std::string("</a>") };
  // A key without a branch above becomes the class of a span, with its value carried in the data
  // attribute.
  return std::pair{ "<span class=\"" + attribute_escaped(attribute.key) + "\" data=\"" + data_text(attribute.value) + "\">", std::string("</span>") };
}

} // namespace

// The range counts bytes of the run list's text, not of the source string. The pointer leads into
// _attributes, so it is good only while that list stays unchanged.
struct attr2_string_t::application_t {
  size_t begin;
  size_t end;
  attr_t const* attribute;
};

attr2_string_t::attr2_string_t() : _attributes{ root_attribute() }
{
}

attr2_string_t::attr2_string_t(std::string const& text) : std::string(text), _attributes{ root_attribute() }
{
}

void attr2_string_t::init()
{
  clear();
  _attributes.assign(1, root_attribute());
}

void attr2_string_t::add_attribute(std::string const& key, plist::any_t const& value)
{
  // The range covers the text held at this moment; what is appended later lies outside it.
  _attributes.insert(_attributes.begin(), attr_t{ 0, size(), key, value });
}

attr2_string_t& attr2_string_t::operator+=(attr2_string_t const& rhs)
{
  // Taken before the text is appended. With "Hi " on the left, an attribute at 0 of "Bob" moves to
  // 3. The right side's root is left out, as this string has its own.
  uint64_t const shift = size();
  for(attr_t const& attribute : rhs._attributes)
  {
    if(attribute.key.empty())
      continue;
    attr_t copy = attribute;
    copy.location += shift;
    _attributes.push_back(std::move(copy));
  }
  append(static_cast<std::string const&>(rhs));
  return *this;
}

std::optional<plist::any_t> attr2_string_t::dictionary_for_key(std::string const& key) const
{
  // With several attributes of the same key, the first in the list answers.
  for(attr_t const& attribute : _attributes)
  {
    if(attribute.key == key)
      return attribute.value;
  }
  return std::nullopt;
}

std::pair<size_t, size_t> attr2_string_t::take_group(size_t& position) const
{
  attr_t const& leader = _attributes[position];
  // A location past the end is cut back to the end and leaves an empty range, so the subtraction
  // in the next line cannot wrap around.
  size_t const begin = std::min<uint64_t>(leader.location, size());
  size_t const length = leader.key.empty() ? size() : std::min<uint64_t>(leader.length, size() - begin);
  for(++position; position < _attributes.size(); ++position)
  {
    attr_t const& next = _attributes[position];
    if(next.location != begin || next.length != length)
      break;
  }
  return { begin, begin + length };
}

void attr2_string_t::create_html_substring(size_t& position, std::string& out) const
{
  size_t const first = position;
  auto const [begin, end] = take_group(position);
  size_t const last = position;

  std::string inner;
  size_t c = begin;
  // An attribute that starts at or after the end is left for an enclosing call. For "Hi Bob" with
  // an attribute at 3 of length 3, the root's call copies "Hi ", moves c to 6, lets the nested
  // call add "Bob" and has nothing left to copy.
  while(position < _attributes.size() && _attributes[position].location < end)
  {
    size_t const start = _attributes[position].location;
    if(c < start)
      extend_html_string(inner, *this, c, start - c);
    c = std::max<size_t>(c, std::min<uint64_t>(start + _attributes[position].length, end));
    create_html_substring(position, inner);
  }
  if(c < end)
    extend_html_string(inner, *this, c, end - c);

  // A group led by the root gets no markup, and an attribute right after the root that spans the
  // whole string belongs to that group.
  if(!_attributes[first].key.empty())
  {
    // Each wrapper goes around the previous ones, so the last attribute of the group ends up
    // outermost.
    for(size_t i = first; i < last; ++i)
    {
      if(auto wrapper = html_wrapper(_attributes[i]))
        inner = wrapper->first + inner + wrapper->second;
    }
  }
  out += inner;
}

std::string attr2_string_t::create_html_string() const
{
  std::string out;
  size_t position = 0;
  create_html_substring(position, out);
  return out;
}

void attr2_string_t::create_runs_substring(size_t& position, run_list_t& out, std::vector<application_t>& applied) const
{
  size_t const first = position;
  // Measured in the output because a replaced piece of ill-formed text can differ in length from
  // its source.
  size_t const out_begin = out.text.size();
  auto const [begin, end] = take_group(position);
  size_t const last = position;

  size_t c = begin;
  while(position < _attributes.size() && _attributes[position].location < end)
  {
    size_t const start = _attributes[position].location;
    if(c < start)
      extend_run_text(out.text, *this, c, start - c);
    c = std::max<size_t>(c, std::min<uint64_t>(start + _attributes[position].length, end));
    create_runs_substring(position, out, applied);
  }
  if(c < end)
    extend_run_text(out.text, *this, c, end - c);

  bool const root = _attributes[first].key.empty();
  for(size_t i = first; i < last; ++i)
  {
    std::string const& key = _attributes[i].key;
    // Of the attributes grouped with the root, only these two keys reach the runs.
    if(!root || key == "color" || key == "selectedColor")
      applied.push_back({ out_begin, out.text.size(), &_attributes[i] });
  }
}

run_list_t attr2_string_t::create_run_list() const
{
  run_list_t out;
  std::vector<application_t> applied;
  size_t position = 0;
  create_runs_substring(position, out, applied);

  // Nested groups were applied first, so an enclosing group's value replaces
  // a nested one of the same key.
  std::set<size_t> bounds{ 0, out.text.size() };
  // Every start and end becomes a cut, so the attributes cannot change between two neighbouring
  // cuts. An empty text leaves the single cut 0 and gives no runs.
  for(application_t const& a : applied)
    bounds.insert({ a.begin, a.end });
  for(auto it = bounds.begin(); it != bounds.end() && std::next(it) != bounds.end(); ++it)
  {
    run_t run{ *it, *std::next(it) - *it, { } };
    for(application_t const& a : applied)
    {
      if(a.begin <= run.location && run.location + run.length <= a.end)
        run.attributes.insert_or_assign(a.attribute->key, a.attribute->value);
    }
    // Joins neighbours with equal attributes, so a cut that changes nothing leaves no trace in the
    // result.
    if(!out.runs.empty() && out.runs.back().attributes == run.attributes)
      out.runs.back().length += run.length;
    else
      out.runs.push_back(std::move(run));
  }
  return out;
}

std::string to_s(attr2_string_t const& text)
{
  std::string keys;
  for(attr_t const& attribute : text.attributes())
  {
    // Skips the root, whose length is 0, and other empty ranges. "Bob" with a tooltip over it
    // prints as "Bob{toolTip}".
    if(attribute.length == 0)
      continue;
    keys += (keys.empty() ? "" : ",") + attribute.key;
  }
  std::string result(static_cast<std::string const&>(text));
  return keys.empty() ? result : result + "{" + keys + "}";
}

void extend_html_string(std::string& out, std::string const& text, size_t location, size_t length)
{
  out.append(text, location, length);
}

void extend_run_text(std::string& out, std::string const& text, size_t location, size_t length)
{
  // Each piece is checked by itself: a range that cuts a multi-byte character in two makes the
  // pieces on both sides ill-formed, and each is replaced as a whole.
  std::string_view const bytes = std::string_view(text).substr(location, length);
  if(utf8::is_well_formed(bytes))
    out.append(bytes);
  else
    out += "<conversion failed>";
}

bool is_plain_color_text(std::string const& color)
{
  return !color.empty() && std::all_of(color.begin(), color.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
      || c == ' ' || c == '#' || c == '(' || c == ')' || c == ',' || c == '.' || c == '%' || c == '-';
  });
}

} // namespace text
