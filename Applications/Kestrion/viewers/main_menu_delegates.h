#pragma once
// The submenus of the main menu that are filled each time they open:
// "Message Body Parts" (View: four fixed items, then the alternatives of
// the shown message), "Columns" (View: a copy of the main window's message
// list column menu) and "Synchronize" (File: "All Sources", then one item
// per IMAP account). Each delegate is attached to its menu and rebuilds it
// when the menu is about to show; it keeps no state of its own.
//
// The main window is the active layout window, else the most recently
// opened visible one; tests may name it.
//
// Ownership: a delegate is a child of the menu it was attached to. Main
// thread only.
#include <QtCore/QObject>

#include <functional>
#include <memory>

class KsMailbox;
class KsWindowController;
class QAction;
class QMenu;

// A viewer that lists the alternatives of the message it shows (the
// message viewer): it appends a separator and one item per alternative.
class KsAlternativesMenuSource {
public:
  virtual ~KsAlternativesMenuSource() = default;
  virtual void update_menu_with_alternatives(QMenu* menu) = 0;
};

namespace ks::main_menu {

using main_window_t = std::function<KsWindowController*()>;
// The main window as described above; `set_main_window` replaces the rule
// (null restores it).
KsWindowController* main_window();
void set_main_window(main_window_t rule);

// The process-wide instance of a column identifier: equal identifiers
// handed to menus are one shared string.
std::shared_ptr<QString const> column_identifier(QString const& identifier);

} // namespace ks::main_menu

class KsBodyPartsMenuDelegate final : public QObject {
public:
  static constexpr int fixed_items = 4;
  static KsBodyPartsMenuDelegate* attach(QMenu* menu);
  void menu_needs_update(QMenu* menu);

private:
  explicit KsBodyPartsMenuDelegate(QMenu* menu);
};

class KsColumnsMenuDelegate final : public QObject {
public:
  static KsColumnsMenuDelegate* attach(QMenu* menu);
  void menu_needs_update(QMenu* menu);
  // The menu has no key equivalents: it is never filled to look for one.
  static bool menu_has_key_equivalent() { return false; }
  // The copied item's column, when it stands for one.
  static QString column_of(QAction const* item);

private:
  explicit KsColumnsMenuDelegate(QMenu* menu);
};

class KsSynchronizeMenuDelegate final : public QObject {
public:
  using rebuilding_t = std::function<bool()>;
  using synchronizer_t = std::function<void(std::shared_ptr<KsMailbox> const&)>;
  // `rebuilding` answers whether the core is rebuilding the store (default:
  // the core's own answer); `synchronize` starts a synchronisation of a
  // source (default: the mailbox's own command, which on the root
  // synchronises every source).
  static KsSynchronizeMenuDelegate* attach(QMenu* menu, rebuilding_t rebuilding = {}, synchronizer_t synchronize = {});
  void menu_needs_update(QMenu* menu);
  // The source an item synchronises (the root for "All Sources").
  static std::shared_ptr<KsMailbox> mailbox_of(QAction const* item);

private:
  KsSynchronizeMenuDelegate(QMenu* menu, rebuilding_t rebuilding, synchronizer_t synchronize);
  QAction* item_for(QMenu* menu, QAction* item, std::shared_ptr<KsMailbox> const& mailbox);
  rebuilding_t _rebuilding;
  synchronizer_t _synchronize;
};
