// A column's saves and compactions run on the writer while the main thread
// goes on changing and reading the column. Whatever step the writer is held
// at, every read on the main thread (a value, a walk, a sort, an answer from
// the values file) finds what the changes so far make, no read takes the
// column for damaged, the files on disk are sound whenever no save is in
// flight, and the next start reads the last state saved.
#include "store_fixture.h"

#include <store/removed_ids.h>
#include <store/store_check.h>

#include <foundation/atomic_saving.h>
#include <platform/main_loop.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace ks::test {
namespace {

using namespace std::chrono_literals;

// Holds the writer at one step of one of a column's jobs (counted in the
// order the column hands them over) until released: "append" before a job
// writes anything, then a compaction's "started", "aside", "written" and
// "prepared". At most 30 s each, so that a broken test cannot hang.
class writer_steps_t {
public:
  explicit writer_steps_t(std::string field)
  {
    // The hooks are set while no save is in flight.
    atomic_saving::wait_for_pending_saves();
    header_files::detail::set_append_hook([this, field](std::string const& name) {
      if(name == field)
        arrive("append");
    });
    header_files::detail::set_compaction_hook([this, field](std::string const& name, char const* step) {
      if(name == field)
        arrive(step);
    });
  }
  ~writer_steps_t()
  {
    release();
    atomic_saving::wait_for_pending_saves();
    header_files::detail::set_append_hook({});
    header_files::detail::set_compaction_hook({});
  }

  // The next wait_held waits for this step of this job.
  void hold(size_t job, std::string step)
  {
    std::lock_guard lock(_mutex);
    _job = job;
    _step = std::move(step);
    _held = false;
    ++_holds;
  }
  // True once the writer holds there; false when the job went past its
  // last step without meeting it (a reload has no "aside").
  bool wait_held()
  {
    std::unique_lock lock(_mutex);
    bool const ended = _changed.wait_for(lock, 30s, [&] {
      return _held || _started > _job + 1 || (_started == _job + 1 && _last_step == "prepared");
    });
    EXPECT_TRUE(ended) << "the writer never came to job " << _job << " " << _step << " (it is at job " << _started
                       << " " << _last_step << ")";
    return _held;
  }
  void release()
  {
    {
      std::lock_guard lock(_mutex);
      _released = _holds;
      _job = SIZE_MAX;
    }
    _changed.notify_all();
  }

private:
  void arrive(std::string const& step)
  {
    std::unique_lock lock(_mutex);
    if(step == "append")
      ++_started;
    _last_step = step;
    if(_started == _job + 1 && step == _step && _released != _holds)
    {
      // Until this hold is released, whatever holds the main thread sets
      // up meanwhile.
      size_t const mine = _holds;
      _held = true;
      _changed.notify_all();
      _changed.wait_for(lock, 30s, [&] { return _released >= mine; });
    }
    _changed.notify_all();
  }

  std::mutex _mutex;
  std::condition_variable _changed;
  size_t _started = 0; // the writer's count of the column's jobs
  std::string _last_step;
  size_t _job = SIZE_MAX;
  std::string _step;
  bool _held = false;
  // Holds set up, and released.
  size_t _holds = 0;
  size_t _released = 0;
};

// The values each id holds, as the changes so far make them.
using model_t = std::map<int32_t, std::vector<std::string>>;

std::vector<std::string> values_of(database_header_oracle_t& column, int32_t id)
{
  std::vector<std::string> values;
  auto const [first, last] = column.get_values_for_msg_id(id);
  for(auto it = first; it != last; ++it)
    values.push_back(it->to_string());
  return values;
}

std::vector<std::string> held(model_t const& model, int32_t id)
{
  auto const found = model.find(id);
  return found == model.end() ? std::vector<std::string>() : found->second;
}

// One column driven through one history: changes, reads of every kind,
// saves handed to the writer and held at one of its steps while the main
// thread goes on.
class history_t {
public:
  history_t(std::string support, std::string database, std::string field, uint32_t seed)
    : _support(std::move(support))
    , _database(std::move(database))
    , _field(std::move(field))
    , _random(seed)
    , _removed(std::make_unique<removed_ids_t>(_database))
    , _store(std::make_unique<test_store_t>(_database))
    , _steps(_field)
  {
    wire();
  }

  database_header_oracle_t& column() { return *_store->manager.oracle_for_persistent_header(_field); }

  // One random step; false once the history found a fault (reported).
  // Quiet stretches change and save without reading, so that the column
  // lets its slots go and the reads after them find the slots on disk.
  bool step()
  {
    if(_phase_left == 0)
    {
      _quiet = pick(2) == 0;
      _phase_left = 10 + pick(40);
    }
    --_phase_left;
    if(_quiet)
    {
      unsigned const choice = pick(10);
      if(choice < 4)
        add(id(), text());
      else if(choice < 5)
        set(id(), text());
      else if(choice < 9)
        return save(pick(2) == 0);
      else
        return settle();
      return true;
    }
    if(!column().loaded())
    {
      note("slots on disk");
      // The values file answers only with no save in flight.
      if(pick(2) == 0)
      {
        if(pick(2) == 0)
          atomic_saving::wait_for_pending_saves();
        return cold_read();
      }
    }
    unsigned const choice = pick(100);
    if(choice < 22)
      add(id(), text());
    else if(choice < 28)
      set(id(), text());
    else if(choice < 36)
      clear(id());
    else if(choice < 38)
      remove(id());
    else if(choice < 40)
      clear_all();
    else if(choice < 42)
      begin_fold();
    else if(choice < 52)
      return read_value(id());
    else if(choice < 60)
      return walk();
    else if(choice < 64)
      return sort(id(), id());
    else if(choice < 70)
      return answer();
    else if(choice < 72)
      column().read_slots_in_background();
    else if(choice < 74)
      return bound();
    else if(choice < 90)
      return save(pick(3) != 0);
    else if(choice < 92)
      return settle();
    else if(choice < 94)
      return go_cold();
    else
      vez::dispatch::main_loop::pump_until([] { return false; }, std::chrono::milliseconds(pick(3)));
    return true;
  }

  // Every change saved and committed, the files checked.
  bool settle()
  {
    note("settle");
    _steps.release();
    for(int round = 0; round != 4; ++round)
    {
      atomic_saving::wait_for_pending_saves();
      if(!column().changed && !_log_changed && !_removed->folding())
        break;
      if(!save(false))
        return false;
    }
    atomic_saving::wait_for_pending_saves();
    if(std::optional<std::string> const damage = store_check::column_damage(_database, _field))
      return fail("the files are damaged: " + *damage);
    return true;
  }

  // Saves without a read until the column lets its slots go, then a read
  // of the files (or of slots read on a worker) with no save in flight.
  bool go_cold()
  {
    note("going cold");
    for(int round = 0; round != 4 && column().loaded(); ++round)
    {
      // To the largest id: records that a rewrite left in id order stay so,
      // and a walk may read them in place.
      add(top_id, text());
      if(!settle())
        return false;
    }
    return cold_read();
  }

  // A read of the files while the slots wait there: an answer from the
  // values file, a walk (in place when the records allow it), or slots read
  // on a worker meanwhile and taken over by a value read.
  bool cold_read()
  {
    switch(pick(3))
    {
      case 0: return answer();
      case 1: return walk();
    }
    note("read in the background");
    column().read_slots_in_background();
    vez::dispatch::main_loop::pump_until(
      [&] { return !column().reading_slots_in_background() || column().background_read_finished(); }, 1s);
    return read_value(id());
  }

  // The next start: every value as saved.
  bool reopen_and_compare()
  {
    if(!settle())
      return false;
    column().set_removed_ids(nullptr);
    _store.reset();
    _removed = std::make_unique<removed_ids_t>(_database);
    _store = std::make_unique<test_store_t>(_database);
    wire();
    note("reopened");
    for(int32_t id = 1; id <= top_id; ++id)
    {
      if(!read_value(id))
        return false;
    }
    return walk();
  }

  static constexpr int32_t top_id = 24;

private:
  void wire()
  {
    column().set_removed_ids(_removed.get());
    // As the store does: a value for a removed id clears it in every column
    // first.
    _removed->revived = [this](int32_t id) { column().append_clear_records({ id }); };
    _removed->changed = [this] { _log_changed = true; };
  }

  unsigned pick(unsigned count) { return unsigned(_random() % count); }
  int32_t id() { return int32_t(1 + pick(top_id)); }
  std::string text()
  {
    // Repeated short texts, an empty one, and long ones whose copies soon
    // pass the bound of copied bytes.
    static char const* const shorts[] = { "apple", "avocado", "banana", "", "cherry", "apricot", "B" };
    if(pick(5) == 0)
      return std::string(40 + pick(80), char('a' + pick(3))) + std::to_string(pick(1000));
    return shorts[pick(std::size(shorts))];
  }

  void note(std::string const& what)
  {
    _log += what;
    _log += '\n';
  }
  bool fail(std::string const& what)
  {
    ADD_FAILURE() << what << "\nhistory:\n" << _log;
    return false;
  }

  void add(int32_t id, std::string const& value)
  {
    note("add " + std::to_string(id) + " '" + value.substr(0, 12) + "'");
    column().silent_add_header(id, value);
    _model[id].push_back(value);
  }
  void set(int32_t id, std::string const& value)
  {
    note("set " + std::to_string(id) + " '" + value.substr(0, 12) + "'");
    column().silent_set_header(id, value);
    _model[id] = { value };
  }
  void clear(int32_t id)
  {
    note("clear " + std::to_string(id));
    column().silent_clear_header(id);
    _model.erase(id);
  }
  // Every value goes (the column's next save rewrites it empty).
  void clear_all()
  {
    note("clear all");
    for(int32_t id = 1; id <= top_id; ++id)
      column().silent_clear_header(id);
    _model.clear();
  }
  void remove(int32_t id)
  {
    note("remove " + std::to_string(id));
    _removed->add(id);
    column().forget_removed(id);
    _model.erase(id);
  }
  void begin_fold()
  {
    if(_removed->empty() || _removed->folding())
      return;
    note("fold");
    column().append_clear_records(_removed->begin_fold());
  }
  // What the store does before each save: a fold ends once its clear
  // records are committed.
  void end_fold()
  {
    if(!_removed->folding() || column().clear_records_pending())
      return;
    note("fold ends");
    _removed->finish_fold();
    column().reclaim_dead_records();
  }

  bool read_value(int32_t id)
  {
    std::vector<std::string> const found = values_of(column(), id);
    if(found != held(_model, id))
      return fail("id " + std::to_string(id) + " holds " + std::to_string(found.size()) + " values, not "
        + std::to_string(held(_model, id).size()));
    return true;
  }

  bool walk()
  {
    static header::apply_options_t const options[] = { 0, header::apply_missing, header::apply_first_only,
      header::apply_missing | header::apply_first_only };
    header::apply_options_t const option = options[pick(std::size(options))];
    note("walk " + std::to_string(option));
    id_set_t ids;
    for(int32_t id = 1; id <= top_id; ++id)
      ids.insert(id);
    std::vector<std::string> expected;
    for(int32_t id = 1; id <= top_id; ++id)
    {
      std::vector<std::string> const values = held(_model, id);
      if(values.empty() && (option & header::apply_missing))
        expected.push_back(std::to_string(id) + ":-");
      for(size_t at = 0; at != values.size() && !(at == 1 && (option & header::apply_first_only)); ++at)
        expected.push_back(std::to_string(id) + ":" + values[at]);
    }
    std::vector<std::string> const seen = ks::test::walk(column(), ids, option);
    if(seen != expected)
      return fail("the walk (" + std::to_string(option) + ") reported " + std::to_string(seen.size()) + " values, not "
        + std::to_string(expected.size()));
    return true;
  }

  bool bound()
  {
    int32_t const largest = _model.empty() ? 0 : _model.rbegin()->first;
    if(column().largest_id_bound() < largest)
      return fail("the largest id bound is below " + std::to_string(largest));
    return true;
  }

  bool sort(int32_t a, int32_t b)
  {
    note("sort " + std::to_string(a) + " " + std::to_string(b));
    std::vector<std::string> const first = held(_model, a);
    std::vector<std::string> const second = held(_model, b);
    bool const expected = !second.empty()
      && (first.empty()
        || hstrcmp(header_string_t(first[0].data(), uint32_t(first[0].size())),
             header_string_t(second[0].data(), uint32_t(second[0].size())))
          < 0);
    if(column().is_less_than(a, b) != expected)
      return fail("the order of " + std::to_string(a) + " and " + std::to_string(b) + " is wrong");
    return true;
  }

  bool answer()
  {
    std::vector<int32_t> ids;
    for(int32_t id = 1; id <= top_id; ++id)
      ids.push_back(id);
    auto const passes = [](header_string_t const& value) { return value.len != 0 && value.buf[0] == 'a'; };
    std::vector<int32_t> passing;
    if(!column().ids_passing_from_values(ids, passes, passing, {}, true))
      return true;
    note("answered from the values file");
    std::vector<int32_t> expected;
    for(auto const& [id, values] : _model)
    {
      if(std::any_of(values.begin(), values.end(), [](std::string const& value) { return !value.empty() && value[0] == 'a'; }))
        expected.push_back(id);
    }
    if(passing != expected)
      return fail("the values file answered " + std::to_string(passing.size()) + " ids, not " + std::to_string(expected.size()));
    return true;
  }

  // A save as the store's cycle makes it, handed to the writer; `hold`
  // holds the writer at one of the job's steps for a few changes and reads
  // (a save `behind` a held one is not held).
  bool save(bool hold, bool behind = false)
  {
    end_fold();
    database_header_oracle_t& target = column();
    auto saving = std::make_shared<atomic_saving::atomic_saving_t>(_support);
    _log_changed = false;
    _removed->save(*saving);
    if(!target.changed)
    {
      if(!saving->empty())
        atomic_saving::run_in_background(saving);
      return true;
    }
    bool const was_compacting = target.compaction_in_flight();
    size_t const in_flight = target.saves_in_flight();
    target.changed = false;
    target.save(*saving);
    bool const compaction = !was_compacting && target.compaction_in_flight();
    note(std::string("save ") + (compaction ? "(compaction)" : "(append)") + " job " + std::to_string(_jobs));
    if(target.saves_in_flight() != in_flight + 1)
      return fail("the save handed no job to the writer");
    static char const* const compaction_steps[] = { "append", "started", "aside", "written", "prepared" };
    std::string const step = compaction ? compaction_steps[pick(std::size(compaction_steps))] : "append";
    // Compactions are rarer than appends: each one is held.
    hold = !behind && (hold || compaction);
    if(hold)
      _steps.hold(_jobs, step);
    ++_jobs;
    atomic_saving::run_in_background(saving);
    if(!hold || !_steps.wait_held())
      return true;
    note("held at " + step + (column().loaded() ? "" : ", slots on disk"));
    for(unsigned meanwhile = 1 + pick(6); meanwhile != 0; --meanwhile)
    {
      // A save from here queues behind the held one.
      unsigned const choice = pick(12);
      bool ok = true;
      if(choice >= 10)
        ok = save(false, true);
      else if(choice < 2)
        add(id(), text());
      else if(choice < 3)
        clear(id());
      else if(choice < 4)
        remove(id());
      else if(choice < 5)
        begin_fold();
      else if(choice < 7)
        ok = read_value(id());
      else if(choice < 8)
        ok = walk();
      else if(choice < 9)
        ok = sort(id(), id());
      else
        ok = answer();
      if(!ok)
        return false;
    }
    note("released");
    _steps.release();
    return true;
  }

  std::string _support;
  std::string _database;
  std::string _field;
  std::mt19937 _random;
  std::unique_ptr<removed_ids_t> _removed;
  std::unique_ptr<test_store_t> _store;
  writer_steps_t _steps;
  model_t _model;
  size_t _jobs = 0;
  bool _log_changed = false;
  unsigned _phase_left = 0;
  bool _quiet = false;
  std::string _log;
};

class ColumnSaveInterleaving : public store_test_t {
protected:
  void SetUp() override
  {
    store_test_t::SetUp();
    // Compactions of both kinds after a few changes, and the values file
    // written again often.
    header_files::detail::set_compaction_bounds(0, 300, 600);
    header_files::detail::set_values_rewrite_floor(4);
  }
  void TearDown() override
  {
    header_files::detail::set_compaction_bounds(0, 0);
    header_files::detail::set_values_rewrite_floor(0);
    store_test_t::TearDown();
  }

  // A support folder of its own for each history, with its store folder.
  std::string fresh_support(std::string const& name)
  {
    std::string const folder = support + "/" + name + "/";
    ::mkdir(folder.c_str(), 0700);
    ::mkdir((folder + "Database.noindex/").c_str(), 0700);
    return folder;
  }
};

// Random histories (the seed is printed; KS_INTERLEAVING_SEED runs one
// again), over a column the values file covers and one it does not. A read
// that takes the column for damaged ends the process, the seed above it.
TEST_F(ColumnSaveInterleaving, ReadsWhileTheWriterIsHeldAtAnyStepFindTheChangesAndNoDamage)
{
  char const* const fixed = std::getenv("KS_INTERLEAVING_SEED");
  uint32_t const first_seed = fixed ? uint32_t(std::strtoul(fixed, nullptr, 10)) : uint32_t(std::random_device()());
  int const histories = fixed ? 1 : 16;
  auto const deadline = std::chrono::steady_clock::now() + 30s;
  std::fprintf(stderr, "Note: first seed %u\n", first_seed);
  for(int history = 0; history != histories && std::chrono::steady_clock::now() < deadline; ++history)
  {
    uint32_t const seed = first_seed + uint32_t(history);
    for(char const* field : { "#source", "x-notes" })
    {
      std::fprintf(stderr, "Note: history seed %u, column %s\n", seed, field);
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", column " << field);
      std::string const folder = fresh_support("h" + std::to_string(seed) + (field[0] == '#' ? "s" : "n"));
      history_t run(folder, folder + "Database.noindex/", field, seed);
      bool ok = true;
      for(int step = 0; step != 400 && ok; ++step)
        ok = run.step();
      ok = ok && run.reopen_and_compare();
      if(!ok)
        return;
    }
  }
}

// A column whose every value died is rewritten empty on the writer; the
// ids are removed and folded meanwhile, so their clear records go with the
// save queued behind the rewrite. They cancel nothing in the new files, and
// the next start reads the column as it reads an empty one, at whichever
// step of the rewrite they were queued.
TEST_F(ColumnSaveInterleaving, ClearRecordsQueuedWhileAColumnIsRewrittenEmptyLeaveAReadableColumn)
{
  std::string const field = "x-gone";
  for(char const* step : { "append", "started", "aside", "written", "prepared" })
  {
    SCOPED_TRACE(step);
    std::string const folder = fresh_support(std::string("gone-") + step);
    std::string const database = folder + "Database.noindex/";
    {
      removed_ids_t removed(database);
      test_store_t store(database);
      database_header_oracle_t& column = *store.manager.oracle_for_persistent_header(field);
      column.set_removed_ids(&removed);
      for(int32_t id = 1; id <= 3; ++id)
        column.silent_add_header(id, "value " + std::to_string(id));
      {
        atomic_saving::atomic_saving_t saving(folder);
        column.save(saving);
        saving.commit();
      }
      for(int32_t id = 1; id <= 3; ++id)
        column.silent_clear_header(id);
      {
        writer_steps_t steps(field);
        steps.hold(0, step);
        auto rewrite = std::make_shared<atomic_saving::atomic_saving_t>(folder);
        column.save(*rewrite);
        ASSERT_TRUE(column.compaction_in_flight());
        atomic_saving::run_in_background(rewrite);
        ASSERT_TRUE(steps.wait_held());
        for(int32_t id = 1; id <= 3; ++id)
        {
          removed.add(id);
          column.forget_removed(id);
        }
        column.append_clear_records(removed.begin_fold());
        auto behind = std::make_shared<atomic_saving::atomic_saving_t>(folder);
        column.save(*behind);
        removed.save(*behind);
        atomic_saving::run_in_background(behind);
        steps.release();
      }
      atomic_saving::wait_for_pending_saves();
      EXPECT_FALSE(column.clear_records_pending());
      EXPECT_TRUE(column.get_values_for_msg_id(2).first == column.get_values_for_msg_id(2).second);
      column.set_removed_ids(nullptr);
    }
    EXPECT_EQ(store_check::column_damage(database, field), std::nullopt);
    // The next start, once the fold has ended: a read of the column.
    EXPECT_EXIT({
      test_store_t next(database);
      database_header_oracle_t& column = *next.manager.oracle_for_persistent_header(field);
      auto const range = column.get_values_for_msg_id(2);
      std::_Exit(range.first == range.second && column.largest_id_bound() <= 3 ? 0 : 1);
    }, testing::ExitedWithCode(0), testing::_);
  }
}

} // namespace
} // namespace ks::test
