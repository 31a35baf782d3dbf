#pragma once
// An ordered, balanced binary tree (an AA tree) whose keys are relative: a
// node's key is measured from the nodes before it in order (a chunk's length,
// or the distance from the previous entry), and every node keeps the sum of
// the keys of its subtree. The sum of the keys before a node (its base) is
// gathered on the way down, so moving everything after a point costs one key
// change and the sums on one path to the root.
//
// Ownership: the tree owns its nodes; a node's value dies with its node.
// Thread: none of its own; one thread at a time per tree. The sentinel of an
// instantiation is built once (thread-safe static) and never written: no
// operation stores into it, so trees on different threads share it safely.
// Failure: none; `erase` of end does nothing.
// Clearing frees the nodes from a list, never by recursion.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vez {

template <typename K, typename V>
class basic_tree_t {
public:
  struct node_t {
    node_t* left;
    node_t* right;
    node_t* parent;
    uint64_t level;
    K key;
    K sum;
    V value;

    // The one shared node that stands for every missing child, the parent of
    // the root and the root of an empty tree.
    static node_t* null_ptr()
    {
      static node_t sentinel(sentinel_tag_t{});
      return &sentinel;
    }

    bool is_null() const { return level == 0; }

    node_t(K const& k, V v, node_t* nil)
      : left(nil), right(nil), parent(nil), level(1), key(k), sum(k), value(std::move(v))
    {
    }

  private:
    struct sentinel_tag_t {};
    explicit node_t(sentinel_tag_t) : left(this), right(this), parent(this), level(0), key(), sum(), value() {}
  };

  class iterator {
  public:
    iterator() = default;
    iterator(basic_tree_t const* tree, node_t* node, K base) : _tree(tree), _node(node), _base(base) {}

    node_t* node() const { return _node; }
    K const& base() const { return _base; }
    K const& key() const { return _node->key; }
    V& value() const { return _node->value; }
    bool is_end() const { return _node->is_null(); }

    iterator& operator++()
    {
      if(_node->is_null())
        return *this;
      _base = _base + _node->key;
      if(!_node->right->is_null())
      {
        _node = leftmost(_node->right);
      }
      else
      {
        node_t* n = _node;
        while(!n->parent->is_null() && n == n->parent->right)
          n = n->parent;
        _node = n->parent;
      }
      if(_node->is_null())
        _base = K();
      return *this;
    }

    iterator& operator--()
    {
      if(_node->is_null())
      {
        if(_tree->_root->is_null())
          return *this;
        _node = rightmost(_tree->_root);
        _base = base_of(_node);
        return *this;
      }
      if(!_node->left->is_null())
      {
        _node = rightmost(_node->left);
      }
      else
      {
        node_t* n = _node;
        while(!n->parent->is_null() && n == n->parent->left)
          n = n->parent;
        _node = n->parent;
        if(_node->is_null())
        {
          _base = K();
          return *this; // stepped back from the first node: end
        }
      }
      _base = _base - _node->key;
      return *this;
    }

    bool operator==(iterator const& rhs) const { return _node == rhs._node; }
    bool operator!=(iterator const& rhs) const { return _node != rhs._node; }

  private:
    basic_tree_t const* _tree = nullptr;
    node_t* _node = node_t::null_ptr();
    K _base = K();
  };

  basic_tree_t() = default;
  basic_tree_t(basic_tree_t const&) = delete;
  basic_tree_t& operator=(basic_tree_t const&) = delete;
  ~basic_tree_t() { clear(); }

  size_t size() const { return _size; }
  bool empty() const { return _size == 0; }
  // The sum of every key.
  K total() const { return _root->sum; }
  node_t* root() const { return _root; }

  iterator begin() const { return _root->is_null() ? end() : iterator(this, leftmost(_root), K()); }
  iterator end() const { return iterator(this, nil(), K()); }

  // A new node immediately before `position` (at the end for end).
  iterator insert(iterator position, K const& key, V value)
  {
    node_t* n = new node_t(key, std::move(value), nil());
    node_t* at = position.node();
    if(at->is_null())
    {
      if(_root->is_null())
        _root = n;
      else
        attach(rightmost(_root), n, false);
    }
    else if(at->left->is_null())
    {
      attach(at, n, true);
    }
    else
    {
      attach(rightmost(at->left), n, false);
    }

    for(node_t* x = n; !x->is_null();)
    {
      update(x);
      node_t*& s = slot(x);
      skew(s);
      split(s);
      x = s->parent;
    }
    ++_size;
    return iterator(this, n, base_of(n));
  }

  void erase(iterator position)
  {
    node_t* x = position.node();
    if(x->is_null())
      return;

    node_t* r = nil();
    if(!x->left->is_null())
      r = rightmost(x->left);
    else if(!x->right->is_null())
      r = leftmost(x->right);

    node_t* start;
    if(r->is_null())
    {
      start = x->parent;
      slot(x) = nil();
    }
    else
    {
      node_t* child = r->left->is_null() ? r->right : r->left;
      node_t* old_parent = r->parent;
      slot(r) = child;
      if(!child->is_null())
        child->parent = old_parent;
      start = old_parent == x ? r : old_parent;

      r->left = x->left;
      r->right = x->right;
      if(!r->left->is_null())
        r->left->parent = r;
      if(!r->right->is_null())
        r->right->parent = r;
      r->parent = x->parent;
      r->level = x->level;
      slot(x) = r;
    }

    for(node_t* n = start; !n->is_null();)
    {
      update(n);
      node_t*& s = slot(n);
      if(n->level - n->left->level > 1 || n->level - n->right->level >= 2)
      {
        --n->level;
        if(!n->right->is_null() && n->right->level > n->level)
          n->right->level = n->level;
        skew(s);
        skew(s->right);
        if(!s->right->is_null())
          skew(s->right->right);
        split(s);
        split(s->right);
      }
      n = s->parent;
    }

    --_size;
    delete x;
  }

  // Changes a node's key and the sums above it; later nodes move with it.
  void set_key(iterator position, K const& key)
  {
    node_t* n = position.node();
    if(n->is_null())
      return;
    n->key = key;
    for(; !n->is_null(); n = n->parent)
      update(n);
  }

  // `comp(searched, base, key)` is negative, zero or positive as `searched`
  // lies before, at or after the node whose base and key are given.
  template <typename S, typename C>
  iterator lower_bound(S const& searched, C comp) const { return bound(searched, comp, true); }
  template <typename S, typename C>
  iterator upper_bound(S const& searched, C comp) const { return bound(searched, comp, false); }
  template <typename S, typename C>
  iterator find(S const& searched, C comp) const
  {
    iterator it = lower_bound(searched, comp);
    return !it.is_end() && comp(searched, it.base(), it.key()) == 0 ? it : end();
  }

  // Breadth first through a list: the depth of the tree never matters.
  void clear()
  {
    if(_root->is_null())
      return;
    std::vector<node_t*> nodes{ _root };
    for(size_t i = 0; i < nodes.size(); ++i)
    {
      if(!nodes[i]->left->is_null())
        nodes.push_back(nodes[i]->left);
      if(!nodes[i]->right->is_null())
        nodes.push_back(nodes[i]->right);
    }
    for(node_t* n : nodes)
      delete n;
    _root = nil();
    _size = 0;
  }

private:
  static node_t* nil() { return node_t::null_ptr(); }

  static node_t* leftmost(node_t* n)
  {
    while(!n->left->is_null())
      n = n->left;
    return n;
  }

  static node_t* rightmost(node_t* n)
  {
    while(!n->right->is_null())
      n = n->right;
    return n;
  }

  static K base_of(node_t* n)
  {
    K base = n->left->sum;
    for(node_t* x = n; !x->parent->is_null(); x = x->parent)
    {
      if(x == x->parent->right)
        base = base + x->parent->left->sum + x->parent->key;
    }
    return base;
  }

  static void update(node_t* n) { n->sum = n->left->sum + n->key + n->right->sum; }

  static void attach(node_t* parent, node_t* child, bool as_left)
  {
    (as_left ? parent->left : parent->right) = child;
    child->parent = parent;
  }

  node_t*& slot(node_t* n)
  {
    if(n->parent->is_null())
      return _root;
    return n->parent->left == n ? n->parent->left : n->parent->right;
  }

  static void skew(node_t*& s)
  {
    node_t* t = s;
    if(t->is_null() || t->left->is_null() || t->level != t->left->level)
      return;
    node_t* l = t->left;
    t->left = l->right;
    if(!t->left->is_null())
      t->left->parent = t;
    l->parent = t->parent;
    l->right = t;
    t->parent = l;
    s = l;
    update(t);
    update(l);
  }

  static void split(node_t*& s)
  {
    node_t* t = s;
    if(t->is_null() || t->right->is_null() || t->right->right->is_null() || t->level != t->right->right->level)
      return;
    node_t* r = t->right;
    t->right = r->left;
    if(!t->right->is_null())
      t->right->parent = t;
    r->parent = t->parent;
    r->left = t;
    t->parent = r;
    s = r;
    ++r->level;
    update(t);
    update(r);
  }

  template <typename S, typename C>
  iterator bound(S const& searched, C comp, bool lower) const
  {
    K b = K();
    node_t* candidate = nil();
    K candidate_base = K();
    for(node_t* n = _root; !n->is_null();)
    {
      K const here = b + n->left->sum;
      int const r = comp(searched, here, n->key);
      if(lower ? r <= 0 : r < 0)
      {
        candidate = n;
        candidate_base = here;
        n = n->left;
      }
      else
      {
        b = here + n->key;
        n = n->right;
      }
    }
    return candidate->is_null() ? end() : iterator(this, candidate, candidate_base);
  }

  node_t* _root = nil();
  size_t _size = 0;
};

} // namespace vez
