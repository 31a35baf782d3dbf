/*
 * Fills a menu from the mailbox tree and runs the pop-up button that shows it. MakeMailboxMenu
 * lays out the sections, menuItem makes one item per node and subMenu recurses into children; a
 * pick reaches the caller as a UUID through the `chosen` callback. The button rebuilds its menu
 * each time it is about to show, and the builder calls back into selectItem to put the current
 * choice in the title. Blocking works by cutting an item's signal and marking it with a property
 * that isChoosable reads.
 */
#include "mailbox_menu.h"

#include "mailbox_image.h"

#include <model/mailbox_manager.h>
#include <model/mailbox_uuids.h>
#include <model/sources_manager.h>
#include <toolkit/menu_item.h>
#include <toolkit/outside_text.h>

#include <QtCore/QVariant>

namespace ks::mailboxes {
namespace {

// An action that was never given this property, such as a separator, reads as false and so counts
// as unchoosable.
char const* const choosableProperty = "ksChoosable";

void makeUnchoosable(QAction* item, bool hasChildren)
{
  item->setProperty(choosableProperty, false);
  // Cuts every receiver of the signal, so an item left enabled for its submenu still calls
  // nothing. It has to run after the callback is connected.
  QObject::disconnect(item, &QAction::triggered, nullptr, nullptr);
  if(!hasChildren)
    item->setEnabled(false);
}

QAction* headerItem(QMenu* menu, QString const& title)
{
  QAction* const item = menu->addAction(title);
  item->setEnabled(false);
  item->setProperty(choosableProperty, false);
  return item;
}

void insertFirst(QMenu* menu, QAction* item)
{
  QList<QAction*> const items = menu->actions();
  QAction* const separator = new QAction(menu);
  separator->setSeparator(true);
  // The separator goes in before the old first item and the new item before the separator, giving
  // item, separator, old items. A null position appends, which covers an empty menu. After two
  // calls the later item is on top.
  menu->insertAction(items.isEmpty() ? nullptr : items.front(), separator);
  menu->insertAction(separator, item);
}

} // namespace

bool isChoosable(QAction const* item)
{
  return item && item->isEnabled() && item->property(choosableProperty).toBool();
}

QAction* menuItem(QMenu* menu, KsMailbox& mailbox, MailboxChosen const& chosen, KsMailbox const* blocked, bool small)
{
  // The menu is only the parent here; the item does not show until the caller adds it.
  QAction* const item = new QAction(vez::toolkit::menu_item_text(mailbox.storedName()), menu);
  item->setData(mailbox.UUID());
  item->setIcon(small ? smallImage(mailbox) : regularImage(mailbox));
  item->setProperty(choosableProperty, true);
  // The callback holds a copy of the UUID and not the node, so it does not depend on the node
  // living as long as the menu.
  QString const uuid = mailbox.UUID();
  QObject::connect(item, &QAction::triggered, item, [chosen, uuid] {
    if(chosen)
      chosen(uuid);
  });
  bool const hasChildren = mailbox.numberOfSubmailboxes() > 0;
  // Compared by address, so this also catches a blocked mailbox that has no UUID yet. The tests
  // below need that UUID, and with no blocked mailbox none of them runs.
  if(blocked == &mailbox) {
    makeUnchoosable(item, hasChildren);
  }
  else if(blocked && !blocked->UUID().isEmpty()) {
    // A node whose query builds on the blocked one would make a cycle.
    if(mailbox.queryDependsOnMailbox(blocked->UUID()))
      makeUnchoosable(item, hasChildren);
    else if(mailbox.isIMAPMailbox() && !mailbox.isDragTarget())
      makeUnchoosable(item, hasChildren);
  }
  return item;
}

QMenu* subMenu(QWidget* parent, KsMailbox& mailbox, MailboxChosen const& chosen, KsMailbox const* blocked, bool small)
{
  // Null is how callers learn that a node is a leaf and needs no submenu.
  if(mailbox.numberOfSubmailboxes() == 0)
    return nullptr;
  QMenu* const menu = new QMenu(parent);
  for(KsMailboxRef const& child : mailbox.submailboxes()) {
    QAction* const item = menuItem(menu, *child, chosen, blocked, small);
    menu->addAction(item);
    if(QMenu* const children = subMenu(menu, *child, chosen, blocked, small))
      item->setMenu(children);
    else if(!isChoosable(item))
      item->setEnabled(false);
  }
  return menu;
}

void addStandardMailboxesToMenu(QMenu* menu, KsMailbox& mailbox, MailboxChosen const& chosen, KsMailbox const* blocked, bool small)
{
  for(KsMailboxRef const& child : mailbox.submailboxes())
    if(child->standardMailbox && child->UUID() != "ALL_MESSAGES")
      menu->addAction(menuItem(menu, *child, chosen, blocked, small));
}

void addMailboxesToMenu(QMenu* menu, KsMailbox& mailbox, MailboxChosen const& chosen, KsMailbox const* blocked, bool small)
{
  for(KsMailboxRef const& child : mailbox.submailboxes()) {
    QAction* const item = menuItem(menu, *child, chosen, blocked, small);
    menu->addAction(item);
    if(QMenu* const children = subMenu(menu, *child, chosen, blocked, small))
      item->setMenu(children);
  }
}

void MakeMailboxMenu(QMenu* menu, MailboxChosen const& chosen, MailboxMenuOptions const& options, KsSetsPopUpButton* popUp,
  KsMailboxRef mailboxesRoot, KsMailboxRef sourcesRoot)
{
  // Deletes the items of the last filling, so pointers to them must not be kept from one build to
  // the next.
  menu->clear();
  if(!mailboxesRoot)
    mailboxesRoot = KsMailboxManager::sharedInstance().rootMailbox();
  if(!sourcesRoot)
    sourcesRoot = KsMailboxManager::sharedInstance().sources().rootMailbox();
  // A plain pointer is enough, because `options` holds the mailbox during the call and no callback
  // keeps it.
  KsMailbox const* const blocked = options.blocked.get();

  KsMailboxRef current = options.choice.isEmpty() ? nullptr : KsMailboxUUIDs::sharedInstance().mailboxForUUID(options.choice);
  if(options.mailboxes) {
    headerItem(menu, QObject::tr("Mailboxes"));
    if(mailboxesRoot) {
      if(options.standardOnly)
        addStandardMailboxesToMenu(menu, *mailboxesRoot, chosen, blocked, options.small);
      else
        addMailboxesToMenu(menu, *mailboxesRoot, chosen, blocked, options.small);
    }
    menu->addSeparator();
  }
  headerItem(menu, QObject::tr("Sources"));
  // With a null blocked mailbox, menuItem leaves every source choosable.
  if(sourcesRoot)
    addMailboxesToMenu(menu, *sourcesRoot, chosen, options.standardOnly ? blocked : nullptr, options.small);

  // Takes the action from the top level only; items inside submenus keep theirs. Passing true
  // leaves the items enabled at first, then those with no submenu to open are disabled. Items
  // inserted at the top further down are not touched.
  if(!options.topLevel) {
    for(QAction* const item : menu->actions()) {
      makeUnchoosable(item, true);
      if(!item->menu() || item->menu()->actions().isEmpty())
        item->setEnabled(false);
    }
  }
  // With no known choice, a menu that lists all mailboxes falls back to the "ALL_MESSAGES" node as
  // its current one.
  if(!current && options.mailboxes && !options.standardOnly)
    current = KsMailboxUUIDs::sharedInstance().mailboxForUUID("ALL_MESSAGES");

  QAction* selected = nullptr;
  if(options.currentMailbox) {
    QAction* const item = new QAction(QObject::tr("Current Mailbox"), menu);
    item->setData(QString(currentMailboxUUID));
    item->setProperty(choosableProperty, true);
    QObject::connect(item, &QAction::triggered, item, [chosen] {
      if(chosen)
        chosen(currentMailboxUUID);
    });
    insertFirst(menu, item);
    if(options.choice == currentMailboxUUID)
      selected = item;
  }
  if(options.choice != currentMailboxUUID) {
    // Looks at top-level items only, and the last match wins. A mailbox inside a submenu is not
    // found here and gets an item of its own at the top.
    for(QAction* const item : menu->actions())
      if(current && !item->isSeparator() && item->data().toString() == current->UUID() && !current->UUID().isEmpty())
        selected = item;
    if(!selected) {
      QAction* item = nullptr;
      // This item only shows the choice, under its full name where there is one. It has no
      // callback and is marked unchoosable.
      if(current) {
        item = new QAction(vez::toolkit::menu_item_text(current->fullName().isEmpty() ? current->storedName() : current->fullName()), menu);
        item->setIcon(options.small ? smallImage(*current) : regularImage(*current));
        item->setData(current->UUID());
        item->setProperty(choosableProperty, false);
        selected = item;
      }
      else {
        // Not stored in `selected`, so the button's title is not touched in this case.
        item = new QAction(QObject::tr("No mailbox selected"), menu);
        item->setEnabled(false);
        item->setProperty(choosableProperty, false);
      }
      insertFirst(menu, item);
    }
  }
  if(selected) {
    if(popUp) {
      popUp->selectItem(selected);
    }
    else {
      selected->setCheckable(true);
      selected->setChecked(true);
    }
  }
}

} // namespace ks::mailboxes

// --- the pop-up ---------------------------------------------------------------------------

KsSetsPopUpButton::KsSetsPopUpButton(QWidget* parent) : QPushButton(parent), _menu(new QMenu(this))
{
  setMenu(_menu);
  setAccessibleName(tr("Mailbox"));
  setText(tr("No mailbox selected"));
  // Building at each opening lets the menu follow changes in the mailbox tree.
  connect(_menu, &QMenu::aboutToShow, this, &KsSetsPopUpButton::updateMenu);
}

void KsSetsPopUpButton::setSelectedMailbox(KsMailboxRef const& mailbox)
{
  // Sends no signal: mailboxChosen is kept for picks made in the menu.
  _selected = mailbox;
  setText(mailbox ? vez::toolkit::menu_item_text(mailbox->storedName()) : tr("No mailbox selected"));
  setIcon(mailbox ? (small ? ks::mailboxes::smallImage(*mailbox) : ks::mailboxes::regularImage(*mailbox)) : QIcon());
  setAccessibleDescription(mailbox ? mailbox->fullName() : QString());
}

void KsSetsPopUpButton::setAllowNoSelection(bool allow)
{
  // Only turning it off with nothing selected changes the selection, and that happens without
  // mailboxChosen.
  _allowNoSelection = allow;
  if(!allow && !_selected)
    setSelectedMailbox(KsMailboxManager::sharedInstance().sources().defaultImportMailbox());
}

void KsSetsPopUpButton::updateMenu()
{
  ks::mailboxes::MailboxMenuOptions options;
  options.mailboxes = allowSmartMailboxes;
  options.standardOnly = allowIMAPMailboxesOnly;
  // Without "no selection", the top-level items only open their submenus.
  options.topLevel = _allowNoSelection;
  options.currentMailbox = false;
  options.choice = _selected ? _selected->UUID() : QString();
  options.blocked = blockedMailbox;
  options.small = small;
  ks::mailboxes::MakeMailboxMenu(_menu, [this](QString const& uuid) { itemSelected(uuid); }, options, this, mailboxesRoot, sourcesRoot);
  // After the choice went to the button's title, which has no letter of
  // its own (its label has).
  vez::toolkit::give_letters_throughout(_menu);
}

void KsSetsPopUpButton::selectItem(QAction* item)
{
  // Changes what is shown and leaves _selected alone, so it can run during a rebuild without
  // altering the choice.
  if(!item)
    return;
  // The chosen item is shown in bold and highlighted when the menu opens,
  // as a combo box shows its current item: a check mark would take the
  // place of the mailbox's image in the desktop's menus.
  for(QAction* const other : _menu->actions()) {
    QFont font = other->font();
    // Set on the other items too, so an item that was bold before goes back to normal.
    font.setBold(other == item);
    other->setFont(font);
  }
  _menu->setActiveAction(item);
  setText(item->text());
  setIcon(item->icon());
}

void KsSetsPopUpButton::itemSelected(QString const& uuid)
{
  // The selection changes before the signal goes out, so a receiver that asks selectedMailbox()
  // gets the new one.
  setSelectedMailbox(KsMailboxUUIDs::sharedInstance().mailboxForUUID(uuid));
  Q_EMIT mailboxChosen(uuid);
}
