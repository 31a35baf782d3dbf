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

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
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
