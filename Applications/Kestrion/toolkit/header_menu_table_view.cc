/*
 * Paints a flat table in which a row's position is computed as its number times one shared height,
 * so _rowHeight and the vertical header's default section size must agree. The height comes from
 * the watched font defaults through readDefaults, updateRowHeight and setRowHeightValue, the one
 * place that changes both. Painting the focus and repainting on a change of the current row rely
 * on that arithmetic. Column work goes to an owned VezHeaderColumnMenu, which calls back for the
 * tree column, its change and the notice of changed columns.
 */
#include "header_menu_table_view.h"

#include <QtCore/QSignalBlocker>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPaintEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QMenu>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionFocusRect>

#include <cmath>

VezHeaderContextMenuTableView::VezHeaderContextMenuTableView(QWidget* parent) : QTableView(parent)
{
  // The tree position is handed out as stored, so it is -1 until a column is chosen, which the
  // menu takes as the first. Choices made in the menu go through the virtual setOutlineColumn.
  _columns = std::make_unique<VezHeaderColumnMenu>(*this, *horizontalHeader(),
    VezHeaderColumnMenu::view_hooks_t{ [this] { return _treePosition; },
      [this](QString const& identifier) { setOutlineColumn(identifier); }, [this] { Q_EMIT columnsChanged(); } });
  // Rows of one height the header never measures: a row's place is its
  // number times the height.
  QHeaderView* rows = verticalHeader();
  rows->hide();
  rows->setSectionResizeMode(QHeaderView::Fixed);
  // The style's own minimum could be larger than a small font's row. The header would then use a
  // taller section than _rowHeight, and rows computed by number would drift from the painted ones.
  rows->setMinimumSectionSize(1);
  setShowGrid(false);
  setWordWrap(false);
  setCornerButtonEnabled(false);
  // Tab then moves the focus on to the next widget instead of the next cell.
  setTabKeyNavigation(false);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  QHeaderView* columns = horizontalHeader();
  columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  columns->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(columns, &QHeaderView::customContextMenuRequested, this, [this](QPoint const& at) {
    headerMenu()->popup(header()->mapToGlobal(at));
  });
  updateRowHeight();
}

VezHeaderContextMenuTableView::~VezHeaderContextMenuTableView() = default;

// --- font and rows -----------------------------------------------------------------

void VezHeaderContextMenuTableView::setUserDefaultsIdentifier(QString const& identifier)
{
  if(identifier == _identifier)
    return;
  // The old watcher goes before the identifier changes, and the QPointer turns null with it. With
  // an empty identifier nothing is watched and the last font and height remain.
  delete _watcher;
  _identifier = identifier;
  if(identifier.isEmpty())
    return;
  _watcher = new VezFontTargetWatcher(*this, this, [this] { readDefaults(); });
  readDefaults();
}

std::string VezHeaderContextMenuTableView::font_defaults_identifier() const
{
  return _identifier.isEmpty() ? std::string() : _identifier.toStdString() + "Font";
}

std::string VezHeaderContextMenuTableView::font_line_height_defaults_identifier() const
{
  return _identifier.isEmpty() ? std::string() : _identifier.toStdString() + "LineHeightDelta";
}

bool VezHeaderContextMenuTableView::readDefaults()
{
  if(_identifier.isEmpty())
    return false;
  bool const changed = vez::toolkit::read_list_font_defaults(*this, *this, _lineHeightDelta);
  if(changed)
    updateRowHeight();
  return changed;
}

void VezHeaderContextMenuTableView::updateRowHeight()
{
  // A factor of 0 counts as 1: a font height of 15 with a delta of 3 gives rows of 18, and a
  // factor of 1.5 gives 22.5 + 3 = 25.5, rounded to 26.
  double const factor = _lineSpaceFactor == 0 ? 1.0 : _lineSpaceFactor;
  setRowHeightValue(int(std::round(factor * QFontMetricsF(font()).height() + _lineHeightDelta)));
}

void VezHeaderContextMenuTableView::setRowHeightValue(int height)
{
  // Heights of zero or less are refused and the former one stays. _rowHeight is therefore 0 only
  // before the first usable height, which is what the checks in paintEvent and currentChanged look
  // for.
  if(height == _rowHeight || height <= 0)
    return;
  _rowHeight = height;
  {
    // The header tells of every row's new size, one signal a row, each
    // scheduling the table's own update; the table is laid out once here
    // instead.
    QSignalBlocker const quiet(verticalHeader());
    verticalHeader()->setDefaultSectionSize(height);
  }
  // With the header's signals blocked, nothing else tells the table to recompute its scroll ranges
  // and repaint, so both are done by hand.
  updateGeometries();
  viewport()->update();
  Q_EMIT rowHeightChanged();
}

QModelIndex VezHeaderContextMenuTableView::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers)
{
  QModelIndex const current = currentIndex();
  QAbstractItemModel const* model = this->model();
  int const rows = model ? model->rowCount(rootIndex()) : 0;
  // Without a current cell the column at the viewport's left edge is used. The header answers -1
  // when no section lies there, which becomes column 0.
  int const column = current.isValid() ? current.column() : std::max(0, horizontalHeader()->logicalIndexAt(0));
  switch(cursorAction) {
  case MoveHome:
    return rows > 0 ? model->index(0, column, rootIndex()) : QModelIndex();
  case MoveEnd:
    return rows > 0 ? model->index(rows - 1, column, rootIndex()) : QModelIndex();
  case MoveLeft:
  case MoveRight: {
    // Rows are selected whole: across is a scroll, as in the outline view.
    QScrollBar* bar = horizontalScrollBar();
    // Forward means towards later columns. Left to right, that is the Right key; right to left,
    // the comparison flips and Left goes forward.
    bool const forward = (cursorAction == MoveRight) != isRightToLeft();
    bar->setValue(bar->value() + (forward ? bar->singleStep() : -bar->singleStep()));
    // Returning the unchanged index keeps the current row and the selection as they are.
    return current;
  }
  default:
    return QTableView::moveCursor(cursorAction, modifiers);
  }
}

void VezHeaderContextMenuTableView::scrollTo(QModelIndex const& index, ScrollHint hint)
{
  QHeaderView const* columns = horizontalHeader();
  // The validity test comes first, so an invalid index is never asked for its column.
  if(!index.isValid() || !columns->isSectionHidden(index.column())) {
    QTableView::scrollTo(index, hint);
    return;
  }
  // Another cell of the same row stands in for the hidden one: the column at the viewport's edge,
  // or the first in display order when none is there. If that one is missing or hidden too,
  // nothing scrolls.
  int const shown = columns->logicalIndexAt(0) >= 0 ? columns->logicalIndexAt(0) : columns->logicalIndex(0);
  if(shown < 0 || columns->isSectionHidden(shown))
    return;
  int const across = horizontalScrollBar()->value();
  QTableView::scrollTo(index.siblingAtColumn(shown), hint);
  horizontalScrollBar()->setValue(across);
}

void VezHeaderContextMenuTableView::paintEvent(QPaintEvent* event)
{
  QTableView::paintEvent(event);
  QModelIndex const current = currentIndex();
  if(!current.isValid() || !(hasFocus() || viewport()->hasFocus()) || _rowHeight <= 0)
    return;
  // Across every column, as an outline view draws its current row; a
  // selected row shows itself already.
  if(selectionModel() && selectionModel()->isSelected(current))
    return;
  QHeaderView const* columns = horizontalHeader();
  QStyleOptionFocusRect focus;
  focus.initFrom(this);
  // Some styles draw the focus frame only when this flag is set.
  focus.state |= QStyle::State_KeyboardFocusChange;
  focus.backgroundColor = palette().color(isEnabled() ? QPalette::Normal : QPalette::Disabled, QPalette::Window);
  // In viewport coordinates: row 10 at height 20 with a vertical offset of 150 starts at 200 - 150
  // = 50. The left edge moves with the horizontal scroll, and the width is that of all shown
  // columns together.
  QRect const row(-columns->offset(), current.row() * _rowHeight - verticalOffset(), columns->length(), _rowHeight);
  // Mirrors the rectangle within the viewport for right-to-left layouts and leaves it alone
  // otherwise.
  focus.rect = style()->visualRect(layoutDirection(), viewport()->rect(), row);
  if(!focus.rect.intersects(event->rect()))
    return;
  QPainter painter(viewport());
  style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
}

void VezHeaderContextMenuTableView::currentChanged(QModelIndex const& current, QModelIndex const& previous)
{
  QTableView::currentChanged(current, previous);
  // The focus is drawn around the whole row.
  for(QModelIndex const& index : { previous, current }) {
    // The former row has to lose its frame and the new one gain it, so both are repainted over the
    // full viewport width. Either index may be invalid, as on the first selection or after a
    // reset.
    if(index.isValid() && _rowHeight > 0)
      viewport()->update(QRect(0, index.row() * _rowHeight - verticalOffset(), viewport()->width(), _rowHeight));
  }
}

// --- columns ------------------------------------------------------------------

void VezHeaderContextMenuTableView::setHeaderMenuDelegate(VezHeaderMenuDelegate delegate)
{
  _columns->setDelegate(std::move(delegate));
}

int VezHeaderContextMenuTableView::logicalIndexOfIdentifier(QString const& identifier) const
{
  return _columns->logicalIndexOfIdentifier(identifier);
}

QString VezHeaderContextMenuTableView::identifierOfColumn(int logical) const
{
  return _columns->identifierOfColumn(logical);
}

QStringList VezHeaderContextMenuTableView::shownColumns() const
{
  return _columns->shownColumns();
}

QString VezHeaderContextMenuTableView::outlineColumnIdentifier() const
{
  return _columns->outlineColumnIdentifier();
}

void VezHeaderContextMenuTableView::setOutlineColumn(QString const& identifier)
{
  _columns->changeOutlineColumn(identifier, [this](int logical) {
    // The cells draw the tree levels themselves, so a repaint is enough and no layout is needed.
    // For an unknown identifier this is not reached and the position stays.
    _treePosition = logical;
    viewport()->update();
  });
}

QStringList VezHeaderContextMenuTableView::outlineColumnCandidates() const
{
  return _columns->outlineColumnCandidates();
}

QMenu* VezHeaderContextMenuTableView::headerMenu()
{
  return _columns->menu();
}

QAction* VezHeaderContextMenuTableView::headerMenuItemWithIdentifier(QString const& identifier)
{
  return _columns->itemWithIdentifier(identifier);
}

void VezHeaderContextMenuTableView::columnStateChanged(QString const& identifier)
{
  _columns->columnStateChanged(identifier);
}

plist::dictionary_t VezHeaderContextMenuTableView::state()
{
  return _columns->state();
}

void VezHeaderContextMenuTableView::setState(plist::dictionary_t const& state)
{
  _columns->setState(state);
}

// --- select all -------------------------------------------------------------------

void VezHeaderContextMenuTableView::setSelectAllHandlers(std::function<void()> selectAll, std::function<void()> deselectAll)
{
  _selectAll = std::move(selectAll);
  _deselectAll = std::move(deselectAll);
}

void VezHeaderContextMenuTableView::selectAll()
{
  if(_selectAll)
    _selectAll();
  else
    QTableView::selectAll();
}

void VezHeaderContextMenuTableView::deselectAll()
{
  // Before a model is set there is no selection model and nothing to clear.
  if(_deselectAll)
    _deselectAll();
  else if(selectionModel())
    selectionModel()->clearSelection();
}
