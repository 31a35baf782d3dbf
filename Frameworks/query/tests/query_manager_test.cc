// Query strings compiled by the manager: what each form becomes, sharing by
// structure, aliases and their circular references, hint queries, unions,
// and the removal of deleted ids.
#include "query_fixture.h"

#include <query/comparison_query.h>
#include <query/keep_alive.h>
#include <query/query_manager.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using query::query_t;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Compiles query strings against the fixture's small store and checks three things: which query
// object comes back, which ids it holds, and which callbacks it sends when headers, sets or
// aliases change. The manager gives one object for one structure, so many checks simply compare
// pointers. Tests of changes watch a query first, change the store, then take the recorded lines,
// which also empties the recorder for the next step.
class Manager : public ks::test::query_test_t {
protected:
  query::manager_implementation_t& implementation() { return store->queries.implementation(); }
  query_t* compile(std::string const& text, query_t* context = nullptr)
  {
    // With a null context the terms read from Msgs; a test that passes a set narrows the same
    // string to that set.
    return store->queries.query_for_query_string(text, context);
  }
  // Compiles a string that must be refused; returns what was written to
  // standard error meanwhile.
  std::string refused(std::string const& text)
  {
    // The capture has to start before the string is verified. A refusal is expected to return
    // false and write nothing, whereas compiling the same bad string ends the program.
    ks::test::stderr_capture_t capture;
    EXPECT_FALSE(store->queries.verify_query_string(text)) << text;
    return capture.text();
  }
  template <typename T>
  T* as(query_t* query)
  {
    // A wrong type is reported but does not end the test, and the result is then null. Callers
    // that go on to use the pointer several times therefore follow with ASSERT_NE.
    auto* typed = dynamic_cast<T*>(query);
    EXPECT_NE(typed, nullptr) << (query ? query->to_string() : "null");
    return typed;
  }
  std::string ids(query_t* query) { return ks::test::describe(query->current_set()); }
  void put(int32_t id, std::string const& field, std::string const& value) { store->set_header(id, field, value); }
};

TEST_F(Manager, TermsBecomeComparisonsAndExistsQueries)
{
  // Without the c option the field path turns into "subject#lc" and the value into lower case, so
  // an exact comparison there ignores case.
  auto* lowered = as<query::comparison_query_t>(compile("subject ~ Hello"));
  ASSERT_NE(lowered, nullptr);
  EXPECT_EQ(lowered->field_query()->field_path(), field_path_t{ "subject#lc" });
  EXPECT_EQ(lowered->value(), "hello");
  EXPECT_TRUE(lowered->exact());
  EXPECT_EQ(lowered->type(), query::comparison_contains);
  EXPECT_EQ(lowered->field_query()->source_query(), store->msgs) << "Msgs is the default context";

  auto* exact = as<query::comparison_query_t>(compile("subject ~[c] Hello"));
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(exact->field_query()->field_path(), field_path_t{ "subject" });
  EXPECT_EQ(exact->value(), "Hello");
  EXPECT_TRUE(exact->exact());

  // Here the path keeps its name and the comparison is marked not exact, unlike subject, which
  // moves to a "#lc" path. The three option letters set three independent flags.
  auto* custom = as<query::comparison_query_t>(compile("x-custom !=[xan] Foo"));
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->field_query()->field_path(), field_path_t{ "x-custom" });
  EXPECT_FALSE(custom->exact());
  EXPECT_TRUE(custom->negated());
  EXPECT_EQ(custom->type(), query::comparison_equal);
  EXPECT_TRUE(custom->every_value() && custom->all_body_parts() && custom->numeric());
  EXPECT_EQ(custom->to_string(), "x-custom !=[xan] Foo") << "a term keeps its slice of the string";

  // The unit counts in thousands: 1.5kb is 1.5 * 1000 = 1500, not 1536.
  auto* numeric = as<query::comparison_query_t>(compile("size >[n] 1.5kb"));
  ASSERT_NE(numeric, nullptr);
  EXPECT_EQ(numeric->value(), "1500");
  EXPECT_EQ(numeric->type(), query::comparison_greater);

  // Field names know no case.
  EXPECT_EQ(compile("Subject ~ HELLO"), lowered);
  // The reader turns a leading "#thread-id" into "##thread-id", so both spellings give the same
  // path and hence the same object.
  EXPECT_EQ(compile("#thread-id = 5"), compile("##thread-id = 5"));

  auto* exists = as<query::exists_query_t>(compile("  from exists[a] "));
  ASSERT_NE(exists, nullptr);
  EXPECT_TRUE(exists->all_body_parts());
  // The slice starts at the term, so the leading blanks are gone, but it keeps the blank that
  // follows the options.
  EXPECT_EQ(exists->to_string(), "from exists[a] ");
  // Options are part of the structure, so the same field without [a] is a separate query.
  EXPECT_NE(compile("from exists"), exists);
  EXPECT_TRUE(as<query::exists_query_t>(compile("from !exists"))->negated());
}

TEST_F(Manager, IdenticalStructureIsOneObject)
{
  query_t* const spaced = compile("from ~ bob and (to = x or cc = y)");
  // Blanks and comments are not part of the structure, so the second text finds the first object.
  EXPECT_EQ(compile("from~bob and(to=x or cc=y) // the same"), spaced);
  // The text of a logical query is rebuilt from its members, with parentheses around each group,
  // while the terms keep the slices they were first compiled from.
  EXPECT_EQ(spaced->to_string(), "(from ~ bob and (to = x or cc = y))");
  EXPECT_NE(compile("from ~ bob or (to = x or cc = y)"), spaced);
  EXPECT_EQ(compile(""), store->msgs);
  // The reader refuses text made only of blanks, so the manager has to answer this case itself,
  // with the default context.
  EXPECT_EQ(compile(" \n\t"), store->msgs);
  size_t const count = implementation().query_count();
  // Verifying also builds the query. Both terms exist already from the first string, and the extra
  // blank makes no difference, so the count grows by one.
  EXPECT_TRUE(store->queries.verify_query_string("to = x or from ~  bob"));
  EXPECT_EQ(implementation().query_count(), count + 1) << "only the new or query was made";
}

TEST_F(Manager, DuplicateMembersKeepResultsRight)
{
  // The ids must be in Msgs, the default context, before a term can find them. The headers below
  // give x-a = {1, 2} and x-b = {2, 3}.
  store->msgs->add_msg_ids({ 1, 2, 3 }, query::change_with_callbacks);
  put(1, "x-a", "1");
  put(2, "x-a", "1");
  put(2, "x-b", "1");
  put(3, "x-b", "1");

  // In an or (and an and) a repeated member is one member.
  auto* twice = as<query::logical_query_t>(compile("x-a = 1 or x-a = 1"));
  ASSERT_NE(twice, nullptr);
  // The logical query stays even with a single member left; it is not replaced by that member.
  EXPECT_EQ(twice->subqueries(), std::vector<query_t*>{ compile("x-a = 1") });
  EXPECT_EQ(ids(twice), "1 2");
  EXPECT_EQ(ids(compile("x-a = 1 and x-a = 1")), "1 2");

  // In an xor equal members cancel out in pairs.
  query_t* const cancelled = compile("x-a = 1 xor x-a = 1");
  // Two equal members leave nothing to combine, so the result is the empty set itself and not an
  // xor without members.
  EXPECT_EQ(cancelled->to_string(), "EmptySet");
  EXPECT_EQ(ids(cancelled), "");
  // The two x-a terms cancel, which leaves x-b = {2, 3}. With a third x-a term one of them
  // survives, and {1, 2} xor {2, 3} gives {1, 3}.
  EXPECT_EQ(ids(compile("x-a = 1 xor x-b = 1 xor x-a = 1")), "2 3");
  EXPECT_EQ(ids(compile("x-a = 1 xor x-b = 1 xor x-a = 1 xor x-a = 1")), "1 3");
  EXPECT_EQ(compile("$a xor $a"), implementation().empty_set());

  // And incrementally.
  query_t* const odd = compile("x-a = 1 xor x-b = 1 xor x-a = 1");
  recorder.watch(odd, "odd");
  {
    // The scope gathers both header changes into one callback. It has to close before the recorder
    // is read, hence the inner braces.
    auto const s = scope();
    put(1, "x-b", "1");
    put(3, "x-b", no_header_value);
  }
  // After cancelling, the query is just x-b = 1, so message 1 enters and message 3 leaves.
  EXPECT_THAT(recorder.take(), ElementsAre("odd +1 -3"));
}

TEST_F(Manager, SetNamesResolveInOrder)
{
  // The name has lower-case letters, so it is an alias only because it is defined before its first
  // use; "Outbox", never defined, becomes a temporary set.
  query_t* const inbox_alias = implementation().set_alias("Inbox", "x-box = in");
  EXPECT_EQ(compile("$Inbox"), inbox_alias) << "an alias, not a logical query";
  EXPECT_EQ(as<query::temporary_set_query_t>(compile("$Outbox"))->name(), "Outbox");
  EXPECT_EQ(as<query::selection_set_query_t>(compile("$$Current"))->name(), "Current");
  EXPECT_EQ(compile("$Msgs"), store->msgs);
  EXPECT_EQ(as<query::partition_set_query_t>(compile("$'Work:set'"))->name(), "Work:set");
  // The ":set" ending is decided before the upper-case rule: this name would otherwise be an
  // alias. Case is kept, so it differs from "Work:set".
  EXPECT_EQ(as<query::partition_set_query_t>(compile("$'WORK:set'"))->name(), "WORK:set");

  // Upper-case names (before any colon) and "imap:" names are aliases,
  // created empty until defined.
  for(std::string const name : { "INBOX", "ACCOUNT-1:Sent Items", "imap:me@host/INBOX", "$SELECTION" })
  {
    SCOPED_TRACE(name);
    // The quotes are needed because these names hold blanks, colons, slashes or a leading "$",
    // which an unquoted name could not carry or would read as another kind of set.
    auto* alias = as<query::alias_query_t>(compile("$'" + name + "'"));
    ASSERT_NE(alias, nullptr);
    EXPECT_EQ(alias->name(), name);
    EXPECT_EQ(implementation().alias_string(name), "$EmptySet");
  }
  // Only the part before the colon decides, and here it is lower case, so the upper-case "INBOX"
  // after it does not make an alias.
  EXPECT_NE(dynamic_cast<query::temporary_set_query_t*>(compile("$'account-1:INBOX'")), nullptr);

  // Named queries come first.
  query::temporary_set_query_t* const box = store->temporary_set("Box");
  // The lookup goes by the key of the map, "Inbox", and not by the set's own name, "Box". It wins
  // over the alias defined above.
  EXPECT_EQ(store->queries.query_for_query_format_string("$Inbox", { { "Inbox", box } }), box);

  // Filters narrow their set; a negated set is the context minus it.
  auto* filtered = as<query::comparison_query_t>(compile("$Inbox.filter(from ~[c] bob)"));
  ASSERT_NE(filtered, nullptr);
  // The filter reads straight from the alias, so no separate "and" query is needed to narrow it.
  EXPECT_EQ(filtered->field_query()->source_query(), inbox_alias);
  auto* nested = as<query::comparison_query_t>(compile("$Inbox.filter(x = 1).filter(y = 2)"));
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->field_query()->source_query(), compile("$Inbox.filter(x = 1)"));

  auto* not_inbox = as<query::logical_query_t>(compile("!$Inbox"));
  ASSERT_NE(not_inbox, nullptr);
  EXPECT_EQ(not_inbox->type(), query::logical_not);
  EXPECT_EQ(not_inbox->subqueries(), std::vector<query_t*>{ inbox_alias });
  EXPECT_EQ(not_inbox->context(), store->msgs);

  // Subtracting A and then B is the same as subtracting their union, so the members of an "or"
  // move straight into the "not". An "and" must stay one member: with A = {1, 2} and B = {2, 3},
  // "!($A and $B)" removes only 2, while subtracting both sets would remove 1, 2 and 3.
  auto* neither = as<query::logical_query_t>(compile("!($A or $B)"));
  ASSERT_NE(neither, nullptr);
  EXPECT_EQ(neither->subqueries(), (std::vector<query_t*>{ compile("$A"), compile("$B") }));
  auto* not_both = as<query::logical_query_t>(compile("!($A and $B)"));
  ASSERT_NE(not_both, nullptr);
  EXPECT_EQ(not_both->subqueries(), std::vector<query_t*>{ compile("$A and $B") });
}

TEST_F(Manager, NegatedSetsAndFiltersGiveTheRightMessages)
{
  store->msgs->add_msg_ids({ 1, 2, 3, 4 }, query::change_with_callbacks);
  query::temporary_set_query_t* const box = as<query::temporary_set_query_t>(compile("$Box"));
  // Holds the set live from before it is filled until the last query below has read it.
  query::keep_alive_t const hold(box);
  box->add_msg_ids({ 2, 3 }, query::change_with_callbacks);
  put(2, "from", "Bob <bob@example.com>");
  put(3, "from", "Ann <ann@example.com>");
  put(4, "from", "Bob <bob@example.com>");
  EXPECT_EQ(ids(compile("!$Box")), "1 4");
  EXPECT_EQ(ids(compile("$Box.filter(from ~[c] Bob)")), "2");
  // The negation applies last: the filter leaves {2}, and Msgs minus {2} is {1, 3, 4}.
  EXPECT_EQ(ids(compile("!$Box.filter(from ~[c] Bob)")), "1 3 4");
  // Message 4 is from Bob too, but lies outside the context that was passed.
  EXPECT_EQ(ids(compile("from ~[c] Bob", box)), "2");
  EXPECT_EQ(ids(compile("!($Box or $Msgs.filter(from ~[c] Ann))")), "1 4");
}

TEST_F(Manager, RefusedStrings)
{
  // Some of these the reader accepts, such as "$Inbox.reduce(3)"; it is the manager that turns
  // them down.
  for(std::string const text : { "from =", "$Inbox.reduce(3)", "$A.filter(a = 1).reduce(2)", "(from = x) $Inbox", "$A or x = 1" })
    EXPECT_THAT(refused(text), IsEmpty()) << text;
  for(std::string const text : { "#date-received > 2 weeks ago", "#date-sent =[f] 1 days ago", "to = $Contacts.from",
         "from ~ a or to !~[ca] $Contacts.filter(x = 1).from" })
    EXPECT_TRUE(store->queries.verify_query_string(text)) << text;
  // Unlike verifying, compiling a bad string ends the program, so it runs as a death test in a
  // child process.
  EXPECT_DEATH(compile("from ="), HasSubstr("Error: Failed parsing query: 'from ='\n"));
}

TEST_F(Manager, AliasesFollowTheirDefinitions)
{
  store->msgs->add_msg_ids({ 1, 2, 3 }, query::change_with_callbacks);
  put(1, "x-box", "in");
  put(2, "x-box", "in");
  put(3, "x-box", "out");

  // Named before it is defined: empty, then the definition arrives.
  query_t* const early = compile("$EARLY.filter(x-flag exists)");
  // The watch is set while the alias is still undefined, so the definition reaches a query that
  // already exists.
  recorder.watch(early, "early");
  EXPECT_EQ(ids(early), "");
  put(2, "x-flag", "1");
  put(3, "x-flag", "1");
  // Drops whatever the flag changes recorded, so the next check sees only the effect of the
  // definition.
  recorder.take();
  implementation().set_alias("EARLY", "x-box = in");
  // The definition selects {1, 2} and the flag is on {2, 3}, which leaves message 2.
  EXPECT_THAT(recorder.take(), ElementsAre("early +2 -"));
  // The same string again changes nothing.
  implementation().set_alias("EARLY", "x-box = in");
  EXPECT_THAT(recorder.take(), IsEmpty());
  implementation().set_alias("EARLY", "x-box = out");
  // The alias object stays and only its definition is swapped, so the query built on it reports
  // the difference in one callback: {3} replaces {2}.
  EXPECT_THAT(recorder.take(), ElementsAre("early +3 -2"));
  EXPECT_EQ(implementation().alias_string("EARLY"), "x-box = out");
}

TEST_F(Manager, CircularAliasesBecomeEmpty)
{
  store->msgs->add_msg_ids({ 1, 2 }, query::change_with_callbacks);
  put(1, "x-box", "in");
  implementation().set_alias("A", "x-box = in");
  implementation().set_alias("B", "$A or $Msgs.filter(x-box = out)");
  EXPECT_EQ(store->queries.get_aliases_used_by_alias("B"), std::set<std::string>{ "A" });
  implementation().set_alias("C", "$B.filter(x = 1) and !$'Other:set'");
  // The answer follows aliases through other aliases: C names B, and B names A. The partition of
  // "Other" adds nothing, as no alias has that name.
  EXPECT_EQ(store->queries.get_aliases_used_by_alias("C"), (std::set<std::string>{ "A", "B" }));

  query_t* const a = compile("$A");
  recorder.watch(a, "A");
  EXPECT_EQ(ids(a), "1");
  std::string warning;
  {
    ks::test::stderr_capture_t capture;
    // This closes the loop A to C to B to A. Only the definition being set is replaced, so A loses
    // message 1 and the strings of B and C stay as they were.
    implementation().set_alias("A", "$C or $Msgs.filter(x-box = out)");
    warning = capture.text();
  }
  EXPECT_THAT(warning, HasSubstr("Warning: Detected circular reference for alias (A --> $C or $Msgs.filter(x-box = out)). Replaced by the empty set."));
  EXPECT_EQ(implementation().alias_string("A"), "$EmptySet");
  EXPECT_EQ(ids(a), "");
  EXPECT_THAT(recorder.take(), ElementsAre("A + -1"));
  EXPECT_EQ(implementation().alias_string("B"), "$A or $Msgs.filter(x-box = out)") << "the others are unchanged";

  // A partition of an alias counts as the alias.
  implementation().set_alias("P", "x-box = in");
  {
    ks::test::stderr_capture_t capture;
    // Without this rule the alias would depend on itself through its own partition.
    implementation().set_alias("P", "$'P:set'");
    EXPECT_THAT(capture.text(), HasSubstr("circular reference for alias (P --> $'P:set')"));
  }

  // A new alias naming itself.
  {
    ks::test::stderr_capture_t capture;
    // The name does not exist yet, but the loop must still be found. The caller gets a usable
    // alias, which is empty.
    auto* self = implementation().set_alias("SELF", "$SELF or $Msgs.filter(x-box = in)");
    EXPECT_THAT(capture.text(), HasSubstr("circular reference for alias (SELF --> $SELF or $Msgs.filter(x-box = in))"));
    EXPECT_EQ(ids(self), "");
  }
  EXPECT_EQ(implementation().alias_string("SELF"), "$EmptySet");
}

TEST_F(Manager, AliasStringsThatCameToReferToEachOtherStillExpand)
{
  // "Later" is a temporary set when L is defined; once an alias of that name
  // exists, the stored strings name each other, but no query does.
  implementation().set_alias("L", "$Later");
  implementation().set_alias("Later", "$L");
  // The expansion follows strings, from L to Later and back to L, so it has to stop at names it
  // has already seen. L itself is part of the answer.
  EXPECT_EQ(store->queries.get_aliases_used_by_alias("L"), (std::set<std::string>{ "L", "Later" }));
  ks::test::stderr_capture_t capture;
  // Compiled again, "$Later" now means the alias and no longer the temporary set, so this time the
  // loop is real.
  implementation().set_alias("L", "$Later or $Msgs.filter(x = 1)");
  EXPECT_THAT(capture.text(), HasSubstr("circular reference"));
}

TEST_F(Manager, UnionsAndIntersections)
{
  query_t* const a = compile("$A");
  query_t* const b = compile("x = 1");
  // Repeats are dropped and the order of members does not count, so {a, b, a} and {b, a} give one
  // object.
  query_t* const either = store->queries.union_of_queries({ a, b, a });
  EXPECT_EQ(store->queries.union_of_queries({ b, a }), either);
  EXPECT_EQ(as<query::logical_query_t>(either)->type(), query::logical_or);
  query_t* const both = store->queries.intersection_of_queries({ b, a });
  EXPECT_EQ(store->queries.intersection_of_queries({ a, b }), both);
  EXPECT_EQ(as<query::logical_query_t>(both)->type(), query::logical_and);
  EXPECT_EQ(store->queries.union_of_queries({}), implementation().empty_set());
  // Intersecting nothing leaves the whole default context, just as a union of nothing is empty.
  EXPECT_EQ(store->queries.intersection_of_queries({}), store->msgs);
  // A plain "x = 1" already reads from Msgs, so spelling the filter out gives the same member.
  EXPECT_EQ(compile("$A or $Msgs.filter(x = 1)"), either) << "a query string makes the same or query";
}

TEST_F(Manager, DeletedIdsLeaveStoredSetsOnly)
{
  auto* kept = implementation().persistent_set_query_for_name("Kept", support);
  auto* temporary = as<query::temporary_set_query_t>(compile("$Scratch"));
  auto* selection = as<query::selection_set_query_t>(compile("$$Sel"));
  auto* partition = as<query::partition_set_query_t>(compile("$'Part:set'"));
  query::keep_alive_t const hold_temporary(temporary);
  query::keep_alive_t const hold_selection(selection);
  selection->set_collection_query(partition);
  kept->add_msg_ids({ 1, 2, 3 }, query::change_with_callbacks);
  temporary->add_msg_ids({ 2, 4 }, query::change_with_callbacks);
  partition->add_msg_ids({ 2 }, query::change_with_callbacks);
  selection->add_msg_ids({ 2 }, query::change_with_callbacks);
  recorder.watch(kept, "kept");
  recorder.watch(temporary, "temporary");
  {
    auto const s = scope();
    // Id 9 is in none of the sets and has no effect. "Kept" loses 2 and 3, while the temporary set
    // holds only 2 of them; the scope makes each watched set report once.
    implementation().delete_body_part_ids({ 2, 3, 9 });
  }
  EXPECT_THAT(recorder.take(), ElementsAre("kept + -2 3", "temporary + -2"));
  // The selection and the partition held 2 as well, and both must still have it.
  EXPECT_EQ(ids(selection), "2");
  EXPECT_EQ(ids(partition), "2");
}

TEST_F(Manager, LiveShorterSearchesAreHints)
{
  store->msgs->add_msg_ids({ 1, 2, 3, 4 }, query::change_with_callbacks);
  put(1, "x-text", "a food fight");
  put(2, "x-text", "foobar and more");
  put(3, "x-text", "nothing");
  put(4, "x-text", "foobarbaz");
  query_t* const foo = compile("x-text ~[ca] foo");
  // Watching makes this query live, which is the condition for serving as a hint.
  recorder.watch(foo, "foo");
  EXPECT_EQ(ids(foo), "1 2 4");

  // A text that contains "foobar" also contains "foo", so only the hint's messages {1, 2, 4} need
  // to be looked at.
  query_t* const foobar = compile("x-text ~[ca] foobar");
  EXPECT_EQ(foobar->hint_query(), foo);
  // Message 3 is outside the hint, so a full scan would give the same.
  EXPECT_EQ(ids(foobar), "2 4");
  EXPECT_EQ(foobar->hint_query(), nullptr) << "used by the first computation only";

  // The smallest live hint wins; negated, case-folding or other-field
  // searches neither take nor give one.
  recorder.watch(foobar, "foobar");
  // Both live searches would do here; "foobar" holds two messages and "foo" three, so the smaller
  // one is taken.
  EXPECT_EQ(compile("x-text ~[ca] foobarbaz")->hint_query(), foobar);
  // Message 3 matches this negated search but is missing from the results of "foo" and "foobar",
  // so starting from either would lose it.
  EXPECT_EQ(compile("x-text !~[ca] foobarbazz")->hint_query(), nullptr);
  EXPECT_EQ(compile("x-text ~[a] foobarbazzz")->hint_query(), nullptr);
  EXPECT_EQ(compile("x-other ~[ca] foobarbazzz")->hint_query(), nullptr);
  EXPECT_EQ(compile("x-text ~[c] foobarbazzz")->hint_query(), nullptr) << "without a, no hint";

  // A hint that is no longer live is not taken.
  recorder.take();
  // Both watches must go, since either query could still serve as a hint for the search below.
  foobar->remove_report_change_callback("foobar", query_t::deferred_callback);
  foo->remove_report_change_callback("foo", query_t::deferred_callback);
  // Removing the callback does not end a query at once; the release waits out its delay, so the
  // clock has to pass it first.
  pass_time(query_t::release_delay() + 1);
  ASSERT_FALSE(foo->is_live());
  EXPECT_EQ(compile("x-text ~[ca] foobarqux")->hint_query(), nullptr);
}

} // namespace
