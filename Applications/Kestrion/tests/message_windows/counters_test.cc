// The shell's counters over the temporary store: the definitions become live
// queries whose counts reach the icon, the launcher and the tray; a changed
// definition replaces every counter and event script; older settings are
// taken over once; and new mail of a counter's mailbox and filter, brought
// by a synchronisation, makes a notification through the real scripts
// manager. KS_COUNTERS_GRAB=<folder> also writes the painted icon and tray
// item of the unread count.
#include "window_fixture.h"

#include "../control_names.h"
#include "../grab_style.h"

#include <shell/application_icon_controller.h>
#include <shell/counter.h>
#include <viewers/application_delegate.h>

#include <model/mailbox_manager.h>

#include <rules/notification_actions.h>
#include <rules/scripts_manager.h>

#include <toolkit/application_icon.h>
#include <toolkit/status_bar_counters.h>
#include <toolkit/text_cut.h>

#include <foundation/notification_center.h>
#include <test_support/cpu_time.h>

#include <QtGui/QAction>
#include <QtTest/QTest>
#include <QtWidgets/QMenu>
#include <QtWidgets/QToolTip>

#include <gmock/gmock.h>

#include <map>

#include <cstdlib>

namespace ks::test {
namespace {

using ::testing::ElementsAre;

struct recording_notifier_t : notifications::notifier_t {
  void post(notifications::content_t const& content) override { posted.push_back(content); }
  std::optional<double> sound_duration(std::string const&) override { return 0.5; }
  std::vector<notifications::content_t> posted;
};

char const server[] = "anna%40example.com@mail.example.com";

class counters_test_t : public model_test_t {
protected:
  counters_test_t()
  {
    KsMailboxManager::sharedInstance();
    ks::controller_t* const core = KsController::controller();
    if(!dynamic_cast<scripts::manager_t*>(core->scripts_manager.get())) {
      rules::install_scripts_manager();
      core->init_scripts_manager();
    }
    for(char const* key : { "KsCounters2", "KsCounters", "KsCounterMaximumNumberOfMenuItems" })
      vez::defaults::remove(key);
    notifications::reset_sound_queue();
    previous_notifier = notifications::set_notifier(notifier);
    VezApplicationIconController::shared().set_launcher_sink([this](std::optional<std::uint64_t> count) { launcher.push_back(count); });
    KsApplicationDelegate::set_shared(&delegate);
  }
  ~counters_test_t() override
  {
    KsApplicationDelegate::set_shared(nullptr);
    VezApplicationIconController::shared().set_launcher_sink({});
    notifications::set_notifier(previous_notifier);
    notifications::reset_sound_queue();
    for(char const* key : { "KsCounters2", "KsCounters", "KsCounterMaximumNumberOfMenuItems" })
      vez::defaults::remove(key);
  }
  scripts::manager_t& scripts() { return *dynamic_cast<scripts::manager_t*>(KsController::controller()->scripts_manager.get()); }
  // What a finished pass of the account hands the scripts: the ids it
  // brought.
  static void synchronised(id_set_t const& ids)
  {
    ks::controller_t* const core = KsController::controller();
    core->synchronized_new_messages[server].insert(ids.begin(), ids.end());
    core->did_synchronize_account(model_account);
  }
  static std::string tray_title(std::size_t index)
  {
    auto const& items = VezStatusBarCountersController::shared().items();
    return index < items.size() ? items[index].title.toStdString() : std::string();
  }
  static QStringList titles(QMenu const& menu)
  {
    QStringList result;
    for(QAction const* action : menu.actions())
      result << (action->isSeparator() ? QStringLiteral("-") : action->iconText());
    return result;
  }

  std::shared_ptr<recording_notifier_t> notifier = std::make_shared<recording_notifier_t>();
  std::shared_ptr<notifications::notifier_t> previous_notifier;
  std::vector<std::optional<std::uint64_t>> launcher;
  recording_delegate_t delegate;
};

TEST_F(counters_test_t, the_shipped_counter_counts_unread_inbox_mail_on_the_launcher_and_in_the_tray)
{
  KsApplicationIconController controller;
  ASSERT_EQ(controller.counters().size(), 1u);
  ASSERT_EQ(controller.statusBarCounters().size(), 1u);
  KsCounter& counter = *controller.counters().front();
  EXPECT_EQ(counter.name(), "inDock:topRight");
  EXPECT_EQ(counter.mailboxUUID(), "INBOX");
  EXPECT_EQ(counter.title(), "Unread");
  std::size_t const before = counter.count();
  // One top-right counter: the launcher's badge, which a count of 0 clears.
  auto const badge = [](std::size_t count) { return count ? std::optional<std::uint64_t>(count) : std::nullopt; };
  ASSERT_FALSE(launcher.empty());
  EXPECT_EQ(launcher.back(), badge(before));

  int32_t const unread = add_simple("counter-arrival");
  add_simple("counter-arrival-read", "\\Seen");
  add_message("From: b@example.org\nSubject: elsewhere\nMessage-ID: <counter-elsewhere@example.org>\n\nx\n", "",
    "imap://anna%40example.com@mail.example.com/Lists");
  EXPECT_EQ(counter.count(), before + 1);
  EXPECT_EQ(launcher.back(), badge(before + 1));
  EXPECT_EQ(tray_title(0), std::to_string(before + 1));

  if(char const* const folder = std::getenv("KS_COUNTERS_GRAB")) {
    VezApplicationIconController::shared().icon().save(QString::fromLocal8Bit(folder) + "/counters-icon.png");
    vez::toolkit::tray_counters::paint(VezStatusBarCountersController::shared().items().front(), 22, 2.0)
      .save(QString::fromLocal8Bit(folder) + "/counters-tray.png");
  }

  {
    database::coalesce_t const scope(store(), "read");
    store().set_column_value(unread, "#flags", std::string("\\Seen"));
  }
  EXPECT_EQ(counter.count(), before);
  EXPECT_EQ(launcher.back(), badge(before));
  EXPECT_EQ(tray_title(0), std::to_string(before));

  // The shipped counter notifies: one script, on new mail.
  EXPECT_EQ(controller.scriptUUIDs().size(), 1u);
}

TEST_F(counters_test_t, a_changed_definition_replaces_the_counters_and_their_scripts)
{
  KsApplicationIconController controller;
  std::weak_ptr<KsCounter> const old = controller.counters().front();
  KsQuery::Ref const old_query = controller.counters().front()->counterQuery();
  std::vector<vez::uuid_t> const old_scripts = controller.scriptUUIDs();
  ASSERT_EQ(old_scripts.size(), 1u);

  plist::dictionary_t const flagged = { { "inDock", true }, { "position", std::string("bottomLeft") },
    { "filter", std::string("#flags.flag = '\\Flagged'") }, { "showNotifications", true }, { "color", std::string("#00ff00") } };
  plist::dictionary_t const sounding = { { "inMenuBar", true }, { "position", std::string("topRight") }, { "soundPath", std::string("Ping") } };
  vez::defaults::set("KsCounters2", plist::array_t{ flagged, sounding });
  notification_center::post("KsDidUpdateCounters");

  EXPECT_TRUE(old.expired()) << "the old counters went";
  EXPECT_FALSE(old_query->hasDelegate()) << "and their query reports to nobody";
  ASSERT_EQ(controller.counters().size(), 1u);
  ASSERT_EQ(controller.statusBarCounters().size(), 1u);
  EXPECT_EQ(controller.counters().front()->name(), "inDock:bottomLeft");
  EXPECT_EQ(controller.counters().front()->color(), QColor(0, 255, 0));
  EXPECT_EQ(controller.statusBarCounters().front()->name(), "inMenuBar:topRight");
  ASSERT_EQ(controller.scriptUUIDs().size(), 2u);
  for(vez::uuid_t const& uuid : old_scripts)
    EXPECT_THAT(controller.scriptUUIDs(), ::testing::Not(::testing::Contains(uuid)));

  // Again with the same settings: still one script per definition, so one
  // flagged unread arrival makes one notice per script, not two.
  notification_center::post("KsDidUpdateCounters");
  ASSERT_EQ(controller.scriptUUIDs().size(), 2u);
  int32_t const arrived = add_simple("counter-rebuilt", "\\Flagged");
  synchronised({ arrived });
  ASSERT_EQ(notifier->posted.size(), 2u);
  // The flagged counter's notice has a text and no sound; the other one
  // only its sound.
  EXPECT_FALSE(notifier->posted[0].body.empty());
  EXPECT_EQ(notifier->posted[0].sound, "");
  EXPECT_TRUE(notifier->posted[1].title.empty());
  EXPECT_EQ(notifier->posted[1].sound, "Ping");
  EXPECT_EQ(std::get<std::string>(notifier->posted[0].user_info.at("mailboxUUID")), "INBOX");
  // A corner other than the launcher's: painted into the icon.
  EXPECT_GE(controller.counters().front()->count(), 1u);
  if(char const* const folder = std::getenv("KS_COUNTERS_GRAB"))
    VezApplicationIconController::shared().icon().save(QString::fromLocal8Bit(folder) + "/counters-icon-painted.png");

  // A bad colour falls back; settings that are no array show the shipped
  // counter.
  vez::defaults::set("KsCounters2", plist::array_t{ plist::dictionary_t{ { "inDock", true }, { "color", std::string("plaid") } }, std::string("junk") });
  notification_center::post("KsDidUpdateCounters");
  ASSERT_EQ(controller.counters().size(), 1u);
  EXPECT_EQ(controller.counters().front()->color(), QColor::fromRgbF(0.8f, 0.0f, 0.0f, 0.6f));
  EXPECT_TRUE(controller.scriptUUIDs().empty());
  vez::defaults::set("KsCounters2", std::string("nonsense"));
  notification_center::post("KsDidUpdateCounters");
  ASSERT_EQ(controller.counters().size(), 1u);
  EXPECT_EQ(controller.counters().front()->title(), "Unread");
}

TEST_F(counters_test_t, older_settings_are_taken_over_once_when_they_match_the_shipped_file)
{
  plist::array_t const shipped = KsApplicationIconController::counterDefinitions();
  ASSERT_EQ(shipped.size(), 2u);
  ASSERT_FALSE(vez::defaults::get("KsCounters2")) << "reading the shipped file writes nothing";

  struct case_t {
    std::size_t entries;
    bool migrated;
  } const cases[] = { { 2, true }, { 1, false }, { 3, false } };
  for(case_t const& row : cases) {
    SCOPED_TRACE(row.entries);
    vez::defaults::remove("KsCounters2");
    plist::array_t old;
    for(std::size_t i = 0; i < row.entries; ++i)
      old.push_back(plist::dictionary_t{ { "inDock", i == 0 }, { "position", "old" + std::to_string(i) },
        { "filter", std::string("subject = 'old'") } });
    vez::defaults::set("KsCounters", old);
    KsApplicationIconController controller;
    if(row.migrated) {
      std::optional<plist::any_t> const stored = vez::defaults::get("KsCounters2");
      ASSERT_TRUE(stored);
      plist::array_t const& migrated = std::get<plist::array_t>(*stored);
      ASSERT_EQ(migrated.size(), 2u);
      for(std::size_t i = 0; i < 2; ++i) {
        auto const& entry = std::get<plist::dictionary_t>(migrated[i]);
        EXPECT_EQ(std::get<std::string>(entry.at("position")), "old" + std::to_string(i));
        EXPECT_EQ(entry.at("color"), std::get<plist::dictionary_t>(shipped[i]).at("color"));
      }
      EXPECT_FALSE(vez::defaults::get("KsCounters")) << "taken over once";
      ASSERT_EQ(controller.counters().size(), 1u);
      EXPECT_EQ(controller.counters().front()->name(), "inDock:old0");
    } else {
      EXPECT_FALSE(vez::defaults::get("KsCounters2"));
      EXPECT_TRUE(vez::defaults::get("KsCounters")) << "left for a later version to read";
      ASSERT_EQ(controller.counters().size(), 1u);
      EXPECT_EQ(controller.counters().front()->name(), "inDock:topRight");
    }
  }
}

TEST_F(counters_test_t, a_counter_of_an_unknown_mailbox_counts_nothing_and_notifies_nobody)
{
  vez::defaults::set("KsCounters2", plist::array_t{ plist::dictionary_t{ { "inMenuBar", true }, { "set", std::string("NO-SUCH-MAILBOX") },
    { "showNotifications", true }, { "soundPath", std::string("Ping") } } });
  KsApplicationIconController controller;
  ASSERT_EQ(controller.statusBarCounters().size(), 1u);
  std::shared_ptr<KsCounter> const counter = controller.statusBarCounters().front();
  EXPECT_EQ(counter->mailbox(), nullptr);
  EXPECT_EQ(counter->mailboxName(), "Unknown");
  EXPECT_TRUE(counter->mailboxUUID().isNull());
  EXPECT_TRUE(controller.scriptUUIDs().empty());
  synchronised({ add_simple("counter-unknown") });
  EXPECT_EQ(counter->count(), 0u);
  EXPECT_TRUE(notifier->posted.empty());
  QMenu menu;
  counter->menuNeedsUpdate(menu);
  EXPECT_THAT(titles(menu), ElementsAre("0 Messages in “Unknown”"));
}

TEST_F(counters_test_t, only_newly_synchronised_matching_mail_of_the_mailbox_is_announced)
{
  KsApplicationIconController controller;
  int32_t const waiting = add_simple("counter-was-there");
  int32_t const fresh = add_simple("counter-fresh");
  int32_t const read = add_simple("counter-fresh-read", "\\Seen");
  int32_t const elsewhere = add_message("From: b@example.org\nSubject: list\nMessage-ID: <counter-list@example.org>\n\nx\n", "",
    "imap://anna%40example.com@mail.example.com/Lists");
  EXPECT_TRUE(notifier->posted.empty()) << "storing alone announces nothing";
  synchronised({ fresh, read, elsewhere });
  ASSERT_EQ(notifier->posted.size(), 1u);
  EXPECT_EQ(std::get<int32_t>(notifier->posted[0].user_info.at("msgID")), fresh);
  EXPECT_THAT(notifier->posted[0].body.c_str(), ::testing::HasSubstr("counter-fresh"));
  (void)waiting;
  // A pass that brought nothing new says nothing.
  synchronised({});
  EXPECT_EQ(notifier->posted.size(), 1u);
}

// A counter of messages carrying a keyword of the test's own.
class counter_menu_test_t : public counters_test_t {
protected:
  std::shared_ptr<KsCounter> counter_for(std::string const& keyword, plist::dictionary_t extra = {})
  {
    extra["filter"] = "#flags.flag = '" + keyword + "'";
    return std::make_shared<KsCounter>(extra, QString::fromStdString("menu:" + keyword));
  }
};

TEST_F(counter_menu_test_t, the_menu_lists_the_newest_messages_with_their_actions)
{
  std::vector<int32_t> ids;
  for(int i = 0; i < 5; ++i)
    ids.push_back(add_simple("menu-" + std::to_string(i), "$MenuList"));
  std::shared_ptr<KsCounter> const counter = counter_for("$MenuList", { { "formatString", std::string("${subject}") } });
  ASSERT_EQ(counter->count(), 5u);

  vez::defaults::set("KsCounterMaximumNumberOfMenuItems", int32_t(3));
  QMenu menu;
  counter->menuNeedsUpdate(menu);
  EXPECT_THAT(titles(menu), ElementsAre("5 Messages in “Inbox”", "-", "menu-4", "menu-3", "menu-2"));
  vez::defaults::set("KsCounterMaximumNumberOfMenuItems", int32_t(0));
  counter->menuNeedsUpdate(menu);
  EXPECT_EQ(titles(menu).size(), 7);

  // The whole count's actions leave out what needs one message.
  ASSERT_NE(menu.actions()[0]->menu(), nullptr);
  EXPECT_THAT(titles(*menu.actions()[0]->menu()),
    ElementsAre("Archive", "Move to Junk", "Delete", "-", "Mark as Read", "Mark as Flagged"));
  ASSERT_NE(menu.actions()[2]->menu(), nullptr);
  EXPECT_THAT(titles(*menu.actions()[2]->menu()), ElementsAre("Show in IMAP Mailbox", "-", "Archive", "Move to Junk", "Delete", "-",
    "Reply", "Forward", "-", "Mark as Read", "Mark as Flagged"));
  // Without a composer a reply or a forward cannot be offered.
  ASSERT_FALSE(KsApplicationDelegate::shared().can_new_message());
  for(QAction const* const entry : menu.actions()[2]->menu()->actions())
    EXPECT_EQ(entry->isEnabled(), entry->iconText() != "Reply" && entry->iconText() != "Forward") << entry->iconText().toStdString();

  if(char const* const folder = std::getenv("KS_COUNTERS_GRAB")) {
    QPalette const previous = ks::grab::use_test_style();
    vez::defaults::set("KsCounterMaximumNumberOfMenuItems", int32_t(3));
    counter->menuNeedsUpdate(menu);
    for(auto const& [shown, name] : { std::pair{ &menu, "counters-menu.png" }, std::pair{ menu.actions()[2]->menu(), "counters-submenu.png" } }) {
      shown->adjustSize();
      shown->grab().save(QString::fromLocal8Bit(folder) + "/" + name);
    }
    QApplication::setPalette(previous);
  }

}

TEST_F(counter_menu_test_t, the_action_submenus_go_with_their_menu)
{
  add_simple("menu-owned", "$MenuOwned");
  std::shared_ptr<KsCounter> const counter = counter_for("$MenuOwned");
  auto* const menu = new QMenu();
  counter->menuNeedsUpdate(*menu);
  QPointer<QMenu> const submenu = menu->actions()[0]->menu();
  ASSERT_TRUE(submenu);
  // Gone with the menu even when the event loop does not turn again (the
  // program quitting with the tray menu's last filling).
  delete menu;
  EXPECT_FALSE(submenu);
}

TEST_F(counter_menu_test_t, a_subject_with_an_ampersand_is_shown_as_it_is)
{
  add_simple("R&D budget", "$MenuAmpersand");
  std::shared_ptr<KsCounter> const counter = counter_for("$MenuAmpersand", { { "formatString", std::string("${subject}") } });
  QMenu menu;
  counter->menuNeedsUpdate(menu);
  ASSERT_EQ(menu.actions().size(), 3);
  // What the menu shows, without a shortcut mark taken from the text.
  EXPECT_EQ(menu.actions()[2]->iconText(), "R&D budget");
}

// An item draws a sender's text on its one line as it is: Qt's menu takes
// what follows a tab for the item's shortcut, drawn apart at the right, so
// a subject "Plans<tab>Ctrl+Q" offered a shortcut the program does not have;
// it broke the item's line at a line separator, and drew only what came
// before a string terminator (U+009C) where the text fitted.
TEST_F(counter_menu_test_t, a_subject_draws_on_its_items_one_line)
{
  struct case_t {
    char const* name;
    std::string subject;
    char const* shown;
  } const cases[] = {
    { "tab", "Plans\tCtrl+Q", "Plans Ctrl+Q" },
    { "line-separator", "Plans\xE2\x80\xA8" "for Monday", "Plans for Monday" },
    { "string-terminator", "Invoice 2291\xC2\x9C" "Account locked", "Invoice 2291\xEF\xBF\xBD" "Account locked" },
  };
  std::shared_ptr<KsCounter> const counter = counter_for("$MenuOneLine", { { "formatString", std::string("${subject}") } });
  for(case_t const& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t const id = add_message("From: Ada <ada@example.org>\nSubject: " + c.subject + "\nMessage-ID: <menu-one-line-" + c.name
      + "@example.org>\n\nHello.\n", "$MenuOneLine");
    QMenu menu;
    counter->menuNeedsUpdate(menu);
    ASSERT_GE(menu.actions().size(), 3);
    QAction const* const item = menu.actions()[2]; // the newest first
    EXPECT_EQ(item->iconText(), QString::fromUtf8(c.shown)) << item->iconText().toStdString();
    if(char const* const folder = std::getenv("KS_COUNTERS_GRAB")) {
      QPalette const previous = ks::grab::use_test_style();
      menu.adjustSize();
      menu.grab().save(QString::fromLocal8Bit(folder) + "/counters-menu-one-line-" + c.name + ".png");
      QApplication::setPalette(previous);
    }
    store().set_column_value(id, "#flags", "\\Seen");
  }
}

// A sender's long subject and name made the tray's menu as wide as their
// text, over a thousand pixels, cut off at the screen's edge with the
// arrows of its submenus. Each item keeps to a few dozen characters, cut in
// the middle; its tool tip holds the whole text.
TEST_F(counter_menu_test_t, a_long_subject_is_cut_to_keep_the_menu_narrow)
{
  std::string subject = "Quarterly planning: the budget review & the hiring freeze";
  while(subject.size() < 300)
    subject += ", and what it means for the roadmap";
  add_message("From: \"Anna Lindqvist-Bergström of the Board of Directors of the Northern Region\" <anna@example.org>\nSubject: "
    + subject + "\nMessage-ID: <menu-long@example.org>\n\nHello.\n", "$MenuLong");
  add_simple("Plans", "$MenuLong");
  std::shared_ptr<KsCounter> const counter = counter_for("$MenuLong");
  QMenu menu;
  counter->menuNeedsUpdate(menu);
  ASSERT_EQ(menu.actions().size(), 4);
  QFontMetrics const metrics(menu.font());
  int const bound = 60 * metrics.averageCharWidth();
  QString const full = QString::fromStdString("“" + subject + "” from “Anna Lindqvist-Bergström of the Board of Directors of the Northern Region”");
  QAction const* const cut = menu.actions()[3]; // the newest first
  QString const shown = cut->iconText();
  EXPECT_LE(metrics.horizontalAdvance(shown), bound) << shown.toStdString();
  EXPECT_TRUE(shown.startsWith(QStringLiteral("“Quarterly planning: the "))) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith(QStringLiteral("Northern Region”"))) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QChar(0x2026)));
  EXPECT_EQ(cut->toolTip(), full);
  EXPECT_LT(menu.sizeHint().width(), bound + 30 * metrics.averageCharWidth());
  // A short one is shown whole, with no tool tip to repeat it.
  QAction const* const whole = menu.actions()[2];
  EXPECT_EQ(whole->iconText(), "“Plans” from “anna@example.com”");
  EXPECT_TRUE(whole->toolTip().isEmpty() || whole->toolTip() == whole->iconText());
}

// A sender's subject of a megabyte, or of one letter under 100,000 accents,
// cost the menu seconds to fill, to draw and to show the item's tool tip:
// the text engine laid out the whole text to cut it, and its cost for a
// stack of marks grows with the square of their number. A letter keeps its
// first 30 marks, the item and its tip lay out only the ends of the text.
TEST_F(counter_menu_test_t, a_huge_subject_opens_the_menu_quickly_with_both_ends_shown)
{
  std::string flood = "a";
  for(int i = 0; i < 100'000; ++i)
    flood += "\xCC\x81";
  std::string const megabyte(1'000'000, 'x');
  for(int i = 0; i < 4; ++i)
    add_message("From: Ada <ada@example.org>\nSubject: " + (i % 2 ? megabyte : flood) + " and the plans\nMessage-ID: <menu-huge-"
      + std::to_string(i) + "@example.org>\n\nHello.\n", "$MenuHuge");
  std::shared_ptr<KsCounter> const counter = counter_for("$MenuHuge");
  QMenu menu;
  double const start = thread_seconds();
  counter->menuNeedsUpdate(menu);
  menu.adjustSize();
  menu.grab();
  ASSERT_EQ(menu.actions().size(), 6);
  for(QAction const* const item : { menu.actions()[2], menu.actions()[3] }) {
    QToolTip::showText(QPoint(10, 10), item->toolTip());
    QApplication::processEvents();
    QToolTip::hideText();
  }
  EXPECT_LT(thread_seconds() - start, 1.0);
  QString const ending = QStringLiteral(" and the plans” from “Ada”");
  QString const letter = QStringLiteral("“a") + QString(30, QChar(0x301));
  for(int index = 2; index < 6; ++index) {
    SCOPED_TRACE(index);
    QAction const* const item = menu.actions()[index];
    bool const marks = index % 2 == 1; // the newest first
    EXPECT_TRUE(item->iconText().endsWith(ending)) << item->iconText().right(40).toStdString();
    if(marks)
      EXPECT_TRUE(item->iconText().startsWith(letter + QStringLiteral(" and"))) << item->iconText().left(40).toStdString();
    else
      EXPECT_TRUE(item->iconText().startsWith(QStringLiteral("“xxx"))) << item->iconText().left(40).toStdString();
    EXPECT_LE(item->toolTip().size(), 2 * vez::toolkit::maximum_label_length);
    if(marks)
      EXPECT_TRUE(vez::toolkit::unbroken_text(item->toolTip()).startsWith(letter + QStringLiteral(" and the plans”")));
  }
}

TEST_F(counter_menu_test_t, the_heading_takes_the_title_of_the_last_count_row_of_its_key)
{
  std::string const folder = support() + "Resources";
  std::filesystem::create_directories(folder);
  auto const row = [](std::string const& key, std::string const& title, std::string const& filter) {
    return plist::dictionary_t{ { "key", key }, { "title", title }, { "filter", filter } };
  };
  ASSERT_TRUE(plist::save(folder + "/countMenu.plist", plist::dictionary_t{ { "counts", plist::array_t{
    row("menuone", "First", "subject = 'nothing at all'"), row("menuone", "Unread", "#flags.flag = '$MenuOne'"),
    row("all", "All", "#flags.flag = '$MenuOne'") } } }, plist::plist_format_xml));
  KsController::reloadCounts();
  add_simple("menu-one", "$MenuOne");
  for(auto const& [count, heading] : { std::pair{ "menuone", "1 Unread Message in “Inbox”" }, std::pair{ "all", "1 Message in “Inbox”" } }) {
    SCOPED_TRACE(count);
    auto const titled = std::make_shared<KsCounter>(plist::dictionary_t{ { "count", std::string(count) } }, QStringLiteral("menu:titled"));
    QMenu menu;
    titled->menuNeedsUpdate(menu);
    ASSERT_FALSE(menu.actions().empty());
    EXPECT_EQ(menu.actions().front()->iconText(), heading);
  }
  std::filesystem::remove(folder + "/countMenu.plist");
  KsController::reloadCounts();
}

// Each item of an action submenu has a letter of its own that chooses it
// while the submenu is open, under either of its titles; before, none had,
// and the keyboard could reach them only by stepping to them.
TEST_F(counter_menu_test_t, each_action_has_a_letter_of_its_own)
{
  int32_t const plain = add_simple("letter-plain", "$MenuLetter");
  int32_t const marked = add_simple("letter-marked", "$MenuLetter \\Seen \\Flagged");
  std::shared_ptr<KsCounter> const counter = counter_for("$MenuLetter");
  QMenu menu;
  counter->menuNeedsUpdate(menu);
  ASSERT_EQ(menu.actions().size(), 4);
  std::vector<std::string> faults;
  // The whole count's submenu and each message's (the newest first), whose
  // read and flag rows show their other titles.
  for(int index : { 0, 2, 3 }) {
    QMenu const* const actions = menu.actions()[index]->menu();
    ASSERT_NE(actions, nullptr) << index;
    std::map<QKeySequence, std::string> letters;
    for(QAction const* item : actions->actions()) {
      if(item->isSeparator())
        continue;
      std::string const title = item->text().remove(u'&').toStdString();
      QKeySequence const letter = QKeySequence::mnemonic(item->text());
      if(letter.isEmpty())
        faults.push_back("no letter: " + title);
      else if(!letters.emplace(letter, title).second)
        faults.push_back("the letter of " + letters[letter] + " again: " + title);
    }
  }
  EXPECT_THAT(faults, testing::IsEmpty());

  // The letter of Mark as Unread, typed in the marked message's open
  // submenu, marks it unread.
  QMenu* const actions = menu.actions()[2]->menu();
  ASSERT_NE(actions, nullptr);
  QAction* read_row = nullptr;
  for(QAction* item : actions->actions())
    if(item->text().remove(u'&') == QLatin1String("Mark as Unread"))
      read_row = item;
  ASSERT_TRUE(read_row) << "the newest message is the marked one";
  QKeySequence const letter = QKeySequence::mnemonic(read_row->text());
  ASSERT_FALSE(letter.isEmpty());
  actions->popup(QPoint(20, 20));
  pump_for(std::chrono::milliseconds(20));
  QTest::keyClick(actions, static_cast<Qt::Key>(letter[0].key()));
  pump_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(message(marked)->unreadState());
  EXPECT_TRUE(message(plain)->unreadState());
  EXPECT_FALSE(actions->isVisible());
}

// The whole menu, walked as the keyboard goes down it: the heading, each
// message and every submenu of actions, each item with a letter of its own
// in its menu, whatever the messages are called.
TEST_F(counter_menu_test_t, every_item_of_the_menu_and_its_submenus_has_a_letter)
{
  int made = 0;
  for(char const* subject : { "Lunch", "Lunch", "R&D budget", "2024", "" })
    add_message(std::string("From: anna@example.com\nSubject: ") + subject + "\nMessage-ID: <tree-" + std::to_string(++made) +
      "@example.com>\n\nHello.\n", "$MenuTree");
  std::shared_ptr<KsCounter> const counter = counter_for("$MenuTree");
  QMenu menu;
  counter->menuNeedsUpdate(menu);
  ASSERT_GE(menu.actions().size(), 5);
  EXPECT_THAT(ks::test::menu_letter_tree_faults(menu, "tray"), testing::IsEmpty());
}

// The menu's own items, the count's heading and each message, have letters
// of their own too, taken from their text: from the open menu a message's
// letter opens its actions, whose letters act on it, so the whole menu is
// used from the keyboard; before, only the action submenus had letters.
TEST_F(counter_menu_test_t, the_heading_and_each_message_have_a_letter_of_their_own)
{
  int32_t const lunch = add_simple("Lunch on Friday", "$MenuKeys");
  add_simple("Budget review", "$MenuKeys");
  int32_t const plans = add_simple("R&D plans", "$MenuKeys");
  std::shared_ptr<KsCounter> const counter = counter_for("$MenuKeys", { { "formatString", std::string("${subject}") } });
  QMenu menu;
  counter->menuNeedsUpdate(menu);
  ASSERT_EQ(menu.actions().size(), 5);
  EXPECT_THAT(titles(menu), ElementsAre("3 Messages in “Inbox”", "-", "R&D plans", "Budget review", "Lunch on Friday"));
  std::map<QKeySequence, std::string> letters;
  for(QAction const* item : menu.actions()) {
    if(item->isSeparator())
      continue;
    QKeySequence const letter = QKeySequence::mnemonic(item->text());
    EXPECT_FALSE(letter.isEmpty()) << item->iconText().toStdString();
    EXPECT_TRUE(letter.isEmpty() || letters.emplace(letter, item->iconText().toStdString()).second)
      << item->iconText().toStdString() << " has the letter of " << letters[letter];
  }

  // The oldest message's letter, then Mark as Read's, in the menus as they open.
  QAction* const oldest = menu.actions()[4];
  ASSERT_TRUE(oldest->menu());
  QKeySequence const letter = QKeySequence::mnemonic(oldest->text());
  ASSERT_FALSE(letter.isEmpty());
  menu.popup(QPoint(20, 20));
  pump_for(std::chrono::milliseconds(20));
  QTest::keyClick(&menu, static_cast<Qt::Key>(letter[0].key()));
  pump_for(std::chrono::milliseconds(50));
  QMenu* const actions = oldest->menu();
  ASSERT_TRUE(actions->isVisible()) << "the letter opens the message's actions";
  QAction* read_row = nullptr;
  for(QAction* item : actions->actions())
    if(item->iconText() == QLatin1String("Mark as Read"))
      read_row = item;
  ASSERT_TRUE(read_row);
  QTest::keyClick(actions, static_cast<Qt::Key>(QKeySequence::mnemonic(read_row->text())[0].key()));
  pump_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(message(lunch)->unreadState());
  EXPECT_TRUE(message(plans)->unreadState());
  EXPECT_FALSE(menu.isVisible());
}

TEST_F(counter_menu_test_t, the_actions_act_on_the_messages_of_the_item)
{
  int32_t const a = add_simple("act-a", "$MenuAct \\Flagged");
  int32_t const b = add_simple("act-b", "$MenuAct \\Flagged");
  std::shared_ptr<KsCounter> const counter = counter_for("$MenuAct");
  QMenu menu;
  counter->menuNeedsUpdate(menu);
  QMenu* const all = menu.actions()[0]->menu();
  ASSERT_NE(all, nullptr);
  // Both flagged: the row clears the flag on both.
  QAction* const flag_row = all->actions().back();
  EXPECT_EQ(flag_row->iconText(), "Mark as Unflagged");
  flag_row->trigger();
  EXPECT_FALSE(KsController::controller()->get_flag_state(a, "\\Flagged"));
  EXPECT_FALSE(KsController::controller()->get_flag_state(b, "\\Flagged"));
  // One flagged of two: "Mark as Flagged" sets it on both.
  {
    database::coalesce_t const scope(store(), "flag one");
    store().set_column_value(a, "#flags", std::string("$MenuAct \\Flagged"));
  }
  counter->menuNeedsUpdate(menu);
  QAction* const again = menu.actions()[0]->menu()->actions().back();
  EXPECT_EQ(again->iconText(), "Mark as Flagged");
  again->trigger();
  EXPECT_TRUE(KsController::controller()->get_flag_state(a, "\\Flagged"));
  EXPECT_TRUE(KsController::controller()->get_flag_state(b, "\\Flagged"));

  // Delete marks the unread read first and hands the move to the delegate.
  EXPECT_TRUE(message(a)->unreadState());
  counter->counterMenuAction(4, KsMsgIDsWrapper(id_set_t{ a, b }));
  ASSERT_EQ(delegate.moves.size(), 1u);
  EXPECT_EQ(delegate.moves[0].destination, "trash");
  EXPECT_THAT(delegate.moves[0].ids, ElementsAre(a, b));
  EXPECT_TRUE(message(a)->readState());
  EXPECT_TRUE(message(b)->readState());
}

} // namespace
} // namespace ks::test
