/*
 * Checks how property-list texts become grammar rule trees, how includes and injections are linked
 * up, and how a live grammar follows the installed index. The `GrammarRule` tests call the
 * conversion and pattern functions directly, with no index. The `Grammar` tests install items
 * first, since a `grammar_t` built from an item looks up other grammars there, and then inspect
 * its definition or parse lines with it. The index is shared by the whole process; the fixture is
 * declared first in each test so that it is destroyed last, resetting the index after the grammar
 * has gone.
 */
#include "grammar_fixture.h"

#include <bundles/grammar.h>
#include <bundles/index.h>
#include <test_support/log_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace bundles;
using bundles::test::dictionary_of;
using bundles::test::grammars_t;
using bundles::test::parse_lines;
using bundles::test::uuid_of;
using bundles::test::count_containing;
using ::testing::HasSubstr;

namespace {

struct listener_t : parse::grammar_t::callback_t {
  void grammar_did_change() override { ++calls; }
  int calls = 0;
};

} // namespace

TEST(GrammarRule, ConvertsDictionariesByTheSchema)
{
  struct row_t {
    std::string text;
    size_t children;
    std::string scope, match;
  };
  // The three-byte string is the value expected for an absent scope or match, so absent differs
  // from empty. In the second row `scopeName` wins over `name`. In the third, only one of three
  // entries yields a rule.
  std::vector<row_t> const rows = {
    { R"g({ patterns = ( { match = a; disabled = 1; }, { match = b; disabled = 0; } ); })g", 1, "\xEF\xBF\xBF", "\xEF\xBF\xBF" },
    { R"g({ begin = b; match = m; name = n; scopeName = s; })g", 0, "s", "m" },
    { R"g({ patterns = ( x, { }, { include = "#a"; } ); })g", 1, "\xEF\xBF\xBF", "\xEF\xBF\xBF" },
  };
  for(row_t const& row : rows)
  {
    parse::rule_ptr rule = parse::convert_plist(dictionary_of(row.text));
    ASSERT_TRUE(rule) << row.text;
    EXPECT_EQ(rule->children.size(), row.children) << row.text;
    // The count alone would also pass if the wrong pattern had been dropped, so the survivor is
    // checked by its match.
    if(row.children == 1 && row.text.find("disabled") != std::string::npos)
      EXPECT_EQ(rule->children[0]->match_string, "b");
    EXPECT_EQ(rule->scope_string, row.scope) << row.text;
    EXPECT_EQ(rule->match_string, row.match) << row.text;
  }
  // A disabled rule converts to null even at the top level, as does a value that is not a
  // dictionary.
  EXPECT_FALSE(parse::convert_plist(dictionary_of(R"g({ match = a; disabled = 1; })g")));
  EXPECT_FALSE(parse::convert_plist(plist::any_t(std::string("x"))));
}

TEST(GrammarRule, BackReferencesAndAnchorsRespectEscapes)
{
  struct row_t {
    std::string text;
    bool back_reference, anchor;
  };
  // Backslashes pair up from the left: in the third row the first two form a literal backslash and
  // the remaining `\2` is a back reference. The last row ends in a lone backslash with nothing to
  // escape.
  std::vector<row_t> const rows = {
    { R"g(\1)g", true, false },
    { R"g(\\1)g", false, false },
    { R"g(a\\\2)g", true, false },
    { R"g(\G)g", false, true },
    { R"g(\\G)g", false, false },
    { R"g(x\)g", false, false },
  };
  for(row_t const& row : rows)
  {
    EXPECT_EQ(parse::pattern_has_back_reference(row.text), row.back_reference) << row.text;
    EXPECT_EQ(parse::pattern_has_anchor(row.text), row.anchor) << row.text;
  }

  // Property-list quoting halves the backslashes: the outer end becomes `\1`, which depends on
  // what begin captured and so stays uncompiled. The child's end becomes `\\1`, a literal
  // backslash and a 1, and can be compiled at once.
  parse::rule_ptr rule = parse::convert_plist(dictionary_of(R"g({ begin = "\\Ga"; end = "\\1"; patterns = ( { begin = x; end = "\\\\1"; } ); })g"));
  parse::compile_patterns(rule.get());
  EXPECT_TRUE(rule->anchored);
  EXPECT_FALSE(rule->end_pattern.compiled());
  EXPECT_TRUE(rule->children[0]->end_pattern.compiled());
}

TEST(Grammar, IncludesResolveByRepositoryScopeSelfAndBase)
{
  grammars_t grammars;
  ks::test::log_capture_t log;
  grammars.add(uuid_of(2), R"g({ scopeName = "source.other"; name = "Other";
    patterns = ( { include = "#word"; } );
    repository = { word = { match = w; name = "other.w"; }; back = { include = "$base"; }; }; })g");
  auto item = grammars.add(uuid_of(1), R"g({ scopeName = "source.main"; name = "Main";
    patterns = ( { include = "#near"; }, { begin = "<"; end = ">"; patterns = ( { include = "#near"; } );
      repository = { near = { match = i; name = "inner"; }; }; },
      { include = "source.other#word"; }, { include = "source.other#back"; }, { include = "source.other"; },
      { include = "$self"; }, { include = "#missing"; } );
    repository = { near = { match = o; name = "outer"; }; }; })g");

  parse::grammar_t grammar(item);
  auto definition = grammar.definition();
  parse::rule_t const* root = definition->root.get();
  // An include that cannot be resolved still keeps its place among the children, with a null
  // target.
  ASSERT_EQ(root->children.size(), 7u);
  // `#near` is looked up from the innermost repository outwards, so the same name gives different
  // rules at the top level and inside the begin/end rule.
  EXPECT_EQ(root->children[0]->include->scope_string, "outer");
  EXPECT_EQ(root->children[1]->children[0]->include->scope_string, "inner");
  EXPECT_EQ(root->children[2]->include->scope_string, "other.w");
  // "$base" inside the other grammar is the including grammar's root.
  EXPECT_EQ(root->children[3]->include->include, root);
  EXPECT_EQ(root->children[4]->include, definition->grammars.at("source.other").get());
  EXPECT_EQ(root->children[5]->include, root);
  EXPECT_EQ(root->children[6]->include, nullptr);
  EXPECT_EQ(definition->grammars.size(), 2u); // the other grammar loaded once
  EXPECT_TRUE(root->is_root);
  EXPECT_THAT(log.errors(), ::testing::Contains(HasSubstr("include not found ‘#missing’")));

  // The first `o` is matched by the outer rule. Between `<` and `>` the inner `near` hides it, so
  // `i` matches and `o` does not. After `>`, `w` comes from the other grammar and the last `i` is
  // plain again.
  EXPECT_EQ(parse_lines(grammar, { "o<i o>wi" }),
    std::vector<std::string>{ "«outer»o«/outer»<«inner»i«/inner» o>«other.w»w«/other.w»i" });
}

TEST(Grammar, InjectionGrammarsOfTheIndexAreAppended)
{
  grammars_t grammars;
  grammars.add(uuid_of(3), R"g({ scopeName = "text.todo"; injectionSelector = "comment"; patterns = ( { match = TODO; name = "todo"; } ); })g");
  auto item = grammars.add(uuid_of(1), R"g({ scopeName = "source.c"; patterns = ( { match = "//.*"; name = "comment"; captures = { 0 = { patterns = ( { include = "#x"; } ); }; }; } );
    injections = { "string" = { match = s; name = s; }; }; })g");
  parse::grammar_t grammar(item);
  auto const& rules = grammar.definition()->root->injection_rules;
  // The grammar's own injections come first, then those from the index, even though the injecting
  // grammar was installed earlier.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(scope::to_s(rules[0].first), "string");
  EXPECT_EQ(scope::to_s(rules[1].first), "comment");
}

// The grammar kind is one bit of its own: grammar items are found by it and
// never turn up in a bundle's menu.
TEST(Grammar, GrammarKindStaysOutOfMenus)
{
  grammars_t grammars;
  std::string const bundle_uuid = uuid_of(50);
  auto bundle = grammars.add(bundle_uuid, R"g({ name = B; })g", kItemTypeBundle);
  // Built by hand because the fixture's `add` gives its items no bundle. Another `add` would
  // reinstall only the fixture's own items and drop these.
  auto grammar = std::make_shared<item_t>(vez::uuid_t(uuid_of(51)), bundle, kItemTypeGrammar);
  grammar->initialize(dictionary_of(R"g({ name = G; scopeName = "source.g"; })g"));
  auto command = std::make_shared<item_t>(vez::uuid_t(uuid_of(52)), bundle, kItemTypeCommand);
  command->initialize(dictionary_of(R"g({ name = C; })g"));
  set_index({ item_t::menu_item_separator(), bundle, grammar, command }, {});

  EXPECT_EQ(bundles::test::names(bundle->menu()), std::vector<std::string>{ "C" });
  EXPECT_EQ(query(kFieldGrammarScope, "source.g", scope::context_t(scope::wildcard, scope::wildcard), kItemTypeGrammar).size(), 1u);
  EXPECT_TRUE(query(kFieldName, "G", scope::context_t(scope::wildcard, scope::wildcard), kItemTypeMenuTypes).empty());
}

// A rebuild swaps the whole definition; a state taken before keeps the old
// rules alive (and usable) until it is dropped.
TEST(Grammar, RebuildKeepsOldRulesAliveWhileAStateHoldsThem)
{
  grammars_t grammars;
  auto item = grammars.add(uuid_of(1), R"g({ scopeName = "source.a"; patterns = ( { begin = "\\("; end = "\\)"; name = old; patterns = ( { include = "#x"; } ); } );
    repository = { x = { match = x; name = ox; }; }; })g");
  parse::grammar_t grammar(item);
  listener_t listener;
  grammar.add_callback(&listener);

  parse::stack_ptr state = grammar.seed();
  std::map<size_t, scope::scope_t> scopes;
  std::string const open = "(";
  state = parse::parse(open.data(), open.data() + 1, state, scopes, true);
  // Held weakly so that the test itself does not keep the old definition alive.
  std::weak_ptr<parse::definition_t const> old = grammar.definition();

  // Reusing the UUID replaces the item, and the grammar has rebuilt and notified its listeners by
  // the time `add` returns.
  grammars.add(uuid_of(1), R"g({ scopeName = "source.a"; patterns = ( { match = y; name = new; } ); })g");
  EXPECT_EQ(listener.calls, 1);
  EXPECT_FALSE(old.expired());

  std::string const line = "x)";
  // `markup` walks every entry, so positions left from the first line would corrupt the result.
  scopes.clear();
  state = parse::parse(line.data(), line.data() + line.size(), state, scopes, false);
  // The line starts inside the old begin rule, so its scope opens at column 0; `x` still resolves
  // through the old repository, which the new grammar lacks.
  EXPECT_EQ(bundles::test::markup(line, scopes, scope::scope_t("source.a")), "«old»«ox»x«/ox»)«/old»");

  state.reset();
  EXPECT_TRUE(old.expired());
  grammars.add(uuid_of(1), R"g({ scopeName = "source.a"; patterns = ( { match = y; name = new; } ); })g");
  EXPECT_EQ(listener.calls, 1); // same property list: no rebuild
  // The listener is declared after the grammar and destroyed before it, so it must be unregistered
  // while both exist.
  grammar.remove_callback(&listener);
}

TEST(Grammar, UnusableDefinitionGivesAnEmptyRoot)
{
  grammars_t grammars;
  ks::test::log_capture_t log;
  auto item = grammars.add(uuid_of(1), R"g({ scopeName = "source.e"; name = E; disabled = 1; })g");
  parse::grammar_t grammar(item);
  EXPECT_THAT(log.errors(), ::testing::Contains(HasSubstr("Grammar missing for ‘E’")));
  // `parse_lines` reads the seed's scope, so even an unusable grammar has to supply a valid
  // starting state.
  EXPECT_EQ(parse_lines(grammar, { "abc" }), std::vector<std::string>{ "abc" });
}
