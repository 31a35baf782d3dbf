// The log of removed ids: a removal's save writes no column; removed values
// stay dead across saves, reopens, lost unsaved work and folds of the log
// into the columns (a randomized run against a model); a value stored under a
// removed id comes back alone; the store check reads the log.
#include "database_fixture.h"

#include <store/body_part_relations.h>
#include <store/database_header_oracle.h>
#include <store/removed_ids.h>
#include <store/store_check.h>
#include <store/word_index.h>

#include <foundation/atomic_saving.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <platform/main_loop.h>

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

using namespace ks::test;
using testing::HasSubstr;

namespace {

class removed_ids_test : public database_test_t {
protected:
  void SetUp() override
  {
    database_test_t::SetUp();
    open();
  }
  void TearDown() override
  {
    database_test_t::TearDown();
    removed_ids_t::set_fold_bound_for_testing(0);
  }

  // Marks the messages and turns the main queue until they are removed.
  void remove(id_set_t const& ids)
  {
    store->delete_messages_with_delay(ids);
    vez::dispatch::main_loop::pump_until(
      [&] { return store->deleted_msgs->current_result().empty() && !store->delete_timer; }, std::chrono::seconds(10));
    ASSERT_TRUE(store->deleted_msgs->current_result().empty());
  }
  // The message and all its parts.
  std::vector<int32_t> parts_of(int32_t id)
  {
    std::vector<int32_t> list;
    store->oracle_manager.relations()->all_subpart_ids(id, list);
    list.push_back(id);
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
  }
  // The stored fields holding a value of the id.
  std::vector<std::string> fields_with_values(int32_t id)
  {
    std::vector<std::string> fields;
    for(std::string const& name : store->oracle_manager.all_header_names(store->oracle_manager.database_path()))
    {
      database_header_oracle_t* const column = store->oracle_manager.oracle_for_persistent_header(name);
      if(column && column->exists_header(id))
        fields.push_back(name);
    }
    return fields;
  }
  void set_value(int32_t id, std::string const& field, std::string const& value)
  {
    database::coalesce_t const scope(*store, "test");
    store->set_column_value(id, field, value);
  }
  // Leaves the store without saving what changed since the last save (as a
  // power loss would) and checks what is on the disk before opening it again.
  void lose_unsaved_and_reopen()
  {
    collector.reset();
    store.reset();
    atomic_saving::handle_markers(support);
    std::optional<std::string> const damage = store_check::find_damage(support);
    EXPECT_FALSE(damage) << *damage;
    open();
  }
  // Every stored file the save writes or syncs in "Headers".
  static std::vector<std::string> column_files(atomic_saving::atomic_saving_t const& saving)
  {
    std::vector<std::string> files;
    for(auto const& [path, content] : saving.files_to_write())
    {
      if(path.find("/Headers/") != std::string::npos)
        files.push_back(path);
    }
    for(std::string const& path : saving.paths_to_sync())
    {
      if(path.find("/Headers/") != std::string::npos)
        files.push_back(path);
    }
    return files;
  }
};

std::string multipart_message(std::string const& subject)
{
  std::string text = three_part_message;
  text.replace(text.find("Three Parts"), 11, subject);
  text.replace(text.find("<three@"), 7, "<" + subject + "@");
  return text;
}

TEST_F(removed_ids_test, a_save_holding_only_removals_writes_no_column_and_the_values_stay_dead)
{
  int32_t const kept = add(plain_message("kept"));
  int32_t const plain = add(plain_message("plain"));
  int32_t const multi = add(multipart_message("multi"));
  set_value(plain, "x-label", "red");
  save();
  std::vector<int32_t> const multi_parts = parts_of(multi);
  ASSERT_EQ(multi_parts.size(), 4u);
  std::string const file = file_of(multi);

  remove(id_set_t{ plain, multi });
  {
    // The save is looked at before it commits (the commit empties its list
    // of files, and would change it under the look): the save queue is held
    // meanwhile, and the columns' preparations, which add their files as the
    // commit starts, are run here.
    auto const release = std::make_shared<std::atomic<bool>>(false);
    atomic_saving::serial_queue().async([release] {
      while(!*release)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    std::shared_ptr<atomic_saving::atomic_saving_t> const saving = collector->save();
    if(saving)
    {
      EXPECT_TRUE(saving->files_to_write().contains(saving->absolute_path(removed_ids_t::relative_path)));
      saving->prepare();
      EXPECT_THAT(column_files(*saving), testing::ElementsAre());
    }
    *release = true;
    ASSERT_TRUE(saving);
  }
  atomic_saving::wait_for_pending_saves();
  EXPECT_FALSE(path::exists(file));

  for(bool const saved : { true, false })
  {
    SCOPED_TRACE(saved ? "reopened" : "reopened after losing unsaved work");
    if(saved)
      reopen();
    else
      lose_unsaved_and_reopen();
    EXPECT_THAT(ids_of(store->msgs), testing::ElementsAre(kept));
    for(int32_t id : multi_parts)
      EXPECT_THAT(fields_with_values(id), testing::ElementsAre()) << id;
    EXPECT_THAT(fields_with_values(plain), testing::ElementsAre());
    EXPECT_EQ(store->get_header_string(kept, "subject"), "kept");
    // Lookups by value (the reverse map) do not find them either.
    header_oracle_t* const subjects = store->oracle_manager.oracle_for_field_string("subject");
    EXPECT_THAT(subjects->get_unsorted_msg_ids_for_value("multi"), testing::ElementsAre());
    EXPECT_THAT(subjects->get_unsorted_msg_ids_for_value("kept"), testing::ElementsAre(kept));
  }
}

TEST_F(removed_ids_test, the_store_and_word_index_lists_are_written_only_when_they_change)
{
  int32_t const kept = add(plain_message("kept"));
  int32_t const doomed = add(plain_message("doomed"));
  save();
  std::string const main_list = "Database.noindex/Main.plist";
  std::string const word_list = "Database.noindex/Words/Index.plist";
  int32_t later = 0;
  struct step_t {
    char const* what;
    std::function<void()> change;
    bool lists_written;
  };
  std::vector<step_t> const steps = {
    { "a flag changed", [&] { set_value(kept, "#flags", "seen"); }, false },
    { "a message removed", [&] { remove(id_set_t{ doomed }); }, false },
    { "a message added", [&] { later = add(plain_message("later", "Quince marmalade.\n")); }, true },
  };
  for(step_t const& step : steps)
  {
    SCOPED_TRACE(step.what);
    step.change();
    std::shared_ptr<atomic_saving::atomic_saving_t> const saving = collector->save();
    ASSERT_TRUE(saving);
    for(std::string const& list : { main_list, word_list })
      EXPECT_EQ(saving->files_to_write().contains(saving->absolute_path(list)), step.lists_written) << list;
    atomic_saving::wait_for_pending_saves();
  }

  // What the lists hold is on the disk all the same: the largest id given
  // out, and the words of the message added last.
  lose_unsaved_and_reopen();
  EXPECT_THAT(ids_of(store->msgs), testing::ElementsAre(kept, later));
  EXPECT_GE(store->largest_used_body_part_id, later);
  ASSERT_TRUE(store->word_index->built());
  std::optional<id_set_t> const found = store->word_index->candidates("#unquoted", "marmalade");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->contains(later));
  EXPECT_EQ(store->get_header_string(kept, "#flags"), "seen");
}

TEST_F(removed_ids_test, randomized_adds_changes_removals_saves_and_reopens_match_a_model)
{
  // Folds every few removals, so that most runs cross several of them, some
  // with unsaved work lost in between.
  removed_ids_t::set_fold_bound_for_testing(5);
  std::random_device device;
  unsigned const seed = device();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };

  struct message_t {
    std::string subject;
    std::string label;
    std::vector<int32_t> parts;
  };
  std::map<int32_t, message_t> live;
  std::set<int32_t> removed_parts;
  auto saved_live = live;
  auto saved_removed = removed_parts;
  int counter = 0;
  size_t folds = 0;
  size_t logged_before = 0;

  auto check = [&](char const* when) {
    SCOPED_TRACE(when);
    std::vector<int32_t> expected;
    for(auto const& [id, message] : live)
      expected.push_back(id);
    ASSERT_EQ(ids_of(store->msgs), expected);
    for(auto const& [id, message] : live)
    {
      EXPECT_EQ(store->get_header_string(id, "subject"), message.subject) << id;
      EXPECT_EQ(store->get_header_string(id, "x-label"), message.label.empty() ? no_header_value : message.label) << id;
      for(int32_t part : message.parts)
        EXPECT_FALSE(fields_with_values(part).empty()) << part;
    }
    for(int32_t part : removed_parts)
    {
      EXPECT_THAT(fields_with_values(part), testing::ElementsAre()) << part;
      EXPECT_FALSE(store->parts->current_result().contains(part)) << part;
    }
  };
  auto pick = [&]() {
    auto it = live.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, live.size() - 1)(random));
    return it->first;
  };

  for(int step = 0; step != 400 && !HasFailure(); ++step)
  {
    int const op = std::uniform_int_distribution<int>(0, 99)(random);
    if(op < 35 || live.size() < 3)
    {
      std::string const subject = "m" + std::to_string(++counter);
      bool const multi = chance(30);
      int32_t const id = add(multi ? multipart_message(subject) : plain_message(subject));
      ASSERT_GT(id, 0);
      live[id] = { subject, "", parts_of(id) };
    }
    else if(op < 55)
    {
      int32_t const id = pick();
      std::string const label = chance(20) ? std::string() : "l" + std::to_string(++counter);
      set_value(id, "x-label", label.empty() ? no_header_value : label);
      live[id].label = label;
    }
    else if(op < 75)
    {
      std::vector<int32_t> ids;
      for(int n = std::uniform_int_distribution<int>(1, 3)(random); n != 0 && live.size() > ids.size(); --n)
        ids.push_back(pick());
      remove(id_set_t(ids.begin(), ids.end()));
      for(int32_t id : ids)
      {
        if(!live.count(id))
          continue;
        removed_parts.insert(live[id].parts.begin(), live[id].parts.end());
        live.erase(id);
      }
    }
    else if(op < 90)
    {
      save();
      saved_live = live;
      saved_removed = removed_parts;
    }
    else if(op < 95)
    {
      close();
      {
        std::optional<std::string> const damage = store_check::find_damage(support);
        EXPECT_FALSE(damage) << *damage;
      }
      open();
      saved_live = live;
      saved_removed = removed_parts;
      check("reopened");
    }
    else
    {
      lose_unsaved_and_reopen();
      live = saved_live;
      removed_parts = saved_removed;
      check("reopened after losing unsaved work");
    }
    size_t const logged = store->removed_ids->size();
    if(logged < logged_before && op < 95)
      ++folds;
    logged_before = logged;
  }
  check("at the end");
  reopen();
  check("at the end, reopened");
  EXPECT_GT(folds, 0u) << "no fold of the log in this run";
}

TEST_F(removed_ids_test, a_fold_clears_the_ids_in_every_column_before_it_shortens_the_log)
{
  removed_ids_t::set_fold_bound_for_testing(2);
  std::vector<int32_t> ids;
  for(char const* subject : { "a", "b", "c", "d" })
    ids.push_back(add(plain_message(subject)));
  save();
  remove(id_set_t{ ids[0], ids[1], ids[2] });
  EXPECT_EQ(store->removed_ids->size(), 3u);
  EXPECT_FALSE(store->removed_ids->folding());

  // The next save starts the fold: every column writes clear records, and
  // the log keeps its ids until they are committed.
  std::shared_ptr<atomic_saving::atomic_saving_t> const folding = collector->save();
  ASSERT_TRUE(folding);
  atomic_saving::wait_for_pending_saves();
  EXPECT_THAT(column_files(*folding), testing::Contains(HasSubstr("subject.offsets")));
  EXPECT_EQ(store->removed_ids->size(), 3u);
  EXPECT_TRUE(store->removed_ids->folding());

  // A power loss now keeps the log as well as the clear records.
  lose_unsaved_and_reopen();
  EXPECT_EQ(store->removed_ids->size(), 3u);
  for(int32_t id : { ids[0], ids[1], ids[2] })
    EXPECT_THAT(fields_with_values(id), testing::ElementsAre()) << id;

  // The store opened afresh folds again; the save after the one that wrote
  // the clear records lets the ids go.
  save();
  EXPECT_TRUE(store->removed_ids->folding());
  EXPECT_EQ(store->removed_ids->size(), 3u);
  save();
  EXPECT_FALSE(store->removed_ids->folding());
  EXPECT_EQ(store->removed_ids->size(), 0u);
  EXPECT_FALSE(path::exists(support + removed_ids_t::relative_path));
  reopen();
  for(int32_t id : { ids[0], ids[1], ids[2] })
    EXPECT_THAT(fields_with_values(id), testing::ElementsAre()) << id;
  EXPECT_EQ(store->get_header_string(ids[3], "subject"), "d");
  EXPECT_FALSE(store_check::find_damage(support));
}

// Bytes of the files in a folder of the store (not below it).
uint64_t folder_bytes(std::string const& folder)
{
  uint64_t total = 0;
  std::error_code error;
  for(auto const& entry : std::filesystem::directory_iterator(folder, error))
  {
    if(entry.is_regular_file())
      total += entry.file_size();
  }
  return total;
}

TEST_F(removed_ids_test, a_fold_gives_back_the_disk_space_of_the_removed_values_and_words)
{
  // A mailbox kept for years: most of what arrived is gone again. Once the
  // log is folded the columns and the word index hold no more than the
  // messages kept, also columns that nothing read since the open.
  removed_ids_t::set_fold_bound_for_testing(50);
  std::vector<int32_t> ids;
  for(int i = 0; i != 400; ++i)
    ids.push_back(add(plain_message("note" + std::to_string(i), "Body of unique" + std::to_string(i) + ".\n")));
  // A column only removed messages have values in ends empty.
  for(size_t i = 20; i != ids.size(); ++i)
    set_value(ids[i], "x-label", "label" + std::to_string(i));
  save();
  reopen();
  std::string const headers = support + "Database.noindex/Headers";
  std::string const words = support + "Database.noindex/Words";
  uint64_t const headers_before = folder_bytes(headers);
  uint64_t const words_before = folder_bytes(words);
  ASSERT_GT(words_before, 0u);
  ASSERT_GT(std::filesystem::file_size(headers + "/x-label.cache"), 0u);

  std::vector<int32_t> const kept(ids.begin(), ids.begin() + 20);
  remove(id_set_t(ks::sorted_unique, std::vector<int32_t>(ids.begin() + 20, ids.end())));
  for(int i = 0; i != 3; ++i)
    save();
  reopen();
  EXPECT_FALSE(store->removed_ids->folding());

  // The kept twentieth, with room for the files' own overhead.
  EXPECT_LT(folder_bytes(headers), headers_before / 5);
  EXPECT_LT(folder_bytes(words), words_before / 5);
  EXPECT_EQ(std::filesystem::file_size(headers + "/x-label.cache"), 0u);
  EXPECT_EQ(std::filesystem::file_size(headers + "/x-label.offsets"), 0u);

  // Nothing kept was reclaimed, nothing reclaimed is found.
  EXPECT_EQ(ids_of(store->msgs), kept);
  for(size_t i = 0; i != kept.size(); ++i)
  {
    EXPECT_EQ(store->get_header_string(kept[i], "subject"), "note" + std::to_string(i));
    EXPECT_EQ(raw_text(kept[i]), plain_message("note" + std::to_string(i), "Body of unique" + std::to_string(i) + ".\n"));
  }
  std::optional<id_set_t> const found = store->word_index->candidates("subject#lc", "note3");
  ASSERT_TRUE(found);
  for(int32_t id : *found)
    EXPECT_TRUE(std::find(kept.begin(), kept.end(), id) != kept.end()) << id;
  EXPECT_TRUE(found->contains(kept[3]));
  save();
  reopen();
  EXPECT_EQ(ids_of(store->msgs), kept);
  // The segments written anew are the ones the open takes up.
  ASSERT_TRUE(store->word_index->built());
  std::optional<std::pair<int32_t, std::string>> const missing =
    store->word_index->find_missing_word(store->oracle_manager.word_index_columns());
  EXPECT_FALSE(missing) << "the index lacks \"" << missing->second << "\" of part " << missing->first;
  std::optional<std::string> const damage = store_check::find_damage(support);
  EXPECT_FALSE(damage) << *damage;
}

TEST_F(removed_ids_test, a_value_stored_under_a_removed_id_comes_back_alone)
{
  int32_t const id = add(plain_message("gone"));
  set_value(id, "x-label", "old");
  save();
  remove(id_set_t{ id });
  save();
  {
    stderr_capture_t capture;
    set_value(id, "x-label", "new");
    EXPECT_THAT(capture.text(), HasSubstr("Warning: A value is stored for the removed body part " + std::to_string(id)));
  }
  EXPECT_FALSE(store->removed_ids->contains(id));
  reopen();
  EXPECT_FALSE(store->removed_ids->contains(id));
  EXPECT_THAT(fields_with_values(id), testing::ElementsAre("x-label"));
  EXPECT_EQ(store->get_header_string(id, "x-label"), "new");
}

TEST_F(removed_ids_test, the_store_check_reads_the_log_and_finds_it_damaged_or_lost)
{
  int32_t const first = add(plain_message("first"));
  int32_t const second = add(plain_message("second"));
  add(plain_message("third"));
  save();
  remove(id_set_t{ first, second });
  close();
  std::string const log = support + removed_ids_t::relative_path;
  std::string const committed = path::content(log);
  ASSERT_EQ(committed.size(), 8u);
  EXPECT_FALSE(store_check::find_damage(support));

  struct case_t {
    char const* name;
    std::string content; // empty: the log is gone
    char const* damage;
  };
  std::string const swapped = committed.substr(4) + committed.substr(0, 4);
  for(case_t const& damage : { case_t{ "cut inside an id", committed.substr(0, 6), "Removed.ids ends inside an id (6 bytes)" },
        case_t{ "ids out of order", swapped, "Removed.ids holds an impossible id at index 1" },
        case_t{ "zero id", std::string(4, '\0'), "Removed.ids holds an impossible id at index 0 (0)" },
        case_t{ "lost", std::string(), "Sets/Msgs.ids lacks 2 of the" } })
  {
    SCOPED_TRACE(damage.name);
    if(damage.content.empty())
      path::remove(log);
    else
      path::set_content(log, damage.content);
    std::optional<std::string> const found = store_check::find_damage(support);
    ASSERT_TRUE(found);
    EXPECT_THAT(*found, HasSubstr(damage.damage));
  }
  path::set_content(log, committed);
  EXPECT_FALSE(store_check::find_damage(support));
}

} // namespace
