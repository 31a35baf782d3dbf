#pragma once
// Menus of mailboxes: whenever the user picks a mailbox from a menu (the
// mailbox-set pop-up of the editors and the composer, the default search
// mailbox), the menu is built here from the mailbox tree: one item per node
// with its image, submenus for children, the sections "Mailboxes" and
// "Sources", an optional "Current Mailbox" item, the current choice shown
// and selected, and the nodes that must not be chosen made unchoosable.
//
// Unchoosable: the blocked mailbox (for example the smart mailbox being
// edited), every node whose query refers to it through any chain of
// aliases, and server nodes that cannot take messages. Such an item has no
// action; without children it is also disabled, with children it stays
// enabled so its submenu opens.
//
// An item carries its node's UUID as data; choosing calls the menu's
// callback with it ("CURRENT_MAILBOX" for the "Current Mailbox" item).
//
// Main thread only.
#include <model/mailbox.h>

#include <QtCore/QString>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>

#include <functional>

class KsSetsPopUpButton;

namespace ks::mailboxes {

using MailboxChosen = std::function<void(QString const& uuid)>;

inline constexpr char const* currentMailboxUUID = "CURRENT_MAILBOX";

// What a menu offers (the flags of the two callers).
struct MailboxMenuOptions {
  bool mailboxes = true;      // the "Mailboxes" section
  bool standardOnly = false;  // only standard mailboxes there; the blocked mailbox applies to "Sources" too
  bool topLevel = true;       // top-level items stay choosable
  bool currentMailbox = false; // a "Current Mailbox" item first
  QString choice;             // the UUID of the current choice
  KsMailboxRef blocked;       // the mailbox that must not be chosen
  bool small = false;         // small images (the control size)
};

// One node's item (owned by `menu`); choosable items call `chosen`.
QAction* menuItem(QMenu* menu, KsMailbox& mailbox, MailboxChosen const& chosen, KsMailbox const* blocked, bool small);
// A menu of the node's children; null without children.
QMenu* subMenu(QWidget* parent, KsMailbox& mailbox, MailboxChosen const& chosen, KsMailbox const* blocked, bool small);
// The standard mailboxes among the children ("ALL_MESSAGES" left out), no submenus.
void addStandardMailboxesToMenu(QMenu* menu, KsMailbox& mailbox, MailboxChosen const& chosen, KsMailbox const* blocked, bool small);
// Every child, with its submenu.
void addMailboxesToMenu(QMenu* menu, KsMailbox& mailbox, MailboxChosen const& chosen, KsMailbox const* blocked, bool small);

// Fills `menu` (emptied first). The roots are the mailbox manager's and the
// sources manager's unless given. With `popUp`, the current choice is
// selected in it (shown in bold); otherwise its item is checked.
void MakeMailboxMenu(QMenu* menu, MailboxChosen const& chosen, MailboxMenuOptions const& options,
  KsSetsPopUpButton* popUp = nullptr, KsMailboxRef mailboxesRoot = nullptr, KsMailboxRef sourcesRoot = nullptr);

// Whether an item of these menus can be chosen.
bool isChoosable(QAction const* item);

} // namespace ks::mailboxes

// The mailbox-set pop-up of the editors and the composer: shows the chosen
// mailbox with its image and offers the menu above when it opens.
class KsSetsPopUpButton : public QPushButton {
  Q_OBJECT

public:
  explicit KsSetsPopUpButton(QWidget* parent = nullptr);

  bool allowSmartMailboxes = true;
  bool allowIMAPMailboxesOnly = false;
  bool small = false;
  KsMailboxRef blockedMailbox;
  // The roots the menu is built from (the managers' when null).
  KsMailboxRef mailboxesRoot;
  KsMailboxRef sourcesRoot;

  KsMailboxRef selectedMailbox() const { return _selected; }
  void setSelectedMailbox(KsMailboxRef const& mailbox);
  // Whether the menu offers the top level ("no mailbox") as well; on at
  // first. Turned off with nothing selected, the pop-up selects the mailbox
  // imports go to by default (the sources manager's), so that a choice that
  // must be made starts out made.
  bool allowNoSelection() const { return _allowNoSelection; }
  void setAllowNoSelection(bool allow);
  // Builds the menu again (when it is about to show).
  void updateMenu();
  // Shows the item as the chosen one (the menu's current choice).
  void selectItem(QAction* item);

Q_SIGNALS:
  void mailboxChosen(QString const& uuid);

private:
  void itemSelected(QString const& uuid);

  QMenu* _menu;
  KsMailboxRef _selected;
  bool _allowNoSelection = true;
};
