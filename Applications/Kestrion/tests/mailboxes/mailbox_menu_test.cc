// Menus of mailboxes over a small tree: the sections, the standard-only
// form, blocked mailboxes and those that build on them, the current choice
// at the top level or deep in a submenu, "Current Mailbox", the pop-up that
// shows the choice, and the flat collections of nodes. With KS_MAILBOX_GRAB
// set to a folder, the menu and the pop-up are written there as
// "mailbox_menu.png" and "mailbox_popup.png" for looking at them.
#include "../model/model_fixture.h"

#include <mailboxes/mailbox_menu.h>
#include <model/mailbox.h>

#include <QtCore/QDir>
#include <QtGui/QPainter>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>

#include <gmock/gmock.h>

#include <cstdlib>

namespace ks::test {
namespace {

class mailbox_menu_test_t : public model_test_t {
protected:
  void SetUp() override
  {
    top = node("", "", nullptr);
    root = node("Mailboxes", "MAILBOXES", top);
    sources = node("Accounts", "SOURCES", top);
    all = standard("All Messages", "ALL_MESSAGES", root);
    sent = standard("Sent", "SENT", root);
    projects = node("Projects", "MENU-PROJECTS", root);
    projects->queryString = "subject ~ 'menu-projects'";
    projects->updateAlias();
    urgent = node("Urgent", "MENU-URGENT", projects);
    urgent->set = KsMailboxSet::mailbox("MENU-PROJECTS");
    urgent->updateAlias();
    other = node("Other", "MENU-OTHER", root);
    other->queryString = "subject ~ 'menu-other'";
    other->updateAlias();
    account = node("Home", model_account, sources);
    inbox = node("INBOX", model_inbox, account);
  }
  void TearDown() override { top->exitCleanup(); }
  static KsMailboxRef node(QString const& name, QString const& uuid, KsMailboxRef const& parent)
  {
    KsMailboxRef const made = KsMailbox::mailboxWithName(name);
    made->setUUID(uuid);
    if(parent)
      parent->addMailbox(made);
    return made;
  }
  static KsMailboxRef standard(QString const& name, QString const& uuid, KsMailboxRef const& parent)
  {
    KsMailboxRef const made = node(name, uuid, parent);
    made->setStandardMailbox(true);
    return made;
  }
  // "Title" for choosable items, "(Title)" for enabled ones without an
  // action, "-Title-" for disabled ones, "*" after a checked one, "|" for a
  // separator, and "[...]" after an item with a submenu.
  static QString shape(QMenu const& menu)
  {
    QStringList parts;
    for(QAction const* item : menu.actions()) {
      if(item->isSeparator()) {
        parts.push_back("|");
        continue;
      }
      QString text = item->text();
      if(!item->isEnabled())
        text = "-" + text + "-";
      else if(!mailboxes::isChoosable(item))
        text = "(" + text + ")";
      if(item->isChecked() || item->font().bold())
        text += "*";
      if(item->menu())
        text += "[" + shape(*item->menu()) + "]";
      parts.push_back(text);
    }
    return parts.join(' ');
  }
  void make(QMenu& menu, mailboxes::MailboxMenuOptions const& options, KsSetsPopUpButton* popUp = nullptr)
  {
    mailboxes::MakeMailboxMenu(&menu, [this](QString const& uuid) { chosen.push_back(uuid); }, options, popUp, root, sources);
  }
  KsMailboxRef top, root, sources, all, sent, projects, urgent, other, account, inbox;
  QStringList chosen;
};

TEST_F(mailbox_menu_test_t, the_two_callers_menus)
{
  struct case_t {
    char const* name;
    mailboxes::MailboxMenuOptions options;
    char const* shape;
  };
  mailboxes::MailboxMenuOptions search; // the default search mailbox menu
  search.currentMailbox = true;
  mailboxes::MailboxMenuOptions search_current = search;
  search_current.choice = mailboxes::currentMailboxUUID;
  mailboxes::MailboxMenuOptions search_deep = search;
  search_deep.choice = "MENU-URGENT";
  mailboxes::MailboxMenuOptions blocked; // a smart mailbox's set pop-up while editing "Projects"
  blocked.topLevel = false;
  blocked.choice = "MENU-OTHER";
  blocked.blocked = projects;
  mailboxes::MailboxMenuOptions server_only; // a pop-up that takes server mailboxes only
  server_only.standardOnly = true;
  server_only.topLevel = true;
  server_only.blocked = projects;
  std::vector<case_t> const cases{
    { "search: nothing chosen selects all messages", search,
      "Current Mailbox | -Mailboxes- All Messages* Sent Projects[Urgent] Other | -Sources- Home[INBOX]" },
    { "search: the current mailbox", search_current,
      "Current Mailbox* | -Mailboxes- All Messages Sent Projects[Urgent] Other | -Sources- Home[INBOX]" },
    { "search: a choice in a submenu comes first", search_deep,
      "(Projects ▸ Urgent)* | Current Mailbox | -Mailboxes- All Messages Sent Projects[Urgent] Other | -Sources- Home[INBOX]" },
    { "blocked: the blocked node and what builds on it", blocked,
      "-Mailboxes- -All Messages- -Sent- (Projects)[-Urgent-] -Other-* | -Sources- (Home)[INBOX]" },
    { "server mailboxes only", server_only,
      "-No mailbox selected- | -Mailboxes- Sent | -Sources- (Home)[INBOX]" },
  };
  for(case_t const& test : cases) {
    SCOPED_TRACE(test.name);
    QMenu menu;
    make(menu, test.options);
    EXPECT_EQ(shape(menu), test.shape);
  }
}

TEST_F(mailbox_menu_test_t, items_carry_images_and_call_back_with_the_uuid)
{
  QMenu menu;
  mailboxes::MailboxMenuOptions options;
  make(menu, options);
  QList<QAction*> const items = menu.actions();
  auto const find = [&](QString const& title) {
    for(QAction* item : items)
      if(item->text() == title)
        return item;
    return static_cast<QAction*>(nullptr);
  };
  QAction* const item = find("Other");
  ASSERT_TRUE(item);
  EXPECT_FALSE(item->icon().isNull());
  item->trigger();
  QAction* const header = find("Mailboxes");
  header->trigger();
  QAction* const home = find("Home");
  ASSERT_TRUE(home && home->menu());
  home->menu()->actions().front()->trigger();
  EXPECT_EQ(chosen, QStringList({ "MENU-OTHER", model_inbox }));
}

TEST_F(mailbox_menu_test_t, a_name_with_ampersands_is_shown_as_it_is)
{
  // A server's name: as a menu item's or a button's text each "&" would mark
  // a shortcut key and vanish.
  KsMailboxRef const bills = node("Bills & R&D", "MENU-BILLS", root);
  QMenu menu;
  make(menu, mailboxes::MailboxMenuOptions());
  QStringList shown;
  for(QAction const* item : menu.actions())
    shown.push_back(item->iconText());
  EXPECT_TRUE(shown.contains(QStringLiteral("Bills & R&D"))) << shown.join(u'|').toStdString();
  KsSetsPopUpButton popUp;
  popUp.mailboxesRoot = root;
  popUp.sourcesRoot = sources;
  popUp.setSelectedMailbox(bills);
  EXPECT_EQ(popUp.text(), "Bills && R&&D"); // a button shows "&&" as "&"
  // A choice inside a submenu comes first, by its path.
  node("Q&A", "MENU-QA", projects);
  mailboxes::MailboxMenuOptions deep;
  deep.choice = "MENU-QA";
  QMenu chosen_first;
  make(chosen_first, deep);
  EXPECT_TRUE(chosen_first.actions().front()->iconText().endsWith(QStringLiteral("Q&A")))
    << chosen_first.actions().front()->text().toStdString();
}

TEST_F(mailbox_menu_test_t, the_pop_up_shows_and_takes_the_choice_by_keyboard)
{
  KsSetsPopUpButton popUp;
  popUp.mailboxesRoot = root;
  popUp.sourcesRoot = sources;
  popUp.blockedMailbox = projects;
  popUp.setSelectedMailbox(other);
  EXPECT_EQ(popUp.text(), "Other");
  EXPECT_EQ(popUp.accessibleName(), "Mailbox");
  QSignalSpy const spy(&popUp, &KsSetsPopUpButton::mailboxChosen);
  popUp.updateMenu();
  QMenu* const menu = popUp.menu();
  // Each item with a letter of its own, in the submenus too; the headings,
  // never chosen, and the button's title have none.
  EXPECT_EQ(shape(*menu), "-Mailboxes- &All Messages &Sent (&Projects)[-&Urgent-] &Other* | -Sources- &Home[&INBOX]");
  EXPECT_EQ(popUp.text(), "Other");

  popUp.resize(popUp.sizeHint());
  popUp.show();
  QTimer::singleShot(0, [menu] {
    // The menu opens on the chosen "Other"; up past "Projects" to "Sent".
    QTest::keyClick(menu, Qt::Key_Up);
    QTest::keyClick(menu, Qt::Key_Up);
    QTest::keyClick(menu, Qt::Key_Return);
  });
  popUp.showMenu();
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.front().front().toString(), "SENT");
  EXPECT_EQ(popUp.selectedMailbox(), sent);
  EXPECT_EQ(popUp.text(), "Sent");

  if(char const* const out = std::getenv("KS_MAILBOX_GRAB")) {
    QDir().mkpath(out);
    popUp.updateMenu();
    menu->popup(QPoint(0, 0));
    QApplication::processEvents();
    EXPECT_TRUE(menu->grab().save(QString::fromUtf8(out) + "/mailbox_menu.png"));
    menu->hide();
    QWidget frame;
    frame.setPalette(QApplication::palette());
    frame.setAutoFillBackground(true);
    KsSetsPopUpButton* const shown = new KsSetsPopUpButton(&frame);
    shown->setSelectedMailbox(projects);
    shown->move(12, 12);
    shown->resize(shown->sizeHint());
    frame.resize(shown->sizeHint() + QSize(24, 24));
    frame.show();
    QApplication::processEvents();
    EXPECT_TRUE(frame.grab().save(QString::fromUtf8(out) + "/mailbox_popup.png"));
  }
}

TEST_F(mailbox_menu_test_t, selectable_and_target_collections)
{
  KsMailboxes selectable;
  top->collectSelectableMailboxes(selectable);
  EXPECT_EQ(selectable, KsMailboxes({ all, sent, projects, urgent, other, account, inbox }));
  KsMailboxes targets;
  top->collectTargetMailboxes(targets, false);
  EXPECT_EQ(targets, KsMailboxes({ inbox }));
  KsMailboxes with_accounts;
  top->collectTargetMailboxes(with_accounts, true);
  EXPECT_EQ(with_accounts, KsMailboxes({ account, inbox }));
}

} // namespace
} // namespace ks::test
