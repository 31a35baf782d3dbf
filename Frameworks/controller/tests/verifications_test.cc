// The checks before sending, on drafts stored in a controller with two
// accounts: Home (with an SMTP server, identity without internal-address
// pattern) and Work (no SMTP server, identity with the pattern
// "work\.example").
#include "test_accounts.h"

#include "controller_fixture.h"
#include "identities_fixture.h"

#include <controller/message_verifications.h>

#include <store/database.h>

#include <VezMIME/body_part.h>
#include <VezMIME/details.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <foundation/text.h>
#include <test_support/stderr_capture.h>

#include <map>

namespace ks::test {
namespace {

// Ties the draft's "#signature-uuid" pseudo header to the entry that SetUp writes to
// Signatures.plist; the signature case needs the same value on both sides.
char const* const verification_signature_uuid = "0A1B2C3D-0000-4000-8000-0000000000C1";
// The last line speaks of attachments on purpose: it gives the signature case a word that would
// matter if the sender had written it in the message itself.
char const* const signature_text = "-- \nAnna\nAll attachments are scanned for viruses.";

using entries_t = details::entries_t;
using pseudo_headers_t = std::map<std::string, std::string>;

// SetUp writes the property lists but does not start the controller, so a test can add its own
// verification file first and then call start(). After that a test stores a draft, runs
// perform_message_verifications on its id and reads the result back through entries(), types() or
// entry_of_type().
class verifications_test_t : public controller_test_t {
protected:
  void SetUp() override
  {
    // Called before and after each test, because the tests put different verification files in
    // place and one test's checks must not turn up in the next.
    verifications::forget();
    // The "%40" in Home's server URL is the percent-encoded @ of the user name, which leaves the
    // bare @ as the divider between user and host.
    plist::array_t const sources = {
      plist::dictionary_t{ { "serverURL", home_account }, { "name", "Home" }, { "smtp", "smtp://anna%40example.com@smtp.example.com" } },
      plist::dictionary_t{ { "serverURL", work_account }, { "name", "Work" } },
    };
    // A fatal failure in SetUp keeps the test body from running, so no test works on half-written
    // accounts.
    ASSERT_TRUE(plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", sources } }, plist::plist_format_xml));
    plist::dictionary_t work = identity(work_account, "anna.berg@work.example", "Anna Berg");
    work["internalAddressPatternEnabled"] = true;
    // The doubled backslash is C++ escaping; the file receives work\.example, in which the dot
    // matches just a dot.
    work["internalAddressPattern"] = "work\\.example";
    plist::array_t const identities = { identity(home_account, "anna@example.com", "Anna"), work };
    ASSERT_TRUE(plist::save(support + "Identities.plist", plist::dictionary_t{ { "identities", identities } }, plist::plist_format_xml));
    plist::array_t const signatures = { plist::dictionary_t{ { "uuid", verification_signature_uuid }, { "name", "Scanned" }, { "string", signature_text } } };
    ASSERT_TRUE(plist::save(support + "Signatures.plist", plist::dictionary_t{ { "signatures", signatures } }, plist::plist_format_xml));
  }
  void TearDown() override { verifications::forget(); }

  // A draft from Home unless the headers name another sender.
  int32_t store(std::string headers, std::string const& body = "Hello.\n", pseudo_headers_t const& pseudo = { })
  {
    // Looks through the whole header text, so a "From:" anywhere in it keeps the default sender
    // out.
    if(headers.find("From:") == std::string::npos)
      headers = "From: Anna <anna@example.com>\n" + headers;
    std::string const text = headers + "Message-ID: <draft" + std::to_string(++_serial) + "@example.com>\n\n" + body;
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    // Drafts with a Work sender are put in Home's mailbox too. An entry about Work therefore
    // follows from the From header and not from where the draft lies.
    message->set_header("#source", home_drafts);
    // Pseudo headers are set on the parsed message and are not part of its text.
    for(auto const& [name, value] : pseudo)
      message->set_header(name, value);
    return controller->database->add_message(message, database::add_none);
  }
  entries_t const& entries(int32_t id)
  {
    // The entries are read from the stored message's details, as perform_message_verifications
    // itself returns no more than whether they changed.
    return controller->database->body_part_ptr_for_msg(id, true)->details[details::send_verification];
  }
  // The "#type" of each entry ("file" for a verification file's), in order.
  std::vector<std::string> types(int32_t id)
  {
    std::vector<std::string> result;
    for(details::entry_t const& entry : entries(id))
    {
      // The last dot-separated piece of the type is kept, such as "noSMTP". Entries that come from
      // a verification file carry no "#type", which is how they are told apart here.
      auto const type = entry.find("#type");
      result.push_back(type == entry.end() ? "file" : text::split(type->second, ".").back());
    }
    return result;
  }
  // The one entry of that type, or an empty map.
  details::entry_t entry_of_type(int32_t id, std::string const& type)
  {
    // Returns a copy of the first match. Since a missing entry comes back as an empty map, callers
    // can test empty(), while at() on it throws and fails the test.
    for(details::entry_t const& entry : entries(id))
    {
      if(auto const found = entry.find("#type"); found != entry.end() && found->second == "com.zorvath.Kestrion." + type)
        return entry;
    }
    return { };
  }
  void write_support_file(plist::array_t const& verifications)
  {
    // A failed ASSERT leaves this helper but not the test that called it. The tests call it before
    // start(), so that the file is there when the controller comes up.
    ASSERT_TRUE(path::make_dir(support + "Resources"));
    ASSERT_TRUE(plist::save(support + "Resources/messageVerifications.plist", plist::dictionary_t{ { "verifications", verifications } },
      plist::plist_format_xml));
  }

private:
  // GoogleTest builds a new fixture object for each test, so the numbering starts over at draft1
  // every time.
  int _serial = 0;
};

// The delimiter "--b" has to match the boundary=b given in the headers of the case that uses this
// body. The text part contains "attached", so the missing entry in that case is owed to the PDF
// part.
std::string const with_attachment_body =
  "--b\nContent-Type: text/plain\n\nThe report is attached.\n--b\nContent-Type: application/pdf\n"
  "Content-Disposition: attachment; filename=report.pdf\nContent-Transfer-Encoding: base64\n\nJVBERi0=\n--b--\n";

// Attachment words count in the body's own lines and in a new message's
// subject, never in the signature, quoted lines or a reply's subject, and
// only the first line the expression finds decides.
TEST_F(verifications_test_t, attachment_words_without_attachments_are_found_where_the_sender_wrote_them)
{
  start();
  struct case_t {
    char const* name;
    std::string headers;
    std::string body;
    pseudo_headers_t pseudo;
    plist::dictionary_t defaults;
    char const* description; // null for no entry
  };
  // The expected words keep the capitals of the draft: "Attached ." is reported as "Attached".
  // Where subject and body both read "Enclosure", the text speaks of the message, not the subject.
  // In the case that trims to nothing, the expression can match an empty string, so it already
  // matches at "Hello."; that empty match decides, and the "attached" on the next line is not
  // reported. An expression that is empty or does not compile gives no entry.
  case_t const cases[] = {
    { "a word in the body", "Subject: Report\n", "Hi,\n\nplease find the report  Attached .\n", { }, { },
      "The message contains the word \u201CAttached\u201D while nothing is attached" },
    { "a new message's subject", "Subject: Report attached\n", "Hello.\n", { }, { },
      "The subject contains the word \u201Cattached\u201D while nothing is attached" },
    { "a body line that reads like the subject", "Subject: Enclosure\n", "Enclosure\n", { }, { },
      "The message contains the word \u201CEnclosure\u201D while nothing is attached" },
    { "a reply's subject", "Subject: Re: Report attached\n", "Hello.\n", { }, { }, nullptr },
    { "a quoted line", "Subject: Report\n", "Thanks!\n\n> I have attached the report.\n", { }, { }, nullptr },
    { "the signature", "Subject: Report\n", "See you.\n" + std::string(signature_text) + "\n", { { "#signature-uuid", verification_signature_uuid } }, { }, nullptr },
    { "an attachment", "Subject: Report\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n", with_attachment_body, { }, { }, nullptr },
    { "a first match that trims to nothing", "Subject: Report\n", "Hello.\nThe report is attached.\n", { },
      { { "KsMissingAttachmentsCheckRegexp", "\\s*(?:attached)?" } }, nullptr },
    { "the user's expression", "Subject: Report\n", "See the annexe.\n", { }, { { "KsMissingAttachmentsCheckRegexp", "annexe" } },
      "The message contains the word \u201Cannexe\u201D while nothing is attached" },
    { "an expression that does not compile", "Subject: Report\n", "It is attached.\n", { }, { { "KsMissingAttachmentsCheckRegexp", "attach(" } }, nullptr },
    { "an empty expression", "Subject: Report\n", "It is attached.\n", { }, { { "KsMissingAttachmentsCheckRegexp", "" } }, nullptr },
    { "the check switched off", "Subject: Report\n", "It is attached.\n", { }, { { "KsMissingAttachmentsCheckEnabled", false } }, nullptr },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each case runs under its own defaults.
    defaults_t const defaults(c.defaults);
    int32_t const id = store(c.headers, c.body, c.pseudo);
    {
      // Keeps what the expression that does not compile may print out of the test's output; the
      // block ends the capture before the expectations run.
      stderr_capture_t const quiet;
      controller->perform_message_verifications(id);
    }
    details::entry_t const entry = entry_of_type(id, "noAttachments");
    if(!c.description)
    {
      // GoogleTest evaluates the streamed text only when the expectation fails. The entry is then
      // not empty, so at() is not reached for the empty map of a passing case.
      EXPECT_TRUE(entry.empty()) << entry.at("description");
      continue;
    }
    // Compares the whole map, so an additional or missing key fails the case as well as a wrong
    // text.
    EXPECT_EQ(entry, (details::entry_t{ { "description", c.description },
      { "#question", "Do you really want to send the message without attachments?" },
      { "#type", "com.zorvath.Kestrion.noAttachments" }, { "#priority", "low" } }));
  }
}

// Up to ten external recipients are named, the rest counted; each address
// counts once; internal recipients and a sender without any pattern give
// nothing.
TEST_F(verifications_test_t, external_recipients_are_named_up_to_ten)
{
  start();
  std::string to;
  for(int i = 1; i <= 12; ++i)
    to += (i > 1 ? ", " : "") + std::string("guest") + std::to_string(i) + "@ext.org";
  int32_t const twelve = store("From: Anna Berg <anna.berg@work.example>\nSubject: Party\nTo: " + to +
    "\nCc: GUEST3@EXT.ORG, boss@work.example\n");
  controller->perform_message_verifications(twelve);
  std::string explanation = "The message is going to be sent to the following external recipients:\n\n";
  // Ten of the twelve are named in the order of the To header, which leaves 12 - 10 = 2 for the
  // closing line.
  for(int i = 1; i <= 10; ++i)
    explanation += "  guest" + std::to_string(i) + "@ext.org\n";
  explanation += "  and 2 more.";
  // Looked up by type because a Work sender also draws a "noSMTP" entry.
  EXPECT_EQ(entry_of_type(twelve, "externalRecipient"), (details::entry_t{
    { "description", "The message has 12 external recipients" },
    { "#question", "Do you really want to send the message to 12 external recipients?" },
    { "explanation", explanation }, { "#priority", "low" }, { "#type", "com.zorvath.Kestrion.externalRecipient" } }));

  // Bob stands in To and, in capitals, in Bcc. He counts once and is shown as first written, with
  // his display name; carl is internal. A single recipient also switches the texts from a number
  // to "an external recipient".
  int32_t const one = store("From: anna.berg@work.example\nSubject: Lunch\nTo: Bob <bob@ext.org>, carl@work.example\nBcc: BOB@ext.org\n");
  controller->perform_message_verifications(one);
  details::entry_t const single = entry_of_type(one, "externalRecipient");
  EXPECT_EQ(single.at("description"), "The message has an external recipient");
  EXPECT_EQ(single.at("#question"), "Do you really want to send the message to an external recipient?");
  EXPECT_EQ(single.at("explanation"), "The message is going to be sent to the following external recipients:\n\n  Bob <bob@ext.org>\n");

  // Two different reasons for no entry: the first draft has a pattern but no recipient outside it,
  // the second has an outside recipient but a sender whose identity has no pattern.
  int32_t const internal = store("From: anna.berg@work.example\nSubject: Lunch\nTo: carl@work.example\n");
  int32_t const home = store("Subject: Lunch\nTo: bob@ext.org\n");
  for(int32_t const id : { internal, home })
  {
    controller->perform_message_verifications(id);
    EXPECT_TRUE(entry_of_type(id, "externalRecipient").empty()) << id;
  }
  {
    // Uses the draft that has just been given an entry, so this also shows that a new run removes
    // an entry that no longer applies.
    defaults_t const off(plist::dictionary_t{ { "KsInternalRecipientsCheckEnabled", false } });
    controller->perform_message_verifications(one);
    EXPECT_TRUE(entry_of_type(one, "externalRecipient").empty());
  }
}

// The send-later text, the sender's SMTP server and a reply's subject.
TEST_F(verifications_test_t, send_later_smtp_server_and_changed_subject)
{
  start();
  store("From: bob@ext.org\nTo: anna@example.com\nSubject: Budget 2027\n");
  struct case_t {
    char const* name;
    std::string headers;
    pseudo_headers_t pseudo;
    plist::dictionary_t defaults;
    // The complete list in order, so an entry from a check the case is not about fails it too.
    std::vector<std::string> types;
  };
  std::string const reply = "In-Reply-To: <draft1@example.com>\nTo: bob@ext.org\n";
  // "Re: budget 2027" counts as the same subject as "Budget 2027": neither the prefix nor the
  // letter case makes a change. A stranger's address belongs to no identity, hence to no account
  // that could lack a server. The Work draft has no recipients, so "noSMTP" stands alone. This
  // test writes no verification file, so "file" can only come from the shipped one.
  case_t const cases[] = {
    { "nothing to ask", "Subject: Hello\n", { { "#send-later-string", "tomorrow 9am" } }, { }, { } },
    { "an unreadable send-later text", "Subject: Hello\n", { { "#send-later-string", "when pigs fly" } }, { }, { "askLater" } },
    { "an account without SMTP server", "From: anna.berg@work.example\nSubject: Hello\n", { }, { }, { "noSMTP" } },
    { "a sender of no identity", "From: stranger@example.net\nSubject: Hello\n", { }, { }, { } },
    { "a reply keeping its subject", reply + "Subject: Re: budget 2027\n", { }, { }, { } },
    { "a reply with a new subject", reply + "Subject: Lunch on Friday?\n", { }, { }, { "changedSubject" } },
    { "a reply without a subject (the shipped check speaks too)", reply, { }, { }, { "file", "changedSubject" } },
    { "a changed subject when the alert is suppressed", reply + "Subject: Lunch on Friday?\n", { }, { { "KsSuppressNoSubjectAlert", true } }, { } },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.name);
    defaults_t const defaults(c.defaults);
    int32_t const id = store(c.headers, "Hello.\n", c.pseudo);
    controller->perform_message_verifications(id);
    EXPECT_EQ(types(id), c.types);
  }

  // The entry hands the text that could not be parsed back under "#send-later-string", unchanged.
  int32_t const later = store("Subject: Hello\n", "Hello.\n", { { "#send-later-string", "when pigs fly" } });
  controller->perform_message_verifications(later);
  EXPECT_EQ(entry_of_type(later, "askLater"), (details::entry_t{ { "description", "Unable to parse the \u201CSend Later\u201D string" },
    { "#send-later-string", "when pigs fly" }, { "#type", "com.zorvath.Kestrion.askLater" }, { "#priority", "medium" } }));

  // Both the name in the description and "server_url" are those of the sender's account, although
  // the draft lies in Home's mailbox.
  int32_t const work = store("From: anna.berg@work.example\nSubject: Hello\n");
  controller->perform_message_verifications(work);
  EXPECT_EQ(entry_of_type(work, "noSMTP"), (details::entry_t{ { "description", "No SMTP server configured for \u201CWork\u201D" },
    { "explanation", "You cannot send from an IMAP account which has no SMTP configuration." },
    { "#type", "com.zorvath.Kestrion.noSMTP" }, { "server_url", work_account }, { "#priority", "medium" } }));

  // Both subjects appear twice in the entry: inside the question for the reader and under keys of
  // their own.
  int32_t const changed = store(reply + "Subject: Lunch\n");
  controller->perform_message_verifications(changed);
  EXPECT_EQ(entry_of_type(changed, "changedSubject"), (details::entry_t{
    { "description", "The subject of the original message was changed in your reply" },
    { "#question", "A subject change indicates that you wanted to send a new message instead of a reply?\n\n"
                   "Original subject: \u201CBudget 2027\u201D\nNew subject: \u201CLunch\u201D\n" },
    { "explanation", "A subject change indicates that you wanted to send a new message instead of a reply." },
    { "#priority", "low" }, { "subject", "Lunch" }, { "original subject", "Budget 2027" },
    { "#type", "com.zorvath.Kestrion.changedSubject" } }));
}

// The user's verification file: a matching verification gives its entry
// (without "explanation" when it has no details, "low" without priority),
// conditions that do not compile are reported and skipped, and what has no
// title or conditions or is no dictionary counts for nothing.
TEST_F(verifications_test_t, verification_files_add_the_checks_the_message_matches)
{
  // Against the draft below, the first item and "Goes to Bob" match, while "About lunch" compiles
  // but does not. The item without a title has conditions that fit the draft, so its absence from
  // the result shows that a title is required.
  write_support_file({
    plist::dictionary_t{ { "title", "Mentions the budget" }, { "conditions", "subject = 'Budget'" }, { "details", "Budgets are confidential." },
      { "question", "Send it anyway?" }, { "priority", "high" } },
    std::string("not a verification"),
    plist::dictionary_t{ { "title", "Broken" }, { "conditions", "subject = (" } },
    plist::dictionary_t{ { "title", "No conditions" } },
    plist::dictionary_t{ { "conditions", "subject = 'Budget'" } },
    plist::dictionary_t{ { "title", "Goes to Bob" }, { "conditions", "to.split.address = 'bob@ext.org'" } },
    plist::dictionary_t{ { "title", "About lunch" }, { "conditions", "subject = 'Lunch'" } },
  });
  start();
  int32_t const id = store("Subject: Budget\nTo: bob@ext.org\n");
  // Capturing begins after start(), so the warning looked for must be printed while the checks
  // run, not while the controller starts.
  stderr_capture_t capture;
  EXPECT_TRUE(controller->perform_message_verifications(id));
  std::string const warnings = capture.text();
  // The outer parentheses belong to the message; what they enclose is the faulty condition
  // "subject = (".
  EXPECT_NE(warnings.find("Warning: Unable to parse conditions (subject = ()\n"), std::string::npos) << warnings;

  // The entries keep the order of the file. A verification without a question still gets the key,
  // with an empty text, whereas one without details gets no "explanation".
  EXPECT_EQ(entries(id), (entries_t{
    { { "description", "Mentions the budget" }, { "explanation", "Budgets are confidential." }, { "#question", "Send it anyway?" },
      { "#priority", "high" } },
    { { "description", "Goes to Bob" }, { "#question", "" }, { "#priority", "low" } } }));

  // The same conditions on the next message see only that message.
  int32_t const lunch = store("Subject: Lunch\nTo: carl@ext.org\n");
  controller->perform_message_verifications(lunch);
  EXPECT_EQ(types(lunch), (std::vector<std::string>{ "file" }));
  EXPECT_EQ(entries(lunch).front().at("description"), "About lunch");
}

// The shipped file holds a check for a missing subject that compiles and
// applies; without "verifications" a file adds nothing.
TEST_F(verifications_test_t, the_shipped_verifications_apply)
{
  ASSERT_TRUE(path::make_dir(support + "Resources"));
  // A valid property list with another key. It contributes no checks, so the "file" entries
  // expected below come from the shipped file.
  ASSERT_TRUE(path::set_content(support + "Resources/messageVerifications.plist", std::string("{ checks = ( ); }")));
  start();
  stderr_capture_t capture;
  // A missing Subject header and one that is present but empty are different inputs that must give
  // the same entry.
  int32_t const without = store("To: bob@example.com\n");
  int32_t const empty = store("Subject:\nTo: bob@example.com\n");
  int32_t const with = store("Subject: Hello\nTo: bob@example.com\n");
  for(int32_t const id : { without, empty, with })
    controller->perform_message_verifications(id);
  // The capture spans all three runs, so no condition in either file may have been reported as
  // failing to parse.
  EXPECT_EQ(capture.text().find("Warning: "), std::string::npos) << capture.text();
  EXPECT_EQ(types(without), (std::vector<std::string>{ "file" }));
  EXPECT_EQ(types(empty), (std::vector<std::string>{ "file" }));
  EXPECT_EQ(types(with), (std::vector<std::string>{ }));
}

// The checks run in their order; a second run on an unchanged draft reports
// no change, an edit in the composer's copy is seen, and fixing every
// problem clears the entries.
TEST_F(verifications_test_t, entries_follow_the_draft_and_report_their_changes)
{
  write_support_file({ plist::dictionary_t{ { "title", "Goes to Bob" }, { "conditions", "to.split.address = 'bob@ext.org'" } } });
  start();
  store("From: bob@ext.org\nTo: anna.berg@work.example\nSubject: Budget\n");
  // Built to set off every check at once. "someday" cannot be read as a time, and "Attached"
  // stands in the subject alone, which still counts despite In-Reply-To because it has no "Re:".
  // Work has no SMTP server, Bob is external and matches the file's condition, and the subject
  // differs from "Budget".
  int32_t const id = store("From: Anna Berg <anna.berg@work.example>\nIn-Reply-To: <draft1@example.com>\nTo: bob@ext.org\n"
                           "Subject: Attached: lunch menu\n", "Hello.\n", { { "#send-later-string", "someday" } });
  std::vector<std::string> const all{ "askLater", "noAttachments", "noSMTP", "file", "externalRecipient", "changedSubject" };

  EXPECT_TRUE(controller->perform_message_verifications(id));
  EXPECT_EQ(types(id), all);
  // The second run arrives at the same entries as the first, and an equal result is no change.
  EXPECT_FALSE(controller->perform_message_verifications(id));

  ASSERT_TRUE(controller->enter_edit_mode(id));
  // Fetched after entering edit mode, so that the header is changed in the copy which the next run
  // reads.
  std::shared_ptr<body_part_t> const edited = controller->database->body_part_ptr_for_msg(id, true);
  edited->set_header("#send-later-string", "tomorrow 9am");
  EXPECT_TRUE(controller->perform_message_verifications(id));
  // Only "askLater" goes, now that the text can be parsed; the other five keep their order.
  EXPECT_EQ(types(id), std::vector<std::string>(all.begin() + 1, all.end()));
  EXPECT_FALSE(controller->perform_message_verifications(id));

  // An id that belongs to no message is answered with false.
  EXPECT_FALSE(controller->perform_message_verifications(99999));
}

} // namespace
} // namespace ks::test
