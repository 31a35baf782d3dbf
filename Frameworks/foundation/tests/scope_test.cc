/*
 * Pins down how scope selectors are parsed, printed, matched and ranked, and how scopes compare
 * and share their nodes. Selector text becomes a tree, and does_match runs that tree against a
 * context with a left and a right scope, giving either no value or a rank. A scope is a chain of
 * reference-counted nodes, entered at the innermost name and followed outwards through parent, and
 * both ranking and ordering start from that inner end. Much of the checking is done in tables,
 * where a new rule can be covered by a new row.
 */
#include <foundation/scope.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

using scope::context_t;
using scope::scope_t;
using scope::selector_t;

namespace {

struct match_case_t
{
  char const* selector; // nullptr: a default-constructed selector
  char const* left;
  char const* right; // nullptr: the same as left
  // Empty means no match. That differs from 0.0, which is a match that no atom contributed to, as
  // with an empty or purely negated selector.
  std::optional<double> rank;
};

// Names the failing row, since the loop reports the same source line for every case.
std::string describe(match_case_t const& c)
{
  std::string res = c.selector ? std::string("'") + c.selector + "'" : std::string("(none)");
  res += " against '" + std::string(c.left) + "'";
  if(c.right)
    res += " | '" + std::string(c.right) + "'";
  return res;
}

} // namespace

TEST(ScopeSelector, MatchesAndRanks)
{
  // In the plain path rows, weights halve atom by atom from the innermost end, and the rank is the
  // sum over the matched atoms. In source.ruby string.quoted.double, double weighs 1/2, quoted
  // 1/4, string 1/8, ruby 1/16 and source 1/32, so "source string" ranks 1/8 + 1/32 = 0.15625.
  // Between operands that both match, the higher rank wins: "a, b" against "a b" gives 0.5, not
  // 0.75. The wildcard x-any gives 1.0 on either side, but only when it is the whole scope.
  match_case_t const cases[] = {
    { nullptr, "source.ruby", nullptr, 0.0 },
    { nullptr, "", nullptr, 0.0 },
    { "", "", nullptr, 0.0 },
    { "", "text.plain meta", nullptr, 0.0 },
    { "nothing.here", "x-any", "source", 1.0 },
    { "nothing.here", "source", "x-any", 1.0 },
    { "nothing.here", "text x-any", nullptr, std::nullopt },

    // Ranks against one scope: more atoms and further inward rank higher.
    { "string", "source.ruby string.quoted.double", nullptr, 0.125 },
    { "string.quoted.double", "source.ruby string.quoted.double", nullptr, 0.875 },
    { "source", "source.ruby string.quoted.double", nullptr, 0.03125 },
    { "source string", "source.ruby string.quoted.double", nullptr, 0.15625 },
    { "string source", "source.ruby string.quoted.double", nullptr, std::nullopt },
    { "string", "source string.quoted", nullptr, 0.25 },
    { "string", "strings", nullptr, std::nullopt },
    { "*", "anything.at.all", nullptr, 0.125 },
    { "string.*.double", "string.quoted.double", nullptr, 0.875 },
    { "source.*", "source", nullptr, std::nullopt },

    // Operators and negation.
    { "source - string", "source.ruby", nullptr, 0.25 },
    { "source - string", "source.ruby string.quoted", nullptr, std::nullopt },
    { "source -string", "source.ruby string.quoted", nullptr, std::nullopt },
    { "-string", "source.ruby", nullptr, 0.0 },
    { "-string", "", nullptr, 0.0 },
    { "-source", "source.ruby", nullptr, std::nullopt },
    { "a, b", "a b", nullptr, 0.5 },
    { "b, a", "a b", nullptr, 0.5 },
    { "a & b", "a b", nullptr, 0.5 },
    { "a & c", "a b", nullptr, std::nullopt },
    { "c | a", "a b", nullptr, 0.25 },
    // No precedence: read as (a | b) & c.
    { "a | b & c", "a", nullptr, std::nullopt },
    { "a | b & c", "a c", nullptr, 0.5 },
    { "a | (b & c)", "a", nullptr, 0.5 },
    { "source-string", "source-string.x", nullptr, 0.25 },

    // Anchors.
    { "^ text", "meta text.plain", nullptr, std::nullopt },
    { "^ text", "text.plain meta", nullptr, 0.125 },
    { "^ text meta", "text.plain meta", nullptr, 0.625 },
    { "string $", "source string attr.link", nullptr, 0.125 },
    { "string $", "source string attr.link dyn.caret", nullptr, 0.03125 },
    { "string $", "string source", nullptr, std::nullopt },
    { "$", "source attr.x", nullptr, 0.0 },

    // Child chains, undone and retried further out.
    { "a > b", "a b", nullptr, 0.75 },
    { "a > b", "a x b", nullptr, std::nullopt },
    { "a > b", "a b x b", nullptr, 0.09375 },
    { "a > b > c", "a b c", nullptr, 0.875 },
    { "a > b > c", "a b x b c", nullptr, std::nullopt },
    { "a > b $", "a b attr.q", nullptr, 0.1875 },
    { "a > b $", "a b x", nullptr, std::nullopt },

    // Filters pick a side; plain paths look at the right one.
    { "L:comment", "comment.line", "source", 0.25 },
    { "comment", "comment.line", "source", std::nullopt },
    { "R:comment", "comment.line", "source", std::nullopt },
    { "R:source", "comment.line", "source", 0.5 },
    { "B:source", "source.a", "source.b x", 0.25 },
    { "B:source", "source.a", "text", std::nullopt },
    { "L:(a | b) & R:c", "b", "c", 0.5 },

    // A group left open: the second operand is an empty path that always matches.
    { "source & (string", "source.ruby", nullptr, 0.25 },
  };

  for(auto const& c : cases)
  {
    selector_t const selector = c.selector ? selector_t(c.selector) : selector_t();
    // A context made from one text uses it for both sides, so B: and R: filters see the same scope
    // there.
    context_t const context = c.right ? context_t(scope_t(c.left), scope_t(c.right)) : context_t(c.left);
    auto const rank = selector.does_match(context);
    if(!c.rank)
    {
      EXPECT_FALSE(rank.has_value()) << describe(c) << " ranked " << rank.value_or(0);
    }
    else
    {
      // Has to be an ASSERT, because the next line dereferences the optional.
      ASSERT_TRUE(rank.has_value()) << describe(c);
      EXPECT_DOUBLE_EQ(*rank, *c.rank) << describe(c);
    }
  }
}

TEST(ScopeSelector, MatchingWithoutRankAgreesWithRankedMatching)
{
  // The unranked walk skips operands that cannot change the result; it must
  // still reach the same verdict.
  char const* selectors[] = { "a | b & c", "a - b | c", "-a & b", "a, -b", "B:a | R:c", "a > b - c", "(a | b) - (c & d)" };
  // The scopes are used for both sides, so the 7 selectors are tried on 11 * 11 pairs each, 847
  // comparisons in total. The empty scope is among them because negated operands match it.
  char const* scopes[] = { "", "a", "b", "c", "a b", "a c", "b c", "a b c", "c b a", "a b c d", "d" };
  for(auto text : selectors)
  {
    selector_t const selector(text);
    auto const tree = selector.tree();
    ASSERT_TRUE(tree);
    for(auto s : scopes)
    {
      for(auto other : scopes)
      {
        scope_t const left(s), right(other);
        // A null rank pointer selects the unranked walk, a real one the ranked walk. Only the
        // verdicts are compared here; the rank itself is ignored.
        double rank = -1;
        EXPECT_EQ(tree->does_match(left, right, nullptr), tree->does_match(left, right, &rank))
          << text << " against '" << s << "' | '" << other << "'";
      }
    }
  }
}

// Patterns match whole atoms from the front, and the name may go on after them: string.quoted fits
// string.quoted.double, but string.quo does not. A star stands for exactly one atom, which may be
// empty, so "*" matches "" while "source.*" needs a second atom after source.
TEST(ScopeSelector, AtomMatching)
{
  struct
  {
    char const* pattern;
    char const* name;
    bool matches;
  } const cases[] = {
    { "string", "string.quoted.double", true },
    { "string.quoted", "string.quoted.double", true },
    { "string.quo", "string.quoted.double", false },
    { "string", "strings", false },
    { "string", "strin", false },
    { "*", "anything.goes", true },
    { "*", "", true },
    { "source.*", "source", false },
    { "source.*", "source.c++", true },
    { "*.quoted", "string.quoted.double", true },
    { "", "", true },
    { "", "x", false },
  };
  for(auto const& c : cases)
    EXPECT_EQ(scope::types::atom_matches(c.pattern, c.name), c.matches) << c.pattern << " vs " << c.name;
}

// Printing puts one space around operators and drops surplus blanks. A minus counts as an operator
// only at the start of an operand, so source-string stays a single name. Where the parser meets
// something it cannot continue with, the part read so far is kept: "a ! b" becomes "a". A trailing
// comma leaves an empty operand behind, which shows as "a, ".
TEST(ScopeSelector, ParsesToCanonicalText)
{
  struct
  {
    char const* text;
    char const* canonical;
  } const cases[] = {
    { "", "" },
    { " \t ", "" },
    { "source - string", "source - string" },
    { "source -string", "source - string" },
    { "source-string", "source-string" },
    { "-a&-b", "-a & -b" },
    { "- a", "-a" },
    { "a,b ,c", "a, b, c" },
    { "a,", "a, " },
    { "  ^text.plain  >  meta $", "^ text.plain > meta $" },
    { "^$", "^  $" },
    { "L:(a|b)", "L:(a | b)" },
    { "L: a", "L:a" },
    { "L :a", "L" },
    { "Lx:a", "Lx" },
    { "B:(a, -b) | R:c", "B:(a, -b) | R:c" },
    { "source.* c++ text.html.markdown", "source.* c++ text.html.markdown" },
    { "source. x", "source. x" },
    { "a.b..c", "a.b." },
    { "a >", "a" },
    { "a > , b", "a" },
    { "source & (string", "source & " },
    { "(a, b) c", "(a, b)" },
    { "a ) b", "a" },
    { "a\tb", "a b" },
    { "\xC3\xA9t\xC3\xA9.x", "\xC3\xA9t\xC3\xA9.x" },
    { "a ! b", "a" },
  };
  for(auto const& c : cases)
  {
    EXPECT_EQ(scope::to_s(selector_t(c.text)), c.canonical) << "'" << c.text << "'";
    // The canonical text reads back as itself.
    EXPECT_EQ(scope::to_s(selector_t(c.canonical)), c.canonical) << "'" << c.canonical << "'";
  }
  EXPECT_EQ(scope::to_s(selector_t()), "");
}

TEST(ScopeSelector, ParserReportsWhereItStopped)
{
  // The returned pointer points into this string, so the string must live until the rest has been
  // compared. The blank before the exclamation mark is not consumed and therefore belongs to the
  // rest.
  std::string const text = "a & b ! rest";
  scope::types::selector_t tree;
  char const* stop = scope::parse::selector(text.data(), text.data() + text.size(), tree);
  EXPECT_EQ(std::string(stop), " ! rest");
  EXPECT_EQ(tree.to_s(), "a & b");
}

TEST(ScopeSelector, CanonicalTextOfHandBuiltTrees)
{
  // Builds by hand what the parser is not asked for here: a negated null operand, joined by | to
  // an R: filter that has no selector inside.
  scope::types::selector_t tree;
  tree.composites.resize(1);
  auto filter = std::make_shared<scope::types::filter_t>();
  filter->side = 'R';
  tree.composites[0].expressions.push_back({ 0, true, nullptr });
  tree.composites[0].expressions.push_back({ '|', false, filter });
  EXPECT_EQ(scope::types::to_s(tree), "-(null) | R:(null)");
  // Missing operands never match, and negation turns that into a match.
  double rank = -1;
  EXPECT_TRUE(tree.does_match(scope_t("a"), scope_t("a"), &rank));
  EXPECT_EQ(rank, 0.0);
}

TEST(ScopeSelector, DeepNestingIsBounded)
{
  // Forty levels must still be read completely. The group then behaves like a bare a, with rank
  // 0.5 against scope a and no match against b.
  std::string moderate = std::string(40, '(') + "a" + std::string(40, ')');
  auto const rank = selector_t(moderate).does_match(context_t("a"));
  ASSERT_TRUE(rank.has_value());
  EXPECT_DOUBLE_EQ(*rank, 0.5);
  EXPECT_FALSE(selector_t(moderate).does_match(context_t("b")).has_value());

  // Far deeper than any real selector: parsed without exhausting the stack,
  // and the unreadable group is treated like one left open.
  std::string const hostile = std::string(100000, '(') + "a" + std::string(100000, ')');
  selector_t const selector(hostile);
  EXPECT_EQ(scope::to_s(selector), "");
  // The unreadable group leaves an empty selector, which matches any scope, even b.
  EXPECT_TRUE(selector.does_match(context_t("b")).has_value());
}

TEST(Scope, TextAndContexts)
{
  EXPECT_EQ(scope::to_s(scope_t("  text.mail  attr.header string.quoted ")), "text.mail attr.header string.quoted");
  EXPECT_EQ(scope::to_s(scope_t("")), "");
  EXPECT_TRUE(scope_t("   ").empty());

  // Pushing adds at the inner end, so the names are pushed in the order in which they are written.
  scope_t pushed;
  pushed.push_scope("text.mail");
  pushed.push_scope("string");
  EXPECT_EQ(pushed, scope_t("text.mail string"));

  EXPECT_EQ(scope::to_s(context_t("a b")), "a b");
  // The two sides are printed with the byte 0x1F between them when they differ. The literal is
  // split because a hex escape takes in every hex digit that follows, and the a of "a c" is one.
  EXPECT_EQ(scope::to_s(context_t(scope_t("a b"), scope_t("a c"))), std::string("a b\x1F" "a c"));
  EXPECT_EQ(scope::to_s(scope::wildcard), "x-any");
}

// Closes the names only the first scope has, innermost first, then opens those only the second
// has, outermost first. From "a b c" to "a d" the shared a stays open, c and b are closed and d is
// opened.
TEST(Scope, XmlDifference)
{
  EXPECT_EQ(scope::xml_difference(scope_t("a b c"), scope_t("a d"), "<", ">"), "</c></b><d>");
  EXPECT_EQ(scope::xml_difference(scope_t(""), scope_t("a b"), "<", ">"), "<a><b>");
  EXPECT_EQ(scope::xml_difference(scope_t("a b"), scope_t(""), "[", "]"), "[/b][/a]");
  EXPECT_EQ(scope::xml_difference(scope_t("a b"), scope_t("a b"), "<", ">"), "");
  // Only a common run from the outermost end is shared.
  EXPECT_EQ(scope::xml_difference(scope_t("x a"), scope_t("y a"), "<", ">"), "</a></x><y><a>");
}

TEST(Scope, EqualityAndOrder)
{
  scope_t const base("a b");
  // Copying base and pushing onto the copy lets shared_c, other_c and shared_d hang off the same
  // outer nodes, so comparisons meet shared nodes as well as equal names in separate ones.
  scope_t shared_c = base;
  shared_c.push_scope("c");
  scope_t other_c = base;
  other_c.push_scope("c");
  scope_t shared_d = base;
  shared_d.push_scope("d");
  scope_t const same_node = shared_c;

  // Names are compared from the innermost outwards, and a scope that runs out first is the smaller
  // one: "b c" against "a b c" ties on c and b, then ends. The byte 0xC3 must sort after a, which
  // a signed char comparison would reverse.
  struct
  {
    scope_t lhs, rhs;
    bool equal, less, greater;
  } const cases[] = {
    { shared_c, other_c, true, false, false },           // shared outer nodes, own innermost
    { shared_c, same_node, true, false, false },         // the very same node
    { shared_c, scope_t("a b c"), true, false, false },  // nothing shared
    { shared_c, shared_d, false, true, false },
    { scope_t("b c"), scope_t("a b c"), false, true, false },
    { scope_t("a z"), scope_t("b y"), false, false, true }, // innermost names decide first
    { scope_t("x b c"), scope_t("a b c"), false, false, true },
    { scope_t(), scope_t(), true, false, false },
    { scope_t(), scope_t("a"), false, true, false },
    { scope_t("a"), scope_t("\xC3\xA9"), false, true, false }, // bytes compare unsigned
  };
  for(auto const& c : cases)
  {
    std::string const what = "'" + scope::to_s(c.lhs) + "' vs '" + scope::to_s(c.rhs) + "'";
    EXPECT_EQ(c.lhs == c.rhs, c.equal) << what;
    EXPECT_EQ(c.rhs == c.lhs, c.equal) << what;
    EXPECT_EQ(c.lhs < c.rhs, c.less) << what;
    // The swapped comparison shows that at most one direction is less, and neither for equal
    // scopes, as sorted containers require.
    EXPECT_EQ(c.rhs < c.lhs, c.greater) << what;
  }
}

TEST(Scope, SharedNodesAreCountedAcrossThreads)
{
  scope_t const base("text.mail attr.header string.quoted");
  // Does not add to the count, or the 1 expected at the end could not hold.
  auto const node = base.innermost();
  {
    // This block ends the threads before the counts are read. Every thread must be joined, as
    // destroying a joinable std::thread terminates the program.
    std::vector<std::thread> threads;
    for(int t = 0; t < 4; ++t)
    {
      threads.emplace_back([&base] {
        for(int i = 0; i < 2000; ++i)
        {
          // Each round takes and drops references on the nodes of base: by copying, by pushing a
          // child, and by assigning over a scope that holds another chain. With 4 threads doing
          // 2000 rounds, a lost update would leave the count off 1 or free a node too early.
          scope_t copy = base;
          copy.push_scope("meta");
          scope_t again = copy;
          again = base;
        }
      });
    }
    for(auto& thread : threads)
      thread.join();
  }
  EXPECT_EQ(node->reference_count.load(), 1u);
  // The one reference left on the parent is the one held by its child node.
  EXPECT_EQ(node->parent->reference_count.load(), 1u);
}

TEST(Scope, VeryDeepScopesAreReleasedWithoutRecursion)
{
  scope_t deep;
  // The chain is long enough that a destructor calling itself once per node would risk exhausting
  // the stack.
  for(int i = 0; i < 300000; ++i)
    deep.push_scope("n");
  scope_t copy = deep;
  EXPECT_EQ(copy, deep);
  // Gives up only one of two holds on the chain. The nodes are released by the next assignment,
  // when copy lets go of the last one.
  deep = scope_t();
  copy = scope_t("short");
  EXPECT_EQ(scope::to_s(copy), "short");
}
