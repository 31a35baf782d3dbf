// Commands by name: the companions' names, routing from viewer to window to
// application, validation of menu items, and menus with two-column titles
// and key equivalents.
#include "../qt_harness.h"

#include <toolkit/command_router.h>
#include <toolkit/menu_item.h>

#include <QtGui/QAction>
#include <QtGui/QPixmap>
#include <QtTest/QTest>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>

#include <gtest/gtest.h>

namespace {

TEST(CommandNames, CompanionsAreNamedFromTheAction)
{
  EXPECT_EQ(can_selector("deleteMailbox:"), "canDeleteMailbox");
  EXPECT_EQ(menu_title_selector("deleteMailbox:"), "deleteMailboxMenuTitle");
  EXPECT_EQ(state_selector("toggleThreading:"), "toggleThreadingState");
  EXPECT_EQ(can_selector("reply:"), "canReply");
}

struct chain_t {
  VezCommandTarget viewer, window, application;
  bool viewer_focused = true;
  VezCommandRouter router{[this] {
    return std::vector<VezCommandTarget*>{viewer_focused ? &viewer : nullptr, &window, &application};
  }};
};

TEST(CommandRouter, TheMostSpecificTargetAnswersAndOnlyRegisteredCommandsRun)
{
  chain_t chain;
  std::vector<std::string> ran;
  chain.viewer.register_command("reply:", {[&] { ran.push_back("viewer reply"); }, {}, {}, {}});
  chain.window.register_command("reply:", {[&] { ran.push_back("window reply"); }, {}, {}, {}});
  chain.window.register_command("performClose:", {[&] { ran.push_back("window close"); }, {}, {}, {}});
  chain.application.register_command("terminate:", {[&] { ran.push_back("quit"); }, {}, {}, {}});
  bool can_send = false;
  chain.viewer.register_command("send:", {[&] { ran.push_back("send"); }, [&] { return can_send; }, {}, {}});

  EXPECT_TRUE(chain.router.perform("reply:"));
  EXPECT_TRUE(chain.router.perform("performClose:"));
  EXPECT_TRUE(chain.router.perform("terminate:"));
  EXPECT_FALSE(chain.router.perform("send:"));          // refused by its can…
  EXPECT_FALSE(chain.router.perform("deleteAllMail:")); // nobody registered it
  EXPECT_FALSE(chain.router.perform("system:"));        // text from a file runs nothing
  chain.viewer_focused = false;
  EXPECT_TRUE(chain.router.perform("reply:"));          // focus moved: the window answers
  can_send = true;
  chain.viewer_focused = true;
  EXPECT_TRUE(chain.router.perform("send:"));
  EXPECT_EQ(ran, (std::vector<std::string>{"viewer reply", "window close", "quit", "window reply", "send"}));
}

// An argument reaches the command that reads it, whether it comes as text,
// as an object or as the represented object of the menu item that sent the
// command; a command without an argument ignores one, and one that reads an
// argument runs with nil when a plain menu item or key sends it.
TEST(CommandRouter, ArgumentsReachTheCommandsThatReadThem)
{
  chain_t chain;
  std::vector<std::string> seen;
  auto describe = [](VezCommandArgument const& argument) {
    if(argument.is_nil())
      return std::string("nil");
    if(std::optional<QString> const text = argument.text())
      return "text '" + text->toStdString() + "'";
    QVariant const object = argument.represented_object();
    return std::string(argument.item() ? "item " : "object ") + object.toString().toStdString();
  };
  bool can_tag = true;
  chain.viewer.register_command("toggleTag:", [&](VezCommandArgument const& argument) { seen.push_back("tag " + describe(argument)); },
    [&] { return can_tag; });
  chain.window.register_command("performMenuLinkQuery:", [&](VezCommandArgument const& argument) { seen.push_back("query " + describe(argument)); });
  chain.window.register_command("plain:", {[&] { seen.push_back("plain"); }, {}, {}, {}});
  // A viewer registering the name again without an argument replaces the
  // reading command.
  chain.application.register_command("replaced:", [&](VezCommandArgument const&) { seen.push_back("old"); });
  chain.application.register_command("replaced:", {[&] { seen.push_back("new"); }, {}, {}, {}});

  QAction item(QStringLiteral("From Anna"));
  item.setData(QStringLiteral("performMenuLinkQuery:"));
  vez::toolkit::set_represented_object(&item, QStringLiteral("search-1"));
  auto gone = std::make_unique<QAction>(QStringLiteral("Gone"));
  VezCommandArgument const from_gone_item(gone.get());
  gone.reset();

  struct case_t {
    std::string name;
    VezCommandArgument argument;
    bool ran;
    char const* expected; // the last line seen
  };
  case_t const cases[] = {
    { "toggleTag:", VezCommandArgument(QStringLiteral("$Work")), true, "tag text '$Work'" },
    { "toggleTag:", VezCommandArgument(QString()), true, "tag text ''" }, // an empty text is still a text
    { "toggleTag:", VezCommandArgument(), true, "tag nil" },
    { "toggleTag:", VezCommandArgument::object(QVariant(42)), true, "tag object 42" },
    { "performMenuLinkQuery:", VezCommandArgument(&item), true, "query item search-1" },
    { "performMenuLinkQuery:", from_gone_item, true, "query nil" },
    { "plain:", VezCommandArgument(QStringLiteral("ignored")), true, "plain" },
    { "replaced:", VezCommandArgument(QStringLiteral("x")), true, "new" },
    { "unknown:", VezCommandArgument(QStringLiteral("x")), false, "new" },
  };
  for(case_t const& c : cases) {
    EXPECT_EQ(chain.router.perform(c.name, c.argument), c.ran) << c.name;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.expected) << c.name;
  }
  // Sent without an argument, the reading command runs with nil; a refusal
  // runs nothing.
  ASSERT_TRUE(chain.viewer.command("toggleTag:"));
  chain.viewer.command("toggleTag:")->perform();
  EXPECT_EQ(seen.back(), "tag nil");
  size_t const before = seen.size();
  can_tag = false;
  EXPECT_FALSE(chain.router.perform("toggleTag:", VezCommandArgument(QStringLiteral("$Work"))));
  EXPECT_EQ(seen.size(), before);
  EXPECT_TRUE(chain.viewer.takes_argument("toggleTag:"));
  EXPECT_FALSE(chain.application.takes_argument("replaced:"));
}

TEST(CommandRouter, ValidationSetsEnablingTitleAndStateEvenWhenDisabled)
{
  chain_t chain;
  chain.viewer.register_command("deleteMailbox:", {[] {}, [] { return false; },
    [] { return QStringLiteral("Delete “Archive”"); }, [] { return 1; }});
  chain.viewer.register_command("toggleThreading:", {[] {}, {}, [] { return QString(); }, [] { return -1; }});
  chain.viewer.register_command("plain:", {[] {}, {}, {}, {}});

  QAction remove(QStringLiteral("Delete Mailbox"));
  remove.setData(QStringLiteral("deleteMailbox:"));
  EXPECT_FALSE(chain.router.validate(&remove));
  EXPECT_FALSE(remove.isEnabled());
  EXPECT_EQ(vez::toolkit::plain_title(&remove), QStringLiteral("Delete “Archive”"));
  EXPECT_TRUE(remove.isChecked());

  QAction threading(QStringLiteral("Organize by Thread"));
  threading.setData(QStringLiteral("toggleThreading:"));
  EXPECT_TRUE(chain.router.validate(&threading));
  EXPECT_EQ(vez::toolkit::plain_title(&threading), QStringLiteral("Organize by Thread")); // null title: unchanged
  EXPECT_FALSE(threading.isChecked());
  EXPECT_TRUE(!threading.icon().isNull() && threading.isIconVisibleInMenu()); // mixed: the bullet

  // A toolbar button's image outlasts validations of its state, and comes
  // back after a mixed state's bullet.
  int state = 0;
  chain.viewer.register_command("markAsJunk:", {[] {}, {}, {}, [&state] { return state; }});
  QPixmap image(16, 16);
  image.fill(Qt::green);
  QAction junk(QIcon(image), QStringLiteral("Junk"));
  qint64 const own = junk.icon().cacheKey();
  junk.setData(QStringLiteral("markAsJunk:"));
  for(int const next : { 0, 1, -1, -1, 0, 1 }) {
    state = next;
    chain.router.validate(&junk);
    EXPECT_EQ(junk.icon().cacheKey() == own, next != -1) << next;
    EXPECT_FALSE(junk.icon().isNull()) << next;
  }

  QAction plain(QStringLiteral("Plain"));
  plain.setData(QStringLiteral("plain:"));
  EXPECT_TRUE(chain.router.validate(&plain));
  EXPECT_FALSE(plain.isCheckable());

  QAction nobody(QStringLiteral("Nobody"));
  nobody.setData(QStringLiteral("unknown:"));
  EXPECT_FALSE(chain.router.validate(&nobody));

  QAction short_name(QStringLiteral("Short"));
  short_name.setData(QStringLiteral(":"));
  short_name.setEnabled(false);
  EXPECT_TRUE(chain.router.validate(&short_name));
  EXPECT_TRUE(short_name.isEnabled());
}

TEST(MenuItems, TwoColumnTitlesKeepTheirColumnAcrossTitleChanges)
{
  QAction item(QStringLiteral("Connect"));
  vez::toolkit::set_inactive_key_equivalent(&item, "@k");
  EXPECT_EQ(item.text(), QStringLiteral("Connect\t Ctrl+K"));
  vez::toolkit::update_title(&item, QStringLiteral("Disconnect"));
  EXPECT_EQ(item.text(), QStringLiteral("Disconnect\t Ctrl+K"));
  EXPECT_EQ(vez::toolkit::plain_title(&item), QStringLiteral("Disconnect"));

  // The last of the two decides the column; the marker leaves it.
  vez::toolkit::set_tab_trigger(&item, "sig");
  EXPECT_EQ(item.text(), QStringLiteral("Disconnect\t sig⇥"));
  vez::toolkit::set_inactive_key_equivalent(&item, "\xEF\xBF\xBF");
  EXPECT_EQ(item.text(), QStringLiteral("Disconnect\t sig⇥"));
  vez::toolkit::update_title(&item, QStringLiteral("Connect"));
  EXPECT_EQ(item.text(), QStringLiteral("Connect\t sig⇥"));

  QAction keyed(QStringLiteral("Save"));
  vez::toolkit::set_key_equivalent(&keyed, "$@s");
  EXPECT_EQ(keyed.shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
  vez::toolkit::set_key_equivalent(&keyed, "\xEF\xBF\xBF");
  EXPECT_TRUE(keyed.shortcut().isEmpty());
}

// A menu built from a table runs its commands through the router, by
// choosing the item and by its key equivalent, and is validated on opening.
TEST(MenuItems, MenusFromATableRunTheirCommandsByMouseAndKeys)
{
  VezCommandTarget application;
  int replies = 0;
  bool can_reply = true;
  application.register_command("reply:", {[&] { ++replies; }, [&] { return can_reply; }, {}, {}});
  VezCommandRouter router([&] { return std::vector<VezCommandTarget*>{&application}; });

  QMainWindow window;
  window.setAccessibleName(QStringLiteral("Test window"));
  QMenu* menu = vez::toolkit::build_menu(QStringLiteral("&Message"), {
    {QStringLiteral("Reply"), "reply:", "@r"},
    {QString(), "", ""},
    {QStringLiteral("Unknown"), "unknown:", ""},
  }, router, &window);
  window.menuBar()->addMenu(menu);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  QList<QAction*> const actions = menu->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[0]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_R));

  QTest::keyClick(&window, Qt::Key_R, Qt::ControlModifier);
  EXPECT_EQ(replies, 1);

  menu->popup(window.mapToGlobal(QPoint(10, 10)));
  ASSERT_TRUE(ks::test::pump_both([&] { return menu->isVisible(); }));
  EXPECT_TRUE(actions[0]->isEnabled());
  EXPECT_FALSE(actions[2]->isEnabled()); // nobody answers it
  QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(actions[0]).center());
  EXPECT_EQ(replies, 2);
  menu->hide();

  can_reply = false;
  actions[0]->trigger();
  EXPECT_EQ(replies, 2);
}

} // namespace
