#include "main_menu_submenus.h"

#include <viewers/main_menu_delegates.h>

#include <toolkit/command_router.h>
#include <toolkit/menu_item.h>

#include <QtWidgets/QApplication>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>

#include <vector>

namespace ks::shell {

void add_synchronize_menu(QMenu* file)
{
  auto* const synchronize = new QMenu(QStringLiteral("S&ynchronize"), file);
  synchronize->setAccessibleName(QStringLiteral("Synchronize"));
  synchronize->addAction(QStringLiteral("All Sources"));
  KsSynchronizeMenuDelegate::attach(synchronize);
  QAction* const first = file->actions().value(0);
  file->insertMenu(first, synchronize);
  if(first)
    file->insertSeparator(first);
}

QMenu* add_view_menu(QMenuBar* bar, VezCommandRouter const& router, QWidget* parent)
{
  auto* const view = new QMenu(QStringLiteral("&View"), parent);
  view->setAccessibleName(QStringLiteral("View"));

  auto* const columns = view->addMenu(QStringLiteral("&Columns"));
  columns->setAccessibleName(QStringLiteral("Columns"));
  columns->addAction(QStringLiteral("No Columns Available"))->setEnabled(false);
  KsColumnsMenuDelegate::attach(columns);

  // Four fixed items, then the alternatives of the shown message.
  QMenu* const parts = vez::toolkit::build_menu(QStringLiteral("Message &Body Parts"), {
    {QStringLiteral("Next Alternative"), "nextAlternative:", "~@]"},
    {QStringLiteral("Previous Alternative"), "previousAlternative:", "~@["},
    {QString(), "", ""},
    {QStringLiteral("Convert Markdown to HTML"), "toggleMarkdownToHTML:", ""},
  }, router, view);
  // Each window carries this menu in its own bar: a key that reached every
  // window would be ambiguous to Qt once a second one is open, and run in
  // none.
  for(QAction* item : parts->actions())
    item->setShortcutContext(Qt::WindowShortcut);
  parts->addSeparator();
  parts->addAction(QStringLiteral("plain/text"))->setEnabled(false);
  KsBodyPartsMenuDelegate::attach(parts);
  view->addMenu(parts);

  bar->addMenu(view);
  return view;
}

namespace {

QMenu* bar_menu_titled(QMenuBar* bar, QString const& title)
{
  for(QAction* action : bar->actions())
    if(action->menu() && action->text().remove(u'&') == QString(title).remove(u'&'))
      return action->menu();
  return nullptr;
}

// An item of the menu naming its command, with its key in the window.
QAction* new_item(QMenu* menu, QString const& title, std::string const& command, std::string const& key)
{
  auto* const item = new QAction(title, menu);
  item->setData(QString::fromStdString(command));
  vez::toolkit::set_key_equivalent(item, key);
  item->setShortcutContext(Qt::WindowShortcut);
  return item;
}

// Message ▸ "Quick Look Attachments…" (Ctrl+Y), run and validated through
// the window's router; the Message menu is made when the bar has none.
void add_quick_look_item(QMenuBar* bar, VezCommandRouter const& router)
{
  QMenu* message = bar_menu_titled(bar, QStringLiteral("&Message"));
  if(!message) {
    message = vez::toolkit::build_menu(QStringLiteral("&Message"), {}, router, bar);
    bar->addMenu(message);
  }
  QAction* const item = new_item(message, QStringLiteral("&Quick Look Attachments\u2026"), "quickLookAttachments:", "@y");
  message->addAction(item);
  QObject::connect(item, &QAction::triggered, message, [&router] { router.perform("quickLookAttachments:"); });
  vez::toolkit::validate_while_open(message, { item }, router);
}

// Items of the menu's own, each run through the router and validated by it
// while the menu is open; they come first, before what the menu held (a
// window's Edit menu has the data copies of the message export, its
// Message menu "Quick Look Attachments…"), with a separator between. Items
// are never added twice.
void add_leading_items(QMenu* menu, std::vector<vez::toolkit::menu_entry_t> const& entries, VezCommandRouter const& router)
{
  QList<QAction*> const held = menu->actions();
  for(QAction* item : held)
    for(vez::toolkit::menu_entry_t const& entry : entries)
      if(!entry.command.empty() && item->data().toString().toStdString() == entry.command)
        return;
  QAction* const first = held.value(0);
  std::vector<QAction*> added;
  for(vez::toolkit::menu_entry_t const& entry : entries) {
    if(entry.title.isEmpty()) {
      menu->insertSeparator(first);
      continue;
    }
    QAction* const item = new_item(menu, entry.title, entry.command, entry.key_equivalent);
    QObject::connect(item, &QAction::triggered, menu, [&router, command = entry.command] { router.perform(command); });
    menu->insertAction(first, item);
    added.push_back(item);
  }
  if(first && !first->isSeparator())
    menu->insertSeparator(first);
  vez::toolkit::validate_while_open(menu, added, router);
}

// Edit ▸ Find, after Undo and Redo, holding what the window can find with:
// "Search All Messages" takes the keyboard to its toolbar's search field.
void add_find_submenu(QMenu* edit, VezCommandRouter const& router)
{
  for(QAction* item : edit->actions())
    if(item->menu() && item->menu()->title() == QLatin1String("&Find"))
      return;
  QMenu* const find = vez::toolkit::build_menu(QStringLiteral("&Find"), {}, router, edit);
  add_leading_items(find, {
    {QStringLiteral("&Search All Messages"), "searchAllMessages:", "~@f"},
  }, router);
  QAction* const before = edit->actions().value(2);
  edit->insertSeparator(before);
  edit->insertMenu(before, find);
  if(before && !before->isSeparator())
    edit->insertSeparator(before);
}

// The message commands a user reaches by key: undoing, redoing and, through
// Edit ▸ Find, going to the search field in the Edit menu; deleting, filing
// and marking in the Message menu. The window routes each to the viewer that
// acts on the selection.
void add_message_command_items(QMenuBar* bar, VezCommandRouter const& router)
{
  QMenu* edit = bar_menu_titled(bar, QStringLiteral("&Edit"));
  if(!edit) {
    edit = vez::toolkit::build_menu(QStringLiteral("&Edit"), {}, router, bar);
    QMenu* const file = bar_menu_titled(bar, QStringLiteral("&File"));
    QAction* const after_file = file ? bar->actions().value(bar->actions().indexOf(file->menuAction()) + 1) : nullptr;
    bar->insertMenu(after_file, edit);
  }
  add_leading_items(edit, {
    {QStringLiteral("&Undo"), "undo:", "@z"},
    {QStringLiteral("&Redo"), "redo:", "@Z"},
  }, router);
  add_find_submenu(edit, router);
  QMenu* message = bar_menu_titled(bar, QStringLiteral("&Message"));
  if(!message) {
    message = vez::toolkit::build_menu(QStringLiteral("&Message"), {}, router, bar);
    bar->addMenu(message);
  }
  add_leading_items(message, {
    {QStringLiteral("Move to &Archive"), "archive:", "@M"},
    {QStringLiteral("Move to &Junk"), "toggleJunkMailbox:", "@J"},
    {QStringLiteral("&Move to Mailbox\u2026"), "moveToMailbox:", "~@t"},
    {QStringLiteral("&Delete"), "deleteMessage:", "\x7F"},
    {QStringLiteral("Cance&l Deletion"), "cancelDeletion:", "$\x7F"},
    {QString(), "", ""},
    {QStringLiteral("Mark as &Read/Unread"), "toggleReadState:", "@U"},
    {QString(), "", ""},
    {QStringLiteral("&Go to Mailbox\u2026"), "goToMailbox:", "@t"},
  }, router);
  // The other platform's Delete key is this keyboard's Backspace; a PC
  // keyboard has a Delete key of its own beside it, the one its desktop
  // removes list items with, so Delete answers too. (Text fields keep
  // both keys for their text.)
  for(QAction* item : message->actions())
    if(item->data().toString() == QLatin1String("deleteMessage:") && item->shortcuts().size() == 1)
      item->setShortcuts({ item->shortcut(), QKeySequence(Qt::Key_Delete) });
}

// The application's own closing items, which a desktop with one menu bar
// per window shows in each window's File menu: closing asks the window as
// its close box does, and quitting ends the program as the main window's
// item does (everything is written before the process ends).
void add_closing_items(QMenu* file, QMainWindow& window)
{
  for(QAction* item : file->actions())
    if(item->data().toString() == QLatin1String("terminate:"))
      return;
  auto add = [file](QString const& title, char const* command, char const* key) {
    QAction* const item = new_item(file, title, command, key);
    file->addAction(item);
    return item;
  };
  if(!file->isEmpty())
    file->addSeparator();
  QAction* const close = add(QStringLiteral("&Close Window"), "performClose:", "@w");
  QObject::connect(close, &QAction::triggered, &window, [&window] { window.close(); });
  file->addSeparator();
  QAction* const quit = add(QStringLiteral("&Quit Kestrion"), "terminate:", "@q");
  QObject::connect(quit, &QAction::triggered, &window, [] { QApplication::quit(); });
  // The menu asks the window's router for each item as it opens, and the
  // window's chain has no target for these two: they are always there.
  QObject::connect(file, &QMenu::aboutToShow, close, [close, quit] {
    close->setEnabled(true);
    quit->setEnabled(true);
  });
}

} // namespace

void add_main_submenus(QMainWindow& window, VezCommandRouter const& router)
{
  QMenuBar* const bar = window.menuBar();
  QMenu* file = bar_menu_titled(bar, QStringLiteral("&File"));
  if(!file) {
    file = vez::toolkit::build_menu(QStringLiteral("&File"), {}, router, bar);
    bar->insertMenu(bar->actions().value(0), file);
  }
  add_synchronize_menu(file);
  add_closing_items(file, window);
  if(!bar_menu_titled(bar, QStringLiteral("&View")))
    add_view_menu(bar, router, bar);
  add_quick_look_item(bar, router);
  add_message_command_items(bar, router);
}

} // namespace ks::shell
