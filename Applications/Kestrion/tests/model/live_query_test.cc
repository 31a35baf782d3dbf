// Live query objects over the real graph: one report per coalescing scope,
// identical strings sharing one core query, one delegate each, callbacks
// that go with their KsQuery or their delegate, and text that does not
// compile reported without ending the program.
#include "model_fixture.h"

#include <model/live_query.h>
#include <model/query_text.h>

#include <query/query.h>
#include <query/query_manager.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Records every report it hears.
struct recorder_t : KsQueryDelegate {
  // The ids are copied, since the query offers what was added and removed only while it reports;
  // afterwards hasAddedRemovedIDs() is false again.
  struct report_t {
    std::vector<int32_t> added;
    std::vector<int32_t> removed;
    size_t count = 0;
  };
  void didChangeQuery(KsQuery& query) override
  {
    // A call without added or removed ids is one the test made itself. It is counted apart, so
    // that reports holds only what came from the core.
    if(!query.hasAddedRemovedIDs()) {
      ++own_calls;
      return;
    }
    reports.push_back({ { query.addedIDs().begin(), query.addedIDs().end() },
      { query.removedIDs().begin(), query.removedIDs().end() }, query.numberOfBodyParts() });
  }
  std::vector<report_t> reports;
  int own_calls = 0;
};

class live_query_test_t : public model_test_t {
protected:
  static query::query_manager_t& manager() { return store().query_manager; }
  // A subject no other test uses, quoted for the query language.
  static std::string subject_query(std::string const& subject) { return "subject = " + KsQueryText::quoted(subject); }
};

TEST_F(live_query_test_t, one_report_per_scope_with_what_it_added_and_removed)
{
  KsQuery::Ref const query = KsQuery::queryWithNameAndQueryString("scoped", QString::fromStdString(subject_query("per-scope")));
  recorder_t delegate;
  query->setDelegate(&delegate);
  // Called by hand, with no change under way, to show that the recorder can tell such a call from
  // a report.
  delegate.didChangeQuery(*query);
  EXPECT_EQ(delegate.own_calls, 1);
  EXPECT_EQ(query->numberOfBodyParts(), 0u);

  int32_t first = 0;
  int32_t second = 0;
  {
    database::coalesce_t const scope(store(), "two messages");
    first = add_simple("per-scope");
    second = add_simple("per-scope");
    EXPECT_THAT(delegate.reports, IsEmpty()); // not before the scope ends
  }
  // Two arrivals but one report: the scope gathers both changes and delivers them together when it
  // closes.
  ASSERT_EQ(delegate.reports.size(), 1u);
  EXPECT_THAT(delegate.reports[0].added, ElementsAre(first, second));
  EXPECT_THAT(delegate.reports[0].removed, IsEmpty());
  EXPECT_EQ(delegate.reports[0].count, 2u);
  EXPECT_FALSE(query->hasAddedRemovedIDs());

  // No scope is opened here, so this single change is reported by itself. The message leaves the
  // result because its subject no longer equals the one asked for.
  store().set_header(first, "subject", "elsewhere");
  ASSERT_EQ(delegate.reports.size(), 2u);
  EXPECT_THAT(delegate.reports[1].added, IsEmpty());
  EXPECT_THAT(delegate.reports[1].removed, ElementsAre(first));
  EXPECT_EQ(query->bodyPart(), message(second));
  EXPECT_TRUE(query->containsBodyPart(*message(second)));
  // Containing a set means containing each of its ids. The empty set therefore passes, and {
  // first, second } fails because first has left.
  EXPECT_TRUE(query->containsBodyPartIDs({}));
  EXPECT_TRUE(query->containsBodyPartIDs({ second }));
  EXPECT_FALSE(query->containsBodyPartIDs({ first, second }));
  query->setDelegate(nullptr);
  query->setDelegate(nullptr); // twice: nothing more
  EXPECT_FALSE(query->hasDelegate());
}

TEST_F(live_query_test_t, identical_strings_share_one_core_query_and_both_hear)
{
  QString const text = QString::fromStdString(subject_query("shared"));
  KsQuery::Ref const a = KsQuery::queryWithNameAndQueryString("a", text);
  KsQuery::Ref const b = KsQuery::queryWithNameAndQueryString("b", text);
  // The core query is found by its text, so the names "a" and "b" make no difference to it. They
  // do keep the two callbacks on it apart.
  EXPECT_EQ(a->query(), b->query());
  recorder_t one;
  recorder_t two;
  a->setDelegate(&one);
  b->setDelegate(&two);
  int32_t const id = add_simple("shared");
  ASSERT_EQ(one.reports.size(), 1u);
  ASSERT_EQ(two.reports.size(), 1u);
  EXPECT_THAT(two.reports[0].added, ElementsAre(id));
  // Detaching must free the name on the shared core query, or the second attachment under "a"
  // could not take its place.
  a->setDelegate(nullptr);
  a->setDelegate(&one); // again after a detach, under the same name
  EXPECT_TRUE(a->hasDelegate());
  a->setDelegate(nullptr);
  b->setDelegate(nullptr);
}

TEST_F(live_query_test_t, a_second_delegate_is_a_broken_invariant)
{
  KsQuery::Ref const query = KsQuery::queryWithNameAndQueryString("twice", QString::fromStdString(subject_query("twice")));
  recorder_t first;
  recorder_t second;
  query->setDelegate(&first);
  // The death test runs its statement in a child process. Here the first delegate is still
  // attached afterwards and has to be detached as usual.
  EXPECT_DEATH(query->setDelegate(&second), HasSubstr("Fatal: KsQuery can have only 1 delegate.\n"));
  query->setDelegate(nullptr);
}

TEST_F(live_query_test_t, a_destroyed_query_removes_its_callback)
{
  QString const text = QString::fromStdString(subject_query("forgotten"));
  KsQuery::Ref query = KsQuery::queryWithNameAndQueryString("forgotten", text);
  // A plain pointer, because the test looks at the core query after the KsQuery is gone. It stays
  // valid past the reset, as the core query is given up only after a delay.
  query::query_t* const core = query->query();
  recorder_t delegate;
  query->setDelegate(&delegate);
  // The callback is registered under the name given to the KsQuery, which is the key the test
  // looks up before and after the reset.
  EXPECT_TRUE(core->deferred_callbacks().contains("forgotten"));
  EXPECT_TRUE(core->is_live());

  query.reset(); // no detach first
  EXPECT_FALSE(core->deferred_callbacks().contains("forgotten"));
  stderr_capture_t errors;
  // This message matches the text, so a callback left behind would be called now and show up as a
  // report or as an error line.
  add_simple("forgotten");
  EXPECT_THAT(delegate.reports, IsEmpty());
  EXPECT_THAT(errors.text(), testing::Not(HasSubstr("Non-existing KsQuery")));
  // The core query is released after the manager's delay like any other.
  core->cleanup_decrease_timer(query::query_t::release_now);
  // With the callback gone and the delay cut short, nothing holds the core query live any more.
  EXPECT_FALSE(core->is_live());
}

TEST_F(live_query_test_t, a_destroyed_delegate_detaches_itself)
{
  KsQuery::Ref const query = KsQuery::queryWithNameAndQueryString("gone", QString::fromStdString(subject_query("gone")));
  {
    // The recorder dies at the end of this block while still attached, with no
    // setDelegate(nullptr) before it.
    recorder_t delegate;
    query->setDelegate(&delegate);
  }
  EXPECT_FALSE(query->hasDelegate());
  EXPECT_EQ(query->delegate(), nullptr);
  add_simple("gone"); // would call the dead delegate
  // Attaching another delegate would hit the limit of one per query if the dead one still counted.
  recorder_t next;
  query->setDelegate(&next);
  query->setDelegate(nullptr);
}

TEST_F(live_query_test_t, text_that_does_not_compile_is_reported_and_empty)
{
  int32_t const id = add_simple("bad-text");
  // Each text breaks in its own way: open parentheses, an open quote, an unfinished comparison,
  // brackets that only fit when pasted into others, and a doubled operator. The fourth matters for
  // filters: put between the brackets of X.filter(...) it would read X.filter().filter().
  char const* const texts[] = { "subject = ((", "$'unterminated", "#flags.flag !=[x", ").filter(", "subject = 'a' and and" };
  for(char const* text : texts) {
    // A new capture for each text, so that an error from an earlier round cannot satisfy the check
    // for this one.
    stderr_capture_t errors;
    KsQuery::Ref const query = KsQuery::queryWithNameAndQueryString("bad", text);
    ASSERT_TRUE(query) << text;
    // The caller gets a usable object over the empty set, not null, and can ask it for its count
    // as for any other query.
    EXPECT_EQ(query->query(), manager().query_for_query_string("$EmptySet")) << text;
    EXPECT_THAT(errors.text(), HasSubstr("Error: Not a query")) << text;
    EXPECT_EQ(query->numberOfBodyParts(), 0u);

    // The base holds exactly one message. A count of 0 below thus shows that a bad filter empties
    // the result; had it merely been ignored, the count would be 1.
    KsQuery::Ref const base = KsQuery::queryWithNameAndQueryString("base", QString::fromStdString(subject_query("bad-text")));
    EXPECT_EQ(KsQuery::queryWithNameQueryFilter("bad filter", base.get(), text)->numberOfBodyParts(), 0u) << text;
    // In a list the bad text is left out and the others still count, so the one message of the
    // good text remains.
    EXPECT_EQ(KsQuery::queryWithNameAndQueryStrings("bad list", { text, QString::fromStdString(subject_query("bad-text")) })
                ->bodyPartIDs(),
      id_set_t{ id })
      << text;
  }
  // With variables the caller asked for a silent answer.
  stderr_capture_t errors;
  // Unlike the factories above, this one answers with null and writes nothing, so its caller has
  // to check the result.
  EXPECT_EQ(KsQuery::queryWithNameAndQueryStringWithVariables("vars", "subject = ((", {}), nullptr);
  EXPECT_EQ(errors.text(), "");
}

TEST_F(live_query_test_t, factories_build_the_documented_queries)
{
  int32_t const id = add_simple("factories");
  KsQuery::Ref const base = KsQuery::queryWithNameAndQueryString("base", QString::fromStdString(subject_query("factories")));
  // A blank filter is all messages, not the base.
  EXPECT_EQ(KsQuery::queryWithNameQueryFilter("all", base.get(), "")->query(), manager().implementation().default_context());
  // An empty list gives the empty set, whereas the blank filter above gives all messages. The list
  // of one below adds nothing around its text and so ends at the same core query as the base.
  EXPECT_EQ(KsQuery::queryWithNameAndQueryStrings("none", {})->query(), manager().query_for_query_string("$EmptySet"));
  EXPECT_EQ(KsQuery::queryWithNameAndQueryStrings("one", { QString::fromStdString(subject_query("factories")) })->query(),
    base->query());
  KsQuery::Ref const filtered = KsQuery::queryWithNameQueryFilter("flagged", base.get(), "#flags.flag = '\\Flagged'");
  // The message arrived without flags, so the filter has nothing to match yet. The same object
  // must show the message once the flag is set, without being built again.
  EXPECT_EQ(filtered->numberOfBodyParts(), 0u);
  message(id)->setReadState(true);
  KsController::controller()->set_flag_state(id, "\\Flagged", true);
  EXPECT_EQ(filtered->bodyPartIDs(), id_set_t{ id });

  // The name after the dollar sign is looked up in the map, so $Base stands for the query passed
  // there. The result must equal that of the filter built from the base above.
  KsQuery::Ref const named = KsQuery::queryWithNameAndQueryStringWithVariables("vars", "$Base.filter(#flags.flag = '\\Flagged')",
    { { "Base", base } });
  ASSERT_TRUE(named);
  EXPECT_EQ(named->bodyPartIDs(), id_set_t{ id });
  EXPECT_THAT(base->description().toStdString(), testing::StartsWith("name: 'base', delegate: (no delegate), query: "));
}

TEST_F(live_query_test_t, set_strings_quote_and_combine)
{
  auto const set_query = [](KsMailboxSet const* set, QString const& filter) {
    return QString::fromStdString(KsQuery::queryWithNameSetFilter("set", set, filter)->query()->to_string());
  };
  KsMailboxSet const empty = KsMailboxSet::combination("Any", {});
  // A null set and a combination without members both give the empty set here, whatever the filter
  // says.
  EXPECT_EQ(KsQuery::queryWithNameSetFilter("set", nullptr, "subject = 'x'")->query(), manager().query_for_query_string("$EmptySet"));
  EXPECT_EQ(KsQuery::queryWithNameSetFilter("set", &empty, "subject = 'x'")->query(), manager().query_for_query_string("$EmptySet"));
  (void)set_query;

  // The quote within the name is doubled, so IT'S is written $'IT''S'. Undoubled, it would end the
  // name after IT.
  KsMailboxSet const one = KsMailboxSet::mailbox("IT'S");
  EXPECT_EQ(KsMailboxSetString(one), "$'IT''S'");
  EXPECT_EQ(KsMailboxSetStringWithFilter(&one, ""), "$'IT''S'");
  EXPECT_EQ(KsMailboxSetStringWithFilter(&one, "subject = 'x'"), "$'IT''S'.filter(subject = 'x')");
  // The string functions do tell null from empty: no set at all leaves the filter standing alone,
  // while an empty set gives an empty string, with the filter dropped.
  EXPECT_EQ(KsMailboxSetStringWithFilter(nullptr, "subject = 'x'"), "subject = 'x'");
  EXPECT_EQ(KsMailboxSetStringWithFilter(&empty, "subject = 'x'"), "");

  KsMailboxSet const two = KsMailboxSet::combination("Any", { KsMailboxSet::mailbox("A"), KsMailboxSet::mailbox("B") });
  EXPECT_EQ(KsMailboxSetString(two), "($'A' or $'B')");
  EXPECT_EQ(KsMailboxSetString(KsMailboxSet::combination("All", two.subSets)), "($'A' and $'B')");
  // "None" is the negation of "Any" over the same members, so the brackets are needed for the
  // negation to cover both A and B.
  EXPECT_EQ(KsMailboxSetString(KsMailboxSet::combination("None", two.subSets)), "!($'A' or $'B')");
  EXPECT_EQ(KsMailboxSetString(KsMailboxSet::combination("None", {})), "");
  EXPECT_EQ(KsMailboxSetString(KsMailboxSet::combination("Any", { KsMailboxSet::mailbox("A") })), "($'A')");
}

TEST_F(live_query_test_t, every_shipped_count_compiles_and_counts_live)
{
  std::vector<KsCount> const& counts = KsController::counts();
  ASSERT_FALSE(counts.empty());
  std::vector<KsQuery::Ref> queries;
  // The recorders are allocated one by one because each query keeps a pointer to its own. Held by
  // value, they would move when the vector grows.
  std::vector<std::unique_ptr<recorder_t>> delegates;
  for(KsCount const& count : counts) {
    EXPECT_TRUE(manager().verify_query_string(count.filter.toStdString())) << count.key.toStdString();
    queries.push_back(KsQuery::queryWithNameAndQueryString("count-" + count.key, count.filter));
    delegates.push_back(std::make_unique<recorder_t>());
    queries.back()->setDelegate(delegates.back().get());
  }
  // The store also holds mail of other tests, so the final counts are compared with these and not
  // with fixed numbers.
  std::map<QString, size_t> before;
  for(size_t i = 0; i < counts.size(); ++i)
    before[counts[i].key] = queries[i]->numberOfBodyParts();

  int32_t const unread = add_simple("count-unread");
  int32_t const flagged = add_simple("count-flagged", "\\Seen \\Flagged");
  int32_t const draft = add_simple("count-draft", "\\Seen \\Draft");
  // The flagged message and the draft are both read, so only the first message is unread. The
  // total grows by 3 and each of the other counts by 1.
  std::map<QString, std::set<int32_t>> const expected{
    { "unread", { unread } },
    { "flagged", { flagged } },
    { "total", { unread, flagged, draft } },
    { "drafts", { draft } },
  };
  for(size_t i = 0; i < counts.size(); ++i) {
    auto const found = expected.find(counts[i].key);
    // A count added to the shipped list stops the test here until it has a row in the table above.
    ASSERT_NE(found, expected.end()) << "a shipped count without a test: " << counts[i].key.toStdString();
    // The three messages came outside a common scope, so a count may have heard of them in several
    // reports; their added ids are joined before comparing.
    std::set<int32_t> heard;
    for(auto const& report : delegates[i]->reports)
      heard.insert(report.added.begin(), report.added.end());
    EXPECT_EQ(heard, found->second) << counts[i].key.toStdString();
    EXPECT_EQ(queries[i]->numberOfBodyParts(), before[counts[i].key] + found->second.size()) << counts[i].key.toStdString();
  }
  // Reading a message counts it out of "unread" at once.
  message(unread)->setReadState(true);
  // Index 0 relies on "unread" being the first of the shipped counts.
  EXPECT_THAT(delegates[0]->reports.back().removed, ElementsAre(unread));
  for(KsQuery::Ref const& query : queries)
    query->setDelegate(nullptr);
}

} // namespace
} // namespace ks::test
