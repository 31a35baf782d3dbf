#pragma once
// One rule of a grammar and the conversion of a grammar's property list into a
// tree of rules with compiled patterns. A grammar (grammar.h) owns every rule
// it built through one shared `definition_t`; parser states hold that
// definition alive (parse.h), so a rule never dies while a parse can reach it.
//
// Thread: built on the thread that owns the bundle index; afterwards only read,
// except `collected`, which the parser sets and clears under the grammar's
// parse lock.
// Failure: none to the caller; a disabled or malformed rule is left out, a bad
// pattern stays empty and never matches, each with an error-level log line.
#include <foundation/no_header_value.h>
#include <foundation/plist.h>
#include <foundation/regexp.h>
#include <foundation/scope.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace parse {

struct rule_t;
using rule_ptr = std::shared_ptr<rule_t>;
using repository_ptr = std::shared_ptr<std::map<std::string, rule_ptr>>;

struct rule_t {
  rule_t();

  static std::atomic<uint64_t> rule_id_counter;

  bool has(std::string const& text) const { return !is_no_header_value(text); }

  uint64_t rule_id;

  // Texts of the dictionary; the missing-value marker means "not set".
  std::string include_string = no_header_value;
  std::string scope_string = no_header_value;
  std::string content_scope_string = no_header_value;
  std::string match_string = no_header_value; // "match", or "begin" of a begin rule
  std::string while_string = no_header_value;
  std::string end_string = no_header_value;
  std::string apply_end_last = no_header_value;

  std::vector<rule_ptr> children;
  repository_ptr captures, begin_captures, while_captures, end_captures, repository, injections;
  std::vector<std::pair<scope::selector_t, rule_ptr>> injection_rules;

  // Where "include" leads, inside the same definition; not owned.
  rule_t* include = nullptr;

  regexp::pattern_t match_pattern, while_pattern, end_pattern;
  bool anchored = false;   // the match text holds \G: its matches are never cached
  bool collected = false;  // scratch mark of the parser, false between parses
  bool is_root = false;
  // Set once the parser reported an include cycle through this rule.
  std::atomic<bool> cycle_reported{ false };
};

// Null for a value that is not a non-empty dictionary or that is disabled.
rule_ptr convert_plist(plist::any_t const& value);

// Compiles the rule tree in place and turns "injections" into injection rules.
void compile_patterns(rule_t* rule);

// True when the text holds a digit right after an unescaped backslash.
bool pattern_has_back_reference(std::string const& text);

// True when the text holds a G right after an unescaped backslash.
bool pattern_has_anchor(std::string const& text);

} // namespace parse
