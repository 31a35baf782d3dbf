// Drafts: edit mode through an editable copy, autosave files and their
// import after a crash.
#include "database_fixture.h"

#include <foundation/application.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/user_defaults.h>
#include <foundation/atomic_saving_recovery.h>
#include <foundation/atomic_saving_steps.h>
#include <platform/alert.h>
#include <platform/main_loop.h>

#include <gmock/gmock.h>

#include <chrono>
#include <mutex>
#include <set>
#include <vector>

namespace ks::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// The order of the headers matters: one test replaces the subject by cutting the text at
// "Subject:" and going on at "Message-ID:".
std::string const draft_text =
  "From: Anna <anna@example.com>\nTo: bernd@example.org\nSubject: Draft\nMessage-ID: <draft@example.com>\n"
  "Content-Type: text/plain; charset=utf-8\n\nDear Bernd,\n";

// Answers every alert with the next scripted response (the last one again
// when the script runs out) and keeps the requests.
class scripted_alerts_t {
public:
  // Needs at least one response: with an empty list size() - 1 wraps around and at() throws at the
  // first alert.
  explicit scripted_alerts_t(std::vector<int> responses) : _responses(std::move(responses))
  {
    // The service keeps a pointer to this object, so the object must stay in place until the
    // destructor puts the previous service back.
    _previous = vez::alert::set_service([this](vez::alert::request_t const& request) {
      requests.push_back(request);
      // With a single response, the second alert has _next = 1 and min(1, 0) = 0, so it gets the
      // same answer again.
      int const answer = _responses.at(std::min(_next, _responses.size() - 1));
      ++_next;
      return answer;
    });
  }
  ~scripted_alerts_t() { vez::alert::set_service(_previous); }

  std::vector<vez::alert::request_t> requests;

private:
  std::vector<int> _responses;
  size_t _next = 0;
  vez::alert::service_t _previous;
};

// The support folder as a process killed before each step of a commit
// leaves it: copied at every step the commit announces.
struct step_snapshots_t {
  // Static because the step hook is a plain function without an object. Only one instance may
  // therefore be active at a time, and each new one discards the list of the one before.
  static inline std::mutex lock;
  static inline std::string folder;
  static inline std::string into;
  static inline std::vector<std::string> taken;

  step_snapshots_t(std::string support, std::string destination)
  {
    std::lock_guard const guard(lock);
    folder = std::move(support);
    into = std::move(destination);
    taken.clear();
    atomic_saving::detail::set_step_hook(&take);
  }
  ~step_snapshots_t() { atomic_saving::detail::set_step_hook(nullptr); }

  static void take(char const* step, std::string const&)
  {
    std::lock_guard const guard(lock);
    // The running number keeps the snapshots in the order of the steps, and keeps their names
    // apart when a step is announced more than once.
    std::string const snapshot = into + std::to_string(taken.size()) + "-" + step + "/";
    // A copy that failed is not listed, so the tests do not restart from it.
    if(path::copy(folder, snapshot))
      taken.push_back(snapshot);
  }
};

class database_drafts_test : public database_test_t {
protected:
  void SetUp() override
  {
    database_test_t::SetUp();
    // The tests switch security protocols on and off in the defaults. Resetting before open() and
    // again in TearDown keeps one test's settings out of the next.
    vez::defaults::reset();
    open();
  }
  void TearDown() override
  {
    vez::defaults::reset();
    database_test_t::TearDown();
  }
  std::string autosave_file(int32_t id) { return support + "Autosaved Messages/" + std::to_string(id) + ".eml"; }
  // Puts a file in place as an earlier run would have left it. A failed ASSERT_TRUE leaves only
  // this helper; the calling test goes on.
  void write_autosave(int32_t id, std::string const& text)
  {
    ASSERT_TRUE(path::make_dir(support + "Autosaved Messages"));
    write_file(autosave_file(id), text);
  }
  // The root of a message with every pseudo-header of the file import.
  std::shared_ptr<body_part_t> root_of(int32_t id) { return store->body_part_ptr_for_msg(id, false); }
};

TEST_F(database_drafts_test, an_autosave_comes_back_after_a_crash_with_its_settings)
{
  int32_t const id = add(draft_text);
  store->set_header(id, "#markup", "markdown");
  store->enter_edit_mode(id);
  std::shared_ptr<body_part_t> const copy = store->body_part_ptr_for_msg(id, true);
  // Set on the editable copy alone, whereas #markup was set on the stored message. The autosave
  // has to contain both.
  copy->silent_set_header("#selected-range", "{3, 0}");
  store->autosave(id);
  // autosave() finishes in a later turn of the main queue, and #autosaved shows that it has. The
  // file itself is written by the save that follows.
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return store->exists_header(id, "#autosaved"); }, 10s));
  save();

  std::string const text = read_file(autosave_file(id));
  // Everything before "From:" is the block of settings, compared whole, so order and number of
  // lines count too. This test sets no protocol; OpenPGP is what edit mode seeds.
  EXPECT_EQ(text.substr(0, text.find("From:")),
    std::string("#source: ") + inbox + "\n#selected-range: {3, 0}\n#markup: markdown\n#security-protocol: OpenPGP\n");
  EXPECT_THAT(text, HasSubstr("Subject: Draft\n"));
  EXPECT_THAT(text, HasSubstr("Dear Bernd,\n"));

  // The next start: the user imports it.
  reopen();
  scripted_alerts_t alerts({ vez::alert::first_button });
  id_set_t const imported = store->load_autosaved();
  ASSERT_EQ(imported.size(), 1u);
  ASSERT_EQ(alerts.requests.size(), 1u);
  EXPECT_EQ(alerts.requests[0].header, "Import autosaved draft?");
  EXPECT_EQ(alerts.requests[0].buttons, (std::vector<std::string>{ "Import", "Discard" }));
  // The draft was saved and is still in the store, hence the note about an older version. It is
  // absent when the stored draft is gone.
  EXPECT_EQ(alerts.requests[0].message, "From: Anna <anna@example.com>\nTo: bernd@example.org\nSubject: Draft"
    "\n\nNote that an older version of this draft already exists in your Drafts mailbox.");
  // The checks go through the id that the import returned, not through the old one.
  int32_t const draft = *imported.begin();
  EXPECT_EQ(store->get_header_string(draft, "#markup"), "markdown");
  EXPECT_EQ(store->get_header_string(draft, "#selected-range"), "{3, 0}");
  EXPECT_EQ(store->get_header_string(draft, "subject"), "Draft");
  save();
  // Importing does not delete the file at once; it goes with the save that stores the imported
  // draft.
  EXPECT_FALSE(path::exists(autosave_file(id)));
}

// The process is killed at each step of the save that writes an autosave,
// and at each step of the save that stores the draft and drops its
// autosave. After the recovery of the next start the text the user wrote
// last is there, in the autosave file or in the stored draft, whole, and
// the autosave file is either the old or the new one.
TEST_F(database_drafts_test, a_kill_at_any_step_of_a_save_keeps_the_text_written_before)
{
  int32_t const id = add(draft_text);
  save();
  store->enter_edit_mode(id);
  std::shared_ptr<body_part_t> const copy = store->body_part_ptr_for_msg(id, true);
  // The subject tells three versions apart: "Draft" is stored, "Autosaved version" is in the
  // autosave, and "Saved version" comes from the composer.
  copy->set_header("subject", "Autosaved version");
  // Kept relative to the support folder, whose content is replaced by a snapshot before each
  // check.
  std::string const relative_message = file_of(id).substr(support.size());
  std::string const relative_autosave = autosave_file(id).substr(support.size());
  std::string const snapshots = make_memory_temp_dir("ks-autosave-kills") + "/";

  std::vector<std::string> autosave_kills;
  {
    step_snapshots_t const hook(support, snapshots + "autosave-");
    store->autosave(id);
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return store->exists_header(id, "#autosaved"); }, 10s));
    save();
    // Copied before the second hook is set, because its constructor clears the list.
    autosave_kills = step_snapshots_t::taken;
  }
  std::string const autosaved = read_file(autosave_file(id));
  ASSERT_THAT(autosaved, HasSubstr("Subject: Autosaved version\n"));

  // The composer's save: the draft stored again, its autosave dropped.
  std::vector<std::string> save_kills;
  {
    step_snapshots_t const hook(support, snapshots + "save-");
    std::string const text = draft_text.substr(0, draft_text.find("Subject:")) + "Subject: Saved version\n"
      + draft_text.substr(draft_text.find("Message-ID:"));
    std::shared_ptr<body_part_t> const saved = make_message(text);
    // Makes a freshly parsed message pass for an edited version of the stored one: it has the same
    // id, every header is listed as updated and it is flagged as changed. add_message must then
    // return id itself instead of a new one.
    saved->unique_id = id;
    for(auto const& [name, value] : saved->headers)
      saved->updated_headers.insert(name);
    saved->has_changed = true;
    ASSERT_EQ(store->add_message(saved, database::update), id);
    // Comes before the save, so the new draft and the removal of its autosave belong to one
    // commit. With two commits, a kill in between could leave the new draft together with the old
    // autosave.
    store->clear_autosave(id, false);
    save();
    save_kills = step_snapshots_t::taken;
  }
  store->leave_edit_mode(id);
  // The store must be closed before the support folder is removed and replaced beneath it.
  close();
  ASSERT_FALSE(autosave_kills.empty());
  ASSERT_FALSE(save_kills.empty());

  // The next start, in the folder the markers name.
  auto restart_from = [&](std::string const& snapshot) {
    // Clears the folder first, so no file from the previous snapshot is mistaken for part of this
    // one.
    remove_tree(support);
    ASSERT_TRUE(path::copy(snapshot, support)) << snapshot;
    // Finishes or undoes the interrupted commit, as the start of the program does; only after that
    // are the files judged.
    atomic_saving::handle_markers(support);
  };
  // A missing file reads as empty text, so the comparisons below fail with the snapshot's name.
  auto content = [&](std::string const& relative) {
    return path::exists(support + relative) ? read_file(support + relative) : std::string();
  };
  // Killed before its point of no return a save leaves the old state,
  // after it the new one: both are met.
  std::set<bool> autosave_states, save_states;
  for(std::string const& snapshot : autosave_kills)
  {
    restart_from(snapshot);
    // Either there is no autosave yet or it is there in full. The stored message is the old one in
    // both cases, since this save only adds the autosave.
    autosave_states.insert(path::exists(support + relative_autosave));
    if(path::exists(support + relative_autosave))
      EXPECT_EQ(content(relative_autosave), autosaved) << snapshot;
    EXPECT_THAT(content(relative_message), HasSubstr("Subject: Draft\n")) << snapshot;
  }
  for(std::string const& snapshot : save_kills)
  {
    restart_from(snapshot);
    std::string const message = content(relative_message);
    save_states.insert(message.find("Subject: Saved version\n") != std::string::npos);
    // The two files must change together: the new draft without an autosave, or the old draft with
    // the complete autosave. Any mixture fails.
    if(message.find("Subject: Saved version\n") != std::string::npos)
    {
      EXPECT_FALSE(path::exists(support + relative_autosave)) << snapshot;
    }
    else
    {
      EXPECT_THAT(message, HasSubstr("Subject: Draft\n")) << snapshot;
      EXPECT_EQ(content(relative_autosave), autosaved) << snapshot;
    }
  }
  // Guards the loops themselves. If all the snapshots lay on one side of the commit, every check
  // above could pass without the other state ever being seen.
  EXPECT_EQ(autosave_states, (std::set<bool>{ false, true }));
  EXPECT_EQ(save_states, (std::set<bool>{ false, true }));
  remove_tree(snapshots);
}

TEST_F(database_drafts_test, only_the_autosave_pseudo_headers_are_taken_from_a_file)
{
  // A file mixing settings that are taken over (#flags, #markup) with names that must be refused.
  // #markup occurs twice, and the later line, markdown, wins.
  write_autosave(42,
    std::string("#source: ") + inbox + "\n"
    "#flags: \\Seen\n"
    "#markup: html\n"
    "##filepath: /etc/passwd\n"
    "#relay: smtp://attacker.example.net\n"
    "#uid: 77\n"
    "#security:\n"
    "#markup: markdown\n"
    "From: x@example.com\nSubject: planted\n\nbody\n");
  // Names that are no message id are left alone.
  for(char const* name : { "-5.eml", "abc.eml", "99999999999.eml", "0.eml" })
    write_file(support + "Autosaved Messages/" + name, std::string("#source: ") + inbox + "\nSubject: x\n\n");
  scripted_alerts_t alerts({ vez::alert::first_button });
  id_set_t const imported = store->load_autosaved();
  // Only 42.eml counts among the five files. -5 and 0 are not positive, abc is no number, and
  // 99999999999 is beyond the int32_t limit of 2147483647. They do not raise an alert either.
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(alerts.requests.size(), 1u);
  int32_t const id = *imported.begin();
  EXPECT_EQ(store->get_header_string(id, "#markup"), "markdown");
  EXPECT_EQ(store->get_header_string(id, "#flags"), "\\Seen");
  EXPECT_EQ(store->get_header_string(id, "subject"), "planted");
  // The refused names are looked up twice, in the stored fields and in the message tree, as a
  // value could enter through either.
  std::shared_ptr<body_part_t> const root = root_of(id);
  for(char const* field : { "##filepath", "#relay", "#uid", "#security" })
  {
    EXPECT_TRUE(is_no_header_value(store->get_header_string(id, field))) << field;
    EXPECT_TRUE(is_no_header_value(root->get_header(field, no_header_value))) << field;
  }
  EXPECT_TRUE(is_no_header_value(root->get_header("##filepath", no_header_value)));
}

TEST_F(database_drafts_test, each_answer_to_the_import_question)
{
  std::string const draft = std::string("#source: ") + inbox + "\nFrom: a@example.com\nSubject: s\n\nx\n";
  // One row per way to answer: the number of files, the scripted answers, then the expected alerts
  // and imports, and whether the files remain. "cancelled" has two files and one answer, which the
  // script repeats, so it expects two alerts; "import all at the first" settles three files with
  // one.
  struct case_t {
    char const* what;
    size_t files;
    std::vector<int> answers;
    size_t alerts;
    size_t imported;
    bool files_stay;
  } const cases[] = {
    { "import", 1, { vez::alert::first_button }, 1, 1, false },
    { "discard", 1, { vez::alert::second_button }, 1, 0, false },
    { "dismissed", 1, { 0 }, 1, 0, true },
    { "cancelled", 2, { -1 }, 2, 0, true },
    { "import all at the first", 3, { vez::alert::third_button }, 1, 3, false },
  };
  for(auto const& c : cases)
  {
    for(size_t i = 0; i != c.files; ++i)
      write_autosave(static_cast<int32_t>(100 + i), draft);
    scripted_alerts_t alerts(c.answers);
    id_set_t const imported = store->load_autosaved();
    // Files of imported or discarded drafts are dropped by the save, so looking for them earlier
    // would tell nothing.
    save();
    EXPECT_EQ(alerts.requests.size(), c.alerts) << c.what;
    EXPECT_EQ(imported.size(), c.imported) << c.what;
    // The third button, which answers for all files, is offered only when there are at least two.
    EXPECT_EQ(alerts.requests.front().buttons.size(), c.files >= 2 ? 3u : 2u) << c.what;
    for(size_t i = 0; i != c.files; ++i)
      EXPECT_EQ(path::exists(autosave_file(static_cast<int32_t>(100 + i))), c.files_stay) << c.what << " " << i;
    // The next row must find its own files only, even after a row that leaves them in place.
    remove_tree(support + "Autosaved Messages");
  }

  // Without a user nothing is decided either.
  write_autosave(7, draft);
  // The scripted service ended with the last turn of the loop, so the previous one is active again
  // and nobody answers.
  EXPECT_TRUE(store->load_autosaved().empty());
  save();
  EXPECT_TRUE(path::exists(autosave_file(7)));
  remove_tree(support + "Autosaved Messages");

  // A file that names no mailbox cannot be imported and is kept.
  write_autosave(8, "From: a@example.com\nSubject: s\n\nx\n");
  // The answer would be to import, yet the file has no #source line. It stays on disk and a
  // message on stderr gives the reason.
  scripted_alerts_t alerts({ vez::alert::first_button });
  stderr_capture_t capture;
  EXPECT_TRUE(store->load_autosaved().empty());
  save();
  EXPECT_TRUE(path::exists(autosave_file(8)));
  EXPECT_THAT(capture.text(), HasSubstr("names no mailbox"));
}

TEST_F(database_drafts_test, clearing_an_autosave)
{
  int32_t const id = add(draft_text);
  save();
  // There is no autosave to clear, and the call must not register a change that would cause a
  // needless write.
  store->clear_autosave(id, false);
  EXPECT_FALSE(collector->has_changes());

  write_autosave(id, "#markup: html\nSubject: x\n\n");
  // This file was written by hand, so the message has no #autosaved value. With true the file is
  // dropped all the same.
  store->clear_autosave(id, true);
  save();
  EXPECT_FALSE(path::exists(autosave_file(id)));

  // With a path and false the text is on disk as soon as #autosaved appears, without a save() in
  // between. The message is not in edit mode here, so its stored form is written.
  store->autosave(id, "Autosaved Messages/direct.eml", false);
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return store->exists_header(id, "#autosaved"); }, 10s));
  EXPECT_THAT(read_file(support + "Autosaved Messages/direct.eml"), HasSubstr("Subject: Draft"));
  store->clear_autosave(id, false);
  EXPECT_FALSE(store->exists_header(id, "#autosaved"));
}

TEST_F(database_drafts_test, edit_mode_hands_out_a_seeded_copy_and_keeps_the_stored_tree)
{
  int32_t const id = add(three_part_message);
  save();
  store->set_header(id, "#security-protocol", "OpenPGP");
  store->set_header(id, "#security", "sign");
  store->set_header(id, "#signature-uuid", "U-1");
  // The stored protocol is OpenPGP, but S/MIME is the one switched on here, so the copy is seeded
  // with S/MIME. The other two settings are carried over unchanged.
  vez::defaults::set("KsSMIMEEnabled", true);

  store->enter_edit_mode(id);
  EXPECT_TRUE(store->is_in_edit_mode(id));
  std::shared_ptr<body_part_t> const copy = store->body_part_ptr_for_msg(id, true);
  std::shared_ptr<body_part_t> const stored = store->body_part_ptr_for_msg(id, false);
  // Two separate trees: edits to the copy must not show in the stored message.
  ASSERT_NE(copy, stored);
  EXPECT_TRUE(copy->edit_mode);
  EXPECT_TRUE(copy->show_encoded_size);
  EXPECT_EQ(copy->get_header("#security-protocol", ""), "S/MIME");
  EXPECT_EQ(copy->get_header("#security", ""), "sign");
  EXPECT_EQ(copy->get_header("#signature-uuid", ""), "U-1");
  EXPECT_EQ(copy->get_header("#markup", no_header_value), copy->markup());
  EXPECT_TRUE(copy->image_blocking_predicate);

  // A part of the copy is found by its id, and its message with it.
  int32_t message = 0;
  body_part_t* const pdf = store->body_part_for_draft_part_id(id + 2, &message);
  ASSERT_NE(pdf, nullptr);
  EXPECT_EQ(message, id);
  EXPECT_EQ(store->root_msg_id_for_draft_part_id(id + 2), id);
  // A marker value: when no draft has the part, the function returns null and leaves the output
  // argument as it was. The lookup of the root id reports the same case with -1.
  int32_t untouched = 12345;
  EXPECT_EQ(store->body_part_for_draft_part_id(999, &untouched), nullptr);
  EXPECT_EQ(untouched, 12345);
  EXPECT_EQ(store->root_msg_id_for_draft_part_id(999), -1);

  // The stored tree goes from the cache; the copy still reads its bytes.
  store->expunge_body_part_for_msg(id);
  pdf->decode_body();
  EXPECT_EQ(std::string(pdf->decoded_body.begin(), pdf->decoded_body.end()), "%PDF-1.4\n");

  // The death test runs its statement in a child process. The store of this process is untouched
  // and still in edit mode for the regular leave_edit_mode below.
  EXPECT_DEATH(store->enter_edit_mode(id), HasSubstr("Fatal: Unexpectedly already in edit mode"));
  store->leave_edit_mode(id);
  EXPECT_FALSE(store->is_in_edit_mode(id));
  // Outside edit mode there is no copy, and asking for the editable tree gives the stored one.
  EXPECT_EQ(store->body_part_ptr_for_msg(id, true), store->body_part_ptr_for_msg(id, false));
  EXPECT_DEATH(store->leave_edit_mode(id), HasSubstr("Fatal: Unexpectedly not in edit mode"));
}

// The draft is removed while the user edits it (another client deleted it
// on the server and the synchronisation followed). The text written since
// is autosaved all the same and offered at the next start; closing the
// composer leaves edit mode without ending the program.
TEST_F(database_drafts_test, a_draft_removed_while_it_is_edited_keeps_its_autosave_for_the_next_start)
{
  int32_t const id = add(draft_text);
  save();
  store->enter_edit_mode(id);
  std::shared_ptr<body_part_t> const copy = store->body_part_ptr_for_msg(id, true);
  copy->set_header("subject", "Written while it went");
  store->delete_messages_with_delay(id_set_t({ id }));
  // Waits for the actual removal, not just the mark: the id must be gone from msgs and from
  // deleted_msgs.
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until(
    [&] { return !store->is_part_of_msgs(id) && !store->deleted_msgs->contains(id); }, 10s));
  save();

  stderr_capture_t capture;
  store->autosave(id);
  // #autosaved cannot be awaited as in the other tests, because a removed message gets no such
  // value. The change registered for the next save serves as the sign instead.
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return collector->has_changes(); }, 10s));
  save();
  ASSERT_TRUE(path::exists(autosave_file(id)));
  EXPECT_THAT(read_file(autosave_file(id)), HasSubstr("Subject: Written while it went\n"));
  // The composer closes: it drops the autosave of a draft it saved, which
  // this one was not.
  store->clear_autosave(id, false);
  store->leave_edit_mode(id);
  EXPECT_FALSE(store->is_in_edit_mode(id));
  save();
  // Autosaving and closing must not store a value under the id of the removed draft.
  EXPECT_THAT(capture.text(), Not(HasSubstr("A value is stored for the removed body part")));
  EXPECT_TRUE(is_no_header_value(store->get_header_string(id, "#autosaved")));

  reopen();
  scripted_alerts_t alerts({ vez::alert::first_button });
  id_set_t const imported = store->load_autosaved();
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(store->get_header_string(*imported.begin(), "subject"), "Written while it went");
  ASSERT_EQ(alerts.requests.size(), 1u);
  // The draft is no longer stored, so the question must not speak of an older version.
  EXPECT_THAT(alerts.requests[0].message, Not(HasSubstr("older version")));
}

TEST_F(database_drafts_test, the_seeded_security_settings_follow_the_enabled_protocols)
{
  // The rows show the rule: a stored protocol is kept while it is enabled, otherwise the enabled
  // one takes its place. With none stored and both enabled, S/MIME is seeded. With neither
  // enabled, the copy says OpenPGP and the "encrypt" setting is not carried over.
  struct case_t {
    char const* stored_protocol;
    bool openpgp;
    bool smime;
    char const* seeded_protocol;
    bool security_seeded;
  } const cases[] = {
    { "OpenPGP", false, true, "S/MIME", true },
    { "OpenPGP", true, false, "OpenPGP", true },
    { "S/MIME", true, false, "OpenPGP", true },
    { "S/MIME", false, false, "OpenPGP", false },
    { nullptr, true, true, "S/MIME", true },
  };
  for(auto const& c : cases)
  {
    // Each row gets a message of its own, so no header stored for an earlier row has an influence.
    int32_t const id = add(draft_text);
    if(c.stored_protocol)
      store->set_header(id, "#security-protocol", c.stored_protocol);
    store->set_header(id, "#security", "encrypt");
    // Both switches are set before enter_edit_mode, which is where the copy is seeded.
    vez::defaults::set("KsOpenPGPEnabled", c.openpgp);
    vez::defaults::set("KsSMIMEEnabled", c.smime);
    store->enter_edit_mode(id);
    std::shared_ptr<body_part_t> const copy = store->body_part_ptr_for_msg(id, true);
    EXPECT_EQ(copy->get_header("#security-protocol", ""), c.seeded_protocol) << id;
    // Compares two truth values: whether the copy took over "encrypt", and whether the row expects
    // it to.
    EXPECT_EQ(copy->get_header("#security", "") == "encrypt", c.security_seeded) << id;
    store->leave_edit_mode(id);
  }
}

} // namespace
} // namespace ks::test
