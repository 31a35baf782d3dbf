// Substring searches of body text answered through the word index must give
// exactly what a walk over every paragraph gives: a table of query strings
// over messages of every body form (plain, upper case, 8-bit UTF-8,
// quoted-printable, base64, HTML, alternatives, an attached message), run
// with the index and then with the store's columns alone, after adding,
// after removing and adding again, after reopening, and on a store saved
// before the index existed. Where the index decides a one-word constant on
// its own, a table of folding cases (non-ASCII letters, case, diacritics,
// punctuation, parts of longer words) proves its folding is the
// comparison's, and paragraphs changed after they were indexed are still
// judged by their values.
#include "message_store_fixture.h"

#include <query/query.h>
#include <query/query_manager.h>

#include <store/body_part_relations.h>
#include <store/coalesce.h>
#include <store/database_header_oracle.h>
#include <store/word_index.h>

#include <VezMIME/body_part.h>
#include <foundation/path_file_ops.h>
#include <foundation/strict_io.h>
#include <foundation/text.h>
#include <test_support/file_content.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using query::query_t;

std::string message(std::string const& id, std::string const& headers, std::string const& body)
{
  return "From: Anna Schmidt <anna.schmidt@example.com>\nTo: bernd@example.org\nSubject: Note " + id
    + "\nMessage-ID: <" + id + "@example.com>\nMIME-Version: 1.0\n" + headers + "\n" + body;
}

std::vector<std::string> const& messages()
{
  static std::vector<std::string> const texts = {
    message("plain", "Content-Type: text/plain; charset=us-ascii\n",
      "Please find the invoice attached.\n\nRegards,\nAnna\n\n> Did you send the Invoice?\n"),
    message("upper", "Content-Type: text/plain\n", "INVOICES ARE DUE ON 2025-06-01.\n\n> old invoice-number 42\n"),
    message("utf8", "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n",
      "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, die Stra\xC3\x9F" "e ist nass.\n\xC3\x84RGER mit der Rechnung.\n"),
    message("qp", "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n",
      "Die Rechnungs=\nnummer f=C3=BCr K=C3=B6ln ist 4711.\n"),
    message("base64", "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n",
      "YnVkZ2V0IG1lZXRpbmcgdG9tb3Jyb3cgYXQgbm9vbiwgYW5uYS5zY2htaWR0QGV4YW1wbGUuY29tCg==\n"),
    message("html", "Content-Type: text/html; charset=utf-8\n",
      "<html><body><p>Quarterly <b>bud</b>get review</p><p>Caf&eacute; at n&ouml;on</p></body></html>\n"),
    message("alternative", "Content-Type: multipart/alternative; boundary=alt\n",
      "--alt\nContent-Type: text/plain\n\nThe budget, in plain text.\n--alt\nContent-Type: text/html\n\n"
      "<p>The <i>budget</i>, in HTML: e-mail me</p>\n--alt--\n"),
    message("attached", "Content-Type: multipart/mixed; boundary=mix\n",
      "--mix\nContent-Type: text/plain\n\nSee the forwarded note.\n--mix\nContent-Type: message/rfc822\n\n"
      "From: Carl <carl@example.net>\nSubject: Inner\nMessage-ID: <inner@example.net>\n\n"
      "The inner invoice is overdue.\n--mix--\n"),
    message("nothing", "Content-Type: text/plain\n", "Lunch?\n"),
  };
  return texts;
}

// Body text only: the word index serves these fields.
std::vector<std::string> const& queries()
{
  static std::vector<std::string> const texts = {
    "#unquoted ~[a] invoice",
    "#unquoted ~[a] INVOICE",
    "#unquoted ~[ac] invoice",
    "#unquoted ~[ac] INVOICE",
    "#quoted ~[a] invoice",
    "#unquoted ~[a] invoice or #quoted ~[a] invoice",
    "#unquoted ~[a] invoice and #unquoted ~[a] regards",
    "#unquoted ~[a] voic",
    "#unquoted ~[a] invoices",
    "#unquoted ~ invoice",
    "#unquoted ~[a] 'gr\xC3\xBC\xC3\x9F" "e'",
    "#unquoted ~[a] 'k\xC3\xB6ln'",
    "#unquoted ~[ac] 'K\xC3\xB6ln'",
    "#unquoted ~[a] '\xC3\xA4rger'",
    "#unquoted ~[a] rechnungsnummer",
    "#unquoted ~[a] 4711",
    "#unquoted ~[a] budget",
    "#unquoted ~[a] 'bud get'",
    "#unquoted ~[a] 'meeting tomorrow'",
    "#unquoted ~[a] 'schmidt@example'",
    "#unquoted ~[a] '2025-06'",
    "#unquoted ~[a] 'e-mail'",
    "#unquoted ~[a] 'caf\xC3\xA9'",
    "#unquoted ~[a] overdue",
    "#unquoted ~[a] '@'",
    "#unquoted ~[a] ''",
    "#unquoted ~[a] nowhere",
    "#quoted ~[a] number",
    // The lower-cased subjects are indexed too; an attached message's
    // subject is a part's, found only with "a".
    "subject ~ note",
    "subject ~ 'NOTE U'",
    "subject ~ tf",
    "subject ~ inner",
    "subject ~[a] inner",
    "subject ~[c] Note",
    "subject ~ 'e a'",
  };
  return texts;
}

class WordIndex : public ks::test::message_store_test_t {
protected:
  int32_t add(std::string const& text)
  {
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> parsed = copy_body_part(bytes);
    parsed->set_header("#source", "imap://me@imap.example.com/INBOX");
    return store->add_message(parsed, database::add_none);
  }

  std::vector<int32_t> add_all()
  {
    std::vector<int32_t> ids;
    for(std::string const& text : messages())
    {
      ids.push_back(add(text));
      EXPECT_GT(ids.back(), 0);
    }
    return ids;
  }

  // Each query computed afresh: lets every result nobody holds go.
  std::vector<id_set_t> answers(std::vector<std::string> const& texts = queries())
  {
    for(int i = 0; i < 8; ++i)
      pass_time(query_t::release_delay() + 1);
    std::vector<id_set_t> result;
    std::vector<query_t*> read;
    for(std::string const& text : texts)
    {
      query_t* const query = store->query_manager.query_for_query_string(text);
      EXPECT_TRUE(query) << text;
      // Texts that mean the same share one query, live once it was read.
      bool const shared = std::find(read.begin(), read.end(), query) != read.end();
      EXPECT_FALSE(query && !shared && query->is_live()) << text;
      read.push_back(query);
      result.push_back(query ? query->current_set() : id_set_t());
    }
    return result;
  }

  // Every query through the index, then through the columns alone.
  void expect_index_answers_as_the_columns(std::vector<std::string> const& texts = queries())
  {
    size_t const before = store->word_index->searches();
    std::vector<id_set_t> const indexed = answers(texts);
    EXPECT_GT(store->word_index->searches(), before) << "the index answered no search";
    store->oracle_manager.set_word_index(nullptr);
    std::vector<id_set_t> const scanned = answers(texts);
    store->oracle_manager.set_word_index(store->word_index.get());
    size_t found = 0;
    for(size_t i = 0; i < texts.size(); ++i)
    {
      EXPECT_EQ(indexed[i], scanned[i]) << texts[i];
      found += scanned[i].empty() ? 0 : 1;
    }
    EXPECT_GT(found, texts.size() / 3) << "a table whose queries find nothing tells nothing";
    std::optional<int32_t> const wrong =
      store->word_index->find_wrong_parent(store->oracle_manager.parent_oracle(), store->parts->current_result());
    EXPECT_FALSE(wrong) << "the index gives part " << *wrong << " another parent than the column";
  }

  // The parts whose unquoted text holds the word, as the index names them.
  id_set_t parts_with(std::string const& word)
  {
    std::optional<id_set_t> const parts = store->word_index->candidates("#unquoted", word);
    EXPECT_TRUE(parts) << word;
    return parts ? *parts : id_set_t();
  }

  std::vector<std::string> segment_paths() const
  {
    std::vector<std::string> paths;
    for(int n = 1; n < 100; ++n)
    {
      if(vez::strict_io::exists(words_folder() + std::to_string(n) + ".words"))
        paths.push_back(words_folder() + std::to_string(n) + ".words");
    }
    return paths;
  }

  std::string words_folder() const { return support + "Database.noindex/Words/"; }
};

TEST_F(WordIndex, AnswersAsTheColumnsDoBeforeAndAfterSavingRemovingAndReopening)
{
  std::vector<int32_t> const ids = add_all();
  {
    SCOPED_TRACE("unsaved");
    expect_index_answers_as_the_columns();
  }
  // Spot checks that the table means what it says.
  query_t* const invoice = store->query_manager.query_for_query_string("#unquoted ~[a] invoice");
  EXPECT_TRUE(invoice->current_set().contains(ids[0]));
  EXPECT_TRUE(invoice->current_set().contains(ids[1]));
  EXPECT_TRUE(invoice->current_set().contains(ids[7]));
  EXPECT_FALSE(invoice->current_set().contains(ids[8]));

  save();
  EXPECT_TRUE(vez::strict_io::exists(words_folder() + "Index.plist"));
  // Committed, the segments are read from their files, not kept in memory.
  EXPECT_GT(store->word_index->segment_count(), 0u);
  EXPECT_EQ(store->word_index->segments_in_memory(), 0u);
  {
    SCOPED_TRACE("saved");
    expect_index_answers_as_the_columns();
  }

  // Removed, then the same texts added again under new ids, in two saves
  // so that segments are merged.
  store->delete_messages_with_delay(id_set_t(ks::sorted_unique, std::vector<int32_t>(ids.begin(), ids.begin() + 4)));
  for(int turn = 0; turn < 20 && store->msgs->current_result().contains(ids[0]); ++turn)
    pass_time(5);
  for(int turn = 0; turn < 20; ++turn)
    pass_time(5);
  save();
  for(size_t i = 0; i < 4; ++i)
    add(messages()[i]);
  {
    SCOPED_TRACE("removed and added again");
    expect_index_answers_as_the_columns();
  }
  save();
  EXPECT_EQ(store->word_index->segments_in_memory(), 0u) << "the merged segment too";
  {
    SCOPED_TRACE("merged and saved");
    expect_index_answers_as_the_columns();
  }
  add(messages()[5]);
  save();
  reopen();
  ASSERT_TRUE(store->word_index->built());
  {
    SCOPED_TRACE("reopened");
    expect_index_answers_as_the_columns();
  }
  EXPECT_FALSE(store->word_index->find_missing_word(store->oracle_manager.word_index_columns()));
}

// An import's worth of text, many times what the index hands its helper
// thread at once, searched while some of it is still being taken in, then
// saved and reopened.
TEST_F(WordIndex, AnImportSizedRunOfMessagesIsFoundWhileAndAfterItIsAdded)
{
  std::vector<std::string> const texts = { "#unquoted ~[a] invoice", "#unquoted ~[a] budget", "#unquoted ~[a] word20399",
    "#unquoted ~[a] word3", "#unquoted ~[a] 'word7 word7'", "#unquoted ~[a] nowhere", "subject ~ 'bulk-7-'" };
  for(int round = 0; round < 40; ++round)
  {
    for(int i = 0; i < 9; ++i)
    {
      std::string body;
      for(int word = 0; word < 400; ++word)
        body += "word" + std::to_string(round * 1000 + word) + (word % 12 == 11 ? "\n" : " ");
      body += i % 2 ? "\n\nThe invoice is due.\n" : "\n\nThe BUDGET meeting.\n";
      add(message("bulk-" + std::to_string(round) + "-" + std::to_string(i), "Content-Type: text/plain\n", body));
    }
    if(round == 20)
    {
      SCOPED_TRACE("halfway");
      expect_index_answers_as_the_columns(texts);
    }
  }
  {
    SCOPED_TRACE("all added");
    expect_index_answers_as_the_columns(texts);
  }
  EXPECT_EQ(store->query_manager.query_for_query_string("#unquoted ~[a] word20399")->current_set().size(), 9u);
  EXPECT_FALSE(store->word_index->find_missing_word(store->oracle_manager.word_index_columns()));
  save();
  reopen();
  {
    SCOPED_TRACE("reopened");
    expect_index_answers_as_the_columns(texts);
  }
  EXPECT_FALSE(store->word_index->find_missing_word(store->oracle_manager.word_index_columns()));
}

// Two saves' segments merged read byte for byte as the one segment an index
// built from the same columns in one go writes: the merge writes each word's
// ids from the two segments as one list.
TEST_F(WordIndex, AMergedSegmentIsTheSegmentOfAllItsWordsAtOnce)
{
  std::vector<std::string> const& texts = messages();
  for(size_t i = 0; i < texts.size(); ++i)
  {
    add(texts[i]);
    if(i == texts.size() / 2)
      save();
  }
  save();
  ASSERT_EQ(store->word_index->segment_count(), 1u) << "the two saves' segments were not merged";
  std::vector<std::string> const merged_paths = segment_paths();
  ASSERT_EQ(merged_paths.size(), 1u);
  std::string const merged = ks::test::read_file(merged_paths[0]);
  close_store();
  path::remove(words_folder() + "Index.plist");
  path::remove(merged_paths[0]);
  open_store();
  expect_index_answers_as_the_columns();
  save();
  std::vector<std::string> const built_paths = segment_paths();
  ASSERT_EQ(built_paths.size(), 1u);
  EXPECT_NE(built_paths[0], merged_paths[0]);
  EXPECT_TRUE(ks::test::read_file(built_paths[0]) == merged) << "the merge wrote another segment than one made at once";
}

TEST_F(WordIndex, AStoreWithoutAnIndexOrWithAnOutdatedOneBuildsItForTheFirstSearch)
{
  add_all();
  save();
  close_store();
  // A store saved before the index existed.
  path::remove(words_folder() + "Index.plist");
  {
    ks::test::stderr_capture_t capture;
    open_store();
    EXPECT_FALSE(store->word_index->built());
    expect_index_answers_as_the_columns();
    EXPECT_THAT(capture.text(), testing::HasSubstr("Note: Building the word index of body text."));
  }
  EXPECT_TRUE(store->word_index->built());
  EXPECT_FALSE(store->word_index->find_missing_word(store->oracle_manager.word_index_columns()));
  // A message added before the next save is kept too.
  int32_t const late = add(messages()[0]);
  save();
  EXPECT_TRUE(vez::strict_io::exists(words_folder() + "Index.plist"));
  close_store();
  {
    ks::test::stderr_capture_t capture;
    open_store();
    EXPECT_TRUE(store->word_index->built());
    EXPECT_THAT(capture.text(), testing::Not(testing::HasSubstr("word index")));
  }
  EXPECT_TRUE(store->query_manager.query_for_query_string("#unquoted ~[a] regards")->current_set().contains(late));
  EXPECT_FALSE(store->word_index->find_missing_word(store->oracle_manager.word_index_columns()));

  // Messages added by a program that did not keep the index: the store's
  // largest id moved past the index's.
  store->oracle_manager.set_word_index(nullptr);
  add(messages()[8]);
  store->word_index.reset();
  save();
  close_store();
  {
    ks::test::stderr_capture_t capture;
    open_store();
    EXPECT_FALSE(store->word_index->built());
    EXPECT_THAT(capture.text(), testing::HasSubstr("word index of body text is out of date"));
  }
  expect_index_answers_as_the_columns();
}

TEST_F(WordIndex, DamagedOrMissingSegmentsAreBuiltAgain)
{
  add_all();
  save();
  close_store();
  // A segment cut short after the commit named it, missing, or with ids
  // that do not decode (found only when a search reads them).
  for(int round = 0; round != 3; ++round)
  {
    std::string segment;
    for(int n = 1; n < 100 && segment.empty(); ++n)
    {
      if(vez::strict_io::exists(words_folder() + std::to_string(n) + ".words"))
        segment = words_folder() + std::to_string(n) + ".words";
    }
    ASSERT_FALSE(segment.empty());
    if(round == 0)
      ASSERT_EQ(::truncate(segment.c_str(), 20), 0);
    else if(round == 1)
      path::remove(segment);
    else
    {
      // Every byte of the last id list (before the parents) says "more follows".
      std::string bytes = ks::test::read_file(segment);
      ASSERT_GT(bytes.size(), 40u);
      size_t const parents = size_t(static_cast<unsigned char>(bytes[20])) | size_t(static_cast<unsigned char>(bytes[21])) << 8
        | size_t(static_cast<unsigned char>(bytes[22])) << 16 | size_t(static_cast<unsigned char>(bytes[23])) << 24;
      ASSERT_GT(parents, 40u);
      ASSERT_LE(parents, bytes.size());
      for(size_t i = parents - 8; i < parents; ++i)
        bytes[i] = char(0x80);
      ks::test::write_file(segment, bytes);
    }
    {
      ks::test::stderr_capture_t capture;
      open_store();
      EXPECT_EQ(store->word_index->built(), round == 2);
    }
    {
      ks::test::stderr_capture_t capture;
      expect_index_answers_as_the_columns();
      if(round == 2)
        EXPECT_THAT(capture.text(), testing::HasSubstr("is damaged; the index is built again"));
    }
    EXPECT_TRUE(store->word_index->built());
    EXPECT_FALSE(store->word_index->find_missing_word(store->oracle_manager.word_index_columns()));
    save();
    close_store();
  }
}

// Paragraphs whose words fold in every way the two foldings could part:
// letters outside ASCII in upper and lower case, decomposed and precomposed
// diacritics, letters whose lower case is ASCII (the Kelvin sign) or longer
// (dotted capital I), a ligature, final sigma, text that is not UTF-8, and
// words joined by punctuation.
std::vector<std::string> const& folding_messages()
{
  static std::vector<std::string> const texts = {
    message("german", "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n",
      "Die Stra\xC3\x9F" "e nach K\xC3\xB6ln ist NASS.\n\n\xC3\x9C" "BER \xC3\xBC" "ber \xC3\x9C" "ber\n\n> K\xC3\x96LN quoted\n"),
    message("french", "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n",
      "\xC3\x89" "COLE \xC3\xA9l\xC3\xA8ve Ecole na\xC3\xAFve caf\xC3\xA9 cafe\xCC\x81 CHLO\xC3\x89 Chlo\xC3\xA9 chloe\n"),
    message("odd", "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n",
      "\xC4\xB0stanbul and istanbul, \xEF\xAC\x81le and file, 3 \xE2\x84\xAA at 40 K\n\n"
      "\xCE\xA3\xCE\x8A\xCE\xA3\xCE\xA5\xCE\xA6\xCE\x9F\xCE\xA3 \xCF\x83\xCE\xAF\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x82\n"),
    message("punctuated", "Content-Type: text/plain\n",
      "Invoices, invoice-number; re:invoice snake_case AB/ab 2025-06-01\n\n> (INVOICE) quoted\n"),
    message("latin1", "Content-Type: text/plain; charset=x-unknown\nContent-Transfer-Encoding: 8bit\n", "Caf\xE9 CAF\xC9 latin\n"),
  };
  return texts;
}

// One-word constants as a user types them: the search lowers them (all of
// Unicode) and folds the values' ASCII letters only.
std::vector<std::string> const& folding_constants()
{
  static std::vector<std::string> const texts = {
    "stra\xC3\x9F" "e", "STRASSE", "k\xC3\xB6ln", "K\xC3\x96LN", "K\xC3\xB6ln", "\xC3\xBC" "ber", "\xC3\x9C" "BER", "nass",
    "\xC3\xA9" "cole", "\xC3\x89" "COLE", "ecole", "cole", "l\xC3\xA8v", "na\xC3\xAFve", "NA\xC3\x8FVE", "caf\xC3\xA9", "cafe",
    "\xCC\x81", "chlo\xC3\xA9", "CHLO\xC3\x89", "lo\xC3\xA9", "chlo", "\xC4\xB0stanbul", "ISTANBUL", "stanbul",
    "\xEF\xAC\x81le", "FILE", "\xE2\x84\xAA", "k", "\xCE\xA3\xCE\x8A\xCE\xA3\xCE\xA5\xCE\xA6\xCE\x9F\xCE\xA3",
    "\xCF\x83\xCE\xAF\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x82", "\xCF\x86\xCE\xBF", "invoice", "INVOICE", "voice", "nvoic",
    "invoices", "number", "snake", "case", "ab", "06", "caf\xE9", "CAF\xC9", "\xE9", "quoted", "nowhere",
  };
  return texts;
}

// Each constant with the comparison's options: folding and exact, one part
// and all parts, unquoted and quoted text.
std::vector<std::string> folding_queries()
{
  std::vector<std::string> texts;
  for(std::string const& constant : folding_constants())
  {
    for(char const* form : { "#unquoted ~ '%s'", "#unquoted ~[a] '%s'", "#quoted ~[a] '%s'", "#unquoted ~[c] '%s'" })
    {
      std::string text = form;
      text.replace(text.find("%s"), 2, constant);
      texts.push_back(std::move(text));
    }
  }
  return texts;
}

TEST_F(WordIndex, TheIndexDecidesOneWordAsTheComparisonFoldsIt)
{
  std::vector<int32_t> ids;
  for(std::string const& text : folding_messages())
    ids.push_back(add(text));
  std::vector<std::string> const texts = folding_queries();
  {
    SCOPED_TRACE("unsaved");
    expect_index_answers_as_the_columns(texts);
  }
  // Every folding search of the table is the index's own decision; the
  // exact ones compare values.
  for(std::string const& text : texts)
  {
    for(int i = 0; i < 8; ++i)
      pass_time(query_t::release_delay() + 1);
    size_t const before = store->word_index->decided_searches();
    query_t* const query = store->query_manager.query_for_query_string(text);
    ASSERT_TRUE(query) << text;
    query->current_set();
    bool const exact = text.find("[c]") != std::string::npos;
    EXPECT_EQ(store->word_index->decided_searches() - before, exact ? 0u : 1u) << text;
  }
  save();
  reopen();
  {
    SCOPED_TRACE("reopened");
    expect_index_answers_as_the_columns(texts);
  }
  // The table means what it says: a part of a word is found, any letter's
  // case is folded (against the lower-cased companion column) unless the
  // search is exact.
  auto const answer = [&](std::string const& text) { return store->query_manager.query_for_query_string(text)->current_set(); };
  EXPECT_EQ(answer("#unquoted ~ nvoic"), id_set_t{ ids[3] });
  EXPECT_EQ(answer("#unquoted ~ 'K\xC3\x96LN'"), id_set_t{ ids[0] });
  EXPECT_EQ(answer("#unquoted ~ '\xC3\x89" "COLE'"), id_set_t{ ids[1] });
  EXPECT_TRUE(answer("#unquoted ~[c] '\xC3\xA9" "cole'").empty());
}

TEST_F(WordIndex, ParagraphsChangedAfterIndexingAreJudgedByTheirValues)
{
  std::vector<int32_t> const ids = add_all();
  save();
  // The paragraphs of two messages replaced after they were indexed (as
  // an update of a stored message does): the words of the old text stay
  // in the segments.
  auto* const unquoted = dynamic_cast<database_header_oracle_t*>(store->oracle_manager.oracle_for_field_string("#unquoted"));
  auto* const lowered = dynamic_cast<database_header_oracle_t*>(store->oracle_manager.oracle_for_field_string("#unquoted#lc"));
  ASSERT_NE(unquoted, nullptr);
  ASSERT_NE(lowered, nullptr);
  for(int32_t id : { ids[0], ids[1] })
  {
    database::coalesce_t const scope(*store, "rewrite");
    std::string const text = id == ids[0] ? "Lunch at Noon instead." : "Nothing due.";
    unquoted->clear_header(id, header::with_callbacks);
    unquoted->add_header(id, text);
    lowered->clear_header(id, header::with_callbacks);
    lowered->add_header(id, text::lowercase(text));
  }
  EXPECT_EQ(store->word_index->changed_parts(), id_set_t({ ids[0], ids[1] }));
  std::vector<std::string> const texts = { "#unquoted ~ invoice", "#unquoted ~[a] invoice", "#unquoted ~ lunch",
    "#unquoted ~[a] noon", "#unquoted ~[c] Noon", "#unquoted ~[c] Please", "#unquoted ~ due", "#unquoted ~ regards" };
  {
    SCOPED_TRACE("changed");
    expect_index_answers_as_the_columns(texts);
  }
  EXPECT_FALSE(store->query_manager.query_for_query_string("#unquoted ~ invoice")->current_set().contains(ids[0]));
  // The changed parts are committed with the index.
  save();
  reopen();
  EXPECT_EQ(store->word_index->changed_parts(), id_set_t({ ids[0], ids[1] }));
  {
    SCOPED_TRACE("reopened");
    expect_index_answers_as_the_columns(texts);
  }
}

// The climb from matching parts to their messages takes the parents the
// index kept beside the words; a part whose parent changed after it was
// indexed (cleared and set again, or given a second one) climbs by the
// column, and parents damaged on disk are not believed.
TEST_F(WordIndex, TheClimbTakesTheIndexedParentsUnlessTheyChangedOrAreDamaged)
{
  std::vector<int32_t> const ids = add_all();
  save();
  reopen();
  // Every stored part's parent is known from the index, and is the column's.
  for(int32_t id = 1; id <= store->largest_used_body_part_id; ++id)
    EXPECT_TRUE(store->word_index->indexed_parent(id)) << id;
  std::vector<std::string> const texts = { "#unquoted ~[a] overdue", "#unquoted ~[a] budget", "#unquoted ~[a] plain",
    "#unquoted ~[a] invoice", "#unquoted ~[a] 'forwarded note'", "#unquoted ~[a] html" };
  {
    SCOPED_TRACE("saved");
    expect_index_answers_as_the_columns(texts);
  }
  auto const answer = [&](std::string const& text) { return store->query_manager.query_for_query_string(text)->current_set(); };
  EXPECT_EQ(answer("#unquoted ~[a] overdue"), id_set_t{ ids[7] });
  EXPECT_EQ(answer("#unquoted ~[a] plain"), id_set_t{ ids[6] });

  // The inner text of the attached message gets a second parent ("nothing"),
  // and the plain text of the alternative moves under "utf8".
  id_set_t const inner = parts_with("overdue");
  ASSERT_EQ(inner.size(), 1u);
  ASSERT_GT(inner.front(), ids[7]);
  id_set_t const plain = parts_with("plain");
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_GT(plain.front(), ids[6]);
  auto* const parents = dynamic_cast<database_header_oracle_t*>(store->oracle_manager.parent_oracle());
  ASSERT_NE(parents, nullptr);
  {
    database::coalesce_t const scope(*store, "rewrite");
    parents->add_header(inner.front(), std::to_string(ids[8]));
    parents->clear_header(plain.front(), header::with_callbacks);
    parents->add_header(plain.front(), std::to_string(ids[2]));
  }
  // As an update of a stored message does: the messages' cached parts go.
  for(int32_t message : { ids[2], ids[6], ids[7], ids[8] })
    store->oracle_manager.relations()->forget(message);
  EXPECT_EQ(store->word_index->changed_parts(), id_set_t({ plain.front(), inner.front() }));
  for(int round = 0; round != 2; ++round)
  {
    SCOPED_TRACE(round == 0 ? "changed" : "changed, saved and reopened");
    expect_index_answers_as_the_columns(texts);
    EXPECT_EQ(answer("#unquoted ~[a] overdue"), id_set_t({ ids[7], ids[8] }));
    EXPECT_EQ(answer("#unquoted ~[a] plain"), id_set_t{ ids[2] });
    save();
    reopen();
  }

  // Every part's parent on disk turned into the first message: believed,
  // every match would climb there.
  close_store();
  std::vector<std::string> const segments = segment_paths();
  ASSERT_FALSE(segments.empty());
  size_t changed = 0;
  for(std::string const& segment : segments)
  {
    std::string bytes = ks::test::read_file(segment);
    ASSERT_GT(bytes.size(), 32u);
    auto const u32 = [&](size_t at) {
      uint32_t value = 0;
      for(size_t i = 4; i-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
      return value;
    };
    uint32_t const count = u32(16);
    uint32_t const offset = u32(20);
    ASSERT_LE(uint64_t(offset) + uint64_t(count) * 4, bytes.size());
    for(uint32_t at = 0; at != count; ++at)
    {
      size_t const entry = offset + size_t(at) * 4;
      if(u32(entry) == 0 || u32(entry) == uint32_t(ids[0]))
        continue;
      bytes.replace(entry, 4, std::string{ char(ids[0] & 0xFF), char((ids[0] >> 8) & 0xFF), 0, 0 });
      ++changed;
    }
    ks::test::write_file(segment, bytes);
  }
  ASSERT_GT(changed, 0u);
  open_store();
  {
    ks::test::stderr_capture_t capture;
    SCOPED_TRACE("damaged");
    expect_index_answers_as_the_columns(texts);
    EXPECT_THAT(capture.text(), testing::HasSubstr("word index of body text are damaged"));
  }
  EXPECT_EQ(answer("#unquoted ~[a] overdue"), id_set_t({ ids[7], ids[8] }));
  // The plain text the alternative lost takes its budget to "utf8"; the
  // alternative keeps the word in its HTML, as the HTML-only message does.
  EXPECT_EQ(answer("#unquoted ~[a] budget"), id_set_t({ ids[2], ids[4], ids[5], ids[6] }));
}

} // namespace
