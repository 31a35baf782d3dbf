#pragma once
// KsMailboxChildren: the children of a mailbox node, in order; what the
// tree hands out as a node's submailboxes. A vector whose first slots may
// be empty: taking out the first child empties its slot rather than moving
// every child after it up, and a child put first takes an empty slot. A
// server's list that took away a level of tens of thousands reports them
// one at a time in the order of their names, so each went from the front,
// which took time with the square of their number. The empty slots go
// once they outnumber the children.
//
// Owned by its node. Main thread only, as the tree.
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

class KsMailbox;

class KsMailboxChildren {
public:
  using value_type = std::shared_ptr<KsMailbox>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  KsMailboxChildren& operator=(std::vector<value_type> nodes)
  {
    _nodes = std::move(nodes);
    _empty = 0;
    return *this;
  }
  // A copy of the children.
  operator std::vector<value_type>() const { return std::vector<value_type>(begin(), end()); }

  iterator begin() { return _nodes.begin() + static_cast<std::ptrdiff_t>(_empty); }
  iterator end() { return _nodes.end(); }
  const_iterator begin() const { return _nodes.begin() + static_cast<std::ptrdiff_t>(_empty); }
  const_iterator end() const { return _nodes.end(); }
  size_t size() const { return _nodes.size() - _empty; }
  bool empty() const { return size() == 0; }
  value_type& operator[](size_t index) { return _nodes[_empty + index]; }
  value_type const& operator[](size_t index) const { return _nodes[_empty + index]; }
  value_type& front() { return _nodes[_empty]; }
  value_type const& front() const { return _nodes[_empty]; }
  value_type const& back() const { return _nodes.back(); }

  iterator insert(const_iterator at, value_type node)
  {
    if(_empty > 0 && at == const_iterator(begin())) {
      _nodes[--_empty] = std::move(node);
      return begin();
    }
    return _nodes.insert(at, std::move(node));
  }
  iterator erase(const_iterator at)
  {
    if(at != const_iterator(begin()))
      return _nodes.erase(at);
    _nodes[_empty++].reset();
    if(_empty > size())
      dropEmptySlots();
    return begin();
  }
  iterator erase(const_iterator first, const_iterator last) { return _nodes.erase(first, last); }
  void clear()
  {
    _nodes.clear();
    _empty = 0;
  }

private:
  void dropEmptySlots()
  {
    _nodes.erase(_nodes.begin(), _nodes.begin() + static_cast<std::ptrdiff_t>(_empty));
    _empty = 0;
  }

  std::vector<value_type> _nodes;
  size_t _empty = 0; // the first slots, which hold no child
};
