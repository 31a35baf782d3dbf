#pragma once
// A grammar: a bundle item of the grammar kind turned into a tree of rules,
// its includes resolved (its own repository, "$self", "$base" and other
// grammars found by scope in the bundle index), with the injection grammars
// of the whole index appended. It follows the index: when its item's property
// list changes it rebuilds itself and tells its listeners.
//
// Ownership: every rule of one build lives in one shared definition. Parser
// states (parse.h) share it, so a rebuild while a parse is running leaves the
// old rules alive until the last state that uses them is gone.
// Thread: built and rebuilt on the thread that owns the bundle index; `seed`
// may be called from any thread; parses hold `parse_lock()`.
// Failure: none to the caller; problems are logged once at error level and
// leave rules that never match (an unusable definition gives an empty root).
#include "callbacks.h"
#include "grammar_rule.h"
#include "index.h"

#include <foundation/uuid.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace parse {

struct stack_t;

// Every rule of one build of a grammar.
struct definition_t {
  rule_ptr root;
  // Root rules by scope name: this grammar's and those loaded for includes.
  std::map<std::string, rule_ptr> grammars;
  // Roots of the injection grammars of the index (not entered in `grammars`).
  std::vector<rule_ptr> injected;
};

class grammar_t {
public:
  struct callback_t {
    virtual ~callback_t() = default;
    virtual void grammar_did_change() = 0;
  };

  struct bundles_callback_t : bundles::callback_t {
    explicit bundles_callback_t(grammar_t* grammar) : grammar(grammar) {}
    void bundles_did_change() override;
    grammar_t* grammar;
  };

  explicit grammar_t(bundles::item_ptr const& item);
  ~grammar_t();
  grammar_t(grammar_t const&) = delete;
  grammar_t& operator=(grammar_t const&) = delete;

  // Rebuilds every rule from the item and tells the listeners.
  void set_item(bundles::item_ptr const& item);

  vez::uuid_t uuid() const;
  // The state before the first line: the root rule and its scope.
  std::shared_ptr<stack_t> seed() const;

  void add_callback(callback_t* callback) { _callbacks.add(callback); }
  void remove_callback(callback_t* callback) { _callbacks.remove(callback); }
  std::mutex& parse_lock() { return _parse_lock; }

  std::shared_ptr<definition_t const> definition() const;
  bundles::item_ptr item() const { return _item; }

private:
  struct rule_stack_t {
    rule_t* rule;
    rule_stack_t const* parent;
  };

  rule_ptr add_grammar(definition_t& definition, std::string const& scope, plist::any_t const& value, rule_t* base);
  void setup_includes(definition_t& definition, rule_t* rule, rule_t* base, rule_t* self, rule_stack_t const& stack);

  bundles::item_ptr _item;
  plist::dictionary_t _plist;
  bundles_callback_t _bundles_callback{ this };
  vez::callbacks_t<callback_t> _callbacks;
  std::shared_ptr<definition_t> _definition;
  mutable std::mutex _definition_mutex;
  std::mutex _parse_lock;
};

using grammar_ptr = std::shared_ptr<grammar_t>;

} // namespace parse
