// Adding messages: ids, columns, sets, files, updates, refused sources.
#include "database_fixture.h"

#include <store/add_preparation.h>
#include <store/database_header_oracle.h>
#include <store/header_file_name.h>
#include <store/header_oracle.h>
#include <store/word_index.h>

#include <VezMIME/html_text_ahead.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <test_support/test_data.h>

#include <gmock/gmock.h>

#include <filesystem>
#include <map>
#include <thread>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

class database_add_test : public database_test_t {
protected:
  void SetUp() override
  {
    database_test_t::SetUp();
    open();
  }
  std::string value(int32_t id, std::string const& field) { return store->get_header_string(id, field); }
  std::vector<std::string> values(int32_t id, std::string const& field)
  {
    std::vector<std::string> out;
    store->oracle_manager.oracle_for_field_string(field)->apply_no_return(id, [&](header_string_t const& v) {
      out.push_back(v.to_string());
    }, 0);
    return out;
  }
};

TEST_F(database_add_test, ids_depth_first_with_subpart_numbers_and_parents)
{
  int32_t const first = add(plain_message("before"));
  ASSERT_EQ(first, 1);
  std::string const nested =
    "Subject: nested\nContent-Type: multipart/mixed; boundary=o\n\n"
    "--o\nContent-Type: multipart/alternative; boundary=i\n\n"
    "--i\nContent-Type: text/plain\n\nplain\n--i\nContent-Type: text/html\n\n<p>html</p>\n--i--\n"
    "--o\nContent-Type: text/plain\n\nafter\n--o--\n";
  int32_t const id = add(three_part_message);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(store->largest_used_body_part_id, 5);
  for(int32_t sub : { 3, 4, 5 })
  {
    EXPECT_EQ(value(sub, "#root-body-part"), "2");
    EXPECT_EQ(value(sub, "#parent-body-part"), "2");
    EXPECT_EQ(value(sub, "#subpart-number"), std::to_string(sub - 3));
  }
  int32_t const nested_id = add(nested);
  ASSERT_EQ(nested_id, 6);
  // The alternative's children come before the outer multipart's next part.
  EXPECT_EQ(value(8, "#parent-body-part"), "7");
  EXPECT_EQ(value(9, "#parent-body-part"), "7");
  EXPECT_EQ(value(9, "#root-body-part"), "6");
  EXPECT_EQ(value(10, "#parent-body-part"), "6");
  EXPECT_EQ(value(10, "#subpart-number"), "1");
  EXPECT_THAT(ids_of(store->msgs), ElementsAre(1, 2, 6));
  EXPECT_EQ(ids_of(store->parts).size(), 10u);

  std::vector<int32_t> descendants;
  store->get_all_subpart_ids(6, descendants);
  EXPECT_THAT(descendants, ElementsAre(7, 8, 9, 10));
  EXPECT_EQ(store->root_msg_id(9, false), 6);

  save();
  EXPECT_EQ(plist::get_integer(plist::load(support + "Database.noindex/Main.plist"), "largestUsedBodyPartID", 0), 10u);
}

TEST_F(database_add_test, columns_get_every_header_and_lower_cased_companions)
{
  int32_t const id = add(three_part_message);
  EXPECT_EQ(value(id, "subject"), "Three Parts");
  EXPECT_EQ(value(id, "subject#lc"), "three parts");
  EXPECT_EQ(value(id, "#source"), inbox);
  EXPECT_EQ(value(id, "#size"), std::to_string(three_part_message.size()));
  EXPECT_EQ(value(id + 2, "content-disposition"), "attachment; filename=a.pdf");
  EXPECT_EQ(value(id + 1, "content-type"), "text/plain; charset=utf-8");
  // The text part's paragraphs; attachments have none.
  EXPECT_THAT(values(id + 1, "#unquoted"), ElementsAre("First paragraph."));
  EXPECT_THAT(values(id + 1, "#quoted"), ElementsAre("quoted line"));
  EXPECT_TRUE(values(id + 2, "#unquoted").empty());
}

// A part whose Content-Type is no type/subtype pair ("foo", "text") is text:
// its words are searched and it is counted as no attachment.
TEST_F(database_add_test, a_content_type_without_a_subtype_is_indexed_as_text)
{
  std::string const raw = path::content(source_path("Frameworks/VezMIME/tests/data/mime/content_type_without_slash.eml"));
  ASSERT_FALSE(raw.empty());
  int32_t const id = add(raw);
  EXPECT_THAT(values(id + 1, "#unquoted"), ElementsAre("Hello Bob,\nthe minutes are below."));
  EXPECT_THAT(values(id + 2, "#unquoted"), ElementsAre("A second text part with half a type."));
  EXPECT_EQ(value(id, "#attachments-count"), "1");
}

// A store from before a field kept a lower-cased companion: the open builds
// the companion from the values, and the messages added after it get their
// companion values as well.
TEST_F(database_add_test, a_companion_built_at_the_open_is_kept_by_the_adds_after_it)
{
  int32_t const first = add(three_part_message);
  save();
  close();
  std::string const headers = support + "Database.noindex/Headers/";
  std::string const companion = header_files::encode_field_name("subject#lc");
  size_t removed = 0;
  for(auto const& entry : std::filesystem::directory_iterator(headers))
  {
    if(entry.path().filename().string().starts_with(companion))
      removed += std::filesystem::remove(entry.path()) ? 1 : 0;
  }
  ASSERT_NE(removed, 0u);
  {
    stderr_capture_t capture;
    open();
    EXPECT_THAT(capture.text(), HasSubstr("Building #lc file for subject"));
  }
  EXPECT_EQ(value(first, "subject#lc"), "three parts");
  int32_t const second = add("Subject: Mixed Case\nContent-Type: text/plain\n\nbody\n");
  EXPECT_EQ(value(second, "subject#lc"), "mixed case");
}

TEST_F(database_add_test, temporary_roots_go_to_the_new_sets_and_their_subparts_to_parts)
{
  int32_t const id = add(three_part_message, database::temporary);
  EXPECT_THAT(ids_of(store->new_msgs), ElementsAre(id));
  EXPECT_THAT(ids_of(store->new_parts), ElementsAre(id));
  EXPECT_THAT(ids_of(store->parts), ElementsAre(id + 1, id + 2, id + 3));
  EXPECT_TRUE(ids_of(store->msgs).empty());
  EXPECT_TRUE(store->is_part_of_new_msgs(id));
  EXPECT_TRUE(store->is_root_body_part(id));
}

TEST_F(database_add_test, added_ids_reach_the_threading_when_the_scope_ends)
{
  int32_t id = 0;
  {
    database::coalesce_t const scope(*store, "test");
    id = store->coalesced_add_message(make_message(three_part_message), database::add_none);
    EXPECT_FALSE(store->threading.threading()->contains(id));
  }
  for(int32_t part = id; part != id + 4; ++part)
    EXPECT_TRUE(store->threading.threading()->contains(part)) << part;
  EXPECT_TRUE(store->pending_threading_ids.empty());
}

TEST_F(database_add_test, a_new_message_loads_before_and_after_its_file_is_written)
{
  int32_t const id = add(three_part_message);
  // Not on disk yet: read from the save's buffer.
  EXPECT_FALSE(path::exists(file_of(id)));
  std::shared_ptr<body_part_t> const pending = store->body_part_ptr_for_msg(id, false);
  EXPECT_EQ(pending->get_header("subject", ""), "Three Parts");
  EXPECT_EQ(pending->unique_id, id);
  store->expunge_body_part_for_msg(id);

  save();
  EXPECT_EQ(read_file(file_of(id)), three_part_message);
  EXPECT_EQ(raw_text(id), three_part_message);
  EXPECT_EQ(store->body_part_ptr_for_msg(id, false)->get_header("subject", ""), "Three Parts");

  reopen();
  EXPECT_EQ(raw_text(id), three_part_message);
  EXPECT_EQ(value(id, "subject"), "Three Parts");
  EXPECT_THAT(ids_of(store->msgs), ElementsAre(id));
  EXPECT_TRUE(store->threading.threading()->contains(id + 3));
}

TEST_F(database_add_test, the_uid_becomes_an_extended_attribute_of_the_file)
{
  std::shared_ptr<body_part_t> message = make_message(plain_message("uid"));
  message->set_header("#uid", "4711");
  int32_t const id = store->add_message(message, database::add_none);
  EXPECT_EQ(store->saving->attributes_to_set().size(), 1u);
  save();
  EXPECT_EQ(read_file(file_of(id)), plain_message("uid"));
}

TEST_F(database_add_test, parser_problems_are_stored_as_one_line_of_json)
{
  // A header line without a colon is a parsing problem.
  int32_t const id = add("From: a@example.com\nbroken header line\nSubject: x\n\nbody\n");
  std::string const details = value(id, "#parser-details");
  ASSERT_TRUE(has_header_value(details));
  EXPECT_EQ(details.front(), '[');
  EXPECT_EQ(details.find('\n'), std::string::npos);
  EXPECT_EQ(details.find("\": \""), std::string::npos); // compact
}

// Messages whose decoding and canonical text find problems of their own, in
// containers the add walks into: what parsing found and what decoding found
// must stay apart in the store whether the add decodes or the reading thread
// did before.
std::vector<std::string> const prepared_messages = {
  three_part_message,
  "From: a@example.com\nbroken header line\nSubject: Broken\nMessage-ID: <broken@example.com>\n\nbody of the broken one\n",
  "Subject: Nested\nContent-Type: multipart/mixed; boundary=o\n\n"
  "--o\nContent-Type: multipart/alternative; boundary=i\n\n"
  "--i\nContent-Type: text/plain; charset=x-no-such-charset\n\nplain \xe9t\xe9 words\n--i\nContent-Type: text/html\n\n<p>html</p>\n--i--\n"
  "--o\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\nsoft=\nbreak and a bad =ZZ escape\n"
  "--o\nContent-Type: text/plain; format=flowed\n\nflowed \nline\n> quoted flowed \n> more\n",
  "Subject: Forwarded\nContent-Type: multipart/mixed; boundary=f\n\n--f\nContent-Type: message/rfc822\n\n"
  "Subject: Inner\nContent-Type: multipart/alternative; boundary=g\n\n--g\nContent-Type: text/plain\n\ninner text\n--g--\n"
  "--f\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n!!not base64!!\n--f--\n",
  "Subject: Report\nContent-Type: multipart/report; report-type=delivery-status; boundary=r\n\n"
  "--r\nContent-Type: text/plain\n\nDelivery failed\n--r\nContent-Type: message/delivery-status\n\nReporting-MTA: dns; mx.example.com\n\n"
  "Final-Recipient: rfc822; nobody@example.com\nAction: failed\n--r\nContent-Type: text/plain\nContent-Disposition: attachment\n\nnot indexed\n"
  "--r--\n",
  "Subject: Unclosed\nContent-Type: multipart/mixed; boundary=u\n\n--u\nContent-Type: text/plain\n\nno closing boundary follows\n",
  "Subject: Digest\nContent-Type: multipart/digest; boundary=d\n\n--d\n\nSubject: one\n\nfirst digested\n"
  "--d\n\nSubject: two\nContent-Type: text/html\n\n<p>second digested</p>\n--d--\n",
};

// Every stored value of the parts [first, last], by field; the ids the
// values name are given relative to `first`, so that two copies compare.
std::map<std::string, std::vector<std::string>> stored_values(database_t& store, int32_t first, int32_t last)
{
  std::map<std::string, std::vector<std::string>> found;
  for(database_header_oracle_t* column : store.oracle_manager.stored_columns())
  {
    std::string const field = column->get_field_name();
    bool const names_ids = field == "#root-body-part" || field == "#parent-body-part";
    for(int32_t id = first; id <= last; ++id)
    {
      column->apply_no_return(id, [&](header_string_t const& v) {
        std::string value = v.to_string();
        if(names_ids)
          value = std::to_string(std::stoi(value) - first);
        found[field].push_back(std::to_string(id - first) + ": " + value);
      }, 0);
    }
  }
  return found;
}

TEST_F(database_add_test, a_message_readied_on_its_reading_thread_is_stored_as_one_the_add_decodes)
{
  // Dated: an undated message gets the time of its parse.
  std::string const date = "Date: Mon, 1 Dec 2025 10:00:00 +0000\n";
  int32_t const first = store->largest_used_body_part_id + 1;
  for(std::string const& text : prepared_messages)
    add(date + text);
  int32_t const last = store->largest_used_body_part_id;
  for(std::string const& text : prepared_messages)
  {
    std::shared_ptr<body_part_t> const message = make_message(date + text);
    std::thread([&] { database::prepare_for_add(*message); }).join();
    EXPECT_TRUE(message->is_decoded);
    store->add_message(message, database::add_none);
    bool noted = false;
    foreach_body_part(*message, [&](body_part_t& part, bool&) { noted = noted || part.headers.contains("##parser-details"); });
    EXPECT_FALSE(noted) << "the note of the preparation stays in the tree";
  }
  int32_t const readied = last + 1;
  ASSERT_EQ(store->largest_used_body_part_id, readied + (last - first));

  save();
  std::map<std::string, std::vector<std::string>> const added = stored_values(*store, first, last);
  std::map<std::string, std::vector<std::string>> const prepared = stored_values(*store, readied, store->largest_used_body_part_id);
  EXPECT_EQ(added, prepared);
  EXPECT_FALSE(prepared.contains("##parser-details"));
  // The table holds what it is for: problems of parsing stored, paragraphs
  // of a delivery report and of the canonical text of a flowed part.
  ASSERT_TRUE(added.contains("#parser-details"));
  EXPECT_THAT(added.at("#unquoted"), testing::Contains(HasSubstr("Final-Recipient")));
  EXPECT_THAT(added.at("#unquoted"), testing::Contains(HasSubstr("flowed line")));

  for(char const* word : { "paragraph", "delivery", "inner", "flowed", "closing", "indexed", "body" })
  {
    std::optional<id_set_t> const found = store->word_index->candidates("#unquoted", word);
    ASSERT_TRUE(found) << word;
    std::vector<int32_t> plain, readied_ids;
    for(int32_t id : *found)
      (id < readied ? plain : readied_ids).push_back(id - (id < readied ? first : readied));
    EXPECT_EQ(plain, readied_ids) << word;
    EXPECT_EQ(std::string(word) == "indexed", plain.empty()) << word;
  }
}

// A message's HTML text is searched however the message was read: a fetched
// or copied message reaches the add as parsed, an imported one with its
// texts decoded, and both store the same paragraphs. An HTML-only message
// fetched from a server had none, so no word of it was ever found.
TEST_F(database_add_test, html_text_is_indexed_whether_or_not_the_texts_were_decoded_before)
{
  std::string const head = "From: a@example.com\nDate: Mon, 1 Dec 2025 10:00:00 +0000\nMIME-Version: 1.0\n";
  struct case_t {
    std::string text;
    std::vector<std::string> paragraphs; // of the message's own text, decoded or not
  };
  std::vector<case_t> const cases{
    { head + "Subject: only html\nContent-Type: text/html; charset=utf-8\n\n"
        "<html><body><p>Quarterly <b>bud</b>get review</p><p>Caf&eacute; at noon</p></body></html>\n",
      { "Quarterly budget review", "Caf\xC3\xA9 at noon" } },
    { head + "Subject: qp html\nContent-Type: text/html; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
        "<p>Gr=FC=DFe aus K=F6ln, die Rechnungs=\nnummer folgt.</p>\n",
      { "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, die Rechnungsnummer folgt." } },
    // Beside a plain text that says the same, the HTML adds nothing; with
    // words of its own it adds its text.
    { head + "Subject: same\nContent-Type: multipart/alternative; boundary=a\n\n--a\nContent-Type: text/plain\n\n"
        "The budget plan.\n--a\nContent-Type: text/html\n\n<p>The budget plan.</p>\n--a--\n",
      { "The budget plan." } },
    { head + "Subject: more\nContent-Type: multipart/alternative; boundary=a\n\n--a\nContent-Type: text/plain\n\n"
        "See the HTML.\n--a\nContent-Type: text/html\n\n<p>Agenda: welcome, figures, questions, lunch, travel.</p>\n--a--\n",
      { "See the HTML.", "Agenda: welcome, figures, questions, lunch, travel." } },
    // Words of any script count, not only ASCII ones.
    { head + "Subject: cyrillic same\nContent-Type: multipart/alternative; boundary=a\n\n--a\nContent-Type: text/plain; charset=utf-8\n\n"
        "\xD0\x9F\xD0\xBB\xD0\xB0\xD0\xBD \xD0\xB1\xD1\x8E\xD0\xB4\xD0\xB6\xD0\xB5\xD1\x82\xD0\xB0.\n--a\nContent-Type: text/html; charset=utf-8\n\n"
        "<p>\xD0\x9F\xD0\xBB\xD0\xB0\xD0\xBD \xD0\xB1\xD1\x8E\xD0\xB4\xD0\xB6\xD0\xB5\xD1\x82\xD0\xB0.</p>\n--a--\n",
      { "\xD0\x9F\xD0\xBB\xD0\xB0\xD0\xBD \xD0\xB1\xD1\x8E\xD0\xB4\xD0\xB6\xD0\xB5\xD1\x82\xD0\xB0." } },
    { head + "Subject: greek more\nContent-Type: multipart/alternative; boundary=a\n\n--a\nContent-Type: text/plain; charset=utf-8\n\n"
        "\xCE\x94\xCE\xB5\xCF\x82 HTML.\n--a\nContent-Type: text/html; charset=utf-8\n\n"
        "<p>\xCE\xB1\xCE\xB2 \xCE\xB3\xCE\xB4 \xCE\xB5\xCE\xB6 \xCE\xB7\xCE\xB8</p>\n--a--\n",
      { "\xCE\x94\xCE\xB5\xCF\x82 HTML.", "\xCE\xB1\xCE\xB2 \xCE\xB3\xCE\xB4 \xCE\xB5\xCE\xB6 \xCE\xB7\xCE\xB8" } },
    // Two HTML parts at different depths each keep their own text; an HTML
    // attachment adds none.
    { head + "Subject: nested\nContent-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/html\n\n<p>First letter.</p>\n"
        "--m\nContent-Type: message/rfc822\n\nSubject: inner\nContent-Type: text/html\n\n<p>Second letter.</p>\n"
        "--m\nContent-Type: text/html\nContent-Disposition: attachment; filename=a.html\n\n<p>Attached words.</p>\n--m--\n",
      { "First letter.", "Second letter." } },
    // A digest's messages keep their header lines out of their text.
    { head + "Subject: digest\nContent-Type: multipart/digest; boundary=d\n\n--d\n\nFrom: ann@example.org\nSubject: one\n\n"
        "First digested.\n--d\n\nSubject: two\nContent-Type: text/html\n\n<p>Second digested.</p>\n--d--\n",
      { "First digested.", "Second digested." } },
  };
  auto paragraphs_from = [&](int32_t first) {
    std::vector<std::string> paragraphs;
    for(int32_t id = first; id <= store->largest_used_body_part_id; ++id)
    {
      for(std::string const& paragraph : values(id, "#unquoted"))
        paragraphs.push_back(paragraph);
    }
    return paragraphs;
  };
  for(case_t const& test : cases)
  {
    SCOPED_TRACE(test.text.substr(head.size(), test.text.find('\n', head.size()) - head.size()));
    std::vector<char> bytes(test.text.begin(), test.text.end());
    std::shared_ptr<body_part_t> const decoded = create_body_part(bytes, true);
    decoded->set_header("#source", inbox);
    int32_t const read_first = add(test.text);
    EXPECT_EQ(paragraphs_from(read_first), test.paragraphs) << "read by the add";
    EXPECT_EQ(paragraphs_from(store->add_message(decoded, database::add_none)), test.paragraphs) << "decoded before";

    // As a fetch hands it over: the HTML read where it was parsed, the tree
    // itself left as parsed (no decoded copies held until the add).
    bytes.assign(test.text.begin(), test.text.end());
    std::shared_ptr<body_part_t> const ahead = create_body_part(bytes, false);
    read_html_texts_ahead(*ahead);
    EXPECT_FALSE(ahead->html_texts_ahead.empty());
    EXPECT_TRUE(ahead->subparts.empty());
    EXPECT_TRUE(ahead->decoded_body.empty());
    ahead->set_header("#source", inbox);
    EXPECT_EQ(paragraphs_from(store->add_message(ahead, database::add_none)), test.paragraphs) << "read ahead";
    EXPECT_TRUE(ahead->html_texts_ahead.empty());

    // As an import hands it over: readied on its reading thread, which reads
    // the HTML too, so that the main thread's add does not.
    std::shared_ptr<body_part_t> const readied = make_message(test.text);
    std::thread([&] { database::prepare_for_add(*readied); }).join();
    size_t html_read = 0;
    foreach_body_part(*readied, [&](body_part_t& part, bool&) { html_read += part.is_html() && part.is_decoded ? 1 : 0; });
    EXPECT_GE(html_read, 1u) << "no HTML part read on the reading thread";
    EXPECT_EQ(paragraphs_from(store->add_message(readied, database::add_none)), test.paragraphs) << "readied";
  }
}

// Sources come from server mailbox lists and imports: none may steer a
// message file out of "Messages".
TEST_F(database_add_test, no_source_steers_a_file_out_of_the_messages_folder)
{
  std::vector<std::string> const sources = {
    "imap://me@../INBOX",
    "imap://../INBOX",
    "imap://../../../etc",
    "imap://./INBOX",
    "imap://me@host/../../..",
    "imap://me@host/a/../../b",
    "imap://me@host/./.",
    "imap://me@host/" + std::string(300, 'x'),
    "imap://me@ho%2Fst/INBOX",
    std::string("imap://me@host/IN\0BOX", 21),
  };
  std::string const messages = support + "Messages";
  std::vector<int32_t> ids;
  for(std::string const& source : sources)
  {
    int32_t const id = add(plain_message("s" + std::to_string(ids.size())), database::add_none, source);
    ASSERT_GT(id, 0) << source;
    std::string const file = file_of(id);
    EXPECT_TRUE(path::is_below_normalized(file, messages + "/IMAP")) << source << " -> " << file;
    EXPECT_EQ(path::name(file), std::to_string(id) + ".eml");
    ids.push_back(id);
  }
  save();
  for(size_t i = 0; i != ids.size(); ++i)
    EXPECT_EQ(read_file(file_of(ids[i])), plain_message("s" + std::to_string(i))) << sources[i];
}

TEST_F(database_add_test, a_source_that_names_no_imap_mailbox_is_refused_and_reported)
{
  int32_t const before = add(plain_message("kept"));
  // A mailbox so deep that its folder's path would pass the system's limit.
  std::string deep = "imap://me@host/INBOX";
  for(int level = 0; level < 400; ++level)
    deep += "/level" + std::to_string(level);
  for(std::string const& source : { std::string("file:///home/me/import.mbox"), std::string("local:Inbox"), std::string("imap://host"), deep })
  {
    stderr_capture_t capture;
    EXPECT_EQ(add(plain_message("refused"), database::add_none, source), 0) << source;
    EXPECT_THAT(capture.text(), HasSubstr("Error: ")) << source;
  }
  EXPECT_EQ(store->largest_used_body_part_id, before);
  EXPECT_THAT(ids_of(store->msgs), ElementsAre(before));
  EXPECT_THAT(ids_of(store->parts), ElementsAre(before));
}

TEST_F(database_add_test, the_paths_of_a_nested_mailbox)
{
  EXPECT_EQ(store->get_filepath_for_source("imap://me@imap.example.com/INBOX/Lists/Work"),
    "Messages/IMAP/me@imap.example.com/INBOX.mailbox/Lists.mailbox/Work.mailbox");
  EXPECT_EQ(store->get_filepath_for_source(""), "");
  // Deep, but within what a path may hold.
  std::string deep = "imap://me@imap.example.com/INBOX", folder = "Messages/IMAP/me@imap.example.com/INBOX.mailbox";
  for(int level = 0; level < 40; ++level)
  {
    deep += "/level" + std::to_string(level);
    folder += "/level" + std::to_string(level) + ".mailbox";
  }
  EXPECT_EQ(store->get_filepath_for_source(deep), folder);
  int32_t const id = add(plain_message("nested"), database::add_none, "imap://me@imap.example.com/Archive");
  EXPECT_EQ(store->get_filepath_for_source(id, false),
    "Messages/IMAP/me@imap.example.com/Archive.mailbox/Messages/" + std::to_string(id) + ".eml");
}

// A name too long for a file name gets a folder of its first bytes and a
// hash. A server can list that shortened form itself as a mailbox's name;
// its folder was the long name's, so two mailboxes kept their messages in
// one folder. Distinct names have distinct folders, and every ordinary name
// keeps the folder stores use.
TEST_F(database_add_test, a_name_spelled_as_a_shortened_one_has_a_folder_of_its_own)
{
  std::string const account = "imap://me@imap.example.com/";
  std::string const base = "Messages/IMAP/me@imap.example.com/";
  std::string const suffix = ".mailbox";
  auto name_of = [&](std::string const& folder) {
    std::string const last = folder.substr(folder.rfind('/') + 1);
    return last.substr(0, last.size() - suffix.size());
  };
  std::string euros;
  for(int i = 0; i < 100; ++i)
    euros += "\u20AC";
  for(std::string const& long_name : { std::string(300, 'x'), euros, std::string(248, 'y') })
  {
    SCOPED_TRACE(long_name.substr(0, 3));
    std::vector<std::string> folders = { store->get_filepath_for_source(account + long_name) };
    // The shortened form listed as a name, that name's own shortened form
    // listed next, and so on: each has a folder of its own.
    for(int round = 0; round < 3; ++round)
    {
      std::string const spelled = name_of(folders.back());
      std::string const folder = store->get_filepath_for_source(account + spelled);
      ASSERT_FALSE(folder.empty());
      EXPECT_LE(name_of(folder).size() + suffix.size(), 255u);
      EXPECT_EQ(std::count(folders.begin(), folders.end(), folder), 0) << spelled << " -> " << folder;
      EXPECT_EQ(store->get_filepath_for_source(account + spelled), folder) << "the same every time";
      folders.push_back(folder);
    }
    EXPECT_EQ(folders.front(), store->get_filepath_for_source(account + long_name)) << "long names keep their folders";

    // Messages of the long name and of its shortened spelling lie apart.
    int32_t const first = add(plain_message("long"), database::add_none, account + long_name);
    int32_t const second = add(plain_message("spelled"), database::add_none, account + name_of(folders.front()));
    save();
    EXPECT_NE(path::parent(file_of(first)), path::parent(file_of(second)));
    EXPECT_EQ(read_file(file_of(first)), plain_message("long"));
    EXPECT_EQ(read_file(file_of(second)), plain_message("spelled"));
  }

  // Ordinary names, also those that come close to the shortened form, keep
  // their folders.
  for(std::string const& name : { std::string("INBOX"), std::string("a%~0123456789abcdef0"),
         std::string("a%~0123456789ABCDEF"), std::string("a%~0123456789abcdeg"), std::string("a%0123456789abcdef"),
         std::string("a~0123456789abcdef"), std::string("%~"), std::string("a%~0123456789abcdef.x"),
         std::string(247, 'z') })
    EXPECT_EQ(store->get_filepath_for_source(account + name), base + name + suffix) << name;
}

TEST_F(database_add_test, an_update_writes_changed_headers_and_clears_removed_ones)
{
  int32_t const id = add("From: a@example.com\nCc: Carla <CARLA@example.com>\nSubject: Draft\n\nText\n", database::temporary);
  EXPECT_EQ(value(id, "cc#lc"), "carla <carla@example.com>");
  save();

  std::shared_ptr<body_part_t> const draft = store->body_part_ptr_for_msg(id, false);
  // Pseudo-header edits keep the raw text; a removed Cc is named in the
  // updated set.
  draft->set_header("#flags", "\\Draft");
  draft->headers.erase("cc");
  draft->updated_headers.insert("cc");
  draft->has_changed = true;

  int changes = 0;
  auto watcher = store->oracle_manager.oracle_for_field_string("cc")->add_callback([&](headers_change_t, std::shared_ptr<id_set_t const> const& ids) {
    changes += ids && ids->contains(id) ? 1 : 0;
  });
  EXPECT_EQ(store->add_message(draft, database::update), id);
  store->oracle_manager.oracle_for_field_string("cc")->remove_callback(watcher);

  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(has_header_value(value(id, "cc")));
  EXPECT_FALSE(has_header_value(value(id, "cc#lc")));
  EXPECT_EQ(value(id, "#flags"), "\\Draft");
  EXPECT_EQ(value(id, "subject"), "Draft");
  // A temporary message that is updated becomes permanent.
  EXPECT_THAT(ids_of(store->msgs), ElementsAre(id));
  EXPECT_THAT(ids_of(store->parts), ElementsAre(id));
  EXPECT_TRUE(ids_of(store->new_msgs).empty());
  EXPECT_EQ(store->largest_used_body_part_id, id);
  reopen();
  EXPECT_THAT(ids_of(store->msgs), ElementsAre(id));
  EXPECT_FALSE(has_header_value(value(id, "cc")));
}

TEST_F(database_add_test, update_subpart_ids_gives_a_reloaded_tree_its_stored_ids)
{
  int32_t const id = add(three_part_message);
  save();
  store->expunge_body_part_for_msg(id);
  std::shared_ptr<body_part_t> const tree = store->body_part_ptr_for_msg(id, false);
  store->update_subpart_ids(tree.get());
  ASSERT_EQ(tree->num_subparts(), 3u);
  EXPECT_EQ(tree->subpart(0).unique_id, id + 1);
  EXPECT_EQ(tree->subpart(2).unique_id, id + 3);
}

} // namespace
} // namespace ks::test
