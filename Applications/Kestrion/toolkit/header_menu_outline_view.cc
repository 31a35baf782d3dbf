/*
 * Shows a tree whose row height follows a font and a line-height delta kept in the user's
 * defaults, and whose columns are run by a VezHeaderColumnMenu the view owns. Setting the defaults
 * identifier starts a watcher that calls readDefaults, which leads through updateRowHeight to
 * setRowHeightValue, a new layout and rowHeightChanged. Column calls are passed to the menu
 * object, which reaches back into the view through the hooks given to it in the constructor.
 */
#include "header_menu_outline_view.h"

#include <toolkit/outline_view_extensions.h>

#include <QtGui/QFontMetricsF>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QMenu>

#include <algorithm>
#include <cmath>

VezHeaderContextMenuOutlineView::VezHeaderContextMenuOutlineView(QWidget* parent) : QTreeView(parent)
{
  // The hooks capture this view, so the menu object must not outlive it. A column picked in the
  // menu arrives through the virtual setOutlineColumn, so a subclass's override sees it too.
  _columns = std::make_unique<VezHeaderColumnMenu>(*this, *header(),
    VezHeaderColumnMenu::view_hooks_t{ [this] { return treePosition(); },
      [this](QString const& identifier) { setOutlineColumn(identifier); }, [this] { Q_EMIT columnsChanged(); } });
  header()->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(header(), &QHeaderView::customContextMenuRequested, this, [this](QPoint const& at) {
    headerMenu()->popup(header()->mapToGlobal(at));
  });
  // During construction the call reaches this class's updateRowHeight, not an override. A subclass
  // that asks for more height has to call its own once it is built.
  updateRowHeight();
}

VezHeaderContextMenuOutlineView::~VezHeaderContextMenuOutlineView() = default;

void VezHeaderContextMenuOutlineView::setUserDefaultsIdentifier(QString const& identifier)
{
  if(identifier == _identifier)
    return;
  // Deleting the watcher clears the QPointer, so an empty identifier leaves none behind. The font
  // and row height then stay as last read.
  delete _watcher;
  _identifier = identifier;
  if(identifier.isEmpty())
    return;
  // The identifier is set before this because both key names are built from it. The direct read
  // afterwards takes the values already stored, without waiting for a change.
  _watcher = new VezFontTargetWatcher(*this, this, [this] { readDefaults(); });
  readDefaults();
}

std::string VezHeaderContextMenuOutlineView::font_defaults_identifier() const
{
  return _identifier.isEmpty() ? std::string() : _identifier.toStdString() + "Font";
}

std::string VezHeaderContextMenuOutlineView::font_line_height_defaults_identifier() const
{
  return _identifier.isEmpty() ? std::string() : _identifier.toStdString() + "LineHeightDelta";
}

bool VezHeaderContextMenuOutlineView::readDefaults()
{
  if(_identifier.isEmpty())
    return false;
  // The view is passed both as the widget that gets the font and as the target that names the
  // keys. The delta is written straight into the member.
  bool const changed = vez::toolkit::read_list_font_defaults(*this, *this, _lineHeightDelta);
  if(changed)
    updateRowHeight();
  return changed;
}

void VezHeaderContextMenuOutlineView::updateRowHeight()
{
  // A factor of 0 means none was set. With a font height of 16, a factor of 1.2 and a delta of 2,
  // the row is 19.2 + 2 = 21.2, rounded to 21. Setting the factor alone changes nothing until this
  // runs.
  double const factor = _lineSpaceFactor == 0 ? 1.0 : _lineSpaceFactor;
  setRowHeightValue(int(std::round(factor * QFontMetricsF(font()).height() + _lineHeightDelta)));
}

void VezHeaderContextMenuOutlineView::setRowHeightValue(int height)
{
  if(height == _rowHeight)
    return;
  // Stored before the signal, so a slot that asks rowHeight() gets the new value.
  _rowHeight = height;
  // Uniform rows: the view asks the first row's size once; make it ask again.
  if(model())
    scheduleDelayedItemsLayout();
  Q_EMIT rowHeightChanged();
}

// --- columns ------------------------------------------------------------------

void VezHeaderContextMenuOutlineView::setHeaderMenuDelegate(VezHeaderMenuDelegate delegate)
{
  _columns->setDelegate(std::move(delegate));
}

int VezHeaderContextMenuOutlineView::logicalIndexOfIdentifier(QString const& identifier) const
{
  return _columns->logicalIndexOfIdentifier(identifier);
}

QString VezHeaderContextMenuOutlineView::identifierOfColumn(int logical) const
{
  return _columns->identifierOfColumn(logical);
}

QStringList VezHeaderContextMenuOutlineView::shownColumns() const
{
  return _columns->shownColumns();
}

QString VezHeaderContextMenuOutlineView::outlineColumnIdentifier() const
{
  return _columns->outlineColumnIdentifier();
}

void VezHeaderContextMenuOutlineView::setOutlineColumn(QString const& identifier)
{
  _columns->changeOutlineColumn(identifier, [this](int logical) { setTreePosition(logical); });
}

QStringList VezHeaderContextMenuOutlineView::outlineColumnCandidates() const
{
  return _columns->outlineColumnCandidates();
}

QMenu* VezHeaderContextMenuOutlineView::headerMenu()
{
  return _columns->menu();
}

QAction* VezHeaderContextMenuOutlineView::headerMenuItemWithIdentifier(QString const& identifier)
{
  return _columns->itemWithIdentifier(identifier);
}

void VezHeaderContextMenuOutlineView::columnStateChanged(QString const& identifier)
{
  _columns->columnStateChanged(identifier);
}

plist::dictionary_t VezHeaderContextMenuOutlineView::state()
{
  return _columns->state();
}

void VezHeaderContextMenuOutlineView::setState(plist::dictionary_t const& state)
{
  _columns->setState(state);
}

// --- select all, lines -------------------------------------------------------------

void VezHeaderContextMenuOutlineView::setSelectAllHandlers(std::function<void()> selectAll, std::function<void()> deselectAll)
{
  _selectAll = std::move(selectAll);
  _deselectAll = std::move(deselectAll);
}

void VezHeaderContextMenuOutlineView::selectAll()
{
  // A handler replaces the tree's own selection entirely; an empty function brings the built-in
  // behaviour back.
  if(_selectAll)
    _selectAll();
  else
    QTreeView::selectAll();
}

void VezHeaderContextMenuOutlineView::deselectAll()
{
  // There is no selection model until a model is set. Clearing the selection leaves the current
  // index where it is.
  if(_deselectAll)
    _deselectAll();
  else if(selectionModel())
    selectionModel()->clearSelection();
}

void VezHeaderContextMenuOutlineView::scrollLine(double distance)
{
  vez::toolkit::scroll_line(*this, distance);
}

void VezHeaderContextMenuOutlineView::scrollLineDown()
{
  vez::toolkit::scroll_line_down(*this);
}

void VezHeaderContextMenuOutlineView::scrollLineUp()
{
  vez::toolkit::scroll_line_up(*this);
}
