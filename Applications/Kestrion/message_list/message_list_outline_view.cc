/*
 * Draws and drives the message list: it sizes rows and columns, paints overlays on the rows, and
 * turns mouse, keyboard, menu and drag events into calls on handlers set from outside. The row
 * height is computed from the columns and then used by rowRect, and the partial repaints, the
 * button layout, the fade and the drag picture take their geometry from there. Hover, fade and
 * drop state are changed by events, which ask for a repaint, and paintEvent draws them on top of
 * what the base class painted. Messages are remembered by id wherever rows may move in the
 * meantime, and looked up again when needed. Row actions, menu hooks and the drag delegate are
 * optional, and each is tested before use.
 */
#include "message_list_outline_view.h"

#include <model/pasteboard.h>

#include <toolkit/colors.h>
#include <toolkit/menu_item.h>
#include <toolkit/symbols.h>

#include <QtGui/QAccessible>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QCursor>
#include <QtGui/QDrag>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QFontMetricsF>
#include <QtCore/QLocale>
#include <QtGui/QKeyEvent>
#include <QtCore/QVariantAnimation>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QMenu>
#include <QtWidgets/QScrollBar>

#include <algorithm>
#include <cmath>

KsMessageListOutlineView::KsMessageListOutlineView(QWidget* parent) : VezHeaderContextMenuTableView(parent)
{
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Without tracking, move events come only while a button is held, and the hovered row would not
  // follow the pointer.
  setMouseTracking(true);
  setAccessibleName(tr("Messages"));
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setTextElideMode(Qt::ElideRight);
  header()->setSectionsClickable(true);
  header()->setSectionsMovable(true);
  // setOutlineColumn turns this on again when the outline column is fixed and cannot take the
  // spare room itself.
  header()->setStretchLastSection(false);
  header()->setSortIndicatorShown(true);
  header()->setHighlightSections(false);
  // A click only reports the section; nothing is sorted here.
  connect(header(), &QHeaderView::sectionClicked, this, &KsMessageListOutlineView::sortRequested);
  // Runs for resizes made by code as well as for the user's, so applyNaturalWidths and
  // updateRowHeight also pass through here.
  connect(header(), &QHeaderView::sectionResized, this, [this](int logical, int, int size) {
    if(KsMessageTableColumn* column = _model ? _model->columnAt(logical) : nullptr) {
      // The header knows one minimum for all sections; each column's own
      // limits are kept here.
      int limited = size;
      // A limit of zero or less means there is none. The maximum is applied last, so it wins if
      // the two contradict each other.
      if(column->minimumWidth() > 0)
        limited = std::max(limited, int(column->minimumWidth()));
      if(column->maximumWidth() > 0)
        limited = std::min(limited, int(column->maximumWidth()));
      if(limited != size && header()->sectionResizeMode(logical) == QHeaderView::Interactive) {
        // This calls the handler again with the limited size, which then passes the test and is
        // stored; hence the return. With a minimum of 60, a drag to 40 resizes to 60, and the
        // nested call stores 60. Sections in other resize modes keep the size the header gave
        // them.
        header()->resizeSection(logical, limited);
        return;
      }
      if(column->setWidth(size))
        didUpdateSharedFormatter();
    }
  });
}

void KsMessageListOutlineView::setListModel(KsMessageListModel* model)
{
  // Set before setModel, because the header may report section sizes while it takes the model, and
  // the handler looks up columns through _model. updateStyle comes last because it asks the header
  // about its sections.
  _model = model;
  setModel(model);
  updateStyle();
}

void KsMessageListOutlineView::updateRowHeight()
{
  if(!_model) {
    VezHeaderContextMenuTableView::updateRowHeight();
    return;
  }
  double height = 0;
  QFontMetricsF const metrics(header()->font());
  // Hidden columns are visited too: they get the font like the others and are left out only when
  // the height is taken.
  for(int i = 0; i < _model->columnCount(); ++i) {
    KsMessageTableColumn* column = _model->columnAt(i);
    // A header that shows a symbol needs the symbol's room, not its title's.
    bool const symbolHeader = column->columnType() == QLatin1String("imageString") && !column->titleSymbol().isEmpty();
    double const headerWidth = symbolHeader ? 28 : std::ceil(metrics.horizontalAdvance(column->title())) + 16;
    column->setFont(font(), lineSpaceFactor(), lineHeightDelta(), headerWidth);
    // Date formatters pick their style from the width; a section that was
    // never resized has its width all the same.
    if(column->setWidth(header()->sectionSize(i)))
      didUpdateSharedFormatter();
    if(column->fixedWidth()) {
      // The resize goes through the sectionResized handler, which hands the new width on to the
      // column.
      header()->resizeSection(i, int(column->fixedWidthValue()));
      header()->setSectionResizeMode(i, QHeaderView::Fixed);
    }
    if(header()->isSectionHidden(i))
      continue;
    height = std::max(height, column->contentHeight() + column->heightMargin());
  }
  // No shown column asked for any height, for example because all are hidden: the base class
  // decides.
  if(height <= 0) {
    VezHeaderContextMenuTableView::updateRowHeight();
    return;
  }
  // A single-line list breathes a little more than its font's line.
  if(!_multiLineMode)
    height = std::max(height, std::round(QFontMetricsF(font()).height() * 1.4 + lineHeightDelta()));
  // Rounded up so that no part of a pixel is cut from the tallest cell. In a single-line list with
  // a font 15 high and no delta, 15 * 1.4 gives 21, so columns that need 19 still get rows of 21.
  setRowHeightValue(int(std::ceil(height)));
}

void KsMessageListOutlineView::updateStyle()
{
  // One shown column with several lines is enough to switch the whole list; hidden ones have no
  // say.
  bool multi = false;
  for(int i = 0; _model && i < _model->columnCount(); ++i) {
    if(!header()->isSectionHidden(i) && !_model->columnAt(i)->singleLineMode())
      multi = true;
  }
  // Must be set before updateRowHeight, which reads it to decide on the extra room of single-line
  // rows.
  _multiLineMode = multi;
  updateRowHeight();
  setAlternatingRowColors(!multi);
  viewport()->update();
}

void KsMessageListOutlineView::didUpdateSharedFormatter()
{
  viewport()->update();
}

void KsMessageListOutlineView::applyNaturalWidths()
{
  for(int i = 0; _model && i < _model->columnCount(); ++i) {
    KsMessageTableColumn& column = *_model->columnAt(i);
    if(column.fixedWidth())
      continue;
    // The width only grows from here on: each rule below can raise it, none lowers it.
    double width = std::max(column.minimumWidth(), 100.0);
    // A name or a subject needs about twenty characters before it is cut.
    if(column.columnType() == QLatin1String("string") || column.columnType() == QLatin1String("text"))
      width = std::max(width, 20.0 * QFontMetricsF(column.font().family().isEmpty() ? font() : column.font()).averageCharWidth());
    // A column may have several values, each with its own formatter; the widest date among them
    // counts. The size test guards the access to the table's second entry.
    for(size_t v = 0; v < column.allValueSettings().size(); ++v) {
      KsValueFormatter const& formatter = column.formatterAt(v);
      if(formatter.date && formatter.date->table().size() > 1)
        width = std::max(width, formatter.date->table()[1].minWidth + 12);
    }
    if(column.isMultiValue())
      width = std::max(width, 260.0);
    // For an interactive section the column's maximum still applies, through the sectionResized
    // handler: a width of 160 with a maximum of 120 ends at 120.
    header()->resizeSection(i, int(std::ceil(width)));
  }
}

void KsMessageListOutlineView::setOutlineColumn(QString const& identifier)
{
  // Looked up before the base class takes the new identifier, as the former one can't be asked for
  // afterwards.
  int const former = logicalIndexOfIdentifier(outlineColumnIdentifier());
  VezHeaderContextMenuTableView::setOutlineColumn(identifier);
  int const now = logicalIndexOfIdentifier(identifier);
  if(now < 0 || !_model)
    return;
  // The former column gives up stretching, or two sections would share the spare room and the user
  // could not resize it. A fixed one keeps its mode.
  if(former >= 0 && former != now && !_model->columnAt(former)->fixedWidth())
    header()->setSectionResizeMode(former, QHeaderView::Interactive);
  // A fixed column cannot stretch: the last column takes the room then.
  bool const fixed = _model->columnAt(now)->fixedWidth();
  header()->setStretchLastSection(fixed);
  if(!fixed)
    header()->setSectionResizeMode(now, QHeaderView::Stretch);
}

bool KsMessageListOutlineView::sortingIsAscending() const
{
  // Only the first sort descriptor counts; a list without a model or without descriptors reads as
  // ascending.
  return !_model || _model->sortDescriptors().empty() || _model->sortDescriptors().front().ascending;
}

void KsMessageListOutlineView::setHoveredRow(int row)
{
  // The pointer moves many times within one row; only a change of row costs a repaint.
  if(row == _hoveredRow)
    return;
  int const former = _hoveredRow;
  _hoveredRow = row;
  // These rectangles belong to the former row. The new row's are laid out when it is painted or
  // pressed.
  _buttons.clear();
  // The former row has to lose its buttons and the new one to show them; -1 stands for no row and
  // is skipped.
  for(int r : { former, row }) {
    if(r >= 0 && _model)
      viewport()->update(rowRect(r));
  }
}

// --- selection ----------------------------------------------------------------------

std::vector<std::pair<int, int>> KsMessageListOutlineView::selectedRowRuns() const
{
  std::vector<std::pair<int, int>> runs;
  if(!selectionModel())
    return runs;
  // The list is flat, so ranges below a parent do not count as rows.
  for(QItemSelectionRange const& range : selectionModel()->selection())
    if(range.isValid() && !range.parent().isValid())
      runs.emplace_back(range.top(), range.bottom());
  std::sort(runs.begin(), runs.end());
  // Ranges of one row may overlap (a row selected twice, or one range per
  // column); touching runs become one.
  std::vector<std::pair<int, int>> merged;
  // The runs are sorted by their start, so comparing with the last merged run is enough. (2,4),
  // (2,4), (5,7), (9,9) become (2,7), (9,9): 5 touches 4, but 9 does not touch 7.
  for(auto const& run : runs) {
    if(!merged.empty() && run.first <= merged.back().second + 1)
      merged.back().second = std::max(merged.back().second, run.second);
    else
      merged.push_back(run);
  }
  return merged;
}

void KsMessageListOutlineView::selectRowRuns(std::vector<std::pair<int, int>> const& runs)
{
  if(!selectionModel() || !model())
    return;
  int const last = model()->columnCount() - 1;
  QItemSelection selection;
  selection.reserve(qsizetype(runs.size()));
  for(auto const& [first, end] : runs)
    selection.append(QItemSelectionRange(model()->index(first, 0), model()->index(end, std::max(0, last))));
  // Everything goes in as one selection that replaces the former one, so listeners are not told
  // run by run. Without runs, this clears the selection.
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

// --- rows -----------------------------------------------------------------------------

void KsMessageListOutlineView::dataChanged(QModelIndex const& topLeft, QModelIndex const& bottomRight, QList<int> const& roles)
{
  // The item view repaints the whole viewport for more than one cell; only
  // the changed rows are repainted here, where they are on screen. The list
  // has no editors; screen readers hear of the change from the item view.
  bool const rows = topLeft.isValid() && bottomRight.isValid() && topLeft.model() == model() && !topLeft.parent().isValid() &&
    !bottomRight.parent().isValid();
  if(!rows || QAccessible::isActive()) {
    VezHeaderContextMenuTableView::dataChanged(topLeft, bottomRight, roles);
    return;
  }
  // Nothing is lost by skipping a hidden list: it is painted in full when it is shown.
  if(!isVisible())
    return;
  // The first and last row span the band, so its cost does not depend on the number of rows
  // between. With rows 20 high and scrolled by 50, rows 3 to 5 give y 10 to 69. A change entirely
  // off screen leaves an empty band and no repaint.
  QRect const band = rowRect(topLeft.row()).united(rowRect(bottomRight.row())) & viewport()->rect();
  if(!band.isEmpty())
    viewport()->update(band);
}

QRect KsMessageListOutlineView::rowRect(int row) const
{
  // Rows are one height, none hidden: the place is the number's.
  int const height = rowHeight();
  // In viewport coordinates: the top is negative for a row that starts above the visible part.
  return QRect(0, row * height - verticalOffset(), viewport()->width(), height);
}

void KsMessageListOutlineView::layoutButtons(int row) const
{
  // Cleared before the tests, so that an early return leaves no old button for a press to hit.
  _buttons.clear();
  if(row < 0 || !_multiLineMode || !_rowActions.actions || !_model)
    return;
  QRect const rowRect = this->rowRect(row);
  QFontMetrics const metrics(font());
  // At most two text lines high, and 8 less than the row, which leaves a margin above and below.
  int const height = std::min(rowRect.height() - 8, metrics.height() * 2);
  int const top = rowRect.center().y() - height / 2;
  int left = rowRect.left() + 4;
  for(KsRowAction const& action : _rowActions.actions(row, true)) {
    int const width = metrics.horizontalAdvance(action.label) + 20;
    _buttons.push_back({ QRect(left, top, width, height), action });
    left += width + 4;
  }
  int right = rowRect.right() - 4;
  std::vector<KsRowAction> const trailing = _rowActions.actions(row, false);
  // Placed from the right edge inwards, so walked backwards to keep the reading order. In a row
  // 300 wide, trailing buttons of 60 and 50 start at 181 and 245. In _buttons the trailing ones
  // therefore stand last to first.
  for(auto it = trailing.rbegin(); it != trailing.rend(); ++it) {
    int const width = metrics.horizontalAdvance(it->label) + 20;
    right -= width;
    _buttons.push_back({ QRect(right, top, width, height), *it });
    right -= 4;
  }
}

void KsMessageListOutlineView::rowsInserted(QModelIndex const& parent, int start, int end)
{
  VezHeaderContextMenuTableView::rowsInserted(parent, start, end);
  // Both ends are included: rows 5 to 24 are 20 rows and still fade, one more shows at once.
  if(!_model || parent.isValid() || end - start + 1 > largestAnimatedChange || (_animationDisabled && _animationDisabled()))
    return;
  // Kept by id, as rows may move during the fade and a row number would then veil another message.
  for(int row = start; row <= end; ++row)
    _fadingIDs.push_back(_model->idAtRow(row));
  if(!_fadeAnimation) {
    _fadeAnimation = new QVariantAnimation(this);
    _fadeAnimation->setDuration(150);
    _fadeAnimation->setStartValue(0.0);
    _fadeAnimation->setEndValue(1.0);
    connect(_fadeAnimation, &QVariantAnimation::valueChanged, this, [this](QVariant const& value) {
      _fade = value.toDouble();
      viewport()->update();
    });
    // Comes only when a fade reaches its end. The stop() below ends one early without this signal,
    // so the ids just added survive the restart.
    connect(_fadeAnimation, &QVariantAnimation::finished, this, [this] {
      _fadingIDs.clear();
      _fade = 1;
      viewport()->update();
    });
  }
  // Rows joining a fade under way start it again with them.
  _fadeAnimation->stop();
  // Back to fully veiled before the next paint, or the new rows could flash at the opacity of the
  // fade they joined.
  _fade = 0;
  _fadeAnimation->start();
}

void KsMessageListOutlineView::paintFadingRows(QPainter& painter) const
{
  if(_fade >= 1 || !_model || _fadingIDs.empty())
    return;
  // A row fading in is the row drawn over the list's background at the
  // fade's opacity: the same as the background laid over it at the rest.
  QColor veil = palette().color(QPalette::Base);
  // At a fade of 0.25 the veil has an opacity of 0.75, so a quarter of the row shows through.
  veil.setAlphaF(float(1 - _fade));
  int const rows = _model->rowCount();
  // Only rows on screen are looked at. rowAt gives -1 where there is no row: at the top that falls
  // back to row 0, at the bottom, when the rows end above the viewport's edge, to the last row.
  int const first = std::max(0, rowAt(0));
  int const last = rowAt(viewport()->height() - 1) < 0 ? rows - 1 : rowAt(viewport()->height() - 1);
  for(int row = first; row <= last && row < rows; ++row) {
    if(std::find(_fadingIDs.begin(), _fadingIDs.end(), _model->idAtRow(row)) != _fadingIDs.end())
      painter.fillRect(rowRect(row), veil);
  }
}

void KsMessageListOutlineView::paintRowActions(QPainter& painter) const
{
  // Rows may have been removed under a resting pointer, so the hovered number can lie past the
  // end.
  if(_hoveredRow < 0 || !_multiLineMode || !_model || _hoveredRow >= _model->rowCount())
    return;
  // Laid out at each paint, so the rectangles follow scrolling, the font and the row's current
  // actions.
  layoutButtons(_hoveredRow);
  bool const dark = palette().color(QPalette::Base).lightness() < 128;
  painter.save();
  // The buttons sit on a backdrop of the row's own background, which covers
  // the values below them as a swipe would push them aside.
  QRect const row = rowRect(_hoveredRow);
  bool const selected = selectionModel() && selectionModel()->isRowSelected(_hoveredRow, QModelIndex());
  QColor const backdrop = selected ? palette().color(hasFocus() ? QPalette::Active : QPalette::Inactive, QPalette::Highlight)
                                   : palette().color(QPalette::Base);
  // All backdrops are filled before any button is drawn: each reaches from the row's edge to its
  // button, and would otherwise cover buttons drawn earlier. The row's last pixel line stays
  // uncovered.
  for(button_t const& button : _buttons) {
    bool const leading = button.action.leading;
    QRect const covered = leading ? QRect(row.left(), row.top(), button.rect.right() + 6 - row.left(), row.height() - 1)
                                  : QRect(button.rect.left() - 6, row.top(), row.right() - button.rect.left() + 7, row.height() - 1);
    painter.fillRect(covered, backdrop);
  }
  painter.setRenderHint(QPainter::Antialiasing);
  for(button_t const& button : _buttons) {
    // Without an enabled handler every action counts as enabled.
    bool const enabled = !_rowActions.enabled || _rowActions.enabled(button.action.selector);
    // A colour string that gives no colour falls back to the palette's button colour.
    QColor fill = vez::toolkit::color_with_string(button.action.color.toStdString(), dark).value_or(palette().color(QPalette::Button));
    if(!enabled)
      fill.setAlphaF(0.45f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(button.rect), 5, 5);
    painter.setPen(enabled ? QColor(Qt::white) : QColor(255, 255, 255, 170));
    painter.setFont(font());
    painter.drawText(button.rect, Qt::AlignCenter, button.action.label);
  }
  painter.restore();
}

void KsMessageListOutlineView::mouseMoveEvent(QMouseEvent* event)
{
  QModelIndex const index = indexAt(event->position().toPoint());
  setHoveredRow(index.isValid() ? index.row() : -1);
  VezHeaderContextMenuTableView::mouseMoveEvent(event);
}

void KsMessageListOutlineView::leaveEvent(QEvent* event)
{
  setHoveredRow(-1);
  VezHeaderContextMenuTableView::leaveEvent(event);
}

void KsMessageListOutlineView::mousePressEvent(QMouseEvent* event)
{
  QModelIndex const pressed = indexAt(event->position().toPoint());
  // Noted before any of the returns below, so it holds for every mouse button and for presses on
  // action buttons.
  _clickedID = pressed.isValid() && _model ? _model->idAtRow(pressed.row()) : 0;
  if(event->button() == Qt::RightButton) {
    // The context menu that follows acts on the row under the pointer
    // without taking the selection from the user.
    setFocus(Qt::MouseFocusReason);
    event->accept();
    return;
  }
  if(event->button() == Qt::LeftButton && _hoveredRow >= 0) {
    // Laid out afresh, so the press is tested against where the buttons are now, not where they
    // were last painted.
    layoutButtons(_hoveredRow);
    for(button_t const& button : _buttons) {
      if(!button.rect.contains(event->position().toPoint()))
        continue;
      if(_rowActions.perform && (!_rowActions.enabled || _rowActions.enabled(button.action.selector)))
        _rowActions.perform(_hoveredRow, button.action);
      // A press on a disabled button is taken as well; passed on, it would select the row beneath.
      event->accept();
      return;
    }
  }
  VezHeaderContextMenuTableView::mousePressEvent(event);
}

QMenu* KsMessageListOutlineView::makeRowMenu(int row)
{
  auto* menu = new QMenu(this);
  // The menu frees itself once closed; as a child of the view it goes with the view at the latest.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  addRowActions(*menu, row);
  return menu;
}

void KsMessageListOutlineView::addRowActions(QMenu& menu, int row)
{
  if(!_rowActions.actions)
    return;
  for(bool const leading : { true, false }) {
    for(KsRowAction const& action : _rowActions.actions(row, leading)) {
      QAction* item = menu.addAction(action.label);
      QIcon const icon = vez::toolkit::icon_for_symbol(action.labelSymbol.toStdString());
      if(!icon.isNull())
        item->setIcon(icon);
      item->setData(QString::fromStdString(action.selector));
      // Asked once, while the menu is built; a later change does not reach a menu that is already
      // open.
      item->setEnabled(!_rowActions.enabled || _rowActions.enabled(action.selector));
      // The menu stays open while the list changes: the action follows the
      // message to its row now, and acts on no other when it left.
      int32_t const id = _model ? _model->idAtRow(row) : 0;
      // Id and action are captured by value, since the list of actions is gone when the item is
      // chosen. If two messages arrive above row 3 while the menu is open, rowOfID finds the
      // message at row 5 and the action runs there.
      connect(item, &QAction::triggered, this, [this, id, action] {
        int const now = id && _model ? _model->rowOfID(id) : -1;
        if(_rowActions.perform && now >= 0)
          _rowActions.perform(now, action);
      });
    }
  }
}

void KsMessageListOutlineView::contextMenuEvent(QContextMenuEvent* event)
{
  // From the keyboard (the Menu key, Shift+F10) the menu is the current
  // row's, shown below it.
  bool const keyboard = event->reason() == QContextMenuEvent::Keyboard;
  QModelIndex const index = keyboard ? currentIndex() : indexAt(event->pos());
  // A click below the rows sets this to 0 and opens no menu.
  _clickedID = index.isValid() && _model ? _model->idAtRow(index.row()) : 0;
  if(!index.isValid())
    return;
  // The selection stays: a menu on another row acts on that row's message
  // alone (the viewer is told which), and on the selection again after.
  if(_contextMenu.willOpen)
    _contextMenu.willOpen(index.row());
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  if(_contextMenu.fill) {
    _contextMenu.fill(*menu, index);
    if(!menu->isEmpty())
      menu->addSeparator();
  }
  addRowActions(*menu, index.row());
  // The separator was added before it was known whether row actions follow; with none it would end
  // the menu.
  if(QList<QAction*> const items = menu->actions(); !items.isEmpty() && items.back()->isSeparator())
    menu->removeAction(items.back());
  if(_contextMenu.didClose)
    connect(menu, &QMenu::aboutToHide, this, [this] {
      // Tested again because the handlers may have been replaced while the menu was open.
      if(_contextMenu.didClose)
        _contextMenu.didClose();
    });
  if(menu->isEmpty()) {
    delete menu;
    // A menu that is never shown never hides, so didClose is called here to match the willOpen
    // above.
    if(_contextMenu.didClose)
      _contextMenu.didClose();
    return;
  }
  menu->setAccessibleName(tr("Message actions"));
  // Called once the items are complete, so that it sees all of them.
  vez::toolkit::give_letters_throughout(menu);
  QPoint const at = keyboard ? viewport()->mapToGlobal(rowRect(index.row()).bottomLeft() + QPoint(8, 0)) : event->globalPos();
  // popup returns at once and the menu outlives this method, which is why it is on the heap and
  // deletes itself on close.
  menu->popup(at);
}

void KsMessageListOutlineView::changeEvent(QEvent* event)
{
  // The columns get the view's font only through updateRowHeight, so a new font has to pass
  // through it.
  if(event->type() == QEvent::FontChange)
    updateRowHeight();
  VezHeaderContextMenuTableView::changeEvent(event);
}

void KsMessageListOutlineView::keyPressEvent(QKeyEvent* event)
{
  // No typing to select: a printable key without Ctrl, Alt or Meta goes on
  // to the window, whose key bindings may take it (a tag's key). Space and
  // the keys that move stay the list's.
  bool const typed = !event->text().isEmpty() && event->text().at(0).isPrint() && event->key() != Qt::Key_Space &&
                     !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
  if(typed) {
    // An ignored key event travels on to the parent widget; the base class would start its search
    // by typing. Shift is not among the excluded modifiers, so a capital letter is passed on too.
    event->ignore();
    return;
  }
  VezHeaderContextMenuTableView::keyPressEvent(event);
}

// --- drags and drops -----------------------------------------------------------------

void KsMessageListOutlineView::setDragDelegate(KsMessageDragDelegate* delegate)
{
  // Kept as a plain pointer and not owned: call this with null before the delegate goes away. Null
  // also turns dragging and dropping off.
  _dragDelegate = delegate;
  setDragEnabled(delegate != nullptr);
  setAcceptDrops(delegate != nullptr);
  viewport()->setAcceptDrops(delegate != nullptr);
  setDragDropMode(delegate ? QAbstractItemView::DragDrop : QAbstractItemView::NoDragDrop);
  // The whole list is the target: no insertion marks between rows.
  setDropIndicatorShown(false);
}

std::unique_ptr<QMimeData> KsMessageListOutlineView::prepareDrag()
{
  if(!_dragDelegate)
    return nullptr;
  std::unique_ptr<QMimeData> data = _dragDelegate->mimeDataForDrag();
  // The cast gives null for other kinds of data and for no data at all; then no files are held.
  if(auto const* written = dynamic_cast<KsMessageMimeData const*>(data.get()))
    KsDraggedFiles::holdAfterDrag(written->files());
  return data;
}

void KsMessageListOutlineView::startDrag(Qt::DropActions)
{
  std::unique_ptr<QMimeData> data = prepareDrag();
  if(!data)
    return;
  QByteArray const ids = data->data(KsPasteboard::messageIDsType);
  // The ids are separated by line breaks, so there is one more id than breaks: "12\n15\n18" has
  // two breaks and counts as 3.
  int const count = ids.isEmpty() ? 0 : int(ids.count('\n')) + 1;
  auto* drag = new QDrag(this);
  drag->setMimeData(data.release());
  // No event is passed in here, so the position comes from the cursor itself.
  QPoint const pointer = viewport()->mapFromGlobal(QCursor::pos());
  QModelIndex const under = indexAt(pointer);
  std::vector<std::pair<int, int>> const runs = selectedRowRuns();
  // The pointer may already have left the rows; the first selected row then lends its picture.
  int const row = under.isValid() ? under.row() : runs.empty() ? -1 : runs.front().first;
  if(QPixmap const image = dragImage(row, count); !image.isNull()) {
    drag->setPixmap(image);
    // On a high-density screen the pixmap has more pixels than its logical size, and the hot spot
    // is given in logical units.
    QSizeF const size = image.deviceIndependentSize();
    drag->setHotSpot(QPoint(std::clamp(pointer.x(), 0, int(size.width()) - 1),
      std::clamp(pointer.y() - rowRect(row).top(), 0, int(size.height()) - 1)));
  }
  // Qt deletes the drag (and its data) when it ends.
  drag->exec(Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, Qt::MoveAction);
}

QPixmap KsMessageListOutlineView::dragImage(int row, int count)
{
  if(row < 0 || !_model)
    return QPixmap();
  // Only the visible part of the row can be pictured; a row scrolled out of view gives no image,
  // and the drag goes ahead without one.
  QRect const rect = rowRect(row).intersected(viewport()->rect());
  if(rect.isEmpty())
    return QPixmap();
  // Grabbing runs the normal painting, so overlays such as the hovered row's buttons are in the
  // picture.
  QPixmap image = viewport()->grab(rect);
  if(count <= 1)
    return image;
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  QFont badge = font();
  badge.setBold(true);
  painter.setFont(badge);
  QString const text = QLocale().toString(count);
  QFontMetrics const metrics(badge);
  int const height = metrics.height() + 4;
  // Never narrower than high, so a single digit sits in a circle: at a height of 20, a digit 7
  // wide would need 19 and gets 20.
  int const width = std::max(height, metrics.horizontalAdvance(text) + 12);
  // At the row's start, over its status symbols.
  QRect const pill(6, (rect.height() - height) / 2, width, height);
  painter.setPen(Qt::NoPen);
  painter.setBrush(palette().color(QPalette::Active, QPalette::Highlight));
  painter.drawRoundedRect(pill, height / 2.0, height / 2.0);
  painter.setPen(palette().color(QPalette::Active, QPalette::HighlightedText));
  painter.drawText(pill, Qt::AlignCenter, text);
  return image;
}

Qt::DropAction KsMessageListOutlineView::validateDrop(QDropEvent const& event) const
{
  if(!_dragDelegate || !event.mimeData())
    return Qt::IgnoreAction;
  KsDropProposal proposal;
  proposal.kind = KsDropKindOf(*event.mimeData());
  // The source is null when the drag comes from another application.
  QObject const* source = event.source();
  proposal.fromThisList = source && (source == this || source == viewport());
  proposal.listShowsMailbox = _dragDelegate->listShowsMailbox();
  proposal.offered = event.possibleActions();
  return KsValidateDrop(proposal);
}

void KsMessageListOutlineView::dragEnterEvent(QDragEnterEvent* event)
{
  // The same test as for a move: the enter event has to be accepted for the drag to go on over the
  // list.
  dragMoveEvent(event);
}

void KsMessageListOutlineView::dragMoveEvent(QDragMoveEvent* event)
{
  Qt::DropAction const action = validateDrop(*event);
  if(action == Qt::IgnoreAction) {
    // The answer can change during a drag, so an outline from an earlier move is taken away here.
    setDropHighlighted(false);
    event->ignore();
    return;
  }
  // A message drop the user turned into a copy shows as one.
  bool const copy = action == Qt::CopyAction || KsDropCopies(event->possibleActions(), event->modifiers());
  event->setDropAction(copy ? Qt::CopyAction : Qt::MoveAction);
  event->accept(viewport()->rect());
  setDropHighlighted(true);
}

void KsMessageListOutlineView::dragLeaveEvent(QDragLeaveEvent* event)
{
  setDropHighlighted(false);
  event->accept();
}

void KsMessageListOutlineView::dropEvent(QDropEvent* event)
{
  // First of all, so that the outline is gone whichever way this method returns.
  setDropHighlighted(false);
  // Asked again rather than remembered from the last move. Past this test both the delegate and
  // the mime data are known to exist, as validateDrop ignores a drop without them.
  Qt::DropAction const action = validateDrop(*event);
  if(action == Qt::IgnoreAction) {
    event->ignore();
    return;
  }
  KsDropKind const kind = KsDropKindOf(*event->mimeData());
  // Files are always copied; for other kinds the offered actions and the modifier keys decide.
  bool const copy = kind == KsDropKind::files || KsDropCopies(event->possibleActions(), event->modifiers());
  // The delegate may still refuse; the event is then ignored, so the source does not take the drop
  // as done.
  if(!_dragDelegate->acceptDrop(*event->mimeData(), kind, copy)) {
    event->ignore();
    return;
  }
  // The source must not delete what it dragged: the move is ours.
  event->setDropAction(copy ? Qt::CopyAction : Qt::MoveAction);
  event->accept();
}

void KsMessageListOutlineView::setDropHighlighted(bool highlighted)
{
  if(highlighted == _dropHighlighted)
    return;
  _dropHighlighted = highlighted;
  viewport()->update();
}

void KsMessageListOutlineView::paintEvent(QPaintEvent* event)
{
  VezHeaderContextMenuTableView::paintEvent(event);
  // Opened after the base class has finished its own painter, as a widget takes only one active
  // painter at a time.
  QPainter painter(viewport());
  painter.setClipRegion(event->region());
  // The veil goes on before the buttons, so that a hovered row which is still fading in shows its
  // buttons at full strength.
  paintFadingRows(painter);
  paintRowActions(painter);
  if(!_dropHighlighted)
    return;
  painter.setRenderHint(QPainter::Antialiasing);
  QColor const colour = palette().color(QPalette::Active, QPalette::Highlight);
  QPen pen(colour, 3);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  // Moved in by half the pen's width of 3, so that the whole stroke falls inside the viewport.
  painter.drawRoundedRect(QRectF(viewport()->rect()).adjusted(1.5, 1.5, -1.5, -1.5), 4, 4);
}
