#include "header_menu_outline_view.h"

#include <toolkit/outline_view_extensions.h>
#include <toolkit/typed_dictionary.h>

#include <QtGui/QFontMetricsF>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QMenu>

#include <algorithm>
#include <cmath>

namespace dict = vez::toolkit::dict;

VezHeaderContextMenuOutlineView::VezHeaderContextMenuOutlineView(QWidget* parent) : QTreeView(parent)
{
  header()->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(header(), &QHeaderView::customContextMenuRequested, this, [this](QPoint const& at) {
    headerMenu()->popup(header()->mapToGlobal(at));
  });
  updateRowHeight();
}

VezHeaderContextMenuOutlineView::~VezHeaderContextMenuOutlineView() = default;

void VezHeaderContextMenuOutlineView::setUserDefaultsIdentifier(QString const& identifier)
{
  if(identifier == _identifier)
    return;
  delete _watcher;
  _identifier = identifier;
  if(identifier.isEmpty())
    return;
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
  bool changed = false;
  QFont const wanted = VezFontManager::font_for_target(*this);
  if(!VezEqualFonts(wanted, font())) {
    setFont(wanted);
    changed = true;
  }
  double const delta = VezFontManager::line_height_delta(font_line_height_defaults_identifier());
  if(delta != _lineHeightDelta) {
    _lineHeightDelta = delta;
    changed = true;
  }
  if(changed)
    updateRowHeight();
  return changed;
}

void VezHeaderContextMenuOutlineView::updateRowHeight()
{
  double const factor = _lineSpaceFactor == 0 ? 1.0 : _lineSpaceFactor;
  setRowHeightValue(int(std::round(factor * QFontMetricsF(font()).height() + _lineHeightDelta)));
}

void VezHeaderContextMenuOutlineView::setRowHeightValue(int height)
{
  if(height == _rowHeight)
    return;
  _rowHeight = height;
  // Uniform rows: the view asks the first row's size once; make it ask again.
  if(model())
    scheduleDelayedItemsLayout();
  Q_EMIT rowHeightChanged();
}

// --- columns ------------------------------------------------------------------

int VezHeaderContextMenuOutlineView::logicalIndexOfIdentifier(QString const& identifier) const
{
  if(!model())
    return -1;
  for(int i = 0; i < model()->columnCount(); ++i) {
    if(identifierOfColumn(i) == identifier)
      return i;
  }
  return -1;
}

QString VezHeaderContextMenuOutlineView::identifierOfColumn(int logical) const
{
  return model() ? model()->headerData(logical, Qt::Horizontal, VezColumnIdentifierRole).toString() : QString();
}

QStringList VezHeaderContextMenuOutlineView::shownColumns() const
{
  QStringList result;
  for(int visual = 0; visual < header()->count(); ++visual) {
    int const logical = header()->logicalIndex(visual);
    if(!header()->isSectionHidden(logical))
      result.append(identifierOfColumn(logical));
  }
  return result;
}

QString VezHeaderContextMenuOutlineView::outlineColumnIdentifier() const
{
  return identifierOfColumn(treePosition() < 0 ? 0 : treePosition());
}

void VezHeaderContextMenuOutlineView::setOutlineColumn(QString const& identifier)
{
  int const logical = logicalIndexOfIdentifier(identifier);
  if(logical < 0)
    return;
  if(QAction* former = headerMenuItemWithIdentifier(outlineColumnIdentifier()))
    former->setEnabled(true);
  setTreePosition(logical);
  if(QAction* item = headerMenuItemWithIdentifier(identifier))
    item->setEnabled(false); // the column carrying the tree cannot be hidden
}

QStringList VezHeaderContextMenuOutlineView::outlineColumnCandidates() const
{
  QStringList result;
  for(QString const& identifier : shownColumns()) {
    int const logical = logicalIndexOfIdentifier(identifier);
    if(!model()->headerData(logical, Qt::Horizontal, VezColumnFixedWidthRole).toBool())
      result.append(identifier);
  }
  return result;
}

QMenu* VezHeaderContextMenuOutlineView::headerMenu()
{
  if(_menu)
    return _menu;
  _menu = new QMenu(tr("Column selection"), this);
  _menu->setAccessibleName(tr("Column selection"));
  struct entry_t {
    QString title;
    QString identifier;
  };
  std::vector<entry_t> entries;
  for(int i = 0; model() && i < model()->columnCount(); ++i)
    entries.push_back({ model()->headerData(i, Qt::Horizontal, VezHeaderMenuTitleRole).toString(), identifierOfColumn(i) });
  std::stable_sort(entries.begin(), entries.end(), [](entry_t const& a, entry_t const& b) { return a.title < b.title; });
  for(entry_t const& entry : entries) {
    QAction* item = _menu->addAction(entry.title);
    item->setCheckable(true);
    item->setData(entry.identifier);
    item->setChecked(!header()->isSectionHidden(logicalIndexOfIdentifier(entry.identifier)));
    item->setEnabled(entry.identifier != outlineColumnIdentifier());
    QString const identifier = entry.identifier;
    connect(item, &QAction::triggered, this, [this, identifier] { columnStateChanged(identifier); });
  }
  _menu->addSeparator();
  QMenu* outline = _menu->addMenu(tr("Outline Column"));
  connect(outline, &QMenu::aboutToShow, this, [this, outline] { fillOutlineMenu(outline); });
  if(_menuDelegate.useAsDefaultColumns || _menuDelegate.revertToDefaultColumns) {
    _menu->addSeparator();
    QAction* use = _menu->addAction(tr("Use as Default Columns"));
    use->setEnabled(bool(_menuDelegate.useAsDefaultColumns));
    connect(use, &QAction::triggered, this, [this] {
      if(_menuDelegate.useAsDefaultColumns)
        _menuDelegate.useAsDefaultColumns();
    });
    QAction* revert = _menu->addAction(tr("Revert to Default Columns"));
    revert->setEnabled(bool(_menuDelegate.revertToDefaultColumns));
    connect(revert, &QAction::triggered, this, [this] {
      if(_menuDelegate.revertToDefaultColumns)
        _menuDelegate.revertToDefaultColumns();
    });
  }
  return _menu;
}

void VezHeaderContextMenuOutlineView::fillOutlineMenu(QMenu* menu)
{
  menu->clear();
  QString const current = outlineColumnIdentifier();
  for(QString const& identifier : outlineColumnCandidates()) {
    int const logical = logicalIndexOfIdentifier(identifier);
    QAction* item = menu->addAction(model()->headerData(logical, Qt::Horizontal, VezHeaderMenuTitleRole).toString());
    item->setCheckable(true);
    item->setChecked(identifier == current);
    item->setData(identifier);
    connect(item, &QAction::triggered, this, [this, identifier] {
      if(identifier != outlineColumnIdentifier())
        setOutlineColumn(identifier);
    });
  }
}

QAction* VezHeaderContextMenuOutlineView::headerMenuItemWithIdentifier(QString const& identifier)
{
  if(!_menu)
    return nullptr;
  for(QAction* item : _menu->actions()) {
    if(!item->isSeparator() && !item->menu() && item->data().toString() == identifier && !identifier.isEmpty())
      return item;
  }
  return nullptr;
}

void VezHeaderContextMenuOutlineView::columnStateChanged(QString const& identifier)
{
  headerMenu();
  int const logical = logicalIndexOfIdentifier(identifier);
  QAction* item = headerMenuItemWithIdentifier(identifier);
  if(logical < 0 || !item)
    return;
  bool const shown = !header()->isSectionHidden(logical);
  if(shown) {
    if(shownColumns().size() < 2 || identifier == outlineColumnIdentifier()) {
      item->setChecked(true);
      return;
    }
    header()->setSectionHidden(logical, true);
    item->setChecked(false);
    if(_menuDelegate.didRemoveTableColumn)
      _menuDelegate.didRemoveTableColumn(identifier);
  } else {
    if(_menuDelegate.willAddTableColumn)
      _menuDelegate.willAddTableColumn(identifier);
    header()->moveSection(header()->visualIndex(logical), header()->count() - 1);
    header()->setSectionHidden(logical, false);
    item->setChecked(true);
    if(_menuDelegate.didAddTableColumn)
      _menuDelegate.didAddTableColumn(identifier);
  }
  Q_EMIT columnsChanged();
}

plist::dictionary_t VezHeaderContextMenuOutlineView::state()
{
  QMenu* menu = headerMenu();
  plist::array_t columnStates;
  for(QAction* item : menu->actions()) {
    QString const identifier = item->data().toString();
    int const logical = logicalIndexOfIdentifier(identifier);
    if(item->isSeparator() || item->menu() || logical < 0)
      continue;
    plist::dictionary_t entry;
    entry["identifier"] = identifier.toStdString();
    entry["width"] = int32_t(header()->sectionSize(logical));
    columnStates.push_back(std::move(entry));
  }
  plist::array_t enabled;
  for(QString const& identifier : shownColumns())
    enabled.push_back(identifier.toStdString());
  plist::dictionary_t result;
  result["columnStates"] = std::move(columnStates);
  result["enabledColumns"] = std::move(enabled);
  result["outlineColumn"] = outlineColumnIdentifier().toStdString();
  return result;
}

void VezHeaderContextMenuOutlineView::setState(plist::dictionary_t const& state)
{
  headerMenu();
  bool const focused = hasFocus();
  if(std::optional<plist::array_t> const enabled = dict::array_for_key(state, "enabledColumns")) {
    std::vector<int> shown;
    for(plist::any_t const& value : *enabled) {
      std::string const* identifier = std::get_if<std::string>(&value);
      int const logical = identifier ? logicalIndexOfIdentifier(QString::fromStdString(*identifier)) : -1;
      if(logical >= 0 && std::find(shown.begin(), shown.end(), logical) == shown.end())
        shown.push_back(logical);
    }
    if(!shown.empty()) {
      for(int logical : shown) {
        header()->setSectionHidden(logical, false);
        header()->moveSection(header()->visualIndex(logical), header()->count() - 1);
      }
      for(int i = 0; i < header()->count(); ++i) {
        bool const listed = std::find(shown.begin(), shown.end(), i) != shown.end();
        header()->setSectionHidden(i, !listed);
      }
      // The listed columns come first, in their order.
      for(size_t n = 0; n < shown.size(); ++n)
        header()->moveSection(header()->visualIndex(shown[n]), int(n));
    }
  }
  QString const outline = dict::string_for_key(state, "outlineColumn");
  if(logicalIndexOfIdentifier(outline) >= 0)
    setOutlineColumn(outline);
  if(std::optional<plist::array_t> const columns = dict::array_for_key(state, "columnStates")) {
    for(plist::any_t const& value : *columns) {
      plist::dictionary_t const* entry = std::get_if<plist::dictionary_t>(&value);
      if(!entry || !entry->count("width"))
        continue;
      int const logical = logicalIndexOfIdentifier(dict::string_for_key(*entry, "identifier"));
      if(logical >= 0 && !header()->isSectionHidden(logical))
        header()->resizeSection(logical, int(std::lround(dict::float_for_key(*entry, "width"))));
    }
  }
  for(QAction* item : _menu->actions()) {
    int const logical = logicalIndexOfIdentifier(item->data().toString());
    if(!item->isSeparator() && !item->menu() && logical >= 0)
      item->setChecked(!header()->isSectionHidden(logical));
  }
  if(focused)
    setFocus();
  Q_EMIT columnsChanged();
}

// --- select all, lines -------------------------------------------------------------

void VezHeaderContextMenuOutlineView::setSelectAllHandlers(std::function<void()> selectAll, std::function<void()> deselectAll)
{
  _selectAll = std::move(selectAll);
  _deselectAll = std::move(deselectAll);
}

void VezHeaderContextMenuOutlineView::selectAll()
{
  if(_selectAll)
    _selectAll();
  else
    QTreeView::selectAll();
}

void VezHeaderContextMenuOutlineView::deselectAll()
{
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
