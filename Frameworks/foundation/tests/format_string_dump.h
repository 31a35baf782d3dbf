/*
 * Renders a parsed tree as one line: the list overload joins its nodes with spaces, and the node
 * overload picks a notation by variant type and calls the list overload for nested lists. Literal
 * text goes through quote, so control and non-ASCII bytes show up as escapes.
 */
#pragma once
// A compact, readable rendering of a format-string tree, so that parser tests can
// state the expected tree as one line of text.
#include <foundation/format_string_parser.h>

#include <cstdio>
#include <string>

namespace ks::test {

// Declared early because the two overloads call each other.
inline std::string dump(parser::nodes_t const& nodes);

inline std::string quote(std::string const& text)
{
  std::string res = "\"";
  // The unsigned type makes bytes from 0x80 up compare as large values, so 0xE9 prints as \xE9 and
  // not as a sign-extended number.
  for(unsigned char ch : text)
  {
    if(ch == '"' || ch == '\\')
      res += std::string("\\") + char(ch);
    else if(ch == '\n')
      res += "\\n";
    else if(ch == '\t')
      res += "\\t";
    else if(ch == '\r')
      res += "\\r";
    else if(ch < 0x20 || ch >= 0x7F)
    {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02X", ch);
      res += buf;
    }
    else
      res += char(ch);
  }
  return res + "\"";
}

inline std::string dump(parser::node_t const& node)
{
  using namespace parser;
  if(auto const* n = std::get_if<text_t>(&node))
    return quote(n->text);
  if(auto const* n = std::get_if<variable_t>(&node))
    return "$(" + n->name + ")";
  if(auto const* n = std::get_if<variable_transform_t>(&node))
  {
    char opts[16];
    std::snprintf(opts, sizeof(opts), "0x%02X", unsigned(n->options));
    return "sub(" + n->name + ",[" + dump(n->pattern) + "],[" + dump(n->format) + "]," + opts + ")";
  }
  if(auto const* n = std::get_if<variable_fallback_t>(&node))
    return "fb(" + n->name + ",[" + dump(n->fallback) + "])";
  if(auto const* n = std::get_if<variable_condition_t>(&node))
    return "if(" + n->name + ",[" + dump(n->if_set) + "],[" + dump(n->if_not_set) + "])";
  if(auto const* n = std::get_if<variable_change_t>(&node))
  {
    char bits[16];
    std::snprintf(bits, sizeof(bits), "0x%03X", unsigned(n->change));
    return "chg(" + n->name + "," + bits + ")";
  }
  // By now only a case change is left; std::get throws for any other alternative.
  auto const& c = std::get<case_change_t>(node);
  static char const* const names[] = { "E", "u", "l", "U", "L" };
  return std::string("\\") + (c.type <= 4 ? names[c.type] : "?");
}

inline std::string dump(parser::nodes_t const& nodes)
{
  std::string res;
  for(auto const& node : nodes)
  {
    // Works as a first-node check because the dump of a node is at least one character long.
    if(!res.empty())
      res += ' ';
    res += dump(node);
  }
  return res;
}

} // namespace ks::test
