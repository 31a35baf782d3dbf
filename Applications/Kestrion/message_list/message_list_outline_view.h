#pragma once
// The message list's outline view: the toolkit's table view of flat rows
// (a change of a million rows costs it no visit of the rows) with the
// user's list font ("KsMessagesOutlineFont", "KsMessagesOutlineLineHeightDelta")
// and header menu, plus what the list needs: a row height computed from its
// columns (their content height and margin), the switch between the
// single-line look and the multi-line one (a column with more than one row
// of values: rows separated by lines), formatter changes handed to what is
// on screen, a header click that re-sorts, and row actions shown as buttons
// at the row's edges while the pointer is over it (multi-line look only)
// and in the row's context menu. Drags out of the list and drops onto it
// go to the drag delegate (message_drag.h); while a drop would be taken
// the whole list is outlined. Typed letters do not select rows: they go on
// to the window's key bindings.
//
// Main thread only.
#include <message_list/message_drag.h>
#include <message_list/message_list_model.h>
#include <message_list/row_actions.h>

#include <toolkit/header_menu_table_view.h>

#include <QtCore/QPointer>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class KsMessageListOutlineView final : public VezHeaderContextMenuTableView {
  Q_OBJECT
public:
  explicit KsMessageListOutlineView(QWidget* parent = nullptr);

  void setListModel(KsMessageListModel* model);
  KsMessageListModel* listModel() const { return _model; }

  bool multiLineMode() const { return _multiLineMode; }
  // The row height from the shown columns' cells; the columns get the
  // view's font first.
  void updateRowHeight() override;
  // Row height and look after the shown columns changed.
  void updateStyle();
  // A column's formatter changed its output: the rows on screen repaint.
  void didUpdateSharedFormatter();
  bool sortingIsAscending() const;
  // Gives every resizable column its starting width: its minimum, at least
  // 100, and for dates room for the medium style (saved states override).
  void applyNaturalWidths();
  // The column that carries the tree also takes the room the others leave.
  void setOutlineColumn(QString const& identifier) override;

  // The actions of a row at one edge, whether a command may run, and what
  // runs it.
  struct row_actions_t {
    std::function<std::vector<KsRowAction>(int row, bool leading)> actions;
    std::function<bool(std::string const& selector)> enabled;
    std::function<void(int row, KsRowAction const& action)> perform;
  };
  void setRowActions(row_actions_t actions) { _rowActions = std::move(actions); }
  int hoveredRow() const { return _hoveredRow; }
  void setHoveredRow(int row);
  // The buttons of the hovered row, as painted (tests).
  struct button_t {
    QRect rect;
    KsRowAction action;
  };
  std::vector<button_t> const& rowActionButtons() const { return _buttons; }
  // The context menu of a row (tests open it without showing it).
  QMenu* makeRowMenu(int row);
  void addRowActions(QMenu& menu, int row);
  // The row's rectangle across the viewport (rows are one height, none
  // hidden).
  QRect rowRect(int row) const;
  void dataChanged(QModelIndex const& topLeft, QModelIndex const& bottomRight, QList<int> const& roles = QList<int>()) override;

  // The selected rows as runs of row numbers (first, last), in order and
  // merged: read from the selection's ranges, never row by row (Qt's list
  // of selected rows asks every range about every selected row, seconds
  // for a million selected rows).
  std::vector<std::pair<int, int>> selectedRowRuns() const;
  // Selects exactly the runs (sorted, not touching), the rows whole; the
  // ranges are made across every column here, as Qt's row selection would
  // otherwise widen them one by one against all the others (a second for
  // ten thousand runs).
  void selectRowRuns(std::vector<std::pair<int, int>> const& runs);

  // The list viewer's say on animation: asked before rows inserted by an
  // expansion (or an arrival) fade in; true shows them at once. Without
  // it, and for more than 20 rows at once, there is no animation either
  // way for large changes.
  void setAnimationDisabledHandler(std::function<bool()> disabled) { _animationDisabled = std::move(disabled); }
  // Whether inserted rows are still fading in.
  bool isAnimatingRows() const { return !_fadingIDs.empty(); }
  static constexpr int largestAnimatedChange = 20;

  // The message of the row the last mouse press (any button) or context
  // menu was on, 0 for none; kept by id, so reloads that move rows do not
  // change it.
  int32_t clickedID() const { return _clickedID; }
  // Told when the row's context menu opens (before it is filled) and after
  // it closed.
  struct context_menu_t {
    std::function<void(int row)> willOpen;
    // Adds the items that come before the row's actions (a separator
    // follows them); `index` is the cell the menu opened on.
    std::function<void(QMenu& menu, QModelIndex const& index)> fill;
    std::function<void()> didClose;
  };
  void setContextMenuHandlers(context_menu_t handlers) { _contextMenu = std::move(handlers); }

  // Drags and drops; without a delegate nothing is dragged or taken.
  void setDragDelegate(KsMessageDragDelegate* delegate);
  // What a drag of the selection carries, its files written and held for
  // after the drag (what startDrag hands to QDrag; tests call it).
  std::unique_ptr<QMimeData> prepareDrag();
  // The list is outlined as the target of a drop.
  bool dropHighlighted() const { return _dropHighlighted; }
  // What the pointer carries in a drag: the row as it looks, with the
  // number of messages on a badge when there are more than one.
  QPixmap dragImage(int row, int count);

Q_SIGNALS:
  void sortRequested(int column);

protected:
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void changeEvent(QEvent* event) override;
  void startDrag(Qt::DropActions supportedActions) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void rowsInserted(QModelIndex const& parent, int start, int end) override;

private:
  // What is drawn over the rows: the veil of rows still fading in, the
  // hovered row's action buttons.
  void paintFadingRows(QPainter& painter) const;
  void paintRowActions(QPainter& painter) const;

  Qt::DropAction validateDrop(QDropEvent const& event) const;
  void setDropHighlighted(bool highlighted);

  void layoutButtons(int row) const;

  KsMessageListModel* _model = nullptr;
  bool _multiLineMode = false;
  int _hoveredRow = -1;
  row_actions_t _rowActions;
  mutable std::vector<button_t> _buttons;
  KsMessageDragDelegate* _dragDelegate = nullptr;
  bool _dropHighlighted = false;
  std::function<bool()> _animationDisabled;
  // The messages of rows fading in, and how far (0 to 1).
  std::vector<int32_t> _fadingIDs;
  double _fade = 1;
  QPointer<class QVariantAnimation> _fadeAnimation;
  int32_t _clickedID = 0;
  context_menu_t _contextMenu;
};
