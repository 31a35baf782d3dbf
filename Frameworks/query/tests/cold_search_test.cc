// A search over a store just opened reads its header columns where they lie
// on disk and opens the parent column only when something needs a message's
// parts. Its answers must be those of columns whose slots were read in: a
// table of header queries (non-ASCII names, empty values, case folding,
// negation, several values of one message, combinations) answered cold, then
// with every column read in; and after the search, what reads parts and
// what changes the store answers as a store that read everything at once.
#include "message_store_fixture.h"

#include <query/answer_once.h>
#include <query/persistent_set_query.h>
#include <query/query.h>
#include <query/query_manager.h>

#include <store/coalesce.h>
#include <store/database_header_oracle.h>

#include <VezMIME/body_part.h>
#include <test_support/file_content.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using query::query_t;

struct mail_t {
  char const* from;
  char const* subject;
  bool seen;
};

mail_t const mails[] = {
  { "Anna Schmidt <anna.schmidt@example.com>", "Budget review", true },
  { "\"Müller, Zoë\" <zoe.mueller@example.org>", "Übersicht: BUDGET 2025", false },
  { "ZOË <zoe@EXAMPLE.ORG>", "", false },
  { "anna.schmidt+lists@example.com", "Re: budget", true },
  { "Åsa Öberg <asa@example.net>", "日本語の件名", false },
  { "Carl <carl@example.net>", "Lunch", true },
  { "=?utf-8?q?Chlo=C3=A9?= <chloe@example.com>", "Budgetplanung", false },
};

std::vector<std::string> const& queries()
{
  static std::vector<std::string> const texts = {
    "from ~ 'anna.schmidt@example.com'",
    "from ~ example.org",
    "from ~ 'ZOË'",
    "from ~ 'zoë'",
    "from ~[c] 'Zoë'",
    "from ~ 'åsa'",
    "from ~ 'chloé'",
    "from !~ example.com",
    "from = 'carl <carl@example.net>'",
    "subject ~ budget",
    "subject ~[c] Budget",
    "subject ~[c] BUDGET",
    "subject = ''",
    "subject = lunch",
    "subject ~ ''",
    "subject ~ 'übersicht'",
    "subject ~ '日本'",
    "subject !~ budget",
    "subject < c",
    "#flags !~ '\\seen'",
    "#flags ~[c] '\\Seen'",
    "subject ~ budget and from ~ example.org and #flags !~ '\\seen'",
    "subject ~ budget or from ~ '.net'",
  };
  return texts;
}

class ColdSearch : public ks::test::message_store_test_t {
protected:
  int32_t add(mail_t const& mail, int number, std::string const& body = "Hello.\n", int reply_to = -1)
  {
    std::string const parent = reply_to < 0 ? "" : "In-Reply-To: <m" + std::to_string(reply_to) + "@example.com>\n";
    std::string const text = std::string("From: ") + mail.from + "\nTo: me@example.com\nSubject: " + mail.subject
      + "\nMessage-ID: <m" + std::to_string(number) + "@example.com>\n" + parent + "MIME-Version: 1.0\n"
      + "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n" + body
      + "--b\nContent-Type: text/plain\n\nSecond part.\n--b--\n";
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> parsed = copy_body_part(bytes);
    parsed->set_header("#source", "imap://me@imap.example.com/INBOX");
    parsed->set_header("#flags", mail.seen ? "\\Seen" : "");
    return store->add_message(parsed, database::add_none);
  }

  void add_all()
  {
    int number = 0;
    for(int round = 0; round != 3; ++round)
    {
      for(mail_t const& mail : mails)
        ASSERT_GT(add(mail, number++), 0);
    }
  }
  std::vector<id_set_t> answers() { return fresh_answers(queries()); }

  database_header_oracle_t& column(char const* name) { return *store->oracle_manager.oracle_for_persistent_header(name); }

  static constexpr char const* searched[] = { "from#lc", "from", "subject#lc", "subject", "#flags" };
};

TEST_F(ColdSearch, AnswersFromTheFilesInPlaceAsFromSlotsReadIn)
{
  add_all();
  save();
  reopen();
  // A search of one field walks every message: no column reads its slots
  // in (the others below may: an equality found through the field's index
  // and the later terms of a combination ask about a few ids).
  for(std::string const& text : queries())
  {
    if(text.find(" and ") == std::string::npos && text.find(" or ") == std::string::npos && text.find(" = ") == std::string::npos)
      store->query_manager.query_for_query_string(text)->current_set();
  }
  for(char const* name : searched)
    EXPECT_FALSE(column(name).loaded()) << name << ": read in for a search over every message";
  std::vector<id_set_t> const cold = answers();

  for(char const* name : searched)
    column(name).entries();
  std::vector<id_set_t> const read_in = answers();
  size_t found = 0;
  for(size_t i = 0; i != queries().size(); ++i)
  {
    EXPECT_EQ(cold[i], read_in[i]) << queries()[i];
    found += cold[i].empty() || cold[i].size() == store->msgs->current_result().size() ? 0 : 1;
  }
  EXPECT_GT(found, queries().size() * 2 / 3) << "a table whose queries find all or nothing tells nothing";
  // Spot checks that the table means what it says (three rounds of mails).
  EXPECT_EQ(cold[0].size(), 3u);
  EXPECT_EQ(cold[9].size(), 12u);
  EXPECT_EQ(cold[3], cold[2]);
}

TEST_F(ColdSearch, PartsOpenedAfterAColdSearchAnswerAsAtOnce)
{
  add_all();
  save();
  std::vector<id_set_t> const expected = answers();
  int32_t const first = *store->msgs->current_result().begin();
  std::vector<int32_t> expected_parts;
  store->get_all_subpart_ids(first, expected_parts);
  ASSERT_EQ(expected_parts.size(), 2u);
  id_set_t const expected_body = store->query_manager.query_for_query_string("#unquoted ~[a] 'second part'")->current_set();
  ASSERT_EQ(expected_body.size(), store->msgs->current_result().size());
  reopen();

  EXPECT_EQ(answers(), expected);
  // The parent column opens now, for the parts of a message and a search
  // of all parts.
  std::vector<int32_t> parts;
  store->get_all_subpart_ids(first, parts);
  EXPECT_EQ(parts, expected_parts);
  EXPECT_EQ(store->query_manager.query_for_query_string("#unquoted ~[a] 'second part'")->current_set(), expected_body);

  // Live queries hear of a new message and of a changed flag; computed
  // afresh they answer the same.
  query_t* const unread = store->query_manager.query_for_query_string("#flags !~ '\\seen'");
  query_t* const budget = store->query_manager.query_for_query_string("subject ~ budget");
  EXPECT_FALSE(unread->current_set().contains(first));
  ASSERT_GT(add(mails[1], 100), 0);
  {
    database::coalesce_t const scope(*store, "flag");
    store->set_column_value(first, "#flags", "");
  }
  EXPECT_TRUE(unread->current_set().contains(first));
  id_set_t const live_unread = unread->current_set();
  id_set_t const live_budget = budget->current_set();
  std::vector<id_set_t> const again = answers();
  EXPECT_EQ(again[19], live_unread);
  EXPECT_EQ(again[9], live_budget);
  save();
  reopen();
  EXPECT_EQ(answers(), again);
}

// Unread in one thread, asked once as the command line asks it: the part
// ids are read where they lie, not copied in; a flag held by far more
// messages than the thread has is looked up for the thread's messages
// alone. The answer is the one computed whole with the sets and the column
// read in, also with a flag changed behind the values file's cover and one
// changed without a save.
TEST_F(ColdSearch, OneThreadsUnreadAskedOnceCopiesNoSet)
{
  // Unread messages outnumber the thread's many times over.
  for(int number = 0; number != 100; ++number)
    ASSERT_GT(add(mails[1], number), 0);
  int32_t const root = add(mails[0], 200);
  int32_t const unread_reply = add(mails[1], 201, "Hello.\n", 200);
  int32_t const read_reply = add(mails[3], 202, "Hello.\n", 200);
  int32_t const unread_deeper = add(mails[4], 203, "Hello.\n", 201);
  ASSERT_GT(root, 0);
  std::string const text = "##thread-id = " + std::to_string(root) + " and #flags !~ '\\seen'";
  save();

  auto asked_once = [&](bool from_values_file) {
    for(int i = 0; i < 8; ++i)
      pass_time(query_t::release_delay() + 1);
    query_t* const query = store->query_manager.query_for_query_string(text);
    EXPECT_TRUE(query && !query->is_live());
    id_set_t storage;
    size_t const from_values = column("#flags").answers_from_values();
    id_set_t const once = query ? query::answer_once(*query, storage) : id_set_t();
    EXPECT_EQ(column("#flags").answers_from_values(), from_values + (from_values_file ? 1 : 0));
    return once;
  };
  auto computed_whole = [&] {
    store->parts->current_result();
    column("#flags").entries();
    return fresh_answers({ text }).front();
  };
  auto flag = [&](int32_t id, bool seen) {
    database::coalesce_t const scope(*store, "flag");
    store->set_flag_state(id, "\\Seen", seen);
  };

  struct step_t {
    char const* name;
    std::function<void()> change;
    id_set_t expected;
    // A column changed since the open has its slots read in: those answer.
    bool from_values_file;
  };
  std::vector<step_t> const steps = {
    { "as saved", [] { }, id_set_t{ unread_reply, unread_deeper }, true },
    { "a reply read since the values file", [&] {
       flag(unread_deeper, true);
       save();
       reopen();
     },
      id_set_t{ unread_reply }, true },
    { "the root unread, not saved", [&] { flag(root, false); }, id_set_t{ root, unread_reply }, false },
  };
  reopen();
  for(step_t const& step : steps)
  {
    SCOPED_TRACE(step.name);
    step.change();
    id_set_t const once = asked_once(step.from_values_file);
    EXPECT_TRUE(store->parts->waits_to_be_read_in()) << "the part ids were copied in";
    EXPECT_EQ(once, step.expected);
    EXPECT_EQ(computed_whole(), once);
    EXPECT_FALSE(once.contains(read_reply));
    reopen();
  }
}

// The store's id sets as a store that read them at once holds them.
struct sets_t {
  id_set_t parts, new_parts, deleted_parts, msgs, new_msgs, deleted_msgs;
  bool operator==(sets_t const&) const = default;
};

sets_t sets_of(database_t& store)
{
  return { store.parts->current_result(), store.new_parts->current_result(), store.deleted_parts->current_result(),
    store.msgs->current_result(), store.new_msgs->current_result(), store.deleted_msgs->current_result() };
}

// A message and its parts.
id_set_t with_parts(database_t& store, int32_t id)
{
  std::vector<int32_t> parts;
  store.get_all_subpart_ids(id, parts);
  id_set_t all(parts.begin(), parts.end());
  all.insert(id);
  return all;
}

// The large sets are read in when first used, not by the open: a header
// search reads "Msgs" only. Whatever comes first (a search, a new message,
// a deletion, a save, a thread question), the sets then hold what was
// stored with that change, live queries follow it, and a save and a reopen
// keep it.
TEST_F(ColdSearch, SetsReadInWhenFirstUsedHoldWhatWasStored)
{
  add_all();
  save();
  sets_t expected = sets_of(*store);
  ASSERT_EQ(expected.parts.size(), expected.msgs.size() * 3);
  int32_t const first = *expected.msgs.begin();
  int32_t const last = *std::prev(expected.msgs.end());
  id_set_t const first_thread = store->query_manager.query_for_query_string("##thread-id = " + std::to_string(first))->current_set();
  ASSERT_TRUE(first_thread.contains(first));

  struct first_use_t {
    char const* name;
    std::function<void(sets_t&)> use;
  };
  std::vector<first_use_t> const uses = {
    { "a header search", [&](sets_t&) { store->query_manager.query_for_query_string("subject ~ budget")->current_set(); } },
    { "a new message", [&](sets_t& model) {
       int32_t const id = add(mails[2], 40);
       ASSERT_GT(id, 0);
       model.msgs.insert(id);
       for(int32_t part : with_parts(*store, id))
         model.parts.insert(part);
     } },
    { "a deletion", [&](sets_t& model) {
       id_set_t const gone = with_parts(*store, last);
       store->delete_messages_with_delay(id_set_t{ last });
       for(int turn = 0; turn < 20 && (store->msgs->current_result().contains(last) || !store->deleted_parts->current_result().empty()); ++turn)
         pass_time(5);
       model.msgs.erase(last);
       for(int32_t part : gone)
         model.parts.erase(part);
     } },
    { "a save", [&](sets_t&) { save(); } },
    { "a thread question", [&](sets_t&) {
       EXPECT_EQ(store->query_manager.query_for_query_string("##thread-id = " + std::to_string(first))->current_set(), first_thread);
     } },
  };
  for(first_use_t const& use : uses)
  {
    SCOPED_TRACE(use.name);
    reopen();
    ASSERT_TRUE(store->parts->waits_to_be_read_in()) << "the open read the part ids in";
    ASSERT_TRUE(store->msgs->waits_to_be_read_in());
    query_t* const unread = store->query_manager.query_for_query_string("#flags !~ '\\seen'");
    unread->add_report_change_callback("held", [](query::id_set_ptr_t const&, query::id_set_ptr_t const&) { }, query_t::deferred_callback);
    unread->current_set();
    EXPECT_TRUE(store->parts->waits_to_be_read_in()) << "a header search read the part ids in";

    use.use(expected);
    EXPECT_EQ(sets_of(*store), expected);
    id_set_t const live = unread->current_set();
    unread->remove_report_change_callback("held", query_t::deferred_callback);
    EXPECT_EQ(answers()[19], live) << "the held query did not follow the change";
    EXPECT_EQ(live.contains(last), expected.msgs.contains(last));
    EXPECT_NE(live, id_set_t());
    save();
    reopen();
    EXPECT_EQ(sets_of(*store), expected) << "after a save and a reopen";
  }
}

// The open checks the sets as they are on disk without reading them in:
// an id of a message without its part still goes to the corruption
// handling; a set written out of order is read in sorted at once, and an id
// above the largest one handed out moves the next id past it.
TEST_F(ColdSearch, DamagedSetsAreFoundByTheOpenWithoutReadingThemIn)
{
  // A child started afresh: a forked one would meet this process's lock on
  // the store.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  add_all();
  save();
  sets_t const stored = sets_of(*store);
  close_store();
  auto ids_file = [&](char const* name) { return support + query::persistent_set_query_t::relative_path(name); };
  auto write_ids = [&](char const* name, std::vector<int32_t> const& ids) {
    ks::test::write_file(ids_file(name), std::string(reinterpret_cast<char const*>(ids.data()), ids.size() * 4));
  };
  std::vector<int32_t> const parts(stored.parts.begin(), stored.parts.end());
  std::vector<int32_t> const msgs(stored.msgs.begin(), stored.msgs.end());
  std::string const kept_parts = ks::test::read_file(ids_file("Parts"));

  struct damage_t {
    char const* name;
    char const* set;
    std::vector<int32_t> ids;
    char const* report;
  };
  std::vector<int32_t> without_first_part(parts);
  without_first_part.erase(std::find(without_first_part.begin(), without_first_part.end(), msgs.front()));
  std::vector<int32_t> without_last_part(parts);
  without_last_part.erase(std::find(without_last_part.begin(), without_last_part.end(), msgs.back()));
  std::vector<damage_t> const damages = {
    { "a message without its part", "Parts", without_first_part, "Message id exists with no corresponding body part id." },
    { "the last message without its part", "Parts", without_last_part, "Message id exists with no corresponding body part id." },
    { "a deleted message without its part", "DeletedMsgs", { parts.back() }, "Deleted message id exists with no corresponding body part id." },
    { "a new message without its part", "NewMsgs", { msgs.front() }, "New message id exists with no corresponding body part id." },
  };
  for(damage_t const& damage : damages)
  {
    SCOPED_TRACE(damage.name);
    write_ids(damage.set, damage.ids);
    EXPECT_DEATH(open_store(), testing::HasSubstr(std::string("Database corruption error: ") + damage.report));
    ks::test::write_file(ids_file("Parts"), kept_parts);
    ::unlink(ids_file("DeletedMsgs").c_str());
    ::unlink(ids_file("NewMsgs").c_str());
  }

  // Out of order, with an id beyond the largest handed out.
  int32_t const beyond = parts.back() + 1000;
  std::vector<int32_t> shuffled(parts.rbegin(), parts.rend());
  shuffled.insert(shuffled.begin() + 3, beyond);
  write_ids("Parts", shuffled);
  open_store();
  EXPECT_FALSE(store->parts->waits_to_be_read_in());
  sets_t expected = stored;
  expected.parts.insert(beyond);
  EXPECT_EQ(sets_of(*store), expected);
  EXPECT_EQ(answers()[0].size(), 3u);
  int32_t const added = add(mails[0], 60);
  EXPECT_GT(added, beyond);
}

} // namespace
