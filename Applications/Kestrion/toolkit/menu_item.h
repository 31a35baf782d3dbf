#pragma once
// Menu items with two-column titles: the title on the left and, on the right,
// a key equivalent or tab trigger the item shows but does not itself answer to
// (Qt's menus draw the text after a tab as that right-hand column). Key
// equivalents are given as event strings and mapped to the desktop's keys
// only here (key_mapping.h).
//
// Main thread only.
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <string>
#include <vector>

class QAction;
class QMenu;
class QWidget;
class VezCommandRouter;

namespace vez::toolkit {

// The item's key equivalent: its shortcut on this desktop. The empty string
// and the missing-value marker clear it.
void set_key_equivalent(QAction* action, std::string const& event_string);

// Shows an event string's keys in the right-hand column, remembered for
// update_title(); the marker or the empty string shows nothing new (an
// earlier column stays).
void set_inactive_key_equivalent(QAction* action, std::string const& event_string);

// Shows a tab trigger and "⇥" in the right-hand column, remembered for
// update_title(); the marker shows nothing new, an empty trigger is shown.
void set_tab_trigger(QAction* action, std::string const& trigger);

// The two-column title: the current title and `activation` on the right.
void set_activation_string(QAction* action, QString const& activation);

// The title without the right-hand column.
QString plain_title(QAction const* action);

// A new title that keeps the right-hand column: the remembered key
// equivalent, then the remembered tab trigger, are applied again.
void update_title(QAction* action, QString const& title);

// A title that changes with the program's state ("Show Threads" and "Hide
// Threads") without breaking a shortcut the user assigned to the item: a
// user's key bindings name items by their plain title, so while the item
// has one (user_key_equivalent_property holds its event string) the plain
// title stays and only the shown text changes. Otherwise the title changes.
void set_dynamic_title(QAction* action, QString const& title);
extern char const* const user_key_equivalent_property;

// Gives every item of the menu without a letter one of its own (a "&" put
// into its title), so it can be chosen from the keyboard while the menu is
// open: the letters items already have are kept, then the items with the
// fewest letters to choose from go first, each taking the first letter of
// a word of its title that no item has, else any free letter of it. An item
// whose letters are all taken stays without one (Qt then moves between the
// items that share a key). "&&" stays a plain "&". A disabled item with no
// command and no submenu only informs (a heading) and is given none.
void give_letters(QMenu* menu);
// The same for the menu and every submenu it holds, each on its own.
void give_letters_throughout(QMenu* menu);

// The object an item stands for (a search, a mailbox), which the command
// it sends reads; the item's data stays its command name.
void set_represented_object(QAction* action, QVariant const& object);
QVariant represented_object(QAction const* action);

// A bullet mark for a mixed state, in place of the item's own image, which
// comes back when the state is no longer mixed.
void set_modified_state(QAction* action, bool modified);

// One row of a menu table: a separator when the title is empty.
struct menu_entry_t {
  QString title;
  std::string command;        // the action name the router runs, "reply:"
  std::string key_equivalent; // an event string, "@r"
};

// Validates the items through the router each time the menu opens, and
// enables them again when it closes: a disabled item's shortcut is dead, so
// an item turned off while it could not run (nothing selected) would keep
// its key from working once it can. A key press runs the command only when
// the router then finds it enabled.
void validate_while_open(QMenu* menu, std::vector<QAction*> const& items, VezCommandRouter const& router);

// A menu from a table whose items run their command through the router and
// are validated by it each time the menu opens.
QMenu* build_menu(QString const& title, std::vector<menu_entry_t> const& entries, VezCommandRouter const& router, QWidget* parent);

} // namespace vez::toolkit
