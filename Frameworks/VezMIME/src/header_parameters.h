#pragma once
// Parameter lists of header bodies (such as "attachment; filename=a.txt"):
// splitting them, the value of one named parameter, and the rewriting of
// extended parameters (charset, language, percent-encoded sections) into
// plain UTF-8 ones.
//
// Percent-decoding of extended parameters uses Boost.URL 1.81
// (make_pct_string_view), only inside header_parameters.cc. Debian 12 ships
// Boost.URL only with Boost 1.81 (libboost1.81-dev, libboost-url1.81-dev), which
// cannot be installed beside the default libboost-dev 1.74: every Boost user
// takes 1.81.
#include <VezMIME/header_match.h>

#include <string>

namespace header {

// One parameter "name=value" after a ";" (the value with its quotes), the
// cursor left at the next ";". Strict: text that does not start with ";"
// (after blanks) yields an empty match.
match_t parameter_split_function(char const*& cursor, char const* end);

// The same scan. `is_continuation` (optional) tells whether the parameter is
// one section of a value given in pieces (name*0=, name*1*= ...). Lenient
// scans warn about a missing ";" and go on. When nothing is found the cursor
// is at the end or at the start of the text that could not be read.
match_t split_parameter(char const*& cursor, char const* end, bool* is_continuation, bool lenient);

// Rewrites the parameters of a whole header body in place: sections are
// joined and extended values decoded into plain quoted UTF-8 values. A body
// without "*" or without ";" stays as it is.
void decode_parameters(std::string& body);

// A value function that, given one "name=value" text, yields its value when
// the name is `name` (lower case) and nothing otherwise.
value_function_t create_parameter_value_function(std::string const& name);

} // namespace header
