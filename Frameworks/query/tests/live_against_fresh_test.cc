// Live queries against the same queries evaluated afresh: a real store takes
// seeded random batches of the changes mail brings (arrivals with shared
// Message-IDs, replies before their parents and References in circles,
// deletions, moves between mailboxes, flags set locally and by a server,
// subjects, dates, references and expunge marks rewritten, a hand-filled
// set changed, smart mailboxes' aliases redefined, the clock moved on),
// while queries of the kinds the program holds stay live (a mailbox, its
// unread, flagged, junk, tags, threads and the threads holding flagged or
// unread messages, the firsts of threads, date ranges, body text, the parts
// of undeleted messages, aliases over aliases as counts are, combinations
// and negations). After every batch each live query must hold what the same
// text gives when computed from nothing, and its callback must have heard
// each change once; now and then the store is saved and opened again, and
// the queries made anew must hold what the live ones held.
//
// The fresh answer is the text compiled over a set of its own that holds
// the store's messages, with the aliases written out: it shares no query
// with the live one (field queries are made per context), only the columns,
// the threading and the stored sets.
#include "controller_fixture.h"

#include <query/keep_alive.h>
#include <query/query.h>
#include <query/query_manager.h>

#include <platform/main_loop.h>
#include <test_support/fixed_clock.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <random>

namespace ks::test {
namespace {
// Named apart from the other tests of the binary's unity batches.
namespace live_fresh {

constexpr double start_time = 1700000000;
char const* const mailboxes[] = { "imap://me@imap.example.com/INBOX", "imap://me@imap.example.com/Archive",
  "imap://me@other.example.com/INBOX" };
char const* const flag_tokens[] = { "\\Seen", "\\Flagged", "Junk", "Work", "later", "\\Deleted" };
char const* const subjects[] = { "alpha", "Alpha beta", "gamma", "Re: delta", "Delta" };
char const* const bodies[] = { "Body.", "An apple a day.", "Pineapple", "APPLE PIE and a long line of text to make the message larger" };

std::string replace_all(std::string text, std::string const& from, std::string const& to)
{
  for(size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string describe(id_set_t const& ids)
{
  std::string text;
  for(int32_t id : ids)
    text += std::to_string(id) + " ";
  return text;
}

std::string const server_text = "{ctx}.filter(#source.protocol =[c] 'imap').filter(#source.server =[c] 'me@imap.example.com')";
std::string const inbox_text = server_text + ".filter(#source.path =[c] 'INBOX')";
std::string const archive_text = server_text + ".filter(#source.path =[c] 'Archive')";
std::string const unread_text = "#flags.flag !=[x] '\\Seen' and #flags.flag !=[x] '\\Deleted'";
std::string const nonexpunge_text = "{ctx}.filter(#imap-expunge !exists and #flags.flag !=[x] '\\Deleted')";
std::string const flagged_text = "{ctx}.filter(#flags.flag = '\\Flagged')";
// What the alias "Box" (a smart mailbox's) is defined as in turn.
std::string const box_texts[] = {
  inbox_text,
  archive_text,
  "{ctx}.filter(#source.server =[c] 'me@other.example.com')",
  inbox_text + " or " + flagged_text,
  "(" + archive_text + ").filter(subject ~ 'alpha')",
};
// And the alias "Outer", as a count's is defined over its mailbox's.
std::string const outer_texts[] = {
  "({box}).filter(" + unread_text + ")",
  "{box} or {ctx}.filter(#flags.flag = 'junk')",
  "(" + archive_text + ").filter(" + unread_text + ")",
};

// The texts the test holds live: "{ctx}" stands for the set of messages
// they are asked within, "{box}" and "{outer}" for the aliases "Box" and
// "Outer", "{picked}" for a temporary set the test fills and "{parts}" for
// the store's set of parts.
std::vector<std::string> query_texts(std::vector<int32_t> const& thread_firsts)
{
  std::string const& inbox = inbox_text;
  std::string const& archive = archive_text;
  std::string const& unread = unread_text;
  std::string const& flagged = flagged_text;
  std::vector<std::string> texts = {
    "{ctx}",
    inbox,
    archive,
    "(" + inbox + ").filter(" + unread + ")",
    "(" + server_text + ").filter(" + unread + ")",
    flagged,
    "#flags.flag = 'junk'",
    "#flags ~ 'work' and #flags.flag !=[x] 'Later'",
    "#flags.flag =[x] '\\Seen'",
    "##tags ~ 'work'",
    "#source-name = 'Work' and #flags.flag !=[x] '\\Seen'",
    "#source-name =[c] " + flagged + ".#source-name",
    "subject ~ 'alpha'",
    "subject !~[c] 'Alpha' and references !exists",
    "#unquoted ~ 'apple'",
    // The first starts the later ones (a known superset of their answers).
    "#unquoted ~[a] 'apple'",
    "#unquoted ~[a] 'apple pie'",
    "#unquoted ~[a] 'pineapple'",
    "#size >[n] 180",
    "#date-sent > 10 days ago and #date-sent < 3 days ago",
    "#date-sent >[f] 7 days ago",
    "#date-received > 1 days ago",
    "in-reply-to exists or references exists",
    "##thread-id =[c] " + flagged + ".##thread-id",
    "##thread-id !=[c] " + flagged + ".##thread-id",
    "##thread-id =[c] {ctx}.filter(" + unread + ").##thread-id",
    "#body-part-id =[c] {ctx}.##thread-id",
    "subject ~ " + archive + ".subject",
    "#date-sent < " + flagged + ".#date-sent",
    inbox + " or " + flagged,
    inbox + " xor {ctx}.filter(subject ~ 'alpha')",
    "!(" + inbox + ")",
    "!(" + inbox + " or " + archive + ")",
    "(" + archive + " and !" + flagged + ").filter(#date-sent < 5 days ago)",
    "{box}",
    "{box}.filter(" + unread + ")",
    "!{box} or " + flagged,
    "{outer}",
    "!{outer}",
    "{outer}.filter(subject ~ 'alpha') or {picked}",
    nonexpunge_text,
    "{parts}.filter(#root-body-part =[c] (" + nonexpunge_text + ").#body-part-id or #body-part-id =[c] (" + nonexpunge_text + ").#body-part-id)",
    "content-type =[a] 'image/png'",
    "content-disposition !exists[a] or #size <[n] 150",
    "{parts}.filter(content-type ~ 'image')",
    "{picked}",
    "{picked}.filter(" + unread + ")",
    "!{picked} and " + inbox,
  };
  for(int32_t first : thread_firsts)
    texts.push_back("##thread-id = " + std::to_string(first));
  return texts;
}

// Texts first held in the middle of the run, none shared with the above.
std::string const late_texts[] = {
  "(" + inbox_text + ").filter(#flags.flag = 'junk')",
  "##thread-id =[c] {ctx}.filter(#flags.flag = 'junk').##thread-id",
  "{box}.filter(subject ~ 'delta')",
  "!(" + archive_text + " or {ctx}.filter(#flags.flag = 'Work'))",
  "#date-sent > 4 days ago and #flags.flag !=[x] '\\Seen'",
};

class LiveAgainstFresh : public controller_test_t {
protected:
  struct watched_t {
    std::string text;
    query::query_t* query = nullptr;
    id_set_t heard;
  };

  struct named_account_t : account_progress_t {
    std::string progress_for_message(int32_t) override { return "-"; }
    std::string get_name() const override { return "Work"; }
  };

  void SetUp() override
  {
    clock = std::make_unique<fixed_clock_t>(start_time);
    controller_test_t::SetUp();
    name_the_account();
  }
  // The account list and the tags the user keeps, as the controller has
  // them at start.
  void name_the_account()
  {
    controller->imap_accounts["me@imap.example.com"] = std::make_shared<named_account_t>();
    tags().add_tag("Work");
  }
  void TearDown() override
  {
    unwatch();
    picked_hold.reset();
    controller_test_t::TearDown();
    clock.reset();
    query::detail::set_waiting_change_limits(0, 0);
  }

  size_t pick(size_t below) { return std::uniform_int_distribution<size_t>(0, below - 1)(random); }
  bool chance(double p) { return std::bernoulli_distribution(p)(random); }

  std::string message_id() { return "<m" + std::to_string(pick(60)) + "@x>"; }

  static std::string canonical_date(time_t when)
  {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
  }
  time_t random_date() { return time_t(clock->seconds()) - time_t(pick(20 * 86400)); }

  std::shared_ptr<body_part_t> message(std::string const& id, std::string const& in_reply_to, std::string const& references,
    std::string const& source, bool with_attachment = false)
  {
    time_t const when = random_date();
    std::tm parts{};
    gmtime_r(&when, &parts);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &parts);
    std::string text = "From: Anna <anna@example.com>\nSubject: " + std::string(subjects[pick(std::size(subjects))])
      + "\nDate: " + date + "\nMessage-ID: " + id + "\n";
    if(!in_reply_to.empty())
      text += "In-Reply-To: " + in_reply_to + "\n";
    if(!references.empty())
      text += "References: " + references + "\n";
    std::string const body = bodies[pick(std::size(bodies))];
    if(with_attachment)
      text += "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=bb\n\n--bb\nContent-Type: text/plain\n\n" + body
        + "\n--bb\nContent-Type: image/png\nContent-Disposition: attachment; filename=a.png\n\nPNG\n--bb--\n";
    else
      text += "\n" + body + "\n";
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> parsed = copy_body_part(bytes);
    parsed->set_header("#source", source);
    return parsed;
  }

  std::string random_references()
  {
    std::string references;
    for(size_t n = pick(4); n != 0; --n)
      references += (references.empty() ? "" : " ") + message_id();
    return references;
  }

  void add_message()
  {
    std::string const in_reply_to = chance(0.5) ? message_id() : "";
    std::string const references = chance(0.4) ? random_references() : "";
    bool const with_attachment = chance(0.25);
    std::shared_ptr<body_part_t> parsed = message(message_id(), in_reply_to, references, mailboxes[pick(std::size(mailboxes))], with_attachment);
    std::string flags;
    for(char const* token : flag_tokens)
    {
      if(chance(0.25))
        flags += (flags.empty() ? "" : " ") + std::string(token);
    }
    parsed->set_header("#flags", flags);
    int32_t const id = in_scope ? store->coalesced_add_message(parsed, database::add_none) : store->add_message(parsed, database::add_none);
    ASSERT_GT(id, 0);
    live.insert(id);
    added_in_scope.insert(id);
    if(with_attachment)
      multipart.insert(id);
  }

  int32_t random_message()
  {
    auto it = live.begin();
    std::advance(it, pick(live.size()));
    return *it;
  }

  // The message written again with other references or another
  // Message-ID, as a stored message whose headers were edited is.
  void rewrite(int32_t id)
  {
    if(multipart.contains(id))
      return;
    bool const new_id = chance(0.3);
    std::string const old_id = store->get_header_string(id, "message-id");
    std::shared_ptr<body_part_t> const rewritten = message(new_id ? message_id() : old_id, message_id(),
      chance(0.5) ? random_references() : "", store->get_header_string(id, "#source"));
    rewritten->unique_id = id;
    rewritten->updated_headers.insert("in-reply-to");
    rewritten->updated_headers.insert("references");
    if(new_id)
      rewritten->updated_headers.insert("message-id");
    rewritten->has_changed = true;
    rewritten_since_open = true;
    ASSERT_EQ(in_scope ? store->coalesced_add_message(rewritten, database::update) : store->add_message(rewritten, database::update), id);
  }

  void random_change()
  {
    if(live.size() < 4)
    {
      add_message();
      return;
    }
    int32_t const id = random_message();
    switch(pick(14))
    {
      case 0:
      case 1:
      case 2:
        store->set_flag_state(id, flag_tokens[pick(std::size(flag_tokens))], chance(0.5));
        break;
      case 3:
      {
        // What a server reports replaces the flags as they stand.
        std::string flags;
        for(char const* token : flag_tokens)
        {
          if(chance(0.3))
            flags += (flags.empty() ? "" : " ") + std::string(token);
        }
        store->set_flags_header(id, flags);
        break;
      }
      case 4:
        store->set_source(id, mailboxes[pick(std::size(mailboxes))]);
        break;
      case 5:
        store->set_header(id, "subject", subjects[pick(std::size(subjects))]);
        break;
      case 6:
        store->set_header(id, "#date-sent", canonical_date(random_date()));
        break;
      case 7:
        // Added in this scope and already written again.
        rewrite(added_in_scope.empty() || chance(0.5) ? id : *std::prev(added_in_scope.end()));
        break;
      case 8:
      {
        id_set_t ids{ id };
        if(!added_in_scope.empty() && chance(0.3))
          ids.insert(*added_in_scope.begin());
        else if(chance(0.3))
          ids.insert(random_message());
        stderr_capture_t quiet;
        store->delete_messages_with_delay(ids);
        for(int32_t gone : ids)
        {
          live.erase(gone);
          added_in_scope.erase(gone);
        }
        break;
      }
      case 9:
        // Expunged on the server, or given back.
        if(chance(0.5))
          store->set_header(id, "#imap-expunge", "1");
        else
          store->clear_header(id, "#imap-expunge");
        break;
      case 10:
      {
        id_set_t ids{ id };
        if(chance(0.5))
          ids.insert(random_message());
        query::query_t* const picked = store->query_manager.query_for_query_string("$Picked");
        if(chance(0.6))
          picked->add_msg_ids(ids, query::change_with_callbacks);
        else
          picked->remove_msg_ids(ids, query::change_with_callbacks);
        break;
      }
      default:
        add_message();
        break;
    }
  }

  std::string live_text(std::string const& text) const
  {
    std::string result = replace_all(replace_all(text, "{ctx}", "$Msgs"), "{box}", "$Box");
    result = replace_all(replace_all(result, "{outer}", "$Outer"), "{picked}", "$Picked");
    return replace_all(result, "{parts}", "$Parts");
  }
  // The same without the alias, with the filled set narrowed to the fresh
  // context (which it lies within) and the parts joined with an empty set,
  // so that nothing is shared.
  std::string fresh_text(std::string const& text) const
  {
    std::string expanded = replace_all(text, "{outer}", "(" + outer_texts[outer] + ")");
    expanded = replace_all(replace_all(expanded, "{box}", "(" + box_texts[box] + ")"), "{picked}", "($Picked and {ctx})");
    expanded = replace_all(expanded, "{parts}", "($Parts or $FreshNothing)");
    return replace_all(expanded, "{ctx}", "$FreshContext");
  }
  void define_box(size_t which)
  {
    box = which;
    store->query_manager.implementation().set_alias("Box", live_text(box_texts[box]));
  }
  void define_outer(size_t which)
  {
    outer = which;
    store->query_manager.implementation().set_alias("Outer", live_text(outer_texts[outer]));
  }

  void watch(std::vector<std::string> const& texts)
  {
    watched.clear();
    for(std::string const& text : texts)
      watch_one(text);
  }
  void watch_one(std::string const& text)
  {
    watched_t& entry = watched.emplace_back();
    entry.text = text;
    entry.query = store->query_manager.query_for_query_string(live_text(text));
    ASSERT_TRUE(entry.query) << text;
    entry.query->add_report_change_callback("mirror", [&entry](query::id_set_ptr_t const& added, query::id_set_ptr_t const& removed) {
      for(int32_t id : *added)
        EXPECT_TRUE(entry.heard.insert(id).second) << "added twice: " << id << " in " << entry.text;
      for(int32_t id : *removed)
        EXPECT_EQ(entry.heard.erase(id), 1u) << "removed without being there: " << id << " in " << entry.text;
    }, query::query_t::deferred_callback);
    entry.heard = entry.query->current_set();
  }
  void unwatch()
  {
    for(watched_t& entry : watched)
      entry.query->remove_report_change_callback("mirror", query::query_t::deferred_callback);
    watched.clear();
  }

  // Each text compiled within a set of its own holding the store's
  // messages, computed from nothing and let go again.
  std::vector<id_set_t> fresh_answers()
  {
    query::query_t* const context = store->query_manager.query_for_query_string("$FreshContext");
    context->set_msg_ids_now(store->query_manager.query_for_query_string("$Msgs")->current_set());
    std::vector<id_set_t> answers;
    for(watched_t const& entry : watched)
    {
      query::query_t* const fresh = store->query_manager.query_for_query_string(fresh_text(entry.text), context);
      EXPECT_TRUE(fresh && (fresh == context || !fresh->is_live())) << entry.text;
      if(!fresh)
        return answers;
      fresh->increase_live_count();
      answers.push_back(fresh->current_result());
      fresh->decrease_live_count(query::query_t::release_now);
    }
    context->clear_msg_ids_now();
    return answers;
  }

  void check(std::string const& where)
  {
    ASSERT_EQ(describe(store->query_manager.query_for_query_string("$Msgs")->current_set()), describe(live)) << where << ", seed " << seed;
    std::vector<id_set_t> const fresh = fresh_answers();
    ASSERT_EQ(fresh.size(), watched.size()) << where;
    for(size_t i = 0; i != watched.size(); ++i)
    {
      watched_t const& entry = watched[i];
      ASSERT_EQ(describe(entry.query->current_result()), describe(fresh[i])) << where << ", seed " << seed << ": " << entry.text;
      ASSERT_EQ(describe(entry.heard), describe(fresh[i])) << where << ", seed " << seed << " (heard): " << entry.text;
    }
  }

  // Saved, closed and opened again: the queries made anew over what was
  // read back hold what the live ones held.
  void reopen_and_compare(std::string const& where)
  {
    std::vector<std::string> texts;
    std::vector<id_set_t> before;
    for(watched_t const& entry : watched)
    {
      texts.push_back(entry.text);
      before.push_back(entry.query->current_result());
    }
    // What the interface makes again at start: the alias and the set.
    id_set_t const picked = picked_hold->query()->current_set();
    unwatch();
    picked_hold.reset();
    {
      stderr_capture_t quiet;
      reopen();
    }
    name_the_account();
    define_box(box);
    define_outer(outer);
    picked_hold = std::make_unique<query::keep_alive_t>(store->query_manager.query_for_query_string("$Picked"));
    picked_hold->query()->add_msg_ids(picked, query::change_with_callbacks);
    watch(texts);
    for(size_t i = 0; i != watched.size(); ++i)
    {
      // A message written again keeps the links it had (the threading of
      // an open makes them from the references as they now are).
      if(rewritten_since_open && texts[i].find("thread-id") != std::string::npos)
        continue;
      ASSERT_EQ(describe(watched[i].query->current_result()), describe(before[i])) << where << ", seed " << seed << " (reopened): " << texts[i];
    }
    rewritten_since_open = false;
  }

  void run(unsigned run_seed, int batches)
  {
    seed = run_seed;
    random.seed(seed);
    {
      database::coalesce_t const scope(*store, "start");
      in_scope = true;
      for(int i = 0; i < 16; ++i)
        add_message();
      in_scope = false;
    }
    std::vector<int32_t> firsts;
    for(int32_t id : live)
    {
      if(firsts.size() < 3 && store->get_header_string(id, "##thread-id") == std::to_string(id))
        firsts.push_back(id);
    }
    define_box(0);
    define_outer(0);
    picked_hold = std::make_unique<query::keep_alive_t>(store->query_manager.query_for_query_string("$Picked"));
    watch(query_texts(firsts));
    ASSERT_FALSE(watched[1].query->current_result().empty()) << "the inbox query finds the inbox";
    check("start");
    for(int batch = 0; batch < batches; ++batch)
    {
      std::string const where = "batch " + std::to_string(batch);
      size_t const count = 1 + pick(5);
      if(chance(0.15))
      {
        // Outside any scope each change commits on its own.
        for(size_t i = 0; i < count; ++i)
          random_change();
      }
      else
      {
        database::coalesce_t const scope(*store, "random");
        in_scope = true;
        for(size_t i = 0; i < count; ++i)
          random_change();
        // A list opened while a scope of changes is still open (a rule's
        // or a callback's), its first answer read before the scope ends.
        if(batch % 40 == 20 && next_late < std::size(late_texts))
          watch_one(late_texts[next_late++]);
        in_scope = false;
      }
      added_in_scope.clear();
      if(HasFatalFailure())
        return;
      // The delayed removal of deleted messages runs between batches, and
      // the clock moves on now and then.
      if(chance(0.3))
        vez::dispatch::main_loop::run_once(std::chrono::milliseconds(0));
      // The user edits the smart mailbox (outside the store's scopes).
      if(chance(0.1))
        define_box(pick(std::size(box_texts)));
      if(chance(0.05))
        define_outer(pick(std::size(outer_texts)));
      if(chance(0.05))
      {
        clock->advance(double(pick(2 * 86400)));
        vez::dispatch::main_loop::run_once(std::chrono::milliseconds(0));
      }
      check(where);
      if(HasFatalFailure())
        return;
      if(batch % 50 == 49)
        reopen_and_compare(where);
      if(HasFatalFailure())
        return;
    }
  }

  std::unique_ptr<fixed_clock_t> clock;
  unsigned seed = 0;
  std::mt19937 random;
  id_set_t live;
  id_set_t added_in_scope;
  // Messages with an attachment, which the test does not write again.
  id_set_t multipart;
  bool in_scope = false;
  bool rewritten_since_open = false;
  size_t box = 0;
  size_t outer = 0;
  size_t next_late = 0;
  std::unique_ptr<query::keep_alive_t> picked_hold;
  // A deque: callbacks hold their entries while more are added.
  std::deque<watched_t> watched;
};

TEST_F(LiveAgainstFresh, SeededBatchesOfMailChangesSeed1) { run(1, 200); }
TEST_F(LiveAgainstFresh, SeededBatchesOfMailChangesSeed2) { run(2, 200); }
TEST_F(LiveAgainstFresh, SeededBatchesOfMailChangesSeed3) { run(3, 200); }
TEST_F(LiveAgainstFresh, SeededBatchesOfMailChangesSeed4) { run(4, 200); }
// Every result keeps its small changes beside it, merged past three ids.
TEST_F(LiveAgainstFresh, SeededBatchesOfMailChangesWithChangesWaitingBesideResults)
{
  query::detail::set_waiting_change_limits(1, 3);
  run(5, 200);
}

} // namespace live_fresh
} // namespace
} // namespace ks::test
