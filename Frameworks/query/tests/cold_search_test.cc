// A search over a store just opened reads its header columns where they lie
// on disk and opens the parent column only when something needs a message's
// parts. Its answers must be those of columns whose slots were read in: a
// table of header queries (non-ASCII names, empty values, case folding,
// negation, several values of one message, combinations) answered cold, then
// with every column read in; and after the search, what reads parts and
// what changes the store answers as a store that read everything at once.
#include "message_store_fixture.h"

#include <query/query.h>
#include <query/query_manager.h>

#include <store/coalesce.h>
#include <store/database_header_oracle.h>

#include <VezMIME/body_part.h>

#include <gtest/gtest.h>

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
  int32_t add(mail_t const& mail, int number, std::string const& body = "Hello.\n")
  {
    std::string const text = std::string("From: ") + mail.from + "\nTo: me@example.com\nSubject: " + mail.subject
      + "\nMessage-ID: <m" + std::to_string(number) + "@example.com>\nMIME-Version: 1.0\n"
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

  // Each query computed afresh: lets every result nobody holds go.
  std::vector<id_set_t> answers()
  {
    for(int i = 0; i < 8; ++i)
      pass_time(query_t::release_delay() + 1);
    std::vector<id_set_t> result;
    for(std::string const& text : queries())
    {
      query_t* const query = store->query_manager.query_for_query_string(text);
      EXPECT_TRUE(query) << text;
      result.push_back(query ? query->current_set() : id_set_t());
    }
    return result;
  }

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

} // namespace
