/*
 * Tests columns whose values are worked out from other headers, from the tag list or from account
 * state: "##tags", "##progress" and "#source-name". Most tests look a column up by name in the
 * store's oracle manager, add messages through the fixture and compare what the column reads. Flag
 * and source changes run inside a coalesce_t scope that must end before the results are checked,
 * and a column_watcher_t records the ids the column reports. The progress tests also need the
 * clock moved and the main loop turned, as values change there only at a refresh. The last test
 * keeps queries live across flag changes and checks their full result after each one.
 */
#include "controller_fixture.h"

#include <query/progress_header_oracle.h>
#include <query/query.h>
#include <query/tags_oracle.h>

#include <platform/main_loop.h>
#include <test_support/fixed_clock.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <chrono>

namespace ks::test {
namespace {

class tags_column_test : public controller_test_t {
protected:
  void SetUp() override
  {
    // The base SetUp opens the store and adds the controller's columns, so it has to run before
    // the tags are added or "##tags" is looked up.
    controller_test_t::SetUp();
    // The order of these two calls counts: values list "urgent" before "Work", and update(1, ...)
    // further down reaches "Work" by its position.
    tags().add_tag("urgent");
    tags().add_tag("Work");
    column = store->oracle_manager.oracle_for_field_string("##tags");
  }
  header_oracle_t* column = nullptr;
};

TEST_F(tags_column_test, shows_tag_keywords_in_list_order)
{
  ASSERT_NE(dynamic_cast<tags_oracle_t*>(column), nullptr);
  std::string const inbox = "imap://me@imap.example.com/INBOX";
  struct case_t { char const* flags; std::string value; };
  // Flags are matched to tags without regard to case but keep the spelling of the message, so
  // "WORK" stays "WORK" for the tag "Work". The first case has the flags in the opposite order to
  // the list, which shows that the list decides.
  case_t const cases[] = {
    { "\\Seen Work urgent", "urgent Work" },
    { "\\Seen  WORK  ", "WORK" },
    { "\\Seen \\Flagged", no_header_value },
    { "", no_header_value },
    { "   ", no_header_value },
    { nullptr, no_header_value },
  };
  for(case_t const& c : cases)
  {
    // A null entry sets no "#flags" at all, while "" stores an empty value; both must read as no
    // value. The flags double as the subject, which also goes into the Message-ID, so the blank
    // one is given a subject of its own.
    int32_t const id = c.flags ? add(c.flags[0] ? c.flags : "empty", inbox, { { "#flags", c.flags } }) : add("none", inbox);
    EXPECT_EQ(column->get_value_for_msg_id(id), c.value) << (c.flags ? c.flags : "(no #flags)");
    EXPECT_EQ(column->exists_header(id), has_header_value(c.value));
  }
}

TEST_F(tags_column_test, follows_flag_changes_but_not_list_changes)
{
  // "home" is not in the tag list yet, so only "Work" shows.
  int32_t const id = add("m", "imap://me@imap.example.com/INBOX", { { "#flags", "Work home" } });
  EXPECT_EQ(column->get_value_for_msg_id(id), "Work");

  // The list changed: the computed value stays as it was.
  tags().add_tag("home");
  EXPECT_EQ(column->get_value_for_msg_id(id), "Work");

  // The watcher starts after "home" joined the list, so what it hears comes from the flag change
  // alone.
  column_watcher_t watcher(column);
  {
    database::coalesce_t const scope(*store, "test");
    store->set_flag_state(id, "urgent", true);
  }
  EXPECT_EQ(watcher.heard, std::vector<int32_t> { id });
  // The flag change computes the value again with the current list, which is why "home" appears
  // only now. The flags Work, home and urgent come out in list order.
  EXPECT_EQ(column->get_value_for_msg_id(id), "urgent Work home");

  // Display names through the field paths the controller teaches.
  tags().update(1, plist::dictionary_t { { "displayName", "Important Work" }, { "shortDisplayName", "IW" } }, false);
  EXPECT_EQ(store->get_header_string(id, "##tags.tag.#name"), "urgent");
  std::vector<std::string> names;
  store->oracle_manager.oracle_for_field_string("##tags.tag.#shortname")->apply_no_return(id_set_t(ks::sorted_unique, { id }),
    [&](body_header_string_t const& slot) { names.push_back(slot.to_string()); }, 0);
  // One message gives one name per tag. "urgent" and "home" have no short display name and fall
  // back to their keywords; only "Work" was given "IW".
  EXPECT_EQ(names, (std::vector<std::string> { "urgent", "IW", "home" }));
}

// An account whose connection reports what the test says.
struct scripted_account_t : account_progress_t {
  std::string progress = "-";
  std::string name;
  // Counts the questions asked, so a test can tell polling that has stopped from polling that
  // finds the same value again.
  int asked = 0;
  std::string get_name() const override { return name; }
  std::string progress_for_message(int32_t) override
  {
    ++asked;
    return progress;
  }
};

class progress_column_test : public controller_test_t {
protected:
  void SetUp() override
  {
    controller_test_t::SetUp();
    smtp = std::make_shared<scripted_account_t>();
    imap = std::make_shared<scripted_account_t>();
    // The keys are the user and host of the "#relay" and "#source" URLs the tests use. The fixture
    // shares ownership of the accounts, so a test can change their progress after they are
    // registered.
    controller->smtp_accounts["me@smtp.example.com"] = smtp;
    controller->imap_accounts["me@imap.example.com"] = imap;
    column = dynamic_cast<progress_header_oracle_t*>(store->oracle_manager.oracle_for_field_string("##progress"));
    ASSERT_NE(column, nullptr);
  }
  // Lets the clock pass and turns the main loop until the timers due ran.
  void pass(double seconds)
  {
    // The clock moves first, since the turns below run only the timers that are already due.
    clock.advance(seconds);
    for(int i = 0; i < 5; ++i)
      vez::dispatch::main_loop::run_once(std::chrono::milliseconds(20));
  }

  // As a member it exists before SetUp opens the store and outlives TearDown, so the whole life of
  // the store falls under this clock.
  fixed_clock_t clock { 1'700'000'000 };
  std::shared_ptr<scripted_account_t> smtp;
  std::shared_ptr<scripted_account_t> imap;
  progress_header_oracle_t* column = nullptr;
};

TEST_F(progress_column_test, sending_message_shows_the_accounts_progress)
{
  // Both messages lie in an IMAP mailbox, yet "#relay" decides whose progress is shown: the first
  // reads the SMTP account, the second names a host with no account.
  int32_t const sent = add("sent", "imap://me@imap.example.com/Sent", { { "#relay", "smtp://me@smtp.example.com" } });
  int32_t const unknown = add("unknown", "imap://me@imap.example.com/Sent", { { "#relay", "smtp://me@nowhere.example.com" } });
  column_watcher_t watcher(column);

  column->clear_header(sent, header::with_callbacks);
  column->add_header(sent, "");
  column->add_header(unknown, "");
  // "0/1" is the column's own starting value: the account would say "-" and the text passed to
  // add_header was empty.
  EXPECT_EQ(column->get_value_for_msg_id(sent), "0/1");
  EXPECT_TRUE(column->is_refreshing());

  smtp->progress = "3/10";
  pass(0.1);
  EXPECT_EQ(column->get_value_for_msg_id(sent), "0/1") << "not before the refresh";
  // Now 0.25 seconds have passed since the messages were added. The refresh falls after the first
  // 0.1, so "3/10" is picked up only here.
  pass(0.15);
  EXPECT_EQ(column->get_value_for_msg_id(sent), "3/10");
  // An account that is not found reads as no value.
  EXPECT_EQ(column->get_value_for_msg_id(unknown), no_header_value);
  EXPECT_FALSE(column->exists_header(unknown));
  // Drops the ids reported so far, so that the next checks see only later refreshes.
  watcher.heard.clear();

  // Only changed values are told.
  pass(0.2);
  EXPECT_TRUE(watcher.heard.empty());
  smtp->progress = "1/1";
  pass(0.2);
  EXPECT_EQ(watcher.heard, std::vector<int32_t> { sent });
  EXPECT_EQ(column->get_value_for_msg_id(sent), "1/1");

  // Clearing the last message stops the polling; a new one starts it again.
  column->clear_header(sent, header::with_callbacks);
  // The unknown message is still held, and an entry without a value is enough to keep the polling
  // going.
  EXPECT_TRUE(column->is_refreshing());
  column->clear_header(unknown, header::without_callbacks);
  EXPECT_FALSE(column->is_refreshing());
  int const asked = smtp->asked;
  pass(1);
  EXPECT_EQ(smtp->asked, asked);
  column->add_header(sent, "ignored");
  EXPECT_TRUE(column->is_refreshing());
  pass(0.2);
  // Exactly one question: add_header asks the account nothing, and 0.2 seconds hold a single
  // refresh.
  EXPECT_EQ(smtp->asked, asked + 1);
}

TEST_F(progress_column_test, imap_messages_and_messages_without_account)
{
  // Neither message has a "#relay", so the account comes from "#source"; only the first one's
  // server has an account.
  int32_t const uploading = add("up", "imap://me@imap.example.com/INBOX");
  int32_t const stranger = add("stranger", "imap://me@other.example.com/INBOX");
  imap->progress = "1/10";
  // update_header of an id without entry makes one and reports the change.
  EXPECT_TRUE(column->update_header(uploading));
  // The progress is still "1/10", so nothing changed and the call returns false. For the stranger
  // the first call returns true although there is no value, because the entry is new.
  EXPECT_FALSE(column->update_header(uploading));
  EXPECT_EQ(column->get_value_for_msg_id(uploading), "1/10");
  EXPECT_TRUE(column->update_header(stranger));
  EXPECT_EQ(column->get_value_for_msg_id(stranger), no_header_value);

  // Reading: one value per held id, misses reported on request.
  std::vector<std::pair<int32_t, bool>> seen;
  // The ids must be given in ascending order for sorted_unique. Returning false lets the walk go
  // on, and a null buffer marks both the held id without a value and 999, which has no entry.
  column->apply(id_set_t(ks::sorted_unique, { uploading, stranger, 999 }), [&](body_header_string_t const& slot) {
    seen.emplace_back(slot.id, slot.buf != nullptr);
    return false;
  }, header::apply_missing);
  EXPECT_EQ(seen, (std::vector<std::pair<int32_t, bool>> { { uploading, true }, { stranger, false }, { 999, false } }));
  stderr_capture_t capture;
  column->dump();
  EXPECT_EQ(capture.text(), "Not implemented\n");
}

TEST_F(controller_test_t, source_names_follow_the_accounts_and_the_source)
{
  auto work = std::make_shared<scripted_account_t>();
  work->name = "Work";
  controller->imap_accounts["me@imap.example.com"] = work;
  int32_t const served = add("served", "imap://me@imap.example.com/INBOX");
  int32_t const stranger = add("stranger", "imap://me@other.example.com/INBOX");
  header_oracle_t* const names = store->oracle_manager.oracle_for_field_string("#source-name");
  EXPECT_EQ(names->get_value_for_msg_id(served), "Work");
  // A server without an account reads "Unknown", while a missing source or a file URL reads
  // "Local".
  EXPECT_EQ(names->get_value_for_msg_id(stranger), "Unknown");
  // No source at all (a part id without one).
  EXPECT_EQ(names->get_value_for_msg_id(served + 1000), "Local");
  EXPECT_EQ(controller->name_for_source("file:///tmp/x.eml"), "Local");

  // A message moved to a mailbox of another server is named again.
  query::query_t* const at_work = store->query_manager.query_for_query_string("#source-name = 'Work'");
  EXPECT_TRUE(at_work->current_set().contains(served));
  {
    database::coalesce_t const scope(*store, "move");
    // Only "#source" is written; the name column and the query built on it have to follow by
    // themselves.
    store->set_header(served, "#source", "imap://me@other.example.com/INBOX");
  }
  EXPECT_EQ(names->get_value_for_msg_id(served), "Unknown");
  EXPECT_FALSE(at_work->current_set().contains(served));
  EXPECT_EQ(store->oracle_manager.oracle_for_field_string("#old-source-name")->get_value_for_msg_id(served), "Local");
}

// Set comparisons whose columns are worked out rather than stored: the
// store's own set of the parts of undeleted messages ("#body-part-id" on
// both sides, as the set of all body parts is defined) and the accounts
// holding a flagged message ("#source-name"). A flag set or cleared moves
// the other set's members; each query must then hold what it holds when
// computed afresh.
TEST_F(controller_test_t, set_comparisons_over_computed_columns_follow_the_other_set)
{
  auto work = std::make_shared<scripted_account_t>();
  work->name = "Work";
  controller->imap_accounts["me@imap.example.com"] = work;
  std::string const text = "From: anna@example.com\nSubject: parts\nMessage-ID: <parts@example.com>\nMIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=bb\n\n--bb\nContent-Type: text/plain\n\nHello.\n--bb\n"
    "Content-Type: image/png\n\nPNG\n--bb--\n";
  std::vector<char> bytes(text.begin(), text.end());
  // The fixture's add writes plain single-part messages, so this multipart one is parsed and added
  // directly.
  std::shared_ptr<body_part_t> parsed = copy_body_part(bytes);
  parsed->set_header("#source", "imap://me@imap.example.com/INBOX");
  int32_t const with_parts = store->add_message(parsed, database::add_none);
  int32_t const served = add("served", "imap://me@imap.example.com/INBOX", { { "#flags", "" } });
  int32_t const stranger = add("stranger", "imap://me@other.example.com/INBOX", { { "#flags", "" } });
  // The store numbers the subparts right after their message; the check of "$Parts" below confirms
  // this before the steps rely on it.
  id_set_t const subparts{ with_parts + 1, with_parts + 2 };
  ASSERT_EQ(store->query_manager.query_for_query_string("$Parts")->current_set(),
    id_set_t({ with_parts, with_parts + 1, with_parts + 2, served, stranger }));

  std::string const undeleted = "$Msgs.filter(#flags.flag !=[x] '\\Deleted')";
  std::string const flagged = "$Msgs.filter(#flags.flag = '\\Flagged')";
  // The first query compares each part's own id and so finds undeleted messages themselves. The
  // second compares the root's id and finds their subparts. The third finds messages whose account
  // name is also that of some flagged message.
  std::vector<std::string> const texts = {
    "$Parts.filter(#body-part-id =[c] " + undeleted + ".#body-part-id)",
    "$Parts.filter(#root-body-part =[c] " + undeleted + ".#body-part-id)",
    "#source-name =[c] " + flagged + ".#source-name",
  };
  std::vector<query::query_t*> queries;
  for(std::string const& text : texts)
  {
    queries.push_back(store->query_manager.query_for_query_string(text));
    // The callback does nothing but keep the query live, so its result has to be kept up to date
    // through the steps.
    queries.back()->add_report_change_callback("test", [](auto const&, auto const&) { }, query::query_t::deferred_callback);
  }

  // The expected sets are in the order of the texts and give the whole result after the step, not
  // the difference. Each step builds on the ones before.
  struct step_t {
    int32_t id;
    char const* flag;
    bool state;
    id_set_t expected[3];
  };
  // Flagging served brings in with_parts too, as both belong to "Work". Deleting stranger takes it
  // out of the first result but not the third, which looks at flags of another kind; clearing its
  // flag then removes "Unknown".
  step_t const steps[] = {
    { with_parts, "\\Deleted", true, { { served, stranger }, {}, {} } },
    { stranger, "\\Flagged", true, { { served, stranger }, {}, { stranger } } },
    { with_parts, "\\Deleted", false, { { with_parts, served, stranger }, subparts, { stranger } } },
    { served, "\\Flagged", true, { { with_parts, served, stranger }, subparts, { with_parts, served, stranger } } },
    { stranger, "\\Deleted", true, { { with_parts, served }, subparts, { with_parts, served, stranger } } },
    { stranger, "\\Flagged", false, { { with_parts, served }, subparts, { with_parts, served } } },
  };
  for(step_t const& step : steps)
  {
    {
      database::coalesce_t const scope(*store, "flag");
      store->set_flag_state(step.id, step.flag, step.state);
    }
    for(size_t i = 0; i < texts.size(); ++i)
      EXPECT_EQ(queries[i]->current_result(), step.expected[i]) << texts[i] << " after " << step.flag << " " << step.state << " on " << step.id;
  }
  for(query::query_t* query : queries)
    query->remove_report_change_callback("test", query::query_t::deferred_callback);
}

} // namespace
} // namespace ks::test
