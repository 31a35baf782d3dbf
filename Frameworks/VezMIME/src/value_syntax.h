#pragma once
// What the text of a header value may form, so that text decoded from
// encoded words stays what it stood for. Decoded values keep their syntax (the
// store and the field parsers split them later), so a decoded "," or "@" in a
// display name would otherwise read as a separator or an address: reply-all
// would write to a recipient that the sender only wrote as a name.
#include <string>
#include <string_view>

enum class value_syntax_t {
  text,       // unstructured (Subject and the like): decoded text as it is
  addresses,  // address lists: a decoded word stays one phrase, comment or quoted string
  parameters, // Content-Type, Content-Disposition: it stays one parameter value
};

// The syntax of a field by its lower-case name.
value_syntax_t value_syntax_of(std::string_view name);

// Follows the syntax of a value as it is written, and makes decoded text safe
// where it is inserted. Only the written (not decoded) text moves the state.
class value_syntax_tracker_t {
public:
  explicit value_syntax_tracker_t(value_syntax_t syntax) : _syntax(syntax) { }

  value_syntax_t syntax() const { return _syntax; }

  // Text of the value as it stands in the field.
  void written(std::string_view text);

  // Inside angle brackets an encoded word is no encoded word (an address is
  // never encoded) and stays as written.
  bool keeps_encoded_words() const;

  // Decoded text in the form that keeps the state where it is: quoted with
  // escapes in a phrase or parameter value that it would otherwise break
  // apart, with escapes inside a quoted string or a comment.
  std::string protect(std::string_view decoded);

private:
  value_syntax_t _syntax;
  bool _quoted = false;
  bool _escaped = false; // a backslash in a quoted string or comment takes the next byte
  unsigned long _comment_depth = 0;
  bool _in_angle = false;
};
