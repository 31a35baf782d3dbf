#pragma once
// Toolbars made from data: a window's toolbar settings (its "type", the
// "allowedIdentifiers" and "defaultIdentifiers") and one shared catalogue of
// items, the shipped "toolbarItems.plist", whose rows say how each item looks
// and which command it sends.
//
// Item kinds: a two-state button (a row with "enabledSymbol"), a segmented
// item (one button per identifier of "segmentedItems", or one for the row
// itself) and an item hosted by a registered toolbar view (a row with
// "viewController"; the name is looked up among the views the application
// registered, never as code). Items send commands through the window's
// router; an item whose command nothing in the window performs is logged
// once and shown disabled. Symbols become freedesktop icons (symbols.h); a
// segment without one shows its row's resource "image" (at most 19 points
// high, or "KsToolbarIconHeight" when set), else its label, as it does
// under "KsUseOldToolbar".
//
// With "allowedIdentifiers" the user may customise the toolbar in a small
// dialog of the allowed items; the choice is saved in the user defaults
// under "KsToolbar Configuration " plus the toolbar's identifier. Read back,
// it keeps the items still allowed, each item once (spaces repeat), with a
// warning for an item it lists again; one that is no list is warned about
// and the default items shown.
//
// The items are validated again on the turn after each click or key press
// in the toolbar's window, keys typed into a text field aside (the other
// desktop's toolbars are validated after every event by the system; Qt's
// are not), and when a viewer asks (`validate_soon`, after each change of
// its selection, which may come without an event): a message selected with
// the mouse, the arrow keys or by the program enables Reply at once.
//
// Main thread only.
#include <toolkit/command_router.h>

#include <foundation/plist.h>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtWidgets/QToolBar>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QAction;
class QIcon;
class QMenu;
class QWidget;

// The catalogue, read once from the shipped resources.
class VezToolbarItemsManager {
public:
  static VezToolbarItemsManager& sharedInstance();
  // The rows; empty when the catalogue is missing or unreadable.
  plist::dictionary_t const& toolbar_items() const { return _items; }
  // For tests: the catalogue read from another file (empty path: nothing).
  void load(std::string const& path);

private:
  VezToolbarItemsManager();
  plist::dictionary_t _items;
};

// The catalogue row of an identifier, or nothing.
std::optional<plist::dictionary_t> SettingsForItemIdentifier(std::string const& identifier);

// Toolbar views the application offers by name ("viewController" rows).
using VezToolbarViewFactory = std::function<QWidget*()>;
void VezRegisterToolbarView(std::string const& name, VezToolbarViewFactory factory);

// Helpers a catalogue row names, registered by code: the title or image of
// a remembered value ("titleSelector", "imageSelector"; the value is the
// user default "Ks" + the item identifier with "toggle" as "Toggle" +
// "DefaultValue", shown on the item's first segment and followed as it
// changes), and the filling of a drop-down segment's menu ("menuSelector").
// A name nobody registered leaves the segment as it is and its menu empty.
using VezToolbarTitleFormatter = std::function<QString(std::string const& value)>;
using VezToolbarImageFormatter = std::function<QIcon(std::string const& value)>;
using VezToolbarMenuFiller = std::function<void(QMenu* menu)>;
void VezRegisterToolbarTitleFormatter(std::string const& name, VezToolbarTitleFormatter formatter);
void VezRegisterToolbarImageFormatter(std::string const& name, VezToolbarImageFormatter formatter);
void VezRegisterToolbarMenuFiller(std::string const& name, VezToolbarMenuFiller filler);
// "toggleTag" → "KsToggleTagDefaultValue".
std::string VezToolbarDefaultValueKey(std::string const& identifier);
// "toggleTag" → "KsToggleTagList": values an item with a "titleSelector"
// shows as segments of their own (titled by the formatter), in place of
// the remembered value's segment, followed as the key changes.
std::string VezToolbarListKey(std::string const& identifier);

// The desktop's spacer items, named as toolbar files name them.
extern char const* const VezToolbarFlexibleSpaceItemIdentifier;
extern char const* const VezToolbarSpaceItemIdentifier;
extern char const* const VezToolbarSeparatorItemIdentifier;

class VezToolbarValueWatch;
class QHBoxLayout;

class VezToolbarController final : public QObject, public VezCommandTarget {
public:
  // `router` (not owned) runs and validates the items' commands.
  VezToolbarController(plist::dictionary_t settings, VezCommandRouter const* router);
  ~VezToolbarController() override;

  QToolBar* toolbar() const { return _toolbar; }
  std::string const& identifier() const { return _identifier; }
  bool customizable() const { return _customizable; }
  std::vector<std::string> allowed_identifiers() const;
  std::vector<std::string> default_identifiers() const;
  // The items shown now, in order.
  std::vector<std::string> const& item_identifiers() const { return _shown; }
  bool is_toolbar_item_available(std::string const& identifier) const;
  // The actions of an item (one per segment), for tests and accessibility.
  std::vector<QAction*> actions_for_item(std::string const& identifier) const;

  // Enables, disables and checks every item from the router; logs each
  // command nobody performs once.
  void validate_visible_items();
  // Shows the given items (the customisation dialog's choice) and saves them.
  void set_item_identifiers(std::vector<std::string> const& identifiers, bool save);
  // The saved choice, when there is one.
  std::optional<std::vector<std::string>> saved_identifiers() const;
  std::string defaults_key() const;

  // The place of the first item with the identifier, or nothing.
  std::optional<std::size_t> index_of_item_identifier(std::string const& identifier) const;
  // Puts the item right after the first flexible space, when it is not
  // shown yet and there is a flexible space; removes the first such item.
  // Neither is saved as the user's choice.
  void insert_item_with_item_identifier(std::string const& identifier);
  void remove_item_with_item_identifier(std::string const& identifier);
  // Turns a two-state button item on or off; other items stay as they are.
  void set_state_for_item(bool on, std::string const& identifier);

  // The value of the list segment whose command runs now; nothing
  // otherwise (the command then reads the remembered value).
  std::optional<std::string> const& sending_value() const { return _sending_value; }

  // "KsUseOldToolbar" (segments show labels, not images) is read at the
  // first segmented item of the process; tests read it again with this.
  static void reread_display_defaults();

  void run_customization_dialog(QWidget* parent);
  // Focuses the hosted view of an item while the toolbar is visible.
  bool focus_item(std::string const& identifier);

  // Validates the items on the next turn of the main loop, once however
  // often it is asked before then: what a command acts on changed (the
  // selection) without an event in the window.
  void validate_soon();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void rebuild();
  bool add_item(std::string const& identifier);
  QAction* make_action(std::string const& identifier, plist::dictionary_t const& row, QWidget* owner);
  void add_menu_segment(plist::dictionary_t const& row, QWidget* holder, QHBoxLayout* layout);
  void show_default_value(std::string const& identifier, plist::dictionary_t const& row, std::vector<QAction*> const& actions);
  void show_value_list(std::string const& identifier, plist::dictionary_t const& row, QWidget* holder, QHBoxLayout* layout);

  plist::dictionary_t _settings;
  VezCommandRouter const* _router;
  QPointer<QToolBar> _toolbar;
  std::string _identifier;
  bool _customizable = false;
  std::vector<std::string> _shown;
  std::map<std::string, std::vector<QAction*>> _actions;
  std::map<std::string, QWidget*> _hosted;
  std::set<std::string> _reported;
  std::vector<std::unique_ptr<VezToolbarValueWatch>> _watches;
  std::optional<std::string> _sending_value;
  bool _validation_pending = false;
};
