// The columns of a save are appended by the save queue's writer while the
// main thread goes on changing the store. What the main thread sees never
// depends on how far the writer is, a reopen finds exactly the state the
// save took (or a later one that a later save wrote), and a write that fails
// while later saves are queued behind it loses nothing and keeps the order
// of the changes.
#include "database_fixture.h"
#include <test_support/file_size_limit.h>

#include <store/database_header_oracle.h>
#include <store/header_file_name.h>
#include <store/removed_ids.h>
#include <store/store_check.h>

#include <foundation/atomic_saving.h>
#include <foundation/atomic_saving_recovery.h>
#include <foundation/no_header_value.h>
#include <platform/alert.h>
#include <platform/main_loop.h>

#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ks::test {
namespace {

using testing::HasSubstr;

constexpr char note[] = "x-note";

// Holds the writer before the append of one column until released (at most
// 30 s, so that a broken test cannot hang).
class writer_hold_t {
public:
  explicit writer_hold_t(std::string field)
  {
    // The hook is set while no save is in flight.
    atomic_saving::wait_for_pending_saves();
    header_files::detail::set_append_hook([this, field = std::move(field)](std::string const& name) {
      if(name != field || _held)
        return;
      _held = true;
      _reached.set_value();
      _released.get_future().wait_for(std::chrono::seconds(30));
    });
  }
  ~writer_hold_t()
  {
    release();
    atomic_saving::wait_for_pending_saves();
    header_files::detail::set_append_hook({});
  }
  bool reached() { return _reached.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
  void release()
  {
    if(!_done)
      _released.set_value();
    _done = true;
  }

private:
  bool _held = false; // the writer's
  bool _done = false;
  std::promise<void> _reached;
  std::promise<void> _released;
};

class database_save_writer_test : public database_test_t {
protected:
  void set_note(int32_t id, std::string const& value)
  {
    database::coalesce_t const scope(*store, "note");
    store->set_column_value(id, note, value);
  }
  std::string note_of(int32_t id) { return store->get_header_string(id, note); }
  database_header_oracle_t& note_column() { return *store->oracle_manager.oracle_for_persistent_header(note); }

  // A copy of the store's folder as it is on disk now, opened instead of
  // the store by open_copy.
  void copy_folder()
  {
    copy = support.substr(0, support.size() - 1) + "-copy/";
    ASSERT_EQ(std::system(("cp -a '" + support + "' '" + copy + "'").c_str()), 0);
  }
  void open_copy()
  {
    close();
    std::swap(support, copy);
    open();
  }
  void TearDown() override
  {
    database_test_t::TearDown();
    removed_ids_t::set_fold_bound_for_testing(0);
    if(!copy.empty())
      remove_tree(copy);
  }

  std::string copy;
};

TEST_F(database_save_writer_test, changes_made_while_the_writer_appends_stay_and_a_reopen_finds_the_saved_or_the_later_state)
{
  open();
  int32_t const first = add(plain_message("first"));
  set_note(first, "saved first");
  reopen();
  // After the reopen the column's slots are on disk; a value for a new id
  // does not read them in.
  int32_t const second = add(plain_message("second"));
  set_note(second, "saved second");
  ASSERT_FALSE(note_column().loaded());

  {
    writer_hold_t hold(note);
    ASSERT_TRUE(collector->save());
    ASSERT_TRUE(hold.reached());
    EXPECT_EQ(note_column().saves_in_flight(), 1u);

    // Slots read in now take the value the writer has not appended yet.
    EXPECT_EQ(note_of(second), "saved second");
    EXPECT_EQ(note_of(first), "saved first");
    EXPECT_TRUE(note_column().loaded());

    // What the save took changes again, and more comes.
    set_note(first, "later first");
    set_note(second, no_header_value);
    int32_t const third = add(plain_message("third"));
    set_note(third, "later third");
    EXPECT_EQ(note_of(first), "later first");
    EXPECT_EQ(note_of(second), no_header_value);
    hold.release();
  }
  // The commit came back; the store still holds the later state.
  EXPECT_EQ(note_column().saves_in_flight(), 0u);
  EXPECT_EQ(note_of(first), "later first");
  EXPECT_EQ(note_of(second), no_header_value);
  EXPECT_EQ(store->msgs->current_result().size(), 3u);
  copy_folder();

  // The later state, written by the next save.
  reopen();
  EXPECT_EQ(note_of(first), "later first");
  EXPECT_EQ(note_of(second), no_header_value);
  ASSERT_EQ(store->msgs->current_result().size(), 3u);
  EXPECT_EQ(note_of(ids_of(store->msgs).back()), "later third");

  // Exactly the state the held save took.
  open_copy();
  EXPECT_EQ(note_of(first), "saved first");
  EXPECT_EQ(note_of(second), "saved second");
  EXPECT_EQ(ids_of(store->msgs), (std::vector<int32_t>{ first, second }));
  EXPECT_EQ(raw_text(second), plain_message("second"));
}

TEST_F(database_save_writer_test, a_failed_append_holds_the_saves_queued_behind_it_until_it_is_written)
{
  open();
  int32_t const id = add(plain_message("noted"));
  set_note(id, std::string(4000, 'o'));
  // Enough other values that replacing one leaves no compaction due.
  for(int i = 0; i != 10; ++i)
    set_note(add(plain_message("other " + std::to_string(i))), "other");
  save();
  std::string const cache = note_column().strings_path();
  std::string const offsets = cache.substr(0, cache.size() - 6) + ".offsets";
  std::string const committed = file_content(cache);
  std::string const committed_offsets = file_content(offsets);

  // Two saves of the column queued; the first cannot append (a full disk),
  // the second, a clear of another id, could (its record fits) but must
  // not: on disk it would stand without the change before it.
  {
    writer_hold_t hold(note);
    set_note(id, std::string(3000, 'a'));
    ASSERT_TRUE(collector->save());
    ASSERT_TRUE(hold.reached());
    set_note(id + 1, no_header_value);
    ASSERT_TRUE(collector->save());
    EXPECT_EQ(note_column().saves_in_flight(), 2u);

    std::optional<file_size_limit_t> full(std::in_place, committed.size() + 1000);
    int asked = 0;
    bool committed_while_asked = true;
    vez::alert::service_t const previous = vez::alert::set_service([&](vez::alert::request_t const& request) {
      ++asked;
      EXPECT_THAT(request.message, HasSubstr("Failed writing file (" + cache + ")"));
      committed_while_asked = committed_while_asked && file_content(cache) == committed
        && file_content(offsets) == committed_offsets;
      full.reset();
      return vez::alert::first_button;
    });
    stderr_capture_t capture;
    hold.release();
    atomic_saving::wait_for_pending_saves();
    vez::alert::set_service(previous);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(committed_while_asked);
  }
  EXPECT_EQ(note_column().saves_in_flight(), 0u);
  EXPECT_FALSE(note_column().changed);
  EXPECT_EQ(note_of(id), std::string(3000, 'a'));
  EXPECT_EQ(note_of(id + 1), no_header_value);
  // Both on the disk, in order, without another save.
  copy_folder();
  open_copy();
  EXPECT_EQ(note_of(id), std::string(3000, 'a'));
  EXPECT_EQ(note_of(id + 1), no_header_value);
  EXPECT_EQ(note_of(id + 2), "other");
}

// New messages whose subjects the disk refuses (the column's strings file
// would pass the limit, while every other file of the save fits) are not
// committed without them: the save asks, as for any file it cannot write,
// and "Retry" once there is room writes the batch whole. A save that went on
// without the column left the messages stored without their subjects for
// good once the process ended before a later save wrote them.
TEST_F(database_save_writer_test, a_batch_whose_column_the_disk_refuses_is_asked_about_and_reaches_the_disk_whole)
{
  open();
  // Files up to a few KB fit: the save's markers and lists among them.
  std::string before = "before";
  while(before.size() < 3000)
    before += " z";
  add(plain_message(before));
  save();
  std::string const cache = store->oracle_manager.oracle_for_persistent_header("subject")->strings_path();
  std::string const committed = file_content(cache);

  std::vector<std::string> subjects;
  std::vector<int32_t> ids;
  for(int i = 0; i != 3; ++i)
  {
    // Few words, each short: the word index's segment stays small.
    std::string subject = "long";
    while(subject.size() < 900)
      subject += " s" + std::to_string(i);
    subjects.push_back(subject);
    ids.push_back(add(plain_message(subjects.back())));
  }

  // The committed size of every column file, to compare the file a
  // question names with.
  std::map<std::string, std::uintmax_t> committed_sizes;
  std::string const headers = cache.substr(0, cache.rfind('/'));
  for(auto const& entry : std::filesystem::directory_iterator(headers))
    committed_sizes[entry.path().string()] = entry.file_size();

  std::optional<file_size_limit_t> full(std::in_place, committed.size() + 1500);
  std::vector<std::string> asked;
  bool cut_back_while_asked = true;
  vez::alert::service_t const previous = vez::alert::set_service([&](vez::alert::request_t const& request) {
    asked.push_back(request.header + ": " + request.message);
    // While the user is asked about a column's file, nothing of its refused
    // append is on the disk. (Which column the limit refuses first depends
    // on the threads that write them; the first answer makes room for all.)
    std::string const opening = "Failed writing file (";
    std::size_t const start = request.message.find(opening);
    std::size_t const end = request.message.find(')', start);
    if(start != std::string::npos && end != std::string::npos)
    {
      std::string const path = request.message.substr(start + opening.size(), end - start - opening.size());
      std::error_code error;
      std::uintmax_t const size = std::filesystem::file_size(path, error);
      auto const found = committed_sizes.find(path);
      cut_back_while_asked = cut_back_while_asked && (found == committed_sizes.end() ? error || size == 0 : size == found->second);
    }
    full.reset();
    return vez::alert::first_button;
  });
  {
    stderr_capture_t capture;
    save();
  }
  vez::alert::set_service(previous);
  full.reset();

  // What a crash right after this save leaves.
  copy_folder();
  open_copy();
  ASSERT_EQ(store->msgs->current_result().size(), 4u);
  for(size_t i = 0; i != ids.size(); ++i)
  {
    std::string const subject = store->get_header_string(ids[i], "subject");
    EXPECT_TRUE(subject == subjects[i]) << ids[i] << ": " << subject.substr(0, 20);
  }
  ASSERT_FALSE(asked.empty());
  EXPECT_THAT(asked.front(), HasSubstr("Kestrion failed to save a file to disk: Failed writing file ("));
  EXPECT_THAT(asked.front(), HasSubstr("/Headers/"));
  EXPECT_TRUE(cut_back_while_asked);
}

// Holds the writer before each append of one column until that append is
// let go (at most 10 s each, so that a broken test cannot hang).
class appends_gate_t {
public:
  explicit appends_gate_t(std::string field)
  {
    header_files::detail::set_append_hook([this, field = std::move(field)](std::string const& name) {
      if(name != field)
        return;
      std::unique_lock lock(_mutex);
      size_t const mine = _arrived++;
      _changed.notify_all();
      _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _let_go > mine; });
    });
  }
  ~appends_gate_t()
  {
    {
      std::lock_guard lock(_mutex);
      _let_go = SIZE_MAX;
    }
    _changed.notify_all();
    atomic_saving::wait_for_pending_saves();
    header_files::detail::set_append_hook({});
  }
  // Waits until `count` appends have reached the gate.
  bool reached(size_t count)
  {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _arrived >= count; });
  }
  // Lets the appends up to `count` go.
  void let_go(size_t count)
  {
    {
      std::lock_guard lock(_mutex);
      _let_go = count;
    }
    _changed.notify_all();
  }

private:
  std::mutex _mutex;
  std::condition_variable _changed;
  size_t _arrived = 0;
  size_t _let_go = 0;
};

TEST_F(database_save_writer_test, a_fold_ending_while_a_column_appends_compacts_it_once_the_appends_are_written)
{
  // The save that ends a fold finds one column's append on the writer: the
  // column cannot compact then, and nothing changes it afterwards.
  open();
  std::vector<int32_t> ids;
  for(int i = 0; i != 200; ++i)
  {
    ids.push_back(add(plain_message("note" + std::to_string(i))));
    set_note(ids.back(), "a note long enough to weigh on the column " + std::to_string(i));
  }
  reopen();
  std::string const cache = note_column().strings_path();
  uintmax_t const before = std::filesystem::file_size(cache);

  // One fold for all of them, started by the first save below.
  removed_ids_t::set_fold_bound_for_testing(1000);
  store->delete_messages_with_delay(id_set_t(ks::sorted_unique, std::vector<int32_t>(ids.begin() + 10, ids.end())));
  vez::dispatch::main_loop::pump_until(
    [&] { return store->deleted_msgs->current_result().empty() && !store->delete_timer; }, std::chrono::seconds(10));
  ASSERT_TRUE(store->deleted_msgs->current_result().empty());
  removed_ids_t::set_fold_bound_for_testing(50);
  {
    appends_gate_t gate(note);
    ASSERT_TRUE(collector->save()); // starts the fold
    ASSERT_TRUE(gate.reached(1));
    ASSERT_TRUE(store->removed_ids->folding());
    set_note(ids[0], "changed while the fold ends");
    ASSERT_TRUE(collector->save()); // the fold's clears are not written yet
    gate.let_go(1);
    ASSERT_TRUE(gate.reached(2));
    // The fold's clear records are committed, this save's note is not.
    vez::dispatch::main_loop::pump_until([&] { return note_column().saves_in_flight() == 1; }, std::chrono::seconds(10));
    ASSERT_EQ(note_column().saves_in_flight(), 1u);
    collector->save();
    EXPECT_FALSE(store->removed_ids->folding());
    EXPECT_FALSE(note_column().compaction_in_flight());
  }
  atomic_saving::wait_for_pending_saves();
  EXPECT_TRUE(store->removed_ids->empty());
  save();
  reopen();
  EXPECT_LT(std::filesystem::file_size(cache), before / 5);
  EXPECT_EQ(note_of(ids[0]), "changed while the fold ends");
  for(size_t i = 1; i != 10; ++i)
    EXPECT_EQ(note_of(ids[i]), "a note long enough to weigh on the column " + std::to_string(i));
  EXPECT_EQ(ids_of(store->msgs), std::vector<int32_t>(ids.begin(), ids.begin() + 10));
}

// A column's first ".plist" is a new file, written in place: a kill between
// its creation and its write leaves it empty, beside no data, which the next
// start takes for a column that commits nothing. The column's next append
// must still go behind a ".plist" that says so: a kill after that append and
// before its save's commit must leave a tail the next start cuts off, never
// data beside an empty ".plist", which the check before opening calls
// damage (and sends the store to a rebuild).
TEST_F(database_save_writer_test, an_empty_plist_a_kill_left_is_written_before_the_column_appends_again)
{
  open();
  int32_t const first = add(plain_message("first"));
  close();
  std::string const plist = header_files::path_for_field(support + "Database.noindex/", note, ".plist");
  std::string const strings = header_files::path_for_field(support + "Database.noindex/", note, ".cache");
  ASSERT_FALSE(std::filesystem::exists(plist)) << "the column was written before the test made it";
  std::filesystem::create_directories(std::filesystem::path(plist).parent_path());
  { std::ofstream created(plist); }
  open();
  ASSERT_FALSE(store_check::find_damage(support)) << "an empty .plist beside no data is no damage";

  // A copy of the folder as a kill leaves it once the column's data are
  // appended and the save not yet committed: taken by the writer at the
  // next column's append after those data (or, the column being the last,
  // never: then the test says so).
  bool copied = false;
  atomic_saving::wait_for_pending_saves();
  header_files::detail::set_append_hook([&](std::string const&) {
    std::error_code error;
    if(copied || std::filesystem::file_size(strings, error) == 0 || error)
      return;
    copied = true;
    copy_folder();
  });
  set_note(first, "after the kill");
  {
    // A column made after the note's: appended behind it.
    database::coalesce_t const scope(*store, "later");
    store->set_column_value(first, "x-later", "later");
  }
  save();
  header_files::detail::set_append_hook({});
  ASSERT_TRUE(copied) << "no column was appended after the note's";
  EXPECT_EQ(note_of(first), "after the kill");

  close();
  std::swap(support, copy);
  atomic_saving::handle_markers(support);
  std::optional<std::string> const damage = store_check::find_damage(support);
  EXPECT_FALSE(damage) << *damage;
  ::close(atomic_saving::lock_fd);
  atomic_saving::lock_fd = -1;
  open();
  // The kill took the save with it: the note is not there, the message is.
  EXPECT_TRUE(store->is_part_of_msgs(first));
  EXPECT_FALSE(has_header_value(note_of(first)));
}

} // namespace
} // namespace ks::test
