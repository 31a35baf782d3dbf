// Sending a stored draft through the controller, over real account managers
// read from their files: what a draft is marked with, which messages it marks,
// which SMTP server it goes to, what the caller hears when it cannot go, and
// the re-registration of an edited draft.
#include "test_accounts.h"

#include "controller_fixture.h"
#include "identities_fixture.h"

#include <test_support/stderr_capture.h>

#include <accounts/imap_account.h>
#include <accounts/imap_account_manager.h>
#include <accounts/smtp_account_manager.h>
#include <accounts/uid_values.h>
#include <query/persistent_set_query.h>
#include <store/coalesce.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/notification_center.h>
#include <foundation/path.h>
#include <foundation/plist_writer.h>
#include <foundation/text.h>
#include <platform/clock.h>

#include <gmock/gmock.h>

#include <functional>
#include <map>

namespace ks::test {
namespace {

using testing::HasSubstr;
using testing::Not;
using send_result_t = controller_t::send_result_t;

char const* const third_smtp = "smtp://anna%40example.com@third.example.com";

struct message_t {
  message_t(std::string name_, std::string source_ = inbox, std::string extra_headers_ = std::string(),
    std::map<std::string, std::string> columns_ = { }, bool draft_ = false, std::string from_ = "Anna <anna@example.com>")
    : name(std::move(name_)), source(std::move(source_)), extra_headers(std::move(extra_headers_)), columns(std::move(columns_)),
      draft(draft_), from(std::move(from_))
  {
  }
  std::string name;
  std::string source;
  std::string extra_headers; // raw header lines, each ending in "\n"
  std::map<std::string, std::string> columns;
  bool draft;
  std::string from;
};

class sending_test_t : public controller_test_t {
protected:
  void write_accounts(plist::dictionary_t account, plist::array_t const& smtp)
  {
    ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } },
      plist::plist_format_xml));
    ASSERT_TRUE(plist::save(support + "Submission.plist", plist::dictionary_t{ { "smtpServers", smtp } }, plist::plist_format_xml));
  }
  static plist::dictionary_t standard_account()
  {
    return { { "serverURL", account_url }, { "name", "Anna" }, { "sent", sent }, { "drafts", drafts }, { "smtp", own_smtp } };
  }
  static plist::array_t standard_servers()
  {
    return { plist::dictionary_t{ { "serverURL", own_smtp } }, plist::dictionary_t{ { "serverURL", other_smtp } },
      plist::dictionary_t{ { "serverURL", third_smtp } } };
  }
  void start_standard()
  {
    write_accounts(standard_account(), standard_servers());
    start();
  }

  int32_t add(message_t const& m)
  {
    std::string text = "From: " + m.from + "\nTo: bob@example.org\nSubject: " + m.name + "\nMessage-ID: <" + m.name +
      "@example.com>\nDate: Mon, 1 Jun 2026 10:00:00 +0000\n" + m.extra_headers + "\nHello.\n";
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    message->set_header("#source", m.source);
    message->set_header("#flags", m.draft ? "\\Draft \\Seen" : "");
    database_t& store = *controller->database;
    int32_t const id = store.add_message(message, database::add_none);
    database::coalesce_t const scope(store, "test");
    for(auto const& [field, value] : m.columns)
      store.set_column_value(id, field, value);
    return id;
  }
  int32_t add_draft(std::string const& name, std::string const& extra_headers = std::string(),
    std::map<std::string, std::string> const& columns = { })
  {
    return add({ name, drafts, extra_headers, columns, true });
  }
  std::string header(int32_t id, char const* field) { return controller->database->get_header_string(id, field); }
  bool flag(int32_t id, char const* name) { return controller->database->get_flag_state(id, name); }
  imap_account_t* account()
  {
    std::string path;
    return controller->imap_manager()->account_for_url(account_url, path);
  }
  // The text the store holds for the message, once saved.
  std::string stored_text(int32_t id)
  {
    controller->save_now();
    size_t size = 0;
    controller->database->expunge_body_part_for_msg(id);
    char const* const bytes = controller->database->raw_body_for_msg(id, size, false);
    return bytes ? std::string(bytes, size) : std::string();
  }
};

// A forward marks every stored message its References name; a redirection
// only the message it redirects, not an earlier redirection of it; a reply
// the message it answers, and with KsAlwaysMarkRepliedEmailsAsRead reads it.
TEST_F(sending_test_t, the_messages_a_draft_was_made_from_are_marked)
{
  start_standard();
  int32_t const first = add({ "first" });
  int32_t const second = add({ "second" });
  int32_t const unrelated = add({ "unrelated" });
  int32_t const forward = add_draft("forward", "References: <first@example.com> <second@example.com>\n", { { "#forwarding", "yes" } });
  EXPECT_EQ(controller->send_message(forward, false), send_result_t::queued);
  EXPECT_TRUE(flag(first, "$Forwarded"));
  EXPECT_TRUE(flag(second, "$Forwarded"));
  EXPECT_FALSE(flag(unrelated, "$Forwarded"));
  EXPECT_FALSE(controller->database->exists_header(forward, "#forwarding"));
  EXPECT_FALSE(flag(first, "\\Answered")) << "a forward answers nothing";

  // A stored redirection of "original" carries its Message-ID and a Resent-From.
  int32_t const original = add({ "original" });
  int32_t const earlier = add({ "earlier-redirect", inbox, "Resent-From: carl@example.net\n" });
  std::string const redirect_text = "Resent-From: Anna <anna@example.com>\nResent-To: dora@example.org\n";
  int32_t const redirect = add({ "redirect", drafts, redirect_text, { }, true });
  // Both stored redirections name the original's Message-ID.
  for(int32_t const id : { earlier, redirect })
  {
    database::coalesce_t const scope(*controller->database, "test");
    std::shared_ptr<body_part_t> const part = controller->database->body_part_ptr_for_msg(id, false);
    part->set_header("message-id", "<original@example.com>");
    controller->database->update_subpart_ids(part.get());
    ASSERT_TRUE(controller->update_message(id));
  }
  ASSERT_EQ(controller->send_message(redirect, false), send_result_t::queued);
  EXPECT_TRUE(flag(original, "$Redirected"));
  EXPECT_FALSE(flag(earlier, "$Redirected"));
  EXPECT_FALSE(flag(redirect, "$Redirected"));

  int32_t const question = add({ "question" });
  int32_t const reply = add_draft("reply", "In-Reply-To: <question@example.com>\nReferences: <question@example.com>\n");
  int32_t const read_question = add({ "read-question" });
  int32_t const read_reply = add_draft("read-reply", "In-Reply-To: <read-question@example.com>\n");
  EXPECT_EQ(controller->send_message(reply, false), send_result_t::queued);
  EXPECT_TRUE(flag(question, "\\Answered"));
  EXPECT_FALSE(flag(question, "\\Seen"));
  {
    defaults_t const read({ { "KsAlwaysMarkRepliedEmailsAsRead", true } });
    EXPECT_EQ(controller->send_message(read_reply, false), send_result_t::queued);
  }
  EXPECT_TRUE(flag(read_question, "\\Answered"));
  EXPECT_TRUE(flag(read_question, "\\Seen"));
}

// What a queued draft looks like, and a reply the user sends as a new
// message: its conversation headers go before it is written again.
TEST_F(sending_test_t, a_queued_draft_is_renewed_and_a_reply_as_new_message_loses_its_references)
{
  start_standard();
  int32_t const question = add({ "question" });
  int32_t const draft = add_draft("as-new", "In-Reply-To: <question@example.com>\nReferences: <question@example.com>\n",
    { { "#draft-edition", "3" } });
  {
    database::coalesce_t const scope(*controller->database, "test");
    controller->database->set_header(draft, "##is-new-message", "yes");
  }
  std::string const old_date = header(draft, "date");
  EXPECT_EQ(controller->send_message(draft, false), send_result_t::queued);

  EXPECT_FALSE(flag(draft, "\\Draft"));
  EXPECT_EQ(header(draft, "#relay"), own_smtp);
  EXPECT_FALSE(controller->database->exists_header(draft, "#relay-date"));
  EXPECT_FALSE(controller->database->exists_header(draft, "#draft-edition"));
  EXPECT_NE(header(draft, "date"), old_date) << "sent now, dated now";
  EXPECT_NE(header(draft, "message-id"), "<as-new@example.com>");
  EXPECT_FALSE(controller->database->exists_header(draft, "in-reply-to"));
  EXPECT_FALSE(controller->database->exists_header(draft, "references"));
  EXPECT_FALSE(flag(question, "\\Answered"));
  std::string const text = stored_text(draft);
  EXPECT_THAT(text, Not(HasSubstr("In-Reply-To")));
  EXPECT_THAT(text, Not(HasSubstr("References")));
  EXPECT_THAT(text, HasSubstr("Message-ID: " + header(draft, "message-id")));
  EXPECT_THAT(text, HasSubstr("Hello."));

  // What was queued is on the disk.
  stop();
  start();
  EXPECT_EQ(header(draft, "#relay"), own_smtp);
  EXPECT_FALSE(flag(draft, "\\Draft"));
  EXPECT_THAT(stored_text(draft), Not(HasSubstr("In-Reply-To")));
}

// Send-later keeps the date of the text and hands the date to the queue;
// send_now takes it back, dates the text now and queues it without a date.
TEST_F(sending_test_t, send_later_keeps_its_date_until_sent_now)
{
  start_standard();
  std::string const later = "2030-01-02 03:04:05 +0000";
  int32_t const draft = add_draft("later", std::string(), { { "#send-later-date", later }, { "#send-later-string", "in 3 years" } });
  EXPECT_EQ(controller->send_message(draft, false), send_result_t::queued);
  EXPECT_EQ(header(draft, "#relay-date"), later);
  EXPECT_EQ(header(draft, "#relay"), own_smtp);
  EXPECT_EQ(header(draft, "date"), "Mon, 1 Jun 2026 10:00:00 +0000");
  auto* const smtp = dynamic_cast<smtp_account_manager_t*>(controller->smtp_account_manager.get());
  ASSERT_NE(smtp, nullptr);

  EXPECT_EQ(controller->send_now(draft), send_result_t::queued);
  EXPECT_EQ(header(draft, "#relay"), own_smtp);
  for(char const* gone : { "#relay-date", "#send-later-date", "#send-later-string" })
    EXPECT_FALSE(controller->database->exists_header(draft, gone)) << gone;
  EXPECT_NE(header(draft, "date"), "Mon, 1 Jun 2026 10:00:00 +0000");
  EXPECT_FALSE(smtp->scheduled.contains(draft));

  // Nothing to send now: left alone.
  int32_t const plain = add_draft("plain");
  EXPECT_EQ(controller->send_now(plain), send_result_t::not_scheduled);
  EXPECT_TRUE(flag(plain, "\\Draft"));
  EXPECT_FALSE(controller->database->exists_header(plain, "#relay"));
}

// The server: the draft's own choice when it is configured, else the
// identity's, else the account's last other server (only when switched on),
// else the account's own.
TEST_F(sending_test_t, the_smtp_server_is_chosen_in_order)
{
  plist::dictionary_t account = standard_account();
  account["smtp2"] = third_smtp;
  write_accounts(account, standard_servers());
  start();
  controller->get_identities_manager()->add_identity(
    { { "serverURL", account_url }, { "emailAddresses", "anna@example.com" }, { "smtp", other_smtp } });
  controller->get_identities_manager()->add_identity({ { "serverURL", account_url }, { "emailAddresses", "ann@example.com" } });
  struct case_t {
    char const* name;
    char const* chosen;  // "#smtp-account", or null
    char const* sender;
    bool alternative;    // KsSMTPAlternativeEnabled
    char const* relay;
  };
  case_t const cases[] = {
    { "the draft's own", third_smtp, "anna@example.com", false, third_smtp },
    { "deleted: the identity's", "smtp://gone@deleted.example.com", "anna@example.com", false, other_smtp },
    { "no identity server: the account's", "smtp://gone@deleted.example.com", "ann@example.com", false, own_smtp },
    { "no identity: the account's", nullptr, "zed@example.net", false, own_smtp },
    { "no identity: the alternative", nullptr, "zed@example.net", true, third_smtp },
  };
  int n = 0;
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> columns;
    if(c.chosen)
      columns["#smtp-account"] = c.chosen;
    int32_t const id = add({ "choice" + std::to_string(++n), drafts, std::string(), columns, true, c.sender });
    defaults_t const alternative({ { "KsSMTPAlternativeEnabled", c.alternative } });
    EXPECT_EQ(controller->send_message(id, false), send_result_t::queued);
    EXPECT_EQ(header(id, "#relay"), c.relay);
  }
}

// When a draft cannot be queued the caller is told, on standard error and
// through a notification; the draft is no draft any more and not queued.
TEST_F(sending_test_t, a_draft_without_a_server_is_reported_not_queued)
{
  plist::dictionary_t account = standard_account();
  account.erase("smtp");
  write_accounts(account, standard_servers());
  start();
  std::vector<plist::dictionary_t> posted;
  notification_center::observation_t const observer(message_not_queued_notification,
    [&](std::string const&, plist::dictionary_t const& info) { posted.push_back(info); });

  struct case_t {
    char const* name;
    char const* source;
    send_result_t result;
    char const* said;
  };
  case_t const cases[] = {
    { "no server", drafts, send_result_t::no_smtp_server, "Warning: No SMTP server configured for this source" },
    { "no account", "imap://nobody%40example.net@mail.example.net/Drafts", send_result_t::no_account,
      "Warning: Cannot send message in unknown source" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    posted.clear();
    int32_t const id = add({ c.name, c.source, std::string(), { { "#draft-edition", "2" } }, true });
    stderr_capture_t capture;
    EXPECT_EQ(controller->send_message(id, false), c.result);
    std::string const said = capture.text();
    EXPECT_THAT(said, HasSubstr(c.said));
    EXPECT_THAT(said, HasSubstr("Error: Message " + std::to_string(id) + " was not sent"));
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(std::get<int32_t>(posted[0].at("msgID")), id);
    EXPECT_EQ(plist::get<std::string>(posted[0].at("result")), send_result_name(c.result));
    EXPECT_FALSE(plist::get<std::string>(posted[0].at("description")).empty());
    EXPECT_FALSE(flag(id, "\\Draft"));
    EXPECT_FALSE(controller->database->exists_header(id, "#relay"));
    EXPECT_FALSE(controller->database->exists_header(id, "#draft-edition"));
  }

  // Unresolved generation problems: refused, the draft untouched.
  int32_t const troubled = add_draft("troubled", std::string(), { { "html-generation-details", "[{\"description\":\"x\"}]" } });
  posted.clear();
  {
    stderr_capture_t capture;
    EXPECT_EQ(controller->send_message(troubled, false), send_result_t::refused_warnings);
    EXPECT_THAT(capture.text(), HasSubstr("Warning: Refused to send email with unresolved generation warnings"));
  }
  EXPECT_EQ(posted.size(), 1u);
  EXPECT_TRUE(flag(troubled, "\\Draft"));
  EXPECT_FALSE(controller->database->exists_header(troubled, "#relay"));

  // Queued already, or no message: refused without a change.
  {
    database::coalesce_t const scope(*controller->database, "test");
    controller->database->set_header(troubled, "#relay", own_smtp);
  }
  stderr_capture_t capture;
  EXPECT_EQ(controller->send_message(troubled, false), send_result_t::already_queued);
  EXPECT_EQ(controller->send_message(9999, false), send_result_t::not_a_message);
  EXPECT_THAT(capture.text(), HasSubstr("Error: "));
  EXPECT_TRUE(flag(troubled, "\\Draft"));
}

// A draft asking for signing or encryption that cannot be made is refused
// and stays exactly as it was: no certificate at all (the store has none), a
// protocol generation does not know or none, a redirection (which passes its
// original on as it came). A queued message the SMTP account refused for
// the same reason becomes a draft again.
TEST_F(sending_test_t, a_draft_whose_protection_cannot_be_made_stays_a_draft)
{
  start_standard();
  std::vector<plist::dictionary_t> posted;
  notification_center::observation_t const observer(message_not_queued_notification,
    [&](std::string const&, plist::dictionary_t const& info) { posted.push_back(info); });

  struct case_t {
    char const* name;
    std::map<std::string, std::string> columns;
    char const* extra_headers;
    char const* said;
  };
  std::vector<case_t> const cases = {
    { "no certificate", { { "#security", "signAndEncrypt" }, { "#security-protocol", "S/MIME" } }, "", "S/MIME: Failed to" },
    { "unknown protocol", { { "#security", "encrypt" }, { "#security-protocol", "Carrier pigeon" } }, "", "cannot be applied" },
    { "no protocol", { { "#security", "sign" } }, "", "cannot be applied" },
    { "redirection", { { "#security", "encrypt" }, { "#security-protocol", "S/MIME" } },
      "Resent-From: Anna <anna@example.com>\nResent-To: carol@example.net\n", "redirects a message" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> columns = c.columns;
    columns["#draft-edition"] = "2";
    int32_t const id = add_draft(c.name, c.extra_headers, columns);
    std::string const before = stored_text(id);
    posted.clear();
    stderr_capture_t capture;
    EXPECT_EQ(controller->send_message(id, false), send_result_t::refused_security);
    std::string const said = capture.text();
    EXPECT_THAT(said, HasSubstr("Error: Message " + std::to_string(id) + " was not sent: "));
    EXPECT_THAT(said, HasSubstr(c.said));
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(plist::get<std::string>(posted[0].at("result")), "refused-security");
    EXPECT_THAT(plist::get<std::string>(posted[0].at("description")), HasSubstr(c.said));
    EXPECT_TRUE(flag(id, "\\Draft"));
    EXPECT_FALSE(controller->database->exists_header(id, "#relay"));
    EXPECT_EQ(header(id, "#draft-edition"), "2");
    EXPECT_EQ(stored_text(id), before);
  }

  int32_t const queued = add_draft("queued in clear", std::string(),
    { { "#security", "encrypt" }, { "#security-protocol", "S/MIME" }, { "#relay", own_smtp }, { "#relay-date", "2026-06-01 10:00:00 +0000" },
      { "#smtp-protocol-error", "It was to be encrypted with S/MIME, but its text is not. It was not sent." } });
  {
    database::coalesce_t const scope(*controller->database, "test");
    controller->set_flag_state(queued, "\\Draft", false);
  }
  posted.clear();
  stderr_capture_t capture;
  controller->did_refuse_message(queued, "It was to be encrypted with S/MIME, but its text is not. It was not sent.");
  EXPECT_THAT(capture.text(), HasSubstr("Error: Message " + std::to_string(queued) + " is a draft again."));
  EXPECT_TRUE(flag(queued, "\\Draft"));
  for(char const* field : { "#relay", "#relay-date", "#smtp-protocol-error" })
    EXPECT_FALSE(controller->database->exists_header(queued, field)) << field;
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(plist::get<std::string>(posted[0].at("result")), "refused-security");
  EXPECT_THAT(plist::get<std::string>(posted[0].at("description")), HasSubstr("not sent"));
}

// Saving a draft twice counts its editions; a draft whose copy is on the
// server gets it replaced by a fresh upload each time.
TEST_F(sending_test_t, an_updated_draft_counts_its_editions_and_replaces_its_server_copy)
{
  start_standard();
  int32_t const id = add_draft("edited", std::string(), { { "#uid", "7" }, { "#server-flags", "\\Draft \\Seen" } });
  database_t& store = *controller->database;
  // As the synchronisation that stored it would have.
  ASSERT_TRUE(controller->imap_manager()->uid_values->update_message_location(1, id, std::string(), 0, drafts, 7, 7, false));
  std::shared_ptr<body_part_t> part = store.body_part_ptr_for_msg(id, false);
  part->set_header("subject", "Edited once");
  ASSERT_TRUE(controller->update_message(id));
  EXPECT_EQ(header(id, "#draft-edition"), "1");
  EXPECT_EQ(header(id, "subject"), "Edited once");
  EXPECT_EQ(header(id, "#uid"), "*");
  EXPECT_EQ(header(id, "#old-uid"), "7");
  EXPECT_EQ(header(id, "#source"), drafts);
  EXPECT_THAT(stored_text(id), HasSubstr("Subject: Edited once\n"));

  part = store.body_part_ptr_for_msg(id, false);
  store.update_subpart_ids(part.get());
  part->set_header("subject", "Edited twice");
  ASSERT_TRUE(controller->update_message(id));
  EXPECT_EQ(header(id, "#draft-edition"), "2");
  EXPECT_EQ(header(id, "#old-uid"), "7") << "the first server copy is the one to delete";
  EXPECT_THAT(stored_text(id), HasSubstr("Subject: Edited twice\n"));

  // Waiting to be expunged: not touched.
  {
    database::coalesce_t const scope(store, "test");
    store.set_header(id, "#imap-expunge", "yes");
  }
  stderr_capture_t capture;
  EXPECT_FALSE(controller->update_message(id));
  EXPECT_THAT(capture.text(), HasSubstr("Warning: Cannot update message waiting to be expunged"));
  EXPECT_EQ(header(id, "#draft-edition"), "2");
}

// A draft whose sender changed to an address of another identity moves to
// that identity's Drafts mailbox; in edit mode the composer's tags replace
// the tag keywords, and other keywords stay.
TEST_F(sending_test_t, an_edited_draft_follows_its_sender_and_its_tags)
{
  std::string const other_account = "imap://bob%40example.org@mail.example.org";
  std::string const other_drafts = other_account + "/Drafts";
  plist::dictionary_t const second{ { "serverURL", other_account }, { "name", "Bob" }, { "drafts", other_drafts } };
  ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ standard_account(), second } } },
    plist::plist_format_xml));
  ASSERT_TRUE(plist::save(support + "Tags.plist",
    plist::dictionary_t{ { "tags", plist::array_t{ plist::dictionary_t{ { "displayName", "Work" } }, plist::dictionary_t{ { "displayName", "Home" } } } } },
    plist::plist_format_xml));
  start();
  controller->get_identities_manager()->add_identity({ { "serverURL", account_url }, { "emailAddresses", "anna@example.com" } });
  controller->get_identities_manager()->add_identity({ { "serverURL", other_account }, { "emailAddresses", "bob@example.org" } });

  int32_t const id = add_draft("moving");
  ASSERT_TRUE(controller->set_flag_state(id, "Home", true) == flag_result_t::changed);
  ASSERT_TRUE(controller->set_flag_state(id, "$Custom", true) == flag_result_t::changed);
  ASSERT_TRUE(controller->enter_edit_mode(id));
  std::shared_ptr<body_part_t> const edited = controller->database->body_part_ptr_for_msg(id, true);
  edited->set_header("from", "Bob <bob@example.org>");
  edited->set_header("##tags", "Work");
  edited->set_header("#send-later-string", "tomorrow");
  {
    stderr_capture_t capture;
    ASSERT_TRUE(controller->update_message(id));
    EXPECT_THAT(capture.text(), HasSubstr("Note: Moving message " + std::to_string(id) + " to a different drafts folder"));
  }
  EXPECT_EQ(header(id, "#source"), other_drafts);
  EXPECT_EQ(header(id, "from"), "Bob <bob@example.org>");
  EXPECT_EQ(header(id, "#send-later-string"), "tomorrow");
  EXPECT_TRUE(flag(id, "Work"));
  EXPECT_FALSE(flag(id, "Home"));
  EXPECT_TRUE(flag(id, "$Custom"));
  EXPECT_TRUE(flag(id, "\\Draft"));
}

// The composer gives the tags' keywords as the tag list spells them; the
// message may carry them as another client spelled them ("WORK"). The
// store takes both for one flag, so the tags compare without regard to
// case too: a tag the user kept was cleared as one taken away.
TEST_F(sending_test_t, an_edited_draft_keeps_a_tag_spelled_in_another_case)
{
  ASSERT_TRUE(plist::save(support + "Tags.plist",
    plist::dictionary_t{ { "tags", plist::array_t{ plist::dictionary_t{ { "displayName", "Work" } }, plist::dictionary_t{ { "displayName", "Home" } } } } },
    plist::plist_format_xml));
  start_standard();
  struct case_t {
    char const* stored;
    char const* chosen;
    bool work;
    bool home;
  } const cases[] = {
    { "WORK", "Work", true, false },
    { "WORK", "Work Home", true, true },
    { "WORK home", "Home", false, true },
    { "work HOME", "", false, false },
  };
  int n = 0;
  for(case_t const& each : cases)
  {
    int32_t const id = add_draft("case-" + std::to_string(++n));
    for(std::string const& keyword : text::split(each.stored, " "))
      ASSERT_TRUE(controller->set_flag_state(id, keyword, true) == flag_result_t::changed) << keyword;
    ASSERT_TRUE(controller->enter_edit_mode(id));
    std::shared_ptr<body_part_t> const edited = controller->database->body_part_ptr_for_msg(id, true);
    edited->set_header("##tags", each.chosen);
    ASSERT_TRUE(controller->update_message(id));
    EXPECT_EQ(flag(id, "Work"), each.work) << each.stored << " -> " << each.chosen;
    EXPECT_EQ(flag(id, "Home"), each.home) << each.stored << " -> " << each.chosen;
    EXPECT_TRUE(flag(id, "\\Draft")) << each.stored << " -> " << each.chosen;
  }
}

// A draft kept open in the composer is saved again and again: the parts it
// gained in the first save (the attachment the user added, the text part
// the message became a container for) are the ones each later save writes
// again, not new parts beside those of the saves before.
TEST_F(sending_test_t, an_edited_draft_saved_again_keeps_one_copy_of_each_part)
{
  start_standard();
  int32_t const id = add_draft("attached");
  database_t& store = *controller->database;
  std::string const original = stored_text(id);
  ASSERT_TRUE(controller->enter_edit_mode(id));
  std::shared_ptr<body_part_t> const edited = store.body_part_ptr_for_msg(id, true);
  std::string binary;
  for(int i = 0; i != 2000; ++i)
    binary.push_back(static_cast<char>((i * 13) & 0xff));
  std::string const name = "Prüfung – 日本.bin";
  edited->insert_attachment(0, name, "application", "octet-stream", binary.data(), binary.data() + binary.size());
  EXPECT_EQ(stored_text(id), original) << "the stored draft waits for the save";

  std::vector<int32_t> after_first;
  for(char const* subject : { "Saved once", "Saved twice", "Saved thrice" })
  {
    edited->set_header("subject", subject);
    stderr_capture_t capture;
    ASSERT_TRUE(controller->update_message(id)) << subject;
    EXPECT_THAT(capture.text(), Not(HasSubstr("Warning"))) << subject;
    std::vector<int32_t> parts;
    store.get_all_subpart_ids(id, parts);
    if(after_first.empty())
      after_first = parts;
    EXPECT_EQ(parts, after_first) << subject;
    EXPECT_EQ(parts.size(), 2u) << subject;
    EXPECT_EQ(header(id, "#attachments-count"), "1") << subject;
  }
  controller->save_now();
  store.leave_edit_mode(id);

  // The next start reads the draft as it was saved last, byte for byte.
  stop();
  start();
  database_t& reopened = *controller->database;
  std::vector<int32_t> parts;
  reopened.get_all_subpart_ids(id, parts);
  EXPECT_EQ(parts, after_first);
  EXPECT_EQ(reopened.get_header_string(id, "subject"), "Saved thrice");
  std::shared_ptr<body_part_t> const back = reopened.body_part_ptr_for_msg(id, false);
  ASSERT_EQ(back->number_of_attachments(), 1u);
  body_part_t& attachment = back->attachment_at_index(0);
  attachment.decode_body();
  EXPECT_EQ(attachment.get_filename(false), name);
  EXPECT_EQ(std::string(attachment.decoded_body.begin(), attachment.decoded_body.end()), binary);
}

// A redirection kept open in the composer is saved after each change (its
// recipients, then only its sending time): every save keeps the whole
// block of this redirection with the values last set, so
// the draft stays a redirection from the user, and an earlier
// redirection's block right below goes on as it came. The second save once
// lost the Resent-From the user had not changed (the draft then no longer
// was a redirection), or wrote its changes over the earlier block.
TEST_F(sending_test_t, a_redirection_saved_again_from_the_composer_keeps_its_resent_block)
{
  start_standard();
  database_t& store = *controller->database;
  struct case_t {
    char const* name;
    std::string earlier;
  } const cases[] = {
    { "its own block only", "" },
    { "an earlier block right below", "Resent-From: Carl <carl@example.net>\nResent-To: anna@example.com\n"
                                      "Resent-Date: Mon, 1 Jun 2026 09:00:00 +0000\n" },
  };
  int n = 0;
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string const passed = "passed-" + std::to_string(++n);
    std::string const text = "Resent-From: Anna <anna@example.com>\nResent-To: dora@example.org\n" + c.earlier +
      "From: Bob <bob@example.org>\nTo: carl@example.net\nSubject: " + passed + "\nMessage-ID: <" + passed +
      "@example.org>\n\nHello.\n";
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    message->set_header("#source", drafts);
    message->set_header("#flags", "\\Draft \\Seen");
    int32_t const id = store.add_message(message, database::add_none);
    ASSERT_GT(id, 0);

    ASSERT_TRUE(controller->enter_edit_mode(id));
    std::shared_ptr<body_part_t> const edited = store.body_part_ptr_for_msg(id, true);
    edited->set_header("resent-to", "erik@example.org");
    ASSERT_TRUE(controller->update_message(id));
    edited->set_header("resent-bcc", "hidden@example.org");
    ASSERT_TRUE(controller->update_message(id));
    edited->set_header("#send-later-string", "tomorrow");
    ASSERT_TRUE(controller->update_message(id));
    controller->save_now();
    store.leave_edit_mode(id);

    std::string const saved = stored_text(id);
    EXPECT_TRUE(saved.starts_with("Resent-From: Anna <anna@example.com>\nResent-To: erik@example.org\n"
                                  "Resent-Bcc: hidden@example.org\n" + c.earlier + "From: Bob <bob@example.org>\n"))
      << saved;
    std::vector<char> back(saved.begin(), saved.end());
    std::shared_ptr<body_part_t> const read = copy_body_part(back);
    EXPECT_TRUE(read->is_resent());
    std::vector<std::string> recipients;
    read->get_resent_recipients(recipients);
    EXPECT_EQ(recipients, (std::vector<std::string>{ "erik@example.org", "hidden@example.org" }));
  }
}

// Sent from the composer with changes not saved yet: an attachment added
// to a draft of one text, or one of two saved attachments taken out again.
// The edited tree goes out as the user left it, and stays so in the store.
TEST_F(sending_test_t, an_edited_draft_sent_before_its_save_goes_with_its_text_and_attachments)
{
  start_standard();
  std::string const first = "first attachment\x01\x02";
  std::string const second = "second attachment\xff\xfe";
  auto attach = [](body_part_t& draft, std::string const& name, std::string const& bytes) {
    draft.insert_attachment(draft.number_of_attachments(), name, "application", "octet-stream", bytes.data(),
      bytes.data() + bytes.size());
  };
  struct case_t {
    char const* name;
    bool saved_with_both; // saved once with both attachments, then the first taken out
    std::vector<std::string> sent_names;
  } const cases[] = {
    { "added", false, { "first.bin" } },
    { "taken-out", true, { "second.bin" } },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    int32_t const id = add_draft(c.name);
    database_t& store = *controller->database;
    controller->save_now();
    ASSERT_TRUE(controller->enter_edit_mode(id));
    std::shared_ptr<body_part_t> const edited = store.body_part_ptr_for_msg(id, true);
    attach(*edited, "first.bin", first);
    if(c.saved_with_both)
    {
      attach(*edited, "second.bin", second);
      ASSERT_TRUE(controller->update_message(id));
      edited->delete_attachment_with_id(0, edited->attachment_at_index(0).unique_id, 2);
    }
    stderr_capture_t capture;
    ASSERT_EQ(controller->send_message(id, false), send_result_t::queued);
    EXPECT_THAT(capture.text(), Not(HasSubstr("Warning: Database has")));

    std::string const text = stored_text(id);
    EXPECT_THAT(text, HasSubstr("\n\nHello.\n"));
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> const sent = copy_body_part(bytes);
    ASSERT_EQ(sent->number_of_attachments(), c.sent_names.size());
    for(size_t i = 0; i != c.sent_names.size(); ++i)
    {
      body_part_t& attachment = sent->attachment_at_index(i);
      attachment.decode_body();
      EXPECT_EQ(attachment.get_filename(false), c.sent_names[i]);
      EXPECT_EQ(std::string(attachment.decoded_body.begin(), attachment.decoded_body.end()),
        c.sent_names[i] == "first.bin" ? first : second);
    }
    EXPECT_EQ(header(id, "#attachments-count"), std::to_string(c.sent_names.size()));
    store.leave_edit_mode(id);
  }
}

// The attachments of a saved draft put in another order, or a new one put
// before them, and a stored one renamed: each save stores the draft as the
// user arranged it, and the next start reads it so, byte for byte.
TEST_F(sending_test_t, a_draft_whose_attachments_were_reordered_is_saved_in_their_new_order)
{
  start_standard();
  std::map<std::string, std::string> const contents = { { "a.bin", std::string("first\x01\x00", 7) },
    { "b.bin", "second\xff" }, { "c.bin", "third\xfe" }, { "Ärger – 日本.bin", std::string("first\x01\x00", 7) } };
  struct case_t {
    char const* name;
    std::function<void(body_part_t&)> edit;
    std::vector<std::string> saved;
  } const cases[] = {
    { "moved", [](body_part_t& draft) { draft.move_attachment(0, 1); }, { "b.bin", "a.bin" } },
    { "inserted-first",
      [&](body_part_t& draft) {
        std::string const& bytes = contents.at("c.bin");
        draft.insert_attachment(0, "c.bin", "application", "octet-stream", bytes.data(), bytes.data() + bytes.size());
      },
      { "c.bin", "a.bin", "b.bin" } },
    { "renamed-and-moved",
      [](body_part_t& draft) {
        draft.attachment_at_index(0).set_attachment_name("Ärger – 日本.bin", true);
        draft.move_attachment(0, 1);
      },
      { "b.bin", "Ärger – 日本.bin" } },
  };
  std::map<std::string, int32_t> drafts;
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    int32_t const id = add_draft(c.name);
    drafts[c.name] = id;
    database_t& store = *controller->database;
    ASSERT_TRUE(controller->enter_edit_mode(id));
    std::shared_ptr<body_part_t> edited = store.body_part_ptr_for_msg(id, true);
    for(char const* name : { "a.bin", "b.bin" })
    {
      std::string const& bytes = contents.at(name);
      edited->insert_attachment(edited->number_of_attachments(), name, "application", "octet-stream", bytes.data(),
        bytes.data() + bytes.size());
    }
    ASSERT_TRUE(controller->update_message(id));
    store.leave_edit_mode(id);
    controller->save_now();

    // Opened again from the stored draft, changed and saved twice.
    ASSERT_TRUE(controller->enter_edit_mode(id));
    edited = store.body_part_ptr_for_msg(id, true);
    c.edit(*edited);
    for(char const* subject : { "Saved once", "Saved twice" })
    {
      edited->set_header("subject", subject);
      stderr_capture_t capture;
      ASSERT_TRUE(controller->update_message(id)) << subject;
      pump(); // the parts handed over for removal go
      EXPECT_THAT(capture.text(), Not(HasSubstr("Warning"))) << subject;
      std::vector<int32_t> parts;
      store.get_all_subpart_ids(id, parts);
      EXPECT_EQ(parts.size(), c.saved.size() + 1) << subject;
      EXPECT_EQ(header(id, "#attachments-count"), std::to_string(c.saved.size())) << subject;
    }
    store.leave_edit_mode(id);
    controller->save_now();
  }

  stop();
  start();
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::shared_ptr<body_part_t> const back = controller->database->body_part_ptr_for_msg(drafts[c.name], false);
    EXPECT_EQ(back->get_header("subject", ""), "Saved twice");
    ASSERT_EQ(back->number_of_attachments(), c.saved.size());
    for(size_t i = 0; i != c.saved.size(); ++i)
    {
      body_part_t& attachment = back->attachment_at_index(i);
      attachment.decode_body();
      EXPECT_EQ(attachment.get_filename(false), c.saved[i]);
      EXPECT_EQ(std::string(attachment.decoded_body.begin(), attachment.decoded_body.end()), contents.at(c.saved[i]));
    }
  }
}

// Completion: a message that lost "#relay" is still archived (the server has
// it) after an error; one that vanished is reported.
TEST_F(sending_test_t, completion_survives_a_lost_relay_and_a_vanished_message)
{
  start_standard();
  int32_t const id = add_draft("lost-relay");
  {
    stderr_capture_t capture;
    controller->did_send_message(id, "smtp.example.com");
    EXPECT_THAT(capture.text(), HasSubstr("Error: Sent message without relay server"));
  }
  EXPECT_EQ(header(id, "#source"), sent);
  EXPECT_TRUE(controller->database->exists_header(id, "#relayed"));

  stderr_capture_t capture;
  controller->did_send_message(5555, "smtp.example.com");
  EXPECT_THAT(capture.text(), HasSubstr("Warning: Message 5555 sent, but now it no longer exists"));
}

} // namespace
} // namespace ks::test
