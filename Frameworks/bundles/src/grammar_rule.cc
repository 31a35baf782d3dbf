/*
 * Turns a property list into a tree of rules and compiles their patterns. `convert_plist` looks up
 * each key in a table of converters, and those for arrays and dictionaries call it again for
 * nested rules. `compile_patterns` is a separate pass over the finished tree, so that includes can
 * be resolved in between. Both follow only owned rules and never `include`, which is why include
 * cycles cannot trap them.
 */
#include "grammar_rule.h"

#include <platform/log.h>

#include <functional>

namespace parse {

std::atomic<uint64_t> rule_t::rule_id_counter{ 0 };

// Ids start at 1 and are not reused after a rebuild: the rules of a new build get new numbers even
// when the text is the same.
rule_t::rule_t() : rule_id(++rule_id_counter) {}

namespace {

using converter_t = std::function<void(rule_t&, plist::any_t const&)>;

void convert_array(std::vector<rule_ptr>& out, plist::any_t const& value)
{
  if(auto const* array = std::get_if<plist::array_t>(&value))
  {
    for(auto const& element : *array)
    {
      // Rejected elements are dropped and the rest keep their order.
      if(rule_ptr rule = convert_plist(element))
        out.push_back(rule);
    }
  }
}

void convert_dictionary(repository_ptr& out, plist::any_t const& value)
{
  // The map is created before the type check, so a key with a value of the wrong type gives an
  // empty map, while null means the key was absent.
  out = std::make_shared<std::map<std::string, rule_ptr>>();
  if(auto const* dictionary = std::get_if<plist::dictionary_t>(&value))
  {
    for(auto const& [key, element] : *dictionary)
    {
      if(rule_ptr rule = convert_plist(element))
        out->emplace(key, rule);
    }
  }
}

void convert_string(std::string& out, plist::any_t const& value)
{
  if(auto const* text = std::get_if<std::string>(&value))
    out = *text;
  else
    out = plist::get<std::string>(value);
}

std::map<std::string, converter_t> const& schema()
{
  // Two pairs of keys share a field: "name" with "scopeName", and "match" with "begin". If a
  // dictionary holds both keys of a pair, the one visited later wins. Keys not listed here are
  // ignored.
  static std::map<std::string, converter_t> const table = {
    { "name", [](rule_t& r, plist::any_t const& v) { convert_string(r.scope_string, v); } },
    { "scopeName", [](rule_t& r, plist::any_t const& v) { convert_string(r.scope_string, v); } },
    { "contentName", [](rule_t& r, plist::any_t const& v) { convert_string(r.content_scope_string, v); } },
    { "match", [](rule_t& r, plist::any_t const& v) { convert_string(r.match_string, v); } },
    { "begin", [](rule_t& r, plist::any_t const& v) { convert_string(r.match_string, v); } },
    { "while", [](rule_t& r, plist::any_t const& v) { convert_string(r.while_string, v); } },
    { "end", [](rule_t& r, plist::any_t const& v) { convert_string(r.end_string, v); } },
    { "applyEndPatternLast", [](rule_t& r, plist::any_t const& v) { convert_string(r.apply_end_last, v); } },
    { "include", [](rule_t& r, plist::any_t const& v) { convert_string(r.include_string, v); } },
    { "patterns", [](rule_t& r, plist::any_t const& v) { convert_array(r.children, v); } },
    { "captures", [](rule_t& r, plist::any_t const& v) { convert_dictionary(r.captures, v); } },
    { "beginCaptures", [](rule_t& r, plist::any_t const& v) { convert_dictionary(r.begin_captures, v); } },
    { "whileCaptures", [](rule_t& r, plist::any_t const& v) { convert_dictionary(r.while_captures, v); } },
    { "endCaptures", [](rule_t& r, plist::any_t const& v) { convert_dictionary(r.end_captures, v); } },
    { "repository", [](rule_t& r, plist::any_t const& v) { convert_dictionary(r.repository, v); } },
    { "injections", [](rule_t& r, plist::any_t const& v) { convert_dictionary(r.injections, v); } },
  };
  return table;
}

// Skips over escaped characters so that "\\G" or "\\1" (an escaped
// backslash) is not taken for an anchor or a back reference.
bool has_escape_of(std::string const& text, bool (*test)(char))
{
  // Comparing `i + 1` with the size keeps the look-ahead in range and copes with an empty text; a
  // lone backslash at the end is ignored. In `\\\1` the first two characters are stepped over as a
  // pair, then the backslash at index 2 is tested with "1".
  for(size_t i = 0; i + 1 < text.size(); ++i)
  {
    if(text[i] == '\\')
    {
      if(test(text[i + 1]))
        return true;
      ++i;
    }
  }
  return false;
}

char const* rule_display_name(rule_t const* rule)
{
  return rule->has(rule->scope_string) ? rule->scope_string.c_str() : "(untitled)";
}

} // namespace

bool pattern_has_back_reference(std::string const& text)
{
  return has_escape_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool pattern_has_anchor(std::string const& text)
{
  return has_escape_of(text, [](char c) { return c == 'G'; });
}

rule_ptr convert_plist(plist::any_t const& value)
{
  auto const* dictionary = std::get_if<plist::dictionary_t>(&value);
  if(!dictionary || dictionary->empty())
    return nullptr;

  auto disabled = dictionary->find("disabled");
  if(disabled != dictionary->end())
  {
    int32_t flag = 0;
    // Text goes through `atoi`, so "1" disables the rule, while "yes" gives 0 and leaves it
    // enabled.
    if(std::get_if<std::string>(&disabled->second))
      flag = std::atoi(std::get<std::string>(disabled->second).c_str());
    else
      plist::convert_to(disabled->second, flag);
    if(flag != 0)
      return nullptr;
  }

  auto rule = std::make_shared<rule_t>();
  auto const& table = schema();
  for(auto const& [key, element] : *dictionary)
  {
    auto converter = table.find(key);
    if(converter != table.end())
      converter->second(*rule, element);
  }
  return rule;
}

void compile_patterns(rule_t* rule)
{
  if(rule->has(rule->match_string))
  {
    rule->match_pattern = regexp::pattern_t(rule->match_string, regexp::options::none);
    rule->anchored = pattern_has_anchor(rule->match_string);
    if(!rule->match_pattern.compiled())
      vez::log::error("Bad begin/match pattern for %s", rule_display_name(rule));
  }
  // A back reference here depends on text that is known only once the begin pattern has matched.
  // Such a pattern is not compiled now: `while_pattern` stays empty and `while_string` keeps the
  // source. The end pattern below follows the same rule.
  if(rule->has(rule->while_string) && !pattern_has_back_reference(rule->while_string))
  {
    rule->while_pattern = regexp::pattern_t(rule->while_string, regexp::options::none);
    if(!rule->while_pattern.compiled())
      vez::log::error("Bad while pattern for %s", rule_display_name(rule));
  }
  if(rule->has(rule->end_string) && !pattern_has_back_reference(rule->end_string))
  {
    rule->end_pattern = regexp::pattern_t(rule->end_string, regexp::options::none);
    if(!rule->end_pattern.compiled())
      vez::log::error("Bad end pattern for %s", rule_display_name(rule));
  }

  for(rule_ptr const& child : rule->children)
    compile_patterns(child.get());
  for(repository_ptr const& map : { rule->repository, rule->injections, rule->captures, rule->begin_captures, rule->while_captures, rule->end_captures })
  {
    if(map)
    {
      for(auto const& entry : *map)
        compile_patterns(entry.second.get());
    }
  }

  // Runs after the loop above, which reaches the injected rules through this map to compile them.
  // The map is then dropped, its rules now being held by `injection_rules`; a second call would
  // therefore not add them twice. Includes have to be resolved before this point, because that
  // walk looks at the map and not at the list.
  if(rule->injections)
  {
    for(auto const& [selector, injected] : *rule->injections)
      rule->injection_rules.emplace_back(scope::selector_t(selector), injected);
    rule->injections.reset();
  }
}

} // namespace parse
