#pragma once
// The line parser: assigns scopes to one line of text with the rules of a
// grammar (grammar.h). It takes the state at the start of the line (the chain
// of open begin rules), returns the state at its end and reports the offsets
// in the line where the scope changes.
//
// Ownership: states are shared, never copied: a parse writes the \G anchors
// of existing frames in place. Every frame shares the definition its rule
// belongs to, so a state keeps its rules alive across a grammar rebuild.
// Thread: the caller holds the grammar's parse lock for the whole call.
// Failure: none to the caller. Grammars are user code, so work is bounded:
// a line is read up to 4,096 bytes (cut on a character boundary), a loop that
// makes no progress ends the line with one log line, include cycles and
// nested captures are cut at fixed depths, and states of any depth are
// compared and freed without recursion.
#include "grammar_rule.h"

#include <foundation/regexp.h>
#include <foundation/scope.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>

namespace parse {

struct stack_t {
  stack_t(rule_ptr rule, scope::scope_t scope, std::shared_ptr<stack_t> parent = nullptr);
  ~stack_t();
  stack_t(stack_t const&) = delete;
  stack_t& operator=(stack_t const&) = delete;

  // Same rule ids, scopes, while and end pattern texts, and equal parents.
  bool operator==(stack_t const& rhs) const;
  bool operator!=(stack_t const& rhs) const { return !(*this == rhs); }

  std::shared_ptr<stack_t> parent;
  rule_ptr rule; // shares the rule's whole definition
  scope::scope_t scope;
  std::string scope_name = no_header_value;
  std::string content_scope_name = no_header_value;
  regexp::pattern_t while_pattern;
  regexp::pattern_t end_pattern;
  size_t anchor = 0; // where \G matches for this frame; the largest value: nowhere
  bool zw_begin = false;
  bool apply_end_last = false;
};

using stack_ptr = std::shared_ptr<stack_t>;

inline constexpr size_t line_limit = 4096;
inline constexpr size_t no_anchor = std::numeric_limits<size_t>::max();

// The number of bytes of [first, last) that are parsed: at most 4,096, never
// cutting a UTF-8 sequence.
size_t parse_length(char const* first, char const* last);

// Parses one line; `scopes` (empty on entry) receives offset 0 and every
// offset where the scope changes, with the scope in effect from there on.
stack_ptr parse(char const* first, char const* last, stack_ptr stack, std::map<size_t, scope::scope_t>& scopes, bool first_line);

// Format-string expansion of a scope name with the match's captures.
std::string expand(std::string const& text, regexp::match_t const& match);
// The text with each \N replaced by capture N, escaped for a pattern.
std::string expand_back_references(std::string const& text, regexp::match_t const& match);

} // namespace parse
