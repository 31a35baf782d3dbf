// Live queries over a real store under random flag, header and content-type
// changes, server flag reports, additions and deletions: after every scope
// each query must hold exactly what a plain model of the messages says, a
// full evaluation must agree, and every callback must have heard each change
// exactly once. The queries read stored columns ("#flags", "subject") and
// computed ones (attachment counts, source names, a format-string column).
#include "controller_fixture.h"

#include <query/query.h>

#include <store/format_string_oracle.h>
#include <foundation/text.h>

#include <platform/main_loop.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

namespace ks::test {
namespace {

// One text type and two others: message_model_t::attachments() counts a leaf unless its type
// starts with "text/", so each draw can move a message between the attachment counts.
char const* const leaf_types[] = { "text/plain", "image/png", "application/pdf" };
// "alpha" and "Alpha" both match the query subject = 'alpha', so a change from one to the other
// must leave that query's result alone.
char const* const subjects[] = { "alpha", "Alpha", "beta" };
// "Work" and "work" are the same flag to the model's sets, so setting one while the other stands
// must count as no change.
char const* const flag_tokens[] = { "\\Seen", "Work", "Later", "work" };
// SetUp registers an account for the first server only. The model expects the name "Work" for
// index 0 and "Unknown" for index 1.
char const* const servers[] = { "imap://me@imap.example.com/INBOX", "imap://me@other.example.com/INBOX" };

// What the test believes about one stored message.
struct message_model_t {
  std::string subject;
  std::set<std::string, less_than_strcasecmp> flags;
  // The types of the second and third parts inside the multipart. The first part is a fixed
  // text/plain body, which is no attachment and is left out here.
  std::string leaves[2];
  size_t server = 0;

  unsigned attachments() const
  {
    unsigned count = 0;
    for(std::string const& type : leaves)
      count += type.rfind("text/", 0) != 0;
    return count;
  }
};

// The callback made in watch() keeps a reference to this object, so it must stay where it is in
// memory from then on.
struct watched_query_t {
  std::string text;
  std::function<bool(message_model_t const&)> matches;
  query::query_t* query = nullptr;
  // The ids its callback has reported, starting from the result at the time of watching. It is
  // kept apart from the query's own result so that check_all can compare the two.
  id_set_t heard;
};

class RandomizedStore : public controller_test_t {
protected:
  void SetUp() override
  {
    controller_test_t::SetUp();
    auto work = std::make_shared<named_account_t>();
    work->name = "Work";
    controller->imap_accounts["me@imap.example.com"] = work;
    // The "#summary" column must be known before run() asks for a query on it. For a message here
    // it reads, for example, "beta by Anna".
    oracle_manager_t& columns = store->oracle_manager;
    columns.add_oracle(new format_string_oracle_t(columns.database_path(), "#summary", "${subject} by ${from.name}", &columns));
  }

  struct named_account_t : account_progress_t {
    std::string name;
    std::string progress_for_message(int32_t) override { return "-"; }
    std::string get_name() const override { return name; }
  };

  // Both bounds of the distribution are included, so pick(4) gives 0 to 3. The argument must be at
  // least 1, because 0 - 1 wraps around to the largest size_t.
  size_t pick(size_t below) { return std::uniform_int_distribution<size_t>(0, below - 1)(random); }
  bool chance(double p) { return std::bernoulli_distribution(p)(random); }

  // Stores a multipart message of three parts and records the same facts in the model. The part
  // order matters: random_change finds the two leaves again by their distance from the message's
  // id.
  void add_message()
  {
    message_model_t model;
    model.subject = subjects[pick(std::size(subjects))];
    model.leaves[0] = leaf_types[pick(std::size(leaf_types))];
    model.leaves[1] = leaf_types[pick(std::size(leaf_types))];
    model.server = pick(std::size(servers));
    std::string const text = "From: Anna <anna@example.com>\nSubject: " + model.subject + "\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=bb\n\n--bb\nContent-Type: text/plain\n\nBody.\n\n--bb\nContent-Type: "
      + model.leaves[0] + "\n\nA\n\n--bb\nContent-Type: " + model.leaves[1] + "\n\nB\n\n--bb--\n";
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    message->set_header("#source", servers[model.server]);
    message->set_header("#flags", "");
    int32_t const id = store->add_message(message, database::add_none);
    // A failed ASSERT leaves only this function, before the model learns of a message that was not
    // stored.
    ASSERT_GT(id, 0);
    messages[id] = model;
    added_in_scope.insert(id);
  }

  // Needs at least one message, since pick(0) is not allowed. random_change sees to that by adding
  // instead while there are fewer than three.
  int32_t random_message()
  {
    auto it = messages.begin();
    std::advance(it, pick(messages.size()));
    return it->first;
  }

  void random_change()
  {
    // A deletion takes at most two messages, so with three or more at the start one is left. This
    // early return is not counted in changes.
    if(messages.size() < 3)
    {
      add_message();
      return;
    }
    int32_t const id = random_message();
    message_model_t& model = messages[id];
    switch(pick(8))
    {
      case 0:
      case 1:
      {
        std::string const flag = flag_tokens[pick(std::size(flag_tokens))];
        bool const state = chance(0.5);
        // The store's answer is compared with what the model's set did. With "Work" set, setting
        // "work" inserts nothing, so both must say false.
        bool const changed = store->set_flag_state(id, flag, state);
        bool const expected = state ? model.flags.insert(flag).second : model.flags.erase(flag) != 0;
        EXPECT_EQ(changed, expected) << flag;
        break;
      }
      case 2:
      {
        // What a server reports replaces the flags as they stand.
        std::set<std::string, less_than_strcasecmp> flags;
        // If both "Work" and "work" are drawn, the set keeps the first, so the header never names
        // one flag twice.
        for(char const* token : flag_tokens)
        {
          if(chance(0.4))
            flags.insert(token);
        }
        store->set_flags_header(id, text::join(flags, " "));
        model.flags = flags;
        break;
      }
      case 3:
      {
        model.subject = subjects[pick(std::size(subjects))];
        store->set_header(id, "subject", model.subject);
        break;
      }
      case 4:
      {
        size_t const leaf = pick(2);
        model.leaves[leaf] = leaf_types[pick(std::size(leaf_types))];
        // The message has id, its text body id + 1 and the two leaves id + 2 and id + 3, so the
        // header goes to the part and not to the message.
        store->set_header(id + 2 + int32_t(leaf), "content-type", model.leaves[leaf]);
        break;
      }
      case 5:
      {
        // Swaps 0 and 1, which works only while servers has exactly two entries.
        model.server = 1 - model.server;
        store->set_source(id, servers[model.server]);
        break;
      }
      case 6:
      {
        // Sometimes twice, as a sync and a user action racing would.
        // Also a message added in this very scope.
        id_set_t ids{ id };
        // The id may have been deleted earlier in the same scope, as added_in_scope is not trimmed
        // by deletions. The store is then asked to delete it again, and the model's erase does
        // nothing.
        if(!added_in_scope.empty() && chance(0.3))
          ids.insert(*added_in_scope.begin());
        else if(chance(0.3))
          ids.insert(random_message());
        stderr_capture_t quiet;
        store->delete_messages_with_delay(ids);
        if(chance(0.2))
          store->delete_messages_with_delay(ids);
        for(int32_t gone : ids)
          messages.erase(gone);
        break;
      }
      default:
        add_message();
        break;
    }
    ++changes;
  }

  // Registers the callback first and then takes the current result as the starting point, so that
  // each later report is a difference against heard. A repeated or missing report shows up at once
  // in insert or erase.
  void watch(watched_query_t& watched)
  {
    watched.query = store->query_manager.query_for_query_string(watched.text);
    watched.query->add_report_change_callback("mirror", [&watched](query::id_set_ptr_t const& added, query::id_set_ptr_t const& removed) {
      for(int32_t id : *added)
        EXPECT_TRUE(watched.heard.insert(id).second) << "added twice: " << id << " in " << watched.text;
      for(int32_t id : *removed)
        EXPECT_EQ(watched.heard.erase(id), 1u) << "removed without being there: " << id << " in " << watched.text;
    }, query::query_t::deferred_callback);
    watched.heard = watched.query->current_set();
  }

  id_set_t expected(watched_query_t const& watched) const
  {
    id_set_t ids;
    for(auto const& [id, model] : messages)
    {
      if(watched.matches(model))
        ids.insert(id);
    }
    return ids;
  }

  // Compares three things with the model: the result kept up to date, a full evaluation, and the
  // sum of what the callback heard. An ASSERT ends only this function, so run() must look for the
  // failure itself.
  void check_all(int step)
  {
    for(watched_query_t const& watched : queries)
    {
      id_set_t const want = expected(watched);
      ASSERT_EQ(describe(watched.query->current_result()), describe(want)) << "step " << step << ": " << watched.text;
      id_set_t full;
      watched.query->perform_full_query(full);
      ASSERT_EQ(describe(full), describe(want)) << "step " << step << " (full): " << watched.text;
      ASSERT_EQ(describe(watched.heard), describe(want)) << "step " << step << " (heard): " << watched.text;
    }
  }

  // Turns ids into text, { 1, 2 } into "1 2 ", so that a failed comparison prints the ids.
  static std::string describe(id_set_t const& ids)
  {
    std::string text;
    for(int32_t id : ids)
      text += std::to_string(id) + " ";
    return text;
  }

  void run(unsigned seed, int scopes)
  {
    random.seed(seed);
    {
      // The block ends the scope before any query is built, so the first results are computed over
      // messages already committed.
      database::coalesce_t const scope(*store, "start");
      for(int i = 0; i < 12; ++i)
        add_message();
    }
    auto has_flag = [](char const* flag) { return [flag](message_model_t const& m) { return m.flags.contains(flag); }; };
    auto add_query = [&](std::string text, std::function<bool(message_model_t const&)> matches) {
      watched_query_t watched;
      watched.text = std::move(text);
      watched.matches = std::move(matches);
      // All entries are added before the first watch() call. Growing the vector later would move
      // them and leave the callbacks with dangling references.
      queries.push_back(std::move(watched));
    };
    add_query("#attachments-count = 1", [](message_model_t const& m) { return m.attachments() == 1; });
    add_query("#attachments-count = 0", [](message_model_t const& m) { return m.attachments() == 0; });
    // None of the other tokens contains "work", so the model can test for the flag itself instead
    // of searching the header text.
    add_query("#flags ~ 'work'", has_flag("Work"));
    add_query("#flags.flag = 'later'", has_flag("Later"));
    add_query("subject = 'alpha'", [](message_model_t const& m) { return text::ascii_lowercase(m.subject) == "alpha"; });
    // The subject is followed by " by " in the column, so this matches exactly the messages whose
    // subject is "beta". A change of subject must reach the computed column.
    add_query("#summary ~ 'beta by'", [](message_model_t const& m) { return m.subject == "beta"; });
    add_query("#source-name = 'Work'", [](message_model_t const& m) { return m.server == 0; });
    add_query("#attachments-count = 2 and #flags ~ 'later'",
      [](message_model_t const& m) { return m.attachments() == 2 && m.flags.contains("Later"); });
    add_query("#flags !~ 'work' and #source-name != 'Unknown'",
      [](message_model_t const& m) { return !m.flags.contains("Work") && m.server == 0; });
    // Members of different sizes, the unread one changing alone or with others.
    add_query("#flags !~ '\\seen' and subject = 'alpha' and #source-name = 'Work'",
      [](message_model_t const& m) { return !m.flags.contains("\\Seen") && text::ascii_lowercase(m.subject) == "alpha" && m.server == 0; });
    for(watched_query_t& watched : queries)
      watch(watched);
    check_all(-1);
    for(int step = 0; step < scopes; ++step)
    {
      size_t const count = 1 + pick(4);
      if(chance(0.15))
      {
        // Outside any scope each change commits on its own.
        for(size_t i = 0; i < count; ++i)
          random_change();
      }
      else
      {
        database::coalesce_t const scope(*store, "random");
        for(size_t i = 0; i < count; ++i)
          random_change();
      }
      // Cleared only after the scope has ended, so that a deletion inside it can hit a message
      // added moments before.
      added_in_scope.clear();
      check_all(step);
      if(HasFatalFailure())
        return;
      // The removal of marked messages runs between scopes.
      if(chance(0.3))
        vez::dispatch::main_loop::run_once(std::chrono::milliseconds(1));
    }
    // Guards against a run that mostly refilled the store, since those additions are not counted.
    EXPECT_GT(changes, scopes);
  }

  // Seeded in run(), so a failing step comes back with the same seed.
  std::mt19937 random;
  std::map<int32_t, message_model_t> messages;
  std::set<int32_t> added_in_scope;
  std::vector<watched_query_t> queries;
  int changes = 0;
};

TEST_F(RandomizedStore, IncrementalResultsFollowFlagsHeadersAndDeletionsSeed1) { run(1, 300); }
TEST_F(RandomizedStore, IncrementalResultsFollowFlagsHeadersAndDeletionsSeed2) { run(2, 300); }

} // namespace
} // namespace ks::test
