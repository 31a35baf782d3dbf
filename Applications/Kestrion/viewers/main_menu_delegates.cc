/*
 * Refills three submenus from live state each time their QMenu announces that it is about to show.
 * attach() creates a delegate as a child of its menu, and the constructor connects that signal to
 * menu_needs_update(). The body parts and columns delegates go through main_window() to find the
 * viewer that supplies their items, while the synchronize delegate reads the sources from the
 * mailbox manager. Items can outlive what they stand for, so they reach original actions, submenus
 * and mailboxes through QPointer or weak_ptr and skip the work once the target is gone.
 */
#include "main_menu_delegates.h"

#include "message_list_view_controller.h"
#include "window_controller.h"

#include <message_list/message_list.h>

#include <model/core_facade.h>
#include <model/mailbox.h>
#include <model/mailbox_manager.h>
#include <model/mailbox_uuids.h>
#include <model/sources_manager.h>

#include <controller/controller.h>

#include <toolkit/application_window.h>
#include <toolkit/menu_item.h>
#include <toolkit/outside_text.h>

#include <QtCore/QPointer>
#include <QtGui/QAction>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>

#include <map>

namespace ks::main_menu {

namespace {

// Holds the replacement rule; an empty function means that main_window() applies its own. The
// static inside the function is made on first use, so it does not depend on the order in which
// files are initialised.
main_window_t& main_window_rule()
{
  static main_window_t made;
  return made;
}

} // namespace

KsWindowController* main_window()
{
  // A replacement rule has the last word: when it returns null, the open windows are not searched.
  if(main_window_rule())
    return main_window_rule()();
  std::vector<KsWindowController*> const& open = KsWindowController::open_controllers();
  QWidget* const active = QApplication::activeWindow();
  for(KsWindowController* controller : open)
    if(active && controller->is_window_loaded() && controller->window() == active)
      return controller;
  // Walks from the newest entry back. With A, B and C opened in that order, none of them active
  // and C hidden, the answer is B.
  for(auto it = open.rbegin(); it != open.rend(); ++it)
    if((*it)->is_window_loaded() && (*it)->window()->isVisible())
      return *it;
  return nullptr;
}

void set_main_window(main_window_t made)
{
  main_window_rule() = std::move(made);
}

// The map keeps its own reference to each string, so an identifier once seen stays for the rest of
// the run and later calls get the same pointer. operator[] inserts a null pointer for a new
// identifier, which is filled in through the reference.
std::shared_ptr<QString const> column_identifier(QString const& identifier)
{
  static std::map<QString, std::shared_ptr<QString const>> seen;
  std::shared_ptr<QString const>& shared = seen[identifier];
  if(!shared)
    shared = std::make_shared<QString const>(identifier);
  return shared;
}

} // namespace ks::main_menu

namespace {

// The property that holds a copied column item's identifier (one shared
// instance per identifier) and a synchronize item's source.
char const* const column_property = "ks.column";
char const* const source_property = "ks.source";

struct column_ref_t {
  std::shared_ptr<QString const> identifier;
};

// Weak, so that an item left in a closed menu does not keep a removed mailbox alive.
struct source_ref_t {
  std::weak_ptr<KsMailbox> mailbox;
};

} // namespace

// The macro specialises a Qt template and has to stand at global scope, ahead of the first
// QVariant::fromValue() or value() on these types; hence the unnamed namespace is closed here and
// opened again later.
Q_DECLARE_METATYPE(column_ref_t)
Q_DECLARE_METATYPE(source_ref_t)

// --- Message Body Parts -----------------------------------------------------

KsBodyPartsMenuDelegate::KsBodyPartsMenuDelegate(QMenu* menu) : QObject(menu)
{
  connect(menu, &QMenu::aboutToShow, this, [this, menu] { menu_needs_update(menu); });
}

KsBodyPartsMenuDelegate* KsBodyPartsMenuDelegate::attach(QMenu* menu)
{
  return new KsBodyPartsMenuDelegate(menu);
}

void KsBodyPartsMenuDelegate::menu_needs_update(QMenu* menu)
{
  QList<QAction*> const items = menu->actions();
  // Goes from the end down to the first item after the fixed ones. With 4 fixed items, a separator
  // and 2 alternatives, indexes 6, 5 and 4 go and 0 to 3 stay.
  for(qsizetype i = items.size() - 1; i >= fixed_items; --i) {
    menu->removeAction(items[i]);
    // An action with another parent is only taken out of the menu; deleting it is left to its
    // owner.
    if(items[i]->parent() == menu)
      delete items[i];
  }
  KsWindowController* const window = ks::main_menu::main_window();
  if(window)
    if(auto* const source = dynamic_cast<KsAlternativesMenuSource*>(window->target_for("updateMenuWithAlternatives:")))
      source->update_menu_with_alternatives(menu);
  // The fixed items keep theirs from one opening to the next.
  vez::toolkit::give_letters(menu);
}

// --- Columns -------------------------------------------------------------------

KsColumnsMenuDelegate::KsColumnsMenuDelegate(QMenu* menu) : QObject(menu)
{
  connect(menu, &QMenu::aboutToShow, this, [this, menu] { menu_needs_update(menu); });
}

KsColumnsMenuDelegate* KsColumnsMenuDelegate::attach(QMenu* menu)
{
  return new KsColumnsMenuDelegate(menu);
}

namespace {

// The column menu of the main window's message list: the list that would
// take a command, the deepest and last viewer first, as the window routes.
QMenu* main_window_columns_menu()
{
  KsWindowController* const window = ks::main_menu::main_window();
  if(!window)
    return nullptr;
  std::vector<KsViewController*> const& viewers = window->sorted_viewers();
  // A list that has no message list or no outline view yet is passed over, and the search goes on
  // with the next viewer.
  for(auto it = viewers.rbegin(); it != viewers.rend(); ++it)
    if(auto* const list = dynamic_cast<KsMessageListViewController*>(*it))
      if(KsMessageList* const shown = list->message_list())
        if(KsMessageListOutlineView* const view = shown->outlineView())
          return view->headerMenu();
  return nullptr;
}

// A copy of the items of `from` into `to`; a copy runs its original (the
// original, taken again from the list, when it is still there), and a
// submenu is copied anew each time it opens.
void copy_column_menu_items(QMenu* from, QMenu* to)
{
  for(QAction* original : from->actions()) {
    if(original->isSeparator()) {
      to->addSeparator();
      continue;
    }
    QAction* const copy = to->addAction(original->icon(), original->text());
    copy->setCheckable(original->isCheckable());
    copy->setChecked(original->isChecked());
    copy->setEnabled(original->isEnabled());
    copy->setToolTip(original->toolTip());
    if(QMenu* const submenu = original->menu()) {
      auto* const copied = new QMenu(original->text(), to);
      // The title carries the letter's "&"; the name read aloud does not.
      copied->setAccessibleName(submenu->accessibleName().isEmpty() ? QString(original->text()).remove(u'&') : submenu->accessibleName());
      QPointer<QMenu> const source(submenu);
      // Filling the submenu on opening, not now, copies its state as of that moment, and deeper
      // levels are handled by the recursive call. `copied` is the context object, so the
      // connection ends with it; when the original submenu is gone, the copy opens empty.
      QObject::connect(copied, &QMenu::aboutToShow, copied, [source, copied] {
        copied->clear();
        if(!source)
          return;
        Q_EMIT source->aboutToShow(); // the original fills itself when it opens
        copy_column_menu_items(source, copied);
      });
      copy->setMenu(copied);
      continue;
    }
    QString const identifier = original->data().toString();
    // Items without an identifier get no property, so column_of() answers an empty string for
    // them.
    if(!identifier.isEmpty())
      copy->setProperty(column_property, QVariant::fromValue(column_ref_t{ ks::main_menu::column_identifier(identifier) }));
    QPointer<QAction> const source(original);
    QObject::connect(copy, &QAction::triggered, copy, [source] {
      if(source)
        source->trigger();
    });
  }
}

} // namespace

void KsColumnsMenuDelegate::menu_needs_update(QMenu* menu)
{
  QMenu* const columns = main_window_columns_menu();
  menu->clear();
  if(!columns) {
    // A disabled line tells the user why the menu has nothing to offer.
    QAction* const none = menu->addAction(tr("No Columns Available"));
    none->setEnabled(false);
    return;
  }
  copy_column_menu_items(columns, menu);
}

QString KsColumnsMenuDelegate::column_of(QAction const* item)
{
  QVariant const value = item ? item->property(column_property) : QVariant();
  if(!value.canConvert<column_ref_t>())
    return QString();
  std::shared_ptr<QString const> const identifier = value.value<column_ref_t>().identifier;
  return identifier ? *identifier : QString();
}

// --- Synchronize ----------------------------------------------------------

KsSynchronizeMenuDelegate::KsSynchronizeMenuDelegate(QMenu* menu, rebuilding_t rebuilding, synchronizer_t synchronize) :
  QObject(menu), _rebuilding(std::move(rebuilding)), _synchronize(std::move(synchronize))
{
  // Empty functions are replaced here, so the rest of the class can call both without a check.
  // Without a core the default answers that no rebuild is running.
  if(!_rebuilding)
    _rebuilding = [] {
      ks::controller_t* const core = KsController::controller();
      return core && core->is_rebuilding();
    };
  if(!_synchronize)
    _synchronize = [](std::shared_ptr<KsMailbox> const& mailbox) { mailbox->synchronize(); };
  connect(menu, &QMenu::aboutToShow, this, [this, menu] { menu_needs_update(menu); });
}

KsSynchronizeMenuDelegate* KsSynchronizeMenuDelegate::attach(QMenu* menu, rebuilding_t rebuilding, synchronizer_t synchronize)
{
  return new KsSynchronizeMenuDelegate(menu, std::move(rebuilding), std::move(synchronize));
}

QAction* KsSynchronizeMenuDelegate::item_for(QMenu* menu, QAction* item, std::shared_ptr<KsMailbox> const& mailbox)
{
  if(!item)
    item = new QAction(menu);
  // The "All Sources" item is used again at each opening. Without dropping the earlier connection,
  // its third opening would leave three handlers, and one click would synchronise three times.
  item->disconnect(this);
  item->setProperty(source_property, QVariant::fromValue(source_ref_t{ mailbox }));
  std::weak_ptr<KsMailbox> const weak = mailbox;
  connect(item, &QAction::triggered, this, [this, weak] {
    if(std::shared_ptr<KsMailbox> const target = weak.lock())
      _synchronize(target);
  });
  return item;
}

void KsSynchronizeMenuDelegate::menu_needs_update(QMenu* menu)
{
  KsMailboxRef const root = KsMailboxManager::sharedInstance().sources().rootMailbox();
  // The first item is the table's "All Sources": it stays, now aimed at the root.
  QPointer<QAction> all = menu->actions().value(0);
  // A leading separator means the menu has no "All Sources" item to keep, so a new one is made.
  if(all && all->isSeparator())
    all = nullptr;
  if(!all)
    all = new QAction(tr("All Sources"), menu);
  // Makes the menu the owner of a kept item that came with another parent. The loop below then
  // spares it by pointer and deletes the other items the menu owns; actions() returns a list of
  // its own, so removing while iterating is fine.
  all->setParent(menu);
  for(QAction* item : menu->actions()) {
    menu->removeAction(item);
    if(item != all.data() && item->parent() == menu)
      delete item;
  }
  menu->addAction(item_for(menu, all, root));
  // Without a root the item stays visible but disabled, and its weak reference locks to null.
  all->setEnabled(bool(root));
  menu->addSeparator();
  if(root) {
    // Asked once per opening, so the account items agree with each other; a rebuild that ends
    // while the menu is open shows at the next opening.
    bool const rebuilding = _rebuilding();
    for(KsMailboxRef const& child : root->submailboxes()) {
      if(!child || !child->isIMAPMailbox())
        continue;
      QAction* const item = item_for(menu, nullptr, child);
      // An account's name is shown as it is, its letter given below.
      item->setText(vez::toolkit::menu_item_text(child->displayName()));
      item->setEnabled(!rebuilding);
      menu->addAction(item);
    }
  }
  vez::toolkit::give_letters(menu);
}

// Null for a null item, for one without a source such as a separator, and for a source that no
// longer exists.
std::shared_ptr<KsMailbox> KsSynchronizeMenuDelegate::mailbox_of(QAction const* item)
{
  QVariant const value = item ? item->property(source_property) : QVariant();
  return value.canConvert<source_ref_t>() ? value.value<source_ref_t>().mailbox.lock() : nullptr;
}
