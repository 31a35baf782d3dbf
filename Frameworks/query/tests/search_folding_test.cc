// Searches of mail in other scripts and spellings, as a person types them:
// Greek words ending in a final sigma typed with the medial one or in
// capitals, Turkish dotted and dotless i's, the sharp s written as "ss",
// ligatures and full-width letters. Each is run through the word index and
// through the columns alone, on a new store and on one whose lower-cased
// columns were written by the plain lower-casing of earlier versions.
#include "message_store_fixture.h"

#include <query/query.h>
#include <query/query_manager.h>

#include <store/database_header_oracle.h>
#include <store/oracle_manager.h>
#include <store/word_index.h>

#include <VezMIME/body_part.h>
#include <foundation/text.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace search_folding_cases {

std::string message(std::string const& id, std::string const& from, std::string const& subject, std::string const& body)
{
  return "From: " + from + "\nTo: me@example.org\nSubject: " + subject + "\nMessage-ID: <" + id
    + "@example.com>\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
    + body;
}

std::vector<std::string> const& messages()
{
  static std::vector<std::string> const texts = {
    message("greek", "Ελένη <eleni@example.gr>", "Ο δρόμος", "Το ΟΔΟΣΤΡΩΜΑ είναι βρεγμένο.\nΟ δρόμος κλειστός.\n"),
    message("turkish", "Şükrü Yıldız <sukru@example.com.tr>", "İstanbul toplantısı", "KIRMIZI elma ve Diyarbakır.\n"),
    message("german", "Jürgen Groß <juergen@example.de>", "Die Straße", "Grüße aus der HAUPTSTRAẞE.\n"),
    message("forms", "Office <office@example.jp>", "Ｍａｉｌ ｎｏｔｅ", "Das ﬁnale Angebot.\n"),
    message("ascii", "Bob <bob@example.com>", "Lunch", "Nothing else here, see final notes.\n"),
  };
  return texts;
}

struct search_t {
  std::string query;
  std::vector<size_t> found; // indexes into messages()
};

std::vector<search_t> const& searches()
{
  static std::vector<search_t> const table = {
    { "subject ~ 'δρόμοσ'", { 0 } },
    { "subject ~ 'ΔΡΌΜΟΣ'", { 0 } },
    { "#unquoted ~[a] 'οδοσ'", { 0 } },
    { "#unquoted ~[a] 'ΟΔΌΣ'", {} },          // the accent is a letter of its own
    { "#unquoted ~[a] 'δρόμοσ κλειστόσ'", { 0 } },
    { "from ~ 'ΕΛΈΝΗ'", { 0 } },
    { "subject ~ istanbul", { 1 } },
    { "subject ~ 'İSTANBUL'", { 1 } },
    { "#unquoted ~[a] 'kırmızı'", { 1 } },
    { "#unquoted ~[a] diyarbakir", { 1 } },
    { "from ~ yildiz", { 1 } },
    { "subject ~ STRASSE", { 2 } },
    { "#unquoted ~[a] 'hauptstraße'", { 2 } },
    { "#unquoted ~[a] 'grüsse'", { 2 } },
    { "from ~ gross", { 2 } },
    { "#unquoted ~[a] final", { 3, 4 } },
    { "#unquoted ~[a] 'ﬁnale'", { 3 } },
    { "subject ~ 'mail note'", { 3 } },
    // An exact search still compares the text as written.
    { "#unquoted ~[ac] finale", {} },
    { "#unquoted ~[ac] 'ﬁnale'", { 3 } },
    { "subject ~[c] 'Straße'", { 2 } },
    { "subject ~[c] STRASSE", {} },
  };
  return table;
}

std::vector<std::string> query_texts()
{
  std::vector<std::string> texts;
  for(search_t const& search : searches())
    texts.push_back(search.query);
  return texts;
}

class SearchFolding : public ks::test::message_store_test_t {
protected:
  std::vector<int32_t> add_all()
  {
    std::vector<int32_t> ids;
    for(std::string const& text : messages())
    {
      std::vector<char> bytes(text.begin(), text.end());
      std::shared_ptr<body_part_t> parsed = copy_body_part(bytes);
      parsed->set_header("#source", "imap://me@imap.example.com/INBOX");
      ids.push_back(store->add_message(parsed, database::add_none));
      EXPECT_GT(ids.back(), 0);
    }
    return ids;
  }

  // Every search finds its messages, through the index and without it.
  void expect_found(std::vector<int32_t> const& ids)
  {
    for(bool indexed : { true, false })
    {
      SCOPED_TRACE(indexed ? "through the word index" : "through the columns");
      store->oracle_manager.set_word_index(indexed ? store->word_index.get() : nullptr);
      std::vector<id_set_t> const answers = fresh_answers(query_texts());
      for(size_t i = 0; i < searches().size(); ++i)
      {
        std::vector<int32_t> expected;
        for(size_t found : searches()[i].found)
          expected.push_back(ids[found]);
        EXPECT_EQ(std::vector<int32_t>(answers[i].begin(), answers[i].end()), expected) << searches()[i].query;
      }
    }
    store->oracle_manager.set_word_index(store->word_index.get());
  }
};

TEST_F(SearchFolding, TypedWordsFindTheMailAsWritten)
{
  std::vector<int32_t> const ids = add_all();
  expect_found(ids);
  save();
  reopen();
  expect_found(ids);
}

// A store whose lower-cased columns hold what plain lower-casing gave (the
// final sigma kept, "ß" and "ﬁ" as they are) is folded again when it opens,
// in the save that records it; a word index saved over those columns is not
// left naming the old words.
TEST_F(SearchFolding, AStoreLoweredByAnEarlierVersionIsFoldedAgain)
{
  std::vector<int32_t> const ids = add_all();
  fresh_answers(query_texts()); // builds the word index
  for(std::string const field : { "from", "to", "subject", "#unquoted", "#quoted" })
  {
    database_header_oracle_t* const column = store->oracle_manager.oracle_for_persistent_header(field);
    database_header_oracle_t* const companion = store->oracle_manager.oracle_for_persistent_header(field + "#lc");
    ASSERT_TRUE(column && companion) << field;
    for(int32_t id : store->parts->current_result())
    {
      std::vector<std::string> values;
      auto const [first, last] = column->get_values_for_msg_id(id);
      for(auto it = first; it != last; ++it)
      {
        if(!it->forgotten())
          values.push_back(text::lowercase(it->to_string()));
      }
      for(size_t i = 0; i < values.size(); ++i)
      {
        if(i == 0)
          companion->silent_set_header(id, values[i]);
        else
          companion->silent_add_header(id, values[i]);
      }
      if(!values.empty())
        companion->did_change_header(id);
    }
  }
  // The index as an earlier version saved it: the words of those values.
  store->word_index->build_from(store->oracle_manager.word_index_columns(), store->oracle_manager.parent_oracle());
  store->main_plist.erase("searchFolding");
  save();
  close_store();
  {
    ks::test::stderr_capture_t capture;
    open_store();
    EXPECT_THAT(capture.text(), testing::HasSubstr("Note: Folding the searchable text of the store again"));
  }
  expect_found(ids);
  save();
  close_store();
  {
    ks::test::stderr_capture_t capture;
    open_store();
    EXPECT_THAT(capture.text(), testing::Not(testing::HasSubstr("Folding")));
  }
  expect_found(ids);
  EXPECT_FALSE(store->word_index->find_missing_word(store->oracle_manager.word_index_columns()));
}

} // namespace search_folding_cases
