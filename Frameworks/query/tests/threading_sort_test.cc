// The order of siblings in a view: descriptor cascades over prepared
// values, the date rule for replies, lazily kept child lists, and values
// that are not numbers.
#include "threading_fixture.h"

#include <query/flat_threading.h>
#include <query/piggyback_threading.h>

#include <foundation/text.h>
#include <test_support/cpu_time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>

namespace {

using testing::HasSubstr;

std::vector<int32_t> ids(std::vector<ks::threading_node_t*> const& list)
{
  std::vector<int32_t> result;
  for(ks::threading_node_t* node : list)
    result.push_back(node->msg_id);
  return result;
}

struct descriptor_spec_t {
  char const* field;
  bool ascending = true;
  char const* kind = "string"; // "string", "integer", "float", "maximum"
  bool case_sensitive = false;
};

class ThreadingSort : public ks::test::threading_test_t {
protected:
  void SetUp() override
  {
    threading_test_t::SetUp();
    // 1(2 3 5) 4 6, dated so that the reply order differs from the id order.
    post(1);
    post(2, { 1 });
    post(3, { 1 });
    post(4);
    post(5, { 1 });
    post(6);
    char const* const dates[] = { "", "2024-01-01", "2024-01-06", "2024-01-02", "2024-01-05", "2024-01-03", "2023-12-31" };
    for(int32_t id = 1; id <= 6; ++id)
      store->set_header(id, "x-date", dates[id]);
    add({ 1, 2, 3, 4, 5, 6 });
    view = std::make_unique<ks::piggyback_threading_t>(store->manager, threading());
    change({ 1, 2, 3, 4, 6 });
  }
  void TearDown() override
  {
    view.reset();
    threading_test_t::TearDown();
  }

  // What a message list's adaptor does after each update.
  void change(id_set_t const& added, id_set_t const& removed = {})
  {
    view->add_remove_msg_ids(added, removed);
    view->clear_prepared_values();
    view->comparator_ready = false;
  }
  header_oracle_t* column(char const* field) { return store->manager.oracle_for_field_string(field); }

  // Installs a cascade; `by_date` marks the first descriptor as a date.
  void sort_by(std::vector<descriptor_spec_t> specs, bool by_date = false)
  {
    view->set_comparator_initializer_block([this, specs, by_date](ks::descriptor_compare_t& compare) {
      ++initializer_runs;
      compare.threading = view.get();
      compare.descriptors.clear();
      for(descriptor_spec_t const& spec : specs)
      {
        ks::sort_descriptor_t descriptor;
        descriptor.oracle = column(spec.field);
        descriptor.ascending = spec.ascending;
        descriptor.case_sensitive = spec.case_sensitive;
        std::string const kind = spec.kind;
        descriptor.integers = kind == "integer";
        descriptor.floats = kind == "float";
        descriptor.thread_maximum = kind == "maximum";
        if(descriptor.integers)
          view->prepare_integer_values({ descriptor.oracle });
        else if(descriptor.floats)
          view->prepare_float_values({ descriptor.oracle });
        else
          view->prepare_values({ descriptor.oracle }, descriptor.thread_maximum);
        compare.descriptors.push_back(descriptor);
      }
      compare.primary_ascending = specs.front().ascending;
      compare.primary_by_date = by_date;
    });
    view->reset_sorted_children();
    view->comparator_ready = false;
  }
  std::string rows() { return ks::test::display(*view); }
  // A column's prepared texts by node number.
  std::vector<std::string> texts(header_oracle_t* prepared)
  {
    std::vector<std::string> result;
    for(char const* text : view->string_values(prepared)->values)
      result.emplace_back(text);
    return result;
  }
  // The top level only.
  std::string top()
  {
    std::string text;
    for(ks::threading_node_t* node : view->sorted_children_of_msg_id(ks::kMsgRootID))
      text += (text.empty() ? "" : " ") + std::to_string(node->msg_id);
    return text;
  }

  std::unique_ptr<ks::piggyback_threading_t> view;
  int initializer_runs = 0;
};

TEST_F(ThreadingSort, NewestFirstListsReadTheirRepliesOldestFirst)
{
  struct {
    std::vector<descriptor_spec_t> descriptors;
    bool by_date;
    char const* rows;
  } const cases[] = {
    { { { "x-date", true } }, true, "6 1(3 2) 4" },
    { { { "x-date", false } }, true, "4 1(3 2) 6" },
    { { { "x-date", false } }, false, "4 1(2 3) 6" }, // not a date: both descending
    { { { "x-date", true, "maximum" } }, false, "6 4 1(3 2)" }, // a thread sorts by its newest message
    { { { "###thread-count", false, "integer" }, { "x-date" } }, false, "1(3 2) 6 4" },
  };
  for(auto const& c : cases)
  {
    sort_by(c.descriptors, c.by_date);
    EXPECT_EQ(rows(), c.rows) << c.rows;
  }
}

// A list sorted by the newest message of each thread (as lists are unless
// told otherwise) worked each message's newest reply out by walking its
// replies down to the first one stored after it: over the whole rest of a
// chain for every message of it when the replies were stored before their
// parents (mail imported or fetched newest first), a chain 20,000 deep
// taking seconds, whether sorted afresh or coming into a sorted list; and a
// thread coming into a sorted list looked over all the parent's replies
// again for each one of them. The large threads are 4 times the small:
// linear is about 4, quadratic 16.
TEST_F(ThreadingSort, TheNewestOfLongAndWideThreadsTakesLinearTime)
{
  enum class shape_t { chain_stored_newest_first, wide };
  // A thread of `length` from `first`, each reply dated after its parent,
  // and three lone messages dated before it, within it and after it; the
  // thread comes into a list sorted already or is sorted with it.
  auto const run = [&](shape_t shape, bool into_sorted, int32_t first, int32_t length) {
    int32_t const root = shape == shape_t::wide ? first : first + length - 1;
    id_set_t thread;
    for(int32_t id = first; id < first + length; ++id)
    {
      if(id == root)
        post(id);
      else
        post(id, { shape == shape_t::wide ? root : id + 1 });
      int32_t const depth = shape == shape_t::wide ? id - first : root - id;
      store->set_header(id, "x-date", text::format("1%07d", depth));
      thread.insert(id);
    }
    int32_t const before = first + length, within = before + 1, after = before + 2;
    for(auto const& [id, date] : { std::pair{ before, "00000001" }, { within, "10000003" }, { after, "99999999" } })
    {
      post(id);
      store->set_header(id, "x-date", date);
    }
    add(thread);
    add({ before, within, after });
    view = std::make_unique<ks::piggyback_threading_t>(store->manager, threading());
    view->add_remove_msg_ids({ before, within, after }, {});
    double started = 0;
    if(into_sorted)
    {
      sort_by({ { "x-date", true, "maximum" } });
      EXPECT_EQ(top(), text::format("%d %d %d", before, within, after));
      started = ks::test::thread_seconds();
      view->add_remove_msg_ids(thread, {});
    }
    else
    {
      view->add_remove_msg_ids(thread, {});
      started = ks::test::thread_seconds();
      sort_by({ { "x-date", true, "maximum" } });
    }
    std::string const order = top();
    double const took = ks::test::thread_seconds() - started;
    EXPECT_EQ(order, text::format("%d %d %d %d", before, within, root, after)) << "the thread by its newest message";
    std::vector<char const*> const& maxima = view->string_values(column("x-date"))->values;
    EXPECT_STREQ(maxima[view->msg_node_of(root)->index], text::format("1%07d", length - 1).c_str());
    if(shape == shape_t::chain_stored_newest_first)
      EXPECT_STREQ(maxima[view->msg_node_of(root - 1)->index], text::format("1%07d", length - 1).c_str());
    return took;
  };
  constexpr int32_t small = 2500;
  constexpr int32_t large = 4 * small;
  int32_t first = 100;
  for(auto const& [shape, into_sorted] : { std::pair{ shape_t::chain_stored_newest_first, false },
         { shape_t::chain_stored_newest_first, true }, { shape_t::wide, true } })
  {
    std::string const what = std::string(shape == shape_t::wide ? "a wide thread" : "a chain stored newest first")
      + (into_sorted ? " coming into a sorted list" : " sorted");
    double const small_time = run(shape, into_sorted, first, small);
    first += small + 10;
    double const large_time = run(shape, into_sorted, first, large);
    first += large + 10;
    EXPECT_LT(large_time, 8 * small_time + 0.05) << what << ": " << small_time << " s for 2,500 messages, " << large_time << " s for 10,000";
  }
}

TEST_F(ThreadingSort, ListsFollowChangesLazily)
{
  sort_by({ { "x-date" } }, true);
  ASSERT_EQ(rows(), "6 1(3 2) 4");
  EXPECT_EQ(initializer_runs, 1);

  // A reply that comes and goes before anyone looks sorts nothing (the
  // values were dropped after the last update, as after any).
  view->clear_prepared_values();
  change({ 5 });
  change({}, { 5 });
  EXPECT_EQ(rows(), "6 1(3 2) 4");
  EXPECT_EQ(initializer_runs, 1);

  // A new reply is sorted in at the next request.
  change({ 5 });
  EXPECT_EQ(rows(), "6 1(3 5 2) 4");
  EXPECT_EQ(initializer_runs, 2);

  // Every reply gone: the list goes, and a later one builds anew.
  change({}, { 2, 3, 5 });
  EXPECT_EQ(rows(), "6 1 4");
  change({ 3, 2 });
  EXPECT_EQ(rows(), "6 1(3 2) 4");

  // A changed value re-sorts the lists that hold the message.
  store->set_header(6, "x-date", "2024-02-01");
  EXPECT_TRUE(view->did_update_specifier_for_msg_ids({ 6 }, "x-date"));
  EXPECT_EQ(rows(), "1(3 2) 4 6");
}

// Values read in slices: a view emptied halfway (a list given another
// collection) reads every value of the messages it takes next.
TEST_F(ThreadingSort, AViewEmptiedWhileItsValuesAreReadInSlices)
{
  sort_by({ { "x-date", true, "maximum", true } }, true);
  ASSERT_TRUE(view->prepare_comparator_deferred());
  EXPECT_FALSE(view->read_waiting_values(2));
  view->clear();
  view->add_remove_msg_ids({ 1, 2, 3 }, {});
  EXPECT_EQ(rows(), "1(3 2)");
}

TEST_F(ThreadingSort, CascadesFallThroughOnEqualValues)
{
  store->set_header(1, "subject", "lunch");
  store->set_header(4, "subject", "Lunch");
  store->set_header(6, "subject", "Agenda");
  store->set_header(1, "x-n", "1");
  store->set_header(4, "x-n", "2");
  store->set_header(6, "x-n", "3");
  sort_by({ { "subject" }, { "x-n", false, "integer" } });
  EXPECT_EQ(top(), "6 4 1") << "lunch = Lunch: the number decides";
  sort_by({ { "subject", true, "string", true }, { "x-n", true, "integer" } });
  EXPECT_EQ(top(), "6 4 1") << "with case, upper case sorts first";

  store->set_header(1, "x-score", "2.5");
  store->set_header(4, "x-score", "-1e2");
  store->set_header(6, "x-score", "abc"); // no number: 0
  sort_by({ { "x-score", true, "float" } });
  EXPECT_EQ(top(), "4 6 1");

  // Preparing a column twice gives the same values.
  view->prepare_values({ column("subject") }, false);
  std::vector<std::string> const once = texts(column("subject"));
  view->prepare_values({ column("subject") }, false);
  EXPECT_EQ(texts(column("subject")), once);
}

TEST_F(ThreadingSort, NumbersThatAreNotNumbers)
{
  // What the mail said is reported and sorts as no value; the store is fine.
  store->set_header(1, "x-priority", "3 (Normal)");
  store->set_header(4, "x-priority", "1");
  store->set_header(6, "x-priority", "");
  {
    ks::test::stderr_capture_t capture;
    sort_by({ { "x-priority", false, "integer" } });
    EXPECT_EQ(top().substr(0, 1), "4");
    EXPECT_EQ(*view->integer_values(column("x-priority")), std::vector<uint64_t>({ 0, 0, 0, 1, 0 }));
    sort_by({ { "x-priority", false, "integer" } });
    rows();
    EXPECT_EQ(capture.text(), "Warning: 2 value(s) of the field 'x-priority' are not numbers and sort as no value (first: message 1, '3 (Normal)')\n")
      << "once per column";
  }

  // "*" is a valid "#uid": it sorts as 0. Anything else in our own columns
  // means the store is damaged.
  store->set_header(1, "#uid", "*");
  store->set_header(4, "#uid", "7");
  store->set_header(6, "#uid", "3");
  sort_by({ { "#uid", true, "integer" } });
  EXPECT_EQ(top(), "1 6 4");
  store->set_header(6, "#uid", "12a");
  sort_by({ { "#uid", true, "integer" } });
  EXPECT_DEATH(rows(), HasSubstr("Database corruption error: Non-integer for field name '#uid': 12a\n"));
}

// A list ordered away from the main thread: the same order as a sort here
// under every kind of cascade, nothing adopted once the threading changed,
// and a request meanwhile sorted here as always.
TEST_F(ThreadingSort, ADetachedSortGivesTheOrderOfASortHere)
{
  store->set_header(1, "subject", "lunch");
  store->set_header(4, "subject", "Lunch");
  store->set_header(6, "subject", "Agenda");
  store->set_header(1, "x-n", "1");
  store->set_header(4, "x-n", "2");
  store->set_header(6, "x-n", "3");
  struct {
    std::vector<descriptor_spec_t> descriptors;
    bool by_date;
    int32_t parent;
  } const cases[] = {
    { { { "x-date", true } }, true, ks::kMsgRootID },
    { { { "x-date", false } }, true, 1 }, // replies under a newest-first list: reversed
    { { { "x-date", true, "maximum" } }, false, ks::kMsgRootID },
    { { { "subject" }, { "x-n", false, "integer" } }, false, ks::kMsgRootID },
    { { { "subject", true, "string", true }, { "x-n", true, "integer" } }, false, ks::kMsgRootID },
    { { { "###thread-count", false, "integer" }, { "x-date" } }, false, ks::kMsgRootID },
  };
  for(auto const& c : cases)
  {
    sort_by(c.descriptors, c.by_date);
    std::vector<int32_t> const expected = ids(view->sorted_children_of_msg_id(c.parent));
    sort_by(c.descriptors, c.by_date);
    std::unique_ptr<ks::detached_sort_t> sort = view->detach_sort(c.parent);
    ASSERT_NE(sort, nullptr);
    sort->run();
    EXPECT_TRUE(view->adopt_sort(*sort));
    // Adopted as sorted: the list is not sorted again when read.
    EXPECT_EQ(ids(view->provisional_children_of_msg_id(c.parent)), expected) << c.descriptors.front().field;
    EXPECT_EQ(view->detach_sort(c.parent), nullptr) << "in order already";
  }

  sort_by({ { "x-date", true } }, true);
  std::unique_ptr<ks::detached_sort_t> stale = view->detach_sort(ks::kMsgRootID);
  ASSERT_NE(stale, nullptr);
  change({ 5 });
  stale->run();
  EXPECT_FALSE(view->adopt_sort(*stale));
  EXPECT_EQ(rows(), "6 1(3 5 2) 4");

  sort_by({ { "x-date", false } }, true);
  std::unique_ptr<ks::detached_sort_t> overtaken = view->detach_sort(ks::kMsgRootID);
  ASSERT_NE(overtaken, nullptr);
  EXPECT_EQ(top(), "4 1 6") << "asked for meanwhile: sorted here";
  overtaken->run();
  EXPECT_TRUE(view->adopt_sort(*overtaken));
  EXPECT_EQ(ids(view->provisional_children_of_msg_id(ks::kMsgRootID)), std::vector<int32_t>({ 4, 1, 6 }));
}

// A long top level detached a few nodes at a time between events gives the
// order a sort here gives, with equal and missing dates, either direction
// and cascades; a change between two steps stops the reading and nothing
// stale is adopted.
TEST_F(ThreadingSort, ATopLevelDetachedInStepsGivesTheOrderOfASortHere)
{
  // Threads of their own, dates repeating every seven, every fifth none.
  id_set_t more;
  for(int32_t id = 10; id < 70; ++id)
  {
    post(id, id % 9 == 0 ? std::vector<int32_t>{ id - 1 } : std::vector<int32_t>{});
    if(id % 5 != 0)
      store->set_header(id, "x-date", "2024-02-0" + std::to_string(1 + id % 7));
    store->set_header(id, "subject", id % 2 ? "Re: plan" : "plan");
    more.insert(id);
  }
  add(more);
  change(more);
  struct {
    std::vector<descriptor_spec_t> descriptors;
    bool by_date;
  } const cases[] = {
    { { { "x-date", true } }, true },
    { { { "x-date", false } }, true },
    { { { "x-date", false, "maximum" } }, false },
    { { { "subject" }, { "x-date", false } }, false },
    { { { "subject", false, "string", true }, { "x-date", true } }, false },
  };
  for(auto const& c : cases)
  {
    std::string const what = std::string(c.descriptors.front().field) + (c.descriptors.front().ascending ? " up" : " down");
    sort_by(c.descriptors, c.by_date);
    std::vector<int32_t> const expected = ids(view->sorted_children_of_msg_id(ks::kMsgRootID));
    ASSERT_GT(expected.size(), 40u);
    for(size_t step : { size_t(1), size_t(7), SIZE_MAX })
    {
      sort_by(c.descriptors, c.by_date);
      std::unique_ptr<ks::detached_sort_t> sort = view->begin_detach_sort(ks::kMsgRootID);
      ASSERT_NE(sort, nullptr) << what;
      size_t calls = 0;
      while(!view->continue_detach_sort(*sort, step))
        ASSERT_LT(++calls, expected.size()) << what << ": the reading ends";
      sort->run();
      EXPECT_TRUE(view->adopt_sort(*sort)) << what;
      EXPECT_EQ(ids(view->provisional_children_of_msg_id(ks::kMsgRootID)), expected) << what << ", " << step << " a step";
    }
  }

  // A message leaves between two steps: its node may be gone, so nothing
  // more is read and the sort is not adopted; the list sorts here.
  sort_by({ { "x-date", true } }, true);
  std::unique_ptr<ks::detached_sort_t> stale = view->begin_detach_sort(ks::kMsgRootID);
  ASSERT_NE(stale, nullptr);
  EXPECT_FALSE(view->continue_detach_sort(*stale, 5));
  change({}, { 12 });
  size_t const read = stale->read;
  EXPECT_FALSE(view->continue_detach_sort(*stale, SIZE_MAX));
  EXPECT_EQ(stale->read, read) << "nothing read after the change";
  EXPECT_FALSE(view->adopt_sort(*stale));
  std::vector<int32_t> const after = ids(view->sorted_children_of_msg_id(ks::kMsgRootID));
  EXPECT_EQ(std::count(after.begin(), after.end(), 12), 0);
  sort_by({ { "x-date", true } }, true);
  EXPECT_EQ(ids(view->sorted_children_of_msg_id(ks::kMsgRootID)), after) << "the same order sorted afresh";

  // A sort read only in part is never adopted.
  sort_by({ { "x-date", false } }, true);
  std::unique_ptr<ks::detached_sort_t> part = view->begin_detach_sort(ks::kMsgRootID);
  ASSERT_NE(part, nullptr);
  EXPECT_FALSE(view->continue_detach_sort(*part, 3));
  part->order.resize(part->nodes.size());
  EXPECT_FALSE(view->adopt_sort(*part));
}

TEST_F(ThreadingSort, AComparisonWithoutPreparedValuesIsAProgrammingError)
{
  view->set_comparator_initializer_block([this](ks::descriptor_compare_t& compare) {
    compare.threading = view.get();
    ks::sort_descriptor_t descriptor;
    descriptor.oracle = column("subject");
    descriptor.integers = 1;
    compare.descriptors = { descriptor };
    view->prepare_integer_values({ column("x-n") });
  });
  EXPECT_DEATH(rows(), HasSubstr("using unknown oracle (integers).\n  Oracle name: subject\n Candidate: x-n\n"));
}

} // namespace

namespace {

// A view kept up to date through random changes (messages coming and
// going in batches, values changing, the cascade changing and its values
// read in slices, an order made away and dropped) never drops its prepared
// values, as a list's adaptor uses it: read at any point, every list equals the one a view built anew
// from the same messages sorts, under every kind of cascade.
TEST_F(ThreadingSort, KeptValuesOrderAsAFreshSortAfterRandomChanges)
{
  std::mt19937 random(20261218);
  int32_t const count = 260;
  // Few distinct values, so that ties (broken by id) are common; a date
  // may be missing.
  auto const date = [&] {
    return random() % 9 == 0 ? std::string() : "2024-0" + std::to_string(1 + random() % 3) + "-1" + std::to_string(random() % 4);
  };
  char const* const subjects[] = { "lunch", "Lunch", "agenda", "", "Zebra", "lunch!" };
  for(int32_t id = 7; id <= count; ++id)
  {
    std::vector<int32_t> parents;
    if(random() % 10 < 6)
      parents.push_back(1 + int32_t(random() % uint32_t(id - 1)));
    post(id, parents);
    store->set_header(id, "x-date", date());
    store->set_header(id, "subject", subjects[random() % 6]);
    store->set_header(id, "x-n", std::to_string(random() % 5));
    store->set_header(id, "x-score", std::to_string(int(random() % 7) - 3) + ".5");
  }
  id_set_t everything;
  for(int32_t id = 7; id <= count; ++id)
    everything.insert(id);
  add(everything);
  for(int32_t id = 1; id <= 6; ++id)
    everything.insert(id);

  struct cascade_t {
    std::vector<descriptor_spec_t> descriptors;
    bool by_date;
  };
  std::vector<cascade_t> const cascades = {
    { { { "x-date", true, "maximum", true } }, true },
    { { { "x-date", false, "maximum", true } }, true },
    { { { "x-date", false } }, true },
    { { { "subject" }, { "x-n", false, "integer" } }, false },
    { { { "x-score", true, "float" }, { "subject", true, "string", true } }, false },
    { { { "###thread-count", false, "integer" }, { "x-date" } }, false },
  };
  auto const install = [&](ks::threading_t& threading, cascade_t const& cascade) {
    threading.set_comparator_initializer_block([&threading, &cascade, this](ks::descriptor_compare_t& compare) {
      compare.threading = &threading;
      compare.descriptors.clear();
      bool maximum_prepared = false;
      for(descriptor_spec_t const& spec : cascade.descriptors)
      {
        ks::sort_descriptor_t descriptor;
        descriptor.oracle = column(spec.field);
        descriptor.ascending = spec.ascending;
        descriptor.case_sensitive = spec.case_sensitive;
        std::string const kind = spec.kind;
        descriptor.integers = kind == "integer";
        descriptor.floats = kind == "float";
        descriptor.thread_maximum = kind == "maximum";
        if(descriptor.integers)
          threading.prepare_integer_values({ descriptor.oracle });
        else if(descriptor.floats)
          threading.prepare_float_values({ descriptor.oracle });
        else
          threading.prepare_values({ descriptor.oracle }, descriptor.thread_maximum && !maximum_prepared);
        maximum_prepared = maximum_prepared || descriptor.thread_maximum;
        compare.descriptors.push_back(descriptor);
      }
      compare.primary_ascending = cascade.descriptors.front().ascending;
      compare.primary_by_date = cascade.by_date;
    });
    threading.reset_sorted_children();
    threading.comparator_ready = false;
  };

  for(bool const flat : { false, true })
  {
    auto const make = [&]() -> std::unique_ptr<ks::threading_t> {
      if(flat)
        return std::make_unique<ks::flat_threading_t>(store->manager);
      return std::make_unique<ks::piggyback_threading_t>(store->manager, threading());
    };
    std::unique_ptr<ks::threading_t> kept = make();
    size_t cascade = 0;
    install(*kept, cascades[cascade]);
    std::vector<int32_t> present;
    int compared = 0;
    for(int round = 0; round < 160; ++round)
    {
      std::string const where = std::string(flat ? "flat" : "threaded") + ", round " + std::to_string(round);
      // Mostly small batches, now and then a large one.
      size_t const most = random() % 8 == 0 ? 80 : 12;
      std::vector<int32_t> absent;
      std::set_difference(everything.begin(), everything.end(), present.begin(), present.end(), std::back_inserter(absent));
      std::shuffle(absent.begin(), absent.end(), random);
      absent.resize(std::min(absent.size(), size_t(random() % most)));
      std::vector<int32_t> leaving = present;
      std::shuffle(leaving.begin(), leaving.end(), random);
      leaving.resize(std::min(leaving.size(), size_t(random() % (most / 2))));
      std::sort(absent.begin(), absent.end());
      std::sort(leaving.begin(), leaving.end());
      kept->add_remove_msg_ids(id_set_t(absent.begin(), absent.end()), id_set_t(leaving.begin(), leaving.end()));
      std::vector<int32_t> next;
      std::set_difference(present.begin(), present.end(), leaving.begin(), leaving.end(), std::back_inserter(next));
      next.insert(next.end(), absent.begin(), absent.end());
      std::sort(next.begin(), next.end());
      present = next;

      // A value changes for a few messages (also ones the view lacks). Now
      // and then with the rows read before: the answer says whether they
      // move.
      if(random() % 3 == 0 && !present.empty())
      {
        bool const read_before = random() % 2 == 0;
        std::string const before = read_before ? ks::test::display(*kept) : std::string();
        char const* const fields[] = { "x-date", "subject", "x-n", "x-score" };
        char const* const field = fields[random() % 4];
        id_set_t changed;
        for(int k = 0; k < 3; ++k)
        {
          int32_t const id = 1 + int32_t(random() % uint32_t(count));
          std::string const value = field == std::string("x-date") ? date()
            : field == std::string("subject")                      ? subjects[random() % 6]
            : field == std::string("x-n")                          ? std::to_string(random() % 5)
                                                                   : std::to_string(int(random() % 7) - 3) + ".25";
          store->set_header(id, field, value);
          if(std::binary_search(present.begin(), present.end(), id))
            changed.insert(id);
        }
        if(!changed.empty())
        {
          bool const moves = kept->did_update_specifier_for_msg_ids(changed, field);
          // Thread counts are prepared anew after a change: any list
          // holding one of the messages is sorted again, moving or not.
          bool const counts = cascades[cascade % cascades.size()].descriptors.front().field == std::string("###thread-count");
          bool const moved = read_before && ks::test::display(*kept) != before;
          if(read_before && !counts)
            EXPECT_EQ(moves, moved) << where << ", " << field;
          if(moved)
            EXPECT_TRUE(moves) << where << ", " << field;
        }
      }
      // New values read a few at a time, as between events, while the
      // messages and their values change.
      kept->read_waiting_values(7);
      if(round % 23 == 22)
      {
        install(*kept, cascades[++cascade % cascades.size()]);
        kept->prepare_comparator_deferred();
      }
      // An order made away from the main thread while the view changes:
      // dropped (the values it holds stay as they were).
      if(round % 11 == 5 && !present.empty())
      {
        std::unique_ptr<ks::detached_sort_t> away = kept->detach_sort(ks::kMsgRootID);
        if(away)
        {
          int32_t const id = present[random() % present.size()];
          kept->add_remove_msg_ids({}, { id });
          away->run();
          EXPECT_FALSE(kept->adopt_sort(*away)) << where;
          present.erase(std::find(present.begin(), present.end(), id));
        }
      }
      // Read now and then: lists then change in place.
      if(random() % 2 != 0)
        continue;
      std::unique_ptr<ks::threading_t> fresh = make();
      install(*fresh, cascades[cascade % cascades.size()]);
      fresh->add_remove_msg_ids(id_set_t(present.begin(), present.end()), {});
      ASSERT_EQ(ks::test::display(*kept), ks::test::display(*fresh)) << where;
      ++compared;
    }
    EXPECT_GT(compared, 50);
  }
}

} // namespace
