/*
 * Checks the set queries of a store: plain sets, selections, aliases, exists queries and
 * partitions. A test changes a set through its msg-id calls and then compares up to three things:
 * what a watcher heard, what current_set() holds, and what a save left on disk. Watchers go
 * through recorder: watch() comes before the change, and take() returns the reports so far and
 * empties the list, so a take() whose result is dropped clears away the setup. A report reads
 * "name +added -removed", with a bare sign for an empty side. Changes made while a scope() object
 * lives arrive as one report when it is destroyed.
 */
#include "query_fixture.h"

#include <query/keep_alive.h>

#include <foundation/atomic_saving.h>
#include <foundation/corruption.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <set>

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using query::query_t;

class Sets : public ks::test::query_test_t {
protected:
  // The two parts are joined with no separator between them, so support has to end in a slash.
  std::string ids_file(std::string const& name) { return support + query::persistent_set_query_t::relative_path(name); }

  // Saves this one set and commits at once. Tests that need changes between the save and its
  // commit handle the saving themselves.
  void save(query::persistent_set_query_t* set)
  {
    atomic_saving::atomic_saving_t saving(support);
    set->save(saving);
    saving.commit();
  }
};

TEST_F(Sets, ChangesThatChangeNothingCallNobody)
{
  recorder.watch(store->msgs, "msgs");
  store->msgs->add_msg_ids({ 1, 2 }, query::change_with_callbacks);
  recorder.take();
  // The set holds 1 and 2, so each of these four calls asks for what is already so: 2 is in, 3 is
  // out, 1 is in and 5 is out, and the last names the same two ids.
  store->msgs->add_msg_id(2, query::change_with_callbacks);
  store->msgs->remove_msg_id(3, query::change_with_callbacks);
  store->msgs->add_remove_msg_ids({ 1 }, { 5 }, query::change_with_callbacks);
  store->msgs->set_msg_ids({ 1, 2 }, query::change_with_callbacks);
  EXPECT_THAT(recorder.take(), IsEmpty());
}

TEST_F(Sets, ChangesOfOneScopeAddUpToTheirNetEffect)
{
  recorder.watch(store->msgs, "msgs");
  store->msgs->add_msg_ids({ 1, 2 }, query::change_with_callbacks);
  recorder.take();
  // Clearing the flag makes the set look saved, so the count below can catch the step from saved
  // to changed.
  store->msgs->changed = false; // as a save leaves it
  int const reports = store->changes_reported;
  {
    // Starting from 1 2, ids 3 and 4 come in and 2 goes, while the pairs for 9 and 1 cancel out.
    // That leaves 1 3 4 and a single report.
    auto const s = scope();
    store->msgs->add_msg_id(3, query::change_with_callbacks);
    store->msgs->add_msg_id(4, query::change_with_callbacks);
    // Added and removed again, removed and added again: no change at all.
    store->msgs->add_msg_id(9, query::change_with_callbacks);
    store->msgs->remove_msg_id(9, query::change_with_callbacks);
    store->msgs->remove_msg_id(1, query::change_with_callbacks);
    store->msgs->add_msg_id(1, query::change_with_callbacks);
    store->msgs->remove_msg_id(2, query::change_with_callbacks);
  }
  EXPECT_THAT(recorder.take(), ElementsAre("msgs +3 4 -2"));
  EXPECT_EQ(ks::test::describe(store->msgs->current_set()), "1 3 4");
  // The store hears once that the set needs saving.
  EXPECT_EQ(store->changes_reported, reports + 1);
  {
    auto const s = scope();
    // Replacing 1 3 4 by 3 5 adds 5 and drops 1 and 4. The 3 is in both and is not mentioned, and
    // the later 6 joins the same report.
    store->msgs->set_msg_ids({ 3, 5 }, query::change_with_callbacks);
    store->msgs->add_msg_id(6, query::change_with_callbacks);
  }
  EXPECT_THAT(recorder.take(), ElementsAre("msgs +5 6 -1 4"));
  {
    auto const s = scope();
    store->msgs->add_msg_id(7, query::change_with_callbacks);
    // The clear also takes out the 7 added just before. Since no watcher ever heard of 7, only 3 5
    // 6 are reported as removed.
    store->msgs->clear_msg_ids(query::change_with_callbacks);
  }
  EXPECT_THAT(recorder.take(), ElementsAre("msgs + -3 5 6"));
}

TEST_F(Sets, APersistentSetIsSavedAsLittleEndianIdsAndReadBack)
{
  // The ids are given out of order, with a negative one to show signed sorting and one with four
  // different bytes to show the byte order.
  store->msgs->add_msg_ids({ 3, 1, 2, 0x01020304, -2 }, query::change_with_callbacks);
  save(store->msgs);
  std::string const bytes = ks::test::read_file(ids_file("Msgs"));
  // The length is needed because the literal holds zero bytes, at which a plain C string would
  // end. Five ids of four bytes make 20.
  EXPECT_EQ(bytes, std::string("\xFE\xFF\xFF\xFF\x01\0\0\0\x02\0\0\0\x03\0\0\0\x04\x03\x02\x01", 20));

  auto* copy = store->persistent_set("Copy");
  EXPECT_TRUE(copy->current_set().empty()) << "a missing file is an empty set";
  std::rename(ids_file("Msgs").c_str(), ids_file("Copy").c_str());
  // A separate object reads the renamed file. The store's own "Copy" was made while that file was
  // missing and is empty.
  query::persistent_set_query_t reread(&store->manager, "Copy", {});
  reread.load(support);
  EXPECT_EQ(ks::test::describe(reread.current_result()), "-2 1 2 3 16909060");
  EXPECT_EQ(reread.changes_t::name, "set: Copy");
}

// Many saves between random changes, each committed only after the set
// changed again and with another save taken meanwhile (as the writer commits
// while the main thread goes on): every commit leaves the file holding the
// set as it was when its save was taken, and the last reads back as the same
// ids put into a set at once.
TEST_F(Sets, EachSaveHoldsTheSetAsItWasWhenTheSaveWasTaken)
{
  // A fixed seed repeats the same generator output in each run, so a failing round can be run
  // again.
  std::mt19937 random(20261218);
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  auto* set = store->persistent_set("Churn");
  std::set<int32_t> model;
  // Draws up to 400 ids, about two in three as additions, and applies them to both the set and the
  // model. An id stays on the side that drew it first, so added and removed never overlap and the
  // order in which they are applied cannot matter.
  auto change_at_random = [&] {
    id_set_t added, removed;
    for(int n = pick(1, 400); n != 0; --n)
    {
      int32_t const id = pick(-40, 6000);
      if(pick(0, 2) != 0)
      {
        if(!removed.contains(id))
          added.insert(id);
      }
      else if(!added.contains(id))
        removed.insert(id);
    }
    {
      auto const s = scope();
      set->add_remove_msg_ids(added, removed, query::change_with_callbacks);
    }
    model.insert(added.begin(), added.end());
    for(int32_t id : removed)
      model.erase(id);
  };
  // Loads through a new query, so the result comes from the committed file and not from what the
  // set under test has in memory.
  auto read_back = [&] {
    query::persistent_set_query_t reread(&store->manager, "Churn", {});
    reread.load(support);
    return std::vector<int32_t>(reread.current_result().begin(), reread.current_result().end());
  };

  // Up to two saves in flight, committed oldest first, as the writer does.
  struct in_flight_t {
    // Held by pointer, so the saving stays at one address when the struct moves into the deque
    // after set->save() has used it.
    std::unique_ptr<atomic_saving::atomic_saving_t> saving;
    // The model's ids when the save was taken. The model itself has usually moved on by the time
    // of the commit.
    std::vector<int32_t> taken;
    int round = 0;
  };
  std::deque<in_flight_t> in_flight;
  auto commit_oldest = [&] {
    in_flight.front().saving->commit();
    EXPECT_EQ(read_back(), in_flight.front().taken) << "save of round " << in_flight.front().round;
    in_flight.pop_front();
  };
  for(int round = 0; round != 150 && !HasFailure(); ++round)
  {
    change_at_random();
    // Odd rounds only change the set, so two batches of changes lie between one save and the next.
    if(round % 2 != 0)
      continue;
    in_flight_t next{ std::make_unique<atomic_saving::atomic_saving_t>(support), { model.begin(), model.end() }, round };
    set->save(*next.saving);
    in_flight.push_back(std::move(next));
    // One waiting save is never committed here, two are if 1 is drawn, and three always are. So at
    // most two stay in flight, and the age of a save at its commit varies.
    if(in_flight.size() > size_t(pick(1, 2)))
      commit_oldest();
  }
  while(!in_flight.empty())
    commit_oldest();
  save(set);
  std::vector<int32_t> const all(model.begin(), model.end());
  // Built from the ids in descending order, so id_set_t has to sort them itself before the two can
  // match.
  id_set_t const at_once(all.rbegin(), all.rend());
  EXPECT_EQ(read_back(), std::vector<int32_t>(at_once.begin(), at_once.end()));
  EXPECT_GT(all.size(), 1000u) << "the changes left too small a set to show anything";
}

TEST_F(Sets, ADamagedIdsFileGoesToTheCorruptionHandling)
{
  // Forked children: they see this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  ::mkdir((support + "Database.noindex/Sets").c_str(), 0700);
  // Ten bytes cannot be a whole number of four-byte ids.
  ks::test::write_file(ids_file("Parts"), "0123456789");
  EXPECT_DEATH(store->persistent_set("Parts"), testing::EndsWith("Database corruption error: File size is incorrect (" + ids_file("Parts") + ", 10)\n"));

  // With the application's handler the user can rebuild the store, and
  // the next start does not meet the file again.
  EXPECT_EXIT({
    corruption::_callback = [](std::string const& message) {
      // The handler is installed inside the child's statement, so the parent process keeps its
      // own.
      std::fprintf(stderr, "asked: %s\n", message.c_str());
      return corruption::rebuild_store;
    };
    corruption::detail::set_relaunch([](std::string const&) { std::fputs("relaunched\n", stderr); });
    store->persistent_set("Parts");
  }, testing::ExitedWithCode(0), HasSubstr("asked: File size is incorrect (" + ids_file("Parts") + ", 10)\nrelaunched\n"));
  // The child's memory is gone, but the files it wrote are in the shared folder, where the parent
  // can look for them.
  EXPECT_TRUE(ks::test::lexists(support + ".rebuild.tmp"));
  EXPECT_THAT(ks::test::read_file(support + "database.log"), HasSubstr("File size is incorrect"));
}

TEST_F(Sets, ASelectionStaysInsideItsCollection)
{
  auto* list = store->temporary_set("List");
  query::keep_alive_t const hold(list);
  list->add_msg_ids({ 1, 2, 3, 4 }, query::change_with_callbacks);
  auto* selection = store->make<query::selection_set_query_t>(&store->manager, "Selection");
  selection->set_collection_query(list);
  recorder.watch(selection, "selection");
  // 8 is not in the list, so it is dropped without being reported, as is the 9 added below.
  selection->set_msg_ids({ 2, 3, 8 }, query::change_with_callbacks);
  EXPECT_THAT(recorder.take(), ElementsAre("selection +2 3 -"));
  EXPECT_EQ(selection->last_chosen_id(), 2);
  selection->add_msg_ids({ 4, 9 }, query::change_with_callbacks);
  EXPECT_THAT(recorder.take(), ElementsAre("selection +4 -"));

  // The list loses one selected message: it is deselected.
  list->remove_msg_id(3, query::change_with_callbacks);
  EXPECT_THAT(recorder.take(), ElementsAre("selection + -3"));

  // The list loses every selected message: the block picks the next one.
  std::vector<std::string> asked;
  // The block gets the last chosen id and the ids that were removed, and returns the id to select
  // instead.
  selection->set_next_message_block([&](int32_t reference, query::id_set_ptr_t const& removed) {
    asked.push_back(std::to_string(reference) + " after " + ks::test::describe(removed));
    return 1;
  });
  // Only 1 is left in the list now. The lost ids and the replacement come as one report, so
  // watchers see no empty selection in between.
  list->remove_msg_ids({ 2, 4 }, query::change_with_callbacks);
  EXPECT_THAT(asked, ElementsAre("2 after 2 4"));
  EXPECT_THAT(recorder.take(), ElementsAre("selection +1 -2 4"));
  EXPECT_EQ(ks::test::describe(selection->current_set()), "1");

  // Without a collection nothing can stay selected.
  selection->set_collection_query(nullptr);
  EXPECT_THAT(recorder.take(), ElementsAre("selection + -1"));
}

TEST_F(Sets, ASelectionFollowsItsSelectionSource)
{
  auto* list = store->temporary_set("List");
  auto* chosen = store->temporary_set("Chosen");
  query::keep_alive_t const hold_list(list);
  query::keep_alive_t const hold_chosen(chosen);
  list->add_msg_ids({ 1, 2, 3 }, query::change_with_callbacks);
  auto* selection = store->make<query::selection_set_query_t>(&store->manager, "Selection");
  selection->set_collection_query(list);
  selection->set_selection_source(chosen);
  recorder.watch(selection, "selection");
  ks::test::stderr_capture_t notes;
  // 7 is in the source but not in the list: it causes the note and never reaches the selection.
  chosen->add_msg_ids({ 2, 7 }, query::change_with_callbacks);
  EXPECT_THAT(notes.text(), HasSubstr("Note: Selection source query contains message which is not part of the current collection (7)\n"));
  chosen->remove_msg_id(2, query::change_with_callbacks);
  // No scope is open, so the two changes of the source come as two reports.
  EXPECT_THAT(recorder.take(), ElementsAre("selection +2 -", "selection + -2"));
  selection->set_selection_source(nullptr);
  // Detaching must also take the selection out of the old source's targets.
  EXPECT_FALSE(chosen->targets().count(selection));
}

TEST_F(Sets, AnAliasReportsTheDifferenceWhenItIsPointedElsewhere)
{
  auto* first = store->temporary_set("First");
  auto* second = store->temporary_set("Second");
  query::keep_alive_t const hold_first(first);
  query::keep_alive_t const hold_second(second);
  first->add_msg_ids({ 1, 2, 3 }, query::change_with_callbacks);
  second->add_msg_ids({ 3, 4 }, query::change_with_callbacks);
  auto* alias = store->make<query::alias_query_t>(&store->manager, "Inbox", first);
  // An "or" of one operand holds the same ids as the operand, so its reports have to mirror the
  // alias.
  auto* built_on = store->logical({ alias }, query::logical_or);
  EXPECT_EQ(alias->to_string(), "$Inbox");
  recorder.watch(alias, "alias");
  recorder.watch(built_on, "built on");
  EXPECT_EQ(ks::test::describe(alias->current_set()), "1 2 3");
  alias->set_query(second);
  // Going from 1 2 3 to 3 4 leaves 3 in place, so only 4, 1 and 2 are reported.
  EXPECT_THAT(recorder.take(), ElementsAre("alias +4 -1 2", "built on +4 -1 2"));
  EXPECT_EQ(ks::test::describe(built_on->current_set()), "3 4");
  second->add_msg_id(5, query::change_with_callbacks);
  // The alias no longer follows this set, so the 6 must not show up in the reports.
  first->add_msg_id(6, query::change_with_callbacks);
  EXPECT_THAT(recorder.take(), ElementsAre("alias +5 -", "built on +5 -"));
}

TEST_F(Sets, ExistsSelectsTheMessagesWithOrWithoutAValue)
{
  store->msgs->add_msg_ids({ 1, 2, 3 }, query::change_with_callbacks);
  store->set_header(2, "x-label", "work");
  auto* labelled = store->exists("x-label", store->msgs);
  auto* unlabelled = store->exists("x-label", store->msgs, true);
  EXPECT_EQ(labelled->to_string(), "(Msgs).x-label exists");
  EXPECT_EQ(unlabelled->to_string(), "(Msgs).x-label !exists");
  recorder.watch(labelled, "labelled");
  recorder.watch(unlabelled, "unlabelled");
  EXPECT_EQ(ks::test::describe(unlabelled->current_set()), "1 3");
  {
    // Before the scope 2 has the label, and 1 and 3 do not. In it 1 gains a value, 2 loses its own
    // and 4 arrives without one, so 1 and 2 swap sides and 4 joins the unlabelled.
    auto const s = scope();
    store->set_header(1, "x-label", "home");
    store->set_header(2, "x-label", no_header_value);
    store->msgs->add_msg_id(4, query::change_with_callbacks);
  }
  EXPECT_THAT(recorder.take(), ElementsAre("labelled +1 -2", "unlabelled +2 4 -1"));
  // The two queries differ only in the negation, and the ordering still has to tell them apart.
  EXPECT_TRUE(labelled->blindly_less_than(*unlabelled));
}

TEST_F(Sets, ExistsOverAllBodyPartsCountsTheValuesOfEveryPart)
{
  // Message 10 has the parts 11 and 12; message 20 has none.
  store->set_header(11, "#parent-body-part", "10");
  // 12 hangs below 11, not directly below 10, so its content-id counts for message 10 only if the
  // parents are followed all the way up.
  store->set_header(12, "#parent-body-part", "11");
  store->set_header(12, "content-id", "<image@x>");
  store->msgs->add_msg_ids({ 10, 20 }, query::change_with_callbacks);
  auto* with_part = store->exists("content-id", store->msgs, false, true);
  recorder.watch(with_part, "parts");
  EXPECT_EQ(ks::test::describe(with_part->current_set()), "10");
  // A new message whose part has a value: tested the same way as the full
  // computation tests it.
  {
    auto const s = scope();
    // The part and its value are stored before message 30 enters the set, all in one scope, so the
    // update has to find a part that the first computation never saw.
    store->set_header(21, "#parent-body-part", "30");
    store->set_header(21, "content-id", "<other@x>");
    store->msgs->add_msg_id(30, query::change_with_callbacks);
  }
  EXPECT_THAT(recorder.take(), ElementsAre("parts +30 -"));
}

TEST_F(Sets, PartitionSetsAreAlwaysLive)
{
  auto* partition = store->make<query::partition_set_query_t>(&store->manager, "Work:set");
  // Neither set has a watcher here, yet both must already be live.
  EXPECT_TRUE(partition->is_live());
  EXPECT_TRUE(store->msgs->is_live());
  partition->add_msg_ids({ 4, 5 }, query::change_with_callbacks);
  EXPECT_EQ(ks::test::describe(partition->current_set()), "4 5");
}

} // namespace
