#pragma once
// Whether any of a set of needles occurs in a text, in one pass over the text
// whatever the number of needles (an Aho-Corasick automaton over bytes). Set
// comparisons with "~" test every value of one set against every value of
// another; searching each pair apart costs their product.
//
// Needles given lower case can be searched for ignoring ASCII case: the text
// is folded as it is read.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace query {

class substring_set_t {
public:
  template <typename Needles>
  explicit substring_set_t(Needles const& needles)
  {
    _nodes.emplace_back();
    for(std::string const& needle : needles)
      add(needle);
    build();
  }

  bool empty() const { return _nodes.size() == 1 && !_empty_needle; }
  bool found_in(std::string_view text, bool fold_case) const;

private:
  struct node_t {
    std::vector<std::pair<uint8_t, int32_t>> edges; // sorted by byte
    int32_t fail = 0;
    bool terminal = false;
  };

  void add(std::string const& needle);
  void build();
  int32_t child(int32_t node, uint8_t byte) const;

  std::vector<node_t> _nodes;
  // The root's edges as a table: most steps of a search start there.
  std::vector<int32_t> _root = std::vector<int32_t>(256, 0);
  bool _empty_needle = false;
};

} // namespace query
