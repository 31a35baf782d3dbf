#pragma once
// The column side of the interface's lists, shared by the outline view
// (a tree) and the table view (flat rows painted by number): the header's
// menu to show and hide columns, choose the column that carries the tree,
// and use or revert to the default columns, and the column layout captured
// as a property-list dictionary and restored from one:
//   "columnStates"   every column of the menu: {"identifier", "width"}
//   "enabledColumns" the identifiers of the shown columns, in display order
//   "outlineColumn"  the identifier of the column that carries the tree
// Keys that are missing leave that aspect alone; identifiers that name no
// column are skipped.
//
// Every column the view can ever show is a column of the model; hiding one
// hides its header section. The model answers per column, through
// headerData with the roles below, its identifier, its menu title and
// whether its width is fixed (fixed columns cannot carry the tree).
//
// Owned by its view (the menu is the view's child); main thread only.
#include <toolkit/font_manager.h>

#include <foundation/plist.h>

#include <QtCore/QPointer>
#include <QtCore/QStringList>

#include <functional>

class QAbstractItemView;
class QAction;
class QHeaderView;
class QMenu;
class QWidget;

enum VezHeaderRole : int {
  VezColumnIdentifierRole = Qt::UserRole + 100, // QString
  VezHeaderMenuTitleRole,                       // QString
  VezColumnFixedWidthRole,                      // bool
};

// Told when the user shows or hides columns and asked for the default
// columns; every member is optional.
struct VezHeaderMenuDelegate {
  std::function<void(QString const& identifier)> willAddTableColumn;
  std::function<void(QString const& identifier)> didAddTableColumn;
  std::function<void(QString const& identifier)> didRemoveTableColumn;
  std::function<void()> useAsDefaultColumns;
  std::function<void()> revertToDefaultColumns;
};

class VezHeaderColumnMenu {
public:
  // What the view answers and does: the logical column carrying the tree
  // (-1 for none, taken as the first), its own (overridable) choice of that
  // column, and the notice that the shown columns changed.
  struct view_hooks_t {
    std::function<int()> outlinePosition;
    std::function<void(QString const& identifier)> setOutlineColumn;
    std::function<void()> columnsChanged;
  };
  VezHeaderColumnMenu(QAbstractItemView& view, QHeaderView& header, view_hooks_t hooks);

  void setDelegate(VezHeaderMenuDelegate delegate) { _delegate = std::move(delegate); }

  // Built on first use; then the header's context menu.
  QMenu* menu();
  QAction* itemWithIdentifier(QString const& identifier);
  // Shows or hides a column as the menu does: the last shown column and the
  // column carrying the tree stay.
  void columnStateChanged(QString const& identifier);
  // The columns of the "Outline Column" submenu: shown, not fixed, in
  // display order.
  QStringList outlineColumnCandidates() const;
  QString outlineColumnIdentifier() const;
  // The menu's side of a new column carrying the tree: `apply` is given its
  // logical index between the former's item enabled again and the new
  // one's disabled (it cannot be hidden). False for an unknown identifier.
  bool changeOutlineColumn(QString const& identifier, std::function<void(int logical)> const& apply);

  plist::dictionary_t state();
  void setState(plist::dictionary_t const& state);

  int logicalIndexOfIdentifier(QString const& identifier) const;
  QString identifierOfColumn(int logical) const;
  QStringList shownColumns() const;

private:
  void fillOutlineMenu(QMenu* menu);

  QAbstractItemView& _view;
  QHeaderView& _header;
  view_hooks_t _hooks;
  QPointer<QMenu> _menu;
  VezHeaderMenuDelegate _delegate;
};

namespace vez::toolkit {
// Gives a list the font and line-height delta its font target's keys hold;
// true when either changed.
bool read_list_font_defaults(QWidget& view, VezFontManagerTarget const& target, double& lineHeightDelta);
} // namespace vez::toolkit
