// The query-language reader on arbitrary bytes: it must never read outside
// its text, every term's text must be a slice of the input, is_filter must
// agree with parse, and whatever it reads, written back out in a canonical
// form, must read again as the same tree.
#include "support/fuzz_support.h"

#include <query/query_parser.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace {

using namespace query_parser;
using fuzz::check;

// Declared ahead because sets and terms nest filters and unions, so the overloads below call each
// other recursively.
std::string write(parsed_filter_t const& filter);
std::string write(parsed_set_union_t const& set_union);

// A quote inside the text is doubled, with no backslash involved: it's becomes 'it''s'.
std::string single_quoted(std::string const& text)
{
  std::string out = "'";
  for(char c : text)
  {
    if(c == '\'')
      out += '\'';
    out += c;
  }
  return out + "'";
}

// Unlike the single-quoted form, this one escapes with a backslash, and so the backslash itself
// needs escaping too.
std::string double_quoted(std::string_view text)
{
  std::string out = "\"";
  for(char c : text)
  {
    if(c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

// Up to two leading hashes stay outside the quotes and the rest goes inside, so ###x is written as
// ##"#x". A component always yields at least a pair of quotes, which is why an empty out reliably
// marks the first one.
std::string write(field_path_t const& path)
{
  std::string out;
  for(std::string const& component : path)
  {
    check(!component.empty());
    size_t hashes = 0;
    while(hashes < 2 && hashes < component.size() && component[hashes] == '#')
      ++hashes;
    out += (out.empty() ? "" : ".") + component.substr(0, hashes) + double_quoted(std::string_view(component).substr(hashes));
  }
  return out;
}

// No options give no brackets at all. The options text goes in raw, without quoting or escaping.
std::string write_options(std::string const& options)
{
  return options.empty() ? std::string() : "[" + options + "] ";
}

// The nesting of the lists mirrors precedence: "or" outermost, then "xor", with "and" binding
// tightest. Lists {{{a, b}, {c}}, {{d}}} give "a and b xor c or d". No parentheses are added here;
// operands that are groups bring their own.
template <typename Operand, typename Write>
std::string write_lists(parsed_lists_t<Operand> const& lists, Write write_operand)
{
  std::string out;
  for(size_t i = 0; i < lists.size(); ++i)
  {
    out += i ? " or " : "";
    for(size_t j = 0; j < lists[i].size(); ++j)
    {
      out += j ? " xor " : "";
      for(size_t k = 0; k < lists[i][j].size(); ++k)
        out += (k ? " and " : "") + write_operand(lists[i][j][k]);
    }
  }
  return out;
}

std::string write(parsed_set_with_actions_t const& set)
{
  std::string out = set.negated ? "!" : "";
  if(auto const* name = std::get_if<std::string>(&set.set))
  {
    check(!name->empty());
    out += "$" + single_quoted(*name);
  }
  else
  {
    out += "(" + write(*std::get<indirect_t<parsed_set_union_t>>(set.set)) + ")";
  }
  // Actions are appended in stored order, since each one follows the result of those before it in
  // the text.
  for(parsed_action_t const& action : set.actions)
  {
    if(auto const* filter = std::get_if<indirect_t<parsed_filter_t>>(&action))
      out += ".filter(" + write(**filter) + ")";
    else
      out += ".reduce(" + std::to_string(std::get<parsed_reduce_t>(action).count) + ")";
  }
  return out;
}

std::string write(parsed_term_t const& term)
{
  // One overload per kind of term; std::visit does not compile if a kind is left without one.
  struct visitor_t {
    std::string operator()(parsed_exists_term_t const& t) const
    {
      return write(t.field_path) + (t.negated ? " !exists" : " exists") + (t.options.empty() ? "" : "[" + t.options + "]");
    }
    std::string operator()(parsed_comparison_term_t const& t) const
    {
      return write(t.field_path) + " " + t.op + write_options(t.options) + " " + single_quoted(t.value);
    }
    std::string operator()(parsed_set_comparison_term_t const& t) const
    {
      return write(t.field_path) + " " + t.op + write_options(t.options) + " " + write(t.other_set.set) + "."
        + write(t.other_set.field_path);
    }
    std::string operator()(parsed_date_comparison_term_t const& t) const
    {
      // The count stays bare while the unit is quoted, as in "date" < 3 'days' ago.
      return write(t.field_path) + " " + t.op + write_options(t.options) + " " + std::to_string(t.count) + " "
        + single_quoted(t.unit) + " ago";
    }
    std::string operator()(parsed_group_term_t const& t) const { return "(" + write(*t.filter) + ")"; }
  };
  return std::visit(visitor_t(), term);
}

std::string write(parsed_set_operand_t const& operand)
{
  // A group set reads back as a set with a nested union and no actions.
  if(auto const* group = std::get_if<parsed_group_set_t>(&operand))
    return std::string(group->negated ? "!" : "") + "(" + write(*group->set_union) + ")";
  return write(std::get<parsed_set_with_actions_t>(operand));
}

std::string write(parsed_filter_t const& filter)
{
  // The lambda is needed because write is overloaded and its bare name could not be deduced as the
  // template's argument.
  return write_lists(filter.alternatives, [](parsed_term_t const& term) { return write(term); });
}

std::string write(parsed_set_union_t const& set_union)
{
  return write_lists(set_union.alternatives, [](parsed_set_operand_t const& operand) { return write(operand); });
}

std::string write(parsed_query_t const& query)
{
  if(auto const* filter = std::get_if<parsed_filter_t>(&query))
    return write(*filter);
  return write(std::get<parsed_set_union_t>(query));
}

// Descends through groups of any depth and checks the terms that are not groups.
void check_texts(parsed_filter_t const& filter, std::string_view input)
{
  for(auto const& xors : filter.alternatives)
  {
    for(auto const& ands : xors)
    {
      for(parsed_term_t const& term : ands)
      {
        std::visit([&](auto const& t) {
          if constexpr(std::is_same_v<std::decay_t<decltype(t)>, parsed_group_term_t>)
            check_texts(*t.filter, input);
          else
            check(!t.text.empty() && input.find(t.text) != std::string_view::npos);
        }, term);
      }
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  std::string_view const input(reinterpret_cast<char const*>(data), size);
  parsed_query_t query;
  bool const parsed = parse(input, query);
  // is_filter has to answer false both for text that does not parse and for text that parses as a
  // set union.
  check(is_filter(input) == (parsed && std::holds_alternative<parsed_filter_t>(query)));
  if(!parsed)
    return 0;
  if(auto const* filter = std::get_if<parsed_filter_t>(&query))
    check_texts(*filter, input);

  std::string const written = write(query);
  parsed_query_t again;
  check(parse(written, again));
  // The written text does not record which alternative the query held, so that is compared on its
  // own.
  check(query.index() == again.index());
  // Texts are compared instead of trees, as a group set comes back as a different type that writes
  // the same.
  check(write(again) == written);

  // Nested nodes sit behind indirect_t, so writing a copy walks whatever copying made of them.
  parsed_query_t const copy = query;
  check(write(copy) == written);
  return 0;
}
