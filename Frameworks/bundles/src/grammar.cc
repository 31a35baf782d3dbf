/*
 * Builds the rule tree for a grammar item and puts it in use as one shared definition. `set_item`
 * converts the property list, then resolves includes, then compiles patterns; the order matters
 * because compiling dissolves the injection maps that the include walk still needs. Grammars named
 * by an include are loaded into the same definition on demand, through the same steps. The
 * finished definition is swapped in under a mutex and only then announced, and `seed` hands out a
 * state that keeps it alive.
 */
#include "grammar.h"
#include "parse.h"

#include <platform/log.h>

namespace parse {

namespace {

scope::context_t const grammar_any_context(scope::wildcard, scope::wildcard);

char const* grammar_display_name(rule_t const* rule)
{
  return rule && rule->has(rule->scope_string) ? rule->scope_string.c_str() : "(untitled)";
}

} // namespace

void grammar_t::bundles_callback_t::bundles_did_change()
{
  // An item that has left the index gives null here, and the rules built last stay in use. An
  // equal property list skips the rebuild, so listeners hear nothing.
  bundles::item_ptr item = bundles::lookup(grammar->uuid());
  if(item && !(plist::any_t(item->plist()) == plist::any_t(grammar->_plist)))
    grammar->set_item(item);
}

grammar_t::grammar_t(bundles::item_ptr const& item)
{
  bundles::add_callback(&_bundles_callback);
  set_item(item);
}

grammar_t::~grammar_t()
{
  bundles::remove_callback(&_bundles_callback);
}

vez::uuid_t grammar_t::uuid() const
{
  // One random UUID for the whole process: grammars without an item share it, and it differs
  // between runs.
  static vez::uuid_t const fallback_grammar_uuid = vez::uuid_t::random();
  return _item ? _item->uuid() : fallback_grammar_uuid;
}

std::shared_ptr<definition_t const> grammar_t::definition() const
{
  std::lock_guard<std::mutex> lock(_definition_mutex);
  return _definition;
}

std::shared_ptr<stack_t> grammar_t::seed() const
{
  auto definition = this->definition();
  if(!definition || !definition->root)
    return std::make_shared<stack_t>(nullptr, scope::scope_t());
  rule_t* root = definition->root.get();
  // The aliasing constructor points at the root but shares ownership of the whole definition, so
  // the unowned `include` pointers between its rules stay valid as well.
  rule_ptr rule(std::const_pointer_cast<definition_t>(definition), root);
  scope::scope_t scope(root->has(root->scope_string) ? root->scope_string : std::string());
  return std::make_shared<stack_t>(rule, scope);
}

void grammar_t::set_item(bundles::item_ptr const& item)
{
  auto definition = std::make_shared<definition_t>();
  _item = item;
  _plist = item ? item->plist() : plist::dictionary_t();

  std::string const scope = item ? item->value_for_field(bundles::kFieldGrammarScope) : std::string(no_header_value);
  definition->root = add_grammar(*definition, scope, plist::any_t(_plist), nullptr);
  if(!definition->root)
  {
    vez::log::error("Grammar missing for ‘%s’", item ? item->name().c_str() : "(none)");
    // A missing or disabled grammar still gets a root, a rule without patterns, so that the steps
    // below and `seed` have something to work on.
    definition->root = std::make_shared<rule_t>();
  }

  std::vector<std::pair<scope::selector_t, rule_ptr>> injected;
  for(bundles::item_ptr const& candidate : bundles::query(bundles::kFieldAny, no_header_value, grammar_any_context, bundles::kItemTypeGrammar))
  {
    std::string const selector = candidate->value_for_field(bundles::kFieldGrammarInjectionSelector);
    if(is_no_header_value(selector))
      continue;
    if(rule_ptr rule = convert_plist(plist::any_t(candidate->plist())))
    {
      setup_includes(*definition, rule.get(), rule.get(), rule.get(), { rule.get(), nullptr });
      compile_patterns(rule.get());
      injected.emplace_back(scope::selector_t(selector), rule);
      definition->injected.push_back(rule);
    }
  }
  // The root's own injections are already in this list, put there by `compile_patterns`; those of
  // the index follow them.
  auto& rules = definition->root->injection_rules;
  rules.insert(rules.end(), injected.begin(), injected.end());
  definition->root->is_root = true;

  {
    // The lock covers only the pointer swap. A listener that calls `seed` or `definition` takes
    // this non-recursive mutex again, so the callbacks must run after it is released.
    std::lock_guard<std::mutex> lock(_definition_mutex);
    _definition = definition;
  }
  _callbacks(&callback_t::grammar_did_change);
}

rule_ptr grammar_t::add_grammar(definition_t& definition, std::string const& scope, plist::any_t const& value, rule_t* base)
{
  rule_ptr rule = convert_plist(value);
  if(!rule)
    return nullptr;
  // Entered before its includes are resolved: when A includes B and B includes A, the second
  // lookup finds this entry and the recursion ends.
  definition.grammars.emplace(scope, rule);
  setup_includes(definition, rule.get(), base ? base : rule.get(), rule.get(), { rule.get(), nullptr });
  compile_patterns(rule.get());
  return rule;
}

void grammar_t::setup_includes(definition_t& definition, rule_t* rule, rule_t* base, rule_t* self, rule_stack_t const& stack)
{
  std::string const& include = rule->include_string;
  if(!rule->has(include))
  {
    rule_stack_t const link{ rule, &stack };
    for(rule_ptr const& child : rule->children)
      setup_includes(definition, child.get(), base, self, link);
    for(repository_ptr const& map : { rule->repository, rule->injections, rule->captures, rule->begin_captures, rule->while_captures, rule->end_captures })
    {
      if(map)
      {
        for(auto const& entry : *map)
          setup_includes(definition, entry.second.get(), base, self, link);
      }
    }
    return;
  }

  if(include == "$base")
  {
    rule->include = base;
  }
  else if(include == "$self")
  {
    rule->include = self;
  }
  else if(include.starts_with("#"))
  {
    std::string const name = include.substr(1);
    // Searches from the nearest enclosing rule outwards, so an inner repository hides an entry of
    // the same name further out.
    for(rule_stack_t const* link = &stack; link && !rule->include; link = link->parent)
    {
      if(link->rule->repository)
      {
        auto found = link->rule->repository->find(name);
        if(found != link->rule->repository->end())
          rule->include = found->second.get();
      }
    }
  }
  else
  {
    // For "source.c#comment" the hash is at 8, the scope is "source.c" and the entry "comment".
    // Without a hash, `substr(0, npos)` keeps the whole text and the include leads to the
    // grammar's root.
    size_t const hash = include.find('#');
    std::string const scope = include.substr(0, hash);
    rule_ptr grammar;
    auto known = definition.grammars.find(scope);
    if(known != definition.grammars.end())
    {
      grammar = known->second;
    }
    else
    {
      auto const items = bundles::query(bundles::kFieldGrammarScope, scope, grammar_any_context, bundles::kItemTypeGrammar);
      // `base` is passed on unchanged, so "$base" inside the loaded grammar still means the
      // outermost one, while "$self" means the loaded one.
      if(!items.empty())
        grammar = add_grammar(definition, scope, plist::any_t(items.front()->plist()), base);
    }
    if(grammar && hash == std::string::npos)
    {
      rule->include = grammar.get();
    }
    else if(grammar && grammar->repository)
    {
      auto found = grammar->repository->find(include.substr(hash + 1));
      if(found != grammar->repository->end())
        rule->include = found->second.get();
    }
  }

  if(!rule->include)
  {
    if(base == self)
      vez::log::error("%s: include not found ‘%s’", grammar_display_name(self), include.c_str());
    else
      vez::log::error("%s → %s: include not found ‘%s’", grammar_display_name(base), grammar_display_name(self), include.c_str());
  }
}

} // namespace parse
