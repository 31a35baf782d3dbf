#include "message_io_menus.h"

#include <viewers/message_io_hooks.h>

#include <message_io/export_panel.h>
#include <message_io/import_window.h>
#include <message_io/print_panel.h>

#include <toolkit/command_router.h>
#include <toolkit/menu_item.h>

#include <QtCore/QPointer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>

namespace ks::shell {
namespace {

KsMessagesImporter& importer()
{
  static QPointer<KsMessagesImporter> made;
  if(!made)
    made = new KsMessagesImporter(qApp);
  return *made;
}

// The bar's menu of that title, made at its end when there is none; a made
// menu validates its items through the router each time it opens.
QMenu* menu_titled(QMenuBar* bar, QString const& title, VezCommandRouter const& router)
{
  for(QAction* action : bar->actions())
    if(action->menu() && action->text() == title)
      return action->menu();
  QMenu* const made = vez::toolkit::build_menu(title, {}, router, bar);
  bar->addMenu(made);
  return made;
}

// The closing "Quit" group of a menu (with the separator before it), which
// stays last; empty when the menu has none.
QList<QAction*> quit_group(QMenu* menu)
{
  QList<QAction*> const actions = menu->actions();
  for(qsizetype i = 0; i < actions.size(); ++i)
    if(actions[i]->data().toString() == QLatin1String("terminate:"))
      return actions.mid(i > 0 && actions[i - 1]->isSeparator() ? i - 1 : i);
  return {};
}

// Adds the table's items to the menu as a group of their own, before its
// "Quit" group; they run through the router and are validated by it each
// time the menu opens (their keys stay live while it is closed). (Appended,
// not inserted: Qt's menus drew separators inserted before others as
// nothing.)
void add_items(QMenu* menu, std::vector<vez::toolkit::menu_entry_t> const& entries, VezCommandRouter const& router)
{
  QList<QAction*> const closing = quit_group(menu);
  for(QAction* action : closing)
    menu->removeAction(action);
  if(!menu->isEmpty())
    menu->addSeparator();
  std::vector<QAction*> added;
  for(vez::toolkit::menu_entry_t const& entry : entries) {
    if(entry.title.isEmpty()) {
      menu->addSeparator();
      continue;
    }
    QAction* const action = menu->addAction(entry.title);
    action->setData(QString::fromStdString(entry.command));
    vez::toolkit::set_key_equivalent(action, entry.key_equivalent);
    action->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(action, &QAction::triggered, menu, [&router, command = entry.command] { router.perform(command); });
    added.push_back(action);
  }
  if(!closing.isEmpty() && !closing.front()->isSeparator())
    menu->addSeparator();
  menu->addActions(closing);
  vez::toolkit::validate_while_open(menu, added, router);
}

} // namespace

bool install_message_io_hooks()
{
  KsMessageIOHooks hooks;
  hooks.export_data = [](QWidget* window, KsMessageIOHooks::parts_t const& parts) { KsExportData(window, parts); };
  hooks.export_data_again = [](QWidget* window, KsMessageIOHooks::parts_t const& parts) { KsExportDataAgain(window, parts); };
  hooks.copy_data = [](QWidget* window, KsMessageIOHooks::parts_t const& parts) { KsCopyData(window, parts); };
  hooks.copy_data_to_pasteboard = [](KsMessageIOHooks::parts_t const& parts) { KsCopyDataToPasteboard(parts); };
  hooks.print_messages = [](QWidget* window, KsMessageIOHooks::parts_t const& messages) { KsPrintMessages(window, messages); };
  hooks.import_messages = [](QWidget* window) { importer().import(window); };
  hooks.import_files = [](QStringList const& paths, QString const& url, QString const& full_name) {
    return importer().importFiles(paths, url, full_name);
  };
  KsMessageIOHooks::install(std::move(hooks));
  return true;
}

void add_message_io_menus(QMainWindow& window, VezCommandRouter const& router)
{
  QMenuBar* const bar = window.menuBar();
  add_items(menu_titled(bar, QStringLiteral("&File"), router), {
    { QStringLiteral("&Import Messages…"), "importMessages:", "" },
    { QStringLiteral("&Export…"), "exportData:", "" },
    { QStringLiteral("Export A&gain"), "exportDataAgain:", "" },
    { QString(), "", "" },
    { QStringLiteral("&Print…"), "printDocument:", "@p" },
  }, router);
  add_items(menu_titled(bar, QStringLiteral("&Edit"), router), {
    { QStringLiteral("Copy &Data As…"), "copyData:", "" },
    { QStringLiteral("Copy Data A&gain"), "copyDataAgain:", "" },
  }, router);
}

} // namespace ks::shell
