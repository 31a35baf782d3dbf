// The IMAP client against a real Dovecot: one session from the greeting to
// LOGOUT through the commands whose responses the client must understand,
// both login mechanisms, IDLE, and a job of the background runner.
#include "../imap_test_support.h"

#include <network/background_runner.h>
#include <network/credentials.h>
#include <network/imap.h>
#include <network/modified_utf7.h>
#include <network/net_link.h>

#include <VezMIME/body_decode.h>
#include <VezMIME/body_part.h>
#include <VezMIME/reencode.h>
#include <network/action.h>
#include <foundation/no_header_value.h>
#include <platform/main_loop.h>
#include <test_support/dovecot.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace ks {
namespace {

using testing::Contains;
using test::log_text;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsSupersetOf;
using testing::Not;

// The number goes into the subject, the Message-ID and the body, so a test can tell which message
// came back. The text has seven line ends, all bare LF, and the size check in WholeSession counts
// on that number.
std::string message(int number)
{
  return "From: Ada <ada@example.org>\nTo: Tim <tim@example.org>\nSubject: Message " + std::to_string(number)
    + "\nMessage-ID: <m" + std::to_string(number) + "@example.org>\nDate: Mon, 7 Feb 1994 21:52:25 -0800\n\nBody "
    + std::to_string(number) + "\n";
}

// Each test runs twice, with `true` and with `false`, and the parameter goes into `_choice`. SetUp
// creates a mail account per run and answers the client's password requests, and TearDown takes
// back the global settings.
class ImapDovecot : public testing::TestWithParam<bool> {
protected:
  void SetUp() override
  {
    KS_REQUIRE_DOVECOT(server);
    _server = server;
    net::set_extra_ca_file_for_testing(_server->ca_file());
    // The name of a parameterised test holds a slash: "WholeSession/framer" gives the user
    // "imap-WholeSession-framer". Test and parameter together make the account's own name, so its
    // mailboxes start empty and the tests can write UIDs such as 1 to 4 as literals.
    _user = std::string("imap-") + testing::UnitTest::GetInstance()->current_test_info()->name();
    for(char& ch : _user)
    {
      // The cast is needed because `isalnum` is undefined for a negative `char`.
      if(!std::isalnum(static_cast<unsigned char>(ch)))
        ch = '-';
    }
    _server->add_user(_user, "correct horse");
    // A test scripts the passwords through `_answers`, which are used up from the front; once it
    // is empty, the right password is given. `reply` runs while `_mutex` is held, so it must not
    // lead back into this requester on the same thread.
    _old_requester = set_password_requester([this](password_request_t const& request, password_reply_t reply) {
      std::lock_guard<std::mutex> lock(_mutex);
      _previous_passwords.push_back(request.previous_password);
      std::string const answer = _answers.empty() ? "correct horse" : _answers.front();
      if(!_answers.empty())
        _answers.erase(_answers.begin());
      reply(answer, no_header_value);
    });
  }

  void TearDown() override
  {
    // The requester set above captures `this`, so it has to be gone before the fixture is
    // destroyed.
    set_password_requester(std::move(_old_requester));
    net::set_extra_ca_file_for_testing(std::nullopt);
  }

  // With `starttls` the client gets the plain IMAP port with the suffix "p" and upgrades the
  // connection; otherwise it gets the IMAPS port with "s". Logging has to be on, since the tests
  // check the commands sent in the log.
  std::shared_ptr<imap_t> client(bool starttls, std::int32_t kind = action_kind::synchronize_mailbox)
  {
    auto c = imap_t::create();
    c->set_hostname("127.0.0.1");
    c->username = _user;
    c->logging_enabled = true;
    c->set_port(starttls ? std::to_string(_server->imap_port()) + "p" : std::to_string(_server->imaps_port()) + "s");
    c->set_action(std::make_shared<imap_action_t>(kind, "INBOX"));
    return c;
  }

  std::string diagnostics(imap_t const& c) const { return c.get_error_string() + "\n" + log_text(c); }

  // Initialised with the fixture, so the choice is in place before SetUp runs and before a test
  // creates a client.
  test::transport_choice_t _choice{ GetParam() };
  test::dovecot_t* _server = nullptr;
  std::string _user;
  // Guards `_answers` and `_previous_passwords` inside the requester. The tests touch these
  // without it, but before `authorize` starts or after it has returned.
  std::mutex _mutex;
  std::vector<std::string> _answers;
  std::vector<std::string> _previous_passwords;
  password_requester_t _old_requester;
};

// The steps build on each other: UIDs, flags and mailboxes made by one command are expected by
// later ones, so a step added or moved changes the numbers further down.
TEST_P(ImapDovecot, WholeSession)
{
  // These become UIDs 1 to 3, and "S" marks the first one as seen. The message in Archive makes
  // that mailbox exist for LIST, COPY and MOVE below.
  for(int i = 1; i <= 3; ++i)
    _server->add_message(_user, "INBOX", message(i), i == 1 ? "S" : "");
  _server->add_message(_user, "Archive", message(9));

  auto c = client(true);
  // The client writes what it learns, such as UIDVALIDITY and UIDNEXT, into its action, so this
  // reference shows the state after each command. The cast holds because `client` sets an
  // `imap_action_t`.
  imap_action_t& action = static_cast<imap_action_t&>(*c->get_action());

  // Greeting, STARTTLS, CRAM-MD5 (the best mechanism offered), CAPABILITY, ID.
  ASSERT_EQ(c->authorize(), 0) << diagnostics(*c);
  EXPECT_TRUE(c->is_tls_active());
  EXPECT_THAT(c->get_capabilities(),
    IsSupersetOf({ "IMAP4REV1", "IDLE", "CONDSTORE", "QRESYNC", "UIDPLUS", "MOVE", "SPECIAL-USE", "ID", "NAMESPACE" }));
  std::string const log = log_text(*c);
  // The tag numbers pin the order of the login: one more command between STARTTLS and ID would
  // shift the later tags and fail these checks.
  EXPECT_THAT(log, HasSubstr("C: C0 STARTTLS\n"));
  EXPECT_THAT(log, HasSubstr("C: C2 AUTHENTICATE CRAM-MD5\n"));
  EXPECT_THAT(log, HasSubstr("C: C4 ID (\"name\" \"Kestrion\""));
  EXPECT_THAT(log, Not(HasSubstr("correct horse")));

  // The mailbox.
  ASSERT_EQ(c->write_command_and_read_responses("SELECT INBOX (CONDSTORE)"), 0) << diagnostics(*c);
  // The SELECT was written by hand, so the test also has to tell the client which mailbox is
  // selected.
  c->set_selected_mailbox("INBOX", "INBOX", "INBOX");
  // The list has one slot per message in the mailbox, in sequence order. The slot holds the
  // message's UID, or 0 as long as that is unknown.
  EXPECT_EQ(c->get_sequence_numbers().size(), 3u);
  EXPECT_NE(action.uidvalidity, 0u);
  EXPECT_EQ(action.uidnext, 4u);
  EXPECT_GT(c->result().highest_modseq, 0u);
  EXPECT_THAT(c->get_flags(), Contains("\\Seen"));
  // `\*` among the permanent flags means that clients may create keywords, which the STORE of
  // `$Label1` below needs.
  EXPECT_THAT(c->get_permanent_flags(), Contains("\\*"));
  EXPECT_FALSE(c->is_read_only());

  // What a synchronisation fetches.
  ASSERT_EQ(c->truncated_write_command_and_read_responses(
              "UID FETCH 1:* (UID FLAGS RFC822.SIZE INTERNALDATE MODSEQ BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])"),
    0)
    << diagnostics(*c);
  EXPECT_THAT(c->get_sequence_numbers(), ElementsAre(1u, 2u, 3u));
  EXPECT_EQ(action.last_seen_uid, 3u);
  // A reference to the live map, so it also shows what later commands add, until the map is
  // cleared before the CHANGEDSINCE fetch. One message can have several records: here the first
  // holds the flags and the second the size.
  auto const& updates = c->result().message_updates;
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_THAT(updates.at(1)[0]->get_flags(), Contains("\\Seen"));
  EXPECT_THAT(updates.at(2)[0]->get_flags(), Not(Contains("\\Seen")));
  // The test's text has seven LF, and the server counts a CR for each of them, hence the 7.
  EXPECT_EQ(updates.at(1)[1]->get_size(), message(1).size() + 7) << "line ends counted as CR LF";
  EXPECT_EQ(c->get_internal_dates().size(), 3u);
  EXPECT_THAT(c->get_message_ids(), ElementsAre(std::pair<std::uint32_t, std::string>(1, "m1@example.org"),
                                      std::pair<std::uint32_t, std::string>(2, "m2@example.org"),
                                      std::pair<std::uint32_t, std::string>(3, "m3@example.org")));

  ASSERT_EQ(c->write_command_and_read_responses("UID FETCH 2 (UID BODY.PEEK[])"), 0) << diagnostics(*c);
  // The body comes as a further record behind those of the first fetch, so the newest one is
  // taken.
  auto const& body = updates.at(2).back();
  ASSERT_TRUE(body->has_body_part());
  EXPECT_EQ(body->get_body_part()->get_header("subject", ""), "Message 2");

  // Mailboxes: special use, hierarchy and names beyond ASCII.
  ASSERT_EQ(c->write_command_and_read_responses("CREATE %s", encode_modified_utf_7("Entwürfe").c_str()), 0)
    << diagnostics(*c);
  ASSERT_EQ(c->write_command_and_read_responses("CREATE Archive.2024"), 0) << diagnostics(*c);
  ASSERT_EQ(c->write_command_and_read_responses("LIST \"\" \"*\""), 0) << diagnostics(*c);
  auto const& mailboxes = c->result().mailboxes;
  std::vector<std::string> names;
  for(auto const& entry : mailboxes)
    names.push_back(entry.first);
  // Names are kept with "/" between the levels, whatever the server uses: `Archive.2024` is listed
  // as `Archive/2024`, while `delimiter` still says '.'. ElementsAre also fails on a mailbox too
  // many, so another CREATE above has to be added here.
  EXPECT_THAT(names, ElementsAre("Archive", "Archive/2024", "Drafts", "Entwürfe", "INBOX", "Junk", "Sent", "Trash"));
  EXPECT_THAT(mailboxes.at("Drafts").attributes, Contains("\\Drafts"));
  EXPECT_THAT(mailboxes.at("Archive").attributes, Contains("\\HasChildren"));
  EXPECT_EQ(mailboxes.at("Sent").delimiter, '.');
  ASSERT_EQ(c->write_command_and_read_responses("LSUB \"\" \"*\""), 0) << diagnostics(*c);
  // LSUB adds the subscription to the entries that LIST made, and `mailboxes` sees it through the
  // same reference.
  EXPECT_TRUE(mailboxes.at("Sent").subscribed);
  EXPECT_FALSE(mailboxes.at("Trash").subscribed);

  ASSERT_EQ(c->write_command_and_read_responses("NAMESPACE"), 0) << diagnostics(*c);
  EXPECT_THAT(c->get_personal_namespaces(), ElementsAre(std::pair<std::string, char>("", '.')));

  // APPEND after the server's continuation request, with APPENDUID.
  std::string const appended = message(4);
  // The size announced in braces must match the bytes sent exactly, and every LF goes out as CR
  // LF. With a smaller number the server would take the end of the text for the next command.
  std::size_t const length = appended.size() + std::count(appended.begin(), appended.end(), '\n');
  std::string tag;
  // While this is set, reading stops at the server's "+" instead of waiting for the tagged
  // completion, which can't come before the text is sent. It is reset before the second read,
  // which uses the same tag and has to go on to the completion.
  c->set_continuation_expected(true);
  ASSERT_EQ(c->write_command(tag, "APPEND INBOX (\\Flagged) {%zu}", length), 0);
  ASSERT_EQ(c->read_and_parse_responses(tag, false), 0) << diagnostics(*c);
  EXPECT_TRUE(c->saw_continuation());
  c->set_continuation_expected(false);
  ASSERT_EQ(c->write_data(appended.begin(), appended.end(), false, true), 0);
  ASSERT_EQ(c->read_and_parse_responses(tag, false), 0) << diagnostics(*c);
  EXPECT_THAT(c->result().destination_uids, ElementsAre(4u));

  // New messages, flag changes, COPY and MOVE.
  ASSERT_EQ(c->write_command_and_read_responses("NOOP"), 0) << diagnostics(*c);
  EXPECT_THAT(c->get_sequence_numbers(), ElementsAre(1u, 2u, 3u, 0u)) << "a new message's UID is not known yet";
  ASSERT_EQ(c->write_command_and_read_responses("UID FETCH 4:* (UID)"), 0) << diagnostics(*c);
  EXPECT_THAT(c->get_sequence_numbers(), ElementsAre(1u, 2u, 3u, 4u));
  ASSERT_EQ(c->write_command_and_read_responses("UID STORE 3 +FLAGS (\\Answered $Label1)"), 0) << diagnostics(*c);
  // The flags sit in the first record, so a flag change has to show up there and not just in a
  // record at the end.
  EXPECT_THAT(updates.at(3).front()->get_flags(), IsSupersetOf({ "$Label1", "\\Answered" }));

  // The list still holds UID 4 from the APPEND, and the count below is meant for the COPY alone.
  c->result().destination_uids.clear();
  ASSERT_EQ(c->write_command_and_read_responses("UID COPY 1:2 Archive"), 0) << diagnostics(*c);
  EXPECT_THAT(c->result().source_uids, ElementsAre(1u, 2u));
  ASSERT_EQ(c->result().destination_uids.size(), 2u);
  EXPECT_NE(action.destination_uidvalidity, 0u);

  c->result().source_uids.clear();
  c->result().destination_uids.clear();
  ASSERT_EQ(c->write_command_and_read_responses("UID MOVE 2 Archive"), 0) << diagnostics(*c);
  EXPECT_EQ(c->result().destination_uids.size(), 1u);
  // The moved message's slot is gone, so UID 3 now has sequence number 2. Its earlier records,
  // with flags, size and body, give way to a single one that says it was expunged.
  EXPECT_THAT(c->get_sequence_numbers(), ElementsAre(1u, 3u, 4u));
  ASSERT_EQ(updates.at(2).size(), 1u);
  EXPECT_TRUE(updates.at(2)[0]->is_expunged());

  ASSERT_EQ(c->write_command_and_read_responses("UID SEARCH FLAGGED"), 0) << diagnostics(*c);
  // Message 4 got its flag with the APPEND; no other message was flagged.
  EXPECT_THAT(c->get_search_results(), ElementsAre(4u));

  ASSERT_EQ(c->write_command_and_read_responses("UID FETCH 1:* (UID MODSEQ)"), 0) << diagnostics(*c);
  // The mark must be read before the STORE, or the change would not count as newer. The updates
  // are cleared after the STORE, because they hold records from earlier commands and the fetch is
  // expected to bring back UID 1 alone.
  std::uint64_t const modseq = c->result().highest_fetched_modseq;
  ASSERT_EQ(c->write_command_and_read_responses("UID STORE 1 -FLAGS (\\Seen)"), 0) << diagnostics(*c);
  c->result().message_updates.clear();
  ASSERT_EQ(c->write_command_and_read_responses("UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE %llu)",
              static_cast<unsigned long long>(modseq)),
    0)
    << diagnostics(*c);
  EXPECT_EQ(c->result().message_updates.size(), 1u);
  EXPECT_EQ(c->result().message_updates.count(1), 1u);

  // A mismatch of the known UIDVALIDITY stops the command and the session.
  ASSERT_EQ(c->write_command_and_read_responses("ENABLE QRESYNC"), 0) << diagnostics(*c);
  // The server's value stays as it is; changing the known one is enough to make them differ. This
  // has to come last, since the session ends with it.
  action.uidvalidity += 1;
  EXPECT_EQ(c->write_command_and_read_responses("SELECT INBOX"), imap_code::uidvalidity_changed);
  EXPECT_FALSE(c->is_connected()) << "the rest of SELECT's responses are never taken for the next command's";
}

// Stored text rewritten for upload: a NUL byte and a long line in a part
// (quoted-printable after `reencode`), 8-bit header blocks (encoded), a header
// line without a colon (sanitised). Dovecot takes each one, and the message
// it hands back reads as the same content.
TEST_P(ImapDovecot, ReencodedMessagesAreAccepted)
{
  // The length is given because a string made from the literal alone would end at the NUL and be
  // empty.
  std::string const nul("\0", 1);
  std::string const long_line = "caf\xC3\xA9 " + std::string(300, 'x') + nul + " end";
  // The literal is split before the "e" because a hex escape takes in every hex digit that
  // follows, and `\x9Fe` would be one character out of range.
  std::string const stored = "From: J\xC3\xB6rg <j@example.org>\nTo: t@example.org\nSubject: Gr\xC3\xBC\xC3\x9F" "e\n"
    "broken line without colon\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n"
    "Content-Transfer-Encoding: 8bit\n\n--b\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
    + long_line + "\nFrom the start\n.\n--b\nContent-Type: application/octet-stream; name=\"r\xC3\xA9sum\xC3\xA9.bin\"\n"
    "Content-Transfer-Encoding: base64\n\nAAECAwQ=\n--b--\n";
  std::string reencoded, encoded, sanitized;
  // Each step works on the output of the one before, so the three texts are three stages of the
  // same message, and the loop uploads all of them.
  ASSERT_TRUE(reencode(stored, reencode_none, reencoded));
  encode_headers(reencoded.data(), reencoded.data() + reencoded.size(), encoded);
  ASSERT_TRUE(sanitize_headers(encoded, sanitized, true));

  auto c = client(true);
  ASSERT_EQ(c->authorize(), 0) << diagnostics(*c);
  ASSERT_EQ(c->write_command_and_read_responses("SELECT INBOX"), 0) << diagnostics(*c);
  c->set_selected_mailbox("INBOX", "INBOX", "INBOX");
  // The INBOX is empty at the start, so the n-th upload gets UID n.
  std::uint32_t uid = 0;
  for(std::string const* text : { &reencoded, &encoded, &sanitized })
  {
    ++uid;
    std::size_t const length = text->size() + std::count(text->begin(), text->end(), '\n');
    std::string tag;
    c->set_continuation_expected(true);
    ASSERT_EQ(c->write_command(tag, "APPEND INBOX {%zu}", length), 0);
    ASSERT_EQ(c->read_and_parse_responses(tag, false), 0) << diagnostics(*c);
    // Without the go-ahead the text must not be sent, as the server would read its lines as
    // commands.
    ASSERT_TRUE(c->saw_continuation()) << diagnostics(*c);
    c->set_continuation_expected(false);
    ASSERT_EQ(c->write_data(text->begin(), text->end(), false, true), 0);
    ASSERT_EQ(c->read_and_parse_responses(tag, false), 0) << uid << ": " << diagnostics(*c);

    ASSERT_EQ(c->write_command_and_read_responses("UID FETCH %u (UID BODY.PEEK[])", uid), 0) << diagnostics(*c);
    auto const& update = c->result().message_updates.at(uid).back();
    ASSERT_TRUE(update->has_body_part());
    std::shared_ptr<body_part_t> const message = update->get_body_part();
    decode_all_parts(*message);
    ASSERT_EQ(message->num_subparts(), 2u) << uid;
    // Built from the range, so that the NUL inside doesn't cut the text short.
    std::string const& body = std::string(message->subpart(0).decoded_body.begin(), message->subpart(0).decoded_body.end());
    // The last line is "." without a line end, because in MIME the line break before a boundary
    // belongs to the boundary. The line starting with "From " and the lone dot have to come back
    // unchanged.
    EXPECT_EQ(body, long_line + "\nFrom the start\n.") << uid;
    EXPECT_EQ(message->get_header("subject", ""), "Gr\xC3\xBC\xC3\x9F" "e") << uid;
    EXPECT_EQ(message->subpart(1).get_filename(false), "r\xC3\xA9sum\xC3\xA9.bin") << uid;
  }
  // This covers the message's own header block up to the first empty line, not the headers of its
  // parts. The cast matters where `char` is signed, as no value would reach 0x80 there.
  std::string const headers = encoded.substr(0, encoded.find("\n\n"));
  EXPECT_TRUE(std::none_of(headers.begin(), headers.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; }));
}

TEST_P(ImapDovecot, IdleReportsNewMessages)
{
  _server->add_message(_user, "INBOX", message(1));
  auto c = client(false, action_kind::idle);
  ASSERT_EQ(c->authorize(), 0) << diagnostics(*c);
  ASSERT_EQ(c->write_command_and_read_responses("SELECT INBOX"), 0) << diagnostics(*c);
  c->set_selected_mailbox("INBOX", "INBOX", "INBOX");
  ASSERT_EQ(c->get_sequence_numbers().size(), 1u);

  std::string tag;
  // IDLE gets its tagged completion only after DONE, so this first read has to end at the
  // continuation. The same tag is read again below, once the idling is over.
  c->set_continuation_expected(true);
  ASSERT_EQ(c->write_command(tag, "IDLE"), 0);
  EXPECT_EQ(tag.front(), 'S');
  ASSERT_EQ(c->read_and_parse_responses(tag, false), 0) << diagnostics(*c);
  ASSERT_TRUE(c->saw_continuation());
  c->set_continuation_expected(false);
  c->set_idle_running(true);

  _server->add_message(_user, "INBOX", message(2));
  c->read_timeout = 15;
  // The server may send other untagged responses before the one that announces the message, so up
  // to ten are read, and the loop ends as soon as the second slot is there.
  for(int i = 0; i < 10 && c->get_sequence_numbers().size() < 2; ++i)
  {
    ASSERT_EQ(c->read_response(), 0) << diagnostics(*c);
    ASSERT_EQ(c->parse_tagged_response(tag), 0) << diagnostics(*c);
  }
  EXPECT_EQ(c->get_sequence_numbers().size(), 2u);

  ASSERT_EQ(c->end_idle(10), 0) << diagnostics(*c);
  EXPECT_THAT(log_text(*c), HasSubstr("C: DONE\n"));
  // The completion of IDLE has to be read before another command goes out, or it would be left for
  // that command's read.
  ASSERT_EQ(c->read_and_parse_responses(tag, false), 0) << diagnostics(*c);
  c->set_idle_running(false);
  c->disconnect();
  // DONE is sent without a tag and so uses up no number.
  EXPECT_THAT(log_text(*c), HasSubstr("C: S5 LOGOUT"));
}

TEST_P(ImapDovecot, PlainLoginAndAPasswordAskedForAgain)
{
  // Three answers for three requests. A fourth request would be given the right password by
  // default and would show up only in `_previous_passwords`.
  _answers = { "wrong", "wrong", "correct horse" };
  auto c = client(false);
  c->auth_mechanism = "PLAIN";
  ASSERT_EQ(c->authorize(), 0) << diagnostics(*c);
  std::string const log = log_text(*c);
  // PLAIN sends the credentials in base64, so a search for the password itself would not notice
  // them in the log; the mask is checked instead.
  EXPECT_THAT(log, HasSubstr("AUTHENTICATE PLAIN ••••••••••\n"));
  EXPECT_THAT(log, HasSubstr("LOGIN ••••••••••\n"));
  // Over TLS the failed PLAIN falls back to LOGIN without asking; only the
  // LOGIN that failed too asks again, with the password that failed.
  EXPECT_THAT(_previous_passwords, ElementsAre("", "", "wrong"));
  c->disconnect();
}

// Turns the callbacks into one list of strings, so that their order can be compared in one go. A
// failure is recorded with its code and shows up in that comparison. The list has no lock: the
// callbacks have to arrive on the thread that reads it.
class recorder_t : public connection_callbacks_t {
public:
  void did_change_connection_state(std::shared_ptr<connection_t>) override { events.push_back("state"); }
  void did_authenticate(std::shared_ptr<connection_t>) override { events.push_back("authenticated"); }
  void handle_data(std::shared_ptr<connection_t>, std::shared_ptr<connection_result_t>) override
  {
    events.push_back("data");
  }
  void did_fail(int code, std::shared_ptr<connection_t>, std::shared_ptr<connection_result_t>) override
  {
    events.push_back("failed " + std::to_string(code));
  }
  std::vector<std::string> events;
};

TEST_P(ImapDovecot, BackgroundJobAuthenticates)
{
  auto c = client(false, action_kind::authenticate_only);
  recorder_t recorder;
  // The runner gets a plain pointer to an object on this stack, so the recorder has to outlive the
  // job's callbacks.
  connection::run_in_background(c, &recorder);
  // The main loop has to be pumped here for the callbacks to arrive. The wait ends at the third
  // event; with fewer, it takes the full 60 seconds and then prints the log.
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return recorder.events.size() >= 3; }, std::chrono::seconds(60)))
    << diagnostics(*c);
  EXPECT_THAT(recorder.events, ElementsAre("state", "authenticated", "data"));
  EXPECT_TRUE(c->is_authenticated());
  c->disconnect();
}

// The empty first argument leaves out the prefix, so the names read "WholeSession/framer" and
// "WholeSession/streams". SetUp builds the user from them, so they must stay distinct.
INSTANTIATE_TEST_SUITE_P(, ImapDovecot, testing::Bool(),
  [](testing::TestParamInfo<bool> const& info) { return info.param ? "framer" : "streams"; });

} // namespace
} // namespace ks
