// Import jobs: which files a job collects and which mailbox each file's
// messages go to, and whole imports into a started core's store.
#include "test_accounts.h"

#include "controller_fixture.h"

#include <controller/import.h>

#include <accounts/imap_account.h>
#include <accounts/imap_account_manager.h>
#include <foundation/atomic_saving.h>
#include <foundation/plist_writer.h>
#include <platform/dispatch_queue.h>

#include <VezMIME/body_part.h>
#include <VezMIME/now_date.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <query/persistent_set_query.h>
#include <store/database.h>
#include <test_support/message_corpus.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ks::test {
namespace {


class import_files_t : public controller_test_t {
protected:
  import_files_t() : files(make_memory_temp_dir("ks-import-files") + "/") { }
  ~import_files_t() override { remove_tree(files); }

  // Started with the account of `inbox`, whose "Parent" holds no messages.
  void start_with_account()
  {
    plist::dictionary_t const settings{ { "serverURL", account_url }, { "name", "Anna" } };
    ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ settings } } },
      plist::plist_format_xml));
    start();
    std::string path;
    imap_account_t* const account = controller->imap_manager()->account_for_url(account_url, path);
    ASSERT_NE(account, nullptr);
    plist::dictionary_t const mailboxes{ { "INBOX", plist::dictionary_t() },
      { "Parent", plist::dictionary_t{ { "mailbox_flags", "noselect" } } } };
    std::string const state = support + "state.plist";
    ASSERT_TRUE(plist::save(state, plist::dictionary_t{ { "mailboxes", mailboxes } }, plist::plist_format_xml));
    account->set_state(state);
  }

  void write(std::string const& relative, std::string const& content)
  {
    ASSERT_TRUE(path::make_dir(path::parent(files + relative)));
    ASSERT_TRUE(path::set_content(files + relative, content));
  }
  // Runs a job to its end through the started controller; its log.
  std::vector<std::string> import(std::vector<std::string> const& paths, std::string const& destination = inbox)
  {
    std::shared_ptr<import::import_t> const job = controller->import_messages(paths, destination);
    if(!job)
    {
      ADD_FAILURE() << "refused: " << destination;
      return { };
    }
    EXPECT_TRUE(vez::dispatch::main_loop::pump_until([&] { return job->is_finished(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(job->completed);
    return job->take_log_lines();
  }
  std::map<std::string, int32_t> stored_by_subject()
  {
    std::map<std::string, int32_t> result;
    for(int32_t const id : controller->database->msgs->current_set())
      result[controller->database->get_header_string(id, "subject")] = id;
    return result;
  }
  std::string header(int32_t id, char const* field) { return controller->database->get_header_string(id, field); }

  std::string files;
};

std::string mbox_message(std::string const& subject, std::string const& body)
{
  return "From sender@example.com Mon Jan  1 00:00:00 2024\r\nFrom: sender@example.com\r\nSubject: " + subject + "\r\n\r\n" + body;
}

TEST_F(import_files_t, collects_message_files_and_names_their_submailboxes)
{
  std::string const uuid = "0123ABCD-0123-4567-89AB-0123456789AB";
  for(char const* name : { "Archive/2019/a.eml", "Archive/b.eml", "Archive/A.EML", "Archive/notes.txt", "Archive/12.partial.emlx",
        "Archive/12.emlx", "Archive/Work.mbox/Messages/3.emlx", "Archive/Work.mbox/1/2/Attachments/x.eml", "Old.mailbox/Messages/5.eml",
        "loose.txt" })
    write(name, "Subject: x\n\n");
  write("Mail/Work.mbox/" + uuid + "/Data/3/1/Messages/12.emlx", "Subject: x\n\n");
  write("Archive/box.msgd", "From a@example.com\nSubject: x\n\n");

  stderr_capture_t const errors;
  import::import_t job({ files + "Archive", files + "Old.mailbox/", files + "loose.txt", files + "missing.eml", files + "Mail" });
  job.create_submailboxes = true;
  std::map<std::string, std::string> found;
  for(size_t i = 0; i < job.files.size(); ++i)
    found[path::relative_to(job.files[i], path::normalize(files))] = job.submailbox_path(i, job.files[i].ends_with(".msgd"));
  std::map<std::string, std::string> const expected = {
    { "Archive/2019/a.eml", "Archive/2019" },
    { "Archive/b.eml", "Archive" },
    { "Archive/12.emlx", "Archive" },
    { "Archive/Work.mbox/Messages/3.emlx", "Archive/Work" },
    { "Archive/box.msgd", "Archive/box" },
    { "Old.mailbox/Messages/5.eml", "Old" },
    { "loose.txt", "" },
    { "Mail/Work.mbox/" + uuid + "/Data/3/1/Messages/12.emlx", "Mail/Work" },
  };
  EXPECT_EQ(found, expected);
  EXPECT_EQ(job.skipped_files, 1u) << "the partial file";
  EXPECT_NE(errors.text().find("Warning: Skipping partial email during import (" + path::normalize(files) + "/Archive/12.partial.emlx)"),
    std::string::npos)
    << errors.text();
  uint64_t total = 0;
  for(std::string const& file : job.files)
    total += path::content(file).size();
  EXPECT_EQ(job.total_bytes, total);
}

// A mailbox is named after its folder with only the folder kind's extension
// taken off (".mbox", ".mailbox", ".imapmbox"); a dot of the user's own in a
// folder's name ("v1.2", "dev.example.org") or a ".msgd" file's stays.
TEST_F(import_files_t, a_folder_name_keeps_its_own_dots)
{
  struct row_t {
    char const* file;
    char const* mailbox;
  };
  row_t const rows[] = {
    { "Tree/v1.2/a.eml", "Tree/v1.2" },
    { "Tree/Lists/dev.example.org/a.eml", "Tree/Lists/dev.example.org" },
    { "Tree/Notes 2019.03.msgd", "Tree/Notes 2019.03" },
    { "Tree/v2.0.mailbox/Messages/a.eml", "Tree/v2.0" },
    { "Tree/INBOX.mailbox/Work.mailbox/Messages/a.eml", "Tree/INBOX/Work" },
    { "Tree/Old.mailbox/Archive.mbox/Messages/a.eml", "Tree/Old/Archive" },
    { "Tree/Server.imapmbox/Messages/a.eml", "Tree/Server" },
    { "Tree/Work.mbox/a.eml", "Tree/Work" },
    { "Tree/Plain.d/Messages/a.eml", "Tree/Plain.d/Messages" },
  };
  for(row_t const& row : rows)
    write(row.file, std::string(row.file).ends_with(".msgd") ? "From a@example.com\nSubject: x\n\n" : "Subject: x\n\n");
  import::import_t job({ files + "Tree" });
  job.create_submailboxes = true;
  std::map<std::string, std::string> found, expected;
  for(size_t i = 0; i < job.files.size(); ++i)
    found[path::relative_to(job.files[i], path::normalize(files))] = job.submailbox_path(i, job.files[i].ends_with(".msgd"));
  for(row_t const& row : rows)
    expected[row.file] = row.mailbox;
  EXPECT_EQ(found, expected);
}

// A hidden file is no message file of a scanned tree: a Mac leaves a "._"
// companion beside each file it writes to another disk (its extended
// attributes, binary), and one named like a message was stored as a message
// of noise. Hidden folders are still gone through; a hidden file the user
// names is taken like any other.
TEST_F(import_files_t, a_scanned_folder_gives_no_hidden_files)
{
  std::string const apple_double = std::string("\x00\x05\x16\x07\x00\x02\x00\x00Mac OS X        \x00\x02", 26);
  for(char const* name : { "Archive/._a.eml", "Archive/._box.mbox", "Archive/._12.emlx", "Archive/.draft.eml" })
    write(name, apple_double);
  for(char const* name : { "Archive/a.eml", "Archive/.hidden/b.eml", "named/.named.eml" })
    write(name, "Subject: x\n\n");

  import::import_t job({ files + "Archive", files + "named/.named.eml" });
  std::set<std::string> found;
  for(std::string const& file : job.files)
    found.insert(path::relative_to(file, path::normalize(files)));
  EXPECT_EQ(found, (std::set<std::string>{ "Archive/a.eml", "Archive/.hidden/b.eml", "named/.named.eml" }));
  EXPECT_EQ(job.total_bytes, 3 * std::string("Subject: x\n\n").size());
}

// A chosen folder whose files are none of the kinds the import reads (a
// Maildir's messages, named without such an extension) is said so, with
// the kinds it reads; the import found nothing and said only "0 messages".
// A folder with message files among others (a store's lists beside them)
// says nothing more.
TEST_F(import_files_t, a_folder_without_message_files_says_which_files_the_import_reads)
{
  start_with_account();
  write("Maildir/cur/1735689600.M1P2.host:2,S", "Subject: one\n\nbody\n");
  write("Maildir/new/1735689601.M2P2.host", "Subject: two\n\nbody\n");
  write("Maildir/dovecot-uidlist", "3 V1 N3\n");
  write("Store/a.eml", "Subject: a\n\nbody\n");
  write("Store/Info.plist", "<plist/>");

  std::vector<std::string> const log = import({ files + "Maildir", files + "Store" });
  std::string const warning = "Warning: No message file in \u201C" + path::normalize(files) + "/Maildir\u201D: the import "
    "reads .mbox, .eml, .emlx and .msgd files, and passed over 3 other files";
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [&](std::string const& line) { return line.starts_with(warning); }), 1)
    << testing::PrintToString(log);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](std::string const& line) { return line.find("/Store") != std::string::npos; }), 0)
    << testing::PrintToString(log);
  EXPECT_EQ(stored_by_subject().size(), 1u);
}

// A file that is not a regular one is never opened: opening a named pipe
// waits for a writer, and the job then neither ended nor could be stopped
// (the quit waited for it for ever). It is passed over as a file that cannot
// be mapped, and the other files are read.
TEST_F(import_files_t, a_named_pipe_is_passed_over_and_the_import_ends)
{
  start_with_account();
  write("Archive/a.eml", "Subject: regular\n\nbody\n");
  std::string const pipe = files + "Archive/pipe.eml";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  std::shared_ptr<import::import_t> const job = controller->import_messages({ files + "Archive" }, inbox);
  ASSERT_TRUE(job);
  bool const finished = vez::dispatch::main_loop::pump_until([&] { return job->is_finished(); }, std::chrono::seconds(10));
  if(!finished)
  {
    // A reader waiting in the pipe's open is let go, so the test ends.
    int const writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if(writer >= 0)
      ::close(writer);
    job->terminate();
    vez::dispatch::main_loop::pump_until([&] { return job->is_finished(); }, std::chrono::seconds(10));
  }
  ASSERT_TRUE(finished) << "the import waited in the pipe";
  EXPECT_TRUE(job->completed);
  std::vector<std::string> const log = job->take_log_lines();
  EXPECT_NE(std::find(log.begin(), log.end(), "Failed to map file: \u201C" + path::normalize(files) + "/Archive/pipe.eml\u201D\n"), log.end())
    << testing::PrintToString(log);
  EXPECT_NE(std::find(log.begin(), log.end(), "Skipped 1 file that held no message"), log.end()) << testing::PrintToString(log);
  std::map<std::string, int32_t> const stored = stored_by_subject();
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored.contains("regular"));
}

// A file collected for the import that is something else when its turn
// comes (a folder, a named pipe, an empty file put in its place, or nothing)
// is passed over as a file that cannot be read, without waiting on the pipe,
// and the other files are read.
TEST_F(import_files_t, a_file_replaced_after_it_was_collected_is_passed_over)
{
  start_with_account();
  struct case_t {
    char const* name;
    std::function<bool(std::string const&)> replace;
  };
  case_t const cases[] = {
    { "folder.eml", [](std::string const& file) { return ::unlink(file.c_str()) == 0 && ::mkdir(file.c_str(), 0700) == 0; } },
    { "pipe.eml", [](std::string const& file) { return ::unlink(file.c_str()) == 0 && ::mkfifo(file.c_str(), 0600) == 0; } },
    { "emptied.eml", [](std::string const& file) { return ::truncate(file.c_str(), 0) == 0; } },
    { "gone.eml", [](std::string const& file) { return ::unlink(file.c_str()) == 0; } },
  };
  std::vector<std::string> paths;
  for(case_t const& c : cases)
  {
    write(c.name, std::string("Subject: ") + c.name + "\n\nbody\n");
    paths.push_back(path::normalize(files + c.name));
  }
  write("kept.eml", "Subject: kept\n\nbody\n");
  paths.push_back(files + "kept.eml");
  auto const job = std::make_shared<import::import_t>(paths);
  ASSERT_EQ(job->files.size(), paths.size());
  for(size_t i = 0; i < std::size(cases); ++i)
    ASSERT_TRUE(cases[i].replace(paths[i])) << cases[i].name;
  import::run_in_background(controller->database, inbox, job);
  bool const finished = vez::dispatch::main_loop::pump_until([&] { return job->is_finished(); }, std::chrono::seconds(10));
  if(!finished)
  {
    // A reader waiting in the pipe's open is let go, so the test ends.
    int const writer = ::open(paths[1].c_str(), O_WRONLY | O_NONBLOCK);
    if(writer >= 0)
      ::close(writer);
    job->terminate();
    vez::dispatch::main_loop::pump_until([&] { return job->is_finished(); }, std::chrono::seconds(10));
  }
  ASSERT_TRUE(finished) << "the import waited on the pipe";
  std::vector<std::string> const log = job->take_log_lines();
  for(size_t i = 0; i < std::size(cases); ++i)
  {
    EXPECT_NE(std::find(log.begin(), log.end(), "Failed to map file: \u201C" + paths[i] + "\u201D\n"), log.end())
      << cases[i].name << ": " << testing::PrintToString(log);
  }
  std::map<std::string, int32_t> const stored = stored_by_subject();
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored.contains("kept"));
}

// Files from elsewhere must not steer the store: their "#" fields are gone
// before anything is stored, so no file is moved and no mailbox chosen by
// them. Imported messages are read unless... they cannot bring flags.
TEST_F(import_files_t, an_mbox_import_stores_clean_messages_and_logs_what_it_passed_over)
{
  start_with_account();
  std::string const victim = files + "victim.txt";
  write("victim.txt", "keep me");
  std::string const binary = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: application/octet-stream\r\n"
    "Content-Transfer-Encoding: binary\r\n\r\n1\r2\r\n--b--\r\n";
  write("box.mbox", mbox_message("plain", "Hello.\r\n>From the quoted line\r\n\r\n")
    + "From sender@example.com Mon Jan  1 00:00:00 2024\r\n##filepath: " + victim + "\r\n#source: imap://evil@example.com/INBOX\r\n"
      "#flags: \\Flagged\r\nSubject: steering\r\n\r\nbody\r\n\r\n"
    + "From sender@example.com Mon Jan  1 00:00:00 2024\r\nSubject: binary\r\n" + binary
    + "From sender@example.com Mon Jan  1 00:00:00 2024\r\nSubject: problems\r\nbroken header line\r\n"
      "##parser-details: [\"forged\"]\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\nContent-Type: text/plain\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\nsoft=\r\nbreak and a bad =ZZ escape\r\n--q--\r\n");
  write("empty.eml", "");
  write("picture.jpg", std::string("\xff\xd8\xff\xe0", 4));

  std::vector<std::string> const log = import({ files + "box.mbox", files + "empty.eml", files + "picture.jpg" });
  ASSERT_EQ(log.size(), 6u) << testing::PrintToString(log);
  EXPECT_EQ(log[0], "Failed to map file: \u201C" + path::normalize(files) + "/empty.eml\u201D\n");
  // A chosen file that is no message file is named, not only counted.
  EXPECT_EQ(log[1], "Warning: Passed over \u201C" + path::normalize(files) + "/picture.jpg\u201D: it does not start with a header line, "
                    "a byte count or a \u201CFrom \u201D line");
  EXPECT_TRUE(log[2].starts_with("Imported 4 messages (")) << log[2];
  EXPECT_TRUE(log[3].starts_with("Completed import of 4 messages (")) << log[3];
  EXPECT_EQ(log[4], "Read 4 entries: 4 stored, 0 passed over");
  EXPECT_EQ(log[5], "Skipped 2 files that held no message");

  controller->save_now();
  std::map<std::string, int32_t> const stored = stored_by_subject();
  ASSERT_EQ(stored.size(), 4u);
  for(auto const& [subject, id] : stored)
  {
    SCOPED_TRACE(subject);
    EXPECT_EQ(header(id, "#source"), inbox);
    EXPECT_EQ(header(id, "#flags"), "\\Seen");
    EXPECT_TRUE(has_header_value(header(id, "#import-date")));
  }
  EXPECT_EQ(path::content(victim), "keep me");
  std::string const steering = path::content(controller->database->get_full_filepath_for_msg(stored.at("steering"), false));
  EXPECT_EQ(steering, "Subject: steering\n\nbody\n\n");
  std::string const plain = path::content(controller->database->get_full_filepath_for_msg(stored.at("plain"), false));
  EXPECT_NE(plain.find("\n\nHello.\nFrom the quoted line\n"), std::string::npos) << plain;
  std::string const kept = path::content(controller->database->get_full_filepath_for_msg(stored.at("binary"), false));
  EXPECT_NE(kept.find("\n\n1\r2\n--b--\n"), std::string::npos) << kept;
  // Readied for the add on the reading thread: its text is indexed, the
  // message's parser problems are its own (the part's problem of decoding
  // stays the part's), and a note the file writes reaches nothing.
  int32_t const problems = stored.at("problems");
  std::string const details = header(problems, "#parser-details");
  EXPECT_NE(details.find("malformed header line"), std::string::npos) << details;
  EXPECT_EQ(details.find("forged"), std::string::npos) << details;
  EXPECT_EQ(details.find("Quoted-printable"), std::string::npos) << details;
  EXPECT_EQ(header(problems + 1, "#unquoted"), "softbreak and a bad =ZZ escape");
  EXPECT_NE(header(problems + 1, "#parser-details").find("Quoted-printable"), std::string::npos);
}

// An imported message gets the date columns a download of the same file
// gets: the parser's dates from its Date and Received fields, the time of the
// import when it names none. Date fields a file writes as pseudo-headers are
// not taken. Date ranges, date sorting and "Received today" read them.
TEST_F(import_files_t, an_imported_message_gets_the_date_columns_of_a_download)
{
  start_with_account();
  std::string const now = "now"; // the time of the import
  struct case_t {
    char const* name;
    char const* subject;
    char const* text;
    std::string received; // "#date-received"
    std::string sent;     // "#date-sent"
    std::string date;     // "#date"
  };
  std::vector<case_t> const cases = {
    { "date-only.eml", "date only", "From: a@example.org\nSubject: date only\nDate: Sun, 15 Jun 2025 10:00:00 +0200\n"
        "#date-received: 1999-01-01 00:00:00\n#date-sent: 1999-01-01 00:00:00\n#flags: \\Flagged\n\nbody\n",
      "2025-06-15 08:00:00", "2025-06-15 08:00:00", "2025-06-15 10:00:00 +0200" },
    { "delivered.eml", "delivered", "Return-Path: <a@example.org>\nReceived: from mx.example.org by mail.example.com; Mon, 16 Jun 2025 09:30:00 +0000\n"
        "From: a@example.org\nSubject: delivered\nDate: Sun, 15 Jun 2025 10:00:00 +0200\n\nbody\n",
      "2025-06-16 09:30:00", "2025-06-15 08:00:00", "2025-06-15 10:00:00 +0200" },
    { "old.eml", "old", "From: a@example.org\nSubject: old\nDate: Fri, 10 Jan 2025 23:30:00 -0100\n\nbody\n",
      "2025-01-11 00:30:00", "2025-01-11 00:30:00", "2025-01-10 23:30:00 -0100" },
    // Without a date the parser gives the arrival only (the time of the
    // import), as it does for a download.
    { "undated.eml", "undated", "From: a@example.org\nSubject: undated\n\nbody\n", now, no_header_value, no_header_value },
    { "bad-date.eml", "bad date", "From: a@example.org\nSubject: bad date\nDate: not a date at all\n\nbody\n", now, no_header_value, no_header_value },
  };
  std::vector<std::string> paths;
  for(case_t const& c : cases)
  {
    write(c.name, c.text);
    paths.push_back(files + c.name);
  }
  std::string const before = now_date();
  import(paths);
  std::string const after = now_date();
  controller->save_now();

  std::map<std::string, int32_t> const stored = stored_by_subject();
  ASSERT_EQ(stored.size(), cases.size());
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    int32_t const id = stored.at(c.subject);
    std::string const received = header(id, "#date-received");
    if(c.received == now)
    {
      EXPECT_GE(received, before);
      EXPECT_LE(received, after);
    }
    else
      EXPECT_EQ(received, c.received);
    EXPECT_EQ(header(id, "#date-sent"), c.sent);
    EXPECT_EQ(header(id, "#date"), c.date);
    EXPECT_EQ(header(id, "#flags"), "\\Seen");

    // A download parses the same text the same way.
    byte_vector_t bytes(c.text, c.text + std::strlen(c.text));
    std::shared_ptr<body_part_t> const downloaded = create_body_part(bytes, true);
    if(c.received != now)
      EXPECT_EQ(downloaded->get_header("#date-received", no_header_value), received);
    EXPECT_EQ(downloaded->get_header("#date-sent", no_header_value), c.sent);
    EXPECT_EQ(downloaded->get_header("#date", no_header_value), c.date);
  }

  struct range_t {
    char const* query;
    std::set<std::string> subjects;
  } const ranges[] = {
    { "#date-sent > '2025-06-01'", { "date only", "delivered" } },
    { "#date-sent < '2025-06-01'", { "old" } },
    { "#date-received > '2025-06-16' and #date-received < '2025-06-17'", { "delivered" } },
    { "#date-received >[f] 1 days ago", { "undated", "bad date" } },
  };
  for(range_t const& range : ranges)
  {
    std::set<std::string> found;
    for(int32_t const id : controller->database->query_manager.query_for_query_string(range.query)->current_set())
      found.insert(header(id, "subject"));
    EXPECT_EQ(found, range.subjects) << range.query;
  }
}

// A file's text is its sender's: the placeholder header in it makes no
// placeholder of the message (it is scored, copied, never offered for a
// new fetch).
TEST_F(import_files_t, a_placeholder_header_in_an_imported_file_is_the_senders)
{
  start_with_account();
  write("offer.eml", "X-Kestrion-Dummy-Message: full\nFrom: shop@example.net\nSubject: offer\n\nBuy now.\n");
  write("plain.eml", "From: a@example.org\nSubject: plain\n\nbody\n");
  import({ files + "offer.eml", files + "plain.eml" });
  controller->save_now();
  std::map<std::string, int32_t> const stored = stored_by_subject();
  ASSERT_EQ(stored.size(), 2u);
  for(auto const& [subject, id] : stored)
  {
    SCOPED_TRACE(subject);
    EXPECT_EQ(controller->database->exists_header(id, "#sender-dummy-marker"), subject == "offer");
    std::shared_ptr<body_part_t> const loaded = controller->database->body_part_ptr_for_msg(id, false);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_details(details::fetch_problems));
  }
}

TEST_F(import_files_t, submailboxes_get_a_log_line_each_and_one_message_is_singular)
{
  vez::defaults::register_defaults({ { "KsMessagesImportMailboxCreation", "submailboxes" } });
  start_with_account();
  write("Archive/2019/a.eml", "Subject: a\n\nA\n");
  write("Archive/2020/b.eml", "Subject: b\n\nB\n");
  std::vector<std::string> log = import({ files + "Archive" });
  ASSERT_EQ(log.size(), 4u) << testing::PrintToString(log);
  std::sort(log.begin(), log.begin() + 2); // the folder's listing order
  EXPECT_TRUE(log[0].starts_with("Imported 1 message (")) << log[0];
  EXPECT_TRUE(log[0].ends_with(") to \u201CArchive/2019\u201D")) << log[0];
  EXPECT_TRUE(log[1].ends_with(") to \u201CArchive/2020\u201D")) << log[1];
  EXPECT_TRUE(log[2].starts_with("Completed import of 2 messages (")) << log[2];
  EXPECT_EQ(log[3], "Read 2 entries: 2 stored, 0 passed over");
  std::map<std::string, int32_t> const stored = stored_by_subject();
  EXPECT_EQ(header(stored.at("a"), "#source"), std::string(inbox) + "/Archive/2019");
  EXPECT_EQ(header(stored.at("b"), "#source"), std::string(inbox) + "/Archive/2020");

  std::vector<std::string> const single = import({ files + "Archive/2019/a.eml" });
  ASSERT_EQ(single.size(), 3u) << testing::PrintToString(single);
  EXPECT_TRUE(single[0].starts_with("Imported 1 message (")) << single[0];
  EXPECT_TRUE(single[0].ends_with(")")) << "a file named directly has no sub-mailbox";
  EXPECT_TRUE(single[1].starts_with("Completed import of 1 message (")) << single[1];
}

// A folder's name is bytes, a mailbox's name is text: a name written in
// another encoding (an old archive, a disk from another system) is read as
// ISO 8859-1, as the program reads such text everywhere. Kept as it was, the
// mailbox made on the server for "Stra\xDFe" was "Stra&e", another name
// than the one its messages were filed under.
TEST_F(import_files_t, a_folder_name_that_is_not_utf8_names_its_mailbox_in_utf8)
{
  vez::defaults::register_defaults({ { "KsMessagesImportMailboxCreation", "submailboxes" } });
  start_with_account();
  struct case_t {
    std::string folder;
    std::string mailbox;
  } const cases[] = {
    { "Stra\xDF" "e", "Stra\u00DFe" },
    { "Caf\u00E9", "Caf\u00E9" },
    { "Caf\u00E9/Stra\xDF" "e", "Caf\u00E9/Stra\u00DFe" },
    { "cut\xC3", "cut\u00C3" },
  };
  for(size_t i = 0; i < std::size(cases); ++i)
    write("Archive/" + cases[i].folder + "/m.eml", "Subject: " + std::to_string(i) + "\n\nbody\n");
  import({ files + "Archive" });
  std::map<std::string, int32_t> const stored = stored_by_subject();
  ASSERT_EQ(stored.size(), std::size(cases));
  std::string path;
  imap_account_t* const account = controller->imap_manager()->account_for_url(account_url, path);
  ASSERT_NE(account, nullptr);
  for(size_t i = 0; i < std::size(cases); ++i)
  {
    SCOPED_TRACE(cases[i].mailbox);
    EXPECT_EQ(header(stored.at(std::to_string(i)), "#source"), std::string(inbox) + "/Archive/" + cases[i].mailbox);
    EXPECT_TRUE(account->exists_mailbox_name("INBOX/Archive/" + cases[i].mailbox, false));
  }
}

// A mailbox that cannot take the messages is refused before a file is read:
// nothing is stored (no message, no file) and the reason is given.
TEST_F(import_files_t, a_destination_that_cannot_take_messages_is_refused_before_anything_is_stored)
{
  start_with_account();
  write("one.eml", "Subject: one\n\nbody\n");
  struct case_t {
    std::string destination;
    char const* reason;
  } const cases[] = {
    { "imap://nobody@example.org/X", "no account serves \u201Cimap://nobody@example.org/X\u201D" },
    { account_url, "names no mailbox of an IMAP account" },
    { "Archive", "names no mailbox of an IMAP account" },
    { no_header_value, "names no mailbox of an IMAP account" },
    { std::string(account_url) + "/Parent", "cannot hold messages" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.destination);
    stderr_capture_t const errors;
    EXPECT_EQ(controller->import_messages({ files + "one.eml" }, c.destination), nullptr);
    EXPECT_NE(errors.text().find("Error: Import refused, nothing was stored: "), std::string::npos) << errors.text();
    EXPECT_NE(errors.text().find(c.reason), std::string::npos) << errors.text();
  }
  pump();
  controller->save_now();
  EXPECT_TRUE(controller->database->msgs->current_set().empty());
  EXPECT_FALSE(path::exists(support + "Messages/IMAP/nobody@example.org"));

  // A mailbox the account does not know yet is made for the messages.
  import({ files + "one.eml" }, std::string(account_url) + "/New");
  EXPECT_EQ(controller->database->msgs->current_set().size(), 1u);
}

// A job that drops a message it read: the counts the log gives are what the
// store took.
TEST_F(import_files_t, the_counts_of_the_log_are_what_was_stored)
{
  struct dropping_t : import::import_t {
    using import::import_t::import_t;
    bool setup_headers(std::shared_ptr<body_part_t> const& message, std::string const& submailbox, std::string const& file) override
    {
      return message->get_header("subject", "") != "drop" && import::import_t::setup_headers(message, submailbox, file);
    }
  };
  start_with_account();
  write("box.mbox", mbox_message("keep", "1\n\n") + mbox_message("drop", "2\n\n") + mbox_message("also kept", "3\n"));
  auto const job = std::make_shared<dropping_t>(std::vector<std::string>{ files + "box.mbox" });
  import::run_in_background(controller->database, inbox, job);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return job->is_finished(); }, std::chrono::seconds(30)));
  std::vector<std::string> const log = job->take_log_lines();
  ASSERT_EQ(log.size(), 3u) << testing::PrintToString(log);
  EXPECT_TRUE(log[0].starts_with("Imported 2 messages (")) << log[0];
  EXPECT_TRUE(log[1].starts_with("Completed import of 2 messages (")) << log[1];
  EXPECT_EQ(log[2], "Read 3 entries: 2 stored, 1 passed over");
  EXPECT_EQ(controller->database->msgs->current_set().size(), 2u);
}

// Every separator line starts an entry, whatever the entry begins with: an
// entry without a header block is stored as it is, with a note, and an
// empty one is passed over without ending the file.
TEST_F(import_files_t, every_mbox_separator_starts_an_entry_and_the_import_counts_them)
{
  start_with_account();
  std::string const postmark = "From sender@example.com Mon Jan  1 00:00:00 2024\n";
  write("box.mbox", mbox_message("first", "From me to you\nstill first\n\n") + postmark + "no header here\njust text\n\n"
    + postmark + postmark + "Subject: after the empty one\n\nbody\n\n" + postmark + "\nbody after a blank line\n");
  std::vector<std::string> const log = import({ files + "box.mbox" });
  std::string const file = path::normalize(files) + "/box.mbox";
  EXPECT_EQ(log, (std::vector<std::string>{ "Note: Entry 2 of \u201C" + file + "\u201D has no header block; it is stored as it is",
                   "Note: Passed over 1 empty entry in \u201C" + file + "\u201D",
                   "Note: Entry 5 of \u201C" + file + "\u201D has no header block; it is stored as it is",
                   log.size() > 3 ? log[3] : "", log.size() > 4 ? log[4] : "", "Read 5 entries: 4 stored, 1 passed over" }))
    << testing::PrintToString(log);
  ASSERT_EQ(log.size(), 6u);
  EXPECT_TRUE(log[3].starts_with("Imported 4 messages (")) << log[3];
  EXPECT_TRUE(log[4].starts_with("Completed import of 4 messages (")) << log[4];

  controller->save_now();
  std::vector<std::string> texts;
  for(int32_t const id : controller->database->msgs->current_set())
    texts.push_back(path::content(controller->database->get_full_filepath_for_msg(id, false)));
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{ "\nbody after a blank line\n",
                     "From: sender@example.com\nSubject: first\n\nFrom me to you\nstill first\n\n",
                     "Subject: after the empty one\n\nbody\n\n", "no header here\njust text\n\n" }));
}

// An mbox as a writer quotes it (every line of a message that starts with
// "From " after any number of ">" gets one more ">", a blank line after each
// message).
std::string mboxrd(std::vector<std::string> const& messages)
{
  std::string box;
  for(std::string const& message : messages)
  {
    box += "From sender@example.com Mon Jan  1 00:00:00 2024\n";
    for(size_t at = 0; at < message.size();)
    {
      size_t const lf = message.find('\n', at);
      size_t const end = lf == std::string::npos ? message.size() : lf + 1;
      std::string_view const line(message.data() + at, end - at);
      if(line.substr(line.find_first_not_of('>') == std::string_view::npos ? line.size() : line.find_first_not_of('>')).starts_with("From "))
        box += '>';
      box += line;
      at = end;
    }
    box += message.ends_with("\n") ? "\n" : "\n\n";
  }
  return box;
}

// The texts of `expected` that `found` lacks (a copy each), cut short to
// name them: the corpus messages are too long to show whole.
std::vector<std::string> lacking(std::multiset<std::string> const& expected, std::multiset<std::string> found)
{
  std::vector<std::string> missing;
  for(std::string const& text : expected)
  {
    if(auto const it = found.find(text); it != found.end())
      found.erase(it);
    else
      missing.push_back(text.substr(0, 400));
  }
  return missing;
}

// The user's mail comes in whole and goes out whole: varied messages (the
// corpus, body lines starting "From " behind any number of ">", 8-bit text,
// a binary attachment with CRs, NULs and "From " lines, no final line break)
// from an mbox are stored as they were written, with the blank line that
// ends each entry; exported as message files they are those bytes, and
// imported again they are stored as the same bytes once more.
TEST_F(import_files_t, messages_of_an_mbox_are_stored_exported_and_imported_again_whole)
{
  start_with_account();
  std::vector<std::string> originals;
  for(uint64_t i = 0; i < 120; ++i)
    originals.push_back(corpus_message(11, i).text);
  originals.push_back("From: a@example.com\nSubject: froms\n\nFrom here\n>From there\n>>From everywhere\nFrom: no header\n\nFrom x\nDate: y\n");
  originals.push_back("From: a@example.com\nSubject: caf\xc3\xa9 \xe9t\xe9\n\n\xe9t\xe9 \xff\xfe in Latin-1\n");
  originals.push_back("From: a@example.com\nSubject: binary\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=zz\n\n--zz\n"
    "Content-Type: text/plain\n\nsee\n--zz\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: binary\n\n"
    + std::string("\0\x01\r\x02\r\n\r\nFrom x\nA: b\n>From y\n\xff\r\0", 31) + "\n--zz--\n");
  originals.push_back("From: a@example.com\nSubject: no final line break\n\nlast line");
  write("box.mbox", mboxrd(originals));
  import({ files + "box.mbox" });
  controller->save_now();

  std::multiset<std::string> expected;
  for(std::string const& original : originals)
    expected.insert(original + (original.ends_with("\n") ? "\n" : "\n\n"));
  auto const stored = [&] {
    std::multiset<std::string> texts;
    for(int32_t const id : controller->database->msgs->current_set())
      texts.insert(path::content(controller->database->get_full_filepath_for_msg(id, false)));
    return texts;
  };
  ASSERT_EQ(stored().size(), expected.size());
  ASSERT_EQ(lacking(expected, stored()), std::vector<std::string>());

  std::string const exported = make_memory_temp_dir("ks-import-export") + "/";
  auto const results = std::make_shared<std::optional<controller_t::export_results_t>>();
  controller->export_with_options(controller->database->msgs->current_set(), database::save_unique | database::save_background, exported, "",
    "", "", [results](controller_t::export_results_t const& written) {
      vez::dispatch::main_queue().async([results, written] { *results = written; });
    });
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return results->has_value(); }, std::chrono::seconds(30)));
  std::multiset<std::string> written;
  std::vector<std::string> paths;
  for(auto const& [id, file] : **results)
  {
    written.insert(path::content(file));
    paths.push_back(file);
  }
  EXPECT_EQ(lacking(expected, written), std::vector<std::string>());

  import(paths);
  controller->save_now();
  std::multiset<std::string> twice;
  for(std::string const& text : expected)
    twice.insert({ text, text });
  EXPECT_EQ(stored().size(), twice.size());
  EXPECT_EQ(lacking(twice, stored()), std::vector<std::string>());
  remove_tree(exported);
}

// An mbox that some tool began with blank lines is an mbox all the same:
// each of its messages is stored once, as it was written. It was taken for
// no message file at all and passed over, its mail never imported.
TEST_F(import_files_t, an_mbox_that_starts_with_blank_lines_is_imported_whole)
{
  start_with_account();
  std::vector<std::string> const originals{ "From: a@example.com\nSubject: first\n\nFrom here\n>From there\n",
    "From: b@example.com\nSubject: second\n\nbody\n", "From: c@example.com\nSubject: last\n\nno final line break" };
  std::string const box = mboxrd(originals);
  std::string crlf;
  for(char const c : box)
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write("Archive/lead.mbox", "\n\n" + box);
  write("Archive/blanks.mbox", " \r\n\t\r\n" + crlf);
  import({ files + "Archive" });
  controller->save_now();

  std::multiset<std::string> expected;
  for(std::string const& original : originals)
  {
    std::string const text = original + (original.ends_with("\n") ? "\n" : "\n\n");
    expected.insert({ text, text });
  }
  std::multiset<std::string> stored;
  for(int32_t const id : controller->database->msgs->current_set())
    stored.insert(path::content(controller->database->get_full_filepath_for_msg(id, false)));
  EXPECT_EQ(stored.size(), expected.size());
  EXPECT_EQ(lacking(expected, stored), std::vector<std::string>());
}

// The main thread takes the parsed messages in short pieces, and a stopped
// job ends without adding what it had not handed over.
TEST_F(import_files_t, a_large_import_is_handed_over_in_short_pieces)
{
  start_with_account();
  std::string box;
  for(int i = 0; i < 3000; ++i)
    box += mbox_message("message " + std::to_string(i), std::string(2000, 'x') + "\n\n");
  write("large.mbox", box);
  std::shared_ptr<import::import_t> const job = controller->import_messages({ files + "large.mbox" }, inbox);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return job->is_finished(); }, std::chrono::seconds(120)));
  EXPECT_EQ(controller->database->msgs->current_set().size(), 3000u);
  EXPECT_EQ(job->processed_bytes, job->total_bytes);
  // A piece ends after a few ms or 100 messages; one message more may run
  // over. Its wall time is what the machine's load makes of it (a loaded
  // run waits for a processor many times longer than the piece works), so
  // what is bounded is the piece's own work: a batch handed over is up to
  // 1000 messages, and adding one whole takes seconds of processor time.
  EXPECT_LE(job->largest_piece, 100u) << "one piece must not take the whole batch";
  EXPECT_LT(job->longest_handover_cpu_us, 250'000) << "one piece must not hold the main thread for the whole batch";
  // A finished job's messages are on disk: a crash right now loses none.
  EXPECT_EQ(atomic_saving::atomic_saves_count.load(), 0u);
  size_t missing = 0;
  for(int32_t const id : controller->database->msgs->current_set())
    missing += path::exists(controller->database->get_full_filepath_for_msg(id, false)) ? 0 : 1;
  EXPECT_EQ(missing, 0u) << "the import said it was done before its messages were saved";

  std::shared_ptr<import::import_t> const stopped = controller->import_messages({ files + "large.mbox" }, inbox);
  stopped->terminate();
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return stopped->is_finished(); }, std::chrono::seconds(60)));
  EXPECT_FALSE(stopped->completed);
  EXPECT_EQ(controller->database->msgs->current_set().size(), 3000u) << "stopped within its first slice: nothing added";
  EXPECT_EQ(stopped->take_log_lines().front(), "Stopped");
}

// A timer that comes due while a piece of the hand-over runs (a window's
// frame, the import window's counters) waits for that piece only: it runs
// before the next piece starts.
TEST_F(import_files_t, a_timer_due_during_a_piece_runs_before_the_next_piece)
{
  struct timed_t : import::import_t {
    using import_t::import_t;
    void did_add_message(std::shared_ptr<body_part_t> const&) override
    {
      if(stored_count % 97 != 5 || asked.size() == 10)
        return;
      asked.push_back(pieces);
      vez::dispatch::main_queue().after(vez::dispatch::deadline_t::now(), [this] { ran.push_back(pieces); });
    }
    // The piece during which each timer came due, and the one current when it ran.
    std::vector<uint64_t> asked;
    std::vector<uint64_t> ran;
  };
  start_with_account();
  std::string box;
  for(int i = 0; i < 1500; ++i)
    box += mbox_message("message " + std::to_string(i), std::string(500, 'x') + "\n\n");
  write("timed.mbox", box);
  auto const job = std::make_shared<timed_t>(std::vector<std::string>{ files + "timed.mbox" });
  import::run_in_background(controller->database, inbox, job);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return job->is_finished() && job->ran.size() == job->asked.size(); },
    std::chrono::seconds(120)));
  ASSERT_EQ(job->asked.size(), 10u);
  EXPECT_GT(job->pieces, job->asked.back()) << "the import went on after the last timer";
  EXPECT_EQ(job->ran, job->asked) << "a timer waited behind the next piece";
}

// A file another program changes while the import reads it: an mbox it
// compacts in place (cut shorter), one it delivers to (longer), one it writes
// anew and renames over the old. The import had the file mapped, and a file
// cut shorter stopped the program with SIGBUS at the first page past its new
// end. The import stores what it read whole, says which file changed, and
// goes on with the next file; nothing cut is stored.
TEST_F(import_files_t, a_file_that_changes_while_it_is_read_ends_the_import_of_it_alone)
{
  struct changing_t : import::import_t {
    using import::import_t::import_t;
    bool setup_headers(std::shared_ptr<body_part_t> const& message, std::string const& submailbox, std::string const& file) override
    {
      if(change)
        std::exchange(change, nullptr)();
      return import::import_t::setup_headers(message, submailbox, file);
    }
    std::function<void()> change;
  };
  // Messages of about 10 KB in an mbox of about 2 MB (the reading holds
  // part of it when the first message is handed on), their subjects marked
  // with the case's number; a cut in the middle of message 150's text.
  struct box_t {
    std::string text;
    std::vector<std::string> messages;
    size_t cut = 0;
  };
  auto const make_box = [](int mark) {
    box_t box;
    for(int i = 0; i < 200; ++i)
    {
      std::string text = "From: sender@example.com\nSubject: " + std::to_string(mark) + "-m" + std::to_string(i) + "\n\n";
      while(text.size() < 10'000)
        text += "line " + std::to_string(text.size()) + " of message " + std::to_string(i) + "\n";
      text += "\n";
      if(i == 150)
        box.cut = box.text.size() + 5000;
      box.text += "From sender@example.com Mon Jan  1 00:00:00 2024\n" + text;
      box.messages.push_back(text);
    }
    return box;
  };
  size_t const cut = make_box(0).cut;

  struct case_t {
    char const* name;
    std::function<void(std::string const&)> change;
    size_t stored; // the first this many messages
    char const* line; // the start of the file's line in the log, "" for none
  };
  case_t const cases[] = {
    { "cut shorter", [cut](std::string const& file) { ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(cut)), 0); }, 150,
      "Warning: \u201C" },
    { "made longer",
      [](std::string const& file) {
        int const fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        std::string const more = "From sender@example.com Mon Jan  1 00:00:00 2024\nSubject: later\n\nbody\n";
        EXPECT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
        ::close(fd);
      },
      200, "Note: \u201C" },
    { "written anew and renamed over it",
      [](std::string const& file) {
        ASSERT_TRUE(path::set_content(file + ".new", "From sender@example.com Mon Jan  1 00:00:00 2024\nSubject: other\n\nbody\n"));
        ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
      },
      200, "" },
  };
  start_with_account();
  int mark = 0;
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    ++mark;
    box_t const box = make_box(mark);
    ASSERT_EQ(box.cut, cut);
    std::string const name = std::to_string(mark);
    write(name + ".mbox", box.text);
    write(name + "-after.eml", "Subject: " + name + "-after\n\nthe next file\n");
    std::string const file = path::normalize(files + name + ".mbox");
    auto const job = std::make_shared<changing_t>(std::vector<std::string>{ file, files + name + "-after.eml" });
    job->change = [&] { c.change(file); };
    import::run_in_background(controller->database, inbox, job);
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return job->is_finished(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(job->completed);
    std::vector<std::string> const log = job->take_log_lines();
    auto const about_file = std::find_if(log.begin(), log.end(), [&](std::string const& line) {
      return line.find(file) != std::string::npos;
    });
    if(*c.line)
    {
      ASSERT_NE(about_file, log.end()) << testing::PrintToString(log);
      EXPECT_TRUE(about_file->starts_with(c.line + file + "\u201D")) << *about_file;
    }
    else
    {
      EXPECT_EQ(about_file, log.end()) << testing::PrintToString(log);
    }

    controller->save_now();
    std::map<std::string, int32_t> stored;
    for(auto const& [subject, id] : stored_by_subject())
    {
      if(subject.starts_with(name + "-"))
        stored[subject] = id;
    }
    EXPECT_EQ(stored.size(), c.stored + 1) << testing::PrintToString(log);
    EXPECT_TRUE(stored.contains(name + "-after")) << "the next file was imported";
    for(size_t i = 0; i < c.stored; ++i)
    {
      auto const found = stored.find(name + "-m" + std::to_string(i));
      ASSERT_NE(found, stored.end()) << i;
      EXPECT_EQ(path::content(controller->database->get_full_filepath_for_msg(found->second, false)), box.messages[i]) << i;
    }
  }
}

// Nothing of a finished job's messages stays in memory: every parsed tree
// is let go once the store took it, those of the last piece too.
TEST_F(import_files_t, the_parsed_messages_are_let_go_once_added)
{
  struct watched_t : import::import_t {
    using import_t::import_t;
    void did_add_message(std::shared_ptr<body_part_t> const& message) override { added.push_back(message); }
    std::vector<std::weak_ptr<body_part_t>> added;
  };
  start_with_account();
  std::string box;
  for(int i = 0; i < 1500; ++i)
    box += mbox_message("message " + std::to_string(i), "text\n\n");
  write("many.mbox", box);
  auto const job = std::make_shared<watched_t>(std::vector<std::string>{ files + "many.mbox" });
  import::run_in_background(controller->database, inbox, job);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return job->is_finished(); }, std::chrono::seconds(120)));
  EXPECT_EQ(job->added.size(), 1500u);
  auto const all_gone = [&] {
    return std::all_of(job->added.begin(), job->added.end(), [](auto const& message) { return message.expired(); });
  };
  EXPECT_TRUE(vez::dispatch::main_loop::pump_until(all_gone, std::chrono::seconds(10)));
}

} // namespace
} // namespace ks::test
