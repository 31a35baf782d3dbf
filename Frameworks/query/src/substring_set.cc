/*
 * Builds a trie of the needles, links its nodes, and then scans a text through it once without
 * changing it. Nodes name each other by index into _nodes, where 0 is the root and also means that
 * there is no such child. Every add must come before build, because build derives the failure
 * links from the finished trie.
 */
#include "substring_set.h"

#include <foundation/text.h>

#include <algorithm>
#include <deque>

namespace query {

int32_t substring_set_t::child(int32_t node, uint8_t byte) const
{
  if(node == 0)
    return _root[byte];
  auto const& edges = _nodes[size_t(node)].edges;
  auto const it = std::lower_bound(edges.begin(), edges.end(), byte, [](auto const& edge, uint8_t b) { return edge.first < b; });
  return it != edges.end() && it->first == byte ? it->second : 0;
}

void substring_set_t::add(std::string const& needle)
{
  if(needle.empty())
  {
    _empty_needle = true;
    return;
  }
  int32_t node = 0;
  for(char c : needle)
  {
    uint8_t const byte = uint8_t(c);
    int32_t next = child(node, byte);
    if(next == 0)
    {
      next = int32_t(_nodes.size());
      _nodes.emplace_back();
      if(node == 0)
      {
        _root[byte] = next;
      }
      else
      {
        // Looked up only after emplace_back, which may move the nodes and leave an earlier
        // reference dangling.
        auto& edges = _nodes[size_t(node)].edges;
        auto const at = std::lower_bound(edges.begin(), edges.end(), byte, [](auto const& edge, uint8_t b) { return edge.first < b; });
        edges.insert(at, { byte, next });
      }
    }
    node = next;
  }
  _nodes[size_t(node)].terminal = true;
}

void substring_set_t::build()
{
  // Breadth first: a node's failure link (its longest proper suffix that is
  // a prefix of some needle) is known before its children need it.
  std::deque<int32_t> queue;
  for(int32_t next : _root)
  {
    if(next != 0)
      queue.push_back(next); // their failure link is the root
  }
  while(!queue.empty())
  {
    int32_t const node = queue.front();
    queue.pop_front();
    for(auto const& [byte, next] : _nodes[size_t(node)].edges)
    {
      int32_t fail = _nodes[size_t(node)].fail;
      while(fail != 0 && child(fail, byte) == 0)
        fail = _nodes[size_t(fail)].fail;
      int32_t const target = child(fail, byte);
      _nodes[size_t(next)].fail = target;
      // A needle may end inside a longer one: with "abcd" and "bc", the node for "abc" links to
      // "bc" and becomes terminal, so "abcx" matches.
      _nodes[size_t(next)].terminal = _nodes[size_t(next)].terminal || _nodes[size_t(target)].terminal;
      queue.push_back(next);
    }
  }
}

bool substring_set_t::found_in(std::string_view text, bool fold_case) const
{
  if(_empty_needle)
    return true;
  int32_t node = 0;
  for(char c : text)
  {
    uint8_t const byte = uint8_t(fold_case ? text::ascii_lower(c) : c);
    int32_t next = child(node, byte);
    // With the needles "abc" and "bd" and the text "abd", the node for "ab" has no 'd', so the
    // walk falls back to "b" and reaches "bd" without rereading the text.
    while(next == 0 && node != 0)
    {
      node = _nodes[size_t(node)].fail;
      next = child(node, byte);
    }
    node = next;
    if(_nodes[size_t(node)].terminal)
      return true;
  }
  return false;
}

} // namespace query
