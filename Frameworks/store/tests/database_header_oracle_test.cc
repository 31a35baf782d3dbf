#include <test_support/file_size_limit.h>
#include "store_fixture.h"

#include <store/coalesce.h>
#include <store/database_header_oracle.h>
#include <store/header_file_name.h>
#include <store/removed_ids.h>
#include <store/store_check.h>

#include <foundation/atomic_saving_recovery.h>
#include <foundation/atomic_saving_steps.h>
#include <foundation/no_header_value.h>
#include <foundation/plist.h>
#include <foundation/plist_writer.h>
#include <platform/alert.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <map>
#include <random>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <csignal>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using ks::test::file_content;
using ks::test::file_size_limit_t;
using ks::test::path_exists;
using ks::test::write_content;
using testing::ElementsAre;
using testing::HasSubstr;

struct record_t {
  int32_t id;
  uint32_t first;
  uint32_t last;
  bool operator==(record_t const&) const = default;
};

void PrintTo(record_t const& record, std::ostream* out)
{
  *out << "{" << record.id << ", " << record.first << ", " << record.last << "}";
}

std::vector<record_t> records_of(std::string const& path)
{
  std::string const bytes = file_content(path);
  std::vector<record_t> records(bytes.size() / 12);
  std::memcpy(records.data(), bytes.data(), records.size() * 12);
  return records;
}

// One walk of a column: the ids, the options and what the predicate answers.
struct walk_t {
  id_set_t ids;
  header::apply_options_t options;
  bool answer;
};
using walk_answer_t = std::pair<std::vector<std::string>, bool>;

// "id:'value'" (or "id:-" for a missing value) for each slot each walk
// reports, and whether it stopped.
std::vector<walk_answer_t> walk_answers(database_header_oracle_t& target, std::vector<walk_t> const& walks)
{
  std::vector<walk_answer_t> out;
  for(walk_t const& walk : walks)
  {
    std::vector<std::string> seen;
    bool const stopped = target.apply(walk.ids, [&](body_header_string_t const& slot) {
      seen.push_back(std::to_string(slot.id) + ":" + (slot.buf ? "'" + slot.to_string() + "'" : "-"));
      return walk.answer;
    }, walk.options);
    out.emplace_back(std::move(seen), stopped);
  }
  return out;
}

// "id:value" for every live slot, in slot order.
std::vector<std::string> values_of(header_oracle_t& column)
{
  std::vector<std::string> out;
  for(body_header_string_t const& slot : column.entries())
  {
    if(slot.buf)
      out.push_back(std::to_string(slot.id) + ":" + slot.to_string());
  }
  return out;
}

class StoredColumn : public ks::test::store_test_t {
protected:
  void SetUp() override
  {
    store_test_t::SetUp();
    store = std::make_unique<ks::test::test_store_t>(database);
  }
  void TearDown() override
  {
    header_files::detail::set_file_limits(0, 0);
    header_files::detail::set_compaction_bounds(0, 0);
    header_files::detail::set_compaction_hook(nullptr);
    store.reset();
    store_test_t::TearDown();
  }

  // A second store on the same folder: what the next start reads.
  std::unique_ptr<ks::test::test_store_t> reopen()
  {
    store.reset();
    return std::make_unique<ks::test::test_store_t>(database);
  }

  database_header_oracle_t& column(std::string const& name)
  {
    return *store->manager.oracle_for_persistent_header(name);
  }

  uint32_t committed(std::string const& name, char const* key)
  {
    return plist::get_integer(plist::load(headers(name + ".plist")), key, 0);
  }

  std::unique_ptr<ks::test::test_store_t> store;
};

TEST_F(StoredColumn, FilesHoldTextsRecordsAndTheCommittedSizes)
{
  database_header_oracle_t& subject = column("subject");
  EXPECT_TRUE(subject.entries().empty());
  EXPECT_FALSE(path_exists(headers("subject.plist")));

  subject.silent_add_header(1, "Hello");
  subject.silent_add_header(2, "Hello"); // the same text in one save: written once
  subject.silent_add_header(3, "");      // an empty value: just its newline
  subject.silent_add_header(3, "two\nlines");
  save(subject);

  EXPECT_EQ(file_content(headers("subject.cache")), "Hello\n\ntwo\nlines\n");
  EXPECT_THAT(records_of(headers("subject.offsets")),
    ElementsAre(record_t{ 1, 0, 5 }, record_t{ 2, 0, 5 }, record_t{ 3, 6, 6 }, record_t{ 3, 7, 16 }));
  EXPECT_EQ(committed("subject", "stringsFileSize"), 17u);
  EXPECT_EQ(committed("subject", "offsetsFileSize"), 48u);
  // Enough live values that the clears below stay under the compaction threshold.
  for(int32_t id = 100; id < 110; ++id)
    subject.silent_add_header(id, "Hello");
  save(subject);

  // Added, cleared and added again before a save: value, clear, value.
  subject.silent_add_header(4, "old");
  subject.clear_header(4, header::without_callbacks);
  subject.silent_add_header(4, "new");
  // A clear of values saved earlier.
  subject.clear_header(1, header::without_callbacks);
  save(subject);
  std::vector<record_t> const records = records_of(headers("subject.offsets"));
  ASSERT_EQ(records.size(), 18u);
  EXPECT_EQ(records[4], (record_t{ 100, 0, 5 }));
  EXPECT_THAT(std::vector<record_t>(records.begin() + 14, records.end()),
    ElementsAre(record_t{ 4, 17, 20 }, record_t{ 4, 1, 0 }, record_t{ 4, 21, 24 }, record_t{ 1, 1, 0 }));

  auto next = reopen();
  database_header_oracle_t& again = *next->manager.oracle_for_persistent_header("subject");
  std::vector<std::string> values = values_of(again);
  values.resize(4);
  EXPECT_THAT(values, ElementsAre("2:Hello", "3:", "3:two\nlines", "4:new"));
  // Each clear record and each record it cancelled.
  EXPECT_EQ(again.obsolete_records(), 4u);
  EXPECT_EQ(again.get_value_for_msg_id(1), no_header_value);
}

TEST_F(StoredColumn, ReloadGivesIdenticalColumns)
{
  std::map<std::string, std::vector<std::string>> expected;
  for(char const* name : { "subject", "#flags", "x-mailer" })
  {
    database_header_oracle_t& stored = column(name);
    for(int32_t id = 1; id <= 300; ++id)
    {
      // Ids out of order, repeated texts, several values, changes of earlier values.
      int32_t const target = (id * 37) % 301;
      stored.silent_set_header(target, std::string(name) + " " + std::to_string(id % 17));
      if(id % 5 == 0)
        stored.silent_add_header(target, "second " + std::to_string(id));
      if(id % 11 == 0)
        stored.clear_header((id * 13) % 301, header::without_callbacks);
      if(id % 100 == 0)
        save(stored);
    }
    save(stored);
    expected[name] = values_of(stored);
  }
  auto next = reopen();
  for(auto const& [name, values] : expected)
    EXPECT_EQ(values_of(*next->manager.oracle_for_persistent_header(name)), values) << name;
}

// "id:value" for every value of the model, as a column holds them: ids
// ascending, each id's values in the order added.
std::vector<std::string> model_values(std::map<int32_t, std::vector<std::string>> const& model)
{
  std::vector<std::string> out;
  for(auto const& [id, values] : model)
  {
    for(std::string const& value : values)
      out.push_back(std::to_string(id) + ":" + value);
  }
  return out;
}

// Two columns get the same random changes and saves: one is read after
// every change (its slots always in), the other only now and then, so that
// it spends most of the run with its slots on disk, and its changes land on
// a column without slots, on slots just read back, and on slots about to be
// freed. Both must hold the model's values whenever read, and so must a
// column opened afresh on either's files, also after changes made to it
// before its first read.
TEST_F(StoredColumn, SlotsReadInLaterHoldWhatSlotsKeptInMemoryHold)
{
  for(unsigned seed = 1; seed <= 4; ++seed)
  {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string const eager_name = "x-eager-" + std::to_string(seed);
    std::string const lazy_name = "x-lazy-" + std::to_string(seed);
    std::mt19937 random(seed);
    std::map<int32_t, std::vector<std::string>> model;
    int32_t next_id = 1;
    bool released = false;
    bool read_back = false;
    for(int step = 0; step != 3000; ++step)
    {
      database_header_oracle_t& eager = column(eager_name);
      database_header_oracle_t& lazy = column(lazy_name);
      unsigned const kind = random() % 100;
      int32_t const old_id = 1 + int32_t(random() % unsigned(next_id));
      std::string const value = "v" + std::to_string(random() % 500);
      for(database_header_oracle_t* target : { &eager, &lazy })
      {
        if(kind < 45)
          target->silent_set_header(next_id, value); // a new message
        else if(kind < 55)
          target->silent_add_header(next_id - 1 > 0 ? next_id - 1 : 1, value); // a second value
        else if(kind < 70)
          target->silent_add_header(old_id, value);
        else if(kind < 80)
          target->clear_header(old_id, header::without_callbacks);
        else if(kind < 88)
          target->silent_set_header(old_id, value);
        else if(kind < 97)
          save(*target);
      }
      if(kind < 45)
        model[next_id++] = { value };
      else if(kind < 55)
        model[next_id - 1 > 0 ? next_id - 1 : 1].push_back(value);
      else if(kind < 70)
        model[old_id].push_back(value);
      else if(kind < 80)
        model.erase(old_id);
      else if(kind < 88)
        model[old_id] = { value };
      std::erase_if(model, [](auto const& entry) { return entry.second.empty(); });

      ASSERT_TRUE(eager.exists_header(1) == model.count(1) > 0);
      released = released || !lazy.loaded();
      if(kind >= 97)
      {
        read_back = read_back || !lazy.loaded();
        ASSERT_EQ(values_of(lazy), model_values(model)) << "step " << step;
        ASSERT_TRUE(lazy.loaded());
      }
    }
    EXPECT_TRUE(released) << "the column read now and then never freed its slots";
    EXPECT_TRUE(read_back) << "no read found the slots on disk";
    std::vector<std::string> const expected = model_values(model);
    EXPECT_EQ(values_of(column(eager_name)), expected);
    EXPECT_EQ(values_of(column(lazy_name)), expected);
    save(column(eager_name));
    save(column(lazy_name));

    // A new start: no slots until the first read, and a new message's
    // values need none.
    store = reopen();
    for(std::string const& name : { eager_name, lazy_name })
    {
      database_header_oracle_t& opened = column(name);
      EXPECT_FALSE(opened.loaded()) << name;
      EXPECT_GE(opened.largest_id_bound(), model.rbegin()->first) << name;
      opened.silent_set_header(next_id, "after the start");
      opened.silent_add_header(next_id, "second");
      opened.silent_add_header(1, "behind the first");
      EXPECT_FALSE(opened.loaded()) << name;
    }
    model[next_id] = { "after the start", "second" };
    model[1].push_back("behind the first");
    for(std::string const& name : { eager_name, lazy_name })
      EXPECT_EQ(values_of(column(name)), model_values(model)) << name;
  }
}

// Slots read on a worker and taken over at the first read hold what slots
// read on the spot hold, whatever happened in between: values added,
// cleared and set, ids removed, saves committed (the worker's records are
// then not the committed ones) or still in flight, and the read being a
// walk, a clear or a value's lookup.
TEST_F(StoredColumn, SlotsReadInTheBackgroundHoldWhatSlotsReadOnTheSpotHold)
{
  std::string const spot_name = "x-on-the-spot";
  std::string const worker_name = "x-on-a-worker";
  removed_ids_t removed(database);
  std::mt19937 random(11);
  int32_t next_id = 1;
  for(database_header_oracle_t* target : { &column(spot_name), &column(worker_name) })
  {
    for(int32_t id = 1; id <= 3000; ++id)
    {
      target->silent_set_header(id, "v" + std::to_string(id % 97));
      if(id % 7 == 0)
        target->silent_add_header(id, "w" + std::to_string(id));
      if(id % 11 == 0)
        target->clear_header(id - 5, header::without_callbacks); // clear records in the file
    }
    save(*target);
  }
  next_id = 3001;
  size_t taken = 0;
  for(int round = 0; round != 40; ++round)
  {
    SCOPED_TRACE("round " + std::to_string(round));
    store = reopen();
    database_header_oracle_t& spot = column(spot_name);
    database_header_oracle_t& worker = column(worker_name);
    size_t const taken_before = worker.background_reads_taken();
    for(database_header_oracle_t* target : { &spot, &worker })
      target->set_removed_ids(&removed);
    ASSERT_FALSE(worker.loaded());
    worker.read_slots_in_background();
    EXPECT_TRUE(worker.reading_slots_in_background());
    // Every other round lets the worker finish first; the others read
    // while it may still be queued or reading.
    bool const finished = round % 2 == 0;
    if(finished)
    {
      auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while(!worker.background_read_finished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(worker.background_read_finished());
    }
    std::shared_ptr<atomic_saving::atomic_saving_t> in_flight;
    auto const sizes = [&] {
      return std::pair(committed(worker_name, "offsetsFileSize"), committed(worker_name, "stringsFileSize"));
    };
    auto const read_from = sizes();
    for(int change = int(random() % 4); change > 0; --change)
    {
      unsigned const kind = random() % 10;
      int32_t const old_id = 1 + int32_t(random() % unsigned(next_id - 1));
      std::string const value = "m" + std::to_string(random() % 50);
      if(kind == 4)
        removed.add(old_id);
      for(database_header_oracle_t* target : { &spot, &worker })
      {
        if(kind < 3)
          target->silent_set_header(next_id, value); // new ids need no slots
        else if(kind == 3)
          target->silent_add_header(old_id, value);
        else if(kind == 4)
          target->forget_removed(old_id);
        else if(kind < 7)
          save(*target);
        else if(kind == 7 && target == &worker)
        {
          in_flight = std::make_shared<atomic_saving::atomic_saving_t>(support + "/");
          target->save(*in_flight);
          atomic_saving::run_in_background(in_flight);
        }
        else if(kind == 7 && target == &spot)
          save(*target);
      }
      if(kind < 3)
        ++next_id;
      // Nothing else saves while the save queue writes (they share the
      // save's own files).
      if(in_flight)
        break;
    }
    // The first read: a walk, a clear (which reads the slots in first) or
    // an id's values.
    bool const recommitted = !in_flight && sizes() != read_from;
    int32_t const probe = 1 + int32_t(random() % unsigned(next_id - 1));
    switch(round % 3)
    {
    case 0:
      break;
    case 1:
      spot.clear_header(probe, header::without_callbacks);
      worker.clear_header(probe, header::without_callbacks);
      break;
    case 2:
      EXPECT_EQ(spot.exists_header(probe), worker.exists_header(probe)) << probe;
      break;
    }
    EXPECT_EQ(values_of(worker), values_of(spot));
    if(!in_flight)
      EXPECT_EQ(worker.obsolete_records(), spot.obsolete_records());
    EXPECT_FALSE(worker.reading_slots_in_background());
    size_t const took = worker.background_reads_taken() - taken_before;
    if(recommitted)
      EXPECT_EQ(took, 0u) << "records read before a commit were taken";
    else if(finished && !in_flight)
      EXPECT_EQ(took, 1u) << "a finished read of the committed records was not taken";
    taken += took;
    atomic_saving::wait_for_pending_saves();
    save(spot);
    save(worker);
    EXPECT_EQ(values_of(worker), values_of(spot));
    spot.set_removed_ids(nullptr);
    worker.set_removed_ids(nullptr);
  }
  EXPECT_GT(taken, 5u) << "the first reads hardly ever took the worker's slots";
}

TEST_F(StoredColumn, OnlyAnIndependentColumnUnusedOverTwoSavesFreesItsSlots)
{
  database_header_oracle_t& subject = column("subject");
  database_header_oracle_t& mapped = column("x-mapped");
  for(int32_t id = 1; id <= 50; ++id)
  {
    subject.silent_add_header(id, "s" + std::to_string(id));
    mapped.silent_add_header(id, "m" + std::to_string(id % 7));
  }
  EXPECT_EQ(mapped.get_unsorted_msg_ids_for_value("m3").size(), 7u); // builds its reverse map
  EXPECT_EQ(subject.get_value_for_msg_id(7), "s7");
  std::vector<std::string> const before = values_of(subject);

  // Read since the last save: kept; then one save without a read: kept.
  save(subject);
  save(mapped);
  EXPECT_TRUE(subject.loaded());
  subject.silent_set_header(51, "s51");
  mapped.silent_set_header(51, "m51");
  save(subject);
  save(mapped);
  EXPECT_TRUE(subject.loaded());
  // Two saves without a read: freed, unless something points into the slots.
  subject.silent_set_header(52, "s52");
  mapped.silent_set_header(52, "m52");
  {
    database::coalesce_t const scope(*store, "scope");
    save(subject); // a batch in progress may be walking them
  }
  EXPECT_TRUE(subject.loaded());
  subject.silent_set_header(53, "s53");
  save(subject);
  save(mapped);
  EXPECT_FALSE(subject.loaded());
  EXPECT_TRUE(mapped.loaded());
  EXPECT_TRUE(mapped.entries().size() > 50u);

  std::vector<std::string> expected = before;
  for(int32_t id = 51; id <= 53; ++id)
    expected.push_back(std::to_string(id) + ":s" + std::to_string(id));
  EXPECT_EQ(subject.get_value_for_msg_id(53), "s53");
  EXPECT_TRUE(subject.loaded());
  EXPECT_EQ(values_of(subject), expected);
}

TEST_F(StoredColumn, AppendsBeyondTheCommitAreCutOffAtTheNextStart)
{
  database_header_oracle_t& subject = column("subject");
  for(int32_t id = 1; id <= 10; ++id)
    subject.silent_add_header(id, "committed");
  save(subject);
  subject.silent_add_header(20, "appended only");
  subject.clear_header(1, header::without_callbacks);
  {
    // The writer appends to the data files, but the save never commits: a
    // crash.
    atomic_saving::atomic_saving_t lost(support + "/");
    subject.save(lost);
    lost.prepare();
  }
  EXPECT_EQ(file_content(headers("subject.offsets")).size(), 144u);

  ks::test::stderr_capture_t capture;
  auto next = reopen();
  std::vector<std::string> const values = values_of(*next->manager.oracle_for_persistent_header("subject"));
  EXPECT_THAT(capture.text(), HasSubstr("Warning: File is larger than expected (144 > 120). This is normal behavior after a recent crash"));
  ASSERT_EQ(values.size(), 10u);
  EXPECT_EQ(values.front(), "1:committed");
  EXPECT_EQ(file_content(headers("subject.offsets")).size(), 120u);
  EXPECT_EQ(file_content(headers("subject.cache")), "committed\n");
}

// The crash test: a child process saves and dies before each step of the
// commit; the next start must find exactly the old or exactly the new column.
int steps_seen = 0;
int die_at = 0;

void die_at_step(char const*, std::string const&)
{
  if(++steps_seen == die_at)
    ::_exit(3);
}

TEST_F(StoredColumn, ACrashAtAnyStepOfTheSaveLeavesTheOldOrTheNewColumn)
{
  database_header_oracle_t& subject = column("subject");
  for(int32_t id = 1; id <= 40; ++id)
    subject.silent_add_header(id, "v" + std::to_string(id % 7));
  save(subject);
  std::vector<std::string> const old_values = values_of(subject);

  // The new state clears most values, so the save compacts: renames, new
  // files and "_temp" removal all take part.
  for(int32_t id = 1; id <= 30; ++id)
    subject.clear_header(id, header::without_callbacks);
  subject.silent_add_header(41, "added");
  std::vector<std::string> const new_values = values_of(subject);
  store.reset();

  bool reached_new = false;
  for(int step = 1; step < 100 && !reached_new; ++step)
  {
    // Start from the committed old state each time.
    std::string const backup = support + "/backup";
    if(step == 1)
    {
      ASSERT_EQ(std::system(("cp -a '" + database + "' '" + backup + "'").c_str()), 0);
    }
    else
    {
      ASSERT_EQ(std::system(("rm -rf '" + database + "' && cp -a '" + backup + "' '" + database + "'").c_str()), 0);
    }

    pid_t const child = ::fork();
    ASSERT_NE(child, -1);
    if(child == 0)
    {
      ks::test::test_store_t crashing(database);
      database_header_oracle_t& column = *crashing.manager.oracle_for_persistent_header("subject");
      for(int32_t id = 1; id <= 30; ++id)
        column.clear_header(id, header::without_callbacks);
      column.silent_add_header(41, "added");
      steps_seen = 0;
      die_at = step;
      atomic_saving::detail::set_step_hook(&die_at_step);
      atomic_saving::atomic_saving_t saving(support + "/");
      column.save(saving);
      saving.commit();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    reached_new = WEXITSTATUS(status) == 0;

    atomic_saving::handle_markers(support + "/");
    auto next = std::make_unique<ks::test::test_store_t>(database);
    std::vector<std::string> const values = values_of(*next->manager.oracle_for_persistent_header("subject"));
    EXPECT_TRUE(values == old_values || values == new_values) << "step " << step;
    if(reached_new)
    {
      EXPECT_EQ(values, new_values);
    }
    EXPECT_FALSE(path_exists(headers("subject.cache_temp"))) << "step " << step;
  }
  EXPECT_TRUE(reached_new);
}

TEST_F(StoredColumn, CompactionRewritesLiveValuesOnlyWhenNoScopeIsOpen)
{
  database_header_oracle_t& subject = column("subject");
  for(int32_t id = 1; id <= 100; ++id)
    subject.silent_add_header(id, id % 2 ? "odd" : "even " + std::to_string(id));
  save(subject);
  // 21 cleared values and their clear records against 100 slots: 42 of 142
  // records are dead, 29.6 %.
  for(int32_t id = 1; id <= 21; ++id)
    subject.clear_header(id, header::without_callbacks);
  save(subject);
  EXPECT_EQ(records_of(headers("subject.offsets")).size(), 121u);

  // One more: 44 of 144, 30.6 %. With a scope open the save only appends.
  subject.clear_header(22, header::without_callbacks);
  {
    database::coalesce_t const scope(*store, "scope");
    save(subject);
  }
  EXPECT_EQ(records_of(headers("subject.offsets")).size(), 122u);
  save(subject);
  std::vector<record_t> const records = records_of(headers("subject.offsets"));
  ASSERT_EQ(records.size(), 78u);
  EXPECT_EQ(records.front(), (record_t{ 23, 0, 3 }));
  EXPECT_EQ(records[1], (record_t{ 24, 4, 11 }));
  EXPECT_EQ(subject.obsolete_records(), 0u);
  EXPECT_FALSE(path_exists(headers("subject.cache_temp")));
  EXPECT_FALSE(path_exists(headers("subject.offsets_temp")));
  std::vector<std::string> const kept = values_of(subject);
  EXPECT_EQ(kept.size(), 78u);
  EXPECT_EQ(kept.front(), "23:odd");

  auto next = reopen();
  EXPECT_EQ(values_of(*next->manager.oracle_for_persistent_header("subject")), kept);
}

TEST_F(StoredColumn, ManyCopiedBytesAreReplacedByTheFileAfterASave)
{
  database_header_oracle_t& body = column("#unquoted");
  std::string const big(1000, 'x');
  for(int32_t id = 1; id <= 1200; ++id)
    body.silent_add_header(id, big + std::to_string(id));
  EXPECT_GT(body.copied_bytes(), 1000000u);
  save(body);
  EXPECT_EQ(body.copied_bytes(), 0u);
  // Every slot now points into the mapped file.
  std::string const first = body.get_value_for_msg_id(1);
  EXPECT_EQ(first, big + "1");
  EXPECT_EQ(body.entries().size(), 1200u);
}

// Short values (UIDs, dates, flags) never add up to a megabyte, but each
// copy also holds an entry for its written text: past a count of copies they
// go as well, so a download's memory does not grow with the message count.
TEST_F(StoredColumn, ManyShortCopiedValuesAreReplacedByTheFileAfterASave)
{
  database_header_oracle_t& uids = column("#uid");
  int32_t id = 1;
  bool replaced = false;
  // Saved in batches as a download saves: the copies go once their count
  // passes the bound, well before their bytes would.
  for(int batch = 0; batch != 25 && !replaced; ++batch)
  {
    for(int i = 0; i != 1000; ++i, ++id)
      uids.silent_add_header(id, std::to_string(id));
    save(uids);
    replaced = uids.copied_bytes() == 0;
  }
  EXPECT_TRUE(replaced);
  EXPECT_LT(id, 25000);
  EXPECT_EQ(uids.copied_values(), 0u);
  EXPECT_EQ(uids.get_value_for_msg_id(1), "1");
  EXPECT_EQ(uids.get_value_for_msg_id(id - 1), std::to_string(id - 1));
  EXPECT_EQ(uids.entries().size(), size_t(id - 1));
  auto next = reopen();
  EXPECT_EQ(next->manager.oracle_for_persistent_header("#uid")->get_value_for_msg_id(id - 1), std::to_string(id - 1));
}

// In a large column a small share of copies can still be many megabytes:
// those go too, while a small amount of them stays until its share grows.
// A column that nothing derives from and without a reverse map reloads
// cheaply and lets them go past a megabyte; one with a reverse map (or
// derived columns, which a reload starts again) past four.
TEST_F(StoredColumn, CopiesBeyondAFewMegabytesAreReplacedWhateverTheirShare)
{
  struct step_t {
    int added;
    bool replaced;
  };
  struct case_t {
    char const* field;
    bool reverse_map;
    std::vector<step_t> steps;
  } const cases[] = {
    { "#unquoted", false, { { 90, false }, { 20, true } } },
    { "subject", true, { { 200, false }, { 250, true } } },
  };
  std::string const big(10000, 'x');
  for(case_t const& c : cases)
  {
    database_header_oracle_t& body = column(c.field);
    int32_t id = 1;
    auto add = [&](int count) {
      for(int i = 0; i != count; ++i, ++id)
        body.silent_add_header(id, big + std::to_string(id));
    };
    add(1400);
    save(body);
    ASSERT_EQ(body.copied_bytes(), 0u) << c.field;
    // A reload drops the reverse map: it is built again on its next use.
    if(c.reverse_map)
      body.setup_reverse_map();
    for(step_t const& step : c.steps)
    {
      uint64_t const copied = body.copied_bytes();
      add(step.added);
      EXPECT_LT(double(body.copied_bytes()) / double(body.strings_bytes()), 0.3) << c.field << " " << step.added;
      save(body);
      EXPECT_EQ(body.copied_bytes(), step.replaced ? 0u : copied + step.added * (big.size() + 4))
        << c.field << " " << step.added;
    }
    EXPECT_EQ(body.get_value_for_msg_id(1), big + "1") << c.field;
    EXPECT_EQ(body.get_value_for_msg_id(id - 1), big + std::to_string(id - 1)) << c.field;
    EXPECT_EQ(body.entries().size(), size_t(id - 1)) << c.field;
  }
}

// A compaction runs on the save queue while the column goes on changing:
// values added to new and to existing ids (one with a text the column holds
// already), clears, a replacement, a removal through the log, and a save
// queued behind it. Once its commit is back the column holds what a column
// compacted at once and changed the same way holds, in memory and on disk,
// for both kinds: a rewrite of a column with many dead records, and the
// reload of a column with a reverse map whose copies pass their bound.
TEST_F(StoredColumn, ACompactionOnTheWriterEndsAsOneDoneAtOnceWithTheChangesMadeMeanwhile)
{
  struct case_t {
    char const* kind;
    bool rewrite;
  } const cases[] = { { "rewrite", true }, { "reload", false } };
  header_files::detail::set_compaction_bounds(0, 2000);
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.kind);
    std::string const field = std::string("x-background-") + c.kind;
    std::string const reference_field = std::string("x-at-once-") + c.kind;
    removed_ids_t removed(database);

    // The same history for both columns; `save_now` saves the reference at
    // once and hands the other column's saves to the save queue.
    auto fill = [&](database_header_oracle_t& target) {
      for(int32_t id = 1; id <= 60; ++id)
      {
        target.silent_add_header(id, "v" + std::to_string(id % 9));
        if(id % 4 == 0)
          target.silent_add_header(id, "w" + std::to_string(id));
      }
    };
    auto make_due = [&](database_header_oracle_t& target) {
      if(c.rewrite)
      {
        for(int32_t id = 1; id <= 30; ++id)
          target.clear_header(id, header::without_callbacks);
      }
      else
      {
        target.setup_reverse_map();
        for(int32_t id = 61; id <= 120; ++id)
          target.silent_add_header(id, std::string(100, 'c') + std::to_string(id));
      }
      target.silent_add_header(33, "extra33");
    };
    auto meanwhile = [&](database_header_oracle_t& target) {
      target.silent_add_header(200, "new200");
      target.silent_add_header(40, "more40");
      target.silent_add_header(201, "v1");
      target.silent_clear_header(45);
      target.silent_set_header(50, "set50");
      target.set_removed_ids(&removed);
      target.forget_removed(55);
    };
    auto after_second_save = [&](database_header_oracle_t& target) {
      target.silent_add_header(202, "after");
      target.silent_clear_header(41);
      target.silent_add_header(44, "more44");
    };

    database_header_oracle_t& reference = column(reference_field);
    fill(reference);
    save(reference);
    make_due(reference);
    save(reference);
    EXPECT_FALSE(reference.compaction_in_flight());
    removed.add(55);
    meanwhile(reference);
    save(reference);
    after_second_save(reference);

    database_header_oracle_t& background = column(field);
    fill(background);
    save(background);
    make_due(background);
    // The writer waits at the compaction's start until the changes are made.
    std::mutex mutex;
    std::condition_variable wake;
    bool started = false;
    bool go_on = false;
    header_files::detail::set_compaction_hook([&](std::string const& name, char const* step) {
      if(name != field || std::string(step) != "started")
        return;
      std::unique_lock lock(mutex);
      started = true;
      wake.notify_all();
      wake.wait_for(lock, std::chrono::seconds(30), [&] { return go_on; });
    });
    auto first = std::make_shared<atomic_saving::atomic_saving_t>(support + "/");
    background.save(*first);
    EXPECT_TRUE(background.compaction_in_flight());
    atomic_saving::run_in_background(first);
    {
      std::unique_lock lock(mutex);
      EXPECT_TRUE(wake.wait_for(lock, std::chrono::seconds(30), [&] { return started; }));
    }
    meanwhile(background);
    auto second = std::make_shared<atomic_saving::atomic_saving_t>(support + "/");
    background.save(*second);
    atomic_saving::run_in_background(second);
    after_second_save(background);
    EXPECT_TRUE(background.compaction_in_flight());
    {
      std::lock_guard lock(mutex);
      go_on = true;
      wake.notify_all();
    }
    atomic_saving::wait_for_pending_saves();
    header_files::detail::set_compaction_hook(nullptr);

    EXPECT_FALSE(background.compaction_in_flight());
    EXPECT_EQ(background.saves_in_flight(), 0u);
    EXPECT_EQ(background.copied_bytes(), reference.copied_bytes());
    EXPECT_EQ(background.obsolete_records(), reference.obsolete_records());
    std::vector<std::string> const values = values_of(background);
    EXPECT_EQ(values, values_of(reference));
    EXPECT_THAT(values, testing::Contains("201:v1"));
    EXPECT_THAT(values, testing::Not(testing::Contains(testing::StartsWith("55:"))));
    EXPECT_FALSE(path_exists(headers(field + ".cache_temp")));
    EXPECT_FALSE(path_exists(headers(field + ".offsets_temp")));

    save(background);
    save(reference);
    EXPECT_EQ(file_content(headers(field + ".offsets")), file_content(headers(reference_field + ".offsets")));
    EXPECT_EQ(file_content(headers(field + ".cache")), file_content(headers(reference_field + ".cache")));
    background.set_removed_ids(nullptr);
    reference.set_removed_ids(nullptr);
    auto next = reopen();
    EXPECT_EQ(values_of(*next->manager.oracle_for_persistent_header(field)),
      values_of(*next->manager.oracle_for_persistent_header(reference_field)));
    store = std::move(next);
  }
}

// A compaction drops the reverse map, which the main thread builds again at
// its next use, so a due one waits for a save that finds none of the
// column's appends in flight; copies past the bound of kept copies do not
// wait, and the compaction is queued behind the appends.
TEST_F(StoredColumn, ADueCompactionWaitsForTheAppendsInFlightUnlessTheCopiesPassTheirBound)
{
  struct case_t {
    char const* kind;
    int32_t added; // values of about 100 bytes; the bound of copies is 2,000 bytes
    bool starts_behind_appends;
  } const cases[] = { { "due", 60, false }, { "past-kept-bound", 400, true } };
  header_files::detail::set_compaction_bounds(0, 2000);
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.kind);
    database_header_oracle_t& target = column(std::string("x-waits-") + c.kind);
    target.silent_add_header(1, "first");
    save(target);
    target.setup_reverse_map();

    // An append handed to the save queue and not yet written.
    target.silent_add_header(2, "in flight");
    auto first = std::make_shared<atomic_saving::atomic_saving_t>(support + "/");
    target.save(*first);
    ASSERT_EQ(target.saves_in_flight(), 1u);
    for(int32_t id = 3; id < 3 + c.added; ++id)
      target.silent_add_header(id, std::string(100, 'c') + std::to_string(id));
    auto second = std::make_shared<atomic_saving::atomic_saving_t>(support + "/");
    target.save(*second);
    EXPECT_EQ(target.compaction_in_flight(), c.starts_behind_appends);
    EXPECT_EQ(target.reverse_map_ready(), true);
    atomic_saving::run_in_background(first);
    atomic_saving::run_in_background(second);
    atomic_saving::wait_for_pending_saves();
    EXPECT_FALSE(target.compaction_in_flight());
    EXPECT_EQ(target.saves_in_flight(), 0u);

    // With nothing in flight the next save compacts: the copies go.
    EXPECT_EQ(target.copied_bytes() != 0, !c.starts_behind_appends);
    save(target);
    EXPECT_EQ(target.copied_bytes(), 0u);
    std::vector<std::string> const values = values_of(target);
    EXPECT_EQ(values.size(), size_t(2 + c.added));
    EXPECT_THAT(values, testing::Contains("2:in flight"));
  }
}

// The columns a download reads pass their bound of copies in the same save.
// One reads its records back at a time; the other keeps its copies until a
// later save, unless they pass the bound of kept copies, and every value
// reads as it was added throughout.
TEST_F(StoredColumn, OneColumnAtATimeReadsItsRecordsBackForItsCopies)
{
  struct case_t {
    char const* kind;
    int32_t added; // values of about 100 bytes; the bound of copies is 2,000 bytes, of kept ones 32,000
    bool both_at_once;
  } const cases[] = { { "due", 60, false }, { "past-kept-bound", 400, true } };
  header_files::detail::set_compaction_bounds(0, 2000);
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.kind);
    database_header_oracle_t& first = column(std::string("x-first-") + c.kind);
    database_header_oracle_t& second = column(std::string("x-second-") + c.kind);
    for(database_header_oracle_t* target : { &first, &second })
    {
      target->silent_add_header(1, "first");
      save(*target);
      // Read, as the download's look-ups read these columns: its slots are in.
      EXPECT_EQ(values_of(*target), std::vector<std::string>{ "1:first" });
      ASSERT_TRUE(target->loaded());
      for(int32_t id = 2; id < 2 + c.added; ++id)
        target->silent_add_header(id, std::string(100, 'c') + std::to_string(id));
    }
    auto saving = std::make_shared<atomic_saving::atomic_saving_t>(support + "/");
    first.save(*saving);
    second.save(*saving);
    EXPECT_TRUE(first.compaction_in_flight());
    EXPECT_EQ(second.compaction_in_flight(), c.both_at_once);
    atomic_saving::run_in_background(saving);
    atomic_saving::wait_for_pending_saves();
    EXPECT_EQ(first.copied_bytes(), 0u);
    EXPECT_EQ(second.copied_bytes() == 0, c.both_at_once);

    // With the other one's records taken the next save reads this one's.
    save(second);
    EXPECT_EQ(second.copied_bytes(), 0u);
    for(database_header_oracle_t* target : { &first, &second })
    {
      EXPECT_EQ(target->get_value_for_msg_id(1), "first");
      EXPECT_EQ(target->get_value_for_msg_id(1 + c.added), std::string(100, 'c') + std::to_string(1 + c.added));
      EXPECT_EQ(values_of(*target).size(), size_t(1 + c.added));
    }
  }
}

TEST_F(StoredColumn, InterruptedCompactionIsRolledBackAtStart)
{
  database_header_oracle_t& subject = column("subject");
  subject.silent_add_header(1, "kept");
  save(subject);
  store.reset();
  // A compaction renamed the old files away and wrote half a new one.
  std::rename(headers("subject.cache").c_str(), headers("subject.cache_temp").c_str());
  write_content(headers("subject.cache"), "partial");
  auto next = reopen();
  EXPECT_THAT(values_of(*next->manager.oracle_for_persistent_header("subject")), ElementsAre("1:kept"));
  EXPECT_FALSE(path_exists(headers("subject.cache_temp")));
}

TEST_F(StoredColumn, DamagedFilesAreStoreCorruption)
{
  database_header_oracle_t& subject = column("subject");
  subject.silent_add_header(1, "abc");
  save(subject);
  store.reset();

  // A record whose end lies on the committed size.
  std::string offsets = file_content(headers("subject.offsets"));
  uint32_t const last = 4;
  std::memcpy(&offsets[8], &last, 4);
  write_content(headers("subject.offsets"), offsets);
  auto const open_subject = [this](std::function<void(database_header_oracle_t&)> const& use) {
    ks::test::test_store_t broken(database);
    use(*broken.manager.oracle_for_persistent_header("subject"));
  };
  // Opening a column does not look at its records (a query may open a
  // column it never reads): its first use does, whichever use it is.
  EXPECT_EXIT({
    open_subject([](database_header_oracle_t&) { });
    std::_Exit(0);
  }, testing::ExitedWithCode(0), testing::_);
  struct use_t {
    char const* name;
    std::function<void(database_header_oracle_t&)> use;
  };
  std::vector<use_t> const uses = {
    { "a walk in place", [](database_header_oracle_t& c) { c.apply(id_set_t{ 1 }, [](body_header_string_t const&) { return false; }, 0); } },
    { "a value read", [](database_header_oracle_t& c) { c.get_value_for_msg_id(1); } },
    { "a clear", [](database_header_oracle_t& c) { c.silent_clear_header(1); } },
    { "the largest id", [](database_header_oracle_t& c) { c.largest_id_bound(); } },
  };
  for(use_t const& use : uses)
    EXPECT_DEATH(open_subject(use.use), HasSubstr("Database corruption error: Offsets file is corrupt at index 0")) << use.name;

  // Shorter than committed.
  write_content(headers("subject.offsets"), offsets.substr(0, 6));
  EXPECT_DEATH(open_subject([](database_header_oracle_t&) { }), HasSubstr("Database corruption error: Real size is smaller than expected size"));
}

// Writes a column's files as a completed save leaves them: its records, its
// strings file (none without `strings`) and the ".plist" committing both.
void write_column(std::string const& database, std::string const& field, std::vector<record_t> const& records,
  std::optional<std::string> const& strings, uint32_t strings_size)
{
  ::mkdir((database + "Headers").c_str(), 0700);
  std::string const stem = database + "Headers/" + header_files::encode_field_name(field);
  std::string offsets(records.size() * sizeof(record_t), '\0');
  std::memcpy(offsets.data(), records.data(), offsets.size());
  write_content(stem + ".offsets", offsets);
  std::remove((stem + ".cache").c_str());
  if(strings)
    write_content(stem + ".cache", *strings);
  std::remove((stem + ".values").c_str());
  write_content(stem + ".plist", "{ stringsFileSize = " + std::to_string(strings_size) + "; offsetsFileSize = "
    + std::to_string(offsets.size()) + "; }");
}

// What an earlier build left of a column whose every value died: the rewrite
// emptied its files, and the clear records queued meanwhile went into them,
// committed with a strings size of 0 beside an empty strings file (or none).
// Such a column holds no value, and every way of reading it says so: the
// check finds it sound, the next start reads it, and the first save once
// its slots are in rewrites it without the dead records.
TEST_F(StoredColumn, ClearRecordsCommittedWithoutStringsReadAsAColumnWithoutValues)
{
  struct use_t {
    char const* name;
    // What the use found, "" when it found no value.
    std::function<std::string(database_header_oracle_t&)> use;
  };
  auto const values = [](database_header_oracle_t& c, int32_t id) {
    auto const range = c.get_values_for_msg_id(id);
    return range.first == range.second ? std::string() : "values of " + std::to_string(id);
  };
  std::vector<use_t> const uses = {
    { "the largest id", [](database_header_oracle_t& c) { return c.largest_id_bound() <= 3 ? "" : std::string("above 3"); } },
    { "a value read", [&](database_header_oracle_t& c) { return values(c, 2) + values(c, 3); } },
    { "a clear", [](database_header_oracle_t& c) { return c.silent_clear_header(2) ? std::string("cleared") : ""; } },
    { "a sort", [](database_header_oracle_t& c) { return c.is_less_than(1, 2) || c.is_less_than(2, 1) ? std::string("ordered") : ""; } },
    { "a walk", [](database_header_oracle_t& c) {
        std::vector<std::string> const seen = ks::test::walk(c, id_set_t{ 1, 2, 3, 4 }, header::apply_missing);
        return seen == std::vector<std::string>{ "1:-", "2:-", "3:-", "4:-" } ? "" : testing::PrintToString(seen);
      } },
    { "a background read", [&](database_header_oracle_t& c) {
        c.read_slots_in_background();
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while(c.reading_slots_in_background() && !c.background_read_finished() && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return values(c, 1);
      } },
    { "an answer from the values file", [&](database_header_oracle_t& c) {
        std::vector<int32_t> passing;
        int32_t const ids[] = { 1, 2, 3 };
        c.ids_passing_from_values(ids, [](header_string_t const&) { return true; }, passing, {}, true);
        return (passing.empty() ? "" : "passing " + testing::PrintToString(passing)) + values(c, 1);
      } },
  };
  std::vector<record_t> const cleared = { { 1, 1, 0 }, { 2, 1, 0 }, { 3, 1, 0 } };
  store.reset();
  // A column of a field of its own, and one that keeps a values file.
  for(char const* field : { "x-gone", "#date-received" })
  {
    for(bool const strings_file : { true, false })
    {
      SCOPED_TRACE(std::string(field) + (strings_file ? ", empty strings file" : ", no strings file"));
      write_column(database, field, cleared, strings_file ? std::optional<std::string>("") : std::nullopt, 0);
      EXPECT_EQ(store_check::column_damage(database, field), std::nullopt);
      for(use_t const& use : uses)
      {
        EXPECT_EXIT({
          ks::test::test_store_t next(database);
          std::string const found = use.use(*next.manager.oracle_for_persistent_header(field));
          std::fprintf(stderr, "found: '%s'\n", found.c_str());
          std::_Exit(found.empty() ? 0 : 1);
        }, testing::ExitedWithCode(0), testing::_) << use.name;
      }
      if(HasFailure())
        return;

      // A save that writes no value (the one added was removed before it)
      // keeps the column as it is.
      {
        store = reopen();
        removed_ids_t removed(database);
        database_header_oracle_t& gone = column(field);
        gone.set_removed_ids(&removed);
        gone.silent_add_header(4, "removed");
        removed.add(4);
        gone.forget_removed(4);
        save(gone);
        atomic_saving::wait_for_pending_saves();
        EXPECT_THAT(records_of(headers(header_files::encode_field_name(field) + ".offsets")), testing::ContainerEq(cleared));
        gone.set_removed_ids(nullptr);
      }
      // Once read, the next save rewrites the column with its live values.
      store = reopen();
      database_header_oracle_t& gone = column(field);
      EXPECT_TRUE(values(gone, 2).empty());
      gone.silent_add_header(5, "new");
      save(gone);
      atomic_saving::wait_for_pending_saves();
      std::string const stem = header_files::encode_field_name(field);
      EXPECT_THAT(records_of(headers(stem + ".offsets")), ElementsAre(record_t{ 5, 0, 3 }));
      EXPECT_EQ(file_content(headers(stem + ".cache")), "new\n");
      EXPECT_FALSE(path_exists(headers(stem + ".offsets_temp")));
      EXPECT_FALSE(path_exists(headers(stem + ".cache_temp")));
      EXPECT_EQ(store_check::column_damage(database, field), std::nullopt);
      auto next = reopen();
      EXPECT_THAT(values_of(*next->manager.oracle_for_persistent_header(field)), ElementsAre("5:new"));
      next.reset();
    }
  }
}

// Without strings only clear records are sound: a value record there, or a
// strings file shorter than committed, is still damage, to the check and to
// every read.
TEST_F(StoredColumn, ValueRecordsWithoutTheirStringsAreStoreCorruption)
{
  struct case_t {
    char const* name;
    std::vector<record_t> records;
    std::optional<std::string> strings;
    uint32_t strings_size;
    char const* reported;
    char const* checked;
  };
  std::vector<case_t> const cases = {
    { "a value record, an empty strings file", { { 1, 1, 0 }, { 2, 0, 2 } }, "", 0, "Missing strings file",
      "impossible record at index 1" },
    { "a value record, no strings file", { { 2, 0, 2 }, { 1, 1, 0 } }, std::nullopt, 0, "Missing strings file",
      "impossible record at index 0" },
    { "a cleared value record, no strings file", { { 2, 0, 2 }, { 2, 1, 0 } }, std::nullopt, 0, "Missing strings file",
      "impossible record at index 0" },
    { "a strings file shorter than committed", { { 1, 1, 0 }, { 2, 0, 2 } }, "ab", 3, "Real size is smaller than expected size",
      "shorter than committed" },
  };
  std::vector<std::pair<char const*, std::function<void(database_header_oracle_t&)>>> const uses = {
    { "the largest id", [](database_header_oracle_t& c) { c.largest_id_bound(); } },
    { "a value read", [](database_header_oracle_t& c) { c.get_values_for_msg_id(2); } },
    { "a walk", [](database_header_oracle_t& c) { ks::test::walk(c, id_set_t{ 1, 2, 3 }, header::apply_missing); } },
    { "a background read", [](database_header_oracle_t& c) {
        c.read_slots_in_background();
        c.get_values_for_msg_id(2);
      } },
  };
  store.reset();
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    write_column(database, "x-gone", c.records, c.strings, c.strings_size);
    EXPECT_THAT(store_check::column_damage(database, "x-gone").value_or("sound"), HasSubstr(c.checked));
    for(auto const& [name, use] : uses)
    {
      EXPECT_DEATH({
        ks::test::test_store_t next(database);
        use(*next.manager.oracle_for_persistent_header("x-gone"));
      }, HasSubstr(std::string("Database corruption error: ") + c.reported)) << name;
    }
  }
}

TEST_F(StoredColumn, TransientColumnsStayInMemoryAndOddNamesStayInHeaders)
{
  database_header_oracle_t& thread = column("##thread-id");
  thread.silent_add_header(1, "7");
  save(thread);
  EXPECT_FALSE(path_exists(headers("##thread-id.plist")));
  EXPECT_FALSE(path_exists(headers("##thread-id.cache")));

  // Names from received mail: nothing may leave "Headers/" or hide there.
  std::vector<std::string> const names = { "a/b", "../../escape", ".hidden", "..", "x\ny\x01", std::string(400, 'l'), "" };
  for(std::string const& name : names)
  {
    database_header_oracle_t& odd = column(name);
    odd.silent_add_header(1, "value of " + name);
    save(odd);
    EXPECT_EQ(odd.plist_path().rfind(headers(""), 0), 0u);
    EXPECT_EQ(odd.plist_path().find('/', headers("").size()), std::string::npos) << odd.plist_path();
    EXPECT_NE(odd.plist_path()[headers("").size()], '.');
  }
  EXPECT_FALSE(path_exists(database + "../escape.plist"));

  auto next = reopen();
  std::set<std::string> const& known = next->manager.all_header_names(database);
  for(std::string const& name : names)
  {
    EXPECT_TRUE(known.count(name)) << name;
    EXPECT_EQ(next->manager.oracle_for_persistent_header(name)->get_value_for_msg_id(1), "value of " + name);
  }
}

TEST_F(StoredColumn, SlotBytesStayPutWhileTheColumnGrows)
{
  database_header_oracle_t& flags = column("#flags");
  flags.silent_add_header(1, "a");
  char const* const first = flags.entries().front().buf;
  for(int32_t id = 2; id < 20000; ++id)
    flags.silent_add_header(id, std::to_string(id));
  EXPECT_EQ(flags.entries().front().buf, first);
  EXPECT_EQ(flags.get_value_for_msg_id(1), "a");
  EXPECT_EQ(flags.get_value_for_msg_id(19999), "19999");
}

TEST_F(StoredColumn, TheStringsFileNeverPassesItsLimit)
{
  // Limits lowered to bytes so the test can reach them; the real ones are
  // 4 GiB for the strings and 4 GiB - 12 for the offsets.
  header_files::detail::set_file_limits(40, 0);
  database_header_oracle_t& subject = column("subject");
  subject.silent_add_header(1, "0123456789"); // 11 bytes
  subject.silent_add_header(2, "abcdefghij");
  save(subject);

  // 22 + 11 + 11 > 40: the save compacts first (the old texts are live, so
  // that frees nothing) and refuses the newest value that does not fit.
  subject.silent_add_header(3, "ABCDEFGHIJ");
  subject.silent_add_header(4, "klmnopqrst");
  ks::test::stderr_capture_t capture;
  save(subject);
  EXPECT_THAT(capture.text(), HasSubstr("Error: The column 'subject' would pass its 4 GiB limit; a value of id 4 (10 bytes) is not stored"));
  EXPECT_THAT(values_of(subject), ElementsAre("1:0123456789", "2:abcdefghij", "3:ABCDEFGHIJ"));
  EXPECT_LE(file_content(headers("subject.cache")).size(), 40u);

  // Clearing makes room again: the compaction drops the dead texts.
  subject.clear_header(1, header::without_callbacks);
  subject.clear_header(2, header::without_callbacks);
  subject.silent_add_header(5, "0123456789");
  subject.silent_add_header(6, "second new");
  save(subject);
  std::vector<std::string> const kept = values_of(subject);
  EXPECT_THAT(kept, ElementsAre("3:ABCDEFGHIJ", "5:0123456789", "6:second new"));
  auto next = reopen();
  EXPECT_EQ(values_of(*next->manager.oracle_for_persistent_header("subject")), kept);
}

// A write the disk refuses is asked about before anything of the save is
// committed, with the files cut back to the committed column meanwhile; a
// try while the disk stays full asks again, and the try once there is room
// writes the changes whole. The same for a compaction, whose old files are
// back in place while the user is asked.
TEST_F(StoredColumn, AFailedWriteIsAskedAboutAndWrittenWholeOnceThereIsRoom)
{
  std::string const filler(2000, 'f');
  for(int32_t id = 1; id <= 20; ++id)
    column("subject").silent_add_header(id, filler + std::to_string(id));
  save(column("subject"));

  struct case_t {
    char const* name;
    std::function<void(database_header_oracle_t&)> change;
    rlim_t limit;
  } const cases[] = {
    { "append", [](database_header_oracle_t& subject) { subject.silent_add_header(21, std::string(5000, 'n')); }, 0 },
    { "compaction",
      [](database_header_oracle_t& subject) {
        for(int32_t id = 1; id <= 15; ++id)
          subject.clear_header(id, header::without_callbacks);
      },
      4000 },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    database_header_oracle_t& subject = column("subject");
    std::string const strings = file_content(headers("subject.cache"));
    std::string const offsets = file_content(headers("subject.offsets"));
    c.change(subject);
    std::vector<std::string> const kept = values_of(subject);

    std::optional<file_size_limit_t> full(std::in_place, c.limit != 0 ? c.limit : strings.size() + 1000);
    int asked = 0;
    bool committed_while_asked = true;
    vez::alert::service_t const previous = vez::alert::set_service([&](vez::alert::request_t const& request) {
      ++asked;
      EXPECT_THAT(request.message, HasSubstr("Failed writing file (" + headers("subject.")));
      committed_while_asked = committed_while_asked && file_content(headers("subject.cache")) == strings
        && file_content(headers("subject.offsets")) == offsets && !path_exists(headers("subject.cache_temp"));
      if(asked == 2)
        full.reset();
      return vez::alert::first_button;
    });
    {
      ks::test::stderr_capture_t capture;
      save(subject);
    }
    vez::alert::set_service(previous);
    full.reset();

    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(committed_while_asked);
    EXPECT_FALSE(subject.changed);
    EXPECT_EQ(subject.unsaved_change_count(), 0u);
    EXPECT_EQ(values_of(subject), kept);
    store = reopen();
    EXPECT_EQ(values_of(column("subject")), kept);
  }
  EXPECT_FALSE(path_exists(headers("subject.cache_temp")));
  EXPECT_EQ(values_of(column("subject")).size(), 6u);
}

// A column whose texts never repeat (ids, dates) stops looking each one up
// among those written before; one whose texts repeat keeps writing each text
// once. Either way every value reads back, and a column that stopped looks
// again after a while.
TEST_F(StoredColumn, TextsThatNeverRepeatAreWrittenWithoutLookingThemUp)
{
  auto const cache_size = [&](std::string const& field) { return file_content(headers(field + ".cache")).size(); };
  std::string const repeated = "<7@example.com>";
  database_header_oracle_t& ids = column("message-id");
  database_header_oracle_t& from = column("from");
  int32_t id = 1;
  for(; id <= 2500; ++id)
  {
    // The look-up that ends the first sample finds its text.
    ids.silent_add_header(id, "<" + std::to_string(id == 2000 ? 1 : id) + "@example.com>");
    from.silent_add_header(id, "sender" + std::to_string(id % 20) + "@example.com");
  }
  save(ids);
  save(from);
  size_t const ids_size = cache_size("message-id");
  size_t const from_size = cache_size("from");
  EXPECT_LT(from_size, 20u * 25u);

  for(int32_t repeat = 0; repeat != 10; ++repeat, ++id)
  {
    ids.silent_add_header(id, repeated);
    from.silent_add_header(id, "sender3@example.com");
  }
  save(ids);
  save(from);
  // Written anew each time in the first (correct, only longer); not at all
  // in the second, which found it.
  EXPECT_EQ(cache_size("message-id"), ids_size + 10 * (repeated.size() + 1));
  EXPECT_EQ(cache_size("from"), from_size);

  // Past enough texts written without looking, the look-ups start again.
  for(int32_t last = id + 50000; id != last; ++id)
    ids.silent_add_header(id, "<" + std::to_string(id) + "@example.com>");
  save(ids);
  size_t const later_size = cache_size("message-id");
  for(int32_t repeat = 0; repeat != 10; ++repeat, ++id)
    ids.silent_add_header(id, repeated + "again");
  save(ids);
  EXPECT_EQ(cache_size("message-id"), later_size + repeated.size() + 6);

  auto next = reopen();
  database_header_oracle_t& ids_again = *next->manager.oracle_for_persistent_header("message-id");
  EXPECT_EQ(ids_again.get_value_for_msg_id(7), repeated);
  EXPECT_EQ(ids_again.get_value_for_msg_id(2000), "<1@example.com>");
  EXPECT_EQ(ids_again.get_value_for_msg_id(2500), "<2500@example.com>");
  for(int32_t repeat = 2501; repeat != 2511; ++repeat)
    EXPECT_EQ(ids_again.get_value_for_msg_id(repeat), repeated) << repeat;
  EXPECT_EQ(ids_again.get_value_for_msg_id(id - 1), repeated + "again");
  EXPECT_EQ(next->manager.oracle_for_persistent_header("from")->get_value_for_msg_id(2505), "sender3@example.com");
}

TEST_F(StoredColumn, AStringsFileAtTheRealLimitIsCompactedNotWrapped)
{
  // A sparse strings file just short of 4 GiB whose only live text is at its end.
  ::mkdir((database + "Headers").c_str(), 0700);
  uint64_t const size = 0xFFFFFFFFull - 50;
  {
    std::FILE* strings = std::fopen(headers("subject.cache").c_str(), "w");
    ASSERT_NE(strings, nullptr);
    ASSERT_EQ(::ftruncate(::fileno(strings), off_t(size - 6)), 0);
    ASSERT_EQ(std::fseek(strings, long(size - 6), SEEK_SET), 0);
    std::fputs("hello\n", strings);
    std::fclose(strings);
  }
  record_t const record = { 1, uint32_t(size - 6), uint32_t(size - 1) };
  write_content(headers("subject.offsets"), std::string(reinterpret_cast<char const*>(&record), 12));
  write_content(headers("subject.plist"), "{ stringsFileSize = " + std::to_string(size) + "; offsetsFileSize = 12; }");
  store = reopen();

  database_header_oracle_t& subject = column("subject");
  EXPECT_THAT(values_of(subject), ElementsAre("1:hello"));
  subject.silent_add_header(2, std::string(100, 'v'));
  save(subject);
  EXPECT_EQ(file_content(headers("subject.cache")), "hello\n" + std::string(100, 'v') + "\n");
  EXPECT_THAT(records_of(headers("subject.offsets")), ElementsAre(record_t{ 1, 0, 5 }, record_t{ 2, 6, 106 }));
  std::vector<std::string> const kept = values_of(subject);
  auto next = reopen();
  EXPECT_EQ(values_of(*next->manager.oracle_for_persistent_header("subject")), kept);
}

// A walk over many ids of a column whose slots wait on disk reads the values
// in the mapped files; it must report what the slots read in report, for
// every option, and leave the slots on disk. Records a walk in place cannot
// follow (out of id order, clear records, unsaved changes) leave it to the
// slots.
TEST_F(StoredColumn, AWalkInPlaceReportsWhatTheSlotsReport)
{
  std::map<int32_t, std::vector<std::string>> const values = {
    { 1, { "Anna Schmidt <anna.schmidt@example.com>" } },
    { 2, { "" } },
    { 3, { "Zoë Müller", "a second value", "" } },
    { 4, { "ÀÉÎ UPPER and lower" } },
    { 5, { "two\nlines" } },
    { 7, { "same" } },
    { 8, { "same" } },
    { 9, { "日本語の件名" } },
    { 12, { "\xff\xfe not UTF-8" } },
  };
  auto fill = [&](database_header_oracle_t& target) {
    for(auto const& [id, texts] : values)
    {
      for(std::string const& text : texts)
        target.silent_add_header(id, text);
    }
    for(int32_t id = 20; id != 60; ++id)
      target.silent_add_header(id, "value " + std::to_string(id % 7));
  };
  fill(column("x-walk"));
  save(column("x-walk"));

  std::vector<int32_t> every_id;
  std::vector<int32_t> every_other_id;
  for(int32_t id = 0; id != 64; ++id)
  {
    every_id.push_back(id);
    if(id % 2 == 1)
      every_other_id.push_back(id);
  }
  id_set_t const all(every_id.begin(), every_id.end());
  id_set_t const odd(every_other_id.begin(), every_other_id.end());
  // Ids around the gap and past the last record.
  id_set_t const sparse{ 1, 3, 6, 13, 19, 57, 59, 60, 1000 };
  std::vector<walk_t> const walks = {
    { all, 0, false },
    { all, header::apply_missing, false },
    { all, header::apply_first_only, false },
    { all, header::apply_missing | header::apply_first_only, false },
    { odd, header::apply_missing, false },
    { sparse, header::apply_missing, false },
    { sparse, header::apply_stop_when_true, true },
    { all, header::apply_stop_when_true, false },
    { all, header::apply_other_set, false },
  };
  auto answers = [&](database_header_oracle_t& target) { return walk_answers(target, walks); };

  store = reopen();
  auto const in_place = answers(column("x-walk"));
  EXPECT_FALSE(column("x-walk").loaded()) << "the walks read the slots in";
  column("x-walk").entries();
  EXPECT_EQ(in_place, answers(column("x-walk")));
  EXPECT_EQ(in_place[0].first.front(), "1:'Anna Schmidt <anna.schmidt@example.com>'");
  EXPECT_EQ(in_place[6], walk_answer_t({ "1:'Anna Schmidt <anna.schmidt@example.com>'" }, true));

  // A removed id is dead in place too.
  {
    store = reopen();
    removed_ids_t removed(database);
    removed.add(3);
    removed.add(21);
    column("x-walk").set_removed_ids(&removed);
    auto const without = answers(column("x-walk"));
    EXPECT_FALSE(column("x-walk").loaded());
    column("x-walk").entries();
    EXPECT_EQ(without, answers(column("x-walk")));
    EXPECT_NE(without, in_place);
    column("x-walk").set_removed_ids(nullptr);
  }

  // Records a walk in place cannot follow, each in a column of its own with
  // the same values: the answers stay those of the slots.
  std::vector<std::pair<std::string, std::function<void(database_header_oracle_t&)>>> const disorders = {
    { "x-late-value", [](database_header_oracle_t& target) { target.silent_add_header(3, "late"); } },
    { "x-cleared", [](database_header_oracle_t& target) { target.clear_header(5, header::without_callbacks); } },
  };
  for(auto const& [name, disorder] : disorders)
  {
    fill(column(name));
    save(column(name));
    disorder(column(name));
    save(column(name));
  }
  store = reopen();
  // Unsaved: a value behind the last saved one.
  column("x-walk").silent_add_header(60, "unsaved");
  for(std::string const name : { "x-late-value", "x-cleared", "x-walk" })
  {
    auto const first = answers(column(name));
    EXPECT_TRUE(column(name).loaded()) << name;
    EXPECT_EQ(first, answers(column(name))) << name;
    EXPECT_NE(first, in_place) << name;
  }

  // A save appending in order after a walk in place is followed in place.
  save(column("x-walk"));
  store = reopen();
  answers(column("x-walk"));
  column("x-walk").silent_add_header(61, "appended");
  save(column("x-walk"));
  auto const appended = answers(column("x-walk"));
  EXPECT_FALSE(column("x-walk").loaded());
  EXPECT_EQ(appended[0].first.back(), "61:'appended'");
  column("x-walk").entries();
  EXPECT_EQ(appended, answers(column("x-walk")));
}

// Messages added since the last save, asked about while the columns' slots
// are on disk (a held query deciding whether a new message joins it): the
// answers come from the unsaved changes, the same as the slots give, and
// the column's slots stay on disk (a walk over a message's parts finds the
// parts through the relations, as any walk does).
TEST_F(StoredColumn, NewIdsAreAnsweredFromTheChangesAsTheSlotsWouldAnswer)
{
  database_header_oracle_t& parents = column("#parent-body-part");
  for(int32_t id = 1; id != 40; ++id)
  {
    column("x-new").silent_add_header(id, "stored " + std::to_string(id % 5));
    if(id % 3 == 0)
      parents.silent_add_header(id, std::to_string(id - 1));
  }
  save(column("x-new"));
  save(parents);
  store = reopen();
  removed_ids_t removed(database);
  column("x-new").set_removed_ids(&removed);

  // 50: one value; 51: two; 52: cleared and set again; 53: cleared;
  // 54: removed; 55: nothing; 56 a message with the parts 57 and 58 (58 a
  // part of 57), each with values of its own.
  database_header_oracle_t& target = column("x-new");
  target.silent_add_header(50, "fifty");
  target.silent_add_header(51, "b");
  target.silent_add_header(51, "c");
  // The clears a removal leaves among the changes (a clear of a value read
  // in would read the slots first).
  target.silent_add_header(52, "x");
  target.append_clear_records({ 52 });
  target.silent_add_header(52, "y");
  target.silent_add_header(53, "gone");
  target.append_clear_records({ 53 });
  target.silent_add_header(54, "removed");
  removed.add(54);
  target.forget_removed(54);
  target.silent_add_header(56, "message");
  target.silent_add_header(57, "part");
  target.silent_add_header(58, "inner");
  column("#parent-body-part").silent_add_header(57, "56");
  column("#parent-body-part").silent_add_header(58, "57");

  id_set_t const all{ 50, 51, 52, 53, 54, 55, 56 };
  std::vector<walk_t> const walks = {
    { all, 0, false },
    { all, header::apply_missing, false },
    { all, header::apply_first_only, false },
    { all, header::apply_missing | header::apply_first_only, false },
    { { 51 }, header::apply_stop_when_true, true },
    { { 53, 55 }, header::apply_stop_when_true, true },
    { { 56 }, header::apply_all_body_parts, false },
    { { 56 }, header::apply_all_body_parts | header::apply_missing, false },
    { { 55, 56 }, header::apply_all_body_parts | header::apply_stop_when_true, true },
  };
  auto answers = [&] { return walk_answers(target, walks); };
  auto const exists = [&] {
    std::vector<bool> out;
    for(int32_t id : all)
      out.push_back(target.exists_header(id));
    return out;
  };

  auto const from_changes = answers();
  auto const existing = exists();
  EXPECT_FALSE(target.loaded()) << "the walks read the slots in";
  EXPECT_EQ(from_changes[0], walk_answer_t({ "50:'fifty'", "51:'b'", "51:'c'", "52:'y'", "56:'message'" }, false));
  EXPECT_EQ(from_changes[6], walk_answer_t({ "56:'message'", "56:'part'", "56:'inner'" }, false));
  EXPECT_EQ(existing, (std::vector<bool>{ true, true, true, false, false, false, true }));

  target.entries();
  EXPECT_EQ(from_changes, answers());
  EXPECT_EQ(existing, exists());
  column("x-new").set_removed_ids(nullptr);
}

TEST_F(StoredColumn, ValuesAndOrdering)
{
  database_header_oracle_t& subject = column("subject");
  subject.silent_add_header(1, "b");
  subject.silent_add_header(2, "a");
  subject.silent_add_header(2, "z");
  EXPECT_TRUE(subject.is_less_than(2, 1));
  EXPECT_FALSE(subject.is_less_than(1, 2));
  EXPECT_TRUE(subject.is_less_than(5, 1)); // no value first
  EXPECT_FALSE(subject.is_less_than(5, 6));
  EXPECT_FALSE(subject.is_less_than(6, 5));

  subject.silent_set_header(2, "only");
  EXPECT_EQ(subject.get_values_for_msg_id(2).second - subject.get_values_for_msg_id(2).first, 1);
  EXPECT_DEATH(subject.silent_set_header(-1, "x"), HasSubstr("Fatal: NEVER use negative body part ids in the database"));
  // Truncating is a change of many messages: only inside a scope.
  EXPECT_DEATH(subject.truncate(), testing::_);
  {
    database::coalesce_t const scope(*store, "truncate");
    subject.truncate();
  }
  EXPECT_TRUE(values_of(subject).empty());
}

TEST_F(StoredColumn, ChangesAreReportedToTheStoreOncePerSave)
{
  int reports = 0;
  store->manager.set_changes_callback_info({ [&](changes_t*, void*) { ++reports; }, nullptr });
  database_header_oracle_t& subject = column("subject");
  subject.silent_add_header(1, "a");
  subject.silent_add_header(2, "b");
  EXPECT_EQ(reports, 1);
  save(subject);
  EXPECT_FALSE(subject.changed);
  // A clear without observers still has to reach the disk.
  EXPECT_TRUE(subject.silent_clear_header(1));
  EXPECT_EQ(reports, 2);
  EXPECT_FALSE(subject.silent_clear_header(1));

  // Columns opened before the store gave its callback get it too; one
  // changed already reports at once.
  auto next = reopen();
  next->manager.oracle_for_persistent_header("from")->silent_add_header(1, "x");
  int late_reports = 0;
  next->manager.set_changes_callback_info({ [&](changes_t* changed, void*) {
    ++late_reports;
    EXPECT_EQ(changed->name, "oracle: from");
  }, nullptr });
  EXPECT_EQ(late_reports, 1);
}

} // namespace

namespace {

TEST(ColumnSizes, SizesPast2GiBSurviveThePropertyList)
{
  // Sizes are committed as 32-bit numbers used as unsigned.
  ks::test::temp_home_t const home;
  std::string const file = home.path() + "/sizes.plist";
  for(uint32_t size : { 0u, 12u, 0x7FFFFFFFu, 0x80000000u, 3000000000u, 0xFFFFFFF4u })
  {
    plist::dictionary_t sizes;
    plist::insert_integer(sizes, "stringsFileSize", size);
    ks::test::write_content(file, plist::to_s(sizes));
    EXPECT_EQ(plist::get_integer(plist::load(file), "stringsFileSize", 1), size) << size;
  }
}

} // namespace

// The same over mixed changes of a few new ids (values added, clears among
// the changes, removals, values after a removal) and walks of random ids
// and options: the answers without the slots are those of the slots.
TEST_F(StoredColumn, NewIdsFromTheChangesAgreeWithTheSlotsOverMixedChanges)
{
  std::mt19937 random(7);
  for(int round = 0; round != 100; ++round)
  {
    std::string const name = "x-mixed" + std::to_string(round);
    for(int32_t id = 1; id != 30; ++id)
      column(name).silent_add_header(id, "stored " + std::to_string(id % 4));
    save(column(name));
    store = reopen();
    removed_ids_t removed(database);
    database_header_oracle_t& target = column(name);
    target.set_removed_ids(&removed);
    for(uint32_t step = 0, steps = random() % 40; step != steps; ++step)
    {
      int32_t const id = 30 + int32_t(random() % 8);
      switch(random() % 4)
      {
        case 0:
        case 1:
          target.silent_add_header(id, "new " + std::to_string(random() % 3));
          break;
        case 2:
          target.append_clear_records({ id });
          break;
        default:
          if(!removed.contains(id))
          {
            removed.add(id);
            target.forget_removed(id);
          }
      }
    }
    std::vector<walk_t> walks;
    for(int walk = 0; walk != 6; ++walk)
    {
      std::vector<int32_t> ids = { 30 + int32_t(random() % 8) };
      for(int32_t id = 30; id != 38; ++id)
      {
        if(random() % 2)
          ids.push_back(id);
      }
      walks.push_back({ id_set_t(ids.begin(), ids.end()), header::apply_options_t(random() % 8), random() % 2 == 0 });
    }
    auto const from_changes = walk_answers(target, walks);
    ASSERT_FALSE(target.loaded()) << round;
    target.entries();
    EXPECT_EQ(from_changes, walk_answers(target, walks)) << round;
    target.set_removed_ids(nullptr);
  }
}
