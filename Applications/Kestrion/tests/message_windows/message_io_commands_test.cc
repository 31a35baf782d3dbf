// The commands on messages as files in a messages window, through the hook
// table: what each hook is handed for a selection (the window, the ids in
// the order the command promises), the Option variants of the toolbar's
// items, the print command falling to the selection when no viewer prints,
// dropped files handed to the import hook, and every command disabled, and
// harmless, while its hook is empty.
#include "window_fixture.h"

#include <viewers/message_io_hooks.h>
#include <viewers/message_selection_controller.h>

#include <platform/input_event.h>

#include <QtGui/QAction>

namespace ks::test {
namespace {

using parts_t = KsMessageIOHooks::parts_t;

std::vector<int32_t> values(parts_t const& parts)
{
  std::vector<int32_t> result;
  for(ks::model::part_id_t const part : parts)
    result.push_back(part.value);
  return result;
}

// Hooks that record each call: the hook's name, the window and the ids.
struct recorded_call_t {
  std::string hook;
  QWidget* window = nullptr;
  std::vector<int32_t> ids;
};

class MessageIOCommands : public window_test_t {
protected:
  void SetUp() override
  {
    window_test_t::SetUp();
    KsMessageIOHooks::install({});
  }
  void TearDown() override
  {
    KsMessageIOHooks::install({});
    vez::set_current_event_provider(nullptr);
    window_test_t::TearDown();
  }

  void install_recording_hooks()
  {
    KsMessageIOHooks hooks;
    hooks.export_data = [this](QWidget* w, parts_t const& p) { calls.push_back({ "export", w, values(p) }); };
    hooks.export_data_again = [this](QWidget* w, parts_t const& p) { calls.push_back({ "export again", w, values(p) }); };
    hooks.copy_data = [this](QWidget* w, parts_t const& p) { calls.push_back({ "copy", w, values(p) }); };
    hooks.copy_data_to_pasteboard = [this](parts_t const& p) { calls.push_back({ "copy again", nullptr, values(p) }); };
    hooks.print_messages = [this](QWidget* w, parts_t const& p) { calls.push_back({ "print", w, values(p) }); };
    hooks.import_messages = [this](QWidget* w) { calls.push_back({ "import", w, {} }); };
    hooks.import_files = [this](QStringList const& paths, QString const& url, QString const& name) {
      imported.push_back({ paths, url, name });
      return true;
    };
    KsMessageIOHooks::install(std::move(hooks));
  }

  static void hold_option(bool held)
  {
    if(!held) {
      vez::set_current_event_provider(nullptr);
      return;
    }
    vez::set_current_event_provider([] {
      return std::optional<vez::input_event_t>(vez::input_event_t{ vez::input_event_t::kind_t::mouse, vez::option_key_mask });
    });
  }

  // Whether the window's router would enable a menu item of the command.
  static bool enabled(KsMessagesWindowController* window, std::string const& command)
  {
    QAction action;
    action.setData(QString::fromStdString(command));
    return window->validate(&action);
  }

  std::vector<recorded_call_t> calls;
  struct import_t {
    QStringList paths;
    QString url, name;
  };
  std::vector<import_t> imported;
};

std::vector<std::string> const selection_commands{ "exportData:", "exportDataAgain:", "toolbarExportData:", "copyData:",
  "toolbarCopyData:", "secondaryPrintDocument:", "printDocument:" };

TEST_F(MessageIOCommands, EachCommandHandsItsHookTheSelectionAndTheWindow)
{
  int32_t const first = add_message("From: a@example.org\nSubject: io pair\nMessage-ID: <io1@example.org>\n\nOne.\n");
  int32_t const second = add_message("From: b@example.org\nSubject: io pair\nMessage-ID: <io2@example.org>\n\nTwo.\n");
  add_message("From: c@example.org\nSubject: io pair\nMessage-ID: <io3@example.org>\n\nThree.\n");
  install_recording_hooks();
  KsMessagesWindowController* const window = open();
  // Selected in the opposite order of their ids: the folder commands take
  // the selected ids in ascending order, printing takes the list's order.
  KsMessageSelectionViewController* const list = select_in_inbox(window, { second, first }, QStringLiteral("subject = 'io pair'"));
  std::vector<int32_t> const ordered = make_vector(list->ordered_selected_body_parts_including_unexpanded_children());
  ASSERT_EQ(ordered.size(), 2u);

  struct case_t {
    std::string command;
    bool option;
    std::string hook;
    bool with_window;
    std::vector<int32_t> ids;
  };
  std::vector<case_t> const cases{
    { "exportData:", false, "export", true, { first, second } },
    { "exportDataAgain:", false, "export again", true, { first, second } },
    { "toolbarExportData:", false, "export", true, { first, second } },
    { "toolbarExportData:", true, "export again", true, { first, second } },
    { "copyData:", false, "copy", true, { first, second } },
    { "copyDataAgain:", false, "copy again", false, { first, second } },
    { "toolbarCopyData:", false, "copy", true, { first, second } },
    { "toolbarCopyData:", true, "copy again", false, { first, second } },
    // No viewer prints, so the window's print falls to the selection's.
    { "printDocument:", false, "print", true, ordered },
    { "secondaryPrintDocument:", false, "print", true, ordered },
    { "importMessages:", false, "import", true, {} },
  };
  for(case_t const& c : cases) {
    SCOPED_TRACE(c.command + (c.option ? " with Option" : ""));
    calls.clear();
    hold_option(c.option);
    EXPECT_TRUE(enabled(window, c.command));
    EXPECT_TRUE(window->perform(c.command));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls.front().hook, c.hook);
    EXPECT_EQ(calls.front().window, c.with_window ? static_cast<QWidget*>(window->window()) : nullptr);
    EXPECT_EQ(calls.front().ids, c.ids);
  }
  hold_option(false);

  // Without a selection the commands on it are disabled and call nothing;
  // the import and copying again with the remembered choices need none.
  list->set_selected_body_parts({});
  settle();
  calls.clear();
  for(std::string const& command : selection_commands) {
    EXPECT_FALSE(enabled(window, command)) << command;
    EXPECT_FALSE(window->perform(command)) << command;
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(enabled(window, "importMessages:"));
  EXPECT_TRUE(enabled(window, "copyDataAgain:"));
}

// A collapsed thread is one row, and the title counts its hidden replies as
// selected: the files written for it hold them too, as printing does.
TEST_F(MessageIOCommands, TheFileCommandsTakeTheHiddenRepliesOfACollapsedThread)
{
  int32_t const root = add_message("From: a@example.org\nSubject: io thread\nMessage-ID: <iot1@example.org>\n\nRoot.\n");
  int32_t const reply = add_message("From: b@example.org\nSubject: io thread\nMessage-ID: <iot2@example.org>\n\nReply.\n");
  install_recording_hooks();
  plist::dictionary_t const layout{ { "viewerType", "KsSplitView" }, { "children", plist::array_t{
    viewer("KsFakeOutline", "mailboxSelection"), viewer("KsUnexpandingList", "mainOutline", { "mailboxSelection" }) } } };
  KsMessagesWindowController* const window = open(layout);
  KsMessageSelectionViewController* const list = select_in_inbox(window, { root }, QStringLiteral("subject = 'io thread'"));
  KsViewerQueries::setSetIDs(*list->additional_selection_set_query(), { reply });
  settle();
  for(auto const& [command, hook] : std::vector<std::pair<std::string, std::string>>{
        { "exportData:", "export" }, { "exportDataAgain:", "export again" }, { "copyData:", "copy" }, { "copyDataAgain:", "copy again" } }) {
    SCOPED_TRACE(command);
    calls.clear();
    EXPECT_TRUE(window->perform(command));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls.front().hook, hook);
    EXPECT_EQ(calls.front().ids, (std::vector<int32_t>{ root, reply }));
  }
  KsViewerQueries::setSetIDs(*list->additional_selection_set_query(), {});
}

TEST_F(MessageIOCommands, EmptyHooksDisableEveryCommand)
{
  int32_t const one = add_message("From: a@example.org\nSubject: io lone\nMessage-ID: <io-lone@example.org>\n\nLone.\n");
  KsMessagesWindowController* const window = open();
  select_in_inbox(window, { one }, QStringLiteral("subject = 'io lone'"));
  std::vector<std::string> all = selection_commands;
  all.insert(all.end(), { "copyDataAgain:", "importMessages:" });
  for(std::string const& command : all) {
    EXPECT_FALSE(enabled(window, command)) << command;
    EXPECT_FALSE(window->perform(command)) << command;
  }
  hold_option(true);
  EXPECT_FALSE(window->perform("toolbarExportData:"));
  EXPECT_FALSE(window->perform("toolbarCopyData:"));

  // One hook filled enables its own commands only.
  KsMessageIOHooks hooks;
  hooks.export_data_again = [this](QWidget* w, parts_t const& p) { calls.push_back({ "export again", w, values(p) }); };
  KsMessageIOHooks::install(std::move(hooks));
  EXPECT_TRUE(enabled(window, "exportDataAgain:"));
  EXPECT_FALSE(enabled(window, "exportData:"));
  // The toolbar's item offers both forms, so it needs both hooks.
  EXPECT_FALSE(enabled(window, "toolbarExportData:"));
  EXPECT_FALSE(enabled(window, "printDocument:"));
  EXPECT_TRUE(window->perform("exportDataAgain:"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls.front().ids, std::vector<int32_t>{ one });
}

TEST_F(MessageIOCommands, DroppedFilesGoToTheImportHook)
{
  KsMailboxRef const inbox = KsMailbox::mailboxWithName(QStringLiteral("Drop box"));
  inbox->setUUID(QStringLiteral("DROP-BOX-UUID"));
  KsApplicationDelegate plain;
  QStringList const paths{ QStringLiteral("/tmp/one.eml"), QStringLiteral("/tmp/two.mbox") };
  // No hook: nothing imported, the drop refused.
  EXPECT_FALSE(plain.import_files(paths, inbox));
  install_recording_hooks();
  EXPECT_TRUE(plain.import_files(paths, inbox));
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported.front().paths, paths);
  EXPECT_EQ(imported.front().url, inbox->URL());
  EXPECT_EQ(imported.front().name, inbox->fullName());
  // Nothing to import, or no mailbox: the hook is not asked.
  EXPECT_FALSE(plain.import_files({}, inbox));
  EXPECT_FALSE(plain.import_files(paths, nullptr));
  EXPECT_EQ(imported.size(), 1u);
}

} // namespace
} // namespace ks::test
