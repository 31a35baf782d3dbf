// The message list's threading over the test store: the user's sort
// configurations, expansion, moving to the next and previous (unread)
// message, and a threading fed change by change that ends as the one built
// from the final set of messages.
#include "model_fixture.h"

#include <model/threading.h>

#include <query/complete_threading.h>

#include <platform/main_loop.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <sstream>

namespace ks::test {
namespace {

using testing::ElementsAre;

// The outline as text: one message per line, two spaces per level.
std::string outline(KsThreading& threading, std::map<int32_t, std::string> const& names)
{
  std::ostringstream text;
  threading.foreachInDisplayOrder([&](size_t depth, int32_t id) {
    auto const found = names.find(id);
    text << std::string(depth * 2, ' ') << (found == names.end() ? std::to_string(id) : found->second) << "\n";
  });
  return text.str();
}

// The visible rows the way a list shows them: children of expanded messages only.
std::vector<int32_t> visible_rows(KsThreading& threading)
{
  std::vector<int32_t> rows;
  std::vector<std::pair<int32_t, size_t>> stack{ { 0, 0 } };
  while(!stack.empty()) {
    auto& [parent, next] = stack.back();
    if(next >= threading.numberOfChildren(parent)) {
      stack.pop_back();
      continue;
    }
    int32_t const child = threading.childAtIndex(next++, parent);
    rows.push_back(child);
    if(threading.isExpanded(child))
      stack.emplace_back(child, 0);
  }
  return rows;
}

class Threading : public model_test_t {
protected:
  // A message of a thread: `parent` is the Message-ID it answers (empty:
  // none), `order` its "x-order", `subject` and `received` as given.
  int32_t add(std::string const& name, std::string const& parent, int order, std::string const& subject,
    std::string const& received, bool unread = false)
  {
    std::string const id = "<" + name + "." + std::to_string(run()) + "@thread.example>";
    std::string text = "From: anna@example.com\nSubject: " + subject + "\nMessage-ID: " + id + "\nX-Order: " + std::to_string(order) + "\n";
    if(!parent.empty()) {
      std::string const reference = "<" + parent + "." + std::to_string(run()) + "@thread.example>";
      text += "In-Reply-To: " + reference + "\nReferences: " + reference + "\n";
    }
    int32_t const added = add_message(text + "\nHello.\n", unread ? "\\Answered" : "\\Seen");
    {
      database::coalesce_t const scope(store(), "test");
      store().set_header(added, "#date-received", received);
    }
    names[added] = name;
    ids[name] = added;
    return added;
  }
  static int& run()
  {
    static int n = 0;
    return n;
  }
  void SetUp() override { ++run(); }

  id_set_t all() const
  {
    std::vector<int32_t> list;
    for(auto const& [name, id] : ids)
      list.push_back(id);
    std::sort(list.begin(), list.end());
    return id_set_t(list.begin(), list.end());
  }

  // a (x 3, "b") with replies a1 (x 5) and a2 (x 1), a2 answered by a2x
  // (x 6); r (x 2, "A") alone; s (x 4, "c") alone. Received in the order
  // r, a, s, a2, a1, a2x.
  void three_threads()
  {
    add("a", "", 3, "b", "2024-03-02 10:00:00 +0000");
    add("a1", "a", 5, "Re: b", "2024-03-05 10:00:00 +0000", true);
    add("a2", "a", 1, "Re: b", "2024-03-04 10:00:00 +0000");
    add("a2x", "a2", 6, "Re: b", "2024-03-06 10:00:00 +0000", true);
    add("r", "", 2, "A", "2024-03-01 10:00:00 +0000", true);
    add("s", "", 4, "c", "2024-03-03 10:00:00 +0000");
  }

  std::map<int32_t, std::string> names;
  std::map<std::string, int32_t> ids;
};

TEST_F(Threading, SortConfigurationsOrderThreadsAndReplies)
{
  three_threads();
  using comparison_t = KsThreadingSort::comparison_t;
  struct case_t {
    char const* what;
    std::vector<KsThreadingSort> sort;
    char const* expected;
  } const cases[] = {
    { "integers ascending", { { "x-order", true, comparison_t::integers } }, "r\na\n  a2\n    a2x\n  a1\ns\n" },
    { "integers descending", { { "x-order", false, comparison_t::integers } }, "s\na\n  a1\n  a2\n    a2x\nr\n" },
    // Each message sorts by the greatest value of its part of the thread.
    { "thread maximum", { { "x-order", true, comparison_t::maximumValue } }, "r\ns\na\n  a1\n  a2\n    a2x\n" },
    // The lower-cased copy of the subject: "A" < "b" < "c".
    { "subject, case ignored", { { "subject", true, comparison_t::compare } }, "r\na\n  a1\n  a2\n    a2x\ns\n" },
    // Newest thread first, each thread's replies oldest first.
    // (a2 takes a2x's date, the thread's newest.)
    { "received descending", { { "#date-received", false, comparison_t::maximumValue } }, "a\n  a1\n  a2\n    a2x\ns\nr\n" },
    { "received ascending", { { "#date-received", true, comparison_t::maximumValue } }, "r\ns\na\n  a1\n  a2\n    a2x\n" },
    // A later thread count is skipped but counts: the fourth never sorts.
    { "ties broken by the second key",
      { { "subject", true, comparison_t::compare }, { "x-order", false, comparison_t::integers } },
      "r\na\n  a1\n  a2\n    a2x\ns\n" },
    { "the fourth level is never looked at",
      { { "from", true, comparison_t::compare }, { "###thread-count", true, comparison_t::integers },
        { "from", false, comparison_t::compare }, { "x-order", true, comparison_t::integers } },
      nullptr },
    // Nothing given: by the newest received message of each thread.
    { "default", {}, "r\ns\na\n  a1\n  a2\n    a2x\n" },
  };
  KsThreading threading;
  threading.setupMsgIDs(all());
  for(case_t const& c : cases) {
    threading.setSortDescriptors(c.sort);
    if(c.expected) {
      EXPECT_EQ(outline(threading, names), c.expected) << c.what;
      continue;
    }
    // Every key but the fourth ties: the order is the one without it.
    std::string const with_fourth = outline(threading, names);
    std::vector<KsThreadingSort> three(c.sort.begin(), c.sort.begin() + 3);
    threading.setSortDescriptors(three);
    EXPECT_EQ(outline(threading, names), with_fourth) << c.what;
  }
  EXPECT_EQ(KsThreading::defaultSortDescriptors().front().key, "#date-received");
}

TEST_F(Threading, FlatListsAndTypeChangesKeepTheMessages)
{
  three_threads();
  KsThreading threading;
  EXPECT_EQ(threading.numberOfMessages(), 0u);
  EXPECT_EQ(threading.numberOfChildren(0), 0u);
  EXPECT_TRUE(threading.allSelectableMsgIDs().empty());
  threading.setupMsgIDs(all());
  threading.setSortDescriptors({ { "x-order", true, KsThreadingSort::comparison_t::integers } });
  EXPECT_EQ(threading.threadSize(ids["a"]), 4u);
  EXPECT_EQ(threading.parentMsgID(ids["a2x"]), ids["a2"]);
  EXPECT_THAT(threading.parentPathIDs(ids["a2x"]), ElementsAre(ids["a2"], ids["a"]));

  // Flat, then back before anyone asks: the ids fed first are all there.
  threading.setThreadingType(KsThreading::flatThreading());
  threading.setThreadingType(KsThreading::referenceThreading());
  EXPECT_EQ(threading.numberOfMessages(), 6u);
  EXPECT_EQ(outline(threading, names), "r\na\n  a2\n    a2x\n  a1\ns\n");

  threading.setThreadingType(KsThreading::flatThreading());
  EXPECT_TRUE(threading.isFlat());
  EXPECT_EQ(outline(threading, names), "a2\nr\na\ns\na1\na2x\n");
  EXPECT_EQ(threading.numberOfChildren(ids["a"]), 0u);
  std::vector<int32_t> const given{ ids["a"], ids["s"] };
  EXPECT_EQ(threading.orderedMsgIDsIncludingChildren(given, false), given);
  int asked = 0;
  EXPECT_TRUE(threading.matchInTree(ids["a"], [&](int32_t) { return ++asked > 0; }));
  EXPECT_EQ(asked, 1);

  // An unknown type is flat.
  threading.setThreadingType(QStringLiteral("nonsense"));
  EXPECT_EQ(threading.threadingType(), KsThreading::flatThreading());
  EXPECT_EQ(threading.numberOfMessages(), 6u);
}

TEST_F(Threading, ExpansionDecidesWhatIsVisibleAndWhatASelectionHides)
{
  three_threads();
  KsThreading threading;
  threading.setupMsgIDs(all());
  threading.setSortDescriptors({ { "x-order", true, KsThreadingSort::comparison_t::integers } });
  // Threads start collapsed.
  EXPECT_THAT(visible_rows(threading), ElementsAre(ids["r"], ids["a"], ids["s"]));
  EXPECT_FALSE(threading.isSelectable(ids["a2"]));
  EXPECT_FALSE(threading.isSelectable(999999)) << "an id the list does not hold";
  EXPECT_THAT(threading.unexpandedParentMsgIDs({ ids["a2x"] }), ElementsAre(ids["a"], ids["a2"]));
  EXPECT_EQ(threading.msgIDsWithin({ ids["a"] }, true), (id_set_t{ ids["a1"], ids["a2"], ids["a2x"] }));
  // A collapsed root is unread while any reply is; expanded, only itself.
  EXPECT_TRUE(threading.containsUnreadMessage(ids["a"]));

  threading.didExpand(ids["a"]);
  EXPECT_THAT(visible_rows(threading), ElementsAre(ids["r"], ids["a"], ids["a2"], ids["a1"], ids["s"]));
  EXPECT_FALSE(threading.containsUnreadMessage(ids["a"]));
  EXPECT_TRUE(threading.msgIDsWithin({ ids["a"] }, true).empty());
  // A message and its own reply: the reply's replies once.
  EXPECT_EQ(threading.msgIDsWithin({ ids["a"], ids["a2"] }, false), (id_set_t{ ids["a1"], ids["a2"], ids["a2x"] }));
  EXPECT_THAT(threading.orderedMsgIDsIncludingChildren({ ids["a"] }, false), ElementsAre(ids["a"], ids["a2"], ids["a2x"], ids["a1"]));
  EXPECT_THAT(threading.orderedMsgIDsIncludingChildren({ ids["a"] }, true), ElementsAre(ids["a"]));
  threading.didExpand(ids["a2"]);
  EXPECT_EQ(threading.allSelectableMsgIDs(), all());
  EXPECT_THAT(threading.reorderedForExpansion({ ids["a2"], ids["a"] }), ElementsAre(ids["a"], ids["a2"]));

  // A removed reply's own replies go to the top; a row without replies is
  // collapsed again.
  threading.addRemoveMsgIDs({}, { ids["a2"] });
  EXPECT_EQ(threading.parentMsgID(ids["a2x"]), 0);
  threading.addRemoveMsgIDs({}, { ids["a1"] });
  EXPECT_FALSE(threading.isExpanded(ids["a"]));
  EXPECT_THAT(visible_rows(threading), ElementsAre(ids["r"], ids["a"], ids["s"], ids["a2x"]));
}

TEST_F(Threading, NextAndPreviousFollowDisplayOrder)
{
  three_threads();
  KsThreading threading;
  threading.setupMsgIDs(all());
  threading.setSortDescriptors({ { "x-order", true, KsThreadingSort::comparison_t::integers } });
  // r, a, a2, a2x, a1, s; unread: r, a1, a2x.
  auto const any = [](int32_t) { return true; };
  EXPECT_EQ(threading.msgIDAfter(ids["a"], true, any), ids["a2"]) << "replies first, hidden or not";
  EXPECT_EQ(threading.msgIDAfter(ids["a1"], true, any), ids["s"]);
  EXPECT_EQ(threading.msgIDAfter(ids["s"], true, any), 0) << "no wrap-around";
  EXPECT_EQ(threading.msgIDAfter(ids["s"], false, any), ids["a1"]);
  EXPECT_EQ(threading.msgIDAfter(ids["r"], false, any), 0);
  EXPECT_EQ(threading.unreadMsgIDAfter(ids["a"], true), ids["a2x"]);
  EXPECT_EQ(threading.unreadMsgIDAfter(ids["a1"], true), 0);
  EXPECT_EQ(threading.unreadMsgIDAfter(ids["a2x"], false), ids["r"]);
  EXPECT_EQ(threading.unreadMsgIDAfter(0, true), ids["r"]);

  // Descending: the same walk over the other order.
  threading.setSortDescriptors({ { "x-order", false, KsThreadingSort::comparison_t::integers } });
  EXPECT_EQ(threading.msgIDAfter(ids["s"], true, any), ids["a"]);
  EXPECT_EQ(threading.msgIDAfter(ids["a"], true, any), ids["a1"]);

  // The message to select when the selection goes.
  threading.setSortDescriptors({ { "x-order", true, KsThreadingSort::comparison_t::integers } });
  EXPECT_EQ(threading.nextMessageAfter({ ids["r"] }, ids["r"], QStringLiteral("none")), 0);
  EXPECT_EQ(threading.nextMessageAfter({ ids["r"] }, ids["r"], QStringLiteral("next")), ids["a"]);
}

// The top level of a long list ordered on a worker (the threshold lowered
// to a few messages): in id order until the order comes, then read, expanded
// and moved through exactly as a threading that ordered at once; a change
// meanwhile drops the running order unreported.
TEST_F(Threading, ATopLevelOrderedInTheBackgroundReadsAsTheEagerOne)
{
  three_threads();
  add("t", "", 9, "z", "2024-02-01 10:00:00 +0000");
  add("u", "", 8, "y", "2024-01-01 10:00:00 +0000", true);
  size_t const threshold = KsThreading::backgroundThreshold();
  KsThreading::setBackgroundThresholdForTesting(2);
  auto const top_level = [](KsThreading& threading) {
    std::vector<int32_t> rows;
    for(size_t i = 0; i < threading.numberOfChildren(0); ++i)
      rows.push_back(threading.childAtIndex(i, 0));
    return rows;
  };
  auto const wait = [](std::function<bool()> const& done) {
    return vez::dispatch::main_loop::pump_until(done, std::chrono::seconds(10));
  };
  using comparison_t = KsThreadingSort::comparison_t;
  std::vector<std::vector<KsThreadingSort>> const sorts = {
    {},
    { { "x-order", false, comparison_t::integers } },
    { { "subject", true, comparison_t::compare }, { "x-order", false, comparison_t::integers } },
    { { "#date-received", false, comparison_t::maximumValue } },
  };
  // Detached as a few milliseconds allow, and one message a turn.
  for(size_t const step : { size_t(0), size_t(1) })
  for(std::vector<KsThreadingSort> const& sort : sorts) {
    std::string const what = (sort.empty() ? "default" : sort.front().key.toStdString()) + ", step " + std::to_string(step);
    KsThreading::setDetachingStepForTesting(step);
    KsThreading eager, later;
    for(KsThreading* threading : { &eager, &later }) {
      threading->setSortDescriptors(sort);
      threading->setupMsgIDs(all());
    }
    int finished = 0;
    ASSERT_TRUE(later.orderLater([&] { ++finished; })) << what;
    EXPECT_TRUE(later.isOrdering());
    std::vector<int32_t> const provisional = top_level(later);
    EXPECT_TRUE(std::is_sorted(provisional.begin(), provisional.end())) << what;
    EXPECT_EQ(provisional.size(), eager.numberOfChildren(0)) << what;
    // The rows stay as shown, turn after turn, until the order comes.
    size_t turns = 0;
    ASSERT_TRUE(wait([&] {
      ++turns;
      if(finished == 0)
        EXPECT_EQ(top_level(later), provisional) << what;
      return finished > 0;
    })) << what;
    if(step == 1)
      EXPECT_GE(turns, 3u) << what << ": detached over several turns";
    KsThreading::setDetachingStepForTesting(0);
    EXPECT_FALSE(later.isOrdering());
    EXPECT_EQ(top_level(later), top_level(eager)) << what;
    EXPECT_FALSE(later.orderLater([] { })) << what << ": in order, nothing to do";

    for(KsThreading* threading : { &eager, &later }) {
      threading->didExpand(ids["a"]);
      threading->didExpand(ids["a2"]);
    }
    std::vector<int32_t> const rows = visible_rows(eager);
    EXPECT_EQ(visible_rows(later), rows) << what;
    EXPECT_EQ(outline(later, names), outline(eager, names)) << what;
    for(int32_t const id : rows) {
      EXPECT_EQ(later.msgIDAfter(id, true, [](int32_t) { return true; }), eager.msgIDAfter(id, true, [](int32_t) { return true; }));
      EXPECT_EQ(later.unreadMsgIDAfter(id, false), eager.unreadMsgIDAfter(id, false));
    }
  }

  // A change while the order is made: that order is dropped, not reported,
  // and the changed top level is sorted here (one reload per change); new
  // sort descriptors are ordered on the worker again.
  id_set_t everything = all();
  id_set_t first = everything;
  first.erase(ids["u"]);
  KsThreading eager, changing;
  eager.setupMsgIDs(everything);
  changing.setupMsgIDs(first);
  int dropped = 0, finished = 0;
  ASSERT_TRUE(changing.orderLater([&] { ++dropped; }));
  changing.addRemoveMsgIDs(id_set_t{ ids["u"] }, id_set_t());
  EXPECT_FALSE(changing.isOrdering());
  EXPECT_FALSE(changing.orderLater([&] { ++finished; }));
  // A late answer of the dropped order would come meanwhile.
  vez::dispatch::main_loop::pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(top_level(changing), top_level(eager));
  std::vector<KsThreadingSort> const descending = { { "x-order", false, comparison_t::integers } };
  eager.setSortDescriptors(descending);
  changing.setSortDescriptors(descending);
  ASSERT_TRUE(changing.orderLater([&] { ++finished; }));
  ASSERT_TRUE(wait([&] { return finished > 0; }));
  EXPECT_EQ(top_level(changing), top_level(eager));
  KsThreading::setBackgroundThresholdForTesting(threshold);
}

// A threaded list over a store whose threading is not loaded (as after
// opening) does not wait for it: the store loads it in the background while
// the list shows its messages flat in id order, ordering under way, and
// tells its owner once, when the threads are in. Messages fed meanwhile
// are carried over.
TEST_F(Threading, AThreadedListWaitsFlatWhileTheStoresThreadingLoads)
{
  three_threads();
  database_t& database = store();
  unload_store_threading();
  ASSERT_FALSE(database.threading.loaded());
  size_t const threshold = complete_threading_t::background_threshold();
  complete_threading_t::set_background_threshold_for_testing(1);

  KsThreading later;
  id_set_t first = all();
  first.erase(ids["s"]);
  first.erase(ids["a2"]);
  later.setupMsgIDs(first);
  int finished = 0;
  ASSERT_TRUE(later.orderLater([&] { ++finished; }));
  EXPECT_TRUE(later.isOrdering());
  EXPECT_FALSE(later.isFlat()) << "a threaded list waiting is still threaded";
  EXPECT_EQ(visible_rows(later), std::vector<int32_t>(first.begin(), first.end())) << "flat, in id order";
  EXPECT_EQ(later.numberOfChildren(ids["a"]), 0u);
  // A change while it waits; the owner's reload asks again.
  later.addRemoveMsgIDs(id_set_t{ ids["s"], ids["a2"] }, id_set_t());
  ASSERT_TRUE(later.orderLater([&] { ++finished; }));
  EXPECT_EQ(later.numberOfMessages(), all().size());
  EXPECT_FALSE(database.threading.loaded()) << "the list loaded the store's threading itself";

  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return finished > 0; }, std::chrono::seconds(10)));
  EXPECT_TRUE(database.threading.loaded());
  EXPECT_FALSE(later.isOrdering());
  KsThreading eager;
  eager.setupMsgIDs(all());
  EXPECT_EQ(outline(later, names), outline(eager, names));
  EXPECT_EQ(later.parentPathIDs(ids["a2x"]), eager.parentPathIDs(ids["a2x"]));
  vez::dispatch::main_loop::pump_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(finished, 1) << "one reload when the threads came in";
  complete_threading_t::set_background_threshold_for_testing(threshold);
}

// A large list's messages move into the real threading in slices between
// events once the store's threading is in: the rows stay flat meanwhile,
// changes fed meanwhile follow the move, and a change of the store's
// threading finishes the move on the spot before it. Either way the
// threads are those of a list threaded at once, and the owner hears once.
TEST_F(Threading, MessagesMovedIntoTheThreadsInSlicesAsIfAtOnce)
{
  three_threads();
  size_t const storeThreshold = complete_threading_t::background_threshold();
  size_t const threshold = KsThreading::backgroundThreshold();
  complete_threading_t::set_background_threshold_for_testing(1);
  KsThreading::setBackgroundThresholdForTesting(2);
  KsThreading::setMovingStepForTesting(1);
  for(bool const storeChanges : { false, true }) {
    SCOPED_TRACE(storeChanges ? "the store's threading changes meanwhile" : "nothing else changes");
    unload_store_threading();

    KsThreading later;
    id_set_t first = all();
    first.erase(ids["a2"]);
    later.setupMsgIDs(first);
    int finished = 0, arrived = 0;
    later.setThreadsArrivedHandler([&] {
      ++arrived;
      EXPECT_EQ(finished, 0) << "the threads are in before the rows are read";
    });
    ASSERT_TRUE(later.orderLater([&] { ++finished; }));
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return later.isMovingIntoThreads(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(later.isOrdering());
    EXPECT_EQ(later.numberOfChildren(ids["a"]), 0u) << "flat while moving";
    later.addRemoveMsgIDs(id_set_t{ ids["a2"] }, id_set_t{ ids["r"] });
    id_set_t expected = all();
    expected.erase(ids["r"]);
    if(storeChanges) {
      // A reply stored meanwhile (not in this list) changes the store's threading.
      add("late", "a1", 7, "Re: b", "2024-03-07 10:00:00 +0000");
      EXPECT_FALSE(later.isMovingIntoThreads()) << "finished before the store's threading changed";
    }
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return finished > 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(arrived, 1);
    KsThreading eager;
    eager.setupMsgIDs(expected);
    EXPECT_EQ(outline(later, names), outline(eager, names));
    EXPECT_THAT(later.parentPathIDs(ids["a2x"]), ElementsAre(ids["a2"], ids["a"]));
    vez::dispatch::main_loop::pump_until([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(finished, 1) << "one reload when the threads came in";
  }
  KsThreading::setMovingStepForTesting(0);
  KsThreading::setBackgroundThresholdForTesting(threshold);
  complete_threading_t::set_background_threshold_for_testing(storeThreshold);
}

// Arrivals and departures in random batches, changed sort values, sort
// changes and reads between them: the threading fed change by change always
// equals one built from the messages it holds at that moment.
TEST_F(Threading, AnIncrementalTreeEqualsARebuiltOne)
{
  std::mt19937 random(20261218);
  int const count = 48;
  std::vector<std::string> made;
  std::vector<int> order(count);
  for(int i = 0; i < count; ++i)
    order[size_t(i)] = i;
  std::shuffle(order.begin(), order.end(), random);
  for(int i = 0; i < count; ++i) {
    std::string const name = "m" + std::to_string(i);
    // Most messages answer an earlier one; a few answer one never stored.
    std::string parent;
    if(i > 0 && random() % 10 < 7)
      parent = made[random() % made.size()];
    else if(random() % 10 == 0)
      parent = "missing" + std::to_string(i);
    char date[64];
    std::snprintf(date, sizeof date, "2024-04-%02d %02d:%02d:00 +0000", 1 + int(random() % 28), int(random() % 24), i % 60);
    add(name, parent, order[size_t(i)], "subject " + std::to_string(random() % 5), date, random() % 3 == 0);
    made.push_back(name);
  }
  id_set_t const stored = all();
  std::vector<int32_t> const everything(stored.begin(), stored.end());
  std::vector<std::vector<KsThreadingSort>> const sorts = {
    { { "x-order", true, KsThreadingSort::comparison_t::integers } },
    { { "#date-received", false, KsThreadingSort::comparison_t::maximumValue } },
    { { "subject", true, KsThreadingSort::comparison_t::compare }, { "x-order", false, KsThreadingSort::comparison_t::integers } },
  };

  KsThreading incremental;
  std::vector<int32_t> present;
  size_t sort = 0;
  int threads_seen = 0;
  incremental.setSortDescriptors(sorts[sort]);
  for(int round = 0; round < 40; ++round) {
    std::vector<int32_t> absent;
    std::set_difference(everything.begin(), everything.end(), present.begin(), present.end(), std::back_inserter(absent));
    std::shuffle(absent.begin(), absent.end(), random);
    std::vector<int32_t> leaving = present;
    std::shuffle(leaving.begin(), leaving.end(), random);
    absent.resize(std::min(absent.size(), size_t(random() % 8)));
    leaving.resize(std::min(leaving.size(), size_t(random() % 5)));
    std::sort(absent.begin(), absent.end());
    std::sort(leaving.begin(), leaving.end());
    incremental.addRemoveMsgIDs(id_set_t(absent.begin(), absent.end()), id_set_t(leaving.begin(), leaving.end()));
    std::vector<int32_t> next;
    std::set_difference(present.begin(), present.end(), leaving.begin(), leaving.end(), std::back_inserter(next));
    next.insert(next.end(), absent.begin(), absent.end());
    std::sort(next.begin(), next.end());
    present = next;
    // A sort key's values change for a few messages, shown or not.
    if(random() % 3 == 0) {
      bool const order = random() % 2 == 0;
      id_set_t changed;
      {
        database::coalesce_t const scope(store(), "test");
        for(int k = 0; k < 3; ++k) {
          int32_t const id = everything[random() % everything.size()];
          char date[64];
          std::snprintf(date, sizeof date, "2024-05-%02d 10:00:00 +0000", 1 + int(random() % 28));
          store().set_header(id, order ? "x-order" : "#date-received", order ? std::to_string(random() % 60) : std::string(date));
          changed.insert(id);
        }
      }
      incremental.didUpdateMsgIDs(changed, QString::fromLatin1(order ? "x-order" : "#date-received"));
    }
    if(round % 7 == 6)
      incremental.setSortDescriptors(sorts[++sort % sorts.size()]);
    // A list reads its rows between changes (sorted lists then change in
    // place), and opens a thread now and then.
    if(random() % 2 == 0 && !present.empty()) {
      (void)outline(incremental, names);
      int32_t const some = present[random() % present.size()];
      if(incremental.numberOfChildren(some) > 0 && !incremental.isExpanded(some))
        incremental.didExpand(some);
    }

    KsThreading rebuilt;
    rebuilt.setSortDescriptors(sorts[sort % sorts.size()]);
    rebuilt.setupMsgIDs(id_set_t(present.begin(), present.end()));
    ASSERT_EQ(incremental.numberOfMessages(), present.size()) << "round " << round;
    std::string const expected = outline(rebuilt, names);
    ASSERT_EQ(outline(incremental, names), expected) << "round " << round;
    threads_seen += expected.find("\n ") != std::string::npos;
    // What is expanded is shown: every expanded message still has replies.
    for(int32_t const id : incremental.expandedMsgIDs())
      ASSERT_GT(incremental.numberOfChildren(id), 0u) << "round " << round;
  }
  // The shapes compared held replies, not only single messages.
  EXPECT_GT(threads_seen, 20);
}

} // namespace
} // namespace ks::test

namespace ks::test {
namespace {

TEST_F(Threading, MessagesWithoutAMessageIdAreThreadsOfTheirOwn)
{
  three_threads();
  // Mail without a Message-ID header (some mailers and scripts send it) and
  // one whose Message-ID is empty.
  int32_t const bare = add_message("From: anna@example.com\nSubject: no id\n\nHello.\n", "\\Seen");
  int32_t const empty = add_message("From: anna@example.com\nSubject: empty id\nMessage-ID: \n\nHello.\n", "\\Seen");
  names[bare] = "bare";
  names[empty] = "empty";
  id_set_t everything = all();
  everything.insert(bare);
  everything.insert(empty);
  KsThreading threading;
  threading.setupMsgIDs(everything);
  threading.setSortDescriptors({ { "x-order", true, KsThreadingSort::comparison_t::integers } });
  std::string const text = outline(threading, names);
  EXPECT_NE(text.find("bare\n"), std::string::npos) << text;
  EXPECT_NE(text.find("empty\n"), std::string::npos) << text;
  EXPECT_EQ(threading.numberOfChildren(bare), 0u);
  EXPECT_EQ(threading.threadSize(bare), 1u);
}

} // namespace
} // namespace ks::test

namespace ks::test {
namespace {

// What mute and the thread commands act on: the store's whole thread of a
// message, and a message with the replies below it.
TEST_F(Threading, TheStoresThreadAndSubthreadOfAMessage)
{
  three_threads();
  auto sorted = [](std::vector<int32_t> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(KsThreading::storeThreadOf(ids["a2x"]), sorted({ ids["a"], ids["a1"], ids["a2"], ids["a2x"] }));
  EXPECT_EQ(KsThreading::storeSubthreadOf(ids["a2"]), sorted({ ids["a2"], ids["a2x"] }));
  EXPECT_EQ(KsThreading::storeSubthreadOf(ids["a1"]), std::vector<int32_t>{ ids["a1"] });
  EXPECT_EQ(KsThreading::storeSubthreadOf(ids["r"]), std::vector<int32_t>{ ids["r"] });
}

} // namespace
} // namespace ks::test
