// Rules of mailbox nodes over the real controller's store: the messages a
// node gains and loses start its rules, whose actions go through the core's
// action parser and act on the store; and rule edits as change records with
// their inverses, undone and redone through the recording undo manager.
#include "model_fixture.h"

#include <model/mailbox.h>
#include <model/mailbox_notifications.h>
#include <model/undo.h>

#include <foundation/no_header_value.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>

namespace ks::test {
namespace {

using testing::HasSubstr;
using testing::Not;

// Mailboxes of no account: no first synchronisation holds their rules back
// (the fixture's accounts never synchronise, so all their mailboxes are new).
std::string const rules_source = "imap://rules%40example.net@mail.example.net/In";
std::string const rules_elsewhere = "imap://rules%40example.net@mail.example.net/Out";

class mailbox_rules_test_t : public model_test_t {
protected:
  static KsMailboxRef node(QString const& uuid, plist::array_t const& rules, std::string const& more = std::string())
  {
    plist::dictionary_t const values{ { "name", "Rules " + uuid.toStdString() }, { "uuid", uuid.toStdString() },
      { "query", "#source = '" + rules_source + "' and subject = '" + uuid.toStdString() + "'" + more }, { "rules", rules } };
    return KsMailbox::mailboxWithDictionary(values, nullptr);
  }
  // Stored; the rules it starts have run when this returns.
  static int32_t add(QString const& subject, std::string const& from = "anna@example.com")
  {
    int32_t const id = add_message("From: " + from + "\nSubject: " + subject.toStdString() + "\nMessage-ID: <" + std::to_string(++serial)
        + "." + subject.toStdString() + "@example.com>\n\nHello.\n",
      std::string(), rules_source);
    pump();
    return id;
  }
  static std::string header(int32_t id, char const* name) { return store().get_header_string(id, name); }
  static bool flagged(int32_t id) { return KsController::controller()->get_flag_state(id, "\\Flagged"); }
  static plist::dictionary_t mark(char const* value)
  {
    return { { "type", "changeHeaders" }, { "headers", plist::dictionary_t{ { "#rule-mark", value } } } };
  }
  static inline int serial = 0;
};

TEST_F(mailbox_rules_test_t, actions_act_through_the_controller_and_a_failing_one_leaves_the_others_running)
{
  plist::array_t const rules{ plist::dictionary_t{ { "description", "VIP" }, { "filter", "from.address = 'vip@example.com'" },
    { "actions", plist::array_t{ plist::dictionary_t{ { "type", "noSuchAction" } },
                   plist::dictionary_t{ { "type", "changeFlags" }, { "enable", "\\Flagged" } }, // not an array: refused
                   plist::dictionary_t{ { "type", "changeFlags" }, { "enable", plist::array_t{ "\\Flagged" } } },
                   mark("vip") } } } };
  KsMailboxRef const mailbox = node("RULES-ACT", rules);
  ASSERT_TRUE(mailbox->rulesMailboxQuery());
  EXPECT_TRUE(mailbox->hasRules());

  stderr_capture_t capture;
  int32_t const vip = add("RULES-ACT", "vip@example.com");
  int32_t const other = add("RULES-ACT", "someone@example.com");
  std::string const log = capture.text();
  EXPECT_TRUE(flagged(vip));
  EXPECT_EQ(header(vip, "#rule-mark"), "vip");
  EXPECT_FALSE(flagged(other));
  EXPECT_TRUE(is_no_header_value(header(other, "#rule-mark")));
  EXPECT_THAT(log, HasSubstr("Warning: Unknown query action type (noSuchAction)"));
  EXPECT_THAT(log, HasSubstr("Warning: Rule “VIP” of mailbox “Rules RULES-ACT”: action 1 (noSuchAction) was not carried out"));
  EXPECT_THAT(log, HasSubstr("action 2 (changeFlags) was not carried out"));
}

TEST_F(mailbox_rules_test_t, events_filters_children_and_disabled_rules)
{
  plist::array_t const rules{
    // Parent: the "keep" messages; child: of those, the ones from Bert.
    plist::dictionary_t{ { "filter", "from.address ~ 'keep'" }, { "actions", plist::array_t{ mark("parent") } },
      { "children", plist::array_t{ plist::dictionary_t{ { "filter", "from.address ~ 'bert'" }, { "actions", plist::array_t{ mark("child") } } } } } },
    plist::dictionary_t{ { "disabled", ":true" }, { "actions", plist::array_t{ mark("disabled") } } },
    plist::dictionary_t{ { "events", "removed" }, { "actions", plist::array_t{ mark("removed") } } },
  };
  KsMailboxRef const mailbox = node("RULES-EVENTS", rules);
  int32_t const keep_anna = add("RULES-EVENTS", "keep-anna@example.com");
  int32_t const drop = add("RULES-EVENTS", "drop@example.com");
  int32_t const keep_bert = add("RULES-EVENTS", "keep-bert@example.com");
  EXPECT_EQ(header(keep_anna, "#rule-mark"), "parent");
  EXPECT_EQ(header(keep_bert, "#rule-mark"), "child"); // the child ran after its parent
  EXPECT_TRUE(is_no_header_value(header(drop, "#rule-mark")));

  // Leaving the node is the "removed" event.
  {
    database::coalesce_t const scope(store(), "test");
    store().set_column_value(drop, "#source", rules_elsewhere);
  }
  pump();
  EXPECT_EQ(header(drop, "#rule-mark"), "removed");

  // A node whose only rule is disabled has no rules to offer.
  KsMailboxRef const off = node("RULES-OFF", { plist::dictionary_t{ { "disabled", ":true" }, { "actions", plist::array_t{ mark("x") } } } });
  EXPECT_FALSE(off->hasRules());
  int32_t const untouched = add("RULES-OFF");
  EXPECT_TRUE(is_no_header_value(header(untouched, "#rule-mark")));
}

TEST_F(mailbox_rules_test_t, a_message_a_rule_takes_out_of_the_node_is_not_given_to_later_rules)
{
  // The node holds unflagged messages; the first rule flags some, which so
  // leave it (the end-to-end test moves them on a server).
  plist::array_t const rules{
    plist::dictionary_t{ { "filter", "from.address ~ 'mover'" },
      { "actions", plist::array_t{ plist::dictionary_t{ { "type", "changeFlags" }, { "enable", plist::array_t{ "\\Flagged" } } } } } },
    plist::dictionary_t{ { "actions", plist::array_t{ mark("second") } } },
  };
  KsMailboxRef const mailbox = node("RULES-MOVE", rules, " and #flags.flag !=[x] '\\Flagged'");
  int32_t const moved = add("RULES-MOVE", "mover@example.com");
  int32_t const stays = add("RULES-MOVE", "stays@example.com");
  EXPECT_TRUE(flagged(moved));
  EXPECT_FALSE(mailbox->rulesMailboxQuery()->query()->contains(moved));
  EXPECT_TRUE(is_no_header_value(header(moved, "#rule-mark")));
  EXPECT_EQ(header(stays, "#rule-mark"), "second");

  // On demand: rules given to a node after its messages came run on chosen
  // messages.
  KsMailboxRef const later = node("RULES-LATER", {});
  int32_t const chosen = add("RULES-LATER");
  int32_t const not_chosen = add("RULES-LATER");
  later->setRules(plist::array_t{ plist::dictionary_t{ { "actions", plist::array_t{ mark("on demand") } } } });
  later->handleEvent("added", id_set_t{ chosen });
  EXPECT_EQ(header(chosen, "#rule-mark"), "on demand");
  EXPECT_TRUE(is_no_header_value(header(not_chosen, "#rule-mark")));
}

// As after a restart: the node and its rules are made over mail already
// stored. That mail is not new: only what arrives afterwards starts the
// rules, once.
TEST_F(mailbox_rules_test_t, mail_stored_before_the_rules_were_made_does_not_start_them)
{
  int32_t const old = add("RULES-RESTART");
  KsMailboxRef const mailbox = node("RULES-RESTART", { plist::dictionary_t{ { "actions", plist::array_t{ mark("new") } } } });
  ASSERT_TRUE(mailbox->rulesMailboxQuery());
  int32_t const arrived = add("RULES-RESTART");
  EXPECT_TRUE(is_no_header_value(header(old, "#rule-mark")));
  EXPECT_EQ(header(arrived, "#rule-mark"), "new");
  // A later change of the message does not make it new again.
  {
    database::coalesce_t const scope(store(), "test");
    store().set_header(arrived, "#rule-mark", "changed");
  }
  pump();
  EXPECT_EQ(header(arrived, "#rule-mark"), "changed");
}

TEST_F(mailbox_rules_test_t, a_filter_that_does_not_compile_selects_nothing)
{
  KsMailboxRef const mailbox = node("RULES-BAD", { plist::dictionary_t{ { "filter", "subject = ((" }, { "actions", plist::array_t{ mark("bad") } } },
                                                  plist::dictionary_t{ { "actions", plist::array_t{ mark("good") } } } });
  stderr_capture_t capture;
  int32_t const id = add("RULES-BAD");
  EXPECT_EQ(header(id, "#rule-mark"), "good");
  EXPECT_THAT(capture.text(), HasSubstr("Error: Not a query (rule filter)"));
}

// A broken filter of a few hundred kilobytes (pasted, or generated by a
// script) is reported by its start and its length each time mail arrives;
// the whole text, once a message, filled the log.
TEST_F(mailbox_rules_test_t, a_huge_filter_that_does_not_compile_is_reported_short)
{
  std::string filter;
  for(int i = 0; i < 100000; ++i)
    filter += "not ";
  filter += "subject = 'x'";
  KsMailboxRef const mailbox = node("RULES-HUGE", { plist::dictionary_t{ { "filter", filter }, { "actions", plist::array_t{ mark("bad") } } },
                                                   plist::dictionary_t{ { "actions", plist::array_t{ mark("good") } } } });
  stderr_capture_t capture;
  int32_t const id = add("RULES-HUGE");
  std::string const log = capture.text();
  EXPECT_EQ(header(id, "#rule-mark"), "good");
  size_t const line = log.find("Error: Not a query (rule filter): not not ");
  ASSERT_NE(line, std::string::npos) << log.substr(0, 500);
  std::string const report = log.substr(line, log.find('\n', line) - line);
  EXPECT_LT(report.size(), 1000u) << report.substr(0, 500);
  EXPECT_THAT(report, HasSubstr("… (" + std::to_string(filter.size()) + " bytes)"));
}

// A mailbox file edited by hand or damaged may hold a rule's filter or
// event of the wrong kind: such a rule acts on no message (it does not
// become a rule for every message, or for the other event), it is named in
// a warning, and the other rules still run.
TEST_F(mailbox_rules_test_t, a_filter_or_event_of_the_wrong_kind_selects_nothing)
{
  struct case_t {
    char const* uuid;
    char const* key;
    plist::any_t value;
  };
  std::vector<case_t> const cases{
    { "RULES-KIND-NUMBER", "filter", int32_t(1) },
    { "RULES-KIND-ARRAY", "filter", plist::array_t{ "subject = 'x'" } },
    { "RULES-KIND-DICTIONARY", "filter", plist::dictionary_t{ { "subject", "x" } } },
    { "RULES-KIND-BOOLEAN", "filter", false },
    { "RULES-KIND-EVENTS", "events", plist::array_t{ "removed" } },
  };
  for(case_t const& test : cases) {
    SCOPED_TRACE(test.uuid);
    plist::dictionary_t broken{ { "description", "Broken" }, { "actions", plist::array_t{ plist::dictionary_t{
      { "type", "changeHeaders" }, { "headers", plist::dictionary_t{ { "#rule-broken", "acted" } } } } } } };
    broken[test.key] = test.value;
    KsMailboxRef const mailbox = node(test.uuid, { broken, plist::dictionary_t{ { "actions", plist::array_t{ mark("good") } } } });
    stderr_capture_t capture;
    int32_t const id = add(test.uuid);
    EXPECT_EQ(header(id, "#rule-mark"), "good");
    EXPECT_TRUE(is_no_header_value(header(id, "#rule-broken")));
    EXPECT_THAT(capture.text(), HasSubstr(std::string("Warning: Rule “Broken” of mailbox “Rules ") + test.uuid + "”: its “" + test.key
      + "” is not a text; the rule acts on no message."));
  }
}

TEST_F(mailbox_rules_test_t, a_filter_naming_a_set_or_blank_narrows_the_event_and_reaches_no_other_message)
{
  // The filter is a set expression, not a filter: what it selects is
  // still taken only from the messages of the event.
  KsMailboxRef const other = node("RULES-SET-OTHER", {});
  int32_t const bystander = add("RULES-SET-OTHER");
  KsMailboxRef const mailbox = node("RULES-SET", { plist::dictionary_t{ { "filter", "$'RULES-SET-OTHER' or $'RULES-SET'" },
    { "actions", plist::array_t{ mark("set") } } } });
  int32_t const arrived = add("RULES-SET");
  EXPECT_EQ(header(arrived, "#rule-mark"), "set");
  EXPECT_TRUE(is_no_header_value(header(bystander, "#rule-mark")));
  // Run on demand on a message of the other set: the filter selects it.
  mailbox->handleEvent("added", id_set_t{ bystander });
  EXPECT_EQ(header(bystander, "#rule-mark"), "set");

  // A blank filter compiles to every message of the store: it too means
  // every message of the event, as an empty one does.
  int32_t const stranger = add("RULES-SET-OTHER");
  KsMailboxRef const blank = node("RULES-BLANK", { plist::dictionary_t{ { "filter", "  " }, { "actions", plist::array_t{ mark("blank") } } } });
  int32_t const arrived_blank = add("RULES-BLANK");
  EXPECT_EQ(header(arrived_blank, "#rule-mark"), "blank");
  EXPECT_TRUE(is_no_header_value(header(stranger, "#rule-mark")));
  EXPECT_EQ(header(bystander, "#rule-mark"), "set");
}

TEST_F(mailbox_rules_test_t, no_rules_run_for_an_alias_redefinition)
{
  KsMailboxRef const mailbox = node("RULES-ALIAS", { plist::dictionary_t{ { "actions", plist::array_t{ mark("alias") } } } });
  int32_t const id = add("RULES-ALIAS-OTHER");
  // The node's query now takes in a message that was already stored.
  mailbox->queryString = "#source = '" + QString::fromStdString(rules_source) + "' and subject ~ 'RULES-ALIAS'";
  mailbox->updateAlias();
  ASSERT_TRUE(mailbox->rulesMailboxQuery()->query()->contains(id));
  EXPECT_TRUE(is_no_header_value(header(id, "#rule-mark")));
}

TEST_F(mailbox_rules_test_t, rules_follow_a_node_that_takes_a_new_uuid)
{
  KsMailboxRef const mailbox = node("RULES-RENAME", { plist::dictionary_t{ { "actions", plist::array_t{ mark("in") } } },
                                                     plist::dictionary_t{ { "events", "removed" }, { "actions", plist::array_t{ mark("out") } } } });
  int32_t const before = add("RULES-RENAME");
  EXPECT_EQ(header(before, "#rule-mark"), "in");
  // A server rename: new URL, same messages. No message left the node.
  mailbox->setNewUUID("RULES-RENAMED", "Renamed", mailbox->queryString);
  pump();
  EXPECT_EQ(header(before, "#rule-mark"), "in");
  ASSERT_TRUE(mailbox->rulesMailboxQuery());
  int32_t const after = add("RULES-RENAME");
  EXPECT_EQ(header(after, "#rule-mark"), "in");
}

TEST_F(mailbox_rules_test_t, rules_that_undo_each_other_stop_after_a_bounded_chain)
{
  // One node flags what it gains; the other, holding the flagged messages,
  // unflags them: each gives the other the message back.
  plist::dictionary_t const flag{ { "type", "changeFlags" }, { "enable", plist::array_t{ "\\Flagged" } } };
  plist::dictionary_t const unflag{ { "type", "changeFlags" }, { "disable", plist::array_t{ "\\Flagged" } } };
  KsMailboxRef const ping = node("RULES-PING", { plist::dictionary_t{ { "actions", plist::array_t{ flag } } } },
    " and #flags.flag !=[x] '\\Flagged'");
  KsMailboxRef const pong = KsMailbox::mailboxWithDictionary({ { "name", "Rules RULES-PONG" }, { "uuid", "RULES-PONG" },
      { "query", "#source = '" + rules_source + "' and subject = 'RULES-PING' and #flags.flag = '\\Flagged'" },
      { "rules", plist::array_t{ plist::dictionary_t{ { "actions", plist::array_t{ unflag, mark("pong") } } } } } },
    nullptr);
  stderr_capture_t capture;
  int32_t const id = add("RULES-PING");
  std::string const stop = "rules started by rules 10 deep";
  for(int round = 0; round < 200 && capture.text().find(stop) == std::string::npos; ++round)
    pump();
  EXPECT_THAT(capture.text(), HasSubstr(stop));
  // A chain of rules ran: the second node's rule acted on the message.
  EXPECT_EQ(header(id, "#rule-mark"), "pong");

  // And nothing runs any more.
  std::string const flags = header(id, "#flags");
  for(int round = 0; round < 5; ++round)
    pump();
  EXPECT_EQ(header(id, "#flags"), flags);

  // Mail that arrives later is the start of a new chain, which takes its
  // turns of the loop as the first did.
  int32_t const later = add("RULES-PING");
  for(int round = 0; round < 200 && header(later, "#rule-mark") != "pong"; ++round)
    pump();
  EXPECT_EQ(header(later, "#rule-mark"), "pong");
}

// An autoresponder rule meets mail that a program sent (another
// autoresponder, or its own reply coming back): it does not answer it, and
// says so; the people who write are answered.
TEST_F(mailbox_rules_test_t, an_autoresponder_rule_leaves_automatic_mail_unanswered)
{
  KsMailboxRef const away = node("RULES-AWAY", { plist::dictionary_t{ { "actions", plist::array_t{ plist::dictionary_t{
    { "type", "replyMessage" }, { "body", "I am away." }, { "options", plist::array_t{ "replySender" } } } } } } });
  stderr_capture_t capture;
  int32_t const automatic = add_message("From: vacation@example.org\nAuto-Submitted: auto-replied\nSubject: RULES-AWAY\n"
    "Message-ID: <away-auto@example.org>\n\nAway too.\n", std::string(), rules_source);
  int32_t const person = add_message("From: carl@example.org\nSubject: RULES-AWAY\nMessage-ID: <away-person@example.org>\n\nHi.\n",
    std::string(), rules_source);
  for(int round = 0; round < 20; ++round)
    pump();
  std::string const log = capture.text();
  EXPECT_THAT(log, HasSubstr("Note: Not replying automatically to message " + std::to_string(automatic)
    + ", <away-auto@example.org>: it was sent automatically (Auto-Submitted: auto-replied)"));
  EXPECT_THAT(log, Not(HasSubstr("message " + std::to_string(person) + ",")));
}

// A user with a great many rules, each with a filter of its own (one per
// sender, say): every filter is built on the one event set, and each rule
// fills and empties it. A message then costs in proportion to the rules it
// meets, ten times the rules about ten times the time, whatever the machine
// or build; releasing the event set once went over every filter ever built
// on it, so each message cost the square of the rules (with 30,000, twenty
// seconds and more of a frozen program per message).
TEST_F(mailbox_rules_test_t, many_rules_with_filters_of_their_own_cost_in_proportion_to_their_number)
{
  auto rules_for = [](std::string const& prefix, size_t count) {
    plist::array_t rules;
    for(size_t i = 0; i < count; ++i) {
      std::string const n = prefix + std::to_string(i);
      rules.push_back(plist::dictionary_t{ { "description", "Sender " + n }, { "filter", "from.address = '" + n + "@example.com'" },
        { "actions", plist::array_t{ mark(n.c_str()) } } });
    }
    return rules;
  };
  // The shortest of three messages through the node's rules, each matched
  // by one rule, which marks it; the first compiles the filters.
  auto seconds_per_message = [&](QString const& uuid, std::string const& prefix, size_t count) {
    KsMailboxRef const mailbox = node(uuid, rules_for(prefix, count));
    EXPECT_TRUE(mailbox->rulesMailboxQuery());
    add(uuid, prefix + "0@example.com");
    double shortest = 1e9;
    for(size_t const sender : { count - 1, size_t(7), count / 2 }) {
      std::string const n = prefix + std::to_string(sender);
      auto const started = std::chrono::steady_clock::now();
      int32_t const id = add(uuid, n + "@example.com");
      shortest = std::min(shortest, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      EXPECT_EQ(header(id, "#rule-mark"), n);
    }
    EXPECT_TRUE(is_no_header_value(header(add(uuid, "nobody@example.com"), "#rule-mark")));
    return shortest;
  };
  double const few = seconds_per_message("RULES-FEW", "few", 3000);
  double const many = seconds_per_message("RULES-MANY", "many", 30000);
  EXPECT_LT(many, 30 * std::max(few, 0.005)) << "3,000 rules: " << few << " s, 30,000 rules: " << many << " s a message";
}

// --- identifiers ---------------------------------------------------------------------------

TEST_F(mailbox_rules_test_t, identifiers_are_filled_renewed_and_found_in_pre_order)
{
  plist::array_t rules{ plist::dictionary_t{ { "UUID", "A" },
                          { "children", plist::array_t{ plist::dictionary_t{ { "children", plist::array_t{ plist::dictionary_t{ { "UUID", "DEEP" } } } } } } } },
    plist::dictionary_t{ { "UUID", "DEEP" }, { "description", "second" } } };
  EXPECT_FALSE(KsVerifyMailboxRules(rules));
  KsMailboxRulesUpdate(rules, KsMailboxRulesUpdateOption::fillMissing);
  EXPECT_TRUE(KsVerifyMailboxRules(rules));
  EXPECT_TRUE(KsGetMailboxRuleForUUID(rules, "A"));
  std::optional<plist::dictionary_t> const deep = KsGetMailboxRuleForUUID(rules, "DEEP");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->count("description"), 0u); // the nested one comes first
  std::optional<plist::dictionary_t> const old = KsSetMailboxRuleForUUID(rules, "DEEP", { { "UUID", "DEEP" }, { "description", "new" } });
  ASSERT_TRUE(old);
  EXPECT_EQ(KsGetMailboxRuleForUUID(rules, "DEEP")->at("description"), plist::any_t("new"));

  KsMailboxRulesUpdate(rules, KsMailboxRulesUpdateOption::renewAll);
  EXPECT_FALSE(KsGetMailboxRuleForUUID(rules, "A"));
  EXPECT_FALSE(KsGetMailboxRuleForUUID(rules, "DEEP"));
  EXPECT_TRUE(KsVerifyMailboxRules(rules));

  // Rules read from a file without identifiers get them.
  KsMailboxRef const read = node("RULES-READ", { plist::dictionary_t{ { "description", "no id" } } });
  EXPECT_TRUE(KsVerifyMailboxRules(read->rules));
}

// --- change records --------------------------------------------------------------------------

plist::dictionary_t rule(char const* uuid)
{
  return { { "UUID", uuid }, { "description", uuid } };
}

// The top-level UUIDs, with children in brackets: "R0 R1[C0] R2"; with
// descriptions, "R0=R0 ...".
std::string shape(plist::array_t const& rules, bool descriptions = false)
{
  std::string result;
  for(plist::any_t const& entry : rules) {
    auto const& dictionary = std::get<plist::dictionary_t>(entry);
    if(!result.empty())
      result += " ";
    result += std::get<std::string>(dictionary.at("UUID"));
    if(descriptions)
      result += "=" + std::get<std::string>(dictionary.at("description"));
    if(plist::array_t const* const children = plist::get_array(dictionary, "children"); children && !children->empty())
      result += "[" + shape(*children, descriptions) + "]";
  }
  return result;
}

TEST_F(mailbox_rules_test_t, change_records_their_inverses_undo_and_redo)
{
  struct case_t {
    char const* name;
    plist::dictionary_t change;
    char const* after;
    std::optional<std::string> inverse_type; // none: nothing registered
  };
  std::vector<case_t> const cases{
    { "add at the top", { { "type", "add" }, { "rules", plist::array_t{ rule("N") } }, { "indexes", plist::array_t{ 1 } } },
      "R0 N R1[C0] R2", "remove" },
    { "add two", { { "type", "add" }, { "rules", plist::array_t{ rule("N"), rule("M") } }, { "indexes", plist::array_t{ 0, 2 } } },
      "N R0 M R1[C0] R2", "remove" },
    { "add to a child list", { { "type", "add" }, { "rules", plist::array_t{ rule("N") } }, { "parentRuleUUID", "R2" }, { "indexes", plist::array_t{ 0 } } },
      "R0 R1[C0] R2[N]", "remove" },
    { "remove", { { "type", "remove" }, { "indexes", plist::array_t{ 0, 2 } } }, "R1[C0]", "add" },
    { "remove a child", { { "type", "remove" }, { "parentRuleUUID", "R1" }, { "indexes", plist::array_t{ 0 } } }, "R0 R1 R2", "add" },
    { "move within one list", { { "type", "move" }, { "index", 0 }, { "toIndex", 2 } }, "R1[C0] R2 R0", "move" },
    { "move into a child list", { { "type", "move" }, { "index", 2 }, { "toParentRuleUUID", "R1" }, { "toIndex", 1 } },
      "R0 R1[C0 R2]", "move" },
    { "update", { { "type", "update" }, { "rule", plist::dictionary_t{ { "UUID", "C0" }, { "description", "changed" } } } },
      "R0 R1[C0] R2", "update" },
    { "update of an unknown rule", { { "type", "update" }, { "rule", rule("NOPE") } }, "R0 R1[C0] R2", std::nullopt },
    { "select", { { "type", "select" }, { "selectedRuleUUIDS", plist::array_t{ "R0" } } }, "R0 R1[C0] R2", "select" },
    { "unknown type", { { "type", "explode" } }, "R0 R1[C0] R2", std::nullopt },
  };
  for(case_t const& test : cases) {
    SCOPED_TRACE(test.name);
    plist::dictionary_t r1 = rule("R1");
    r1["children"] = plist::array_t{ rule("C0") };
    KsMailboxRef const mailbox = node(QString("RULES-CHANGE-%1").arg(serial++), { rule("R0"), r1, rule("R2") });
    plist::array_t const before = mailbox->rules;

    std::vector<plist::dictionary_t> heard;
    KsSubscription const observation = KsMailbox::observeRuleChanges([&](KsMailboxRef const& changed, plist::dictionary_t const& change) {
      if(changed == mailbox)
        heard.push_back(change);
    });
    int posted = 0;
    KsSubscription const notification = KsMailboxNotifications::observe(KsMailboxNotifications::didChangeRules,
      [&](KsMailboxNotification const& note) { posted += note.mailbox == mailbox; });
    KsRecordingUndoManager undo;
    std::optional<plist::dictionary_t> const inverse = mailbox->inverseOfRuleChange(test.change);
    mailbox->performRuleChange(test.change, &undo);
    EXPECT_EQ(shape(mailbox->rules), test.after);
    ASSERT_EQ(heard.size(), 1u); // posted whether or not anything changed
    EXPECT_EQ(heard.front(), test.change);
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(inverse ? std::optional<std::string>(std::get<std::string>(inverse->at("type"))) : std::nullopt, test.inverse_type);
    EXPECT_EQ(undo.canUndo(), test.inverse_type.has_value());
    if(!test.inverse_type)
      continue;
    // (A parent keeps the empty child list an undone addition leaves.)
    std::string const after = shape(mailbox->rules, true);
    ASSERT_TRUE(undo.undo());
    EXPECT_EQ(shape(mailbox->rules, true), shape(before, true));
    ASSERT_TRUE(undo.redo());
    EXPECT_EQ(shape(mailbox->rules, true), after);
    ASSERT_TRUE(undo.undo());
    EXPECT_EQ(shape(mailbox->rules, true), shape(before, true));
  }
}

TEST_F(mailbox_rules_test_t, an_added_rule_keeps_its_uuid_through_undo_and_redo)
{
  KsMailboxRef const mailbox = KsMailbox::mailboxWithName("Fresh");
  EXPECT_FALSE(mailbox->hasRulesArray());
  KsRecordingUndoManager undo;
  mailbox->performRuleChange({ { "type", "add" }, { "rules", plist::array_t{ rule("KEEP") } }, { "indexes", plist::array_t{ 0 } } }, &undo);
  undo.setActionName("Create Rule");
  EXPECT_TRUE(mailbox->hasRulesArray());
  EXPECT_TRUE(mailbox->hasRuleForUUID("KEEP"));
  ASSERT_TRUE(undo.undo());
  EXPECT_FALSE(mailbox->hasRuleForUUID("KEEP"));
  ASSERT_EQ(undo.redoStack().size(), 1u);
  EXPECT_EQ(undo.redoStack().back().name, "Create Rule");
  ASSERT_TRUE(undo.redo());
  EXPECT_TRUE(mailbox->hasRuleForUUID("KEEP"));
  EXPECT_EQ(shape(mailbox->rules), "KEEP");
}

} // namespace
} // namespace ks::test
