#pragma once
// Expansion of a parsed format string: the state of one expansion and the visit
// of each kind of node. Most callers want format_string_t::expand or
// format_string::expand instead.
//
// Nested substitutions multiply their work, so one expansion has a work limit
// (default_expansion_limit, 16 Mi units of bytes produced, nodes visited and
// bytes searched, plus eight per byte of the outermost values and texts); past
// it the expansion stops with a "Warning: " line. An empty match of a repeated
// substitution steps over a whole UTF-8 character. "shellescape" also quotes
// { } ! ^ ] and turns the empty value into ''.
#include <foundation/format_string.h>
#include <foundation/format_string_parser.h>
#include <foundation/regexp.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace format_string {

// Nested substitutions multiply: a replacement that itself holds a substitution
// is expanded once per match, and so on down, so a short format string can ask
// for work and output exponential in its length. One expansion may therefore do
// at most this much work (roughly: bytes produced, nodes visited and bytes
// searched), plus eight times the size of the values and texts it was given at
// the outermost level, which keeps every ordinary expansion, however large its
// values, well inside it. Past the limit the expansion stops with a warning.
inline constexpr uint64_t default_expansion_limit = uint64_t(16) << 20;

// Changes the limit for the whole process (0 restores the default); returns the
// previous one. For tools and tests that need a smaller bound.
uint64_t set_expansion_limit(uint64_t limit);

class expansion_budget_t {
public:
  expansion_budget_t();
  void credit(uint64_t units) { _remaining += units; }
  // False once the limit is reached; the first time, a warning is written.
  bool charge(uint64_t units);
  bool exhausted() const { return _exhausted; }

private:
  uint64_t _remaining;
  bool _exhausted = false;
};

class expand_visitor {
public:
  // `depth` counts the replacements this expansion is nested in; only what the
  // outermost level is given adds to the budget.
  expand_visitor(variables_t const& variables, expansion_budget_t& budget, size_t depth = 0);

  void visit(parser::nodes_t const& nodes);

  void operator()(parser::text_t const& node);
  void operator()(parser::variable_t const& node);
  void operator()(parser::variable_transform_t const& node);
  void operator()(parser::variable_fallback_t const& node);
  void operator()(parser::variable_condition_t const& node);
  void operator()(parser::variable_change_t const& node);
  void operator()(parser::case_change_t const& node);

  // Appends `text` with its first match of `pattern` (every match when `repeat`)
  // replaced by the expansion of `replacement`.
  void replace(std::string const& text, regexp::pattern_t const& pattern, parser::nodes_t const& replacement, bool repeat);

  // Applies the recorded case changes to the result; once, when the nodes are done.
  void handle_case_changes();

  std::string const& result() const { return _result; }
  std::string take_result() { return std::move(_result); }

private:
  std::optional<std::string> lookup(std::string const& name);
  void append(std::string_view text);

  variables_t const& _variables;
  expansion_budget_t& _budget;
  size_t _depth;
  std::string _result;
  std::vector<std::pair<size_t, parser::case_change::type>> _case_changes;
};

} // namespace format_string
