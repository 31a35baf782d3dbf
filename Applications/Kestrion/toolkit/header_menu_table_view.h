#pragma once
// The table view of the interface's long flat lists: a QTableView whose
// rows are the model's rows, one height for all of them, none hidden or
// spanned, so a change of the rows (a reset, insertions, a new order)
// costs the view no visit of the rows: it paints and answers from a row's
// number. Everything else is the outline view's (header_menu_outline_view.h):
// the rows in the font and line height the user picks for them, the
// header's column menu and column state (header_column_menu.h), and a
// column that carries the tree, whose levels the cells draw themselves.
//
// Unlike a plain table: no grid, no row header, no tabbing from cell to
// cell, whole rows selected, Home and End go to the first and the last row,
// Left and Right scroll across without moving the current row, a cell of
// a hidden column scrolls its row into view, and the focus is drawn around
// the whole current row.
//
// Main thread only.
#include <toolkit/header_column_menu.h>

#include <QtWidgets/QTableView>

#include <functional>
#include <memory>
#include <string>

class VezHeaderContextMenuTableView : public QTableView, public VezFontManagerTarget {
  Q_OBJECT
public:
  explicit VezHeaderContextMenuTableView(QWidget* parent = nullptr);
  ~VezHeaderContextMenuTableView() override;

  // The column header, as the outline view names it.
  QHeaderView* header() const { return horizontalHeader(); }

  // The font keys' stem ("KsMessagesOutline"); starts following them.
  void setUserDefaultsIdentifier(QString const& identifier);
  std::string font_defaults_identifier() const override;
  std::string font_line_height_defaults_identifier() const override;
  // Reads the font and the line-height delta; true when either changed.
  bool readDefaults();
  double lineHeightDelta() const { return _lineHeightDelta; }
  double lineSpaceFactor() const { return _lineSpaceFactor; }
  void setLineSpaceFactor(double factor) { _lineSpaceFactor = factor; }
  // Every row's height.
  int rowHeight() const { return _rowHeight; }
  // (factor or 1) × the font's line height + the delta, rounded; subclasses
  // ask more of their cells.
  virtual void updateRowHeight();

  void setHeaderMenuDelegate(VezHeaderMenuDelegate delegate);
  // Built on first use; then the header's context menu.
  QMenu* headerMenu();
  QAction* headerMenuItemWithIdentifier(QString const& identifier);
  void columnStateChanged(QString const& identifier);
  QStringList outlineColumnCandidates() const;

  // The logical column that carries the tree (-1 until one is chosen: the
  // first).
  int treePosition() const { return _treePosition; }
  QString outlineColumnIdentifier() const;
  virtual void setOutlineColumn(QString const& identifier);

  plist::dictionary_t state();
  void setState(plist::dictionary_t const& state);

  int logicalIndexOfIdentifier(QString const& identifier) const;
  QString identifierOfColumn(int logical) const;
  QStringList shownColumns() const;

  // Select All and Deselect All (Ctrl+A and the menu) go to the handlers
  // when they are set: the list's owner decides what "all" is.
  // A row is brought into view whichever of its cells is asked for, one in
  // a hidden column too (the table would not move for it): hidden, the
  // list does not scroll across.
  void scrollTo(QModelIndex const& index, ScrollHint hint = EnsureVisible) override;

  void setSelectAllHandlers(std::function<void()> selectAll, std::function<void()> deselectAll);
  void selectAll() override;
  void deselectAll();

Q_SIGNALS:
  void rowHeightChanged();
  void columnsChanged();

protected:
  void setRowHeightValue(int height);
  QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
  void paintEvent(QPaintEvent* event) override;
  void currentChanged(QModelIndex const& current, QModelIndex const& previous) override;

private:
  QString _identifier;
  std::unique_ptr<VezHeaderColumnMenu> _columns;
  QPointer<VezFontTargetWatcher> _watcher;
  double _lineHeightDelta = 0;
  double _lineSpaceFactor = 0;
  int _rowHeight = 0;
  int _treePosition = -1;
  std::function<void()> _selectAll;
  std::function<void()> _deselectAll;
};
