// (Named to run after the other window tests of this binary, like the list
// viewer's own tests: a painted list makes the shared mailbox tree.)
// Commands sent with an argument: action lists as key bindings give them,
// carried out through a messages window's router onto the message list
// (keywords over the whole list or the selection, selecting by a filter or
// a format string, moves named by text), and the searches of a value's
// menu, chosen from a real menu, running in the window.
#include "window_fixture.h"

#include <viewers/action_sequence.h>
#include <viewers/key_bindings.h>
#include <viewers/message_list_interaction.h>
#include <viewers/message_list_view_controller.h>
#include <viewers/move_to_mailbox_chooser.h>

#include <message_list/message_list.h>
#include <toolkit/command_router.h>
#include <toolkit/menu_item.h>

#include <toolkit/application_window.h>
#include <toolkit/resources.h>

#include <controller/controller.h>
#include <model/core_facade.h>
#include <query/tags_manager.h>

#include <foundation/plist_writer.h>
#include <foundation/user_defaults.h>

#include "../grab_style.h"

#include <QtGui/QAction>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>

#include <gmock/gmock.h>

#include <map>
#include <optional>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

plist::dictionary_t arguments_layout()
{
  return { { "viewerType", "KsSplitView" }, { "children", plist::array_t{ viewer("KsFakeOutline", "mailboxSelection"),
    viewer("KsFakeSearchPath", "pathControl"),
    plist::dictionary_t{ { "viewerType", "KsSplitView" }, { "orientation", "vertical" }, { "children", plist::array_t{
      viewer("KsMessageListView", "mainOutline", { "mailboxSelection" }), message_view({ "mainOutline" }) } } } } } };
}

// A chooser that shows nothing and counts how often it was asked.
class counting_chooser_t final : public KsMoveToMailboxChooser {
public:
  void order_front(answer_t) override { ++shown; }
  int shown = 0;
};

class MessageListArguments : public window_test_t {
protected:
  void SetUp() override
  {
    window_test_t::SetUp();
    KsMoveToMailboxChooser::set_shared(&chooser);
  }
  void TearDown() override
  {
    KsMoveToMailboxChooser::set_shared(nullptr);
    window_test_t::TearDown();
  }
  int32_t add(std::string const& name, std::string const& flags = "\\Seen")
  {
    return add_message("From: anna@example.com\nSubject: " + topic + " " + name + "\nMessage-ID: <" + name +
      "@arguments.example>\nDate: Mon, 1 Jun 2026 09:1" + std::to_string(_ids.size()) + ":00 +0000\n\nHello.\n", flags);
  }
  KsMessageListViewController* open_list()
  {
    _window = open(arguments_layout());
    outline(_window)->choose({ "Inbox" }, QStringLiteral("$Msgs.filter(subject ~ '%1')").arg(QString::fromStdString(topic)));
    settle();
    return dynamic_cast<KsMessageListViewController*>(_window->view_controller_for_identifier("mainOutline"));
  }
  // The names of the messages that carry the keyword, in id order.
  std::vector<std::string> tagged(QString const& keyword) const
  {
    std::vector<std::string> names;
    for(auto const& [id, name] : _names)
      if(message(id)->hasTag(keyword))
        names.push_back(name);
    return names;
  }
  std::vector<std::string> selected(KsMessageListViewController* list) const
  {
    std::vector<std::string> names;
    for(int32_t const id : list->selected_body_part_ids())
      names.push_back(_names.count(id) ? _names.at(id) : std::to_string(id));
    return names;
  }
  void name(int32_t id, std::string const& text) { _names[id] = text; }

  std::string topic = "Arguments";
  counting_chooser_t chooser;
  KsMessagesWindowController* _window = nullptr;
  std::map<int32_t, std::string> _names;
  std::vector<int32_t> _ids;
};

TEST_F(MessageListArguments, ActionListsCarryTheirArgumentsToTheList)
{
  std::map<std::string, int32_t> ids;
  for(std::string const message_name : { "apple", "pear", "plum" }) {
    ids[message_name] = add(message_name, message_name == "pear" ? "\\Seen Work" : "\\Seen");
    _ids.push_back(ids[message_name]);
    name(ids[message_name], message_name);
  }
  KsMessageListViewController* const list = open_list();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->collected_body_part_ids().size(), 3u);

  struct case_t {
    plist::array_t actions;
    std::vector<std::string> select_before;
    std::vector<std::string> work;     // the messages tagged "Work" after
    std::vector<std::string> home;     // the messages tagged "Home" after
    std::vector<std::string> selected; // the selection after
    int undo_steps;                    // new steps of the window's undo
    char const* reported = nullptr;    // said on standard error
  };
  case_t const cases[] = {
    // Over every message of the list, whatever is selected: one step each.
    { { "mailboxSetTag:", "Work" }, { "apple" }, { "apple", "pear", "plum" }, {}, { "apple" }, 1 },
    { { "mailboxToggleTag:", "Work" }, {}, {}, {}, {}, 1 },   // all had it: cleared
    { { "mailboxSetTag:", "Home" }, {}, {}, { "apple", "pear", "plum" }, {}, 1 },
    { { "mailboxRemoveTag:", "Home" }, {}, {}, {}, {}, 1 },
    // A keyword command at the end of a list, without its keyword, is
    // dropped; the empty keyword tags nothing.
    { { "mailboxSetTag:" }, {}, {}, {}, {}, 0 },
    { { "mailboxSetTag:", "" }, {}, {}, {}, {}, 0 },
    // On the selection: "setTag:" sets, "toggleTag:" flips what all share.
    { { "setTag:", "Work" }, { "apple", "plum" }, { "apple", "plum" }, {}, { "apple", "plum" }, 1 },
    { { "toggleTag:", "Work" }, { "apple" }, { "plum" }, {}, { "apple" }, 1 },
    { { "toggleTag:", "Home" }, { "apple", "plum" }, { "plum" }, { "apple", "plum" }, { "apple", "plum" }, 1 },
    { { "removeTag:", "Home" }, { "apple" }, { "plum" }, { "plum" }, { "apple" }, 1 },
    { { "mailboxToggleTag:", "Home" }, {}, { "plum" }, { "apple", "pear", "plum" }, {}, 1 }, // some had it: set on all
    // Selecting by a filter; a filter that does not compile selects
    // nothing new and keeps the selection.
    { { "selectWithFilter:", "subject ~ 'pl'" }, {}, { "plum" }, { "apple", "pear", "plum" }, { "apple", "plum" }, 0 },
    { { "selectWithFilter:", "subject ~ 'pear' and (" }, { "plum" }, { "plum" }, { "apple", "pear", "plum" }, { "plum" }, 0,
      "Not a query (selectWithFilter): subject ~ 'pear' and (" },
    // A variable makes the filter a format string over the selection.
    { { "selectWithFilter:", "subject = '${subject}' or subject ~ 'pear'" }, { "apple" }, { "plum" }, { "apple", "pear", "plum" },
      { "apple", "pear" }, 0 },
    { { "selectWithFormatString:", "subject = '${subject}'" }, { "plum" }, { "plum" }, { "apple", "pear", "plum" }, { "plum" }, 0 },
  };
  for(case_t const& c : cases) {
    std::string const what = std::get<std::string>(c.actions.front()) + (c.actions.size() > 1 ? " " + std::get<std::string>(c.actions[1]) : "");
    id_set_t before;
    for(std::string const& chosen : c.select_before)
      before.insert(ids[chosen]);
    list->set_selected_body_part_ids(before);
    settle();
    int const steps = _window->undo_manager().count();
    testing::internal::CaptureStderr();
    ks::actions::perform(_window->router(), c.actions);
    settle();
    std::string const said = testing::internal::GetCapturedStderr();
    if(c.reported)
      EXPECT_THAT(said, HasSubstr(c.reported)) << what;
    EXPECT_EQ(tagged(QStringLiteral("Work")), c.work) << what;
    EXPECT_EQ(tagged(QStringLiteral("Home")), c.home) << what;
    EXPECT_EQ(selected(list), c.selected) << what;
    EXPECT_EQ(_window->undo_manager().count(), steps + c.undo_steps) << what;
  }
  EXPECT_EQ(_window->undo_manager().undo_text().toStdString(), "Tag as Home");

  // Sent without an argument (a menu item or key of the name), each says
  // so and changes nothing.
  struct nil_case_t {
    char const* name;
    char const* warning;
  };
  nil_case_t const nil_cases[] = {
    { "selectWithFilter:", "Warning: The selectWithFilter: selector requires an argument." },
    { "selectWithFormatString:", "Warning: The selectWithFormatString: selector requires an argument." },
    { "mailboxToggleTag:", "Warning: The mailboxToggleTag: selector requires an argument." },
    { "mailboxSetTag:", "Warning: The mailboxSetTag: selector requires an argument." },
    { "mailboxRemoveTag:", "Warning: The mailboxRemoveTag: selector requires an argument." },
    { "moveSelectedMessagesToStandardMailbox:", "Warning: The moveSelectedMessagesToStandardMailbox: selector requires an argument." },
  };
  list->set_selected_body_part_ids({ ids["pear"] });
  settle();
  size_t const moves = delegate.moves.size();
  for(nil_case_t const& c : nil_cases) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(_window->router().perform(c.name)) << c.name;
    settle();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(c.warning));
    EXPECT_THAT(selected(list), ElementsAre("pear")) << c.name;
    EXPECT_EQ(tagged(QStringLiteral("Home")), (std::vector<std::string>{ "apple", "pear", "plum" })) << c.name;
  }
  EXPECT_EQ(delegate.moves.size(), moves);

  // On an empty list the keyword commands do nothing (the messages the
  // list kept visible go as the mailbox changes).
  list->set_selected_body_part_ids({});
  _window->clear_sticky_messages();
  outline(_window)->choose({ "Inbox" }, QStringLiteral("$Msgs.filter(subject = 'nothing such')"));
  settle();
  list->reload_if_needed();
  ASSERT_TRUE(list->collected_body_part_ids().empty()) << list->collected_body_part_ids().size();
  int const steps = _window->undo_manager().count();
  ks::actions::perform(_window->router(), plist::array_t{ "mailboxRemoveTag:", "Home", "selectWithFilter:", "subject ~ 'a'" });
  settle();
  EXPECT_EQ(tagged(QStringLiteral("Home")), (std::vector<std::string>{ "apple", "pear", "plum" }));
  EXPECT_EQ(_window->undo_manager().count(), steps);
  EXPECT_TRUE(list->selected_body_part_ids().empty());
}

// The commands that name a mailbox: alone they open the move-to chooser in
// their mode; with a text they move or copy to that standard mailbox.
TEST_F(MessageListArguments, MailboxCommandsOpenTheChooserAloneAndMoveWithAText)
{
  topic = "Moving";
  int32_t const one = add("one");
  int32_t const two = add("two");
  KsMessageListViewController* const list = open_list();
  ASSERT_TRUE(list);
  list->set_selected_body_part_ids({ one });
  settle();

  struct case_t {
    plist::any_t actions;
    int shown;                // the chooser shown after (counted)
    bool threads, copy;       // its mode, when shown
    char const* destination;  // the last move's destination, or null
    bool copied;
  };
  case_t const cases[] = {
    { std::string("moveToMailbox:"), 1, false, false, nullptr, false },
    { plist::array_t{ "copyToMailbox:" }, 2, false, true, nullptr, false },
    { plist::array_t{ "moveThreadToMailbox:" }, 3, true, false, nullptr, false },
    // An empty text is no mailbox: the command itself, and the chooser.
    { plist::array_t{ "moveToMailbox:", "" }, 4, false, false, nullptr, false },
    { plist::array_t{ "copyToMailbox:", "archive" }, 4, false, false, "archive", true },
    { plist::array_t{ "moveToMailbox:", "archive" }, 4, false, false, "archive", false },
  };
  for(case_t const& c : cases) {
    size_t const moves = delegate.moves.size();
    list->set_selected_body_part_ids({ two });
    settle();
    ks::actions::perform(_window->router(), c.actions);
    settle();
    EXPECT_EQ(chooser.shown, c.shown);
    if(!c.destination) {
      EXPECT_EQ(delegate.moves.size(), moves);
      EXPECT_EQ(KsMoveToMailboxChooser::mode().move_threads, c.threads);
      EXPECT_EQ(KsMoveToMailboxChooser::mode().copy_messages, c.copy);
      continue;
    }
    ASSERT_EQ(delegate.moves.size(), moves + 1);
    EXPECT_THAT(delegate.moves.back().ids, ElementsAre(two));
    EXPECT_EQ(delegate.moves.back().destination.toStdString(), c.destination);
    EXPECT_EQ(delegate.moves.back().copy, c.copied);
  }
}

// Without a chooser to pick the mailbox with (the program installs none
// yet) the commands that ask for one are off, in the Message menu and the
// list's context menu, rather than on and only beeping; with one, on.
TEST_F(MessageListArguments, MailboxCommandsThatAskForAMailboxAreOffWithoutAChooser)
{
  topic = "Choosing";
  int32_t const one = add("one");
  KsMessageListViewController* const list = open_list();
  ASSERT_TRUE(list);
  list->set_selected_body_part_ids({ one });
  settle();
  QAction item;
  for(char const* command : { "moveToMailbox:", "copyToMailbox:", "moveThreadToMailbox:" }) {
    item.setData(QString::fromLatin1(command));
    EXPECT_TRUE(_window->router().validate(&item)) << command;
    KsMoveToMailboxChooser::set_shared(nullptr);
    EXPECT_FALSE(_window->router().validate(&item)) << command;
    KsMoveToMailboxChooser::set_shared(&chooser);
  }
}

// A search of a value's menu, chosen with the keyboard from a real menu:
// the window runs it (its search path gets it and history a new entry);
// with two messages selected the item is disabled.
TEST_F(MessageListArguments, ASearchFromAValuesMenuRunsInTheWindow)
{
  topic = "Menus";
  int32_t const one = add("one");
  int32_t const two = add("two");
  KsMessageListViewController* const list = open_list();
  ASSERT_TRUE(list && list->interaction());
  auto* const path = dynamic_cast<fake_search_path_t*>(_window->view_controller_for_identifier("pathControl"));
  ASSERT_TRUE(path);
  plist::dictionary_t const settings{ { "searchType", "subject" }, { "relatedSearches", plist::array_t{
    plist::dictionary_t{ { "titleFormatting", plist::dictionary_t{ { "formatString", std::string("Subject “${subject}”") } } },
      { "queryFormatting", plist::dictionary_t{ { "formatString", std::string("subject = '${subject}'") } } } },
    // One that fills in nothing: no item.
    plist::dictionary_t{ { "titleFormatting", plist::dictionary_t{ { "formatString", std::string("${x-none}") } } },
      { "queryFormatting", plist::dictionary_t{ { "formatString", std::string("subject = ((") } } } } } } };

  // KS_VALUE_MENU_GRAB=<file.png> also renders the open menu and its
  // submenu (KS_VALUE_MENU_GRAB_STYLE=dark: in the dark palette).
  char const* const grab = std::getenv("KS_VALUE_MENU_GRAB");
  if(grab)
    ks::grab::use_style(std::getenv("KS_VALUE_MENU_GRAB_STYLE"));
  auto const grab_as = [&](QWidget* widget, char const* suffix) {
    if(!grab)
      return;
    QString path = QString::fromUtf8(grab);
    path.insert(path.lastIndexOf(QLatin1Char('.')), QLatin1String(suffix));
    EXPECT_TRUE(widget->grab().save(path));
  };
  auto choose_search = [&](id_set_t const& selection) {
    list->set_selected_body_part_ids(selection);
    settle();
    QMenu menu;
    menu.setAccessibleName(QStringLiteral("Message"));
    list->interaction()->add_related_searches(menu, message(one), settings);
    EXPECT_EQ(menu.actions().size(), 1);
    if(menu.actions().size() != 1)
      return false;
    QAction* const find = menu.actions().front();
    EXPECT_EQ(find->text().toStdString(), "Find Messages");
    EXPECT_TRUE(find->menu() && find->menu()->actions().size() == 1) << "the search that fills in nothing has no item";
    menu.popup(QPoint(40, 40));
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&menu));
    QTest::keyClick(&menu, Qt::Key_Down);
    QTest::keyClick(&menu, Qt::Key_Right);
    QMenu* const submenu = find->menu();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(submenu));
    bool const enabled = submenu->actions().front()->isEnabled();
    QTest::keyClick(submenu, Qt::Key_Down);
    grab_as(&menu, enabled ? "-menu" : "-menu-disabled");
    grab_as(submenu, enabled ? "-submenu" : "-submenu-disabled");
    QTest::keyClick(submenu, Qt::Key_Return);
    settle();
    menu.close();
    return enabled;
  };

  // Searches stay in the mailbox shown, as a step of the window's history.
  vez::defaults::set("KsDefaultSearchMailbox", std::string("CURRENT_MAILBOX"));
  size_t const entries = _window->state_history().size();
  EXPECT_TRUE(choose_search({ two }));
  ASSERT_EQ(path->added.size(), 1u);
  plist::dictionary_t const& search = path->added.back().first;
  EXPECT_EQ(vez::toolkit::dict::string_for_key(search, "title").toStdString(), "Subject “Menus one”");
  EXPECT_EQ(vez::toolkit::dict::string_for_key(search, "filter").toStdString(), "subject = 'Menus one'");
  EXPECT_EQ(vez::toolkit::dict::string_for_key(search, "type").toStdString(), "subject");
  EXPECT_TRUE(path->added.back().second.isEmpty()) << "in the mailbox shown";
  EXPECT_EQ(_window->state_history().size(), entries + 1) << "the search is a step of history";

  // Two messages selected: the item is disabled and choosing it runs nothing.
  EXPECT_FALSE(choose_search({ one, two }));
  EXPECT_EQ(path->added.size(), 1u);
}

// Keys the window does not take run their bindings in the front window: a
// tag's key toggles its tag on the selection; the user's sets, read anew at
// each first key, bind sequences; a key of the numeric pad falls back to
// the same key without it.
TEST_F(MessageListArguments, KeyBindingsRunTheirActionsWithTheirArguments)
{
  topic = "Keys";
  tags::manager_t* const tags = KsController::controller()->get_tags_manager();
  ASSERT_TRUE(tags);
  auto set_key = [&](std::string const& key) {
    if(!tags->is_tag("Errand"))
      tags->add_tag("Errand");
    for(size_t index = 0; index < tags->count(); ++index)
      if(tags->value_for_key_at_index("displayName", index) == "Errand")
        tags->update(index, { { "displayName", std::string("Errand") }, { "keyEquivalent", key } }, false);
  };
  set_key("1");
  int32_t const one = add("one");
  name(one, "one");
  add("two");
  KsMessageListViewController* const list = open_list();
  ASSERT_TRUE(list);
  list->set_selected_body_part_ids({ one });
  settle();

  // The whole road: the key typed in the list goes on to the window, its
  // binding through the router to the selection.
  VezDeleteKeyWindow::set_key_bindings(ks::key_bindings::handle_key);
  _window->window()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(_window->window()));
  QWidget* const view = list->message_list()->outlineView();
  view->setFocus();
  QTest::keyClick(view, Qt::Key_1);
  settle();
  EXPECT_EQ(tagged(QStringLiteral("Errand")), std::vector<std::string>{ "one" });
  QTest::keyClick(view, Qt::Key_1);
  settle();
  EXPECT_TRUE(tagged(QStringLiteral("Errand")).empty());
  EXPECT_THAT(selected(list), ElementsAre("one")) << "typing selects no row";
  VezDeleteKeyWindow::set_key_bindings({});

  // The user's sets, with a recorder in place of the window.
  std::string const file = vez::toolkit::resources::user_path("KeyBindings/Test.plist");
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  auto write_set = [&](plist::dictionary_t const& set) {
    std::vector<char> const bytes = plist::create_vector(set, plist::plist_format_xml);
    std::ofstream(file, std::ios::trunc) << std::string(bytes.begin(), bytes.end());
  };
  write_set({ { "g", plist::dictionary_t{ { "i", std::string("nextMessage:") } } },
    { "1", std::string("deleteMessage:") },
    { "^x", plist::array_t{ "mailboxSetTag:", "Work" } } });
  vez::defaults::set("KsCustomKeyBindingsEnabled", true);
  vez::defaults::set("KsCustomKeyBindingsName", std::string("Test , Missing"));
  std::vector<plist::any_t> performed;
  ks::key_bindings::set_performer([&](plist::any_t const& actions) { performed.push_back(actions); });
  ks::key_bindings::reset();

  struct case_t {
    std::vector<std::string> keys;
    std::vector<bool> used;
    std::vector<plist::any_t> performed;
  };
  plist::any_t const toggle_errand = plist::array_t{ "toggleTag:", "Errand" };
  case_t const cases[] = {
    { { "g", "i" }, { true, true }, { std::string("nextMessage:") } },
    { { "g", "x", "i" }, { true, false, false }, {} }, // a wrong key ends the sequence
    { { "^x" }, { true }, { plist::any_t(plist::array_t{ "mailboxSetTag:", "Work" }) } },
    { { "1" }, { true }, { toggle_errand } },           // the tag's key wins over the set's
    { { "#1" }, { true }, { toggle_errand } },          // the numeric pad's 1
    { { "t" }, { true }, { std::string("toggleTagsEditor:") } },
    { { "z" }, { false }, {} },
  };
  for(case_t const& c : cases) {
    performed.clear();
    testing::internal::CaptureStderr();
    for(size_t i = 0; i < c.keys.size(); ++i)
      EXPECT_EQ(ks::key_bindings::handle_key(c.keys[i]), c.used[i]) << c.keys[i];
    std::string const said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(performed, c.performed) << c.keys.front();
    EXPECT_THAT(said, HasSubstr("Warning: Unable to load or parse key bindings file (Missing.plist)"));
  }

  // Changes count from the next key: another set, the tag's key gone, the
  // editor's key turned off, and the user's sets switched off.
  write_set({ { "g", std::string("previousMessage:") }, { "1", std::string("deleteMessage:") } });
  set_key("");
  vez::defaults::set("KsTagsEditorShortcut", std::string());
  performed.clear();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(ks::key_bindings::handle_key("g"));
  EXPECT_TRUE(ks::key_bindings::handle_key("1"));
  EXPECT_FALSE(ks::key_bindings::handle_key("t"));
  vez::defaults::set("KsCustomKeyBindingsEnabled", false);
  EXPECT_FALSE(ks::key_bindings::handle_key("g"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(performed, (std::vector<plist::any_t>{ std::string("previousMessage:"), std::string("deleteMessage:") }));

  ks::key_bindings::set_performer(nullptr);
  for(char const* key : { "KsCustomKeyBindingsEnabled", "KsCustomKeyBindingsName", "KsTagsEditorShortcut" })
    vez::defaults::remove(key);
  std::filesystem::remove(file);
}

} // namespace
} // namespace ks::test
