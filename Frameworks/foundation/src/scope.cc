#include "scope.h"

#include <algorithm>
#include <functional>

namespace scope {

scope_t const wildcard("x-any");

scope_t::node_t::node_t(std::string name, node_t const* parent)
  : name(std::move(name))
  , parent(parent)
  , hash(std::hash<std::string>{}(this->name) ^ (parent ? parent->hash : 0))
{
}

void scope_t::node_t::retain() const
{
  reference_count.fetch_add(1, std::memory_order_relaxed);
}

void scope_t::node_t::release() const
{
  // Walk outward instead of recursing: a scope may be arbitrarily deep.
  node_t const* node = this;
  while(node && node->reference_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
  {
    node_t const* parent = node->parent;
    delete node;
    node = parent;
  }
}

size_t scope_t::node_t::number_of_atoms() const
{
  return std::count(name.begin(), name.end(), '.') + 1;
}

bool scope_t::node_t::is_auxiliary_scope() const
{
  return name.starts_with("attr.") || name.starts_with("dyn.");
}

scope_t::scope_t(char const* text)
{
  setup(text ? text : "");
}

scope_t::scope_t(std::string const& text)
{
  setup(text);
}

scope_t::scope_t(scope_t const& rhs) : node(rhs.node)
{
  if(node)
    node->retain();
}

scope_t::scope_t(scope_t&& rhs) noexcept : node(rhs.node)
{
  rhs.node = nullptr;
}

scope_t& scope_t::operator=(scope_t const& rhs)
{
  if(node != rhs.node)
  {
    if(rhs.node)
      rhs.node->retain();
    if(node)
      node->release();
    node = rhs.node;
  }
  return *this;
}

scope_t& scope_t::operator=(scope_t&& rhs) noexcept
{
  if(this != &rhs)
  {
    if(node)
      node->release();
    node = rhs.node;
    rhs.node = nullptr;
  }
  return *this;
}

scope_t::~scope_t()
{
  if(node)
    node->release();
}

void scope_t::setup(std::string const& text)
{
  if(node)
    node->release();
  node = nullptr;

  std::string::size_type from = 0;
  while(from <= text.size())
  {
    std::string::size_type to = text.find(' ', from);
    if(to == std::string::npos)
      to = text.size();
    if(to != from)
      push_scope(text.substr(from, to - from));
    from = to + 1;
  }
}

void scope_t::push_scope(std::string const& name)
{
  // The new node takes over this scope's reference to its parent.
  node = new node_t(name, node);
}

scope_t::operator std::string() const
{
  std::vector<std::string const*> names;
  for(node_t const* n = node; n; n = n->parent)
    names.push_back(&n->name);

  std::string res;
  for(auto it = names.rbegin(); it != names.rend(); ++it)
  {
    if(it != names.rbegin())
      res += ' ';
    res += **it;
  }
  return res;
}

bool scope_t::operator==(scope_t const& rhs) const
{
  node_t const* lhs_node = node;
  node_t const* rhs_node = rhs.node;
  while(lhs_node && rhs_node && lhs_node != rhs_node)
  {
    // Equal chains have equal hashes, so a different hash settles it at once.
    if(lhs_node->hash != rhs_node->hash || lhs_node->name != rhs_node->name)
      return false;
    lhs_node = lhs_node->parent;
    rhs_node = rhs_node->parent;
  }
  return lhs_node == rhs_node;
}

bool scope_t::operator<(scope_t const& rhs) const
{
  node_t const* lhs_node = node;
  node_t const* rhs_node = rhs.node;
  while(lhs_node && rhs_node && lhs_node != rhs_node)
  {
    if(int const cmp = lhs_node->name.compare(rhs_node->name))
      return cmp < 0;
    lhs_node = lhs_node->parent;
    rhs_node = rhs_node->parent;
  }
  if(lhs_node == rhs_node)
    return false;
  return lhs_node == nullptr;
}

std::string to_s(scope_t const& scope)
{
  return std::string(scope);
}

std::string to_s(context_t const& context)
{
  if(context.left == context.right)
    return to_s(context.left);
  return to_s(context.left) + '\x1F' + to_s(context.right);
}

namespace {

std::vector<std::string const*> outermost_first(scope_t const& scope)
{
  std::vector<std::string const*> names;
  for(auto node = scope.innermost(); node; node = node->parent)
    names.push_back(&node->name);
  std::reverse(names.begin(), names.end());
  return names;
}

} // namespace

std::string xml_difference(scope_t const& from, scope_t const& to, std::string const& open, std::string const& close)
{
  auto const from_names = outermost_first(from);
  auto const to_names = outermost_first(to);

  size_t common = 0;
  while(common < from_names.size() && common < to_names.size() && *from_names[common] == *to_names[common])
    ++common;

  std::string res;
  for(size_t i = from_names.size(); i > common; --i)
    res += open + "/" + *from_names[i - 1] + close;
  for(size_t i = common; i < to_names.size(); ++i)
    res += open + *to_names[i] + close;
  return res;
}

} // namespace scope
