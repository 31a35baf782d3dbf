#pragma once
// Attributed text: UTF-8 text plus named attributes, each covering a byte
// range and carrying a property-list value. The header display formatter
// builds it (plist_formatter.h); it is rendered at the end either as an HTML
// fragment (the headers block of the viewer) or as a neutral run list for the
// interface's text widgets.
//
// Every attributed text starts with a root attribute (location 0, length 0,
// empty key, value false). Ranges nest: a range either contains a later one
// or ends before it starts. `add_attribute` puts an attribute covering the
// whole current text at the front of the list, and `+=` copies the other
// text's attributes (all but its root) to the end, shifted by this text's
// length; so a walk from the front meets every range before the ranges
// nested in it. Neighbours in the list with the same location and length form
// a group and are rendered on the same range. A rendered text got its
// attributes only by appending, so its first attribute is its root.
//
// The text is copied into HTML without escaping: values meant for HTML are
// escaped before they enter (the formatter's `escapeHTML`).
#include <foundation/plist.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace text {

struct attr_t {
  uint64_t location = 0;
  uint64_t length = 0;
  std::string key;
  plist::any_t value;
};

// One stretch of the run list: bytes [location, location + length) of the
// run list's text with all attributes that apply there.
struct run_t {
  size_t location = 0;
  size_t length = 0;
  plist::dictionary_t attributes;
  bool operator==(run_t const&) const = default;
};

// The interface's form: the text and contiguous runs that cover it; runs with
// equal attributes next to each other are joined.
struct run_list_t {
  std::string text;
  std::vector<run_t> runs;
};

class attr2_string_t : public std::string {
public:
  attr2_string_t();
  explicit attr2_string_t(std::string const& text);
  attr2_string_t(char const* text) : attr2_string_t(std::string(text)) { }

  // Empty text and the root attribute alone.
  void init();

  // Covers the whole current text.
  void add_attribute(std::string const& key, plist::any_t const& value);
  void set_foreground_color(std::string const& color) { add_attribute("foregroundColor", color); }

  using std::string::operator+=;
  attr2_string_t& operator+=(attr2_string_t const& rhs);

  std::vector<attr_t> const& attributes() const { return _attributes; }

  // The value of the first attribute with that key.
  std::optional<plist::any_t> dictionary_for_key(std::string const& key) const;

  // The whole text as HTML, from the root attribute.
  std::string create_html_string() const;
  // Renders the group at `position` into `out` and moves `position` past
  // everything it rendered.
  void create_html_substring(size_t& position, std::string& out) const;

  // The whole text as a run list. The root group sets only "color" and
  // "selectedColor"; a byte range that is not valid UTF-8 becomes
  // "<conversion failed>".
  run_list_t create_run_list() const;

private:
  struct application_t;
  void create_runs_substring(size_t& position, run_list_t& out, std::vector<application_t>& applied) const;
  // The range of the group led at `position`, and `position` moved past it.
  std::pair<size_t, size_t> take_group(size_t& position) const;

  std::vector<attr_t> _attributes;
};

// The text, followed by "{", the keys of the attributes of non-zero length in
// list order joined by ",", and "}" when there are any.
std::string to_s(attr2_string_t const& text);

// Appends bytes [location, location + length) of `text`: unchanged for HTML,
// converted for the run list ("<conversion failed>" when not valid UTF-8).
void extend_html_string(std::string& out, std::string const& text, size_t location, size_t length);
void extend_run_text(std::string& out, std::string const& text, size_t location, size_t length);

// Whether a colour text is safe to place in a style attribute: letters,
// digits, blanks and "#(),.%-" only.
bool is_plain_color_text(std::string const& color);

} // namespace text
