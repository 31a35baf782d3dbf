// The global threading as the store feeds it: messages added through the
// whole add path, deleted through the delayed deletion, threaded again
// from scratch when the store opens, or in the background; a query over
// "##thread-id"; and the thread ids the store keeps on disk, against the
// threading under random adds, moves, removals and rewritten references.
#include "message_store_fixture.h"

#include <query/query.h>
#include <query/persistent_set_query.h>
#include <query/query_manager.h>

#include <query/reference_threading.h>
#include <query/stored_threads.h>

#include <store/coalesce.h>

#include <foundation/path_file_ops.h>
#include <foundation/strict_io.h>
#include <test_support/file_content.h>
#include <test_support/stderr_capture.h>

#include <VezMIME/body_part.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <thread>

namespace {

class StoreThreading : public ks::test::message_store_test_t {
protected:
  std::shared_ptr<body_part_t> message(std::string const& message_id, std::string const& in_reply_to = "")
  {
    std::string text = "From: a@example.com\nSubject: s\nMessage-ID: " + message_id + "\n";
    if(!in_reply_to.empty())
      text += "In-Reply-To: " + in_reply_to + "\n";
    text += "\nBody.\n";
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> parsed = copy_body_part(bytes);
    parsed->set_header("#source", "imap://me@imap.example.com/INBOX");
    return parsed;
  }
  int32_t add(std::string const& message_id, std::string const& in_reply_to = "")
  {
    return store->coalesced_add_message(message(message_id, in_reply_to), database::add_none);
  }
  std::string thread_id(int32_t id) { return store->get_header_string(id, "##thread-id"); }
  void delete_now(int32_t id)
  {
    store->delete_messages_with_delay(id_set_t{ id });
    for(int turn = 0; turn < 10 && store->threading.threading()->contains(id); ++turn)
      pass_time(5);
  }
};

TEST_F(StoreThreading, ThreadIdsFollowAddsDeletesAndReopening)
{
  int32_t a = 0, b = 0, c = 0;
  {
    database::coalesce_t const scope(*store, "add");
    a = add("<a@x>");
    b = add("<b@x>", "<a@x>");
    c = add("<c@x>", "<b@x>");
  }
  ASSERT_GT(a, 0);
  EXPECT_EQ(thread_id(c), std::to_string(a));

  query::query_t* const thread = store->query_manager.query_for_query_string("##thread-id = " + std::to_string(a));
  ASSERT_NE(thread, nullptr);
  id_set_t heard = thread->current_set();
  EXPECT_EQ(heard, id_set_t({ a, b, c }));
  thread->add_report_change_callback("mirror", [&heard](query::id_set_ptr_t const& added, query::id_set_ptr_t const& removed) {
    for(int32_t id : *removed)
      heard.erase(id);
    for(int32_t id : *added)
      heard.insert(id);
  }, query::query_t::deferred_callback);

  // A reply stored in its own scope joins at once.
  int32_t const d = store->add_message(message("<d@x>", "<c@x>"), database::add_none);
  EXPECT_EQ(thread_id(d), std::to_string(a));
  EXPECT_EQ(heard, id_set_t({ a, b, c, d }));

  delete_now(b);
  ASSERT_FALSE(store->threading.threading()->contains(b));
  EXPECT_EQ(thread_id(a), std::to_string(a));
  EXPECT_EQ(thread_id(d), std::to_string(c)) << "the split part takes its own smallest id";
  EXPECT_EQ(heard, id_set_t({ a })) << "the query heard the thread ids change";
  EXPECT_EQ(store->query_manager.query_for_query_string("##thread-id = " + std::to_string(c))->current_set(), id_set_t({ c, d }));
  thread->remove_report_change_callback("mirror", query::query_t::deferred_callback);

  // Opened again, the store threads what it holds in one batch: the same.
  thread->cleanup_decrease_timer(query::query_t::release_now);
  reopen();
  EXPECT_EQ(thread_id(a), std::to_string(a));
  EXPECT_EQ(thread_id(c), std::to_string(c));
  EXPECT_EQ(thread_id(d), std::to_string(c));
}

// Opening does not thread the store: the first question does, and answers
// as the threading fed at opening and with every batch since would have.
TEST_F(StoreThreading, OpeningThreadsNothingUntilAsked)
{
  std::vector<int32_t> ids;
  {
    database::coalesce_t const scope(*store, "add");
    for(auto const& [message_id, parent] : std::vector<std::pair<std::string, std::string>>{
          { "<a@x>", "" }, { "<b@x>", "<a@x>" }, { "<c@x>", "<b@x>" }, { "<lone@x>", "" },
          { "<y@x>", "<missing@x>" }, { "<z@x>", "<missing@x>" }, { "<early@x>", "<late@x>" } })
      ids.push_back(add(message_id, parent));
  }
  int32_t const late = store->add_message(message("<late@x>"), database::add_none);
  std::vector<std::string> before;
  for(int32_t id : ids)
    before.push_back(thread_id(id));
  ASSERT_EQ(before[2], std::to_string(ids[0]));
  ASSERT_EQ(thread_id(late), std::to_string(ids[6])) << "a parent stored after its reply joins its thread";

  reopen();
  EXPECT_FALSE(store->threading.loaded()) << "opening threaded the store";
  // Other values and a message stored in its own scope ask nothing.
  EXPECT_EQ(store->get_header_string(ids[0], "subject"), "s");
  int32_t const reply = store->add_message(message("<r@x>", "<c@x>"), database::add_none);
  ASSERT_GT(reply, 0);
  EXPECT_FALSE(store->threading.loaded()) << "adding threaded the store";

  // The first question, a query over "##thread-id", is answered from the
  // thread index: the same threads, still nothing threaded.
  query::query_t* const thread = store->query_manager.query_for_query_string("##thread-id = " + std::to_string(ids[0]));
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->current_set(), id_set_t({ ids[0], ids[1], ids[2], reply }));
  EXPECT_FALSE(store->threading.loaded()) << "a thread id question threaded the store";
  for(size_t i = 0; i != ids.size(); ++i)
    EXPECT_EQ(thread_id(ids[i]), before[i]) << ids[i];
  EXPECT_EQ(thread_id(late), std::to_string(ids[6]));

  // The next batch after an answer threads the store: the live query hears
  // of a message that joins its thread.
  int32_t const joiner = store->add_message(message("<j@x>", "<a@x>"), database::add_none);
  EXPECT_TRUE(store->threading.loaded());
  EXPECT_EQ(thread->current_set(), id_set_t({ ids[0], ids[1], ids[2], reply, joiner }));

  // The same as a threading fed the opening batch and then the later ones.
  ks::reference_threading_t eager(store->oracle_manager);
  id_set_t opened = store->parts->current_result();
  opened.erase(reply);
  opened.erase(joiner);
  eager.add_msg_ids(opened);
  eager.add_msg_ids(id_set_t{ reply });
  eager.add_msg_ids(id_set_t{ joiner });
  ks::reference_threading_t& lazy = *store->threading.threading();
  for(int32_t id : store->parts->current_result())
  {
    EXPECT_EQ(lazy.thread_id(id), eager.thread_id(id)) << id;
    EXPECT_EQ(lazy.get_parent_msg_id(id), eager.get_parent_msg_id(id)) << id;
  }

  // From then on it stays current.
  int32_t const second = store->add_message(message("<s@x>", "<r@x>"), database::add_none);
  EXPECT_EQ(thread_id(second), std::to_string(ids[0]));
  EXPECT_EQ(thread->current_set(), id_set_t({ ids[0], ids[1], ids[2], reply, joiner, second }));
  thread->cleanup_decrease_timer(query::query_t::release_now);
}

// The batch of what the store holds at the open is made when first needed:
// whatever comes first (a question to the threading or its index, a new
// message, a save, a load in the background, a temporary message into a
// set that was empty at the open), the threading asked later,
// with batches stored since, equals one fed that batch at the open and the
// later ones after it; a header value read meanwhile makes nothing.
TEST_F(StoreThreading, TheOpeningBatchMadeWhenNeededThreadsAsOneMadeAtTheOpen)
{
  struct first_use_t {
    char const* name;
    std::function<void(std::string const& tag, std::vector<id_set_t>& batches)> use;
  };
  size_t const threshold = complete_threading_t::background_threshold();
  std::vector<first_use_t> const uses = {
    { "a header value", [&](std::string const&, std::vector<id_set_t>&) {
       EXPECT_EQ(store->get_header_string(*store->msgs->current_result().begin(), "subject"), "s");
       EXPECT_TRUE(store->threading.has_deferred_batch()) << "a header value made the opening batch";
     } },
    { "the threading", [&](std::string const&, std::vector<id_set_t>&) { store->threading.threading(); } },
    { "the thread index", [&](std::string const&, std::vector<id_set_t>&) {
       int32_t const last = *std::prev(store->msgs->current_result().end());
       EXPECT_EQ(thread_id(last), std::to_string(last));
     } },
    { "a new message", [&](std::string const& tag, std::vector<id_set_t>& batches) {
       int32_t const id = store->add_message(message("<n" + tag + "@x>", "<a" + tag + "@x>"), database::add_none);
       ASSERT_GT(id, 0);
       batches.push_back(id_set_t{ id });
     } },
    { "a load in the background", [&](std::string const&, std::vector<id_set_t>&) {
       complete_threading_t::set_background_threshold_for_testing(1);
       int ready = 0;
       ASSERT_TRUE(store->threading.load_in_background([&] { ++ready; }));
       // The worker's threading comes back through the main queue.
       for(int turn = 0; turn < 1000 && ready == 0; ++turn)
       {
         pass_time(0.01);
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
       }
       EXPECT_EQ(ready, 1);
       complete_threading_t::set_background_threshold_for_testing(threshold);
     } },
    { "a save", [&](std::string const&, std::vector<id_set_t>&) { save(); } },
    // Into "NewParts", empty at the open (last: the next open deletes it).
    { "a temporary message", [&](std::string const& tag, std::vector<id_set_t>& batches) {
       int32_t const id = store->add_message(message("<t" + tag + "@x>", "<a" + tag + "@x>"), database::temporary);
       ASSERT_GT(id, 0);
       batches.push_back(id_set_t{ id });
     } },
  };
  for(size_t round = 0; round != uses.size(); ++round)
  {
    first_use_t const& use = uses[round];
    SCOPED_TRACE(use.name);
    std::string const tag = std::to_string(round);
    {
      database::coalesce_t const scope(*store, "add");
      for(auto const& [message_id, parent] : std::vector<std::pair<std::string, std::string>>{
            { "<a" + tag + "@x>", "" }, { "<b" + tag + "@x>", "<a" + tag + "@x>" }, { "<c" + tag + "@x>", "<b" + tag + "@x>" },
            { "<y" + tag + "@x>", "<missing" + tag + "@x>" }, { "<early" + tag + "@x>", "<late" + tag + "@x>" } })
        ASSERT_GT(add(message_id, parent), 0);
    }
    id_set_t opened = store->parts->current_result();
    for(auto* set : { store->new_parts, store->deleted_parts })
      opened.insert(set->current_result().begin(), set->current_result().end());
    reopen();
    ASSERT_TRUE(store->threading.has_deferred_batch()) << "the open made the batch";
    std::vector<id_set_t> batches{ opened };
    use.use(tag, batches);
    // Later batches: a reply, then the parent of a message stored before it.
    for(auto const& [message_id, parent] : std::vector<std::pair<std::string, std::string>>{
          { "<r" + tag + "@x>", "<c" + tag + "@x>" }, { "<late" + tag + "@x>", "" } })
    {
      int32_t const id = store->add_message(message(message_id, parent), database::add_none);
      ASSERT_GT(id, 0);
      batches.push_back(id_set_t{ id });
    }
    EXPECT_FALSE(store->threading.has_deferred_batch());

    ks::reference_threading_t eager(store->oracle_manager);
    for(id_set_t const& batch : batches)
      eager.add_msg_ids(batch);
    ks::reference_threading_t& late = *store->threading.threading();
    id_set_t held = store->parts->current_result();
    held.insert(store->new_parts->current_result().begin(), store->new_parts->current_result().end());
    for(id_set_t const& batch : batches)
      ASSERT_TRUE(std::includes(held.begin(), held.end(), batch.begin(), batch.end()));
    for(int32_t id : held)
    {
      EXPECT_TRUE(late.contains(id)) << id;
      EXPECT_EQ(late.thread_id(id), eager.thread_id(id)) << id;
      EXPECT_EQ(late.get_parent_msg_id(id), eager.get_parent_msg_id(id)) << id;
    }
  }
}

// Loaded in the background after opening: a message stored meanwhile joins
// its thread once the threading is in, and a deletion meanwhile finishes
// the load first (its values are cleared after), with the same threads.
TEST_F(StoreThreading, ALoadInTheBackgroundMeetsAddsAndDeletes)
{
  int32_t a = 0, b = 0, c = 0;
  {
    database::coalesce_t const scope(*store, "add");
    a = add("<a@x>");
    b = add("<b@x>", "<a@x>");
    c = add("<c@x>", "<b@x>");
  }
  ASSERT_GT(c, 0);
  reopen();
  size_t const threshold = complete_threading_t::background_threshold();
  complete_threading_t::set_background_threshold_for_testing(1);
  int ready = 0;
  ASSERT_TRUE(store->threading.load_in_background([&] { ++ready; }));
  int32_t const d = store->add_message(message("<d@x>", "<c@x>"), database::add_none);
  ASSERT_GT(d, 0);
  EXPECT_FALSE(store->threading.loaded());
  store->delete_messages_with_delay(id_set_t{ b });
  for(int turn = 0; turn < 10 && (ready == 0 || store->threading.threading()->contains(b)); ++turn)
    pass_time(5);
  EXPECT_EQ(ready, 1);
  ASSERT_TRUE(store->threading.loaded());
  EXPECT_FALSE(store->threading.loading());
  EXPECT_FALSE(store->threading.threading()->contains(b));
  EXPECT_EQ(thread_id(a), std::to_string(a));
  EXPECT_EQ(thread_id(c), std::to_string(c));
  EXPECT_EQ(thread_id(d), std::to_string(c)) << "stored during the load, it joined its thread";
  complete_threading_t::set_background_threshold_for_testing(threshold);
}

// A thread id handed out from the index before the threading is loaded
// means that the next new message loads it first: it is loaded in the
// background from the next turn on, not all at once in that message's add.
TEST_F(StoreThreading, AThreadIdHandedOutLoadsTheThreadingInTheBackground)
{
  int32_t a = 0, b = 0;
  {
    database::coalesce_t const scope(*store, "add");
    a = add("<a@x>");
    b = add("<b@x>", "<a@x>");
  }
  ASSERT_GT(b, 0);
  reopen();
  size_t const threshold = complete_threading_t::background_threshold();
  complete_threading_t::set_background_threshold_for_testing(1);
  EXPECT_EQ(thread_id(b), std::to_string(a));
  EXPECT_FALSE(store->threading.loaded()) << "loaded for the answer";
  for(int turn = 0; turn < 1000 && !store->threading.loaded(); ++turn)
  {
    pass_time(0.01);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(store->threading.loaded()) << "not loaded in the background";
  EXPECT_FALSE(store->threading.loading());
  int32_t const c = store->add_message(message("<c@x>", "<b@x>"), database::add_none);
  EXPECT_EQ(thread_id(c), std::to_string(a));
  complete_threading_t::set_background_threshold_for_testing(threshold);
}

// Thread ids answered by a newly opened store (from the file it keeps, or
// worked out again) against the store's own threading loaded afterwards,
// and the query over one thread against the messages of that thread.
class StoredThreads : public StoreThreading {
protected:
  std::string threads_file() const { return support + "Database.noindex/Threads"; }

  // Compares in a store just opened; `from_disk` says where the answers
  // must come from.
  void expect_answers_as_the_threading(bool from_disk, std::string const& where)
  {
    ASSERT_FALSE(store->threading.loaded()) << where;
    // Every part's thread asked first, while the parts are not read in (a
    // cold question: read from the kept thread ids for that thread alone),
    // then again once the thread index holds them all.
    std::span<int32_t const> const at_open = store->parts->ids_at_load();
    std::vector<int32_t> const opened(at_open.begin(), at_open.end());
    auto const ask = [&](int32_t id) {
      return store->query_manager.query_for_query_string("##thread-id = " + std::to_string(id))->current_set();
    };
    std::map<int32_t, id_set_t> cold;
    for(int32_t id : opened)
      cold[id] = ask(id);
    ASSERT_FALSE(store->threading.loaded()) << where;

    id_set_t const parts = store->parts->current_result();
    ASSERT_EQ(parts, id_set_t(opened.begin(), opened.end())) << where;
    std::map<int32_t, int32_t> answered;
    for(int32_t id : parts)
      answered[id] = store->threading.thread_id(id);
    ASSERT_EQ(store->threading.answered_from_disk(), from_disk) << where;
    // One thread's query from the index, before the threading is loaded.
    int32_t const first = parts.empty() ? 0 : answered.rbegin()->second;
    id_set_t const queried = first ? ask(first) : id_set_t();
    ASSERT_FALSE(store->threading.loaded()) << where;

    ks::reference_threading_t& threading = *store->threading.threading();
    std::map<int32_t, id_set_t> threads;
    for(int32_t id : parts)
    {
      ASSERT_EQ(answered[id], threading.thread_id(id)) << where << ": part " << id;
      if(store->msgs->current_result().contains(id))
        threads[answered[id]].insert(id);
    }
    EXPECT_EQ(queried, threads[first]) << where;
    for(int32_t id : opened)
      EXPECT_EQ(cold[id], answered[id] == id ? threads[id] : id_set_t()) << where << ": the thread of part " << id;
  }
};

TEST_F(StoredThreads, AnswerAsTheThreadingAfterAddsMovesRemovalsAndRewrites)
{
  ks::test::stderr_capture_t notes;
  std::mt19937 random(61);
  // A small pool of Message-IDs: shared ids, replies before their parents,
  // several In-Reply-To tokens and reference cycles are all common.
  auto const pick = [&] { return "<m" + std::to_string(random() % 30) + "@x>"; };
  std::vector<int32_t> live;
  for(int round = 0; round != 12; ++round)
  {
    std::string const where = "round " + std::to_string(round);
    {
      database::coalesce_t const scope(*store, "add");
      for(unsigned n = 2 + random() % 6; n != 0; --n)
      {
        std::string const parent = random() % 4 == 0 ? "" : random() % 5 == 0 ? pick() + " " + pick() : pick();
        live.push_back(add(pick(), parent));
      }
    }
    unsigned const change = random() % 3;
    if(change == 0 && live.size() > 4)
    {
      // A move: stored again under a new id, the old one removed.
      size_t const at = random() % live.size();
      int32_t const old = live[at];
      std::string const message_id = store->get_header_string(old, "message-id");
      std::string const in_reply_to = store->get_header_string(old, "in-reply-to");
      int32_t const moved = store->add_message(message(message_id, has_header_value(in_reply_to) ? in_reply_to : ""), database::add_none);
      ASSERT_GT(moved, 0) << where;
      delete_now(old);
      live[at] = moved;
    }
    else if(change == 1 && live.size() > 4)
    {
      size_t const at = random() % live.size();
      delete_now(live[at]);
      live.erase(live.begin() + ptrdiff_t(at));
    }
    else if(!live.empty())
    {
      // References rewritten: the stored message, written again, now
      // replies elsewhere.
      int32_t const id = live[random() % live.size()];
      std::shared_ptr<body_part_t> const rewritten = message(store->get_header_string(id, "message-id"), pick());
      rewritten->unique_id = id;
      rewritten->updated_headers.insert("in-reply-to");
      rewritten->has_changed = true;
      ASSERT_EQ(store->add_message(rewritten, database::update), id) << where;
    }
    save();
    reopen();
    expect_answers_as_the_threading(true, where);
    if(HasFatalFailure())
      return;
  }
  EXPECT_GT(store->threading.threading()->live_count(), 20u);
}

// An import saves after each batch of new messages without loading the
// threading: the thread index made for the first save takes the later
// batches, and what it writes must be what the threading gives.
TEST_F(StoredThreads, EachSaveOfAnImportWritesTheThreadsTheThreadingGives)
{
  ks::test::stderr_capture_t notes;
  std::mt19937 random(29);
  auto const pick = [&] { return "<m" + std::to_string(random() % 40) + "@x>"; };
  uint64_t extensions = 0;
  for(int round = 0; round != 12; ++round)
  {
    std::string const where = "round " + std::to_string(round);
    for(unsigned batches = 1 + random() % 3; batches != 0; --batches)
    {
      database::coalesce_t const scope(*store, "add");
      for(unsigned n = 1 + random() % 6; n != 0; --n)
      {
        // Shared and self-naming ids, replies before their parents, several
        // In-Reply-To tokens, groups that a later message joins.
        std::string const id = pick();
        std::string const parent = random() % 4 == 0 ? "" : random() % 6 == 0 ? id : random() % 5 == 0 ? pick() + " " + pick() : pick();
        add(id, parent);
      }
    }
    save();
    ASSERT_FALSE(store->threading.loaded()) << where;
    extensions += store->threading.index_extensions();
    // Saves chain on one index for three rounds, then the store reopens.
    if(round % 3 == 2)
    {
      reopen();
      expect_answers_as_the_threading(true, where);
      if(HasFatalFailure())
        return;
      reopen();
    }
  }
  EXPECT_GT(extensions, 0u) << "no save took its batches into the index it had";
}

TEST_F(StoredThreads, AMissingStaleOrDamagedFileIsWorkedOutAgainAndWritten)
{
  std::vector<int32_t> ids;
  {
    database::coalesce_t const scope(*store, "add");
    ids = { add("<a@x>"), add("<b@x>", "<a@x>"), add("<c@x>", "<b@x>"), add("<d@x>") };
  }
  save();
  ASSERT_TRUE(vez::strict_io::exists(threads_file()));
  std::string const sound = ks::test::read_file(threads_file());
  reopen();
  expect_answers_as_the_threading(true, "sound");

  // A file of another state: written before a message was added by a
  // program that kept none.
  {
    database::coalesce_t const scope(*store, "add");
    ids.push_back(add("<e@x>", "<d@x>"));
  }
  save();
  // Damage of every kind the reader checks: cut short, a wrong count, a
  // thread id that is no part's, a changed id set.
  std::string cut = sound.substr(0, sound.size() - 3);
  std::string wrong_thread = sound;
  ASSERT_GT(wrong_thread.size(), 36u);
  wrong_thread[wrong_thread.size() - 4] = char(ids[3] + 7);
  for(std::string const& bytes : { sound, cut, wrong_thread, std::string("KSTHRDS1") })
  {
    close_store();
    ks::test::write_file(threads_file(), bytes);
    open_store();
    ks::test::stderr_capture_t capture;
    expect_answers_as_the_threading(false, "stale or damaged");
    EXPECT_THAT(capture.text(), testing::HasSubstr("Note: The thread ids kept with the store are out of date"));
  }
  close_store();
  path::remove(threads_file());
  open_store();
  {
    ks::test::stderr_capture_t capture;
    expect_answers_as_the_threading(false, "missing");
    EXPECT_THAT(capture.text(), testing::Not(testing::HasSubstr("thread ids")));
  }
  // The next save writes it again, without threading the store.
  reopen();
  int32_t const late = store->add_message(message("<f@x>", "<e@x>"), database::add_none);
  ASSERT_GT(late, 0);
  save();
  EXPECT_FALSE(store->threading.loaded());
  reopen();
  expect_answers_as_the_threading(true, "written again");
  EXPECT_EQ(store->get_header_string(late, "##thread-id"), std::to_string(ids[3]));
}

// The file itself over ids dense enough for a table by id and over sparse
// ones: one thread read from the pairs against the whole decoding, and
// damage that either reading must refuse.
TEST(StoredThreadsFile, OneThreadReadsAsTheWholeDecoding)
{
  // Ids one apart in a run from 2, one apart with gaps, a thousand apart.
  for(int32_t const spread : { 0, 1, 1000 })
  {
    std::string const where = "ids " + std::to_string(spread) + " apart";
    std::mt19937 random{ uint32_t(spread) };
    std::vector<int32_t> ids;
    for(int32_t n = 2; n <= 60; ++n)
    {
      if(spread == 0)
        ids.push_back(n);
      else if(random() % 5 != 0)
        ids.push_back(n * spread);
    }
    id_set_t const held(ks::sorted_unique, ids);
    // Each part follows an earlier first now and then, or is one itself.
    std::vector<int32_t> threads;
    std::vector<int32_t> firsts;
    for(int32_t id : held)
    {
      bool const follows = !firsts.empty() && random() % 2 == 0;
      threads.push_back(follows ? firsts[random() % firsts.size()] : id);
      if(!follows)
        firsts.push_back(id);
    }
    std::string const bytes = ks::stored_threads::encode(held, threads);
    std::span<int32_t const> const in_place(held.data(), held.size());
    ASSERT_EQ(ks::stored_threads::decode(bytes, held), threads) << where;
    for(size_t at = 0; at != held.size(); ++at)
    {
      id_set_t expected;
      for(size_t other = 0; other != held.size(); ++other)
      {
        if(threads[other] == held[at])
          expected.insert(held[other]);
      }
      EXPECT_EQ(ks::stored_threads::thread_with_first(bytes, in_place, held[at]), expected) << where << ": " << held[at];
    }
    int32_t gap = held.front();
    while(spread != 0 && held.contains(gap))
      ++gap;
    ASSERT_TRUE(spread == 0 || gap < held.back()) << where;
    // Below, above and between the ids held.
    for(int32_t const absent : { 0, -1, held.front() - 1, held.back() + 1, spread == 0 ? held.back() + 2 : gap })
      EXPECT_EQ(ks::stored_threads::thread_with_first(bytes, in_place, absent), id_set_t()) << where << ": " << absent;

    // Pairs start after the 28 bytes of the header, (id, thread) each.
    auto const field_at = [](size_t pair, size_t field) { return 28 + pair * 8 + field * 4; };
    auto const read_field = [&](size_t pair, size_t field) {
      uint32_t value = 0;
      for(size_t i = 0; i != 4; ++i)
        value |= uint32_t(uint8_t(bytes[field_at(pair, field) + i])) << (8 * i);
      return int32_t(value);
    };
    auto const with_field = [&](size_t pair, size_t field, int32_t value) {
      std::string changed = bytes;
      for(size_t i = 0; i != 4; ++i)
        changed[field_at(pair, field) + i] = char((uint32_t(value) >> (8 * i)) & 0xFF);
      return changed;
    };
    size_t const pairs = (bytes.size() - 28) / 8;
    ASSERT_GE(pairs, 3u) << where;
    size_t const last = pairs - 1;
    std::vector<int32_t> const fewer(held.begin(), held.end() - 1);
    std::vector<std::pair<std::string, std::string>> const damaged = {
      { "a thread id that follows another", with_field(last, 1, read_field(0, 0)) },
      { "an id held by no part", with_field(last, 0, held.back() + 1) },
      { "pairs out of order", with_field(0, 0, read_field(last, 0)) },
      { "a part its own follower", with_field(0, 1, read_field(0, 0)) },
      { "cut short", bytes.substr(0, bytes.size() - 4) },
    };
    for(auto const& [what, changed] : damaged)
    {
      EXPECT_EQ(ks::stored_threads::decode(changed, held), std::nullopt) << where << ": " << what;
      for(int32_t const first : firsts)
        EXPECT_EQ(ks::stored_threads::thread_with_first(changed, in_place, first), std::nullopt) << where << ": " << what;
    }
    EXPECT_EQ(ks::stored_threads::decode(bytes, id_set_t(ks::sorted_unique, fewer)), std::nullopt) << where;
    EXPECT_EQ(ks::stored_threads::thread_with_first(bytes, std::span<int32_t const>(fewer), firsts.front()), std::nullopt) << where;
    // As many ids with the same largest, one of them moved: every chain of
    // the fingerprint sees it.
    for(size_t at = 1; spread > 1 && at != 9; ++at)
    {
      std::vector<int32_t> moved(held.begin(), held.end());
      moved[at] += 1;
      EXPECT_EQ(ks::stored_threads::decode(bytes, id_set_t(ks::sorted_unique, moved)), std::nullopt) << where << ": " << at;
      EXPECT_EQ(ks::stored_threads::thread_with_first(bytes, std::span<int32_t const>(moved), firsts.front()), std::nullopt)
        << where << ": " << at;
    }

    // Stores saved before the fingerprint's chains were interleaved keep the
    // first form: its magic and one FNV-1a chain over the ids. It reads as
    // the new form; either magic with the other's fingerprint is refused.
    uint64_t serial = 0xcbf29ce484222325ull;
    for(int32_t id : held)
      serial = (serial ^ uint32_t(id)) * 0x100000001b3ull;
    serial ^= serial >> 33;
    serial *= 0xff51afd7ed558ccdull;
    serial ^= serial >> 33;
    std::string first_form = bytes;
    first_form.replace(0, 8, "KSTHRDS1");
    for(size_t i = 0; i != 8; ++i)
      first_form[16 + i] = char((serial >> (8 * i)) & 0xFF);
    EXPECT_EQ(ks::stored_threads::decode(first_form, held), threads) << where;
    for(int32_t const first : firsts)
    {
      EXPECT_EQ(ks::stored_threads::thread_with_first(first_form, in_place, first),
        ks::stored_threads::thread_with_first(bytes, in_place, first)) << where << ": " << first;
    }
    std::string first_magic = bytes;
    first_magic.replace(0, 8, "KSTHRDS1");
    std::string new_magic = first_form;
    new_magic.replace(0, 8, bytes.substr(0, 8));
    ASSERT_NE(bytes.substr(0, 8), "KSTHRDS1") << where;
    for(std::string const& mixed : { first_magic, new_magic })
    {
      EXPECT_EQ(ks::stored_threads::decode(mixed, held), std::nullopt) << where;
      EXPECT_EQ(ks::stored_threads::thread_with_first(mixed, in_place, firsts.front()), std::nullopt) << where;
    }
  }
}

} // namespace
