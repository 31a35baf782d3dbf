#pragma once
// Parsers and codecs never fail on bad input: they note what was wrong here,
// fall back and go on. The caller decides whether the notes become detail
// entries of a body part or lines on standard error.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vez::error {

// One diagnostic: keys such as "description", "context" and "#priority".
using map_t = std::map<std::string, std::string>;

class handler_t {
public:
  void push_context(map_t const& context) { _contexts.push_back({ context, {}, 0 }); }
  // One or two keys whose texts outlive the context: nothing is copied
  // unless an entry is pushed meanwhile (a parser pushes one for every
  // header, the decoder one for every part).
  void push_context(std::string_view key, std::string_view value) { _contexts.push_back({ {}, { { key, value } }, 1 }); }
  void push_context(std::string_view key, std::string_view value, std::string_view other_key, std::string_view other_value)
  {
    _contexts.push_back({ {}, { { key, value }, { other_key, other_value } }, 2 });
  }
  void pop_context() { if(!_contexts.empty()) _contexts.pop_back(); }

  // Stores a copy of `entry`, completed with every context key it lacks; the
  // oldest context wins when two contexts hold the same key.
  void push_back(map_t const& entry);

  bool empty() const { return _entries.empty(); }
  void clear() { _entries.clear(); }
  std::vector<map_t> const& entries() const { return _entries; }

  // Appends copies of the entries to `out`, then adds each of `extra` that the
  // last map of `out` lacks to that map.
  void get_errors(map_t const& extra, std::vector<map_t>& out) const;

  // Every entry to standard error, one line each.
  void dump() const;

private:
  struct context_t {
    map_t map;
    // The keys and texts of the other form.
    std::pair<std::string_view, std::string_view> pairs[2];
    int pair_count;
  };
  std::vector<context_t> _contexts;
  std::vector<map_t> _entries;
};

// Pushes a context for the life of the object, so every push has its pop.
class scoped_context_t {
public:
  scoped_context_t(handler_t& handler, map_t const& context) : _handler(handler) { _handler.push_context(context); }
  scoped_context_t(handler_t& handler, std::string_view key, std::string_view value) : _handler(handler)
  {
    _handler.push_context(key, value);
  }
  scoped_context_t(handler_t& handler, std::string_view key, std::string_view value, std::string_view other_key,
    std::string_view other_value)
    : _handler(handler)
  {
    _handler.push_context(key, value, other_key, other_value);
  }
  ~scoped_context_t() { _handler.pop_context(); }
  scoped_context_t(scoped_context_t const&) = delete;
  scoped_context_t& operator=(scoped_context_t const&) = delete;

private:
  handler_t& _handler;
};

// "{ key : value }, { key : value }" in key order; empty for an empty map.
std::string to_s(map_t const& map);

} // namespace vez::error
