#include "rules_fixture.h"

#include <rules/action.h>
#include <rules/command_on_messages.h>
#include <rules/message_actions.h>
#include <rules/notification_actions.h>

#include <VezMIME/body_part.h>
#include <foundation/atomic_saving.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/text.h>
#include <query/query.h>
#include <test_support/bundle_items.h>
#include <test_support/fixed_clock.h>
#include <test_support/stderr_capture.h>

namespace {

using ks::test::rules_test_t;
using ks::test::inbox;
using ks::test::archive;

std::string warnings_of(std::function<void()> const& work)
{
  ks::test::stderr_capture_t capture;
  work();
  return capture.text();
}

// Parsing: what builds, what is refused, and what each kind read.
TEST_F(rules_test_t, ParsingValidatesTheDictionary)
{
  struct case_t {
    plist::dictionary_t dictionary;
    char const* description; // nullptr: no action
    char const* warning;     // nullptr: nothing printed
  };
  std::vector<case_t> const cases{
    { { }, nullptr, nullptr },
    { { { "type", "movemessage" } }, nullptr, "Warning: Unknown query action type (movemessage)" },
    { { { "type", plist::array_t{ "moveMessage" } } }, nullptr, "Warning: Skipping action whose type is not a text" },
    { { { "type", "changeFlags" }, { "enable", "\\Seen" } }, nullptr, "“enable” is not an array" },
    { { { "type", "changeHeaders" }, { "headers", plist::array_t{ "X-A" } } }, nullptr, "“headers” is not a dictionary" },
    { { { "type", "createMessage" }, { "body", 5 } }, nullptr, "“body” is not a text" },
    { { { "type", "moveMessage" }, { "mailbox", "a" }, { "mailboxType", "trash" } }, "moveMessage (trash)", nullptr },
    { { { "type", "copyMessage" }, { "mailbox", 7 } }, "copyMessage (7)", nullptr },
    { { { "type", "changeFlags" }, { "enable", plist::array_t{ "a", 3, "b" } }, { "disable", plist::array_t{ "c" } } },
      "changeFlags (enable: a, b, disable: c)", nullptr },
    { { { "type", "runScript" }, { "scriptUUID", "not a uuid" } }, "runCommand (uuid: 00000000-0000-0000-0000-000000000000)", nullptr },
    { { { "type", "exportMessage" }, { "folderPath", "file:///Users/a/My%20Mail" } }, "exportMessage (/Users/a/My Mail)", nullptr },
    { { { "type", "exportMessage" }, { "folderPath", "file://localhost/tmp/x" } }, "exportMessage (/tmp/x)", nullptr },
    { { { "type", "notify" }, { "formatString", "" } }, "notify (“${subject}” from “${from.name.#nospoof:${from.address}}”)", nullptr },
    { { { "type", "notify" } }, "notify (\xEF\xBF\xBF)", nullptr },
    { { { "type", "sendMessage" } }, "sendMessage", nullptr },
  };
  for(case_t const& test : cases)
  {
    action::action_ptr result;
    std::string const log = warnings_of([&] { result = action::parse(controller.get(), test.dictionary); });
    SCOPED_TRACE(plist::to_s(test.dictionary));
    if(test.description)
    {
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(result->get_description(), test.description);
    }
    else
    {
      EXPECT_EQ(result, nullptr);
    }
    if(test.warning)
      EXPECT_NE(log.find(test.warning), std::string::npos) << log;
    else
      EXPECT_EQ(log.find("Warning"), std::string::npos) << log;
  }
}

// Actions performed on stored messages through the real controller.
TEST_F(rules_test_t, ActionsChangeStoredMessages)
{
  struct case_t {
    char const* name;
    plist::dictionary_t dictionary;
    std::function<void(int32_t id)> check;
    char const* warning = nullptr;
  };
  std::vector<case_t> const cases{
    { "flag", { { "type", "changeFlags" }, { "enable", plist::array_t{ "\\Flagged" } } },
      [&](int32_t id) { EXPECT_TRUE(controller->get_flag_state(id, "\\Flagged")); } },
    { "move", { { "type", "moveMessage" }, { "mailbox", archive } },
      [&](int32_t id) { EXPECT_EQ(header(id, "#source"), archive); } },
    { "move without a place", { { "type", "moveMessage" } },
      [&](int32_t id) { EXPECT_EQ(header(id, "#source"), inbox); }, "Warning: Unable to move message without a destination" },
    { "send a message that is no draft", { { "type", "sendMessage" } },
      [&](int32_t id) { EXPECT_EQ(header(id, "#relay"), no_header_value); }, "Warning: Attempt to send message which is not a draft" },
    { "pseudo-header", { { "type", "changeHeaders" }, { "headers", plist::dictionary_t{ { "#Rule-Mark", "x" } } } },
      [&](int32_t id) { EXPECT_EQ(header(id, "#rule-mark"), "x"); } },
    { "header with a line break", { { "type", "changeHeaders" }, { "headers", plist::dictionary_t{ { "X-A", "a\r\nBcc: eve@example.com" } } } },
      [&](int32_t id) { EXPECT_EQ(controller->database->body_part_ptr_for_msg(id, false)->get_header("x-a", "none"), "none"); },
      "Warning: Newlines in header values not allowed (X-A)" },
    { "header value with NUL", { { "type", "changeHeaders" }, { "headers", plist::dictionary_t{ { "X-A", std::string("a\0b", 3) } } } },
      [&](int32_t id) { EXPECT_EQ(controller->database->body_part_ptr_for_msg(id, false)->get_header("x-a", "none"), "none"); },
      "Warning: Newlines in header values not allowed (X-A)" },
    { "header name with a space", { { "type", "changeHeaders" }, { "headers", plist::dictionary_t{ { "X A", "a" } } } },
      [&](int32_t) { }, "Warning: Ignoring invalid header name (X A)" },
    // The name's pattern holds for the whole name, not for one of its lines.
    { "header name with a line break", { { "type", "changeHeaders" }, { "headers", plist::dictionary_t{ { "X-A\nBcc", "eve@example.com" } } } },
      [&](int32_t id) {
        std::shared_ptr<body_part_t> const message = controller->database->body_part_ptr_for_msg(id, false);
        EXPECT_EQ(message->get_header("x-a\nbcc", "none"), "none");
        EXPECT_EQ(message->get_header("original-x-a\nbcc", "none"), "none");
      },
      "Warning: Ignoring invalid header name (X-A\nBcc)" },
  };
  for(case_t const& test : cases)
  {
    SCOPED_TRACE(test.name);
    int32_t const id = add_message(test.name, inbox);
    action::action_ptr const action = action::parse(controller.get(), test.dictionary);
    ASSERT_NE(action, nullptr);
    std::string const log = warnings_of([&] { action->perform_action(id_set_t{ id }, nullptr); });
    pump();
    test.check(id);
    if(test.warning)
      EXPECT_NE(log.find(test.warning), std::string::npos) << log;
  }
}

// The place of a message (its mailbox and server UIDs) moves only with the
// message: written as a header, the store would look for the text where it
// is not, and the UID index would disagree with the store.
TEST_F(rules_test_t, ChangeHeadersLeavesTheLocationOfAMessageAlone)
{
  for(char const* name : { "#source", "#Source", "#uid", "#old-source", "#old-uid" })
  {
    SCOPED_TRACE(name);
    int32_t const id = add_message(std::string("Located") + (name + 1), inbox);
    controller->save_now(); // the message's file is on disk
    atomic_saving::wait_for_committed_saves();
    std::string const before = header(id, text::lowercase(name).c_str());
    action::action_ptr const action = action::parse(controller.get(),
      { { "type", "changeHeaders" }, { "headers", plist::dictionary_t{ { name, name[1] == 'o' ? "5" : archive }, { "#rule-mark", "x" } } } });
    ASSERT_NE(action, nullptr);
    std::string const log = warnings_of([&] { action->perform_action(id_set_t{ id }, nullptr); });
    pump();
    EXPECT_NE(log.find("Warning: Not setting " + text::lowercase(name) + " of message " + std::to_string(id)), std::string::npos) << log;
    EXPECT_EQ(header(id, text::lowercase(name).c_str()), before);
    EXPECT_EQ(header(id, "#rule-mark"), "x"); // the other headers are still set
    EXPECT_EQ(header(id, "#source"), inbox);
    // Read from its file again: it is where the store looks for it.
    controller->save_now();
    atomic_saving::wait_for_committed_saves();
    controller->database->body_parts.erase(id);
    EXPECT_EQ(controller->database->body_part_ptr_for_msg(id, false)->get_header("subject", "none"), std::string("Located") + (name + 1));
  }
}

// A new message gets its place from the controller (its Drafts mailbox,
// not on any server yet); an action's headers do not name it.
class new_message_test_t : public rules_test_t {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(plist::save(support + "Identities.plist", plist::dictionary_t{ { "identities",
      plist::array_t{ ks::test::identity(ks::test::account_url, "anna@example.com", "Anna") } } }, plist::plist_format_xml));
    start_with_account();
  }
};

TEST_F(new_message_test_t, NewMessagesTakeNoPlaceFromTheActionsHeaders)
{
  int32_t const id = add_message("Alpha", inbox);
  id_set_t created;
  std::string const log = warnings_of([&] {
    action::action_ptr const action = action::parse(controller.get(), { { "type", "createMessage" },
      { "headers", plist::dictionary_t{ { "#uid", "5" }, { "#Old-UID", "7" }, { "#old-source", inbox }, { "to", "bob@example.com" },
                                        { "#rule-mark", "x" } } } });
    ASSERT_NE(action, nullptr);
    action->perform_action(id_set_t{ id }, [&](id_set_t const& made) { created.insert(made.begin(), made.end()); });
    for(int round = 0; round < 100 && created.empty(); ++round)
      pump();
  });
  ASSERT_EQ(created.size(), 1u) << log;
  int32_t const made = *created.begin();
  EXPECT_NE(log.find("Warning: Not setting #uid of a new message"), std::string::npos) << log;
  EXPECT_NE(log.find("Warning: Not setting #old-uid of a new message"), std::string::npos) << log;
  ASSERT_EQ(header(made, "#uid"), no_header_value);
  ASSERT_EQ(header(made, "#old-uid"), no_header_value);
  ASSERT_EQ(header(made, "#old-source"), no_header_value);
  EXPECT_EQ(header(made, "#rule-mark"), "x");
  // A draft no server has yet moves as one.
  controller->move_messages({ made }, archive);
  pump();
  EXPECT_EQ(header(made, "#source"), archive);
}

// A header change keeps the original once and is not repeated; ids that
// name no message do nothing.
TEST_F(rules_test_t, ChangeHeadersKeepsTheOriginalAndIgnoresMissingIds)
{
  int32_t const id = add_message("Alpha", inbox);
  action::action_ptr const action = action::parse(controller.get(),
    { { "type", "changeHeaders" }, { "headers", plist::dictionary_t{ { "X-Test", "a" }, { "Subject", "Renamed" }, { "X-Number", 5 } } },
      { "formatStrings", plist::dictionary_t{ { "X-Subject", "[${subject}]" } } } });
  ASSERT_NE(action, nullptr);
  action->perform_action(id_set_t{ id, 99999 }, nullptr);
  pump();
  auto message = controller->database->body_part_ptr_for_msg(id, false);
  EXPECT_EQ(message->get_header("x-test", "none"), "a");
  EXPECT_EQ(message->get_header("subject", "none"), "Renamed");
  EXPECT_EQ(message->get_header("original-subject", "none"), "Alpha");
  EXPECT_EQ(message->get_header("x-subject", "none"), "[Alpha]"); // expanded before the change
  EXPECT_EQ(message->get_header("x-number", "none"), "none");
  std::string const edition = header(id, "#draft-edition");
  action::parse(controller.get(), { { "type", "changeHeaders" },
    { "headers", plist::dictionary_t{ { "X-Test", "a" }, { "Subject", "Renamed" } } } })->perform_action(id_set_t{ id }, nullptr);
  pump();
  EXPECT_EQ(header(id, "#draft-edition"), edition);
}

// A copy without destination goes to the messages' common mailbox, or
// nowhere when they come from two.
TEST_F(rules_test_t, CopyWithoutDestinationUsesTheCommonMailbox)
{
  int32_t const a = add_message("Alpha", inbox);
  int32_t const b = add_message("Beta", inbox);
  auto* const in_inbox = controller->database->query_manager.query_for_query_string("$Msgs.filter(#source = '" + std::string(inbox) + "')");
  size_t const before = in_inbox->current_set().size();
  action::action_ptr const action = action::parse(controller.get(), { { "type", "copyMessage" } });
  action->perform_action(id_set_t{ a, b }, nullptr);
  pump();
  EXPECT_EQ(action->get_description(), "copyMessage (" + std::string(inbox) + ")");
  EXPECT_EQ(in_inbox->current_set().size(), before + 2);

  int32_t const c = add_message("Gamma", archive);
  action::action_ptr const mixed = action::parse(controller.get(), { { "type", "copyMessage" } });
  mixed->perform_action(id_set_t{ a, c }, nullptr);
  EXPECT_EQ(mixed->get_description(), "copyMessage ()");
}

// An action on many messages is one change of the store: a live query (a
// rule's, a smart mailbox's) hears of all of them at once, not once per
// message, which for a rule on the query would be a pass per message.
TEST_F(rules_test_t, AnActionOnManyMessagesIsOneChangeOfTheStore)
{
  struct case_t {
    char const* name;
    plist::dictionary_t action;
    std::string query; // the messages the action brings in
  };
  std::vector<case_t> const cases{
    { "changeHeaders", { { "type", "changeHeaders" }, { "headers", plist::dictionary_t{ { "X-Rule", "done" } } } },
      "$Msgs.filter(x-rule = 'done')" },
    { "changeFlags", { { "type", "changeFlags" }, { "enable", plist::array_t{ "$Done" } } },
      "$Msgs.filter(#flags.flag = '$Done')" },
    { "moveMessage", { { "type", "moveMessage" }, { "mailbox", archive } },
      "$Msgs.filter(#source = '" + std::string(archive) + "')" },
  };
  for(case_t const& test : cases)
  {
    SCOPED_TRACE(test.name);
    id_set_t ids;
    for(int i = 0; i < 5; ++i)
      ids.insert(add_message(std::string(test.name) + std::to_string(i), inbox));
    query::query_t* const watched = controller->database->query_manager.query_for_query_string(test.query);
    ASSERT_NE(watched, nullptr);
    std::vector<size_t> reports;
    watched->add_report_change_callback("test", [&](query::id_set_ptr_t const& added, query::id_set_ptr_t const&) {
      if(added && !added->empty())
        reports.push_back(added->size());
    }, query::query_t::deferred_callback);
    action::parse(controller.get(), test.action)->perform_action(ids, nullptr);
    pump();
    EXPECT_EQ(reports, std::vector<size_t>{ ids.size() });
    watched->remove_report_change_callback("test", query::query_t::deferred_callback);
  }
}

// Temporary attachments are deleted with the action only when this program
// wrote them.
TEST_F(rules_test_t, OnlyOwnTemporaryAttachmentsAreDeleted)
{
  std::string const own_folder = command::command_files_folder();
  ASSERT_TRUE(path::make_dir(own_folder) || path::exists(own_folder));
  std::string const own = path::join(own_folder, "part.txt");
  std::string const outside = path::join(home.path(), "letter.txt");
  ASSERT_TRUE(path::set_content(own, "x"));
  ASSERT_TRUE(path::set_content(outside, "y"));
  {
    action::action_ptr const action = action::parse(controller.get(),
      { { "type", "createMessage" }, { "temporaryAttachments", plist::array_t{ own, outside } } });
    ASSERT_NE(action, nullptr);
  }
  EXPECT_FALSE(path::exists(own));
  EXPECT_TRUE(path::exists(outside));
}

// "runCommand": the command's answer acts on the ids it names, or on the
// rule's; a command that keeps answering with itself stops at the limit.
TEST_F(rules_test_t, RunCommandPerformsTheAnswerWithinTheDepthLimit)
{
  int32_t const a = add_message("Alpha", inbox);
  int32_t const b = add_message("Beta", inbox);
  std::string const counter = path::join(home.path(), "runs");
  std::string const flagging = "8D1C4F2E-0E55-4C61-9C1B-3F7A3A1B2C01";
  std::string const looping = "8D1C4F2E-0E55-4C61-9C1B-3F7A3A1B2C02";
  ks::test::installed_items_t const items({
    { flagging, bundles::kItemTypeCommand, { { "uuid", flagging }, { "name", "Flag" }, { "output", "actions" },
      { "executionMode", "multipleMessages" }, { "input", "raw" },
      { "command", "#!/bin/sh\ncat >/dev/null\nprintf '{\"actions\":[{\"type\":\"changeFlags\",\"enable\":[\"\\\\\\\\Flagged\"]},"
                   "{\"type\":\"changeFlags\",\"enable\":[\"$Work\"],\"ids\":[" + std::to_string(b) + ",99999]}]}'\n" } } },
    { looping, bundles::kItemTypeCommand, { { "uuid", looping }, { "name", "Loop" }, { "output", "actions" },
      { "executionMode", "multipleMessages" }, { "input", "raw" },
      { "command", "#!/bin/sh\ncat >/dev/null\necho run >> '" + counter + "'\n"
                   "printf '{\"actions\":[{\"type\":\"runCommand\",\"scriptUUID\":\"" + looping + "\"}]}'\n" } } },
  });

  action::parse(controller.get(), { { "type", "runCommand" }, { "scriptUUID", flagging } })->perform_action(id_set_t{ a, b }, nullptr);
  pump();
  EXPECT_TRUE(controller->get_flag_state(a, "\\Flagged"));
  EXPECT_TRUE(controller->get_flag_state(b, "\\Flagged"));
  EXPECT_FALSE(controller->get_flag_state(a, "$Work"));
  EXPECT_TRUE(controller->get_flag_state(b, "$Work"));

  std::string const log = warnings_of([&] {
    action::parse(controller.get(), { { "type", "runCommand" }, { "scriptUUID", looping } })->perform_action(id_set_t{ a }, nullptr);
  });
  EXPECT_EQ(text::split(text::trim(path::content(counter), "\n"), "\n").size(), size_t(action::max_command_depth));
  EXPECT_NE(log.find("commands nested 8 deep"), std::string::npos) << log;
}

// A rule that names a command no longer installed (its bundle removed), or
// an item that is not a command, runs nothing and says which it named.
TEST_F(rules_test_t, RunCommandOfACommandThatIsGoneSaysSo)
{
  int32_t const a = add_message("Alpha", inbox);
  std::string const theme = "8D1C4F2E-0E55-4C61-9C1B-3F7A3A1B2C03";
  std::string const gone = "8D1C4F2E-0E55-4C61-9C1B-3F7A3A1B2C04";
  ks::test::installed_items_t const items({ { theme, bundles::kItemTypeTheme, { { "uuid", theme }, { "name", "A theme" } } } });
  for(std::string const& uuid : { gone, theme }) {
    SCOPED_TRACE(uuid);
    std::string const log = warnings_of([&] {
      action::parse(controller.get(), { { "type", "runCommand" }, { "scriptUUID", uuid } })->perform_action(id_set_t{ a }, nullptr);
    });
    EXPECT_NE(log.find("Warning: Not running command " + uuid + ": no installed bundle command has this UUID"), std::string::npos)
      << log;
  }
}

// Notifications and sounds through a recording notifier on a pinned clock.
struct recording_notifier_t : notifications::notifier_t {
  void post(notifications::content_t const& content) override { posted.push_back(content); }
  std::optional<double> sound_duration(std::string const& name) override
  {
    auto const found = lengths.find(name);
    return found == lengths.end() ? std::nullopt : std::optional<double>(found->second);
  }
  std::vector<notifications::content_t> posted;
  std::map<std::string, double> lengths{ { "Glass", 2.3 }, { "Ping", 1.0 } };
};

class notification_test_t : public rules_test_t {
protected:
  notification_test_t() { notifications::reset_sound_queue(); previous = notifications::set_notifier(notifier); }
  ~notification_test_t() override { notifications::set_notifier(previous); notifications::reset_sound_queue(); }
  std::shared_ptr<recording_notifier_t> notifier = std::make_shared<recording_notifier_t>();
  std::shared_ptr<notifications::notifier_t> previous;
  ks::test::fixed_clock_t clock{ 1700000000 };
};

TEST_F(notification_test_t, SoundsAreSpacedOut)
{
  struct step_t {
    double at;          // seconds after the start
    char const* sound;  // asked for
    char const* played; // given ("" none)
    double delay;
  };
  step_t const steps[] = {
    { 0, "Glass", "Glass", 0 },   // plays at once; ends 3 s ahead (2.3 rounded up)
    { 0, "Glass", "", 0 },        // the same sound is not queued twice
    { 0, "Ping", "Ping", 3 },     // another waits for the first; the end moves to 4 s
    { 1, "Glass", "", 0 },        // still queued
    { 4.5, "Glass", "Glass", 0 }, // quiet again: plays at once
    { 4.5, "Unknown", "Unknown", 3 }, // unknown sounds last half a second after the wait
  };
  for(step_t const& step : steps)
  {
    clock.set(1700000000 + step.at);
    notifications::content_t content;
    content.title = "t";
    notifications::queue_notification(content, std::string(step.sound));
    ASSERT_FALSE(notifier->posted.empty());
    EXPECT_EQ(notifier->posted.back().sound, step.played) << step.at << " " << step.sound;
    EXPECT_NEAR(notifier->posted.back().delay, step.delay, 1e-9) << step.at << " " << step.sound;
  }
}

TEST_F(notification_test_t, NotifyShowsFewMessagesOfAMailbox)
{
  id_set_t ids;
  for(int i = 0; i < 10; ++i)
    ids.insert(add_message("Message " + std::to_string(i), inbox));
  action::action_ptr const notify = action::parse(controller.get(), { { "type", "notify" }, { "mailbox", "M1" },
    { "formatString", "${subject}" }, { "soundPath", "/usr/share/sounds/Glass.oga" } });
  notify->perform_action(ids, nullptr);
  EXPECT_TRUE(notifier->posted.empty());
  ids.erase(ids.begin());
  notify->perform_action(ids, nullptr);
  ASSERT_EQ(notifier->posted.size(), 9u);
  EXPECT_EQ(notifier->posted.front().body, "Message 1");
  EXPECT_EQ(notifier->posted.front().sound, "Glass");
  EXPECT_EQ(notifier->posted.front().category, notifications::incoming_message_category);
  EXPECT_EQ(std::get<std::string>(notifier->posted.front().user_info.at("mailboxUUID")), "M1");

  // Without text and sound there is nothing to show.
  notifier->posted.clear();
  action::parse(controller.get(), { { "type", "notify" }, { "mailbox", "M1" } })->perform_action(ids, nullptr);
  EXPECT_TRUE(notifier->posted.empty());

  // One sound per perform, however many messages.
  action::parse(controller.get(), { { "type", "playSound" }, { "path", "/x/Ping.oga" } })->perform_action(ids, nullptr);
  ASSERT_EQ(notifier->posted.size(), 1u);
  EXPECT_EQ(notifier->posted.front().category, notifications::action_sound_category);
}

} // namespace

namespace {

// A subject or a name that opens a direction and leaves it open would turn
// the notification's own words around it as well (" from “…”" drawn right
// to left after an override in the subject): every value is closed where it
// ends, and a value that closes what it opens is left as it is.
TEST_F(notification_test_t, NotifyTextKeepsEachValuesDirectionsToItself)
{
  std::string const rlo = "\xE2\x80\xAE", pdf = "\xE2\x80\xAC", rli = "\xE2\x81\xA7", pdi = "\xE2\x81\xA9";
  struct case_t {
    char const* what;
    std::string subject; // as in the header
    std::string from;
    std::string body;    // as posted
  } const cases[] = {
    { "override in the subject", "Invoice =?utf-8?q?=E2=80=AE?=fdp.exe", "Bob <bob@example.org>",
      "“Invoice " + rlo + "fdp.exe" + pdf + "” from “Bob”" },
    { "isolate in the name", "Hello", "=?utf-8?q?Bob_=E2=81=A7?= <bob@example.org>", "“Hello” from “Bob " + rli + pdi + "”" },
    { "closed in the subject", "A =?utf-8?q?=E2=80=AEb=E2=80=AC?= c", "Bob <bob@example.org>",
      "“A " + rlo + "b" + pdf + " c” from “Bob”" },
  };
  for(case_t const& c : cases)
  {
    SCOPED_TRACE(c.what);
    notifier->posted.clear();
    int32_t const id = add_message(c.subject, inbox, { }, c.from);
    action::parse(controller.get(), { { "type", "notify" }, { "mailbox", "M1" }, { "formatString", "" } })
      ->perform_action(id_set_t{ id }, nullptr);
    ASSERT_EQ(notifier->posted.size(), 1u);
    EXPECT_EQ(notifier->posted.front().body, c.body);
  }
}

} // namespace
