// The query language reader: structure of what it reads, the exact
// backtracking between the alternatives of a term, and texts it refuses.
#include <query/query_parser.h>

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace {

using namespace query_parser;

// A compact rendering of a tree: filters as {a & b ^ c | d}, terms as
// cmp(path;op;options;value), sets as $name with .filter{...}/.reduce(n).
std::string render(parsed_filter_t const& filter);
// Filters and set unions contain each other, so both functions are declared before the first
// definition that calls them.
std::string render(parsed_set_union_t const& set_union);

// Components are joined with "/" because a dot separates them in the query text: "from.address"
// shows as "from/address", which proves it was split.
std::string render(field_path_t const& path)
{
  std::string text;
  for(std::string const& component : path)
    text += (text.empty() ? "" : "/") + component;
  return text;
}

// The nesting of the lists is the precedence: the outer level is "or", the middle "xor", the inner
// "and". So "a or b and c xor d" is two alternatives, the second being the xor of "b and c" with
// d.
template <typename Operand, typename Render>
std::string render_lists(parsed_lists_t<Operand> const& lists, Render render_operand)
{
  std::string text;
  for(size_t i = 0; i < lists.size(); ++i)
  {
    text += i ? " | " : "";
    for(size_t j = 0; j < lists[i].size(); ++j)
    {
      text += j ? " ^ " : "";
      for(size_t k = 0; k < lists[i][j].size(); ++k)
        text += (k ? " & " : "") + render_operand(lists[i][j][k]);
    }
  }
  return text;
}

std::string render(parsed_set_with_actions_t const& set)
{
  // The negation belongs to the set with all its actions, so it is written once in front and never
  // between them.
  std::string text = set.negated ? "!" : "";
  // The set is either a plain name or a parenthesised union, which is held through indirect_t and
  // so needs a dereference of its own.
  if(auto const* name = std::get_if<std::string>(&set.set))
    text += "$" + *name;
  else
    text += "U{" + render(*std::get<indirect_t<parsed_set_union_t>>(set.set)) + "}";
  // Actions keep the order of the text, which matters as each one works on the result of those
  // before it.
  for(parsed_action_t const& action : set.actions)
  {
    // The first star follows the pointer into the variant, the second the indirect_t that holds
    // the filter.
    if(auto const* filter = std::get_if<indirect_t<parsed_filter_t>>(&action))
      text += ".filter{" + render(**filter) + "}";
    else
      text += ".reduce(" + std::to_string(std::get<parsed_reduce_t>(action).count) + ")";
  }
  return text;
}

std::string render(parsed_term_t const& term)
{
  // std::visit needs an overload for each alternative, so a new kind of term fails to compile
  // until it is rendered here.
  struct visitor_t {
    std::string operator()(parsed_exists_term_t const& t) const
    {
      // Fields that are absent still leave their semicolons, so "ex(from;;)" says that there was
      // neither a negation nor an option.
      return "ex(" + render(t.field_path) + ";" + (t.negated ? "!" : "") + ";" + t.options + ")";
    }
    std::string operator()(parsed_comparison_term_t const& t) const
    {
      return "cmp(" + render(t.field_path) + ";" + t.op + ";" + t.options + ";" + t.value + ")";
    }
    std::string operator()(parsed_set_comparison_term_t const& t) const
    {
      // The dot divides the other set from the field read in it, and that field's own components
      // are joined with "/".
      return "setcmp(" + render(t.field_path) + ";" + t.op + ";" + t.options + ";" + render(t.other_set.set) + "."
        + render(t.other_set.field_path) + ")";
    }
    std::string operator()(parsed_date_comparison_term_t const& t) const
    {
      return "date(" + render(t.field_path) + ";" + t.op + ";" + std::to_string(t.count) + ";" + t.unit + ";" + t.options + ")";
    }
    // A group adds its own parentheses, so doubled ones in the query stay visible as "((...))".
    std::string operator()(parsed_group_term_t const& t) const { return "(" + render(*t.filter) + ")"; }
  };
  return std::visit(visitor_t(), term);
}

std::string render(parsed_set_operand_t const& operand)
{
  // The letter G keeps a group operand apart from a parenthesised set with actions, which shows as
  // U, so a case fails if the reader picks the wrong form.
  if(auto const* group = std::get_if<parsed_group_set_t>(&operand))
    return std::string(group->negated ? "!" : "") + "G{" + render(*group->set_union) + "}";
  return render(std::get<parsed_set_with_actions_t>(operand));
}

std::string render(parsed_filter_t const& filter)
{
  // The lambda is needed because render is overloaded, and its bare name could not be deduced as a
  // template argument.
  return render_lists(filter.alternatives, [](parsed_term_t const& term) { return render(term); });
}

std::string render(parsed_set_union_t const& set_union)
{
  return render_lists(set_union.alternatives, [](parsed_set_operand_t const& operand) { return render(operand); });
}

// "F:" or "S:" and the rendering, or "fails".
std::string read(std::string const& text, substitutions_t const& substitutions = {})
{
  parsed_query_t result;
  // The result is looked at only after success, so a refused text yields the same word whatever
  // had been read before the failure.
  if(!parse(text, result, substitutions))
    return "fails";
  if(auto const* filter = std::get_if<parsed_filter_t>(&result))
    return "F:" + render(*filter);
  return "S:" + render(std::get<parsed_set_union_t>(result));
}

struct case_t {
  std::string text;
  std::string expected;
};

// Many rows come in pairs that differ by one detail, to pin down where the reader falls back to
// another form. "a > 3.5" is a plain value, while "#date-received > 3 days" fails: without "ago"
// it is no date, and as a comparison with 3 it leaves "days" unread.
TEST(query_parser, reads_terms_lists_and_sets)
{
  // No blank is required after a keyword, so "a = 1 order = 2" reads as "or" followed by a field
  // named "der". The largest count a date takes is 18446744073709551615, the top of an unsigned
  // 64-bit number; one more is still fine as a plain value.
  case_t const cases[] = {
    // Comparisons and their values.
    { "from ~ bob", "F:cmp(from;~;;bob)" },
    { "from !~[cx] 'O''Brien'", "F:cmp(from;!~;cx;O'Brien)" },
    { "subject = \"a\\tb\\\"c\\\\d\\qe\"", "F:cmp(subject;=;;a\tb\"c\\dqe)" },
    { "subject = \"line\\nnext\"", "F:cmp(subject;=;;line\nnext)" },
    { "to = a.b-c_d@example.com", "F:cmp(to;=;;a.b-c_d@example.com)" },
    { "subject = ''", "F:cmp(subject;=;;)" },
    { "subject = \"\"", "F:cmp(subject;=;;)" },
    { "size>100", "F:cmp(size;>;;100)" },
    { "size > 100 /* bytes */", "F:cmp(size;>;;100)" },
    { "size >[n] 2MB", "F:cmp(size;>;n;2MB)" },
    { "size !<[nn] 3", "F:cmp(size;!<;nn;3)" },
    { "subject =[] x", "F:cmp(subject;=;;x)" },
    { "subject =[c]x", "F:cmp(subject;=;c;x)" },
    { "#flags !~ seen", "F:cmp(#flags;!~;;seen)" },
    // Field paths.
    { "from.address = x", "F:cmp(from/address;=;;x)" },
    { "##tags.tag.#name = x", "F:cmp(##tags/tag/#name;=;;x)" },
    { "#thread-id = 5", "F:cmp(##thread-id;=;;5)" },
    { "x.#thread-id = 5", "F:cmp(x/#thread-id;=;;5)" },
    { "'x y'.\"a\\\"b\" = 1", "F:cmp(x y/a\"b;=;;1)" },
    { "#'' = 1", "F:cmp(#;=;;1)" },
    // Dates.
    { "#date-received > 3 days ago", "F:date(#date-received;>;3;days;)" },
    { "#date-received >[f] 1 week ago", "F:date(#date-received;>;1;week;f)" },
    { "#date-received < 2weeks/**/ago", "F:date(#date-received;<;2;weeks;)" },
    { "#date-received < 2 'day' ago", "F:date(#date-received;<;2;day;)" },
    { "#date-received < 2020-01-01", "F:cmp(#date-received;<;;2020-01-01)" },
    { "#date-received >[ff] 3 days ago", "fails" },
    { "#date-received >[c] 3 days ago", "fails" },
    { "#date-received >[c] 3", "F:cmp(#date-received;>;c;3)" },
    { "#date-received > 3 days", "fails" },
    { "a > 3.5", "F:cmp(a;>;;3.5)" },
    { "a > 3ago", "F:cmp(a;>;;3ago)" },
    // A count that overflows is no date; the value then reads all digits.
    { "a > 18446744073709551615 days ago", "F:date(a;>;18446744073709551615;days;)" },
    { "a > 18446744073709551616 ago", "fails" },
    { "a > 18446744073709551616", "F:cmp(a;>;;18446744073709551616)" },
    // Set comparisons.
    { "to = $Contacts.from", "F:setcmp(to;=;;$Contacts.from)" },
    { "to = $Contacts", "fails" },
    { "to = $Contacts.", "fails" },
    { "to !=[ca] !$A.filter(b = 1).from.address", "F:setcmp(to;!=;ca;!$A.filter{cmp(b;=;;1)}.from/address)" },
    { "to = $'My List'.#any-address", "F:setcmp(to;=;;$My List.#any-address)" },
    { "to = ($A or $B).from", "F:setcmp(to;=;;U{$A | $B}.from)" },
    { "to = '$Contacts.from'", "F:cmp(to;=;;$Contacts.from)" },
    { "to = !x", "fails" },
    { "to = (x)", "fails" },
    // Exists.
    { "from exists", "F:ex(from;;)" },
    { "from !exists", "F:ex(from;!;)" },
    { "from exists[a]", "F:ex(from;;a)" },
    { "from  !exists[ax]  and to exists", "F:ex(from;!;ax) & ex(to;;)" },
    { "from ! exists", "fails" },
    { "from exists [a]", "fails" },
    { "from exists[b]", "fails" },
    { "from exists[ a]", "fails" },
    { "from", "fails" },
    // Lists and precedence.
    { "a = 1 or b = 2 and c = 3 xor d = 4", "F:cmp(a;=;;1) | cmp(b;=;;2) & cmp(c;=;;3) ^ cmp(d;=;;4)" },
    { "a = 1 andc = 2", "F:cmp(a;=;;1) & cmp(c;=;;2)" },
    { "a = 1 order = 2", "F:cmp(a;=;;1) | cmp(der;=;;2)" },
    { "a=1 xor b=2 xor c=3", "F:cmp(a;=;;1) ^ cmp(b;=;;2) ^ cmp(c;=;;3)" },
    { "(a = 1 or b = 2) and c = 3", "F:(cmp(a;=;;1) | cmp(b;=;;2)) & cmp(c;=;;3)" },
    { "( ( a = 1 ) )", "F:((cmp(a;=;;1)))" },
    { "a = 1 And b = 2", "fails" },
    { "a = 1 and", "fails" },
    { "a = 1 or", "fails" },
    { "a = 1 b = 2", "fails" },
    { "!(from = x)", "fails" },
    { "from = x // note\nand to = y", "F:cmp(from;=;;x) & cmp(to;=;;y)" },
    { "  /* lead */ from = x // trailing", "F:cmp(from;=;;x)" },
    { "from = x /**/", "F:cmp(from;=;;x)" },
    // Set unions.
    { "$Inbox", "S:$Inbox" },
    { "$$Selection", "S:$$Selection" },
    { "$Inbox and !$'Sent Items'.filter( from ~ me )", "S:$Inbox & !$Sent Items.filter{cmp(from;~;;me)}" },
    { "$A or $B and $C xor $D", "S:$A | $B & $C ^ $D" },
    { "!($A or $B)", "S:!U{$A | $B}" },
    { "($A).filter(x = 1).filter(y = 2)", "S:U{$A}.filter{cmp(x;=;;1)}.filter{cmp(y;=;;2)}" },
    { "$Inbox.reduce(10)", "S:$Inbox.reduce(10)" },
    { "$Inbox.reduce( 10 )", "fails" },
    { "$Inbox .filter(a = 1)", "fails" },
    { "$Inbox.filter()", "fails" },
    { "$Inbox.reduce(18446744073709551616)", "fails" },
    { "$''", "fails" },
    { "$'It''s'", "S:$It's" },
    { "$X:set", "fails" },
    { "$'X:set'", "S:$X:set" },
    { "! $A", "fails" },
    { "(from = x) $Inbox", "fails" },
    { "(from = x) or $Inbox", "fails" },
    // Whitespace only, unterminated strings and comments.
    { "", "fails" },
    { "   \n\t ", "fails" },
    { "/* only */", "fails" },
    { "subject = 'abc", "fails" },
    { "subject = \"abc\\", "fails" },
    { "subject = \"abc", "fails" },
    { "subject = abc /* open", "fails" },
    { "subject = abc /*/", "fails" },
  };
  // The query text is added to the message because a failed row does not stop the loop, and it is
  // the only thing that tells the rows apart.
  for(case_t const& c : cases)
    EXPECT_EQ(read(c.text), c.expected) << c.text;
}

// The manager uses these slices as the text of its term queries, so their exact ends matter.
TEST(query_parser, term_texts_are_exact_slices)
{
  struct text_case_t {
    std::string query;
    std::vector<std::string> texts; // of the terms, in order
  };
  // A comparison ends right after its value, whereas an exists term also takes the blanks and
  // comments behind it. The first two rows show both.
  text_case_t const cases[] = {
    { "  from ~ bob  and to = x ", { "from ~ bob", "to = x" } },
    { "from exists[a] /* c */ and to !exists", { "from exists[a] /* c */ ", "to !exists" } },
    { "size > 100 /* bytes */", { "size > 100" } },
    { "#date-received >[f] 1 week ago or a = 'q''q'", { "#date-received >[f] 1 week ago", "a = 'q''q'" } },
    { "to = $C.filter(x = 1).from", { "to = $C.filter(x = 1).from" } },
  };
  for(text_case_t const& c : cases)
  {
    parsed_query_t result;
    // The tree is read without further checks below, so a failed parse has to end the test here.
    ASSERT_TRUE(parse(c.query, result)) << c.query;
    std::vector<std::string> texts;
    // Going through the "or", "xor" and "and" levels in this order visits the terms in the order
    // of the text.
    for(auto const& xors : std::get<parsed_filter_t>(result).alternatives)
    {
      for(auto const& ands : xors)
      {
        for(parsed_term_t const& term : ands)
          std::visit([&](auto const& t) {
            // The test is made at compile time, so the branch is dropped for group terms and their
            // type needs no text member.
            if constexpr(!std::is_same_v<std::decay_t<decltype(t)>, parsed_group_term_t>)
              texts.push_back(t.text);
          }, term);
      }
    }
    EXPECT_EQ(texts, c.texts) << c.query;
  }
}

TEST(query_parser, is_filter_never_reads_a_union)
{
  // The answer is true only if the whole text reads as a filter, so a set union and leftover words
  // both give false.
  EXPECT_TRUE(is_filter("from ~ bob or (to = x)"));
  EXPECT_TRUE(is_filter(" a exists "));
  EXPECT_FALSE(is_filter("$Inbox"));
  EXPECT_FALSE(is_filter("from ~ bob trailing"));
  EXPECT_FALSE(is_filter(""));

  // The member functions leave the end check to the caller.
  query_parser_t parser("from ~ bob trailing");
  parsed_filter_t filter;
  // Reading stops after "from ~ bob" and counts as a success; "trailing" is still there, which is
  // why at_end has to be asked as well.
  EXPECT_TRUE(parser.parse_filter(filter));
  EXPECT_FALSE(parser.at_end());
}

TEST(query_parser, substitutions_become_querystring_comparisons)
{
  // The second label holds a quote, which must survive being written into the query text as a
  // quoted string and read back.
  substitutions_t const substitutions = { { "Unread", "#flags !~ seen" }, { "Bob's", "from ~ bob" } };
  EXPECT_EQ(read("#flags !~ seen and from ~ bob or #flags !~ seen", substitutions),
    "F:cmp(##querystring;=;;Unread) & cmp(##querystring;=;;Bob's) | cmp(##querystring;=;;Unread)");
  // A replacement is not scanned again by its own pair; later pairs see it.
  EXPECT_EQ(apply_substitutions("aa", { { "a", "a" } }), "##querystring = 'a'##querystring = 'a'");
  // The first pair gives "x##querystring = 'L'z". The second then finds "querystring" inside that
  // result and puts its own comparison there, which is where the four "#" come from.
  EXPECT_EQ(apply_substitutions("xyz", { { "L", "y" }, { "M", "querystring" } }), "x####querystring = 'M' = 'L'z");
  EXPECT_EQ(apply_substitutions("abc", { { "L", "" } }), "abc");
  EXPECT_EQ(apply_substitutions("", { { "L", "a" } }), "");
}

TEST(query_parser, deep_nesting_is_refused_not_a_crash)
{
  // Builds a well-formed query at the given depth, so a refusal can only come from the nesting.
  auto nested = [](size_t depth) { return std::string(depth, '(') + "a = 1" + std::string(depth, ')'); };
  EXPECT_TRUE(is_filter(nested(150)));
  // The limit itself is already too deep, while 150 levels must still be read.
  EXPECT_FALSE(is_filter(nested(max_nesting)));
  // Without the limit, recursion this deep could exhaust the stack.
  EXPECT_EQ(read(nested(50000)), "fails");
  // This reaches depth by another route, from a filter to a set comparison to the next filter, so
  // the limit has to count there too and not only at parentheses.
  std::string sets;
  for(int i = 0; i < 20000; ++i)
    sets += "$A.filter(a = ";
  EXPECT_EQ(read(sets + "$B.c"), "fails");
  // Here the nesting is in set unions, behind a negation.
  EXPECT_EQ(read("!" + std::string(30000, '(') + "$A"), "fails");
}

TEST(query_parser, trees_copy_deeply)
{
  parsed_query_t result;
  // The query puts a filter inside a group and a set inside a comparison, so the copy has to go
  // through each kind of nested part.
  ASSERT_TRUE(parse("$A.filter(a = 1 and (b = 2 or c = $B.filter(d exists).e))", result));
  parsed_query_t copy = result;
  auto& original = std::get<parsed_set_union_t>(result);
  // The three indexes pick the first operand of the first lists, the one named "A". Only the
  // original may show the new name, while all that is nested below must read the same in both.
  std::get<parsed_set_with_actions_t>(original.alternatives[0][0][0]).set = std::string("Changed");
  EXPECT_EQ(render(std::get<parsed_set_union_t>(copy)),
    "$A.filter{cmp(a;=;;1) & (cmp(b;=;;2) | setcmp(c;=;;$B.filter{ex(d;;)}.e))}");
  EXPECT_EQ(render(original), "$Changed.filter{cmp(a;=;;1) & (cmp(b;=;;2) | setcmp(c;=;;$B.filter{ex(d;;)}.e))}");
}

} // namespace
