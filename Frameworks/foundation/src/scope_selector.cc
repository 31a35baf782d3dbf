// Parsing and ranked matching of scope selectors.
#include "scope.h"

#include <algorithm>
#include <cmath>

namespace scope {

namespace {

// Selectors written by people nest a handful of groups at most; the limit only
// keeps hostile text from exhausting the stack while parsing, matching or
// freeing the tree. A "(" past it is read as if its ")" were missing.
size_t const max_group_depth = 128;

bool is_part_start(char c)
{
  unsigned char const u = c;
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '*' || u >= 0x80;
}

bool is_part_char(char c)
{
  return is_part_start(c) || c == '+' || c == '-' || c == '_';
}

struct parser_t
{
  parser_t(char const* first, char const* last) : it(first), last(last) {}

  char peek(size_t offset = 0) const
  {
    return offset < size_t(last - it) ? it[offset] : '\0';
  }

  void skip_whitespace()
  {
    while(it != last && (*it == ' ' || *it == '\t'))
      ++it;
  }

  // Parts separated by "."; a "." without a part after it still belongs to the list.
  bool atom_list(std::string& out)
  {
    char const* start = it;
    if(!is_part_start(peek()))
      return false;
    while(true)
    {
      while(it != last && is_part_char(*it))
        ++it;
      if(peek() != '.')
        break;
      ++it;
      if(!is_part_start(peek()))
        break;
    }
    out.assign(start, it);
    return true;
  }

  types::any_ptr path()
  {
    auto res = std::make_shared<types::path_t>();
    if(peek() == '^')
    {
      res->anchored_start = true;
      ++it;
    }

    while(true)
    {
      char const* element_start = it;
      skip_whitespace();
      bool child = false;
      if(peek() == '>')
      {
        child = true;
        ++it;
        skip_whitespace();
      }
      std::string pattern;
      if(!atom_list(pattern))
      {
        it = element_start;
        break;
      }
      res->elements.push_back({ std::move(pattern), child });
    }

    char const* before_anchor = it;
    skip_whitespace();
    if(peek() == '$')
    {
      res->anchored_end = true;
      ++it;
    }
    else
    {
      it = before_anchor;
    }
    return res;
  }

  types::any_ptr group()
  {
    if(peek() != '(' || depth >= max_group_depth)
      return nullptr;

    char const* start = it;
    ++it;
    auto res = std::make_shared<types::group_t>();
    ++depth;
    selector(res->inner);
    --depth;
    skip_whitespace();
    if(peek() != ')')
    {
      it = start;
      return nullptr;
    }
    ++it;
    return res;
  }

  types::any_ptr group_or_path()
  {
    if(auto res = group())
      return res;
    return path();
  }

  types::any_ptr filter()
  {
    char const side = peek();
    if((side != 'L' && side != 'R' && side != 'B') || peek(1) != ':')
      return nullptr;
    it += 2;
    skip_whitespace();
    auto res = std::make_shared<types::filter_t>();
    res->side = side;
    res->operand = group_or_path();
    return res;
  }

  types::expression_t expression(char op)
  {
    types::expression_t res;
    res.op = op;
    skip_whitespace();
    if(peek() == '-')
    {
      res.negated = true;
      ++it;
      skip_whitespace();
    }
    res.operand = filter();
    if(!res.operand)
      res.operand = group_or_path();
    return res;
  }

  types::composite_t composite()
  {
    types::composite_t res;
    res.expressions.push_back(expression(0));
    while(true)
    {
      char const* before = it;
      skip_whitespace();
      char const op = peek();
      if(op != '&' && op != '|' && op != '-')
      {
        it = before;
        break;
      }
      ++it;
      res.expressions.push_back(expression(op));
    }
    return res;
  }

  void selector(types::selector_t& out)
  {
    skip_whitespace();
    out.composites.push_back(composite());
    while(true)
    {
      char const* before = it;
      skip_whitespace();
      if(peek() != ',')
      {
        it = before;
        break;
      }
      ++it;
      out.composites.push_back(composite());
    }
  }

  char const* it;
  char const* last;
  size_t depth = 0;
};

size_t atoms_in_pattern(std::string const& pattern)
{
  return std::count(pattern.begin(), pattern.end(), '.') + 1;
}

// Sum of 2^(j - total) for j in [0, atoms): more atoms and nodes further
// inward rank higher.
double element_rank(size_t atoms, size_t total)
{
  double res = 0;
  for(size_t j = 0; j < atoms; ++j)
  {
    long const exponent = std::clamp<long>(long(j) - long(std::min<size_t>(total, 1L << 20)), -2000, 2000);
    res += std::ldexp(1.0, int(exponent));
  }
  return res;
}

} // namespace

namespace types {

bool atom_matches(std::string const& pattern, std::string const& name)
{
  size_t p = 0, n = 0;
  while(p < pattern.size())
  {
    if(pattern[p] == '*')
    {
      while(n < name.size() && name[n] != '.')
        ++n;
      ++p;
      continue;
    }
    if(n == name.size() || pattern[p] != name[n])
      return false;
    ++p;
    ++n;
  }
  return n == name.size() || name[n] == '.';
}

bool path_t::does_match(::scope::scope_t const&, ::scope::scope_t const& right, double* rank) const
{
  using node_t = ::scope::scope_t::node_t;

  // A chain is a run of elements joined by ">" that must sit on consecutive
  // nodes; when it breaks, the walk resumes just outside the node where it began.
  struct chain_t
  {
    bool open = false;
    size_t unmatched = 0; // number of unmatched elements to return to
    double rank = 0;
    node_t const* node = nullptr; // none for the chain that "$" opens
  } chain;

  node_t const* node = right.innermost();
  size_t unmatched = elements.size();
  size_t total = 0;
  double score = 0;

  if(anchored_end)
  {
    while(node && node->is_auxiliary_scope())
    {
      total += node->number_of_atoms();
      node = node->parent;
    }
    chain.open = true;
  }

  while(unmatched > 0 && node)
  {
    total += node->number_of_atoms();
    scope_t const& element = elements[unmatched - 1];

    bool matched;
    if(anchored_start && unmatched == 1 && node->parent)
      matched = false;
    else
      matched = atom_matches(element.pattern, node->name);

    if(matched)
    {
      if(!element.child_of_previous)
        chain.open = false;
      else if(!chain.open)
        chain = { true, unmatched, score, node };

      if(rank)
        score += element_rank(atoms_in_pattern(element.pattern), total);
      --unmatched;
      node = node->parent;
    }
    else if(!chain.open)
    {
      node = node->parent;
    }
    else if(chain.node)
    {
      score = chain.rank;
      unmatched = chain.unmatched;
      node = chain.node->parent;
      chain.open = false;
    }
    else
    {
      return false;
    }
  }

  if(unmatched != 0)
    return false;
  if(rank)
    *rank = score;
  return true;
}

std::string path_t::to_s() const
{
  std::string res = anchored_start ? "^ " : "";
  for(size_t i = 0; i < elements.size(); ++i)
  {
    if(i)
      res += ' ';
    if(elements[i].child_of_previous)
      res += "> ";
    res += elements[i].pattern;
  }
  if(anchored_end)
    res += " $";
  return res;
}

bool composite_t::does_match(::scope::scope_t const& left, ::scope::scope_t const& right, double* rank) const
{
  bool res = false;
  double best = 0;
  for(size_t i = 0; i < expressions.size(); ++i)
  {
    expression_t const& expression = expressions[i];
    char const op = i == 0 ? 0 : expression.op;
    bool const is_or = op != '&' && op != '-';

    // Without a rank, skip operands that cannot change the result.
    if(!rank && i != 0 && is_or == res)
      continue;

    double operand_rank = 0;
    bool const matched = expression.operand && expression.operand->does_match(left, right, rank ? &operand_rank : nullptr);
    if(matched)
      best = std::max(best, operand_rank);

    bool const value = matched != expression.negated;
    switch(op)
    {
      case 0:   res = value;          break;
      case '&': res = res && value;   break;
      case '-': res = res && !value;  break;
      default:  res = res || value;   break;
    }
  }

  if(res && rank)
    *rank = best;
  return res;
}

std::string composite_t::to_s() const
{
  std::string res;
  for(size_t i = 0; i < expressions.size(); ++i)
  {
    expression_t const& expression = expressions[i];
    if(i)
      res += ' ';
    if(expression.op)
      res += std::string(1, expression.op) + ' ';
    if(expression.negated)
      res += '-';
    res += expression.operand ? expression.operand->to_s() : "(null)";
  }
  return res;
}

bool selector_t::does_match(::scope::scope_t const& left, ::scope::scope_t const& right, double* rank) const
{
  bool res = false;
  double best = 0;
  for(composite_t const& composite : composites)
  {
    double composite_rank = 0;
    if(composite.does_match(left, right, rank ? &composite_rank : nullptr))
    {
      if(!rank)
        return true;
      res = true;
      best = std::max(best, composite_rank);
    }
  }
  if(res && rank)
    *rank = best;
  return res;
}

std::string selector_t::to_s() const
{
  std::string res;
  for(size_t i = 0; i < composites.size(); ++i)
  {
    if(i)
      res += ", ";
    res += composites[i].to_s();
  }
  return res;
}

bool group_t::does_match(::scope::scope_t const& left, ::scope::scope_t const& right, double* rank) const
{
  return inner.does_match(left, right, rank);
}

std::string group_t::to_s() const
{
  return "(" + inner.to_s() + ")";
}

bool filter_t::does_match(::scope::scope_t const& left, ::scope::scope_t const& right, double* rank) const
{
  if(!operand)
    return false;

  switch(side)
  {
    case 'L': return operand->does_match(left, left, rank);
    case 'R': return operand->does_match(right, right, rank);
  }

  double left_rank = 0, right_rank = 0;
  if(!operand->does_match(left, left, rank ? &left_rank : nullptr))
    return false;
  if(!operand->does_match(right, right, rank ? &right_rank : nullptr))
    return false;
  if(rank)
    *rank = std::max(left_rank, right_rank);
  return true;
}

std::string filter_t::to_s() const
{
  return std::string(1, side) + ":" + (operand ? operand->to_s() : "(null)");
}

std::string to_s(selector_t const& selector)
{
  return selector.to_s();
}

} // namespace types

namespace parse {

char const* selector(char const* first, char const* last, types::selector_t& out)
{
  parser_t parser(first, last);
  parser.selector(out);
  return parser.it;
}

} // namespace parse

selector_t::selector_t(char const* text)
{
  setup(text ? text : "");
}

selector_t::selector_t(std::string const& text)
{
  setup(text);
}

void selector_t::setup(std::string const& text)
{
  auto tree = std::make_shared<types::selector_t>();
  parse::selector(text.data(), text.data() + text.size(), *tree);
  selector = std::move(tree);
}

std::optional<double> selector_t::does_match(context_t const& context) const
{
  if(!selector)
    return 0.0;
  if(context.left == wildcard || context.right == wildcard)
    return 1.0;

  double rank = 0;
  if(selector->does_match(context.left, context.right, &rank))
    return rank;
  return std::nullopt;
}

std::string to_s(selector_t const& selector)
{
  auto const tree = selector.tree();
  return tree ? tree->to_s() : std::string();
}

} // namespace scope
