// Bundle commands run on the selection of a messages window as real /bin/sh
// children that answer JSON: what their answers may do (moves of the
// messages they name, files deleted, result actions nested, pages shown,
// searches) and what hostile answers cannot; raw files for editing; key
// equivalents split by conditions; commands that do not exist.
#include "window_fixture.h"

#include "../control_names.h"

#include <viewers/message_bundle_commands.h>
#include <viewers/message_selection_controller.h>

#include <model/bundle_commands.h>
#include <model/message_actions.h>

#include <toolkit/find_pasteboard.h>

#include <foundation/notification_center.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <test_support/bundle_items.h>
#include <test_support/stderr_capture.h>

#include <QtCore/QUrlQuery>
#include <QtWidgets/QMenu>
#include <QtWidgets/QTextEdit>

#include <gmock/gmock.h>

#include <sys/stat.h>

namespace ks::test {
namespace {

using testing::HasSubstr;

struct recorded_page_t {
  QUrl page;
  QUrl folder;
  QString scheme;
};

class recording_html_windows_t final : public KsBundleHTMLWindows {
public:
  void show(QUrl const& page, QUrl const& folder, QString const& scheme) override { shown.push_back({ page, folder, scheme }); }
  std::vector<recorded_page_t> shown;
};

std::string const bundle_test_uuid = "4E0B9C1A-7D3F-4A55-9E21-6C0F1B2A3D01";
std::string const bundle_test_second_uuid = "4E0B9C1A-7D3F-4A55-9E21-6C0F1B2A3D02";

// A command item that runs the sh body and answers with its output.
installed_items_t::entry_t sh_command(std::string const& uuid, std::string const& body, plist::dictionary_t extra = {})
{
  plist::dictionary_t plist{ { "uuid", uuid }, { "name", "Test command" }, { "output", "actions" },
    { "executionMode", "multipleMessages" }, { "command", "#!/bin/sh\n" + body } };
  for(auto& [key, value] : extra)
    plist[key] = value;
  return { uuid, bundles::kItemTypeCommand, plist };
}

std::string sh_quoted(std::string const& text)
{
  std::string quoted = "'";
  for(char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// An answer printed as it stands.
std::string answering(std::string const& json) { return "printf '%s' " + sh_quoted(json) + "\n"; }

class BundleCommands : public window_test_t {
protected:
  void SetUp() override
  {
    window_test_t::SetUp();
    KsBundleHTMLWindows::set_shared(&pages);
    KsBundleSearch::set_perform([this](KsMessagesWindowController&, plist::dictionary_t const& search) { searches.push_back(search); });
    _scratch = make_temp_dir("ks-bundle-commands");
  }
  void TearDown() override
  {
    KsBundleHTMLWindows::set_shared(nullptr);
    KsBundleSearch::set_perform(nullptr);
    vez::defaults::remove("KsCommandsIncludeCollapsedMessages");
    remove_tree(_scratch);
    window_test_t::TearDown();
  }

  KsMessageSelectionViewController* selecting(KsMessagesWindowController* window, std::vector<int32_t> const& ids, QString const& filter)
  {
    return select_in_inbox(window, ids, filter);
  }
  static size_t stored_count()
  {
    static KsQuery::Ref const all = KsQuery::queryWithNameAndQueryString(QStringLiteral("bundleTestAll"), QStringLiteral("$Msgs"));
    return all->bodyPartIDs().size();
  }
  std::string scratch_file(std::string const& name, std::string const& content = "keep")
  {
    std::string const file = _scratch + "/" + name;
    std::ofstream(file) << content;
    return file;
  }

  recording_html_windows_t pages;
  std::vector<plist::dictionary_t> searches;

private:
  std::string _scratch;
};

// The answers of commands, hostile ones among them: "ids" narrow an entry to
// the stored messages they name (never widen it to missing ones), files an
// answer lists are never deleted, and result actions stop at the limit
// however deep the answer nests them.
TEST_F(BundleCommands, AnswersActOnlyOnStoredMessagesTheyNameAndWithinTheirLimits)
{
  int32_t const a = add_simple("Bundle A");
  int32_t const b = add_simple("Bundle B");
  KsMessagesWindowController* const window = open();
  KsMessageSelectionViewController* const list = selecting(window, { a, b }, "subject ~ 'Bundle'");

  std::string const outside = scratch_file("outside.txt");
  std::string const command_files = KsBundleCommands::commandFilesFolder().toStdString();
  std::filesystem::create_directories(command_files);
  std::string const inside = command_files + "/planted-by-test.txt";
  std::ofstream(inside) << "keep";
  // Beside the folder, named through it.
  std::string const sibling = path::join(path::parent(command_files), "bundle-test-sibling.txt");
  std::ofstream(sibling) << "keep";
  // Forty levels of messages that each make a message and act on it again.
  std::string const nested =
    "s='{\"type\":\"createMessage\",\"headers\":{\"subject\":\"Loop\"}}'\ni=0\n"
    "while [ $i -lt 40 ]; do s='{\"type\":\"createMessage\",\"headers\":{\"subject\":\"Loop\"},\"resultActions\":['\"$s\"']}'; i=$((i+1)); done\n"
    "printf '{\"actions\":[%s]}' \"$s\"\n";

  struct row_t {
    char const* what;
    std::string body;
    std::vector<int32_t> moved; // the ids moved to "archive", in order; empty: no move
    size_t created = 0;         // new messages made by the answer
    char const* warning = nullptr;
    std::vector<int32_t> opened; // the ids opened, in order
  };
  std::vector<row_t> const rows{
    { "a move of the messages run on", answering(R"({"actions":[{"type":"moveMessage","mailbox":"archive"}]})"), { a, b } },
    { "ids narrow to the stored positive ones",
      answering(R"({"actions":[{"type":"moveMessage","mailbox":"archive","ids":[)" + std::to_string(b) +
                R"(,0,-3,999999,"1",4294967296,-4294967295]}]})"), { b } },
    { "ids of missing messages only move nothing", answering(R"({"actions":[{"type":"moveMessage","mailbox":"archive","ids":[999999,-1]}]})"), {} },
    { "only stored messages are opened",
      answering(R"({"actions":[{"type":"openMessage","ids":[999999,)" + std::to_string(b) + "," + std::to_string(b) + R"(]}]})"), {}, 0,
      nullptr, { b } },
    { "ids that are no array are ignored", answering(R"({"actions":[{"type":"moveMessage","mailbox":"archive","ids":"all"}]})"), { a, b } },
    { "disabled and typeless entries are skipped",
      answering(R"({"actions":[{"type":"moveMessage","mailbox":"archive","disabled":true},{"mailbox":"archive"},"moveMessage"]})"), {} },
    { "files an answer lists stay where they are",
      answering(R"({"actions":[],"filesToBeDeleted":[")" + outside + R"(",")" + inside + R"(",")" + command_files + "/../" +
                path::name(sibling) + R"("]})"), {} },
    // Each of the two messages starts a chain of one message per level.
    { "endless result actions stop at the limit", nested, {}, 2 * (size_t(KsMessageBundleCommands::max_result_action_depth) + 1),
      "Not applying result actions nested 9 deep" },
  };
  for(row_t const& row : rows) {
    SCOPED_TRACE(row.what);
    installed_items_t const items({ sh_command(bundle_test_uuid, "cat >/dev/null\n" + row.body) });
    delegate.moves.clear();
    delegate.opened.clear();
    size_t const before = stored_count();
    stderr_capture_t const capture;
    list->perform_bundle_item_with_uuid(QString::fromStdString(bundle_test_uuid));
    pump_both([&] { return stored_count() >= before + row.created && row.created > 0; }, std::chrono::seconds(row.created ? 10 : 0));
    settle();
    if(row.moved.empty()) {
      EXPECT_TRUE(delegate.moves.empty());
    } else {
      ASSERT_EQ(delegate.moves.size(), 1u);
      EXPECT_EQ(delegate.moves[0].ids, row.moved);
      EXPECT_EQ(delegate.moves[0].destination.toStdString(), "archive");
    }
    EXPECT_EQ(stored_count(), before + row.created);
    EXPECT_EQ(delegate.opened, row.opened);
    if(row.warning)
      EXPECT_THAT(capture.text(), HasSubstr(row.warning));
    // Moves went to the window's undo; put the messages back for the next row.
    while(window->undo_manager().can_undo())
      window->undo_manager().undo();
    settle();
  }
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(inside)) << "an answer cannot add files of its own to delete";
  EXPECT_TRUE(std::filesystem::exists(sibling));
  std::filesystem::remove(inside);
  std::filesystem::remove(sibling);
}

// "showAsHTML" shows the file the answer names, wherever it lies (bundles
// are the user's own code), with parameters inside the command's
// temporary folder turned into its private scheme; without a command
// there is nothing to show it with.
TEST_F(BundleCommands, ShowAsHTMLOpensTheNamedPageWithParametersInTheCommandsScheme)
{
  int32_t const a = add_simple("Page A");
  KsMessagesWindowController* const window = open();
  KsMessageSelectionViewController* const list = selecting(window, { a }, "subject = 'Page A'");
  installed_items_t const placeholder({ sh_command(bundle_test_uuid, "true\n") });
  KsBundleCommands::Item const item = KsBundleCommands::lookup(QString::fromStdString(bundle_test_uuid));
  std::string const base = KsBundleCommands::itemTemporaryFolder(item).toStdString();
  ASSERT_FALSE(base.empty());
  EXPECT_TRUE(base.starts_with(path::temp())) << base;
  std::string const page = "/usr/share/doc/somewhere else/page.html";
  std::string const answer = R"({"actions":[{"type":"showAsHTML","filePath":")" + page + R"(","parameters":{"image":")" + base +
                             R"(out/page.png","climbs":")" + base + R"(a/../b.png","other":"/var/tmp/x.png","word":"plain"}}]})";
  installed_items_t const items({ sh_command(bundle_test_uuid, answering(answer)) });
  list->perform_bundle_item_with_uuid(QString::fromStdString(bundle_test_uuid));
  ASSERT_EQ(pages.shown.size(), 1u);
  QString const scheme = QStringLiteral("com.zorvath.kestrion.") + QString::fromStdString(bundle_test_uuid);
  EXPECT_EQ(pages.shown[0].scheme, scheme);
  EXPECT_EQ(pages.shown[0].page.scheme(), QStringLiteral("file"));
  EXPECT_EQ(pages.shown[0].page.path().toStdString(), page);
  QUrlQuery const query(pages.shown[0].page);
  EXPECT_EQ(query.queryItemValue(QStringLiteral("image"), QUrl::FullyDecoded), scheme + QStringLiteral(":out/page.png"));
  EXPECT_EQ(query.queryItemValue(QStringLiteral("climbs"), QUrl::FullyDecoded), scheme + QStringLiteral(":b.png"));
  EXPECT_EQ(query.queryItemValue(QStringLiteral("other"), QUrl::FullyDecoded), QStringLiteral("/var/tmp/x.png"));
  EXPECT_EQ(query.queryItemValue(QStringLiteral("word"), QUrl::FullyDecoded), QStringLiteral("plain"));
  EXPECT_TRUE(pages.shown[0].folder.isLocalFile());

  // The same entry sent without a command shows nothing.
  KsMessageBundleCommands::apply_action(*list, plist::dictionary_t{ { "type", "showAsHTML" }, { "filePath", page } });
  EXPECT_EQ(pages.shown.size(), 1u);
}

// A "saveForEditing" command finds each message's raw text in a private
// file (mode 0600, in the per-user temporary folder, never a fixed name
// under /tmp) named by "##rfc822-filepath" and KS_EDIT_FILEPATH, and the
// editor notifications bracket the run.
TEST_F(BundleCommands, SaveForEditingWritesAPrivateRawFileBeforeTheCommandRuns)
{
  std::string const text = "From: anna@example.com\nSubject: Edit me\nMessage-ID: <edit@example.com>\n\nOriginal text.\n";
  int32_t const a = add_message(text);
  KsMessagesWindowController* const window = open();
  KsMessageSelectionViewController* const list = selecting(window, { a }, "subject = 'Edit me'");
  std::string const seen = scratch_file("seen.txt", "");
  installed_items_t const items({ sh_command(bundle_test_uuid,
    "printf '%s\\n' \"$KS_EDIT_FILEPATH\" > " + sh_quoted(seen) + "\nstat -c %a \"$KS_EDIT_FILEPATH\" >> " + sh_quoted(seen) + "\n",
    { { "saveForEditing", true }, { "executionMode", "singleMessage" } }) });
  std::vector<std::string> heard;
  uint64_t const did = notification_center::add_observer("KsDidLaunchExternalEditor", [&](std::string const& name, plist::dictionary_t const&) {
    heard.push_back(name);
  });
  list->perform_bundle_item_with_uuid(QString::fromStdString(bundle_test_uuid));
  notification_center::remove_observer(did);

  std::string const file = message(a)->value(QStringLiteral("##rfc822-filepath")).toStdString();
  EXPECT_TRUE(file.starts_with(path::temp())) << file;
  EXPECT_TRUE(file.ends_with("/rfc822/" + std::to_string(a) + "/message.eml")) << file;
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Every folder from the private temporary one down is the user's alone.
  for(std::string folder = path::parent(file); folder.size() + 1 > path::temp().size(); folder = path::parent(folder)) {
    struct stat dir {};
    ASSERT_EQ(::lstat(folder.c_str(), &dir), 0) << folder;
    EXPECT_TRUE(S_ISDIR(dir.st_mode)) << folder;
    EXPECT_EQ(dir.st_mode & 077, 0u) << folder;
  }
  EXPECT_EQ(path::content(file), text);
  EXPECT_EQ(path::content(seen), file + "\n600\n");
  EXPECT_EQ(heard, std::vector<std::string>{ "KsDidLaunchExternalEditor" });

  // In a composer the composer writes the text: the run is only announced.
  message(a)->clearHeader(QStringLiteral("##rfc822-filepath"));
  ASSERT_EQ(::unlink(file.c_str()), 0);
  KsMessagesWindowController* const composer = open(standard_layout(), "composer");
  KsMessageSelectionViewController* const composing = selecting(composer, { a }, "subject = 'Edit me'");
  heard.clear();
  std::vector<uint64_t> const observers{
    notification_center::add_observer("KsWillLaunchExternalEditor", [&](std::string const& name, plist::dictionary_t const&) { heard.push_back(name); }),
    notification_center::add_observer("KsDidLaunchExternalEditor", [&](std::string const& name, plist::dictionary_t const&) { heard.push_back(name); }) };
  composing->perform_bundle_item_with_uuid(QString::fromStdString(bundle_test_uuid));
  for(uint64_t observer : observers)
    notification_center::remove_observer(observer);
  EXPECT_EQ(heard, (std::vector<std::string>{ "KsWillLaunchExternalEditor", "KsDidLaunchExternalEditor" }));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(message(a)->value(QStringLiteral("##rfc822-filepath")).isEmpty());
}

// One key bound to two commands whose conditions split the selection runs
// each on its part; when both match a message a menu asks which.
TEST_F(BundleCommands, KeyEquivalentsRunCommandsOnThePartsTheirConditionsMatch)
{
  int32_t const flagged = add_simple("Key flagged", "\\Flagged");
  int32_t const plain = add_simple("Key plain");
  KsMessagesWindowController* const window = open();
  KsMessageSelectionViewController* const list = selecting(window, { flagged, plain }, "subject ~ 'Key '");
  auto tagging = [](std::string const& uuid, std::string const& tag, std::string const& conditions) {
    return sh_command(uuid, answering(R"({"actions":[{"type":"changeFlags","enable":[")" + tag + R"("]}]})"),
      { { "keyEquivalent", "@j" }, { "conditions", conditions }, { "name", "Tag " + tag } });
  };
  {
    installed_items_t const items({ tagging(bundle_test_uuid, "$Left", "#flags.flag = '\\Flagged'"),
      tagging(bundle_test_second_uuid, "$Right", "subject = 'Key plain'") });
    EXPECT_FALSE(list->perform_key_equivalent("@k"));
    EXPECT_TRUE(list->perform_key_equivalent("@j"));
    settle();
    EXPECT_TRUE(message(flagged)->hasTag(QStringLiteral("$Left")));
    EXPECT_FALSE(message(flagged)->hasTag(QStringLiteral("$Right")));
    EXPECT_TRUE(message(plain)->hasTag(QStringLiteral("$Right")));
    EXPECT_FALSE(message(plain)->hasTag(QStringLiteral("$Left")));
  }
  {
    installed_items_t const items({ tagging(bundle_test_uuid, "$Both1", "subject ~ 'Key'"),
      tagging(bundle_test_second_uuid, "$Both2", "subject ~ 'flagged'") });
    EXPECT_TRUE(list->perform_key_equivalent("@j"));
    settle();
    QMenu* const chooser = window->window()->findChild<QMenu*>(QStringLiteral("bundleCommandChooser"));
    ASSERT_TRUE(chooser);
    ASSERT_EQ(chooser->actions().size(), 2);
    // Each command has a letter of its own to choose it by in the open menu.
    EXPECT_THAT(menu_letter_tree_faults(*chooser, "commands"), testing::IsEmpty());
    EXPECT_FALSE(message(flagged)->hasTag(QStringLiteral("$Both1")));
    QAction* second = nullptr;
    for(QAction* action : chooser->actions())
      if(action->text().contains(QStringLiteral("$Both2")))
        second = action;
    ASSERT_TRUE(second);
    second->trigger();
    settle();
    EXPECT_TRUE(message(flagged)->hasTag(QStringLiteral("$Both2")));
    EXPECT_FALSE(message(plain)->hasTag(QStringLiteral("$Both2")));
    EXPECT_FALSE(message(plain)->hasTag(QStringLiteral("$Both1")));
    chooser->close();
  }
}

// In a composer, typing in a text view is never taken over by a command's
// key; the composer's own fields may still ask.
TEST_F(BundleCommands, AComposersTextViewKeepsItsKeys)
{
  int32_t const a = add_simple("Composer key");
  KsMessagesWindowController* const composer = open(standard_layout(), "composer");
  KsMessageSelectionViewController* const list = selecting(composer, { a }, "subject = 'Composer key'");
  installed_items_t const items({ sh_command(bundle_test_uuid, "true\n", { { "keyEquivalent", "@j" } }) });
  auto* text = new QTextEdit(composer->window());
  text->show();
  composer->window()->activateWindow();
  text->setFocus();
  settle();
  ASSERT_EQ(QApplication::focusWidget(), text);
  EXPECT_FALSE(KsMessageBundleCommands::can_handle_key_equivalent(*list, QStringLiteral("@j")));
  EXPECT_TRUE(KsMessageBundleCommands::can_handle_key_equivalent_in_composer(QStringLiteral("@j")));
  text->clearFocus();
  settle();
  EXPECT_TRUE(KsMessageBundleCommands::can_handle_key_equivalent(*list, QStringLiteral("@j")));
  EXPECT_FALSE(KsMessageBundleCommands::can_handle_key_equivalent(*list, QStringLiteral("@k")));
}

// "search" hands a checked filter to the window's search; the find
// pasteboard takes only a text that is there; a missing or broken filter
// searches nothing.
TEST_F(BundleCommands, SearchActionsReachTheWindowsSearchOnlyWithAFilterThatCompiles)
{
  int32_t const a = add_simple("Search A");
  KsMessagesWindowController* const window = open();
  KsMessageSelectionViewController* const list = selecting(window, { a }, "subject = 'Search A'");
  auto& find = vez::toolkit::pasteboard_t::shared(vez::toolkit::pasteboard_t::kind_t::find);
  find.set_find_text_quietly(QStringLiteral("before"));

  KsMessageBundleCommands::apply_action(*list, { { "type", "search" }, { "filter", "subject ~ 'Plans'" }, { "findpasteboard", "" } });
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0], (plist::dictionary_t{ { "filter", "subject ~ 'Plans'" }, { "type", "searchField" }, { "titleSymbol", "magnifyingglass" } }));
  EXPECT_EQ(find.text(), QStringLiteral("before"));

  KsMessageBundleCommands::apply_action(*list, { { "type", "search" }, { "filter", "from ~ 'ada'" }, { "title", "Ada" }, { "findpasteboard", "ada" } });
  ASSERT_EQ(searches.size(), 2u);
  std::string title;
  EXPECT_TRUE(plist::get_key_path(searches[1], "title", title));
  EXPECT_EQ(title, "Ada");
  EXPECT_EQ(find.text(), QStringLiteral("ada"));

  stderr_capture_t const capture;
  KsMessageBundleCommands::apply_action(*list, { { "type", "search" } });
  KsMessageBundleCommands::apply_action(*list, { { "type", "search" }, { "filter", "subject like ((" } });
  EXPECT_EQ(searches.size(), 2u);
  EXPECT_THAT(capture.text(), HasSubstr("Warning: Missing filter in search action"));
  EXPECT_THAT(capture.text(), HasSubstr("Warning: Invalid filter in search action"));
}

// A command from a menu runs on the hidden children of a collapsed thread
// too, unless the user default says otherwise.
TEST_F(BundleCommands, CommandsIncludeTheHiddenChildrenOfCollapsedThreadsByDefault)
{
  int32_t const root = add_simple("Collapsed");
  int32_t const reply = add_simple("Collapsed-reply");
  plist::dictionary_t const layout{ { "viewerType", "KsSplitView" }, { "children", plist::array_t{
    viewer("KsFakeOutline", "mailboxSelection"), viewer("KsUnexpandingList", "mainOutline", { "mailboxSelection" }) } } };
  KsMessagesWindowController* const window = open(layout);
  KsMessageSelectionViewController* const list = selecting(window, { root }, "subject ~ 'Collapsed'");
  KsViewerQueries::setSetIDs(*list->additional_selection_set_query(), { reply });
  settle();
  installed_items_t const items({ sh_command(bundle_test_uuid, answering(R"({"actions":[{"type":"moveMessage","mailbox":"archive"}]})")) });
  for(bool const include : { true, false }) {
    SCOPED_TRACE(include);
    vez::defaults::set("KsCommandsIncludeCollapsedMessages", include);
    delegate.moves.clear();
    list->perform_bundle_item_with_uuid(QString::fromStdString(bundle_test_uuid));
    ASSERT_EQ(delegate.moves.size(), 1u);
    std::vector<int32_t> const expected = include ? std::vector<int32_t>{ root, reply } : std::vector<int32_t>{ root };
    EXPECT_EQ(delegate.moves[0].ids, expected);
    window->undo_manager().undo();
    settle();
  }
  KsViewerQueries::setSetIDs(*list->additional_selection_set_query(), {});
}

// Without a replacement a search of an answer goes to the window's own
// search, through its path bar.
TEST_F(BundleCommands, SearchActionsGoToTheWindowsPathBar)
{
  int32_t const a = add_simple("Path search");
  plist::dictionary_t const layout{ { "viewerType", "KsSplitView" }, { "children", plist::array_t{
    viewer("KsFakeOutline", "mailboxSelection"), viewer("KsFakeSearchPath", "pathControl"),
    viewer("KsMessageSummaryView", "mainOutline", { "mailboxSelection" }) } } };
  KsMessagesWindowController* const window = open(layout);
  KsMessageSelectionViewController* const list = selecting(window, { a }, "subject = 'Path search'");
  auto* const path = dynamic_cast<fake_search_path_t*>(window->view_controller_for_identifier("pathControl"));
  ASSERT_TRUE(path);
  KsBundleSearch::set_perform(nullptr);
  KsMessageBundleCommands::apply_action(*list, { { "type", "search" }, { "filter", "subject ~ 'Path'" }, { "title", "Path" } });
  settle();
  ASSERT_EQ(path->filters, QStringList{ QStringLiteral("subject ~ 'Path'") });
  EXPECT_EQ(vez::toolkit::dict::string_for_key(path->added.back().first, "title"), QStringLiteral("Path"));
}

// A UUID of no item, and one of an item that is no command, end with a
// sheet and run nothing.
TEST_F(BundleCommands, UnknownOrWrongItemsEndWithASheet)
{
  int32_t const a = add_simple("Sheet A");
  KsMessagesWindowController* const window = open();
  KsMessageSelectionViewController* const list = selecting(window, { a }, "subject = 'Sheet A'");
  std::string const ran = scratch_file("ran.txt", "");
  installed_items_t const items({ { bundle_test_uuid, bundles::kItemTypeTheme, { { "uuid", bundle_test_uuid }, { "name", "Theme" } } } });
  struct row_t {
    std::string uuid;
    char const* header;
  };
  for(row_t const& row : std::vector<row_t>{ { "not a uuid", "Failed to find bundle command" },
         { bundle_test_second_uuid, "Failed to find bundle command" }, { bundle_test_uuid, "Wrong bundle item type" } }) {
    SCOPED_TRACE(row.uuid);
    list->perform_bundle_item_with_uuid(QString::fromStdString(row.uuid));
    settle();
    QMessageBox* const box = sheet_of(window->window());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text().toStdString(), row.header);
    EXPECT_THAT(box->informativeText().toStdString(), HasSubstr(row.uuid));
    answer(box, QStringLiteral("OK"));
  }
  EXPECT_TRUE(delegate.moves.empty());
}

} // namespace
} // namespace ks::test
