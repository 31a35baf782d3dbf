#pragma once
// A map from signed positions (byte offsets into a text) to values that
// follows edits of the text. Each entry stores its distance from the entry
// before it, so inserting or removing an entry touches at most the key of the
// entry after it, and `replace` moves every entry after an edit at once.
// Every positional operation is logarithmic in the number of entries.
//
// Ownership: the map owns its values. Thread: one thread at a time.
// Failure: none; look-ups that find nothing give end.
#include "basic_tree.h"

#include <cstdint>
#include <utility>
#include <vector>

template <typename T>
class indexed_map_t {
public:
  struct key_t {
    int64_t offset = 0; // from the entry before (from 0 for the first)
    uint64_t count = 0; // 1 per entry: a base's count is an ordinal

    key_t operator+(key_t const& rhs) const { return { offset + rhs.offset, count + rhs.count }; }
    key_t operator-(key_t const& rhs) const { return { offset - rhs.offset, count - rhs.count }; }
  };

  using tree_t = vez::basic_tree_t<key_t, T>;
  using value_type = std::pair<int64_t, T>;

  class iterator {
  public:
    iterator() = default;
    iterator(indexed_map_t const* map, typename tree_t::iterator it) : _map(map), _it(it) { update_value(); }

    iterator& operator++()
    {
      ++_it;
      update_value();
      return *this;
    }
    iterator& operator--()
    {
      --_it;
      update_value();
      return *this;
    }
    iterator operator++(int) { iterator old = *this; ++*this; return old; }
    iterator operator--(int) { iterator old = *this; --*this; return old; }

    // The absolute position and a copy of the value, refreshed on every move.
    value_type const& operator*() const { return _pair; }
    value_type const* operator->() const { return &_pair; }

    int64_t position() const { return _pair.first; }
    // The ordinal of the entry; the number of entries at end.
    uint64_t index() const { return _it.is_end() ? _map->size() : _it.base().count; }

    bool operator==(iterator const& rhs) const { return _it == rhs._it; }
    bool operator!=(iterator const& rhs) const { return _it != rhs._it; }

    typename tree_t::iterator const& base_iterator() const { return _it; }

  private:
    void update_value()
    {
      if(!_it.is_end())
        _pair = value_type(_it.base().offset + _it.key().offset, _it.value());
    }

    indexed_map_t const* _map = nullptr;
    typename tree_t::iterator _it;
    value_type _pair{};
  };

  static int comp_abs(int64_t position, key_t const& base, key_t const& key)
  {
    int64_t const absolute = base.offset + key.offset;
    return position < absolute ? -1 : (position == absolute ? 0 : 1);
  }

  size_t size() const { return _tree.size(); }
  bool empty() const { return _tree.empty(); }
  void clear() { _tree.clear(); }

  iterator begin() const { return iterator(this, _tree.begin()); }
  iterator end() const { return iterator(this, _tree.end()); }
  iterator find(int64_t position) const { return iterator(this, _tree.find(position, &comp_abs)); }
  iterator lower_bound(int64_t position) const { return iterator(this, _tree.lower_bound(position, &comp_abs)); }
  iterator upper_bound(int64_t position) const { return iterator(this, _tree.upper_bound(position, &comp_abs)); }

  iterator nth(uint64_t n) const
  {
    auto* node = _tree.root();
    key_t passed;
    typename tree_t::node_t* found = node->null_ptr();
    key_t found_base;
    while(!node->is_null())
    {
      if(passed.count + node->left->sum.count < n)
      {
        passed = passed + node->left->sum + node->key;
        node = node->right;
      }
      else
      {
        found = node;
        found_base = passed + node->left->sum;
        node = node->left;
      }
    }
    if(found->is_null() || found_base.count != n)
      return end();
    return iterator(this, typename tree_t::iterator(&_tree, found, found_base));
  }

  void set(int64_t position, T value)
  {
    // The first entry at or after the position: the entry to assign, or
    // (when it lies after) the one the new entry goes before.
    auto next = _tree.lower_bound(position, &comp_abs);
    if(!next.is_end() && comp_abs(position, next.base(), next.key()) == 0)
    {
      next.value() = std::move(value);
      return;
    }

    int64_t relative = position;
    auto previous = next;
    --previous;
    if(!previous.is_end())
      relative -= previous.base().offset + previous.key().offset;
    if(!next.is_end())
      _tree.set_key(next, { next.key().offset - relative, next.key().count });
    _tree.insert(next, { relative, 1 }, std::move(value));
  }

  void remove(int64_t position)
  {
    auto found = _tree.find(position, &comp_abs);
    if(found.is_end())
      return;
    auto follower = found;
    ++follower;
    if(!follower.is_end())
      _tree.set_key(follower, { follower.key().offset + found.key().offset, follower.key().count });
    _tree.erase(found);
  }

  void remove(iterator first, iterator last)
  {
    std::vector<int64_t> positions;
    for(; first != last; ++first)
      positions.push_back(first.position());
    for(auto it = positions.rbegin(); it != positions.rend(); ++it)
      remove(*it);
  }

  // The bytes from..to were replaced by `length` bytes. With `bind_right` an
  // entry at `to` moves with the text after it; without, an entry at `from`
  // stays where it is.
  void replace(int64_t from, int64_t to, uint64_t length, bool bind_right)
  {
    auto const edge = [&](int64_t position) { return bind_right ? lower_bound(position) : upper_bound(position); };

    auto t = edge(to);
    if(t != end())
      shift(t, int64_t(length));
    remove(edge(from), edge(to));
    t = edge(to);
    if(t != end())
      shift(t, from - to);
  }

  // Moves one entry and every entry after it by `delta`.
  void shift(iterator const& it, int64_t delta)
  {
    auto const& base = it.base_iterator();
    _tree.set_key(base, { base.key().offset + delta, base.key().count });
  }

  tree_t const& tree() const { return _tree; }

private:
  tree_t _tree;
};
