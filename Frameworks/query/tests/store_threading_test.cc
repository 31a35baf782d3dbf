// The global threading as the store feeds it: messages added through the
// whole add path, deleted through the delayed deletion, threaded again
// from scratch when the store opens, or in the background; and a query over
// "##thread-id".
#include "message_store_fixture.h"

#include <query/query.h>
#include <query/persistent_set_query.h>
#include <query/query_manager.h>

#include <query/reference_threading.h>

#include <store/coalesce.h>

#include <VezMIME/body_part.h>

#include <gtest/gtest.h>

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

} // namespace
