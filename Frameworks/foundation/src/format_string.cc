#include "format_string.h"

namespace format_string {

format_string_t::format_string_t(std::string const& text, std::string const& stop_chars)
{
  init(text, stop_chars);
}

format_string_t::format_string_t(char const* text, std::string const& stop_chars)
{
  init(text ? std::string_view(text) : std::string_view(), stop_chars);
}

void format_string_t::init(std::string_view text, std::string_view stop_chars)
{
  size_t consumed = 0;
  _nodes = std::make_shared<parser::nodes_t const>(parser::parse_format_string(text, stop_chars, &consumed));
  _length = consumed;
}

namespace {

void collect_variables(parser::nodes_t const& nodes, std::set<std::string>& names)
{
  for(auto const& node : nodes)
  {
    if(auto const* v = std::get_if<parser::variable_t>(&node))
    {
      names.insert(v->name);
    }
    else if(auto const* v = std::get_if<parser::variable_transform_t>(&node))
    {
      names.insert(v->name);
    }
    else if(auto const* v = std::get_if<parser::variable_change_t>(&node))
    {
      names.insert(v->name);
    }
    else if(auto const* v = std::get_if<parser::variable_fallback_t>(&node))
    {
      names.insert(v->name);
      collect_variables(v->fallback, names);
    }
    else if(auto const* v = std::get_if<parser::variable_condition_t>(&node))
    {
      names.insert(v->name);
      collect_variables(v->if_set, names);
      collect_variables(v->if_not_set, names);
    }
  }
}

} // namespace

std::set<std::string> get_variables(format_string_t const& format)
{
  std::set<std::string> names;
  collect_variables(format.nodes(), names);
  return names;
}

} // namespace format_string
