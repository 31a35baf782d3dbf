// Mail that rules send by themselves: an automatic reply answers people and
// never automatic mail, and carries Auto-Submitted so that the other side's
// programs do not answer it either; an automatic redirection does not send a
// message back to where the user's own earlier redirection sent it; an
// automatic forward says it was sent automatically and is not made of the
// user's own automatic mail.
#include "rules_fixture.h"

#include <rules/action.h>
#include <rules/message_actions.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/plist_writer.h>
#include <platform/main_loop.h>
#include <query/query.h>
#include <store/database.h>
#include <test_support/stderr_capture.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>

namespace {

using ks::test::inbox;

class automatic_mail_test_t : public ks::test::rules_test_t {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(plist::save(support + "Identities.plist", plist::dictionary_t{ { "identities",
      plist::array_t{ ks::test::identity(ks::test::account_url, "anna@example.com", "Anna") } } }, plist::plist_format_xml));
    start_with_account();
  }

  int32_t store_message(std::string const& text)
  {
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    message->set_header("#source", inbox);
    return controller->database->add_message(message, database::add_none);
  }

  // The ids of the replies a "replyMessage" action made of `ids`.
  id_set_t reply(id_set_t const& ids, plist::dictionary_t const& dictionary, std::string& log)
  {
    action::action_ptr const action = action::parse(controller.get(), dictionary);
    EXPECT_NE(action, nullptr);
    if(!action)
      return { };
    std::optional<id_set_t> made;
    ks::test::stderr_capture_t capture;
    action->perform_action(ids, [&](id_set_t const& created) { made = created; });
    vez::dispatch::main_loop::pump_until([&] { return made.has_value(); }, std::chrono::seconds(20));
    pump();
    log = capture.text();
    EXPECT_TRUE(made.has_value());
    return made.value_or(id_set_t());
  }

  std::string reply_header(int32_t id, char const* name)
  {
    std::shared_ptr<body_part_t> const part = controller->database->body_part_ptr_for_msg(id, false);
    return part ? part->get_header(name, no_header_value) : "(no message)";
  }

  plist::dictionary_t const reply_action{ { "type", "replyMessage" }, { "body", "I am away." },
    { "options", plist::array_t{ "replySender" } } };
};

// Each message comes from a sender of its own; the replies are told apart by
// whom they go to.
TEST_F(automatic_mail_test_t, AutomaticRepliesAnswerPeopleOnly)
{
  struct case_t {
    char const* sender;
    char const* fields; // further header lines
    bool answered;
    char const* note = nullptr; // what the note says of a skipped message
  };
  std::vector<case_t> const cases{
    { "person@example.org", "", true },
    { "chooses@example.org", "Auto-Submitted: no\n", true },
    { "chooses-with-comment@example.org", "Auto-Submitted: No (a person wrote this)\n", true },
    { "vacation@example.org", "Auto-Submitted: auto-replied\n", false, "Auto-Submitted: auto-replied" },
    { "generated@example.org", "Auto-Submitted: Auto-Generated (monitor)\n", false, "Auto-Submitted: Auto-Generated (monitor)" },
    { "other-kind@example.org", "Auto-Submitted: auto-notified; owner-email=x@example.org\n", false, "Auto-Submitted" },
    { "bulk@example.org", "Precedence: bulk\n", false, "Precedence: bulk" },
    { "list@example.org", "Precedence: List\n", false, "Precedence: List" },
    { "junk@example.org", "Precedence: junk\n", false, "Precedence: junk" },
    { "first-class@example.org", "Precedence: first-class\n", true },
    { "member@example.org", "List-Id: Walkers <walkers.lists.example.org>\n", false, "List-Id" },
    { "bounce@example.org", "Return-Path: <>\n", false, "Return-Path: <>" },
    { "daemon@example.org", "Return-Path: <MAILER-DAEMON@mx.example.org>\n", false, "MAILER-DAEMON" },
    { "returned@example.org", "Return-Path: <returned@example.org>\n", true },
  };
  id_set_t ids;
  std::map<int32_t, case_t const*> of_id;
  for(case_t const& test : cases)
  {
    int32_t const id = store_message(std::string("From: ") + test.sender + "\nTo: anna@example.com\n" + test.fields
      + "Subject: Question\nMessage-ID: <" + test.sender + ">\n\nAre you there?\n");
    ASSERT_GT(id, 0) << test.sender;
    ids.insert(id);
    of_id[id] = &test;
  }
  // The user's own mail: a copy of what the user sent to Bob (as the Sent
  // mailbox holds it) would be answered to Bob, once per turn of the loop.
  int32_t const own = store_message("From: Anna <anna@example.com>\nTo: bob@example.org\nSubject: Hello\n"
    "Message-ID: <own@example.com>\n\nHello Bob.\n");
  ids.insert(own);

  std::string log;
  id_set_t made;
  {
    action::automatic_scope_t const automatic;
    made = reply(ids, reply_action, log);
  }
  std::set<std::string> answered;
  for(int32_t const id : made)
  {
    SCOPED_TRACE(header(id, "to"));
    answered.insert(header(id, "to"));
    EXPECT_EQ(reply_header(id, "auto-submitted"), "auto-replied");
  }
  std::set<std::string> expected;
  for(case_t const& test : cases)
  {
    if(test.answered)
      expected.insert(test.sender);
  }
  EXPECT_EQ(answered, expected) << log;
  for(auto const& [id, test] : of_id)
  {
    SCOPED_TRACE(test->sender);
    std::string const note = "Note: Not replying automatically to message " + std::to_string(id) + ", <" + test->sender + ">: ";
    size_t const at = log.find(note);
    EXPECT_EQ(at != std::string::npos, !test->answered) << log;
    if(test->note && at != std::string::npos)
      EXPECT_NE(log.substr(at, log.find('\n', at) - at).find(test->note), std::string::npos) << log;
  }
  EXPECT_NE(log.find("Note: Not replying automatically to message " + std::to_string(own)
              + ", <own@example.com>: it came from the user's own address anna@example.com"),
    std::string::npos)
    << log;
}

// The note of a message left unanswered names it by its Message-ID and says
// why by its fields, both the sender's text: their control bytes are written
// visibly, so an escape sequence there is no command to the terminal that
// reads the notes.
TEST_F(automatic_mail_test_t, NotesOfMessagesLeftUnansweredShowNoControlBytes)
{
  int32_t const id = store_message("From: vacation@example.org\nTo: anna@example.com\n"
    "Auto-Submitted: auto-replied \x1b[2J\nSubject: Away\nMessage-ID: <\x1b]0;owned\x07@example.org>\n\nAway.\n");
  ASSERT_GT(id, 0);
  std::string log;
  id_set_t made;
  {
    action::automatic_scope_t const automatic;
    made = reply(id_set_t{ id }, reply_action, log);
  }
  EXPECT_TRUE(made.empty());
  EXPECT_NE(log.find("Note: Not replying automatically to message " + std::to_string(id)
              + ", <\\x1B]0;owned\\x07@example.org>: "),
    std::string::npos)
    << log;
  EXPECT_NE(log.find("auto-replied \\x1B[2J"), std::string::npos) << log;
  EXPECT_EQ(log.find_first_of("\x1b\x07"), std::string::npos) << log;
}

// A rule that sets Auto-Submitted itself still marks its reply as automatic;
// a reply the user asks for (a command run on selected messages) is answered
// and marked as before.
TEST_F(automatic_mail_test_t, OnlyRulesRepliesAreAutomatic)
{
  int32_t const listed = store_message("From: member@example.org\nTo: anna@example.com\nList-Id: <walkers.example.org>\n"
    "Subject: Meeting\nMessage-ID: <listed@example.org>\n\nTuesday?\n");
  plist::dictionary_t claiming = reply_action;
  claiming["headers"] = plist::dictionary_t{ { "Auto-Submitted", "no" } };

  std::string log;
  id_set_t const asked = reply({ listed }, reply_action, log);
  ASSERT_EQ(asked.size(), 1u) << log;
  EXPECT_EQ(log.find("Note: "), std::string::npos) << log;
  EXPECT_EQ(reply_header(*asked.begin(), "auto-submitted"), no_header_value);

  int32_t const person = store_message("From: carl@example.org\nTo: anna@example.com\nSubject: Lunch\n"
    "Message-ID: <lunch@example.org>\n\nNoon?\n");
  id_set_t by_rule;
  {
    action::automatic_scope_t const automatic;
    by_rule = reply({ person }, claiming, log);
  }
  ASSERT_EQ(by_rule.size(), 1u) << log;
  EXPECT_EQ(reply_header(*by_rule.begin(), "auto-submitted"), "auto-replied");
  EXPECT_FALSE(action::is_automatic());
}

// A rule redirects Anna's mail to Carl, and Carl's side redirects it back:
// the message comes in again with Anna's Resent- block below Carl's, or with
// Carl's block alone (a program that writes its block in place of earlier
// ones), while the copy that went out to Carl is still stored. It is not
// sent to Carl again, nor back to Anna's own address it came from; another
// recipient, and a message redirected by someone else, are redirected as
// before.
TEST_F(automatic_mail_test_t, AutomaticRedirectionsDoNotSendAMessageBackWhereItWent)
{
  std::string const report = "From: bob@example.org\nTo: anna@example.com\nSubject: Report\nMessage-ID: <report@example.org>\n\nSee this.\n";
  int32_t const returned = store_message("Resent-From: carl@example.org\nResent-To: Anna <anna@example.com>\n"
                                         "Resent-Date: Fri, 1 Jan 2027 04:00:00 +0000\nResent-From: Anna <anna@example.com>\n"
                                         "Resent-To: Carl <Carl@Example.org>\nResent-Date: Fri, 1 Jan 2027 03:59:00 +0000\n" + report);
  std::string const memo = "From: bob@example.org\nTo: anna@example.com\nSubject: Memo\nMessage-ID: <memo@example.org>\n\nMemo.\n";
  int32_t const sent_copy = store_message("Resent-From: Anna <anna@example.com>\nResent-To: carl@example.org\n" + memo);
  int32_t const returned_alone = store_message("Resent-From: carl@example.org\nResent-To: anna@example.com\n" + memo);
  int32_t const by_other = store_message("Resent-From: dora@example.net\nResent-To: carl@example.org\n"
    "From: bob@example.org\nTo: dora@example.net\nSubject: Minutes\nMessage-ID: <minutes@example.org>\n\nMinutes.\n");
  ASSERT_GT(sent_copy, 0);
  struct case_t {
    char const* name;
    int32_t id;
    char const* recipient;
    char const* again; // the address the note names; null: redirected
  };
  std::vector<case_t> const cases{
    { "back where it went", returned, "carl@example.org", "carl@example.org" },
    { "back where it went, named otherwise", returned, "\"Carl C.\" <carl@EXAMPLE.org>", "carl@example.org" },
    { "back to the user's address it came from", returned, "anna@example.com", "anna@example.com" },
    { "elsewhere", returned, "erik@example.com", nullptr },
    { "back where its stored copy went", returned_alone, "carl@example.org", "carl@example.org" },
    { "redirected before by someone else", by_other, "carl@example.org", nullptr },
  };
  database_t& store = *controller->database;
  for(case_t const& test : cases)
  {
    SCOPED_TRACE(test.name);
    action::action_ptr const action = action::parse(controller.get(), { { "type", "redirectMessage" }, { "recipient", test.recipient } });
    ASSERT_NE(action, nullptr);
    size_t const before = store.msgs->current_set().size();
    ks::test::stderr_capture_t capture;
    {
      action::automatic_scope_t const automatic;
      action->perform_action({ test.id }, nullptr);
    }
    pump();
    std::string const log = capture.text();
    EXPECT_EQ(store.msgs->current_set().size(), before + (test.again ? 0 : 1)) << log;
    if(test.again)
    {
      std::string const note = "Note: Not redirecting message " + std::to_string(test.id) + ", "
        + store.get_header_string(test.id, "message-id") + " to " + test.again + " again";
      EXPECT_NE(log.find(note), std::string::npos) << log;
    }
    else
    {
      EXPECT_EQ(log.find("Note: Not redirecting"), std::string::npos) << log;
    }
  }
}

// A rule forwards what arrives: a person's message, a service's automatic
// notice and a forward the user's own rule made, which came back. The first
// two are forwarded, marked as sent automatically; the user's own automatic
// mail is left out with a note. Forwarded at the user's request, it goes.
TEST_F(automatic_mail_test_t, AutomaticForwardsLeaveOutTheUsersOwnAutomaticMail)
{
  int32_t const person = store_message("From: bob@example.org\nTo: anna@example.com\nSubject: From Bob\n"
    "Message-ID: <bob@example.org>\n\nHello.\n");
  int32_t const notice = store_message("From: notices@service.example\nTo: anna@example.com\nSubject: Service notice\n"
    "Auto-Submitted: auto-generated\nMessage-ID: <notice@service.example>\n\nYour bill.\n");
  int32_t const own = store_message("From: Anna <Anna@Example.com>\nTo: anna@example.com\nSubject: Fwd: Earlier\n"
    "Auto-Submitted: auto-generated\nMessage-ID: <own-forward@example.com>\n\nForwarded.\n");
  database_t& store = *controller->database;
  // The forwards of a message: the stored messages that hold its subject
  // and are addressed to the recipient.
  auto forwards_of = [&](int32_t id) {
    std::vector<int32_t> found;
    std::string const subject = store.get_header_string(id, "subject");
    for(int32_t const candidate : store.msgs->current_set())
      if(candidate != id && store.get_header_string(candidate, "to").find("dora@example.net") != std::string::npos
        && store.get_header_string(candidate, "subject").find(subject) != std::string::npos)
        found.push_back(candidate);
    return found;
  };
  struct case_t {
    char const* name;
    int32_t id;
    bool automatic;
    char const* mark; // the forward's Auto-Submitted; null: not forwarded
  };
  std::vector<case_t> const cases{
    { "a person's message", person, true, "auto-generated" },
    { "a service's automatic notice", notice, true, "auto-generated" },
    { "the user's own automatic forward", own, true, nullptr },
    { "the same at the user's request", own, false, "" },
  };
  action::action_ptr const action = action::parse(controller.get(), { { "type", "forwardMessage" }, { "recipient", "dora@example.net" } });
  ASSERT_NE(action, nullptr);
  for(case_t const& test : cases)
  {
    SCOPED_TRACE(test.name);
    size_t const before = forwards_of(test.id).size();
    ks::test::stderr_capture_t capture;
    {
      std::optional<action::automatic_scope_t> automatic;
      if(test.automatic)
        automatic.emplace();
      action->perform_action({ test.id }, nullptr);
    }
    vez::dispatch::main_loop::pump_until([&] { return forwards_of(test.id).size() > before; }, std::chrono::seconds(test.mark ? 20 : 2));
    pump();
    std::string const log = capture.text();
    std::vector<int32_t> const made = forwards_of(test.id);
    if(!test.mark)
    {
      EXPECT_EQ(made.size(), before) << log;
      EXPECT_NE(log.find("Note: Not forwarding message " + std::to_string(test.id) + ", <own-forward@example.com> automatically: the "
                         "user's own address anna@example.com sent it automatically (Auto-Submitted: auto-generated)"),
        std::string::npos) << log;
      continue;
    }
    ASSERT_EQ(made.size(), before + 1) << log;
    EXPECT_EQ(log.find("Note: Not forwarding"), std::string::npos) << log;
    std::string const mark = store.get_header_string(made.back(), "auto-submitted");
    if(*test.mark)
      EXPECT_EQ(mark, test.mark);
    else
      EXPECT_FALSE(has_header_value(mark)) << mark;
  }
}

} // namespace
