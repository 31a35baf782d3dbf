// A search over the whole store takes a stored column's distinct values from
// its values file (column_values.h) and the records and changes since. Its
// answers must be those of a walk over the column: random stores grown and
// changed over saves (flags flipped, subjects rewritten, messages deleted,
// changes left unsaved), each query answered with the files and again with
// them taken away; and a file that is damaged, stale or missing is never
// believed.
#include "message_store_fixture.h"

#include <query/answer_once.h>
#include <query/logical_query.h>
#include <query/query.h>
#include <query/persistent_set_query.h>
#include <query/query_manager.h>

#include <store/coalesce.h>
#include <store/database_header_oracle.h>
#include <store/word_index.h>

#include <VezMIME/body_part.h>
#include <VezMIME/cityhash.h>
#include <foundation/strict_io.h>
#include <test_support/file_content.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

// Named: the unity batches join this file with others that define the same
// helper names.
namespace column_values_tests {

using query::query_t;

char const* const senders[] = {
  "Anna Schmidt <anna.schmidt@example.com>", "\"Müller, Zoë\" <zoe.mueller@example.org>", "ZOË <zoe@EXAMPLE.ORG>",
  "anna.schmidt+lists@example.com", "Åsa Öberg <asa@example.net>", "Carl <carl@example.net>",
};
char const* const subject_words[] = { "Budget", "review", "Übersicht", "lunch", "日本語", "", "budgetplanung" };
char const* const flag_values[] = { "", "\\Seen", "\\Seen Work", "Work" };
char const* const mailboxes[] = { "imap://me@imap.example.com/INBOX", "imap://me@imap.example.com/Archive" };

// Every indexed column, and the kinds of comparison over each (equality,
// order, substrings, negation, exact and folded, combinations).
std::vector<std::string> const& queries()
{
  static std::vector<std::string> const texts = {
    "from ~ 'anna.schmidt@example.com'",
    "from ~ example.org",
    "from ~ 'zoë'",
    "from !~ example.com",
    "from = 'carl <carl@example.net>'",
    "from ~[c] 'Zoë'",
    "subject ~ budget",
    "subject !~ budget",
    "subject = ''",
    "subject ~ 'übersicht'",
    "subject < l",
    "subject > 'budget'",
    "subject !< l",
    "subject !> 'budget again'",
    "#flags !~ '\\seen'",
    "#flags ~[c] '\\Seen'",
    "#flags = ''",
    "#flags ~ work",
    "#source ~ archive",
    "#source = 'imap://me@imap.example.com/INBOX'",
    "#date-sent > '2025-06-01' and #date-sent < '2025-07-01'",
    "#date-sent < '2025-02'",
    "#date-sent !> '2025-04'",
    "#date-sent ~ '-03-'",
    "subject ~ budget and from ~ example.org and #flags !~ '\\seen' and #date-sent > '2025-03-01'",
    "subject ~ lunch or #flags ~ work",
    "subject ~ budget and #flags !~ '\\seen'",
    "from ~ example.org and (subject ~ lunch or #flags ~ work) and #source ~ archive",
    "from !~ example.com and (subject ~ review xor #flags ~ work) and #date-sent < '2025-07'",
    "subject ~ budget and from !~ example.com and #flags !~ '\\seen' and #date-sent > '2025-03-01' and #date-sent < '2025-09-01' "
      "and #source = 'imap://me@imap.example.com/INBOX'",
    "#flags exists and subject !exists and from ~ anna",
    "#date-sent !> '2025-10' and (#flags ~ work and subject ~ budget) and (from ~ 'zoë' or #source ~ inbox)",
    "#flags !~ '\\seen' and cc !~ example.org",
    // Ranges: closed, empty, inverted, equal bounds, values beginning with
    // a bound, bounds the values hold, beside other members.
    "#date-sent > '2025-03-05' and #date-sent < '2025-03-06'",
    "#date-sent !< '2025-03-05' and #date-sent !> '2025-03-06'",
    "#date-sent > '2025-06-30 99' and #date-sent < '2025-07-01'",
    "#date-sent > '2025-09' and #date-sent < '2025-03'",
    "#date-sent > '2025-05' and #date-sent < '2025-05'",
    "#date-sent !< '2025-05' and #date-sent !> '2025-05'",
    "#date-sent < '2025-09' and subject ~ budget and #date-sent !< '2025-02-14' and from ~ example.org",
    "subject > 'b' and subject < 'm' and #date-sent > '2025-04' and #date-sent !> '2025-08'",
    "from !> 'z' and from !< 'c'",
    "#source ~ inbox and (cc ~ anna or subject ~ lunch) and #date-sent < '2025-09'",
  };
  return texts;
}

char const* const indexed[] = { "from#lc", "cc#lc", "subject#lc", "#flags", "#source", "#date-sent" };

class ColumnValues : public ks::test::message_store_test_t {
protected:
  void SetUp() override
  {
    message_store_test_t::SetUp();
    // Small stores reach both a file rewritten and records behind its cover.
    header_files::detail::set_values_rewrite_floor(8);
  }
  void TearDown() override
  {
    message_store_test_t::TearDown();
    header_files::detail::set_values_rewrite_floor(0);
    header_files::detail::hold_values_rebuilds(false);
    header_files::detail::set_compaction_bounds(0, 0);
    query::detail::set_narrowing_ratio(0);
  }

  int32_t add(std::mt19937& random, int number)
  {
    auto pick = [&](auto const& items) { return items[random() % std::size(items)]; };
    std::string const subject = std::string(pick(subject_words)) + " " + pick(subject_words);
    // Only some messages have a Cc: its comparisons range over those alone.
    std::string const cc = random() % 3 == 0 ? std::string("Cc: ") + pick(senders) + "\n" : std::string();
    std::string const text = std::string("From: ") + pick(senders) + "\nTo: me@example.com\n" + cc + "Subject: " + subject
      + "\nMessage-ID: <m" + std::to_string(number) + "@example.com>\n\nHello.\n";
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> parsed = copy_body_part(bytes);
    parsed->set_header("#source", pick(mailboxes));
    parsed->set_header("#flags", pick(flag_values));
    char date[40];
    std::snprintf(date, sizeof(date), "2025-%02u-%02u 10:%02u:00 +0000", unsigned(random() % 12 + 1), unsigned(random() % 28 + 1),
      unsigned(random() % 60));
    parsed->set_header("#date-sent", date);
    return store->add_message(parsed, database::add_none);
  }

  // Flags flipped, subjects, mailboxes and dates rewritten, a message
  // deleted; with `second_dates`, a second date for some messages too.
  void change(std::mt19937& random, std::vector<int32_t>& ids, bool second_dates = false)
  {
    {
      database::coalesce_t const scope(*store, "changes");
      for(int i = 0; i != 12 && !ids.empty(); ++i)
      {
        int32_t const id = ids[random() % ids.size()];
        switch(random() % (second_dates ? 5 : 4))
        {
          case 0: store->set_flag_state(id, "\\Seen", !store->get_flag_state(id, "\\Seen")); break;
          case 1: store->set_header(id, "subject", std::string(subject_words[random() % std::size(subject_words)]) + " again"); break;
          case 2: store->set_header(id, "#source", mailboxes[random() % std::size(mailboxes)]); break;
          case 3: store->set_header(id, "#date-sent", random() % 2 ? "2025-03-05 08:00:00 +0000" : "2025-06-15 12:00:00 +0000"); break;
          // A message below a range and above it at once.
          case 4: column("#date-sent").add_header(id, random() % 2 ? "2025-01-01 00:00:00 +0000" : "2025-12-31 00:00:00 +0000"); break;
        }
      }
    }
    if(random() % 2 == 0 && ids.size() > 4)
    {
      size_t const at = random() % ids.size();
      int32_t const gone = ids[at];
      ids.erase(ids.begin() + ptrdiff_t(at));
      store->delete_messages_with_delay(id_set_t{ gone });
      for(int turn = 0; turn < 20 && store->msgs->current_result().contains(gone); ++turn)
        pass_time(5);
    }
  }
  std::vector<id_set_t> answers() { return fresh_answers(queries()); }

  database_header_oracle_t& column(char const* name) { return *store->oracle_manager.oracle_for_persistent_header(name); }

  size_t answers_from_values()
  {
    size_t count = 0;
    for(char const* name : indexed)
      count += column(name).answers_from_values();
    return count;
  }

  // The answers with the values files and the word index taken away: walks
  // over the columns.
  std::vector<id_set_t> walked_answers()
  {
    store->oracle_manager.set_word_index(nullptr);
    std::vector<std::string> moved;
    for(char const* name : indexed)
    {
      column(name).forget_values_file();
      std::string const path = column(name).values_path();
      if(vez::strict_io::exists(path) && vez::strict_io::rename_file(path, path + ".aside"))
        moved.push_back(path);
    }
    size_t const before = answers_from_values();
    std::vector<id_set_t> const walked = answers();
    EXPECT_EQ(answers_from_values(), before) << "answered from a file that is not there";
    for(std::string const& path : moved)
      EXPECT_TRUE(vez::strict_io::rename_file(path + ".aside", path));
    for(char const* name : indexed)
      column(name).forget_values_file();
    store->oracle_manager.set_word_index(store->word_index.get());
    return walked;
  }

  // Each query answered once with nothing held, then computed whole: the
  // same ids. Returns how many members of the ands were left unevaluated
  // (tested per id, or not needed once nothing was left).
  size_t expect_answers_once_as_whole()
  {
    std::vector<query_t*> asked;
    for(std::string const& text : queries())
      asked.push_back(store->query_manager.query_for_query_string(text));
    // A negation inside: what neither a lunch subject nor Carl sent.
    query::manager_implementation_t& manager = store->query_manager.implementation();
    query_t* const either = store->query_manager.query_for_query_string("subject ~ lunch or from ~ carl");
    query_t* const neither = manager.logical_query(static_cast<query::logical_query_t*>(either)->subqueries(),
      query::logical_not, store->msgs);
    asked.push_back(manager.logical_query({ neither, store->query_manager.query_for_query_string("#flags !~ '\\seen'") },
      query::logical_and, nullptr));
    size_t unevaluated = 0;
    for(query_t* query : asked)
    {
      EXPECT_TRUE(query);
      if(!query)
        continue;
      SCOPED_TRACE(query->to_string());
      for(int i = 0; i < 8; ++i)
        pass_time(query::query_t::release_delay() + 1);
      EXPECT_FALSE(query->is_live()) << "still held: the answer would not be asked cold";
      id_set_t storage;
      id_set_t const once = query::answer_once(*query, storage);
      auto const* const logical = dynamic_cast<query::logical_query_t const*>(query);
      if(logical && logical->type() == query::logical_and)
      {
        EXPECT_FALSE(query->is_live()) << "an answer asked once made the and live";
        for(query_t const* member : logical->subqueries())
          unevaluated += !member->is_live();
      }
      EXPECT_EQ(once, query->current_set());
    }
    return unevaluated;
  }

  // Where a values file's body begins: behind the header and a check of
  // each 4,096 bytes of the body.
  static size_t body_start(std::string const& file)
  {
    uint32_t counts[2];
    std::memcpy(counts, file.data() + 72, sizeof(counts));
    size_t const body = 24 * size_t(counts[0]) + 4 * size_t(counts[1]);
    return 96 + 8 * ((body + 4095) / 4096);
  }
  static size_t blocks_of(std::string const& file) { return (body_start(file) - 96) / 8; }

  // The blocks' checks and the file's check made anew over what it holds.
  static void checked_anew(std::string& file)
  {
    size_t const start = body_start(file);
    for(size_t block = 0; block != blocks_of(file); ++block)
    {
      size_t const first = start + 4096 * block;
      uint64_t const check = CityHash64(file.data() + first, std::min<size_t>(4096, file.size() - first));
      std::memcpy(file.data() + 96 + 8 * block, &check, sizeof(check));
    }
    uint64_t const check = CityHash64(file.data(), 88) * 0x9E3779B97F4A7C15ull ^ CityHash64(file.data() + 96, start - 96);
    std::memcpy(file.data() + 88, &check, sizeof(check));
  }

  void expect_same(std::vector<id_set_t> const& from_values, std::vector<id_set_t> const& walked)
  {
    ASSERT_EQ(from_values.size(), walked.size());
    for(size_t i = 0; i != walked.size(); ++i)
      EXPECT_EQ(from_values[i], walked[i]) << queries()[i];
  }
};

TEST_F(ColumnValues, AnswerAsAWalkOverRandomStores)
{
  size_t rounds_from_values = 0;
  size_t unevaluated_members = 0;
  // The subjects' substrings come from the word index.
  size_t rounds_from_words = 0;
  // Two bounds of the dates answered as one run of their values.
  size_t rounds_with_ranges = 0;
  // From a file written at nearly every save to one that lags far behind
  // the records (clears and values of changed messages among them).
  uint64_t const floors[] = { 8, 64, 1000 };
  for(unsigned seed = 1; seed != 4; ++seed)
  {
    SCOPED_TRACE("seed " + std::to_string(seed));
    header_files::detail::set_values_rewrite_floor(floors[seed - 1]);
    std::mt19937 random(seed);
    std::vector<int32_t> ids;
    int number = int(seed) * 1000;
    for(int round = 0; round != 6; ++round)
    {
      SCOPED_TRACE("round " + std::to_string(round));
      for(int i = 0, n = int(random() % 40) + 5; i != n; ++i)
      {
        int32_t const id = add(random, number++);
        ASSERT_GT(id, 0);
        ids.push_back(id);
      }
      if(round % 2 == 1)
        change(random, ids, seed == 2);
      save();
      reopen();
      // Records behind the cover, and values not saved yet (new messages
      // need no slots read in; a rewritten value does).
      if(round % 3 == 2)
        change(random, ids, seed == 2);
      for(int i = 0, n = int(random() % 6); i != n; ++i)
      {
        int32_t const id = add(random, number++);
        ASSERT_GT(id, 0);
        ids.push_back(id);
      }
      // The changes behind the cover noted one by one in some rounds and in
      // a table by id in the others.
      header_files::detail::set_ids_per_sparse_change(round % 2 ? 1 : SIZE_MAX);
      // Asked once while the columns wait on disk: every member narrowed
      // on the ids left, then only on far fewer ids than the store holds
      // (the default, which small stores rarely reach).
      size_t const ranges_before = column("#date-sent").ranges_from_values();
      query::detail::set_narrowing_ratio(1);
      unevaluated_members += expect_answers_once_as_whole();
      query::detail::set_narrowing_ratio(0);
      expect_answers_once_as_whole();
      rounds_with_ranges += column("#date-sent").ranges_from_values() != ranges_before;
      size_t const before = answers_from_values();
      size_t const searched = store->word_index->searches();
      std::vector<id_set_t> const from_values = answers();
      rounds_from_values += answers_from_values() != before;
      rounds_from_words += store->word_index->searches() != searched;
      expect_same(from_values, walked_answers());
    }
    header_files::detail::set_ids_per_sparse_change(0);
    // The next seed starts from an empty store.
    close_store();
    ks::test::remove_tree(support);
    ASSERT_TRUE(vez::strict_io::create_directory(support.c_str()));
    open_store();
  }
  EXPECT_GE(rounds_from_values, 12u) << "the values files answered too rarely to show anything";
  EXPECT_GE(unevaluated_members, 100u) << "the answers asked once evaluated every member whole";
  EXPECT_GE(rounds_from_words, 12u) << "the word index answered too rarely to show anything";
  EXPECT_GE(rounds_with_ranges, 9u) << "the ranges were rarely answered as one run";
}

// A file due to be written again while another one is being written stays
// as it is until a later save, answering for what it covers, unless it
// covers less than two thirds of its column.
TEST_F(ColumnValues, AFileDueWhileAnotherIsWrittenWaitsForALaterSave)
{
  std::mt19937 random(11);
  std::vector<int32_t> ids;
  int number = 0;
  auto const save_after_adding = [&](int count) {
    {
      database::coalesce_t const scope(*store, "adds");
      for(int i = 0; i != count; ++i)
        ids.push_back(add(random, number++));
    }
    save();
  };
  // One record of the mailbox for each message.
  std::string const path = column("#source").values_path();
  save_after_adding(64);
  ASSERT_TRUE(vez::strict_io::exists(path));
  std::string const covering_64 = ks::test::read_file(path);

  header_files::detail::hold_values_rebuilds(true);
  save_after_adding(16);
  EXPECT_EQ(ks::test::read_file(path), covering_64) << "written while another file was";
  EXPECT_TRUE(column("#source").changed) << "no later save asked for";
  reopen();
  size_t const before = column("#source").answers_from_values();
  std::vector<id_set_t> const held_answers = answers();
  EXPECT_GT(column("#source").answers_from_values(), before) << "the file kept does not answer";
  expect_same(held_answers, walked_answers());

  // 104 records, 40 of them behind the file: written whatever else is.
  save_after_adding(24);
  std::string const covering_104 = ks::test::read_file(path);
  EXPECT_NE(covering_104, covering_64) << "a file a third behind was not written";

  // Only the mailboxes change: nothing else is written beside them.
  header_files::detail::hold_values_rebuilds(false);
  {
    database::coalesce_t const scope(*store, "moves");
    for(size_t i = 0; i != 16; ++i)
      store->set_header(ids[i], "#source", mailboxes[i % 2]);
  }
  save();
  EXPECT_NE(ks::test::read_file(path), covering_104) << "not written at the next save with none other";
  reopen();
  expect_same(answers(), walked_answers());
}

// A save that ends a run writes every file that is due, the ones beside
// another one too: no later save comes for them.
TEST_F(ColumnValues, ASaveThatEndsARunWritesTheFilesThatWouldWait)
{
  std::mt19937 random(13);
  for(int number = 0; number != 64; ++number)
    add(random, number);
  save();
  // A record for each message: sixteen more are due, and not far behind.
  char const* const each[] = { "from#lc", "subject#lc", "#flags", "#source", "#date-sent" };
  std::vector<std::string> covering_64;
  for(char const* const name : each)
    covering_64.push_back(ks::test::read_file(column(name).values_path()));

  header_files::detail::hold_values_rebuilds(true);
  {
    database::coalesce_t const scope(*store, "adds");
    for(int number = 64; number != 80; ++number)
      add(random, number);
  }
  {
    header_files::values_catch_up_t const catch_up;
    save();
  }
  for(size_t i = 0; i != std::size(each); ++i)
  {
    SCOPED_TRACE(each[i]);
    EXPECT_NE(ks::test::read_file(column(each[i]).values_path()), covering_64[i]) << "left for a later save";
    EXPECT_FALSE(column(each[i]).changed) << "a later save asked for";
  }
  header_files::detail::hold_values_rebuilds(false);
  reopen();
  size_t const before = column("from#lc").answers_from_values();
  std::vector<id_set_t> const from_files = answers();
  EXPECT_GT(column("from#lc").answers_from_values(), before) << "the files written do not answer";
  expect_same(from_files, walked_answers());
}

TEST_F(ColumnValues, DamagedStaleOrMissingFilesAreNotBelieved)
{
  std::mt19937 random(7);
  std::vector<int32_t> ids;
  for(int i = 0; i != 60; ++i)
    ids.push_back(add(random, i));
  save();
  reopen();
  std::vector<id_set_t> const expected = walked_answers();
  // The senders' file, and the dates' that the ranges read.
  for(char const* const name : { "#date-sent", "from#lc" })
  {
    SCOPED_TRACE(name);
    std::string const path = column(name).values_path();
    ASSERT_TRUE(vez::strict_io::exists(path));
    std::string const good = ks::test::read_file(path);

    struct variant_t {
      char const* name;
      std::function<void()> make;
    };
    auto write = [&](std::string const& content) { ks::test::write_file(path, content); };
    auto flipped = [&](size_t at) {
      std::string damaged = good;
      damaged[at] = char(damaged[at] ^ 0x20);
      return damaged;
    };
    std::vector<variant_t> const variants = {
      { "cut short", [&] { write(good.substr(0, good.size() - 4)); } },
      { "an id changed", [&] { write(flipped(good.size() - 2)); } },
      { "a value's offset changed", [&] { write(flipped(88)); } },
      { "the cover's hash changed", [&] { write(flipped(24)); } },
      { "the cover changed", [&] { write(flipped(8)); } },
      { "another format", [&] { write(flipped(7)); } },
      { "empty", [&] { write(""); } },
      { "missing", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); } },
    };
    for(variant_t const& variant : variants)
    {
      SCOPED_TRACE(variant.name);
      reopen();
      variant.make();
      size_t const before = column(name).answers_from_values();
      expect_same(answers(), expected);
      EXPECT_EQ(column(name).answers_from_values(), before);
      write(good);
    }

    // An entry outside the file under checks made anew, as a writer's fault
    // would leave it: the middle one, which every halving reads first. It is
    // found as it is read and gives no answer.
    {
      std::string damaged = good;
      uint32_t value_count = 0;
      std::memcpy(&value_count, damaged.data() + 72, sizeof(value_count));
      ASSERT_GT(value_count, 2u);
      uint32_t const outside[] = { 0xFFFFFF00u, 1u, 0x7FFFFFFFu, 1u };
      std::memcpy(damaged.data() + body_start(damaged) + 16 * (value_count / 2), outside, sizeof(outside));
      checked_anew(damaged);
      reopen();
      write(damaged);
      expect_same(answers(), expected);
      write(good);
    }
  }
  std::string const path = column("from#lc").values_path();

  // Column files copied (new files, the same bytes) are recognised by
  // their content.
  reopen();
  for(std::string const& file : { column("from#lc").offsets_path(), column("from#lc").strings_path() })
  {
    std::string const copy = ks::test::read_file(file);
    ks::test::write_file(file + ".copy", copy);
    ASSERT_TRUE(vez::strict_io::rename_file(file + ".copy", file));
  }
  {
    size_t const copied_before = column("from#lc").answers_from_values();
    expect_same(answers(), expected);
    EXPECT_GT(column("from#lc").answers_from_values(), copied_before) << "copied files not recognised";
  }

  // A column rewritten by another hand (a compaction) no longer hashes as
  // the old file's cover says, though its records fit in the files.
  reopen();
  std::string const stale = ks::test::read_file(column("#flags").values_path());
  header_files::detail::set_compaction_bounds(0.01, 0);
  {
    database::coalesce_t const scope(*store, "flips");
    for(int32_t id : ids)
      store->set_flag_state(id, "\\Seen", !store->get_flag_state(id, "\\Seen"));
  }
  save();
  header_files::detail::set_compaction_bounds(0, 0);
  reopen();
  std::vector<id_set_t> const flipped_answers = walked_answers();
  ks::test::write_file(column("#flags").values_path(), stale);
  size_t const before = column("#flags").answers_from_values();
  expect_same(answers(), flipped_answers);
  EXPECT_EQ(column("#flags").answers_from_values(), before) << "a stale file answered";

  // The first save of a process writes what it cannot trust again.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  reopen();
  {
    database::coalesce_t const scope(*store, "one more");
    ids.push_back(add(random, 100));
  }
  save();
  reopen();
  EXPECT_TRUE(vez::strict_io::exists(path));
  size_t const from_before = column("from#lc").answers_from_values();
  EXPECT_EQ(answers()[0], walked_answers()[0]);
  EXPECT_GT(column("from#lc").answers_from_values(), from_before);
}

// A large file is checked a block at a time as answers read it: damage
// where an answer reads makes it walk the column, damage elsewhere does
// not keep the others from the file. Every answer stays the walk's.
TEST_F(ColumnValues, EachBlockIsCheckedWhenAnAnswerFirstReadsIt)
{
  std::mt19937 random(11);
  for(int i = 0; i != 400; ++i)
    add(random, i);
  save();
  reopen();
  std::vector<id_set_t> const expected = walked_answers();
  std::string const path = column("#date-sent").values_path();
  std::string const good = ks::test::read_file(path);
  ASSERT_GE(blocks_of(good), 3u) << "the dates should fill several blocks";

  // Whether a query was answered from the dates' file, and what it gave.
  auto from_file = [&](std::string const& text, id_set_t const& walked) {
    size_t const before = column("#date-sent").answers_from_values();
    std::vector<id_set_t> const answer = fresh_answers({ text });
    EXPECT_EQ(answer.at(0), walked) << text;
    return column("#date-sent").answers_from_values() > before;
  };
  std::string const first_month = "#date-sent < '2025-02'";
  std::string const a_range = "#date-sent > '2025-06-01' and #date-sent < '2025-07-01'";
  id_set_t const first_month_walked = expected.at(size_t(std::find(queries().begin(), queries().end(), "#date-sent < '2025-02'") - queries().begin()));
  id_set_t const range_walked = expected.at(size_t(std::find(queries().begin(), queries().end(), a_range) - queries().begin()));
  ASSERT_FALSE(first_month_walked.empty());

  struct variant_t {
    char const* name;
    size_t at;                  // the byte flipped, behind the blocks' checks
    // Whether the range's answer still is (unset: it may read the byte or
    // not, as its members are asked), and the first month's.
    std::optional<bool> range_from_file;
    bool first_month_from_file;
  };
  size_t const start = body_start(good);
  // The first value's entry, which the first month's run begins with; the
  // last value's place, which no comparison of dates reads; the first
  // value's ids, which a range reads to find ids of two values.
  uint32_t value_count = 0;
  std::memcpy(&value_count, good.data() + 72, sizeof(value_count));
  std::vector<variant_t> const variants = {
    { "the first entry", start + 4, std::nullopt, false },
    { "the last place", good.size() - 2, true, true },
    { "the first ids", start + 16 * size_t(value_count) + 1, false, false },
  };
  for(variant_t const& variant : variants)
  {
    SCOPED_TRACE(variant.name);
    reopen();
    std::string damaged = good;
    damaged[variant.at] = char(damaged[variant.at] ^ 0x20);
    ks::test::write_file(path, damaged);
    // The range first: a file found damaged is not read again.
    bool const range = from_file(a_range, range_walked);
    if(variant.range_from_file)
      EXPECT_EQ(range, *variant.range_from_file);
    EXPECT_EQ(from_file(first_month, first_month_walked), variant.first_month_from_file);
    expect_same(answers(), expected);
  }
  ks::test::write_file(path, good);
  reopen();
  EXPECT_TRUE(from_file(first_month, first_month_walked));
  EXPECT_TRUE(from_file(a_range, range_walked));
}

} // namespace column_values_tests
