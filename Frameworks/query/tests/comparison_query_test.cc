// Comparison queries: each case is answered once by a full computation and
// once incrementally (the query live while the values arrive), and both must
// give the expected messages.
#include "query_fixture.h"

#include <query/comparison_query.h>

#include <store/header_oracle.h>
#include <test_support/c_library_locale.h>
#include <test_support/cpu_time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <map>
#include <set>
#include <tuple>

namespace {

using query::comparison_query_t;
using query::ComparisonType;
using testing::ElementsAre;

using values_t = std::map<int32_t, std::vector<std::string>>;

// A default-constructed options_t asks for a plain comparison. Cases set fields by designated
// initializers, which C++ requires in declaration order, so a field moved here breaks rows such as
// { .negated = true, .numeric = true }.
struct options_t {
  bool negated = false;
  bool exact = false;
  bool every_value = false;
  bool all_body_parts = false;
  bool numeric = false;
};

// The ids 1 to 6 put in place by SetUp are what the expected strings are drawn from, so a message
// with no value in a field still counts: it may appear in a result, as 3 and 6 do for "no
// recipient contains".
class Comparison : public ks::test::query_test_t {
protected:
  void SetUp() override
  {
    query_test_t::SetUp();
    store->msgs->add_msg_ids({ 1, 2, 3, 4, 5, 6 }, query::change_with_callbacks);
  }

  // Replaces every value of the ids 1 to 6 in the field.
  void put(std::string const& field, values_t const& values)
  {
    // Each id is cleared before its new values go in, because many cases share "x-custom" or
    // "size" and would otherwise see the values of the case before. An empty map therefore wipes
    // the field for the six messages. Values listed for an id above 6 would be dropped silently.
    header_oracle_t* column = store->manager.oracle_for_persistent_header(field);
    for(int32_t id = 1; id <= 6; ++id)
    {
      column->clear_header(id, header::with_callbacks);
      auto const found = values.find(id);
      if(found == values.end())
        continue;
      for(std::string const& value : found->second)
        column->add_header(id, value);
    }
  }

  // The flags of options_t are passed by position here, so their order must follow the constructor
  // of comparison_query_t; being plain bools, two swapped flags would still compile. Without a
  // source the query runs over the store's msgs set.
  comparison_query_t* make(std::string const& field, std::string const& value, ComparisonType type, options_t o,
    query::query_t* source = nullptr)
  {
    return store->make<comparison_query_t>(store->field(field, source ? source : store->msgs), value, type, o.negated,
      o.exact, o.every_value, o.all_body_parts, o.numeric);
  }
};

TEST_F(Comparison, FullAndIncrementalResultsAgree)
{
  struct case_t {
    char const* name;
    std::string field;
    std::string value;
    ComparisonType type;
    options_t options;
    values_t values;
    std::string expected;
  };
  using query::comparison_contains;
  using query::comparison_equal;
  using query::comparison_greater;
  using query::comparison_less;
  // Messages 3 and 6 have no recipient and message 2 has one match and one miss, which is what
  // tells "some", "every" and "no" apart.
  values_t const recipients = {
    { 1, { "a@example.com", "b@example.org" } },
    { 2, { "a@example.com", "c@other.net" } },
    { 4, { "x@EXAMPLE.com" } },
    { 5, { "z@other.net" } },
  };
  // Chosen so that numeric and byte order disagree. Against 10000 as a number, 9999, 900 and 0500
  // are less (1 3 5); byte by byte only "0500" is, since "9999" and "900" start with a larger
  // digit and "100000" continues past the constant.
  values_t const sizes = { { 1, { "9999" } }, { 2, { "10000" } }, { 3, { "900" } }, { 4, { "100000" } }, { 5, { "0500" } } };
  // "Need" is shorter than "Needle" but longer than "Ne", so message 3 separates the long constant
  // from the short one, and message 2 differs from message 1 by case alone.
  values_t const texts = { { 1, { "a Needle here" } }, { 2, { "a needle here" } }, { 3, { "Need" } } };
  // Negation alone still needs a value: "not equal" yields 2 and leaves out 3 to 6, which have
  // none. Negation with every_value also accepts messages without a value, hence "3 5 6" for "no
  // recipient contains". Unnegated every_value is not satisfied by an empty field: 3 and 6 are
  // absent from "1 4". In the ordering row with "M" the constant is lowered to "m" while the
  // values keep their case, so "Zebra" sorts below it and "zebra" does not.
  case_t const cases[] = {
    { "equal ignores case, not length", "x-custom", "abc", comparison_equal, {}, { { 1, { "ABC" } }, { 2, { "abcd" } }, { 3, { "abc" } }, { 4, { "AB" } } }, "1 3" },
    { "exact equal", "x-custom", "abc", comparison_equal, { .exact = true }, { { 1, { "ABC" } }, { 2, { "abcd" } }, { 3, { "abc" } } }, "3" },
    { "not equal", "x-custom", "abc", comparison_equal, { .negated = true }, { { 1, { "ABC" } }, { 2, { "abcd" } } }, "2" },
    { "numeric less with a unit", "size", "10kb", comparison_less, { .numeric = true }, sizes, "1 3 5" },
    { "byte-order less", "size", "10000", comparison_less, {}, sizes, "5" },
    { "numeric greater, equal by value", "size", "5", comparison_greater, { .numeric = true }, { { 1, { "5.0" } }, { 2, { "6" } }, { 3, { "10" } } }, "2 3" },
    { "byte-order greater", "size", "5", comparison_greater, {}, { { 1, { "5.0" } }, { 2, { "6" } }, { 3, { "10" } } }, "1 2" },
    { "numeric not greater", "size", "5", comparison_greater, { .negated = true, .numeric = true }, { { 1, { "5.0" } }, { 2, { "6" } }, { 3, { "10" } } }, "1" },
    { "order never folds case", "x-custom", "M", comparison_less, {}, { { 1, { "Zebra" } }, { 2, { "zebra" } }, { 3, { "apple" } } }, "1 3" },
    { "contains, constant longer than a value", "x-custom", "abcdef", comparison_contains, {}, { { 1, { "abc" } }, { 2, { "xxABCDEFyy" } } }, "2" },
    { "does not contain, constant longer", "x-custom", "abcdef", comparison_contains, { .negated = true }, { { 1, { "abc" } }, { 2, { "xxABCDEFyy" } } }, "1" },
    { "exact contains with a searcher", "x-custom", "Needle", comparison_contains, { .exact = true }, texts, "1" },
    { "exact does not contain with a searcher", "x-custom", "Needle", comparison_contains, { .negated = true, .exact = true }, texts, "2 3" },
    { "exact contains, short", "x-custom", "Ne", comparison_contains, { .exact = true }, texts, "1 3" },
    { "contains ignoring case", "x-custom", "NEEDLE", comparison_contains, {}, texts, "1 2" },
    { "contains the empty text", "x-custom", "", comparison_contains, { .exact = true }, texts, "1 2 3" },
    { "folded search: ends, overlaps, repeats", "x-custom", "AAB", comparison_contains, {},
      { { 1, { "xxaab" } }, { 2, { "AaBxx" } }, { 3, { "aaaab" } }, { 4, { "abab", "aa b" } }, { 5, { "a-ab" } } }, "1 2 3" },
    { "folded search: a skip past the last byte", "x-custom", "invoice", comparison_contains, {},
      { { 1, { "an INVOICES file" } }, { 2, { "invoic" } }, { 3, { "nvoice invoic e" } }, { 4, { "xinvoicex" } } }, "1 4" },
    { "folded search: non-ASCII is not folded", "x-custom", "\xC3\x84rger", comparison_contains, {},
      { { 1, { "\xC3\xA4rger" } }, { 2, { "\xC3\x84rger" } }, { 3, { "\xC3\xA4RGER" } } }, "1 3" },
    { "every recipient contains", "to", "example", comparison_contains, { .every_value = true }, recipients, "1 4" },
    { "no recipient contains", "to", "example", comparison_contains, { .negated = true, .every_value = true }, recipients, "3 5 6" },
    { "some recipient does not contain", "to", "example", comparison_contains, { .negated = true }, recipients, "2 5" },
    { "some recipient contains", "to", "other", comparison_contains, {}, recipients, "2 5" },
    { "every value on a field of one value", "#flags", "seen", comparison_contains, { .negated = true, .every_value = true }, { { 2, { "seen" } }, { 3, { "flagged" } } }, "3" },
  };

  for(case_t const& c : cases)
  {
    // The cases share the same expectations below, so a failure would not otherwise tell which row
    // it came from.
    SCOPED_TRACE(c.name);
    // Incrementally: live before the values arrive.
    put(c.field, {});
    // The field has just been emptied, so this query starts from messages without values and has
    // to learn the case's values through change notices.
    comparison_query_t* live = make(c.field, c.value, c.type, c.options);
    recorder.watch(live, "live");
    // Asking for the set makes the query compute its result now; the values put in below then have
    // to reach it as changes to an existing result.
    live->current_set();
    {
      // The scope closes before the result is read, so the expectation sees the whole change and
      // not a part of it.
      auto const s = scope();
      put(c.field, c.values);
    }
    EXPECT_EQ(ks::test::describe(live->current_set()), c.expected);
    // From scratch.
    comparison_query_t* full = make(c.field, c.value, c.type, c.options);
    EXPECT_EQ(ks::test::describe(full->current_set()), c.expected);
    // The watch ends here under the name it was given above, and take() then empties the recorder,
    // so the next case begins without reports from this one.
    live->remove_report_change_callback("live", query::query_t::deferred_callback);
    recorder.take();
  }
}

TEST_F(Comparison, AllBodyPartsIncrementallyAsFully)
{
  // Message 10 has two parts whose values both match; message 30 has one
  // that does not. Neither message has a value of its own.
  for(auto const& [part, message, value] : { std::tuple{ 11, "10", "<image1@x>" }, std::tuple{ 12, "10", "<image2@x>" },
        std::tuple{ 31, "30", "<image3@x>" }, std::tuple{ 32, "30", "<text@x>" } })
  {
    // The value sits on the part, and this header names the message the part belongs to; a query
    // with all_body_parts has to follow it upwards to answer for messages 10 and 30.
    store->set_header(part, "#parent-body-part", message);
    store->set_header(part, "content-id", value);
  }
  // One matching part is enough for this query, while the next one demands a match from each part
  // that has a value. Message 30, with <image3@x> and <text@x>, is what separates them.
  auto* any_part = make("content-id", "image", query::comparison_contains, { .all_body_parts = true });
  auto* every_part = make("content-id", "image", query::comparison_contains, { .every_value = true, .all_body_parts = true });
  recorder.watch(any_part, "any");
  recorder.watch(every_part, "every");
  {
    auto const s = scope();
    // The parts and their links already exist, so adding the two messages is the only change the
    // watched queries hear of.
    store->msgs->add_msg_ids({ 10, 30 }, query::change_with_callbacks);
  }
  // A report reads as the watch name, the ids gained after the plus and the ids lost after the
  // minus. The order in which the two queries report is not part of the test.
  EXPECT_THAT(recorder.take(), testing::UnorderedElementsAre("any +10 30 -", "every +10 -"));
  auto* every_again = make("content-id", "image", query::comparison_contains, { .every_value = true, .all_body_parts = true });
  EXPECT_EQ(ks::test::describe(every_again->current_set()), "10");
}

TEST_F(Comparison, ConstantsArePreparedOnce)
{
  struct case_t {
    std::string value;
    options_t options;
    std::string expected;
  };
  // With numeric set, a number with a known unit becomes a whole count of bytes: kb counts 1000
  // and MiB 1024 * 1024, so "1.5 kb" gives 1500 and "2 MiB" gives 2 * 1048576 = 2097152. A zero,
  // an unknown unit or a missing unit leaves the text as typed, case included. Without numeric the
  // constant is lowered, letters beyond ASCII too, unless exact is set.
  case_t const cases[] = {
    { "10kb", { .numeric = true }, "10000" },
    { "10 KB", { .numeric = true }, "10000" },
    { "1.5 kb", { .numeric = true }, "1500" },
    { "2 MiB", { .numeric = true }, "2097152" },
    { "1 gib", { .numeric = true }, "1073741824" },
    { "3 gb", { .numeric = true }, "3000000000" },
    { "12 bytes", { .numeric = true }, "12" },
    { "12.4 bytes", { .numeric = true }, "12" },
    { "0 kb", { .numeric = true }, "0 kb" },
    { "5 parsecs", { .numeric = true }, "5 parsecs" },
    { "1.5", { .numeric = true }, "1.5" },
    { "Big", { .numeric = true }, "Big" },
    { "Hello WORLD", {}, "hello world" },
    { "ÄRGER", {}, "ärger" },
    { "Hello", { .exact = true }, "Hello" },
  };
  for(case_t const& c : cases)
    EXPECT_EQ(make("x-custom", c.value, query::comparison_equal, c.options)->value(), c.expected) << c.value;
}

// Marking many messages read tests each again against the keywords of
// "#flags", a column derived from it: the keywords of the whole change are
// made at once, not one message's at a time each placed among all of the
// column's slots (marking 30,000 of 100,000 messages read took seconds).
// The large change and its column are 32 times the small ones: linear is
// 32, a pass over the column per message about a thousand.
TEST_F(Comparison, ManyChangedKeywordsAreTestedInLinearTime)
{
  constexpr int32_t small = 2500;
  constexpr int32_t large = 32 * small;
  // Negated with every_value, this holds the messages that have no \Seen keyword, and so also
  // those with no keywords at all.
  auto* const unread = make("#flags.flag", "\\Seen", query::comparison_equal, { .negated = true, .every_value = true });
  recorder.watch(unread, "unread");
  header_oracle_t* const flags = store->manager.oracle_for_persistent_header("#flags");
  // Adds count unread messages starting at first, then marks them read and returns the processor
  // time of that second step alone.
  auto const run = [&](int32_t first, int32_t count) {
    std::vector<int32_t> ids;
    {
      auto const s = scope();
      for(int32_t id = first; id < first + count; ++id)
      {
        flags->add_header(id, "\\Answered");
        ids.push_back(id);
      }
      // The ids were collected in ascending order without repeats, which is what the sorted_unique
      // tag promises; a loop that gathered them otherwise would have to sort first.
      store->msgs->add_msg_ids(id_set_t(ks::sorted_unique, std::move(ids)), query::change_with_callbacks);
    }
    EXPECT_TRUE(unread->current_set().contains(first + count - 1));
    double const started = ks::test::thread_seconds();
    {
      // One scope around the loop makes this a single large change. It closes before the clock is
      // read again, so work done on closing is part of the measured time.
      auto const s = scope();
      for(int32_t id = first; id < first + count; ++id)
      {
        flags->clear_header(id, header::with_callbacks);
        flags->add_header(id, "\\Answered \\Seen");
      }
    }
    double const took = ks::test::thread_seconds() - started;
    EXPECT_FALSE(unread->current_set().contains(first));
    EXPECT_FALSE(unread->current_set().contains(first + count - 1));
    return took;
  };
  // The runs use neighbouring id ranges, 100 to 2,599 and 2,600 to 82,599, so they neither overlap
  // nor touch the fixture's ids 1 to 6.
  double const small_time = run(100, small);
  double const large_time = run(100 + small, large);
  EXPECT_EQ(unread->current_set().size(), 6u) << "only the messages without keywords are left";
  // Linear growth would be 32 times the small run; the bound allows twice that plus half a second
  // for noise. A small run of 0.01 s thus permits 1.14 s.
  EXPECT_LT(large_time, 64 * small_time + 0.5) << small_time << " s for 2,500, " << large_time << " s for 80,000";
}

// Marking an old message read or unread changes one id near the front of
// the large unread result: the change waits beside it (nothing of the array
// moves) and every reader, the combinations built on it included, sees it
// as though it were merged.
TEST_F(Comparison, AFlipInsideALargeResultWaitsBesideItAndReadsAsMerged)
{
  constexpr int32_t count = 10000; // 5,000 unread: a large result
  header_oracle_t* const flags = store->manager.oracle_for_persistent_header("#flags");
  {
    auto const s = scope();
    id_set_t all;
    for(int32_t id = 1; id <= count; ++id)
    {
      // Odd ids are unread and even ones read, so the result holds 5,000 ids with gaps between
      // neighbours where a flipped even id has to be placed.
      flags->add_header(id, id % 2 == 0 ? "\\Seen" : "\\Answered");
      all.insert(id);
    }
    store->msgs->add_msg_ids(all, query::change_with_callbacks);
  }
  auto* const unread = make("#flags.flag", "\\Seen", query::comparison_equal, { .negated = true, .every_value = true });
  auto* const thread = store->temporary_set("thread");
  auto* const both = store->logical({ thread, unread }, query::logical_and);
  auto* const either = store->logical({ thread, unread }, query::logical_or);
  recorder.watch(both, "both");
  recorder.watch(either, "either");
  // 3, 5 and 9999 are unread and 4 is read, so the "and" starts with three of the four, while the
  // "or" already owes 4 to the thread.
  thread->add_msg_ids({ 3, 4, 5, 9999 }, query::change_with_callbacks);
  ASSERT_EQ(ks::test::describe(both->current_set()), "3 5 9999");
  recorder.take();
  // A plain model of the unread ids, kept in step by flip, against which the query's result is
  // checked.
  std::set<int32_t> expected;
  for(int32_t id = 1; id <= count; id += 2)
    expected.insert(id);
  // Each call has its own scope, so each flip reaches the queries as a separate change; the 301
  // reports counted further down rely on this.
  auto const flip = [&](int32_t id, bool read) {
    auto const s = scope();
    flags->clear_header(id, header::with_callbacks);
    flags->add_header(id, read ? "\\Answered \\Seen" : "\\Answered");
    if(read)
      expected.erase(id);
    else
      expected.insert(id);
  };

  flip(3, true);
  // The "or" stays silent because the thread still holds 3.
  EXPECT_EQ(recorder.take(), std::vector<std::string>{ "both + -3" });
  // Whether a change waits must be asked before current_set() is called on unread, since that call
  // merges, as the end of the test shows. result_holds and result_size answer with the waiting
  // change counted in.
  EXPECT_TRUE(unread->result_waits());
  EXPECT_FALSE(unread->result_holds(3));
  EXPECT_EQ(unread->result_size(), expected.size());
  flip(4, false);
  EXPECT_EQ(recorder.take(), std::vector<std::string>{ "both +4 -" });
  EXPECT_TRUE(unread->result_holds(4));
  flip(3, false); // back as it was: nothing waits for 3 any more
  flip(4, true);
  EXPECT_FALSE(unread->result_waits());
  recorder.take();
  flip(9999, true); // the last id leaves at the end, where nothing moves
  EXPECT_FALSE(unread->result_waits());
  EXPECT_EQ(recorder.take(), std::vector<std::string>{ "both + -9999" });

  // More flips than may wait: merged on the way, the rest waiting.
  for(int32_t id = 101; id <= 701; id += 2)
    flip(id, true);
  // The loop made (701 - 101) / 2 + 1 = 301 flips. With 9999 gone as well, 5000 - 1 - 301 = 4698
  // ids should remain.
  EXPECT_TRUE(unread->result_waits());
  EXPECT_LT(unread->result_size(), size_t(count));
  EXPECT_EQ(unread->result_size(), expected.size());
  // 4 and 9999 have been marked read, so of the thread's four messages two are still unread.
  EXPECT_EQ(ks::test::describe(both->current_set()), "3 5");
  std::vector<std::string> const heard = recorder.take();
  EXPECT_EQ(std::count_if(heard.begin(), heard.end(), [](std::string const& line) { return line.starts_with("both"); }), 0)
    << "the thread holds none of them";
  EXPECT_EQ(heard.size(), 301u) << "the or lost each of them once";
  std::set<int32_t> in_either = expected;
  // The thread contributes its members whether read or not, which brings back 4 and 9999.
  in_either.insert({ 3, 4, 5, 9999 });
  EXPECT_EQ(either->current_set(), id_set_t(in_either.begin(), in_either.end()));
  id_set_t const& merged = unread->current_set();
  EXPECT_FALSE(unread->result_waits());
  EXPECT_EQ(merged, id_set_t(expected.begin(), expected.end()));
  // A computation from the column itself, independent of the changes applied along the way, must
  // arrive at the same ids.
  id_set_t full;
  unread->perform_full_query(full);
  EXPECT_EQ(full, merged);
}

// Under a German LC_NUMERIC the C library reads "1,5" as a number and stops
// at "1.5"'s point; a stored query must mean the same on every machine.
TEST_F(Comparison, NumbersReadTheSameUnderAGermanLocale)
{
  ks::test::c_library_locale_t const german("de_DE", LC_NUMERIC);
  // The locale may not be installed on the machine; the test is then skipped with the reason.
  if(!german.loaded())
    GTEST_SKIP() << german.why();
  // Confirms that the C library really uses the comma now; without this the checks below could
  // pass under the usual point.
  EXPECT_STREQ(std::localeconv()->decimal_point, ",");
  EXPECT_EQ(query::normalize_numeric_value("1.5 kb"), "1500");
  // The comma is not accepted as a decimal sign even here, so the text is not a number with a unit
  // and comes back unchanged.
  EXPECT_EQ(query::normalize_numeric_value("1,5 kb"), "1,5 kb");
  EXPECT_EQ(query::normalize_numeric_value("2.25 KiB"), "2304");
  // The two sizes lie one byte to either side of 1.5 * 1000 = 1500; had the reading stopped at the
  // point, the limit would not fall between them.
  store->set_header(1, "size", "1499");
  store->set_header(2, "size", "1501");
  EXPECT_EQ(ks::test::describe(make("size", "1.5 kb", query::comparison_less, { .numeric = true })->current_set()), "1");
}

// In a Turkish desktop session the C library lowers "I" to a dotless i it
// cannot write in one byte, so its case-insensitive comparisons took "LIST"
// and "list" for two words.
TEST_F(Comparison, CaseIsIgnoredTheSameUnderATurkishLocale)
{
  ks::test::c_library_locale_t const turkish("tr_TR", LC_ALL);
  if(!turkish.loaded())
    GTEST_SKIP() << turkish.why();
  store->set_header(1, "list-id", "<INFO.LIST.example>");
  store->set_header(2, "list-id", "<other.example>");
  store->set_header(3, "list-id", "<info.list.example>");
  EXPECT_EQ(ks::test::describe(make("list-id", "<Info.List.example>", query::comparison_equal, {})->current_set()), "1 3");
  EXPECT_EQ(ks::test::describe(make("list-id", "INFO.list", query::comparison_contains, {})->current_set()), "1 3");
}

TEST_F(Comparison, TitlesAndIdentity)
{
  // Negation is folded into the operator of the title: not less than is shown as >=.
  auto* less = make("size", "100", query::comparison_less, { .negated = true });
  EXPECT_EQ(less->title(), "Size >= \u201C100\u201D");
  auto* contains = make("subject#lc", "Hi", query::comparison_contains, {});
  std::string prefix;
  // The title also hands back its part before the value through prefix, so titles that share it
  // can be recognised by same_title_prefix; asked with true, title() leaves that part out and
  // returns the quoted value alone.
  EXPECT_EQ(contains->title(false, prefix), "Subject contains \u201Chi\u201D");
  EXPECT_EQ(prefix, "Subject contains");
  EXPECT_TRUE(contains->same_title_prefix("Subject contains"));
  EXPECT_EQ(contains->title(true, prefix), "\u201Chi\u201D");
  auto* before = make("#date-received", "2024-03-05 10:00:00 +0000", query::comparison_less, { .negated = true });
  EXPECT_THAT(before->title(), testing::StartsWith("Received before "));
  EXPECT_EQ(make("#date-received", "x", query::comparison_equal, {})->title(), "");
  EXPECT_EQ(make("subject", "a", query::comparison_equal, { .negated = true })->prefix(), "Subject is not");

  // Every option takes part in the identity, the numeric one included.
  auto* field = store->field("size", store->msgs);
  // Two queries are the same when neither sorts before the other. They are built directly, on one
  // field and one constant, so that the options are the only thing that can tell them apart.
  auto identical = [&](options_t a, options_t b) {
    comparison_query_t const x(field, "100", query::comparison_less, a.negated, a.exact, a.every_value, a.all_body_parts, a.numeric);
    comparison_query_t const y(field, "100", query::comparison_less, b.negated, b.exact, b.every_value, b.all_body_parts, b.numeric);
    return !x.blindly_less_than(y) && !y.blindly_less_than(x);
  };
  EXPECT_TRUE(identical({}, {}));
  EXPECT_FALSE(identical({}, { .numeric = true }));
  EXPECT_FALSE(identical({}, { .all_body_parts = true }));
  // Each side has exactly one option set, so an identity that looked merely at how many are set
  // would wrongly take them for equal.
  EXPECT_FALSE(identical({ .exact = true }, { .every_value = true }));
}

} // namespace
