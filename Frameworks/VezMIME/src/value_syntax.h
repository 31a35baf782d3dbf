#pragma once
// What the text of a header value may form, so that text decoded from
// encoded words stays what it stood for. Decoded values keep their syntax (the
// store and the field parsers split them later), so a decoded "," or "@" in a
// display name would otherwise read as a separator or an address: reply-all
// would write to a recipient that the sender only wrote as a name.
#include <optional>
#include <string>
#include <string_view>

enum class value_syntax_t {
  text,       // unstructured (Subject and the like): decoded text as it is
  addresses,  // address lists: a decoded word stays one phrase, comment or quoted string
  parameters, // Content-Type, Content-Disposition: it stays one parameter value
};

// The syntax of a field by its lower-case name.
value_syntax_t value_syntax_of(std::string_view name);

// Follows a value as it is written, the way the program's readers of the
// field see it (address_list.h, header_parameters.h), and finds for decoded
// text the form that leaves their reading as it was. An address list is
// followed as its splitter reads it (quoted strings and comments that are
// never closed run to the end, elements end at the commas and semicolons it
// splits at) and, within an element, as the address reader sees angle
// brackets (nested, blind to quotes). A parameter list begins at its first
// ";" and knows quotes only around a value.
class value_syntax_tracker_t {
public:
  explicit value_syntax_tracker_t(value_syntax_t syntax);

  // Text of the value as it stands in the field, decoded text in the form
  // `protect` gave it and written text in the form `plain` gave it included.
  void written(std::string_view text);

  // Decoded text in a form that reads as one piece of what stands here: quoted
  // with escapes in a phrase, with escapes inside a quoted string or a
  // comment, as it is where nothing in it is syntax. At the start of an
  // unquoted parameter value it opens a quoted value that `plain` closes
  // where the value ends, so that text written right after the word stays
  // in the value. Nothing where no form would do (inside the angle brackets
  // of an address, which is never encoded, before a parameter list, in a
  // parameter name or within an unquoted value, and in a phrase where the
  // word is glued to the text before or after it, which quotes or blanks
  // would cut into other words): there the encoded words are kept as written, as
  // RFC 2047 has them in such places. `next` is the byte written after the
  // word once line breaks are unfolded, NUL at the end of the value.
  std::optional<std::string> protect(std::string_view decoded, char next);

  // Written (not decoded) text in the form it takes here: itself, unless a
  // quoted value that `protect` opened is still open.
  std::string plain(std::string_view text);

  // Whether a quoted parameter value that `protect` opened is still open.
  bool quote_owed() const { return _quote_owed; }

  // What closes the value at its end.
  std::string finish();

private:
  enum class place_t {
    // address lists
    phrase, quoted, comment,
    // parameter lists: before the first ";", a name, after "=" (blanks only
    // so far), an unquoted value, a quoted value, after a quoted value
    type, name, value_start, value, quoted_value, after_value,
  };

  void address_byte(char c);
  void end_element();
  void parameter_byte(char c);

  value_syntax_t _syntax;
  place_t _place;
  bool _escaped = false;       // a backslash took the next byte
  bool _quote_owed = false;    // a quoted parameter value we opened is open
  bool _token_ended = true;    // the byte written last ends a token of the address reader
  unsigned long _depth = 0;    // of nested comments

  // The element of an address list, as the splitter sees it.
  bool _address_seen = false;
  bool _angle_seen = false;
  bool _in_group = false;
  bool _element_started = false;
  // Angle brackets as the address reader sees them within the element. A
  // quote or parenthesis inside them is syntax to the splitter but not to the
  // address reader, whose reading of the element then differs to its end.
  unsigned long _angle_depth = 0;
  bool _readers_differ = false;
};
