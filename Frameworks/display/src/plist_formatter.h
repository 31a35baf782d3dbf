#pragma once
// The header display formatter: a formatting dictionary (a property list)
// plus a values source become attributed text (attr_string.h). It is the one
// formatter behind the headers block of the viewer (as HTML), the message
// list's cells (as a run list), window titles, exported file names and
// attribution lines (as plain text).
//
// A formatting dictionary describes one element: where its value comes from
// (`formatString`, `maximumValue`, `string`/`oldString`, `children`, or
// `children` repeated per value of `sharedPrefix` with a `limitString`), when
// it is left out (`defaultsVariableEnabled`, `onlyIfCollapsed`,
// `skipWhenPrinting`, `matchQuery`, `ifExists`), what surrounds it
// (`prefixString`, `prefix`, `suffixString`, `suffix`, `separatorString`,
// `separator`, `placeholderString`) and its attributes (`singleClick`,
// `doubleClick`, `toolTip`, `isAddress`, `copyValues`, `relatedSearches`,
// `fontStyle`, `color`, `selectedColor`). Keys of the wrong type count as
// absent; prefixes and suffixes belong to a non-empty value only.
//
// Values inserted by a format string enter the text as they are unless the
// element sets `escapeHTML`: a dictionary meant for HTML output sets it on
// every format string (the shipped "headersList.plist" does). Texts that
// become attribute values (tool tips, click searches, value lists) are
// encoded by the renderer where it writes them (attribute escaping, Base64),
// so they hold the values themselves and `escapeHTML` is not applied there. The colour
// "foregroundColor" comes only from the values source's attribute map (the
// store's grey for inherited values), never from a header value.
//
// `limitString` is a printf-style text with one unsigned integer conversion;
// only that conversion and "%%" are interpreted, so a layout file cannot make
// the formatter read arguments that are not there.
//
// Formatters are used on the main thread only.
#include <display/attr_string.h>

#include <foundation/plist.h>

#include <map>
#include <memory>
#include <string>

class header_format_string_t;
class values_data_source_t;

class plist_formatter_t {
public:
  // Parses an old-style, XML or binary property list; an empty text or one
  // that is not a dictionary makes every expansion "<failed to create formatter>".
  explicit plist_formatter_t(std::string const& text);
  explicit plist_formatter_t(plist::dictionary_t description);
  ~plist_formatter_t();

  // The run list of the interface.
  text::run_list_t expand(values_data_source_t& source);
  // The HTML fragment: spans, and "kstn-internal://query?data=" links.
  std::string expand_html(values_data_source_t& source);
  // The attributed text of the whole description; its text alone is the plain form.
  text::attr2_string_t internal_expand(values_data_source_t& source);

  // One element, and the click searches and value lists inside elements.
  text::attr2_string_t expand(plist::dictionary_t const& element, values_data_source_t& source);
  plist::dictionary_t expand_search_dict(plist::dictionary_t const& search, values_data_source_t& source);
  plist::array_t expand_values(plist::array_t const& values, values_data_source_t& source);

  // Leaves out elements marked `skipWhenPrinting`; set by the caller.
  bool printing = false;

private:
  std::string plain_text(plist::dictionary_t const& element, values_data_source_t& source);
  // The plain text of an element that becomes an attribute value: the
  // renderer encodes those itself, so `escapeHTML` does not apply inside.
  std::string attribute_text(plist::dictionary_t const& element, values_data_source_t& source);
  void expand_children(plist::dictionary_t const& element, values_data_source_t& source, text::attr2_string_t& value);
  void expand_own_value(plist::dictionary_t const& element, values_data_source_t& source, text::attr2_string_t& value);
  void attach_attributes(plist::dictionary_t const& element, values_data_source_t& source, text::attr2_string_t& value);
  header_format_string_t const& compiled_format(plist::dictionary_t const& element, std::string const& format);

  plist::any_t _description;
  int _attribute_depth = 0;
  std::map<std::string, std::shared_ptr<header_format_string_t const>> _compiled;
};

// `format` with its first unsigned integer conversion ("%llu", "%lu", "%u",
// "%d", with flags and width) replaced by `n` and "%%" by "%"; every other
// "%" is kept as text.
std::string format_limit_string(std::string const& format, uint64_t n);
